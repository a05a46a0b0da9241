// A reply body taken as it arrives, instead of whole once the reply is complete.
//
// Request::send_streaming hands each piece of the body, as the connection
// delivers it, to a BodySink; TextDecoder turns those pieces into the same
// text that Request::response_text() gives for the whole body, as UTF-8, split
// anywhere (a character across two pieces included).
//
// Thread-safety: one object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

class BodySink {
  public:
    // A reply's body begins, with that reply's Content-Type (empty without one)
    // and the length its Content-Length announces (-1 without one; a hint,
    // the body may end sooner). When a reply follows another within one send
    // (an interim reply, a redirect that is followed), its body begins again:
    // only what comes after the last begin() is the body.
    virtual void begin(std::string_view content_type, long long length) = 0;
    // The next bytes of the body. May throw: the send ends and rethrows it.
    virtual void piece(std::string_view bytes) = 0;

  protected:
    ~BodySink() = default;
};

// The body's text as UTF-8, piece by piece: by the charset of Content-Type,
// else by a byte-order mark, else UTF-8 with each invalid sequence replaced by
// U+FFFD exactly as the whole-body decoding replaces it; a leading byte-order
// mark of the encoding is not part of the text; an unpaired surrogate of a
// UTF-16 body is written as U+FFFD (as a UTF-16 text is written in UTF-8).
class TextDecoder {
  public:
    explicit TextDecoder(std::string_view content_type);
    // Appends to `out` the text of `bytes` that is complete; the rest waits for
    // the next piece (at most three bytes, and a high surrogate).
    void decode(std::string_view bytes, std::string& out);
    // As decode(), but where the text of `bytes` is those bytes themselves
    // (UTF-8 that is valid, nothing held from the piece before), a view of
    // them is returned and `out` is left alone; otherwise the text is
    // appended to `out` and a view of all of `out` is returned. Valid until
    // `bytes` or `out` change.
    std::string_view decode_view(std::string_view bytes, std::string& out);
    // Appends what is left at the end of the body.
    void finish(std::string& out);
    // Whether the body is decoded as UTF-8. Until decided() (the first bytes
    // that a byte-order mark could be, or the end, have come) this is a guess.
    bool utf8() const;
    bool decided() const { return decided_; }

  private:
    // Decides the charset from the bytes held (their byte-order mark, else the content type)
    // and converts them.
    void decide(std::string& out, bool at_end);
    void convert(std::string_view bytes, std::string& out, bool at_end);
    // `bytes` with nothing held before them; what ends them cut short is held.
    void convert_plain(std::string_view bytes, std::string& out, bool at_end);
    void unit(char16_t u, std::string& out);

    std::string content_type_;
    bool by_parameter_ = false;  // the charset parameter names a known encoding
    int charset_ = 0;            // a detail::Charset
    bool decided_ = false;
    bool utf16_from_bom_ = false;  // "utf-16": the byte order waits for the mark
    std::string held_;             // bytes not decoded yet
    char16_t high_ = 0;            // a high surrogate waiting for its pair
    bool at_start_ = true;         // a byte-order mark may still come
};

}  // namespace http
