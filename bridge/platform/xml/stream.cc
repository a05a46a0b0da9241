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
#include <cassert>
#include <cstdint>
#include <cstring>
#include <deque>
#include <new>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

    // The names and data of the events so far stop being valid: what is still
    // pending (an element's start tag, a run of character data) is copied.
    // Until then the stream only refers to them, so a replay, whose batch
    // outlives many events, copies only at its end.
    void keep() {
        if (element_pending_) {
            if (name_.data() != kept_name_.data()) {
                kept_name_.assign(name_);
                name_ = kept_name_;
            }
            for (std::size_t i = kept_attributes_.size(); i < attributes_.size(); ++i) {
                kept_attributes_.emplace_back(attributes_[i].name, attributes_[i].value);
                attributes_[i] = {kept_attributes_.back().first, kept_attributes_.back().second};
            }
        }
        if ((pending_text_ || in_cdata_) && run_.data() != kept_run_.data()) {
            kept_run_.assign(run_);
            run_ = kept_run_;
        }
    }

    void begin_element(const char* name) override {
        node_begins();
        name_ = name;
        attributes_.clear();
        kept_attributes_.clear();
        element_pending_ = true;
    }
    void attribute(const char* name, std::string_view value) override {
        attributes_.push_back({name, value});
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
            run_ = std::string_view(s, n);
        } else {
            extend_run(s, n);
        }
        if (all_space_) all_space_ = only_space(s, n);
    }
    void cdata(const char* s, std::size_t n, bool last) override {
        if (!in_cdata_) {
            node_begins();
            in_cdata_ = true;
            run_ = std::string_view(s, n);
        } else {
            extend_run(s, n);
        }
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
    // A second piece of the run: the run is copied once, then grows.
    void extend_run(const char* s, std::size_t n) {
        if (run_.data() != kept_run_.data()) kept_run_.assign(run_);
        kept_run_.append(s, n);
        run_ = kept_run_;
    }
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
        handler_.start_element(name_, attributes_, take_dropped());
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
    // The element whose start tag is not yet handed on: its name and
    // attributes, referring to the events' own texts or to the copies below.
    std::string_view name_;
    std::vector<ContentHandler::Attribute> attributes_;
    bool element_pending_ = false;
    std::string_view run_;  // character data, or the CDATA section, being collected
    bool pending_text_ = false;
    bool all_space_ = true;
    bool in_cdata_ = false;
    bool dropped_ = false;
    // Copies made by keep() and for runs of more than one piece. A deque, so
    // that a copy stays where it is while more are made.
    std::string kept_name_;
    std::deque<std::pair<std::string, std::string>> kept_attributes_;
    std::string kept_run_;
};

// The parser's texts last only for its call: a stream fed at once keeps what
// it still needs after each event.
class KeepingStream final : public Events {
  public:
    explicit KeepingStream(Stream& s) : s_(s) {}
    void begin_element(const char* name) override {
        s_.begin_element(name);
        s_.keep();
    }
    void attribute(const char* name, std::string_view value) override {
        s_.attribute(name, value);
        s_.keep();
    }
    void end_element() override { s_.end_element(); }
    void characters(const char* s, std::size_t n) override {
        s_.characters(s, n);
        s_.keep();
    }
    void cdata(const char* s, std::size_t n, bool last) override {
        s_.cdata(s, n, last);
        s_.keep();
    }
    void comment(const char* data) override { s_.comment(data); }
    void processing_instruction(const char* target, const char* data) override {
        s_.processing_instruction(target, data);
    }

  private:
    Stream& s_;
};

}  // namespace

// ---- StreamParser ---------------------------------------------------------------

struct StreamParser::State {
    explicit State(ContentHandler& handler)
        : stream(handler), keeping(stream), push(keeping, /*utf8_only=*/true) {
        stream.attach(push.head());
    }
    Stream stream;
    KeepingStream keeping;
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

// Copies whole 64-byte lines from `src` to `dst` (64-byte aligned) with
// stores that bypass the cache, and without reading `dst`: the batches are
// written once here and read on other cores, so an ordinary store into a
// reused batch would first fetch each line back from the core that read it.
void stream_lines(char* dst, const char* src, std::size_t n) {
    assert(n % 64 == 0 && reinterpret_cast<std::uintptr_t>(dst) % 64 == 0);
#if defined(__SSE2__)
    for (std::size_t i = 0; i < n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), v);
    }
#else
    std::memcpy(dst, src, n);
#endif
}

// Orders the streaming stores before the batch is handed to another thread.
void end_streaming() noexcept {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

}  // namespace

// Writes the raw events into batches; hands a batch on once it is full.
// Events are put together in a small staging area that stays in the cache
// and go into the batch a few kilobytes at a time, in whole lines.
class BatchWriter final : public Events {
  public:
    BatchWriter(BatchSink& sink, EventBatch& first, std::size_t batch_bytes)
        : sink_(sink), batch_(&first), batch_bytes_(batch_bytes) {}
    void attach(const std::string& head) { head_ = &head; }
    // The batch being written, with every event so far in it.
    EventBatch& current() {
        flush_all();
        return *batch_;
    }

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
        done();
    }
    void characters(const char* s, std::size_t n) override {
        if (run_ != kNoRun) {
            // The piece continues the run written last: one operation longer.
            std::uint32_t length;
            std::memcpy(&length, stage_ + run_, sizeof length);
            length = checked_length(std::size_t{length} + n);
            std::memcpy(stage_ + run_, &length, sizeof length);
            append(s, n);
        } else {
            const std::uint32_t length = checked_length(n);
            char* p = room(1 + sizeof length);
            p[0] = static_cast<char>(Op::characters);
            std::memcpy(p + 1, &length, sizeof length);
            // The run can grow while it is staged.
            run_ = static_cast<std::size_t>(p + 1 - stage_);
            append(s, n);
        }
        check_size();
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
    static constexpr std::size_t kStage = 8192;    // bytes of staging area
    static constexpr std::size_t kFlushAt = 4096;  // staged bytes that go into the batch

    // Before the first node: the head the declaration is read from.
    void node() {
        if (headed_) return;
        headed_ = true;
        *room(1) = static_cast<char>(Op::head);
        put(head_ ? std::string_view(*head_) : std::string_view(), false);
    }
    // n (at most 64) more bytes at the end of the staging area.
    char* room(std::size_t n) {
        if (kStage - used_ < n) flush_lines();
        char* p = stage_ + used_;
        used_ += n;
        return p;
    }
    // Any number of bytes, through the staging area.
    void append(const char* s, std::size_t n) {
        while (n > 0) {
            if (used_ == kStage) flush_lines();
            const std::size_t k = std::min(n, kStage - used_);
            std::memcpy(stage_ + used_, s, k);
            used_ += k;
            s += k;
            n -= k;
        }
    }
    void put(std::string_view s, bool nul) {
        const std::uint32_t n = checked_length(s.size());
        std::memcpy(room(sizeof n), &n, sizeof n);
        append(s.data(), s.size());
        if (nul) *room(1) = '\0';
    }
    void put_c_string(Op op, const char* s) {
        *room(1) = static_cast<char>(op);
        put(s, true);
    }
    void done() {
        run_ = kNoRun;
        check_size();
    }
    void check_size() {
        if (used_ >= kFlushAt) flush_lines();
        if (batch_->size_ + used_ < batch_bytes_) return;
        flush_all();
        run_ = kNoRun;
        batch_ = &sink_.next(*batch_);
    }

    // Room for n more bytes in the batch.
    void reserve(std::size_t n) {
        EventBatch& b = *batch_;
        if (b.capacity_ - b.size_ >= n) return;
        // A batch holds its size and the event that takes it past it; more
        // only for one large event.
        const std::size_t want =
            std::max({b.size_ + n, 2 * b.capacity_, batch_bytes_ + batch_bytes_ / 4 + kStage});
        EventBatch::Bytes bigger(static_cast<char*>(::operator new[](want, kLine)));
        if (b.size_) std::memcpy(bigger.get(), b.data_.get(), b.size_);
        b.data_ = std::move(bigger);
        b.capacity_ = want;
    }
    // The staging area's whole lines into the batch (which, between two
    // batches handed on, only ever ends at a line).
    void flush_lines() {
        const std::size_t n = used_ & ~std::size_t{63};
        if (n == 0) return;
        reserve(n);
        stream_lines(batch_->data_.get() + batch_->size_, stage_, n);
        batch_->size_ += n;
        std::memmove(stage_, stage_ + n, used_ - n);
        used_ -= n;
        run_ = kNoRun;  // a run whose start went on is not written to again
    }
    // Everything staged into the batch, before it is handed on or read.
    void flush_all() {
        flush_lines();
        if (used_) {
            reserve(used_);
            std::memcpy(batch_->data_.get() + batch_->size_, stage_, used_);
            batch_->size_ += used_;
            used_ = 0;
            run_ = kNoRun;
        }
        end_streaming();
    }

    static constexpr std::align_val_t kLine{64};
    BatchSink& sink_;
    EventBatch* batch_;
    const std::size_t batch_bytes_;
    const std::string* head_ = nullptr;
    bool headed_ = false;
    std::size_t run_ = kNoRun;  // where in the stage the open run of characters has its length
    std::size_t used_ = 0;
    alignas(64) char stage_[kStage];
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

// On lines of its own: each replayer's state is written by its consumer's thread.
struct alignas(64) Replayer::State {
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
    s.keep();  // the batch is reused once this returns
}

void Replayer::finish() { state_->stream.finish(); }

}  // namespace xml
