// TextDecoder, and the streaming send of a request object that has no
// streaming of its own (a test's double): the whole body, handed over once.
#include "http/body.h"

#include <cassert>

#include "automation/text.h"
#include "charset.h"
#include "http/request.h"

namespace http {

namespace {

using detail::Charset;

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

using automation::put_utf8;

// The longest a byte-order mark is: the charset is decided once this many bytes have come.
constexpr std::size_t kLongestMark = 3;

}  // namespace

TextDecoder::TextDecoder(std::string_view content_type)
    : content_type_(content_type),
      charset_(static_cast<int>(detail::detect_charset(content_type, {}))) {}

bool TextDecoder::utf8() const { return static_cast<Charset>(charset_) == Charset::utf8; }

void TextDecoder::decode(std::string_view bytes, std::string& out) {
    if (decided_) {
        convert(bytes, out, /*at_end=*/false);
        return;
    }
    held_.append(bytes);
    if (held_.size() >= kLongestMark) decide(out, /*at_end=*/false);
}

std::string_view TextDecoder::decode_view(std::string_view bytes, std::string& out) {
    if (decided_ && !at_start_ && held_.empty() &&
        static_cast<Charset>(charset_) == Charset::utf8) {
        const std::size_t valid = automation::valid_utf8_prefix(bytes);
        if (valid == bytes.size()) return bytes;
        // A character the end of the piece cuts waits for the next piece, as in decode().
        if (automation::read_utf8(bytes.data() + valid, bytes.size() - valid).cut) {
            held_.assign(bytes.substr(valid));
            return bytes.substr(0, valid);
        }
    }
    decode(bytes, out);
    return out;
}

void TextDecoder::finish(std::string& out) {
    if (decided_)
        convert({}, out, /*at_end=*/true);
    else
        decide(out, /*at_end=*/true);
}

void TextDecoder::decide(std::string& out, bool at_end) {
    decided_ = true;
    charset_ = static_cast<int>(detail::detect_charset(content_type_, held_));
    std::string start;
    start.swap(held_);
    convert(start, out, at_end);
}

void TextDecoder::unit(char16_t u, std::string& out) {
    const bool high = automation::is_high_surrogate(u);
    const bool low = automation::is_low_surrogate(u);
    if (high_) {
        const char16_t h = high_;
        high_ = 0;
        if (low) {
            put_utf8(out, automation::from_surrogates(h, u));
            return;
        }
        out += kReplacement;
    }
    if (high) {
        high_ = u;
    } else if (low) {
        out += kReplacement;
    } else {
        put_utf8(out, u);
    }
}

void TextDecoder::convert(std::string_view bytes, std::string& out, bool at_end) {
    // A character cut by the last piece is completed a byte at a time (it
    // needs at most three), so the piece itself is never copied.
    assert(held_.size() <= 3);  // at most a character's first three bytes
    while (!held_.empty() && !bytes.empty()) {
        std::string cut;
        cut.swap(held_);
        cut += bytes.front();
        bytes.remove_prefix(1);
        convert_plain(cut, out, /*at_end=*/false);
    }
    if (!held_.empty()) {
        if (!at_end) return;
        std::string cut;
        cut.swap(held_);
        convert_plain(cut, out, /*at_end=*/true);
        return;
    }
    convert_plain(bytes, out, at_end);
}

void TextDecoder::convert_plain(std::string_view bytes, std::string& out, bool at_end) {
    const auto charset = static_cast<Charset>(charset_);
    if (at_start_) {
        at_start_ = false;
        const std::string_view mark = charset == Charset::utf8      ? "\xEF\xBB\xBF"
                                      : charset == Charset::utf16le ? "\xFF\xFE"
                                      : charset == Charset::utf16be ? "\xFE\xFF"
                                                                    : "";
        if (!mark.empty() && bytes.substr(0, mark.size()) == mark) bytes.remove_prefix(mark.size());
    }
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    switch (charset) {
        case Charset::utf8: {
            // Valid sequences are copied, each invalid one is one U+FFFD (the
            // codec's rule); a character cut by the end of the piece is held
            // for the next piece to complete.
            const std::size_t used = automation::append_valid_utf8(out, bytes, at_end);
            if (used < n) held_.assign(bytes.data() + used, n - used);
            break;
        }
        case Charset::utf16le:
        case Charset::utf16be: {
            const bool le = charset == Charset::utf16le;
            std::size_t i = 0;
            for (; i + 1 < n; i += 2) {
                const unsigned lo = le ? p[i] : p[i + 1];
                const unsigned hi = le ? p[i + 1] : p[i];
                unit(static_cast<char16_t>(lo | (hi << 8)), out);
            }
            if (i < n) {
                if (!at_end) {
                    held_.assign(bytes.data() + i, 1);
                    return;
                }
                unit(u'\uFFFD', out);
            }
            if (at_end && high_) {
                high_ = 0;
                out += kReplacement;
            }
            break;
        }
        case Charset::latin1:
            for (std::size_t i = 0; i < n; ++i) put_utf8(out, p[i]);
            break;
        case Charset::windows1252:
            for (std::size_t i = 0; i < n; ++i) put_utf8(out, detail::windows1252(p[i]));
            break;
    }
}

void Request::send_streaming(std::string_view body, BodySink& sink) {
    send_utf8(body);
    if (response_is_utf8()) {
        sink.begin("text/xml; charset=utf-8", static_cast<long long>(response_body().size()));
        sink.piece(response_body());
        return;
    }
    // The text as this object decodes it, handed over as UTF-16LE.
    const std::u16string text = response_text();
    std::string bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t u : text) {
        bytes += static_cast<char>(u & 0xFF);
        bytes += static_cast<char>(u >> 8);
    }
    sink.begin("text/xml; charset=utf-16le", static_cast<long long>(bytes.size()));
    sink.piece(bytes);
}

}  // namespace http
