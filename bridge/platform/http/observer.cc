/*
 * Turns a watched HTTP exchange into one log line and, when tracing is on, a record with both
 * bodies, written to the descriptors the settings supply. The request is captured at construction
 * and the first reported outcome ends it; destruction without one counts as a failure. Both
 * outcomes meet in one private writer, which takes the time, masks the bodies and writes. The
 * request body stays a view until then, so the caller's buffer must outlive the object.
 */
#include "observer.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "automation/settings.h"

namespace http::detail {

namespace {

namespace settings = automation::settings;

// One record at a time, so that the lines of two threads never interleave.
std::mutex& write_lock() {
    static std::mutex m;
    return m;
}

// A write may take only part of the text, so the rest is sent again until none is left. An error
// other than an interruption, or a write of nothing, gives up silently.
void write_fd(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Bytes from 0x80 up count as part of a name, so a UTF-8 name stays whole; the cast is needed
// where char is signed.
bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

std::string without_user(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const std::size_t host_at = scheme_end + 3;
    std::size_t authority_end = url.find_first_of("/?#", host_at);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    // Searching backwards from the end of the authority leaves an @ in the path or query alone:
    // with host h and path /path?a=b@c it starts at the slash and finds none.
    const std::size_t at = url.rfind('@', authority_end);
    if (at == std::string_view::npos || at < host_at) return std::string(url);
    return std::string(url.substr(0, host_at)) + std::string(url.substr(at + 1));
}

std::string masked(std::string_view body, const std::vector<std::string>& names) {
    std::string out;
    out.reserve(body.size());
    std::size_t i = 0;
    while (i < body.size()) {
        const std::size_t lt = body.find('<', i);
        if (lt == std::string_view::npos) break;
        std::size_t name_end = lt + 1;
        while (name_end < body.size() && name_char(body[name_end])) ++name_end;
        const std::string_view name = body.substr(lt + 1, name_end - lt - 1);
        bool secret = false;
        for (const auto& n : names) secret = secret || name == n;
        const std::size_t gt = secret ? body.find('>', name_end) : std::string_view::npos;
        if (!secret || gt == std::string_view::npos || body[gt - 1] == '/') {
            out.append(body.substr(i, name_end - i));
            i = name_end;
            continue;
        }
        // The start tag stays; its content up to the matching end tag becomes ***.
        out.append(body.substr(i, gt + 1 - i));
        const std::string close = "</" + std::string(name);
        std::size_t end = body.find(close, gt + 1);
        // The close text also matches the start of a longer end tag. With PASSWORD masked, the end
        // tag of PASSWORDX is passed over because X is a name character, and the search goes on.
        while (end != std::string_view::npos && end + close.size() < body.size() &&
               name_char(body[end + close.size()]))
            end = body.find(close, end + 1);
        out += "***";
        if (end == std::string_view::npos) return out;  // cut short: nothing after it is shown
        i = end;
    }
    out.append(body.substr(i));
    return out;
}

Observed::Observed(std::string_view method, std::string_view url, std::string_view body) {
    traces_ = settings::http_trace_fd().has_value();
    on_ = settings::http_log_fd() || traces_;
    if (!on_) return;
    method_ = std::string(method);
    url_ = without_user(url);
    request_ = body;
    start_ = std::chrono::steady_clock::now();
}

Observed::~Observed() {
    if (on_ && !ended_) failed("no reply");
}

void Observed::replied(long status, std::string_view body) noexcept {
    replied(status, body.size(), body);
}

void Observed::replied(long status, std::size_t received, std::string_view body) noexcept {
    if (!on_ || ended_) return;
    // Set before the text is built, so that the destructor adds no second outcome even when
    // building it throws.
    ended_ = true;
    try {
        end(std::to_string(status) + ", " + std::to_string(request_.size()) + " bytes sent, " +
                std::to_string(received) + " received",
            body);
    } catch (...) {
        // Out of memory: the exchange goes on unobserved.
    }
}

void Observed::failed(std::string_view cause) noexcept {
    if (!on_ || ended_) return;
    ended_ = true;
    try {
        end("failed (" + std::string(cause) + "), " + std::to_string(request_.size()) +
                " bytes sent",
            std::nullopt);
    } catch (...) {
        // Out of memory: the exchange goes on unobserved.
    }
}

void Observed::end(const std::string& outcome, std::optional<std::string_view> reply) const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count();
    const std::string line =
        method_ + " " + url_ + " " + outcome + ", " + std::to_string(ms) + " ms\n";
    // Held across both writes, so the log line and the trace record of one exchange come in the
    // same order relative to other threads' exchanges.
    std::lock_guard<std::mutex> lock(write_lock());
    if (const auto fd = settings::http_log_fd()) write_fd(*fd, line);
    if (const auto fd = settings::http_trace_fd()) {
        const auto mask = settings::http_trace_mask();
        std::string record = line + "--- request body ---\n" + masked(request_, mask);
        // A failure has no reply and gets no such section, while an empty reply body still gets
        // its heading.
        if (reply) record += "\n--- reply body ---\n" + masked(*reply, mask);
        write_fd(*fd, record + "\n--- end ---\n");
    }
}

}  // namespace http::detail
