// How a request's body is framed, read strictly from its raw head before any of the body is
// taken in. A server in front of the sandbox that reads the same bytes differently (another
// length, chunks where we see a length) could otherwise slip a second request inside the first
// one's body; so every head whose framing is not plain and single is refused, or served and its
// connection closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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
    // The body comes in chunks (and is checked by ChunkedBodyCheck as it is read).
    bool chunked = false;
    // The body's length when the head gives one and no chunks: the value of every
    // Content-Length, which may be said more than once (in one field or several) but only
    // ever the same.
    std::optional<std::uint64_t> length;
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

// Checks a chunked body strictly, byte by byte as it is read, whoever decodes it: hexadecimal
// sizes only (no sign, prefix or blank before them), an extension only after a ";", CR LF after
// each size and each chunk's data, and no trailer fields after the last chunk. A decoder that
// reads past such a fault, or stops at it, would let the bytes after it be taken for a request.
class ChunkedBodyCheck {
  public:
    // Takes the next bytes of the body; false from the first byte that breaks the syntax on
    // (bytes after the body's end break it too).
    bool feed(const char* data, std::size_t size);
    // Takes the next bytes of the body up to its end, handing each piece of chunk data to
    // `data` (when set) as it passes; returns how many bytes it took: all of them, or fewer when
    // the body ended or broke before them (what follows the end is not the body's).
    std::size_t decode(const char* data, std::size_t size,
                       const std::function<void(const char*, std::size_t)>& out);
    // True once the body's last chunk and its closing CR LF were fed, and nothing broke.
    bool done() const { return state_ == State::done; }
    bool broken() const { return state_ == State::broken; }

  private:
    enum class State {
        size,
        size_digits,
        blanks,
        extension,
        size_lf,
        data,
        data_cr,
        data_lf,
        end_cr,
        end_lf,
        done,
        broken
    };
    State state_ = State::size;
    std::uint64_t size_ = 0;      // of the chunk being read, or what is left of its data
    std::size_t line_bytes_ = 0;  // of the size line so far
};

}  // namespace sandbox
