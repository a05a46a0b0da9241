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
#include <unordered_map>
#include <vector>

#include "automation/error.h"
#include "automation/text.h"
#include "recordset/loader.h"
#include "xml/stream.h"

namespace download {

namespace {

using automation::ComPtr;

constexpr LONG kColumnSize = 300;

bool is_xml_space(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

std::string_view trim_leading(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_xml_space(static_cast<char16_t>(s[i]))) ++i;
    return s.substr(i);
}

// A UTF-16 text built piece by piece in room that is kept from text to text.
struct Utf16Buffer {
    std::u16string room;
    std::size_t size = 0;
    void clear() { size = 0; }
    std::u16string_view view() const { return {room.data(), size}; }
    char16_t* extend(std::size_t n) {
        if (room.size() - size < n) room.resize(std::max(2 * room.size(), size + n));
        char16_t* p = room.data() + size;
        size += n;
        return p;
    }
    void push_back(char16_t c) { *extend(1) = c; }
};

// Appends valid UTF-8 (as the parser hands it over) as UTF-16.
void append_utf16(Utf16Buffer& out, std::string_view utf8) {
    const std::size_t start = out.size;
    char16_t* const first = out.extend(utf8.size());  // never more UTF-16 units than UTF-8 bytes
    char16_t* o = first;
    const auto* in = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* const end = in + utf8.size();
    while (in < end) {
        const unsigned c = *in;
        if (c < 0x80) {
            *o++ = static_cast<char16_t>(c);
            ++in;
        } else if (c < 0xE0 && end - in >= 2) {
            *o++ = static_cast<char16_t>(((c & 0x1F) << 6) | (in[1] & 0x3F));
            in += 2;
        } else if (c < 0xF0 && end - in >= 3) {
            *o++ = static_cast<char16_t>(((c & 0x0F) << 12) | ((in[1] & 0x3F) << 6) | (in[2] & 0x3F));
            in += 3;
        } else if (end - in >= 4) {
            const std::uint32_t cp = (((c & 0x07u) << 18) | ((in[1] & 0x3Fu) << 12) |
                                      ((in[2] & 0x3Fu) << 6) | (in[3] & 0x3Fu)) - 0x10000u;
            *o++ = static_cast<char16_t>(0xD800 | ((cp >> 10) & 0x3FF));
            *o++ = static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
            in += 4;
        } else {  // cut short, which the parser never hands over
            *o++ = u'\uFFFD';
            break;
        }
    }
    out.size = start + static_cast<std::size_t>(o - first);
}

// The recordset of a reply, built from its events: one record per child node
// of the document element, one column per distinct field node name in
// first-met order, each value the field node's text.
class RecordBuilder final : public xml::ContentHandler {
  public:
    explicit RecordBuilder(std::u16string_view counted) : counted_(automation::to_utf8(counted)) {
        guard([&] {
            automation::check(recordset::create_recordset(rs_.put()), u"create recordset");
            VARIANT omitted{};
            omitted.vt = VT_ERROR;
            omitted.scode = DISP_E_PARAMNOTFOUND;
            automation::check(rs_->Open(omitted, omitted, recordset::adOpenUnspecified,
                                        recordset::adLockUnspecified, recordset::adCmdUnspecified),
                              u"Recordset.Open");
            loader_ = recordset::Loader::of(rs_.get());
        });
    }

    std::size_t counted() const { return counted_seen_; }

    // The body's announced length and the bytes of it parsed so far: once a
    // sample of records has come, the rest is reserved at their rate, so the
    // recordset's rows and values grow once instead of doubling (which held
    // the old and the new room at once).
    void expect(long long length) { expected_ = length; }
    void parsed_bytes(std::size_t n) {
        fed_ = n;
        if (reserved_ || expected_ <= 0 || rows_ < kSample || fed_ == 0) return;
        reserved_ = true;
        const double rest = static_cast<double>(expected_) / static_cast<double>(fed_) - 1.0;
        if (rest <= 0) return;
        // A little over the rate: records are alike, and room short by one means a doubling.
        const double margin = 1.02;
        guard([&] {
            loader_.reserve(static_cast<std::size_t>(static_cast<double>(rows_) * rest * margin) + 16,
                            static_cast<std::size_t>(static_cast<double>(values_) * rest * margin) + 16);
        });
    }

    // The recordset, on its first record; or the error that ended the conversion.
    ComPtr<recordset::_Recordset> take(std::exception_ptr& error) {
        if (!error_) guard([&] { automation::check(rs_->MoveFirst(), u"Recordset.MoveFirst"); });
        error = error_;
        if (error_) rs_.reset();
        return std::move(rs_);
    }

    void declaration(const xml::Declaration&) override {}

    void start_element(std::string_view name, std::span<const Attribute>, bool space_before) override {
        if (name == counted_) ++counted_seen_;
        ++depth_;
        if (depth_ == 1) return;  // the document element
        guard([&] {
            if (depth_ == 2) {
                loader_.add_row();
                ++rows_;
                position_ = 0;
            } else if (depth_ == 3) {
                begin_value(name);
            } else {
                if (space_before) space_ = true;
            }
        });
    }

    void end_element(bool space_at_end) override {
        const std::size_t depth = depth_--;
        if (depth == 3) {
            guard([&] { end_value(); });
        } else if (depth > 3 && space_at_end) {
            space_ = true;
        }
    }

    void text(std::string_view data, bool space_before) override {
        piece(u"#text", data, space_before, /*is_text=*/true);
    }
    void cdata(std::string_view data, bool space_before) override {
        piece(u"#cdata-section", data, space_before, /*is_text=*/false);
    }
    void comment(std::string_view data, bool space_before) override {
        other(u"#comment", data, space_before);
    }
    void processing_instruction(std::string_view target, std::string_view data,
                                bool space_before) override {
        other(target, data, space_before);
    }

  private:
    // Runs one step of the conversion; its first failure ends the conversion
    // (the parse goes on: only the whole reply says whether it counts).
    template <class F>
    void guard(F&& f) {
        if (error_) return;
        try {
            f();
        } catch (...) {
            error_ = std::current_exception();
            rs_.reset();
            loader_ = recordset::Loader::of(nullptr);
        }
    }

    // A node that is not an element, at any depth.
    template <class Name>
    void other(Name name, std::string_view data, bool space_before) {
        guard([&] {
            if (depth_ == 1) {
                loader_.add_row();  // a record without fields
                ++rows_;
            } else if (depth_ == 2) {
                ++values_;
                set(column_of(name), data);
                ++position_;
            } else if (depth_ > 2 && space_before) {
                space_ = true;
            }
        });
    }

    // Text or CDATA: a field of its own in a record, or part of a field's text.
    void piece(std::u16string_view name, std::string_view data, bool space_before, bool is_text) {
        if (depth_ <= 2) return other(name, data, space_before);
        guard([&] {
            if (space_before) space_ = true;
            if (trimming_ && is_text) {
                data = trim_leading(data);
                if (data.empty()) return;
            }
            trimming_ = false;
            if (space_ && content_) value_.push_back(u' ');
            space_ = false;
            content_ = true;
            append_utf16(value_, data);
        });
    }

    void begin_value(std::string_view name) {
        ++values_;
        column_ = column_of(name);
        ++position_;
        value_.clear();
        trimming_ = true;
        content_ = false;
        space_ = false;
    }
    void end_value() {
        std::u16string_view v = value_.view();
        while (!v.empty() && is_xml_space(v.back())) v.remove_suffix(1);
        loader_.set_text(column_, v);
    }
    void set(std::size_t column, std::string_view data) {
        value_.clear();
        append_utf16(value_, data);
        loader_.set_text(column, value_.view());
    }

    // The column of a field node's name: a new one the first time the name is
    // met. Records repeat one shape, so the name at the same position in the
    // record before is tried first.
    std::size_t column_of(std::string_view name) {
        if (position_ < hints_.size() && hints_[position_].name == name)
            return hints_[position_].column;
        auto it = columns_.find(std::string(name));
        if (it == columns_.end()) {
            const std::size_t c = loader_.append_column(automation::from_utf8(name),
                                                        recordset::adVarChar, kColumnSize,
                                                        recordset::adFldIsNullable);
            it = columns_.emplace(std::string(name), c).first;
        }
        if (position_ >= hints_.size()) hints_.resize(position_ + 1);
        hints_[position_] = {std::string(name), it->second};
        return it->second;
    }
    std::size_t column_of(std::u16string_view name) { return column_of(automation::to_utf8(name)); }

    const std::string counted_;
    std::size_t counted_seen_ = 0;
    static constexpr std::size_t kSample = 1000;  // records before the reservation
    long long expected_ = -1;
    std::size_t fed_ = 0;
    std::size_t rows_ = 0;
    std::size_t values_ = 0;
    bool reserved_ = false;
    ComPtr<recordset::_Recordset> rs_;
    recordset::Loader loader_ = recordset::Loader::of(nullptr);
    std::exception_ptr error_;
    std::size_t depth_ = 0;     // elements open
    std::size_t position_ = 0;  // of the next field node in its record
    struct Hint {
        std::string name;
        std::size_t column = 0;
    };
    std::vector<Hint> hints_;
    std::unordered_map<std::string, std::size_t> columns_;
    // The value of the field element being read, by the `text` rule.
    std::size_t column_ = 0;
    Utf16Buffer value_;
    bool trimming_ = true;  // nothing but leading white space met so far
    bool content_ = false;  // a piece of text or CDATA has been met
    bool space_ = false;    // dropped white space since the last piece
};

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
        : kind(k), content_type(content_type), decoder(content_type), records(k.counted_element) {
        records.expect(length);
        parser.emplace(records);
    }

    enum class Mode { undecided, streamed, whole };

    const Kind& kind;
    std::string content_type;
    http::TextDecoder decoder;
    RecordBuilder records;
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
        out.counted = out.parsed && records.counted() > 0;
        if (out.counted) out.recordset = records.take(out.conversion_error);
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
