// The streamed reply: each piece, as the connection hands it over, is decoded
// (http::TextDecoder: the charset of Content-Type, else the byte-order mark,
// else UTF-8 with invalid sequences replaced) and parsed once, on the
// caller's thread, by the recording parser (xml::RecordingParser: the parser
// and rules of the reply's tree), which writes what the parser reports into
// batches and does nothing else. The batches go to two consumers (Fanout
// below), each replaying them into its handler: the record builder
// (records.h), which fills the recordset service's own recordset through its
// bulk loader as the records come, and the diagnostic copy (xml::StreamCopy:
// the bytes the tree's save writes); for a reply of more than one batch each
// consumer runs on a thread of its own. Once about a thousand records have
// come, the rest of the recordset's room is reserved at their rate from the
// announced Content-Length.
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
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "automation/error.h"
#include "automation/text.h"
#include "records.h"
#include "xml/stream.h"

namespace download {

namespace {

// ---- One parse, its events fanned out -----------------------------------------
//
// The caller's parser records its events into batches (xml::RecordingParser;
// Fanout is its sink). A full batch goes to every consumer (the record
// builder, the diagnostic copy), each on a thread of its own, which replays
// the batch into its handler through a replayer of its own (which does the
// shaping of the events into nodes there, off the parser's thread); a batch is
// reused once every consumer has replayed it. The batches are few and of
// bounded size, so a consumer that falls behind (a slow disk) makes the parser
// wait rather than letting the events pile up. Where threads do not pay (a
// reply whose events fit in the first batch) or cannot be started, the batch
// is replayed in place on the caller's thread. A thread that a consumer's
// handler lets an exception out of stops replaying (error() tells); the
// threads are joined by finish() and by destruction (a transfer that failed),
// so none outlives the reply.

struct Batch {
    xml::EventBatch events;
    std::size_t fed = 0;  // body bytes fed to the parser when the batch was closed
    int pending = 0;      // consumers that have not replayed it yet
};

class Fanout final : public xml::BatchSink {
  public:
    struct Consumer {
        xml::ContentHandler* handler;
        ServiceRecords* records;  // told the bytes parsed after each batch, or null
    };

    // A batch is handed on once it holds this much; at most kBatches exist.
    static constexpr std::size_t kBatchBytes = std::size_t{256} << 10;
    static constexpr std::size_t kBatches = 8;

    explicit Fanout(std::vector<Consumer> consumers)
        : consumers_(std::move(consumers)),
          errors_(consumers_.size()),  // NOLINT(bugprone-throw-keyword-missing): a vector of them
          next_(consumers_.size(), 0) {
        for (const Consumer& c : consumers_)
            replayers_.push_back(std::make_unique<xml::Replayer>(*c.handler));
        pool_.push_back(std::make_unique<Batch>());
        current_ = pool_.back().get();
    }
    ~Fanout() { stop(); }
    Fanout(const Fanout&) = delete;
    Fanout& operator=(const Fanout&) = delete;

    // The batch the parser writes into first.
    xml::EventBatch& first() { return current_->events; }

    // The body bytes fed to the parser so far.
    void set_fed(std::size_t fed) { fed_ = fed; }

    // Ends the events, `last` being the batch the parser wrote last.
    // `complete`: the text parsed, so every event is replayed; otherwise what
    // is not replayed yet is dropped. Once only; later calls do nothing.
    void finish(bool complete, const xml::EventBatch& last) {
        if (finished_) return;
        finished_ = true;
        if (!complete) return stop();
        assert(&last == &current_->events);
        (void)last;
        if (threads_.empty()) {
            replay_in_place(*current_);
            for (std::size_t i = 0; i < consumers_.size(); ++i) end(i);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            publish(current_);
            ended_ = true;
        }
        work_.notify_all();
        join();
    }

    // What consumer `i`'s handler let out, after finish().
    std::exception_ptr error(std::size_t i) const { return errors_[i]; }

    // The current batch is full: hand it on, and take a free one.
    xml::EventBatch& next(xml::EventBatch& full) override {
        assert(&full == &current_->events);
        (void)full;
        current_->fed = fed_;
        if (!started_) start();
        if (threads_.empty()) {
            replay_in_place(*current_);
            current_->events.clear();
            return current_->events;
        }
        std::unique_lock lock(mutex_);
        publish(current_);
        work_.notify_all();
        room_.wait(lock, [&] { return !free_.empty() || pool_.size() < kBatches; });
        if (!free_.empty()) {
            current_ = free_.back();
            free_.pop_back();
        } else {
            pool_.push_back(std::make_unique<Batch>());
            current_ = pool_.back().get();
        }
        lock.unlock();
        // A batch that one large event made large goes back to its usual size.
        if (current_->events.capacity() > 4 * kBatchBytes) current_->events.release();
        current_->events.clear();
        return current_->events;
    }

  private:
    // REQUIRES: mutex_ held.
    void publish(Batch* b) {
        b->fed = fed_;
        b->pending = static_cast<int>(consumers_.size());
        queue_.push_back(b);
    }

    // A thread for each consumer, once the reply has filled a batch; none when
    // one cannot be started (the batches are then replayed in place).
    void start() {
        started_ = true;
        try {
            for (std::size_t i = 0; i < consumers_.size(); ++i)
                threads_.emplace_back([this, i] { run(i); });
        } catch (const std::system_error&) {
            stop();
            threads_.clear();
            cancelled_ = false;
        }
    }

    void replay(const Batch& b, std::size_t i) {
        if (errors_[i]) return;
        try {
            replayers_[i]->replay(b.events);
            if (consumers_[i].records) consumers_[i].records->parsed_bytes(b.fed);
        } catch (...) {
            errors_[i] = std::current_exception();
        }
    }
    void replay_in_place(const Batch& b) {
        for (std::size_t i = 0; i < consumers_.size(); ++i) replay(b, i);
    }
    // After consumer `i` has replayed the last batch of a text that parsed.
    void end(std::size_t i) {
        if (errors_[i]) return;
        try {
            replayers_[i]->finish();
        } catch (...) {
            errors_[i] = std::current_exception();
        }
    }

    void run(std::size_t i) noexcept {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock,
                       [&] { return cancelled_ || next_[i] < base_ + queue_.size() || ended_; });
            if (cancelled_) return;
            if (next_[i] == base_ + queue_.size()) {
                lock.unlock();
                end(i);
                return;
            }
            Batch* b = queue_[next_[i] - base_];
            lock.unlock();
            replay(*b, i);
            lock.lock();
            ++next_[i];
            if (--b->pending == 0) {
                // Every consumer replays in order, so the first batch is the first done.
                while (!queue_.empty() && queue_.front()->pending == 0) {
                    free_.push_back(queue_.front());
                    queue_.pop_front();
                    ++base_;
                }
                room_.notify_one();
            }
        }
    }

    void stop() {
        if (threads_.empty()) return;
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        work_.notify_all();
        join();
    }
    void join() {
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }

    std::vector<Consumer> consumers_;
    std::vector<std::unique_ptr<xml::Replayer>> replayers_;  // each used by its consumer only
    std::vector<std::exception_ptr> errors_;  // each written by its consumer's thread only
    std::size_t fed_ = 0;
    bool started_ = false;
    bool finished_ = false;
    Batch* current_;  // being written by the parser
    std::vector<std::thread> threads_;

    std::mutex mutex_;
    std::condition_variable work_;  // a batch, the end or a cancellation, for the consumers
    std::condition_variable room_;  // a free batch, for the parser
    std::vector<std::unique_ptr<Batch>> pool_;
    std::vector<Batch*> free_;
    std::deque<Batch*> queue_;         // handed on, not yet replayed by every consumer
    std::uint64_t base_ = 0;           // the number of queue_.front() in the sequence
    std::vector<std::uint64_t> next_;  // per consumer: the number of its next batch
    bool ended_ = false;
    bool cancelled_ = false;
};

}  // namespace

// A cache line (and the unit in which cores share memory).
constexpr std::size_t kLine = 64;

// One reply's body, from its begin() on.
struct ReplyStream::Attempt {
    Attempt(const Kind& k, std::string_view content_type, long long length)
        : kind(k),
          content_type(content_type),
          decoder(content_type),
          builder(records, k.counted_element) {
        records.expect(length);
        std::vector<Fanout::Consumer> consumers{{&builder, &records}};
        if (!kind.diagnostic_file.empty()) {
            copy.emplace(kind.diagnostic_file);
            consumers.push_back({&*copy, nullptr});
        }
        fanout.emplace(std::move(consumers));
        parser.emplace(*fanout, fanout->first(), Fanout::kBatchBytes);
    }

    enum class Mode { undecided, streamed, whole };

    const Kind& kind;
    std::string content_type;
    http::TextDecoder decoder;
    // Each written by a thread of its own while the reply streams (the
    // builder's, the copy's, the parser's): on lines of their own, so that no
    // thread's writes take a line another reads away from it.
    alignas(kLine) ServiceRecords records;
    alignas(kLine) RecordBuilder builder;
    alignas(kLine) std::optional<xml::StreamCopy> copy;  // orders only
    alignas(kLine) std::optional<Fanout> fanout;         // consumers: builder (0), copy (1)
    std::optional<xml::RecordingParser> parser;
    Mode mode = Mode::undecided;
    std::string
        held;  // the start of the body until the mode is known; the whole body when not streamed
    std::string text;               // decoded text on its way to the parser
    bool parsing = true;            // the parser has not refused the text yet
    bool seen_end_of_head = false;  // a '>' has come
    std::size_t fed = 0;            // body bytes streamed so far

    void feed_text() { feed(text); }
    // `decoded`: `text`, or the piece itself where it is its own text.
    void feed(std::string_view decoded) {
        if (!decoded.empty()) {
            if (parsing) parsing = parser->feed(decoded);
            // Once the text is known not to parse, the events so far are of no use.
            if (!parsing) fanout->finish(false, parser->current());
        }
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
        fanout->set_fed(fed);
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
            case Mode::streamed: {
                const std::string_view decoded = decoder.decode_view(bytes, text);
                fed += bytes.size();
                fanout->set_fed(fed);
                feed(decoded);
                return;
            }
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
        fanout->finish(out.parsed, parser->current());
        if (copy) {
            // What the copy raised but a failed file (out of memory) ends the call.
            if (std::exception_ptr e = fanout->error(1)) std::rethrow_exception(e);
            copy->finish(out.parsed);
        }
        out.counted = out.parsed && builder.counted() > 0;
        if (out.counted) {
            out.conversion_error = fanout->error(0);
            if (!out.conversion_error) out.conversion_error = builder.error();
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
        fanout.reset();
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
