/*
 * Works out from a raw request head where the body ends, then follows a chunked body to that end.
 * The head is walked once, line by line: bad syntax is refused on the spot, while length and
 * coding values are only collected and then weighed together after the walk. The chunk decoder is
 * a state machine whose state, size left and line count persist between calls, so a body may be
 * split anywhere. Nothing resets it, so each body needs a fresh object.
 */
#include "framing.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "http.h"

namespace sandbox {

namespace {

bool is_token_char(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    for (char t : std::string_view("!#$%&'*+-.^_`|~")) {
        if (c == static_cast<unsigned char>(t)) return true;
    }
    return false;
}

// The bound is tested before multiplying, so the value cannot wrap: with 1844674407370955161 read,
// a next digit 5 gives exactly UINT64_MAX, while for 6 the bound drops to 1844674407370955160 and
// the result is nullopt. Empty input is nullopt too, not 0.
std::optional<std::uint64_t> digits_value(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Leaves length, chunked and close_after at their defaults, so a caller must look at status before
// them.
Framing refused(int status, std::string why) {
    Framing f;
    f.status = status;
    f.why = std::move(why);
    return f;
}

}  // namespace

Framing judge_framing(std::string_view head) {
    std::string_view version;
    std::vector<std::string_view> lengths, codings;
    bool first = true;
    for (std::size_t at = 0;;) {
        const std::size_t lf = head.find('\n', at);
        if (lf == std::string_view::npos) break;  // cut off: the rest is not a whole line
        std::string_view line = head.substr(at, lf - at);
        at = lf + 1;
        if (line.empty() || line.back() != '\r') {
            return refused(400, "malformed request head: a line ends in a bare line feed");
        }
        line.remove_suffix(1);
        if (line.find('\r') != std::string_view::npos) {
            return refused(400, "malformed request head: a bare carriage return");
        }
        if (line.empty()) break;  // the end of the head
        if (first) {
            first = false;
            // With no space in the line rfind gives npos, npos + 1 wraps to 0 and the whole line
            // counts as the version.
            version = line.substr(line.rfind(' ') + 1);
            continue;
        }
        if (line.front() == ' ' || line.front() == '\t') {
            return refused(400, "malformed request head: a folded header line");
        }
        // Without a colon, name is the whole line and token is false, so the refusal comes before
        // colon + 1 is used.
        const std::size_t colon = line.find(':');
        const std::string_view name = line.substr(0, colon);
        bool token = colon != std::string_view::npos && !name.empty();
        for (unsigned char c : name) token = token && is_token_char(c);
        if (!token) {
            return refused(400, "malformed request head: a header name that is not a token");
        }
        const std::string_view value = without_blanks(line.substr(colon + 1));
        for (unsigned char c : value) {
            // The unsigned type lets bytes above ASCII pass; as a signed char they would be
            // negative and fall under 0x20.
            if ((c < 0x20 && c != '\t') || c == 0x7f) {
                return refused(400, "malformed request head: a control character in a header");
            }
        }
        if (equals_ignoring_case(name, "Content-Length")) lengths.push_back(value);
        if (equals_ignoring_case(name, "Transfer-Encoding")) codings.push_back(value);
    }

    std::optional<std::uint64_t> length;
    for (std::string_view field : lengths) {
        for (std::string_view element : list_elements(field)) {
            const std::optional<std::uint64_t> value = digits_value(element);
            if (!value) return refused(400, "Content-Length is not a number");
            // Compares numbers, not text: "012, 12" agrees on 12, while "12, 120" is refused.
            if (length && *length != *value) return refused(400, "Content-Length values differ");
            length = value;
        }
    }
    if (codings.empty()) {
        Framing plain;
        plain.length = length;
        return plain;
    }
    if (version == "HTTP/1.0") return refused(400, "Transfer-Encoding in an HTTP/1.0 request");
    if (codings.size() != 1 || !equals_ignoring_case(codings[0], "chunked")) {
        // A named coding other than chunked decides for 501; what is left gets 400. So "gzip,
        // chunked" gives 501, while "chunked, chunked" and ", chunked" give 400.
        for (std::string_view field : codings) {
            for (std::string_view coding : list_elements(field)) {
                if (!coding.empty() && !equals_ignoring_case(coding, "chunked")) {
                    return refused(501, "transfer coding not implemented: only chunked is");
                }
            }
        }
        return refused(400, "Transfer-Encoding must name chunked once");
    }
    Framing chunked;
    // The length itself is not passed on, only the fact that one was given, which costs the
    // connection its next request.
    chunked.close_after = length.has_value();
    chunked.chunked = true;
    return chunked;
}

namespace {

// Longest chunk-size line (size and extensions) taken: no client needs more.
constexpr std::size_t kMaxSizeLine = 1024;

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool ChunkedBodyCheck::feed(const char* data, std::size_t size) {
    // decode stops at the body's end, so a smaller count in state done means extra bytes; here
    // they break the body, even when they come in a later call.
    if (decode(data, size, {}) < size && state_ == State::done) state_ = State::broken;
    return state_ != State::broken;
}

std::size_t ChunkedBodyCheck::decode(const char* data, std::size_t size,
                                     const std::function<void(const char*, std::size_t)>& out) {
    std::size_t i = 0;
    for (; i < size && state_ != State::broken && state_ != State::done; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (state_ == State::data) {
            // The chunk's data: handed on whole.
            const std::uint64_t n = std::min<std::uint64_t>(size_, size - i);
            if (out) out(data + i, static_cast<std::size_t>(n));
            size_ -= n;
            // One less than n because the loop adds one more. n is at least 1: this state is
            // entered only with a size above 0 and left as soon as it reaches 0.
            i += static_cast<std::size_t>(n) - 1;
            if (size_ == 0) state_ = State::data_cr;
            continue;
        }
        if (state_ == State::size || state_ == State::size_digits || state_ == State::blanks ||
            state_ == State::extension) {
            // Counts digits, blanks, extension and the CR across calls: the 1024th byte passes,
            // the 1025th breaks the body.
            if (++line_bytes_ > kMaxSizeLine) {
                state_ = State::broken;
                break;
            }
        }
        switch (state_) {
            case State::size:
            case State::size_digits: {
                const int digit = hex_value(c);
                if (digit >= 0) {
                    // A further digit would shift set bits out. In "10000000000000000" the first
                    // 16 digits make 2^60, above the bound of 2^60 - 1, so the 17th breaks it.
                    if (size_ > (UINT64_MAX >> 4)) {
                        state_ = State::broken;
                        break;
                    }
                    size_ = (size_ << 4) | static_cast<std::uint64_t>(digit);
                    state_ = State::size_digits;
                } else if (state_ == State::size) {  // NOLINT(bugprone-branch-clone): own case
                    state_ = State::broken;          // no digit first
                } else if (c == ' ' || c == '\t') {
                    state_ = State::blanks;
                } else if (c == ';') {
                    state_ = State::extension;
                } else if (c == '\r') {
                    state_ = State::size_lf;
                } else {
                    state_ = State::broken;
                }
                break;
            }
            case State::blanks:
                if (c == ';') {
                    state_ = State::extension;
                } else if (c != ' ' && c != '\t') {
                    state_ = State::broken;
                }
                break;
            case State::extension:
                if (c == '\r') {
                    state_ = State::size_lf;
                } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
                    state_ = State::broken;
                }
                break;
            case State::size_lf:
                if (c != '\n') {
                    state_ = State::broken;
                } else {
                    line_bytes_ = 0;
                    state_ = size_ == 0 ? State::end_cr : State::data;
                }
                break;
            case State::data_cr:
                state_ = c == '\r' ? State::data_lf : State::broken;
                break;
            case State::data_lf:
                // size_ has run down to 0 by now, so the digits of the next chunk start from 0.
                state_ = c == '\n' ? State::size : State::broken;
                break;
            case State::end_cr:
                state_ = c == '\r' ? State::end_lf : State::broken;  // no trailer fields
                break;
            case State::end_lf:
                state_ = c == '\n' ? State::done : State::broken;
                break;
            case State::data:
            case State::done:
            case State::broken:
                break;
        }
    }
    // A byte refused in the switch is still counted, so the count alone does not show a break;
    // broken() does.
    return i;
}

}  // namespace sandbox
