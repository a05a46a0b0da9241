// The streamed reply: each piece, as the connection hands it over, is decoded
// (http::TextDecoder: the charset of Content-Type, else the byte-order mark,
// else UTF-8 with invalid sequences replaced) and fed to the push parser
// (xml::StreamParser: the same parser and rules as the reply's tree); its
// events go to the recordset builder here, which fills the recordset
// service's own recordset through its bulk loader as the records come. The
// same decoded text goes to a second thread, whose own parser feeds the
// diagnostic copy (xml::StreamCopy: the bytes the tree's save writes), so the
// copy costs the caller's thread no more than handing the text over. Once
// about a thousand records have come, the rest of the recordset's room is
// reserved at their rate from the announced Content-Length.
//
// What a caller can observe is what the tree path gives: whether the reply
// parsed and holds a counted element, the recordset (columns in first-met
// order, values by the document's `text` rule, rows in document order), the
// diagnostic file's bytes and the errors. Nothing is final before the end: a
// reply that turns out not to parse, or holds no counted element, drops the
// recordset built so far and leaves an empty diagnostic file (or the full
// copy) exactly as the tree path does.
//
// One case is not streamed: a body decoded as UTF-8 whose start says the
// parser would read its bytes otherwise (a declaration naming ISO-8859-1,
// US-ASCII or UTF-16, a UTF-16 byte-order mark, zero bytes of UTF-16). The
// tree path parses such bytes as they stand first, and only their decoded
// text when that fails; the stream keeps the body and does the same at the end.
#include "reply_stream.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <string>
#include <vector>

#include "automation/error.h"
#include "automation/text.h"
#include "records.h"
#include "xml/stream.h"

namespace download {

namespace {

// The diagnostic copy, made on a thread of its own from the same decoded text:
// a parser of its own (the same rules, the same pieces, so the same verdict)
// feeds xml::StreamCopy while the caller's thread parses into the recordset.
// The text waits in a queue of bounded size, so a slow disk holds the reply
// back rather than letting it pile up. When no thread can be started the copy
// is made in place, piece by piece. The thread is joined by finish() and by
// destruction (a transfer that failed), so none outlives the call; anything it
// raises but a failed copy (which StreamCopy gives up) comes out of finish().
class CopyThread {
  public:
    explicit CopyThread(std::u16string_view file) : copy_(file), parser_(copy_) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // in place
        }
    }
    ~CopyThread() {
        if (thread_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                cancelled_ = true;
            }
            wake_.notify_all();
            thread_.join();
        }
    }
    CopyThread(const CopyThread&) = delete;
    CopyThread& operator=(const CopyThread&) = delete;

    // Takes the text over; `text` comes back empty (with the room of an earlier piece).
    void feed(std::string& text) {
        if (!thread_.joinable()) {
            parse(text);
            text.clear();
            return;
        }
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return queued_ < kMaxQueued || error_; });
        if (error_) {  // the thread has stopped; finish() tells why
            text.clear();
            return;
        }
        queued_ += text.size();
        queue_.push_back(std::move(text));
        text.clear();
        if (!spare_.empty()) {
            text.swap(spare_.back());
            spare_.pop_back();
        }
        lock.unlock();
        wake_.notify_one();
    }

    // Ends the text; the copy is put in place as `parsed` says (the verdict of the caller's parser).
    void finish(bool parsed) {
        if (!thread_.joinable()) {
            end(parsed);
        } else {
            {
                std::lock_guard lock(mutex_);
                ended_ = true;
                parsed_ = parsed;
            }
            wake_.notify_all();
            thread_.join();
        }
        if (error_) std::rethrow_exception(error_);
    }

  private:
    static constexpr std::size_t kMaxQueued = std::size_t{2} << 20;

    void parse(std::string_view text) {
        if (parsing_) parsing_ = parser_.feed(text);
    }
    void end(bool parsed) {
        if (parsing_) parser_.finish();
        copy_.finish(parsed);
    }

    void run() noexcept {
        try {
            for (;;) {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty() || ended_ || cancelled_; });
                if (cancelled_) return;
                if (queue_.empty()) {
                    lock.unlock();
                    end(parsed_);
                    return;
                }
                std::string text = std::move(queue_.front());
                queue_.pop_front();
                queued_ -= text.size();
                lock.unlock();
                room_.notify_one();
                parse(text);
                // Its room goes back to the caller for a later piece.
                text.clear();
                lock.lock();
                if (spare_.size() < kSpares) spare_.push_back(std::move(text));
            }
        } catch (...) {
            std::lock_guard lock(mutex_);
            error_ = std::current_exception();
            room_.notify_all();
        }
    }

    xml::StreamCopy copy_;
    xml::StreamParser parser_;
    bool parsing_ = true;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;  // text, the end, or a cancellation for the thread
    std::condition_variable room_;  // room in the queue for the caller
    std::deque<std::string> queue_;
    static constexpr std::size_t kSpares = 8;
    std::vector<std::string> spare_;  // emptied pieces, their room kept
    std::size_t queued_ = 0;
    bool ended_ = false;
    bool parsed_ = false;
    bool cancelled_ = false;
    std::exception_ptr error_;
};

}  // namespace

// One reply's body, from its begin() on.
struct ReplyStream::Attempt {
    Attempt(const Kind& k, std::string_view content_type, long long length)
        : kind(k), content_type(content_type), decoder(content_type), builder(records, k.counted_element) {
        records.expect(length);
        parser.emplace(builder);
    }

    enum class Mode { undecided, streamed, whole };

    const Kind& kind;
    std::string content_type;
    http::TextDecoder decoder;
    ServiceRecords records;
    RecordBuilder builder;
    std::optional<xml::StreamParser> parser;
    std::optional<CopyThread> copy;  // started with the first text that is streamed
    Mode mode = Mode::undecided;
    std::string held;  // the start of the body until the mode is known; the whole body when not streamed
    std::string text;  // decoded text on its way to the parser
    bool parsing = true;  // the parser has not refused the text yet
    bool seen_end_of_head = false;  // a '>' has come
    std::size_t fed = 0;            // body bytes streamed so far

    void feed_text() {
        if (text.empty()) return;
        if (!copy && !kind.diagnostic_file.empty()) copy.emplace(kind.diagnostic_file);
        if (parsing) parsing = parser->feed(text);
        // Once the text is known not to parse, the copy can only be the empty file.
        if (copy && parsing) copy->feed(text);  // takes the text over
        text.clear();
    }

    // The start of the body is known up to its first '>' (or its end): stream it or keep it.
    void decide(bool at_end) {
        decoder.decode(held, text);
        if (at_end) decoder.finish(text);
        if (decoder.utf8() && !xml::reads_as_utf8(held)) {
            mode = Mode::whole;
            text.clear();
            return;
        }
        mode = Mode::streamed;
        fed = held.size();
        held.clear();
        held.shrink_to_fit();
        feed_text();
    }

    void piece(std::string_view bytes) {
        switch (mode) {
            case Mode::undecided:
                held.append(bytes);
                seen_end_of_head = seen_end_of_head || bytes.find('>') != std::string_view::npos;
                if (held.size() >= 4 && seen_end_of_head) decide(false);
                return;
            case Mode::streamed:
                decoder.decode(bytes, text);
                feed_text();
                fed += bytes.size();
                records.parsed_bytes(fed);
                return;
            case Mode::whole:
                held.append(bytes);
                return;
        }
    }

    Outcome finish() {
        if (mode == Mode::undecided) {
            decide(true);
        } else if (mode == Mode::streamed) {
            decoder.finish(text);
            feed_text();
        }
        if (mode == Mode::whole) return finish_whole();
        Outcome out;
        out.parsed = parsing && parser->finish();
        if (copy) {
            copy->finish(out.parsed);
        } else if (!kind.diagnostic_file.empty()) {
            xml::StreamCopy empty(kind.diagnostic_file);  // no text came: an empty reply
            empty.finish(false);
        }
        out.counted = out.parsed && builder.counted() > 0;
        if (out.counted) {
            out.conversion_error = builder.error();
            if (!out.conversion_error) {
                try {
                    out.recordset = records.take();
                } catch (...) {
                    out.conversion_error = std::current_exception();
                }
            }
        }
        return out;
    }

    // The tree path, for a body whose bytes the parser would not read as its decoded text.
    Outcome finish_whole() {
        parser.reset();
        copy.reset();
        xml::Document reply;
        Outcome out;
        out.parsed = reply.load_xml_utf8(held);
        if (!out.parsed) {
            http::TextDecoder whole(content_type);
            std::string decoded;
            whole.decode(held, decoded);
            whole.finish(decoded);
            out.parsed = reply.load_xml(automation::from_utf8(decoded));
        }
        held.clear();
        held.shrink_to_fit();
        if (!kind.diagnostic_file.empty()) {
            try {
                reply.save(kind.diagnostic_file);
            } catch (const automation::Error&) {
                // given up, as a copy that cannot be written always is
            }
        }
        out.counted =
            out.parsed && reply.get_elements_by_tag_name(kind.counted_element).length() > 0;
        if (out.counted) {
            try {
                out.recordset = to_recordset(reply);
            } catch (...) {
                out.conversion_error = std::current_exception();
            }
        }
        return out;
    }
};

ReplyStream::ReplyStream(const Kind& kind) : kind_(kind) {}
ReplyStream::~ReplyStream() = default;

void ReplyStream::begin(std::string_view content_type, long long length) {
    attempt_.reset();  // a reply before this one: its copy and records go
    attempt_ = std::make_unique<Attempt>(kind_, content_type, length);
}

void ReplyStream::piece(std::string_view bytes) {
    if (!attempt_) begin({}, -1);
    attempt_->piece(bytes);
}

ReplyStream::Outcome ReplyStream::finish() {
    if (!attempt_) begin({}, -1);
    Outcome out = attempt_->finish();
    attempt_.reset();
    return out;
}

}  // namespace download
