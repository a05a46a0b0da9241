/*
 * Turns a reply body into UTF-16 in two steps that the caller joins: one picks an encoding from
 * the Content-Type text and the first bytes, the other converts the body with it. The pick looks
 * the charset parameter up in a table of names and falls back on a byte-order mark when the name
 * is absent or unknown. Conversion looks for the mark again, since the pick leaves the body as it
 * is. No state is kept between calls.
 */
#include "charset.h"

#include <array>
#include <cstdint>

#include "automation/text.h"

namespace http::detail {

namespace {

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower_ascii(c);
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The value of the charset parameter of a media type, lower case; empty without one.
std::string charset_parameter(std::string_view content_type) {
    // The search starts at the first semicolon, so the media type itself is skipped. For text/xml;
    // charset="UTF-16" the result is utf-16, and the first charset parameter wins.
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = content_type.substr(pos + 1);
        const std::size_t next = rest.find(';');
        std::string_view param = trim(rest.substr(0, next));
        const std::size_t eq = param.find('=');
        if (eq != std::string_view::npos && lower(trim(param.substr(0, eq))) == "charset") {
            std::string_view value = trim(param.substr(eq + 1));
            // The length check keeps a lone quote, which is both first and last character, from
            // being taken for a pair.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return lower(trim(value));
        }
        // next counts from pos + 1, so that offset is added back: in a;b=1;charset=x, pos 1 and
        // next 3 give 5, the second semicolon. npos is passed on as it is to end the loop.
        pos = next == std::string_view::npos ? next : pos + 1 + next;
    }
    return {};
}

// Kept apart from Charset because the plain name utf-16 leaves the byte order open until the body
// is seen, and none stands for no usable name.
enum class Known { none, utf8, utf16, utf16le, utf16be, latin1, windows1252 };

// Compares exactly, so the name must arrive in lower case, as charset_parameter returns it, and
// table entries must be lower case too.
Known known_charset(const std::string& name) {
    struct Entry {
        const char* name;
        Known charset;
    };
    static constexpr Entry kNames[] = {
        {"utf-8", Known::utf8},
        {"utf8", Known::utf8},
        {"unicode-1-1-utf-8", Known::utf8},
        {"utf-16", Known::utf16},
        {"utf16", Known::utf16},
        {"unicode", Known::utf16},
        {"utf-16le", Known::utf16le},
        {"utf-16be", Known::utf16be},
        {"iso-8859-1", Known::latin1},
        {"iso8859-1", Known::latin1},
        {"iso_8859-1", Known::latin1},
        {"latin1", Known::latin1},
        {"latin-1", Known::latin1},
        {"l1", Known::latin1},
        {"us-ascii", Known::latin1},
        {"ascii", Known::latin1},
        {"windows-1252", Known::windows1252},
        {"cp1252", Known::windows1252},
        {"x-cp1252", Known::windows1252},
    };
    for (const auto& e : kNames)
        if (name == e.name) return e.charset;
    return Known::none;
}

// substr stops at the end of the body, so a body shorter than the prefix simply compares unequal.
bool starts_with(std::string_view body, std::string_view prefix) {
    return body.substr(0, prefix.size()) == prefix;
}

constexpr std::string_view kBomUtf8 = "\xEF\xBB\xBF";
constexpr std::string_view kBomUtf16le = "\xFF\xFE";
constexpr std::string_view kBomUtf16be = "\xFE\xFF";

// Windows-1252 at 0x80..0x9F; the five undefined positions map to the C1 controls, as Windows does.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

}  // namespace

Charset detect_charset(std::string_view content_type, std::string_view body) {
    switch (known_charset(charset_parameter(content_type))) {
        case Known::utf8:
            return Charset::utf8;
        case Known::utf16:
            return starts_with(body, kBomUtf16be) ? Charset::utf16be : Charset::utf16le;
        case Known::utf16le:
            return Charset::utf16le;
        case Known::utf16be:
            return Charset::utf16be;
        case Known::latin1:
            return Charset::latin1;
        case Known::windows1252:
            return Charset::windows1252;
        case Known::none:
            break;
    }
    // Reached only without a known name: a body starting FF FE under charset=iso-8859-1 is still
    // read as Latin-1. A UTF-8 mark needs no test, since UTF-8 is the result anyway.
    if (starts_with(body, kBomUtf16le)) return Charset::utf16le;
    if (starts_with(body, kBomUtf16be)) return Charset::utf16be;
    return Charset::utf8;
}

std::u16string decode(std::string_view body, Charset charset) {
    std::u16string out;
    switch (charset) {
        case Charset::utf8:
            if (starts_with(body, kBomUtf8)) body.remove_prefix(kBomUtf8.size());
            automation::append_utf16(out, body);
            break;
        case Charset::utf16le:
        case Charset::utf16be: {
            const bool le = charset == Charset::utf16le;
            // Only the mark of the chosen order is dropped; the opposite one stays in the text as
            // U+FFFE.
            if (starts_with(body, le ? kBomUtf16le : kBomUtf16be)) body.remove_prefix(2);
            out.reserve(body.size() / 2 + 1);
            const auto* p = reinterpret_cast<const unsigned char*>(body.data());
            std::size_t i = 0;
            // Comparing i + 1 with the size, rather than i with size - 1, keeps an empty body from
            // wrapping around. In little-endian order the bytes 3D D8 give the unit 0xD83D.
            for (; i + 1 < body.size(); i += 2) {
                const unsigned lo = le ? p[i] : p[i + 1];
                const unsigned hi = le ? p[i + 1] : p[i];
                out.push_back(static_cast<char16_t>(lo | (hi << 8)));
            }
            if (i < body.size()) out.push_back(u'\uFFFD');
            break;
        }
        case Charset::latin1:
            out.reserve(body.size());
            // A Latin-1 byte equals its code point, so widening is enough; unsigned char keeps
            // 0xE9 from turning negative first.
            for (unsigned char c : body) out.push_back(c);
            break;
        case Charset::windows1252:
            out.reserve(body.size());
            for (unsigned char c : body)
                out.push_back(windows1252(c));
            break;
    }
    return out;
}

char16_t windows1252(unsigned char c) {
    // 0x80 reads entry 0 (0x20AC) and 0x9F entry 31 (0x0178); bytes outside that range keep their
    // value, so the index stays within the table.
    return c >= 0x80 && c < 0xA0 ? kWindows1252High[c - 0x80] : char16_t{c};
}

}  // namespace http::detail
