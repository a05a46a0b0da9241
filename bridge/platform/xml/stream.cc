// The tree-shaped stream of a parse, handed to a ContentHandler at once
// (StreamParser) or recorded into batches and replayed later, elsewhere
// (RecordingParser, Replayer).
//
// Stream is the one shaping of the reader's raw events into the nodes the
// tree would hold: adjacent character data joined into one text node, a run of
// only white space dropped and its place marked on the next event, a CDATA
// section whole, the declaration read from the document's head before the
// first node. The recording keeps the raw events, so its thread pays for
// nothing but the parser and a copy; the replay runs them through a Stream of
// its own, and so hands over exactly what a StreamParser would.
//
// A recording is a sequence of operations, each a code byte and its
// arguments; a string is a 32-bit length, its bytes and (for what the raw
// events pass as C strings) a NUL. Adjacent pieces of character data are
// written as one operation while they share a batch.
#include "xml/stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "reader.h"

namespace xml {

namespace {

// The tree's shape as events: what the builder would make of the reader's
// reports, handed on node by node instead of kept.
class Stream final : public Events {
  public:
    explicit Stream(ContentHandler& handler) : handler_(handler) {}
    // Where the declaration is read from once the first node comes (a parse's
    // head, or a replay's copy of it); none: the document has none.
    void attach(const std::string& head) { head_ = &head; }

    void begin_element(const char* name) override {
        node_begins();
        name_ = name;
        attributes_.clear();
        element_pending_ = true;
    }
    void attribute(const char* name, std::string_view value) override {
        attributes_.push_back({name, std::string(value)});
    }
    void end_element() override {
        node_begins();
        handler_.end_element(take_dropped());
    }
    void characters(const char* s, std::size_t n) override {
        if (element_pending_) start_pending();
        if (!pending_text_) {
            pending_text_ = true;
            all_space_ = true;
            run_.clear();
        }
        if (all_space_) all_space_ = only_space(s, n);
        run_.append(s, n);
    }
    void cdata(const char* s, std::size_t n, bool last) override {
        if (!in_cdata_) {
            node_begins();
            in_cdata_ = true;
            run_.clear();
        }
        run_.append(s, n);
        if (last) {
            in_cdata_ = false;
            handler_.cdata(run_, take_dropped());
        }
    }
    void comment(const char* data) override {
        node_begins();
        handler_.comment(data, take_dropped());
    }
    void processing_instruction(const char* target, const char* data) override {
        node_begins();
        handler_.processing_instruction(target, data, take_dropped());
    }

    // After the last piece of a document that parsed.
    void finish() { flush(); }

  private:
    // A node begins: the element before it is complete, the run of character data before it ends.
    void node_begins() {
        if (!declared_) {
            declared_ = true;
            Declaration d;
            if (head_) read_declaration(*head_, d);
            handler_.declaration(d);
        }
        if (element_pending_) start_pending();
        flush();
    }
    void start_pending() {
        element_pending_ = false;
        views_.clear();
        for (const auto& [name, value] : attributes_) views_.push_back({name, value});
        handler_.start_element(name_, views_, take_dropped());
    }
    // Ends the run of character data: a text node, or only a mark when it is white space.
    void flush() {
        if (!pending_text_) return;
        pending_text_ = false;
        if (all_space_) {
            dropped_ = true;
            return;
        }
        handler_.text(run_, take_dropped());
    }
    bool take_dropped() {
        const bool d = dropped_;
        dropped_ = false;
        return d;
    }

    ContentHandler& handler_;
    const std::string* head_ = nullptr;
    bool declared_ = false;
    std::string name_;  // of the element whose start tag is not yet handed on
    std::vector<std::pair<std::string, std::string>> attributes_;
    std::vector<ContentHandler::Attribute> views_;
    bool element_pending_ = false;
    std::string run_;  // character data, or the CDATA section, being collected
    bool pending_text_ = false;
    bool all_space_ = true;
    bool in_cdata_ = false;
    bool dropped_ = false;
};

}  // namespace

// ---- StreamParser ---------------------------------------------------------------

struct StreamParser::State {
    explicit State(ContentHandler& handler) : stream(handler), push(stream, /*utf8_only=*/true) {
        stream.attach(push.head());
    }
    Stream stream;
    PushParse push;
    bool ok = true;
};

StreamParser::StreamParser(ContentHandler& handler) : state_(std::make_unique<State>(handler)) {}
StreamParser::~StreamParser() = default;

bool StreamParser::feed(std::string_view utf8) {
    if (state_->ok && !utf8.empty()) state_->ok = state_->push.feed(utf8, /*last=*/false);
    return state_->ok;
}

bool StreamParser::finish() {
    if (state_->ok) state_->ok = state_->push.feed({}, /*last=*/true);
    if (state_->ok) state_->stream.finish();
    return state_->ok;
}

namespace {

// ---- Recording -----------------------------------------------------------------

enum class Op : std::uint8_t {
    head,        // string: the document's first bytes, up to its first '>'
    start,       // name (C string)
    attribute,   // name (C string), value
    end,         //
    characters,  // data
    cdata,       // last flag byte, data
    comment,     // data (C string)
    pi,          // target (C string), data (C string)
};

std::uint32_t checked_length(std::size_t n) {
    if (n > UINT32_MAX) throw std::bad_alloc();
    return static_cast<std::uint32_t>(n);
}

// Reads the operations of one batch back.
class BatchReader {
  public:
    explicit BatchReader(std::string_view bytes) : p_(bytes.data()), end_(p_ + bytes.size()) {}
    bool more() const { return p_ < end_; }
    Op op() { return static_cast<Op>(*p_++); }
    bool flag() { return *p_++ != 0; }
    std::string_view string() {
        std::uint32_t n;
        std::memcpy(&n, p_, sizeof n);
        const std::string_view s(p_ + sizeof n, n);
        p_ += sizeof n + n;
        return s;
    }
    const char* c_string() {
        const std::string_view s = string();
        ++p_;  // its NUL
        return s.data();
    }

  private:
    const char* p_;
    const char* end_;
};

}  // namespace

// Writes the raw events into batches; hands a batch on once it is full.
class BatchWriter final : public Events {
  public:
    BatchWriter(BatchSink& sink, EventBatch& first, std::size_t batch_bytes)
        : sink_(sink), batch_(&first), batch_bytes_(batch_bytes) {}
    void attach(const std::string& head) { head_ = &head; }
    EventBatch& current() { return *batch_; }

    void begin_element(const char* name) override {
        node();
        put_c_string(Op::start, name);
        done();
    }
    void attribute(const char* name, std::string_view value) override {
        put_c_string(Op::attribute, name);
        put(value, false);
        done();
    }
    void end_element() override {
        *room(1) = static_cast<char>(Op::end);
        run_ = kNoRun;
        done();
    }
    void characters(const char* s, std::size_t n) override {
        if (run_ != kNoRun) {
            // The piece continues the run written last: one operation longer.
            char* at = batch_->data_.get() + run_;
            std::uint32_t length;
            std::memcpy(&length, at, sizeof length);
            length = checked_length(std::size_t{length} + n);
            std::memcpy(room(n), s, n);
            std::memcpy(batch_->data_.get() + run_, &length, sizeof length);
        } else {
            *room(1) = static_cast<char>(Op::characters);
            run_ = batch_->size_;
            put(std::string_view(s, n), false);
        }
        done_keeping_run();
    }
    void cdata(const char* s, std::size_t n, bool last) override {
        node();
        char* p = room(2);
        p[0] = static_cast<char>(Op::cdata);
        p[1] = last ? 1 : 0;
        put(std::string_view(s, n), false);
        done();
    }
    void comment(const char* data) override {
        node();
        put_c_string(Op::comment, data);
        done();
    }
    void processing_instruction(const char* target, const char* data) override {
        node();
        put_c_string(Op::pi, target);
        put(data, true);
        done();
    }

  private:
    static constexpr std::size_t kNoRun = SIZE_MAX;

    // Before the first node: the head the declaration is read from.
    void node() {
        if (headed_) return;
        headed_ = true;
        *room(1) = static_cast<char>(Op::head);
        put(head_ ? std::string_view(*head_) : std::string_view(), false);
    }
    // n more bytes at the end of the batch, grown when they do not fit.
    char* room(std::size_t n) {
        EventBatch& b = *batch_;
        if (b.capacity_ - b.size_ < n) grow(n);
        char* p = b.data_.get() + b.size_;
        b.size_ += n;
        return p;
    }
    void grow(std::size_t n) {
        EventBatch& b = *batch_;
        // A batch holds its size and the event that takes it past it; more
        // only for one large event.
        const std::size_t want =
            std::max({b.size_ + n, 2 * b.capacity_, batch_bytes_ + batch_bytes_ / 4});
        std::unique_ptr<char[]> bigger(new char[want]);
        if (b.size_) std::memcpy(bigger.get(), b.data_.get(), b.size_);
        b.data_ = std::move(bigger);
        b.capacity_ = want;
    }
    void put(std::string_view s, bool nul) {
        const std::uint32_t n = checked_length(s.size());
        char* p = room(sizeof n + s.size() + (nul ? 1 : 0));
        std::memcpy(p, &n, sizeof n);
        if (!s.empty()) std::memcpy(p + sizeof n, s.data(), s.size());
        if (nul) p[sizeof n + s.size()] = '\0';
    }
    void put_c_string(Op op, const char* s) {
        *room(1) = static_cast<char>(op);
        put(s, true);
    }
    void done() {
        run_ = kNoRun;
        done_keeping_run();
    }
    void done_keeping_run() {
        if (batch_->size_ < batch_bytes_) return;
        run_ = kNoRun;
        batch_ = &sink_.next(*batch_);
    }

    BatchSink& sink_;
    EventBatch* batch_;
    const std::size_t batch_bytes_;
    const std::string* head_ = nullptr;
    bool headed_ = false;
    std::size_t run_ = kNoRun;  // where the length of the last operation, a run of characters, is
};

struct RecordingParser::State {
    State(BatchSink& sink, EventBatch& first, std::size_t batch_bytes)
        : writer(sink, first, batch_bytes), push(writer, /*utf8_only=*/true) {
        writer.attach(push.head());
    }
    BatchWriter writer;
    PushParse push;
    bool ok = true;
};

RecordingParser::RecordingParser(BatchSink& sink, EventBatch& first, std::size_t batch_bytes)
    : state_(std::make_unique<State>(sink, first, batch_bytes)) {}
RecordingParser::~RecordingParser() = default;

bool RecordingParser::feed(std::string_view utf8) {
    if (state_->ok && !utf8.empty()) state_->ok = state_->push.feed(utf8, /*last=*/false);
    return state_->ok;
}

bool RecordingParser::finish() {
    if (state_->ok) state_->ok = state_->push.feed({}, /*last=*/true);
    return state_->ok;
}

EventBatch& RecordingParser::current() { return state_->writer.current(); }

// ---- Replay ----------------------------------------------------------------------

struct Replayer::State {
    explicit State(ContentHandler& handler) : stream(handler) {}
    Stream stream;
    std::string head;
};

Replayer::Replayer(ContentHandler& handler) : state_(std::make_unique<State>(handler)) {}
Replayer::~Replayer() = default;

void Replayer::replay(const EventBatch& batch) {
    Stream& s = state_->stream;
    BatchReader r(batch.bytes());
    while (r.more()) {
        switch (r.op()) {
            case Op::head:
                state_->head = r.string();
                s.attach(state_->head);
                break;
            case Op::start:
                s.begin_element(r.c_string());
                break;
            case Op::attribute: {
                const char* name = r.c_string();
                s.attribute(name, r.string());
                break;
            }
            case Op::end:
                s.end_element();
                break;
            case Op::characters: {
                const std::string_view data = r.string();
                s.characters(data.data(), data.size());
                break;
            }
            case Op::cdata: {
                const bool last = r.flag();
                const std::string_view data = r.string();
                s.cdata(data.data(), data.size(), last);
                break;
            }
            case Op::comment:
                s.comment(r.c_string());
                break;
            case Op::pi: {
                const char* target = r.c_string();
                s.processing_instruction(target, r.c_string());
                break;
            }
        }
    }
}

void Replayer::finish() { state_->stream.finish(); }

}  // namespace xml
