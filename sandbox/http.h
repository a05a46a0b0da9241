// The HTTP/1.1 messages of bridge-sandbox as plain data: a request head parsed from its raw bytes
// (the framing of its body is judged apart, in framing.h), the reply to write, and the text of a
// reply's head. No sockets here: connection.h moves the bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sandbox {

struct Request {
    std::string method;
    std::string target;   // as sent: the path and the query
    std::string path;     // the target's path, percent-decoded once
    std::string version;  // "HTTP/1.1" or "HTTP/1.0"
    // The query's names and values, each percent-decoded once ("+" a blank), in order.
    std::vector<std::pair<std::string, std::string>> params;
    // The header fields in order: the name as sent, the value without blanks around it.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string remote_addr;

    bool has_header(std::string_view name) const;
    // The value of the first field named `name` (in any letter case), else "".
    std::string header(std::string_view name) const;
    // Every value of the fields named `name`, in order.
    std::vector<std::string> headers_named(std::string_view name) const;
    bool has_param(std::string_view name) const;
    // The value of the first query parameter named `name` (exactly), else "".
    std::string param(std::string_view name) const;
};

// Parses a request head: the request line ("METHOD TARGET HTTP/1.x") and the header lines up to
// the empty line, each ending in CR LF. nullopt when it is not such a head; the lines' finer
// faults (a bare LF, a folded line, a name that is not a token) are the framing's to refuse.
std::optional<Request> parse_request_head(std::string_view head);

// `text` with each %XX replaced by its byte, once (a "%" not followed by two hexadecimal digits
// is kept); with `plus_is_blank`, "+" is a blank (as in a query).
std::string percent_decoded(std::string_view text, bool plus_is_blank);

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // beside those written for it
    std::string content_type;
    std::string body;
    // Called once the reply was written, with true when the client's side acknowledged every
    // byte of it, false when the connection broke or the time ran out first. Set for a reply
    // whose records count as delivered only once the client took them.
    std::function<void(bool taken)> on_delivered;
    // For the log: the records the reply stored or delivered (-1: none counted), and whether a
    // route answered the request (false for one refused before routing).
    int records = -1;
    bool routed = false;

    void set_header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
    }
};

// The reason phrase of a status ("Not Found"), or "Unknown".
std::string_view status_text(int status);

// The head of `response`: the status line, its headers, Content-Type, Content-Length, and either
// "Connection: close" or the keep-alive terms, then the empty line.
std::string response_head(const Response& response, bool close, int keep_alive_seconds,
                          std::size_t keep_alive_requests);

bool equals_ignoring_case(std::string_view a, std::string_view b);
// `s` without the blanks (space, tab) around it.
std::string_view without_blanks(std::string_view s);
// The elements of a comma-separated list, each without its blanks (empty ones kept).
std::vector<std::string_view> list_elements(std::string_view list);

}  // namespace sandbox
