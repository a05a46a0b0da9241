/*
 * Turns the bytes of a request head into a Request, and a Response into the head that goes out
 * before its body. parse_request_head cuts the head at each CR LF, splits the target at its first
 * "?" and only then decodes the path and, through query_params, the names and values. The lookups
 * walk the stored pairs in order, ignoring letter case for header names but not for parameters.
 * The helpers for blanks and lists return views into their argument, so its bytes must outlive the
 * result. Nothing here keeps state between calls.
 */
#include "http.h"

namespace sandbox {

namespace {

// The -1 marks a character that is no hexadecimal digit; percent_decoded tests for it before
// computing with the value.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The query's parameters: "a=1&b=2", each name and value decoded; a piece without "=" is a name
// with an empty value.
std::vector<std::pair<std::string, std::string>> query_params(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        // Without a further "&" this is npos: substr then takes all that is left, and the loop
        // ends below.
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            // Split first and decoded after, so an encoded separator stays data: "comp=A%26B"
            // gives "A&B", not two parameters. Only the first "=" splits: "a=b=c" is "a" with
            // "b=c".
            out.emplace_back(percent_decoded(piece.substr(0, eq), true),
                             eq == std::string_view::npos
                                 ? std::string()
                                 : percent_decoded(piece.substr(eq + 1), true));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

}  // namespace

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        // Only ASCII letters are folded, whatever the locale; other bytes must be equal.
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view without_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> list_elements(std::string_view list) {
    std::vector<std::string_view> out;
    // Each round adds one element, the last one too, so an empty list gives one empty element and
    // "a, ,b" gives "a", "" and "b".
    for (;;) {
        const std::size_t comma = list.find(',');
        out.push_back(without_blanks(list.substr(0, comma)));
        if (comma == std::string_view::npos) return out;
        list.remove_prefix(comma + 1);
    }
}

bool Request::has_header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (equals_ignoring_case(n, name)) return true;
    return false;
}

// A missing field and one with an empty value both give ""; has_header tells them apart.
std::string Request::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (equals_ignoring_case(n, name)) return v;
    return {};
}

std::vector<std::string> Request::headers_named(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (equals_ignoring_case(n, name)) out.push_back(v);
    return out;
}

bool Request::has_param(std::string_view name) const {
    for (const auto& [n, v] : params)
        if (n == name) return true;
    return false;
}

std::string Request::param(std::string_view name) const {
    for (const auto& [n, v] : params)
        if (n == name) return v;
    return {};
}

std::string percent_decoded(std::string_view text, bool plus_is_blank) {
    std::string out;
    out.reserve(text.size());
    // A single pass that does not look again at what it wrote: "%2520" becomes "%20", not a blank.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must lie within the text: for "%4" alone, i + 2 is 2, the size, so the "%"
        // is copied as it is.
        if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
            hex_digit(text[i + 2]) >= 0) {
            // For "%2F" this is 2 * 16 + 15 = 47, the byte of "/".
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else if (c == '+' && plus_is_blank) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<Request> parse_request_head(std::string_view head) {
    Request req;
    std::size_t eol = head.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    // The request line: exactly three pieces, one blank between each.
    const std::string_view line = head.substr(0, eol);
    const std::size_t sp1 = line.find(' ');
    // A missing first blank carries npos on to sp2, so the one test below catches both cases.
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = line.substr(sp2 + 1);
    if (req.method.empty() || req.target.empty()) return std::nullopt;
    if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") return std::nullopt;
    // Looked for in the target as sent, so an encoded "%3F" becomes a "?" within the path and
    // starts no query.
    const std::size_t question = req.target.find('?');
    req.path = percent_decoded(std::string_view(req.target).substr(0, question), false);
    if (question != std::string::npos) {
        req.params = query_params(std::string_view(req.target).substr(question + 1));
    }
    for (std::size_t at = eol + 2;;) {
        eol = head.find("\r\n", at);
        if (eol == std::string_view::npos) return std::nullopt;  // no empty line: cut off
        const std::string_view field = head.substr(at, eol - at);
        at = eol + 2;
        // The empty line is the only way to succeed; bytes after it are not looked at.
        if (field.empty()) return req;
        const std::size_t colon = field.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        req.headers.emplace_back(field.substr(0, colon), without_blanks(field.substr(colon + 1)));
    }
}

std::string_view status_text(int status) {
    static constexpr std::pair<int, std::string_view> kTexts[] = {
        {100, "Continue"},          {200, "OK"},
        {400, "Bad Request"},       {401, "Unauthorized"},
        {404, "Not Found"},         {405, "Method Not Allowed"},
        {413, "Payload Too Large"}, {415, "Unsupported Media Type"},
        {429, "Too Many Requests"}, {500, "Internal Server Error"},
        {501, "Not Implemented"},   {503, "Service Unavailable"},
    };
    for (const auto& [code, text] : kTexts)
        if (code == status) return text;
    return "Unknown";
}

std::string response_head(const Response& response, bool close, int keep_alive_seconds,
                          std::size_t keep_alive_requests) {
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " ";
    head += status_text(response.status);
    head += "\r\n";
    for (const auto& [name, value] : response.headers)
        head.append(name).append(": ").append(value).append("\r\n");
    if (close) {
        head += "Connection: close\r\n";
    } else {
        head += "Keep-Alive: timeout=" + std::to_string(keep_alive_seconds) +
                ", max=" + std::to_string(keep_alive_requests) + "\r\n";
    }
    if (!response.content_type.empty()) head += "Content-Type: " + response.content_type + "\r\n";
    // Taken from the body itself, so it matches the bytes that reply() sends after this head.
    head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
    return head;
}

}  // namespace sandbox
