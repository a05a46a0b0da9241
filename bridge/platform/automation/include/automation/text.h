// The one conversion pair between UTF-16 (inside, and at the ABI) and UTF-8 (at
// the edges: parser input, serialisation, HTTP bodies, file paths). Header-only,
// so that the runtime library uses the same code as every server and host
// without linking the support library.
//
// The replacement rule, the same in every function here:
//  * UTF-16: an unpaired surrogate (a high one not followed by a low one, or a
//    low one on its own) is one U+FFFD.
//  * UTF-8: a lead byte says how many continuation bytes follow (110xxxxx one,
//    1110xxxx two, 11110xxx three). A sequence cut short, overlong, beyond
//    U+10FFFF or a surrogate is one U+FFFD for the lead and the continuation
//    bytes read with it; any other byte (a stray continuation byte, 0xF8 to
//    0xFF) is one U+FFFD on its own.
//  * The noncharacters U+FFFE and U+FFFF are characters: they pass unchanged.
// Nothing here throws but std::bad_alloc.
//
// Two forms. The validating one (to_utf8, from_utf8, append_valid_utf8) is for
// text from outside. The trusted one (utf8_to_utf16_trusted) is for UTF-8 that
// a parser has validated already: it checks nothing but the end of its input.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "automation/ascii.h"  // iequals_ascii, for the callers that include this header alone

namespace automation {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

constexpr bool is_high_surrogate(char32_t c) noexcept { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool is_low_surrogate(char32_t c) noexcept { return c >= 0xDC00 && c <= 0xDFFF; }
constexpr bool is_surrogate(char32_t c) noexcept { return c >= 0xD800 && c <= 0xDFFF; }

// The number of bytes below 0x80 at the start of [p, p + n), read eight at a
// time: most of the text that crosses the edges is ASCII.
inline std::size_t ascii_prefix(const char* p, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; n - i >= 8; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ull) break;
    }
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
    return i;
}

// Writes the UTF-8 bytes of c at p (room for 4) and returns their end.
// REQUIRES: c is a Unicode scalar value (at most U+10FFFF, not a surrogate).
inline char* put_utf8(char* p, char32_t c) noexcept {
    assert(c <= 0x10FFFF && !is_surrogate(c));
    if (c < 0x80) {
        *p++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *p++ = static_cast<char>(0xC0 | (c >> 6));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *p++ = static_cast<char>(0xE0 | (c >> 12));
        *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *p++ = static_cast<char>(0xF0 | (c >> 18));
        *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return p;
}

inline void put_utf8(std::string& out, char32_t c) {
    char bytes[4];
    out.append(bytes, static_cast<std::size_t>(put_utf8(bytes, c) - bytes));
}

// The character a surrogate pair stands for.
// REQUIRES: is_high_surrogate(high) and is_low_surrogate(low).
constexpr char32_t from_surrogates(char32_t high, char32_t low) noexcept {
    assert(is_high_surrogate(high) && is_low_surrogate(low));
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// Writes the UTF-16 units of c at p (room for 2) and returns their end.
// REQUIRES: c is a Unicode scalar value.
inline char16_t* put_utf16(char16_t* p, char32_t c) noexcept {
    assert(c <= 0x10FFFF && !is_surrogate(c));
    if (c < 0x10000) {
        *p++ = static_cast<char16_t>(c);
    } else {
        c -= 0x10000;
        *p++ = static_cast<char16_t>(0xD800 | (c >> 10));
        *p++ = static_cast<char16_t>(0xDC00 | (c & 0x3FF));
    }
    return p;
}

inline void put_utf16(std::u16string& out, char32_t c) {
    char16_t units[2];
    out.append(units, static_cast<std::size_t>(put_utf16(units, c) - units));
}

// The character that starts at s[i], i moved past it; an unpaired surrogate
// reads as U+FFFD. REQUIRES: i < s.size().
inline char32_t next_utf16(std::u16string_view s, std::size_t& i) noexcept {
    assert(i < s.size());
    const char32_t c = s[i++];
    if (!is_surrogate(c)) return c;
    if (is_high_surrogate(c) && i < s.size() && is_low_surrogate(s[i]))
        return from_surrogates(c, s[i++]);
    return kReplacementCharacter;
}

// One UTF-8 sequence as read_utf8 finds it.
struct Utf8Sequence {
    char32_t value;       // the character, or U+FFFD when not valid
    std::uint8_t length;  // the bytes read: the character's, or those one U+FFFD stands for
    bool valid;
    bool cut;  // not valid only because the bytes ended inside it: more bytes may complete it
};

// Reads the sequence at the start of [p, p + n) by the rule above.
// REQUIRES: n >= 1.
inline Utf8Sequence read_utf8(const char* p, std::size_t n) noexcept {
    assert(n >= 1);
    const auto b = static_cast<unsigned char>(p[0]);
    if (b < 0x80) return {b, 1, true, false};
    std::uint8_t len;
    char32_t c, min;
    if ((b & 0xE0) == 0xC0) {
        len = 2, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4, c = b & 0x07, min = 0x10000;
    } else {
        return {kReplacementCharacter, 1, false, false};
    }
    std::uint8_t k = 1;
    for (; k < len && k < n && (static_cast<unsigned char>(p[k]) & 0xC0) == 0x80; ++k)
        c = (c << 6) | (static_cast<unsigned char>(p[k]) & 0x3F);
    if (k < len) return {kReplacementCharacter, k, false, k == n};
    if (c < min || c > 0x10FFFF || is_surrogate(c))
        return {kReplacementCharacter, len, false, false};
    return {c, len, true, false};
}

// ---- The validating form -----------------------------------------------------------

inline void append_utf8(std::string& out, std::u16string_view s) {
    out.reserve(out.size() + s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] < 0x80) {
            out.push_back(static_cast<char>(s[i++]));
            continue;
        }
        put_utf8(out, next_utf16(s, i));
    }
}

inline std::string to_utf8(std::u16string_view s) {
    std::string out;
    append_utf8(out, s);
    return out;
}

inline void append_utf16(std::u16string& out, std::string_view utf8) {
    out.reserve(out.size() + utf8.size());
    const char* const p = utf8.data();
    const std::size_t n = utf8.size();
    std::size_t i = 0;
    while (i < n) {
        const std::size_t run = ascii_prefix(p + i, n - i);
        out.append(p + i, p + i + run);
        i += run;
        if (i == n) break;
        const Utf8Sequence seq = read_utf8(p + i, n - i);
        put_utf16(out, seq.value);
        i += seq.length;
    }
}

inline std::u16string from_utf8(std::string_view s) {
    std::u16string out;
    append_utf16(out, s);
    return out;
}

// Appends the UTF-8 of `bytes` to out, each invalid sequence replaced by
// U+FFFD, valid ones copied. Returns how many bytes it took: all of them,
// unless at_end is false and they end inside a sequence that more bytes could
// complete. The caller keeps those and hands them over again in front of the
// next piece, so that text split anywhere reads as it does whole.
inline std::size_t append_valid_utf8(std::string& out, std::string_view bytes, bool at_end = true) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    const char* const p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    std::size_t plain = 0;  // start of the valid bytes not copied yet
    while (i < n) {
        i += ascii_prefix(p + i, n - i);
        if (i == n) break;
        const Utf8Sequence seq = read_utf8(p + i, n - i);
        if (!seq.valid) {
            out.append(p + plain, i - plain);
            if (seq.cut && !at_end) return i;
            out.append(kReplacement, 3);
            plain = i + seq.length;
        }
        i += seq.length;
    }
    out.append(p + plain, n - plain);
    return n;
}

// The length of the longest start of `bytes` that is whole valid sequences:
// what append_valid_utf8 would copy unchanged before its first replacement
// or the sequence that the end of `bytes` cuts.
inline std::size_t valid_utf8_prefix(std::string_view bytes) noexcept {
    const char* const p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        i += ascii_prefix(p + i, n - i);
        if (i == n) break;
        const Utf8Sequence seq = read_utf8(p + i, n - i);
        if (!seq.valid) break;
        i += seq.length;
    }
    return i;
}

// ---- The trusted form --------------------------------------------------------------

// Writes the UTF-16 of [s, s + n) at out and returns the end. `s` is valid
// UTF-8 (a parser's output); out has room for n units, which is never fewer
// than the conversion needs. Nothing is checked but the end: a sequence cut by
// it (which a parser never hands over) becomes U+FFFD and ends the conversion.
inline char16_t* utf8_to_utf16_trusted(const char* s, std::size_t n, char16_t* out) noexcept {
    const auto* in = reinterpret_cast<const unsigned char*>(s);
    const auto* const end = in + n;
    while (in < end) {
        while (end - in >= 8) {
            std::uint64_t w;
            std::memcpy(&w, in, 8);
            if (w & 0x8080808080808080ull) break;
            for (int k = 0; k < 8; ++k) out[k] = in[k];
            out += 8;
            in += 8;
        }
        if (in == end) break;
        const unsigned c = *in;
        if (c < 0x80) {
            *out++ = static_cast<char16_t>(c);
            ++in;
            continue;
        }
        const std::ptrdiff_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (end - in < len) {
            *out++ = u'\uFFFD';
            break;
        }
        if (len == 2) {
            *out++ = static_cast<char16_t>(((c & 0x1F) << 6) | (in[1] & 0x3F));
        } else if (len == 3) {
            *out++ =
                static_cast<char16_t>(((c & 0x0F) << 12) | ((in[1] & 0x3F) << 6) | (in[2] & 0x3F));
        } else {
            const std::uint32_t cp = (((c & 0x07u) << 18) | ((in[1] & 0x3Fu) << 12) |
                                      ((in[2] & 0x3Fu) << 6) | (in[3] & 0x3Fu)) -
                                     0x10000u;
            *out++ = static_cast<char16_t>(0xD800 | ((cp >> 10) & 0x3FF));
            *out++ = static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
        }
        in += len;
    }
    return out;
}

}  // namespace automation
