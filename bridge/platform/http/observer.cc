#include "observer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "automation/settings.h"

namespace http::detail {

namespace {

namespace settings = automation::settings;

// Bytes from 0x80 up count as part of a name, so a UTF-8 name stays whole; the cast is needed
// where char is signed.
bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

bool write_fd(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// An unnamed private file for a record written while another exchange writes
// into the trace; -1 when none can be made.
int new_spool() noexcept {
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = tmp && *tmp ? tmp : "/tmp";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = dir + "/orlivex-trace-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

// The records of the trace never interleave: one exchange at a time writes
// into it as its bodies pass; one that runs meanwhile writes its record into
// a spool of its own, appended whole once the trace is free.
struct TraceOwner {
    std::mutex mutex;
    bool busy = false;
    // Spools of records that ended while the trace was busy. Past this many, a
    // record goes in as it ends, among the pieces of the one being written.
    std::array<int, 256> waiting{};
    std::size_t waiting_count = 0;
};

// Constant-initialised and trivially destroyed, as the descriptors' table.
constinit TraceOwner g_trace_owner{};
static_assert(std::is_trivially_destructible_v<TraceOwner>);

TraceOwner& trace_owner() { return g_trace_owner; }

// Appends the spool to the trace and closes it; the owner's mutex is held.
void append_spool(const HostFile& trace, int spool) noexcept {
    if (::lseek(spool, 0, SEEK_SET) == 0) {
        char buffer[1 << 16];
        for (ssize_t n; (n = ::read(spool, buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || !write_all(Named::trace, trace,
                                    std::string_view(buffer, static_cast<std::size_t>(n))))
                break;
        }
    }
    ::close(spool);
}

}  // namespace

// ---- Masker -------------------------------------------------------------------

Masker::Masker(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) longest_ = std::max(longest_, n.size());
}

void Masker::feed(std::string_view bytes, std::string& out) {
    for (std::size_t i = 0; i < bytes.size();) {
        if (state_ == State::text) {
            // Text up to the next tag is copied as it stands.
            const std::size_t lt = bytes.find('<', i);
            out.append(bytes.substr(i, lt == std::string_view::npos ? lt : lt - i));
            if (lt == std::string_view::npos) return;
            i = lt;
        }
        step(bytes[i++], out);
    }
}

void Masker::step(char c, std::string& out) {
    switch (state_) {
        case State::text:
            if (c == '<') {
                state_ = State::name;
                name_.clear();
            } else {
                out += c;
            }
            return;
        case State::name:
            if (name_char(c)) {
                name_ += c;
                if (name_.size() > longest_) {  // no name of the mask is this long
                    out += '<';
                    out += name_;
                    state_ = State::long_name;
                }
                return;
            }
            out += '<';
            out += name_;
            if (std::find(names_.begin(), names_.end(), name_) == names_.end()) {
                state_ = State::text;
                step(c, out);
                return;
            }
            state_ = State::start_tag;
            previous_ = name_.empty() ? '<' : name_.back();
            step(c, out);
            return;
        case State::long_name:
            if (name_char(c)) {
                out += c;
            } else {
                state_ = State::text;
                step(c, out);
            }
            return;
        case State::start_tag:
            // The start tag stays; its content up to the matching end tag becomes ***.
            out += c;
            if (c == '>') {
                if (previous_ == '/') {
                    state_ = State::text;
                } else {
                    out += "***";
                    close_ = "</" + name_;
                    matched_ = 0;
                    state_ = State::content;
                }
            }
            previous_ = c;
            return;
        case State::content:
            if (matched_ == close_.size()) {
                if (name_char(c)) {  // "</NAMEX": a longer name, still inside
                    matched_ = 0;
                    return;
                }
                out += close_;
                state_ = State::text;
                step(c, out);
                return;
            }
            if (c == close_[matched_])
                ++matched_;
            else
                matched_ = c == '<' ? 1 : 0;
            return;
    }
}

void Masker::finish(std::string& out) {
    if (state_ == State::name) {
        out += '<';
        out += name_;
    } else if (state_ == State::content && matched_ == close_.size()) {
        out += close_;
    }
    // Cut short inside a masked element: nothing after its start tag is shown.
    state_ = State::text;
}

std::string masked(std::string_view body, const std::vector<std::string>& names) {
    std::string out;
    out.reserve(body.size());
    Masker m(names);
    m.feed(body, out);
    m.finish(out);
    return out;
}

// ---- The trace's record of one exchange ------------------------------------------

class TraceRecord {
  public:
    explicit TraceRecord(const HostFile& trace)
        : trace_(trace), mask_(settings::http_trace_mask()) {
        TraceOwner& o = trace_owner();
        std::lock_guard<std::mutex> lock(o.mutex);
        if (!o.busy) {
            o.busy = true;
            owner_ = true;
        } else {
            spool_ = new_spool();  // without one, the record goes straight in, interleaved
        }
    }
    ~TraceRecord() { end(); }
    TraceRecord(const TraceRecord&) = delete;
    TraceRecord& operator=(const TraceRecord&) = delete;

    void write(std::string_view text) noexcept {
        if (broken_) return;
        broken_ = spool_ >= 0 ? !write_fd(spool_, text) : !write_all(Named::trace, trace_, text);
    }
    // A body begins: its text is masked as it passes.
    void begin_body() { masker_.emplace(mask_); }
    void body(std::string_view bytes) {
        piece_.clear();
        masker_->feed(bytes, piece_);
        write(piece_);
    }
    void end_body() {
        if (!masker_) return;
        piece_.clear();
        masker_->finish(piece_);
        masker_.reset();
        piece_ += '\n';
        write(piece_);
    }
    bool in_body() const { return masker_.has_value(); }

    // The record is complete: a spool goes into the trace now or after the
    // exchange writing there; the owner appends the records that waited for it.
    void end() noexcept {
        if (ended_) return;
        ended_ = true;
        TraceOwner& o = trace_owner();
        std::lock_guard<std::mutex> lock(o.mutex);
        if (owner_) {
            for (std::size_t i = 0; i < o.waiting_count; ++i) append_spool(trace_, o.waiting[i]);
            o.waiting_count = 0;
            o.busy = false;
        } else if (spool_ >= 0) {
            if (o.busy && o.waiting_count < o.waiting.size())
                o.waiting[o.waiting_count++] = spool_;
            else
                append_spool(trace_, spool_);
        }
    }

  private:
    HostFile trace_;
    std::vector<std::string> mask_;
    std::optional<Masker> masker_;
    std::string piece_;
    bool owner_ = false;
    int spool_ = -1;
    bool broken_ = false;
    bool ended_ = false;
};

// ---- Observed -------------------------------------------------------------------

std::string without_user(std::string_view url) {
    // libcurl's reading of the URL, as the request uses it: no rule of our own
    // for where the user and password end.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    char* shown = nullptr;
    if (!parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(),
                     CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
        curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK ||
        curl_url_set(parsed.get(), CURLUPART_OPTIONS, nullptr, 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_URL, &shown, 0) != CURLUE_OK || !shown)
        return "(a URL libcurl cannot read)";
    std::string out = shown;
    curl_free(shown);
    return out;
}

Observed::Observed(std::string_view method, std::string_view url, std::string_view body) {
    const std::optional<HostFile> trace = named_descriptor(Named::trace);
    on_ = named_descriptor(Named::log) || trace;
    if (!on_) return;
    method_ = std::string(method);
    url_ = without_user(url);
    sent_ = body.size();
    start_ = std::chrono::steady_clock::now();
    if (!trace) return;
    try {
        trace_ = std::make_unique<TraceRecord>(*trace);
        trace_->write(method_ + " " + url_ + "\n--- request body ---\n");
        trace_->begin_body();
        trace_->body(body);
        trace_->end_body();
    } catch (...) {
        trace_.reset();  // out of memory: the exchange goes on untraced
    }
}

Observed::~Observed() {
    if (on_ && !ended_) failed("no reply");
}

void Observed::reply_piece(std::string_view bytes) noexcept {
    if (!trace_ || ended_) return;
    try {
        if (!trace_->in_body()) {
            trace_->write("--- reply body ---\n");
            trace_->begin_body();
        }
        trace_->body(bytes);
    } catch (...) {
        trace_.reset();
    }
}

void Observed::reply_begins() noexcept {
    if (!trace_ || ended_) return;
    try {
        trace_->end_body();
    } catch (...) {
        trace_.reset();
    }
}

void Observed::replied(long status, std::size_t received) noexcept {
    if (!on_ || ended_) return;
    try {
        if (trace_ && !trace_->in_body()) {  // an empty body
            trace_->write("--- reply body ---\n");
            trace_->begin_body();
        }
        end(std::to_string(status) + ", " + std::to_string(sent_) + " bytes sent, " +
            std::to_string(received) + " received");
    } catch (...) {
        ended_ = true;  // out of memory: the exchange goes on unobserved
    }
}

void Observed::failed(std::string_view cause) noexcept {
    if (!on_ || ended_) return;
    try {
        end("failed (" + std::string(cause) + "), " + std::to_string(sent_) + " bytes sent");
    } catch (...) {
        ended_ = true;
    }
}

void Observed::end(const std::string& outcome) noexcept {
    ended_ = true;
    try {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start_)
                            .count();
        const std::string line =
            method_ + " " + url_ + " " + outcome + ", " + std::to_string(ms) + " ms\n";
        if (const auto log = named_descriptor(Named::log)) write_all(Named::log, *log, line);
        if (trace_) {
            trace_->end_body();
            trace_->write("--- end ---\n" + line);
        }
    } catch (...) {
        // Out of memory: the rest goes unobserved.
    }
    trace_.reset();
}

}  // namespace http::detail
