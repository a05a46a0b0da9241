// Parsing a document as it arrives, without building its tree.
//
// StreamParser runs the same parser, with the same rules, as Document's load
// (the same depth bound, entity handling, amplification bound and name rules:
// a text refused by one is refused by the other) and hands each node to a
// ContentHandler in document order, in the shape the tree would give it:
// whitespace-only character data is dropped and only its place is reported
// (`space_before` on the node that followed it among its siblings,
// `space_at_end` on the element whose end tag followed it), adjacent character
// data is one text node, a CDATA section is one node, attribute values have
// their entity references expanded. Everything is UTF-8.
//
// The events of a text that turns out not to be well-formed stop where the
// parser stopped: a handler must not take them for a document until finish()
// has said true.
//
// StreamCopy is the handler that writes what Document::save writes for the
// same document: a temporary file beside the target, renamed over it by
// finish(); an empty file when the text did not parse.
//
// Errors: a handler may throw; the parse stops and feed() or finish() rethrows
// it. Running out of memory throws std::bad_alloc.
// Thread-safety: one parser and its handler are used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>

namespace xml {

// The XML declaration at the start of a document, as written; not a node.
struct Declaration {
    bool present = false;
    std::string version;
    std::string encoding;    // empty when the declaration names none
    std::string standalone;  // "yes", "no", or empty
};

class ContentHandler {
  public:
    struct Attribute {
        std::string_view name;
        std::string_view value;
    };
    // Once, before the first node: the declaration of the document (present or not).
    virtual void declaration(const Declaration& d) = 0;
    virtual void start_element(std::string_view name, std::span<const Attribute> attributes,
                               bool space_before) = 0;
    virtual void end_element(bool space_at_end) = 0;
    // A text node: never empty, never only white space.
    virtual void text(std::string_view data, bool space_before) = 0;
    virtual void cdata(std::string_view data, bool space_before) = 0;
    virtual void comment(std::string_view data, bool space_before) = 0;
    virtual void processing_instruction(std::string_view target, std::string_view data,
                                        bool space_before) = 0;

  protected:
    ~ContentHandler() = default;
};

class StreamParser {
  public:
    // The text fed is UTF-8, whatever its declaration names.
    explicit StreamParser(ContentHandler& handler);
    ~StreamParser();
    StreamParser(const StreamParser&) = delete;
    StreamParser& operator=(const StreamParser&) = delete;

    // Parses the next piece (split anywhere, a character included). False once
    // the text is known not to be one well-formed document; later pieces are
    // then ignored.
    bool feed(std::string_view utf8);
    // Ends the text: true when the whole of it was one well-formed document.
    bool finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// ---- A parse recorded on one thread, replayed on others ----------------------
//
// RecordingParser runs the parser of a StreamParser but writes what it reports
// into batches of bytes (EventBatch) instead of handing it to a handler; a
// Replayer hands a recording's batches, in order, to a handler, which then sees
// exactly what a StreamParser of the same text would have handed it (the
// shaping: runs of character data joined, white space dropped and marked, the
// declaration read, happens in the replay). So the parse costs its thread no
// more than the parser and a copy of what it reports, and each consumer can
// take its batches on a thread of its own. A batch is handed to the sink once
// it holds at least the batch size; the batch being written when the text ends
// is the recording's last. As with a StreamParser, a recording of a text that
// turns out not to be well-formed stops where the parser stopped.
class EventBatch {
  public:
    EventBatch() = default;
    EventBatch(const EventBatch&) = delete;
    EventBatch& operator=(const EventBatch&) = delete;
    std::string_view bytes() const noexcept { return {data_.get(), size_}; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    void clear() noexcept { size_ = 0; }
    // Gives the memory back (a batch that one large event made large).
    void release() noexcept {
        data_.reset();
        size_ = capacity_ = 0;
    }

  private:
    friend class BatchWriter;  // the recording's writer (stream.cc)
    struct Free {
        void operator()(char* p) const noexcept { ::operator delete[](p, std::align_val_t{64}); }
    };
    using Bytes = std::unique_ptr<char[], Free>;
    Bytes data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

class BatchSink {
  public:
    // `full` holds at least the batch size of events: take it, and return the
    // batch to write next (empty; `full` again when it was replayed at once).
    // May throw: the parse then stops and rethrows it.
    virtual EventBatch& next(EventBatch& full) = 0;

  protected:
    ~BatchSink() = default;
};

class RecordingParser {
  public:
    // Writes into `first`, then into each batch `sink` returns.
    RecordingParser(BatchSink& sink, EventBatch& first, std::size_t batch_bytes);
    ~RecordingParser();
    RecordingParser(const RecordingParser&) = delete;
    RecordingParser& operator=(const RecordingParser&) = delete;

    // As StreamParser's.
    bool feed(std::string_view utf8);
    bool finish();
    // The batch being written: after finish(), the last of the recording.
    EventBatch& current();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

class Replayer {
  public:
    explicit Replayer(ContentHandler& handler);
    ~Replayer();
    Replayer(const Replayer&) = delete;
    Replayer& operator=(const Replayer&) = delete;

    // Hands the next batch of a recording to the handler; what the handler
    // throws passes through. The batch may be reused once this returns.
    void replay(const EventBatch& batch);
    // After the last batch of a recording whose parse finished true: what
    // StreamParser::finish hands on (the text that ends the document).
    void finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Whether a document that begins with `head` (its bytes up to and including
// the first '>', or all of them when shorter) is read as UTF-8 by
// Document::load_xml_utf8: no byte-order mark or zero bytes of another
// encoding, and a declaration that names no encoding, UTF-8, or one the
// parser does not read (which fails that load).
bool reads_as_utf8(std::string_view head);
// The bytes of `text` up to and including its first '>': what reads_as_utf8 needs.
std::size_t head_extent(std::string_view text);

// The diagnostic copy of a document being parsed: the bytes Document::save
// would write for its tree, written as the events come. Opening the
// temporary file, and each write, may fail (automation::Error, as
// Document::save raises them, a write that would take the file past the
// process's file-size limit included, without the signal): the copy is then
// given up (its temporary file removed, the target left as it was) and the
// events that follow are ignored; failed() tells. Other errors (out of
// memory) pass through.
class StreamCopy final : public ContentHandler {
  public:
    explicit StreamCopy(std::u16string_view path);
    ~StreamCopy();
    StreamCopy(const StreamCopy&) = delete;
    StreamCopy& operator=(const StreamCopy&) = delete;

    // Puts the copy in place: the document's bytes when `parsed`, else an
    // empty file (which replaces the target even after a failed copy, as a
    // save of an empty document would). A failure here is given up too.
    void finish(bool parsed);
    bool failed() const;

    void declaration(const Declaration& d) override;
    void start_element(std::string_view name, std::span<const Attribute> attributes,
                       bool space_before) override;
    void end_element(bool space_at_end) override;
    void text(std::string_view data, bool space_before) override;
    void cdata(std::string_view data, bool space_before) override;
    void comment(std::string_view data, bool space_before) override;
    void processing_instruction(std::string_view target, std::string_view data,
                                bool space_before) override;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace xml
