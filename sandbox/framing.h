// How a request's body is framed, read strictly from its raw head before any of the body is
// taken in. A server in front of the sandbox that reads the same bytes differently (another
// length, chunks where we see a length) could otherwise slip a second request inside the first
// one's body; so every head whose framing is not plain and single is refused, or served and its
// connection closed.
#pragma once

#include <string>
#include <string_view>

namespace sandbox {

struct Framing {
    // 0 when the request may be served; else the status of its refusal (400 for a head whose
    // framing is malformed or ambiguous, 501 for a transfer coding other than chunked), after
    // which the connection closes.
    int status = 0;
    // Why it was refused, for the reply (names no value the client sent).
    std::string why;
    // The request is served but its connection must close after the reply: its head carried both
    // a length and chunks, so what follows its body cannot be trusted to start a request.
    bool close_after = false;
};

// Judges the framing of a request head: the request line and the header lines up to and
// including the empty line (a head that was cut off is judged by what it holds).
//   - every line ends in CR LF; a bare CR or LF, a folded line, a header name that is not a
//     token (such as one with blanks before its colon) or a control character in a value: 400;
//   - Content-Length: digits only, and every value (of one field or several) the same, else 400;
//   - Transfer-Encoding: a coding other than chunked, 501; anything but one field saying
//     "chunked" once, 400; in an HTTP/1.0 request, 400;
//   - Transfer-Encoding with Content-Length: chunks are read, the length ignored, and the
//     connection closes after the reply.
Framing judge_framing(std::string_view head);

}  // namespace sandbox
