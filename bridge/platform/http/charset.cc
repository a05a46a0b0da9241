/*
 * Picks the encoding of an HTTP body and turns the body into UTF-16. The charset parameter of the
 * content type is cut out, lowered and looked up by name; a name that is known decides, and only
 * otherwise do the body's first bytes. The conversion trusts the charset it is given and drops a
 * leading mark only if it belongs to that charset. Nothing is kept between calls, so detection can
 * also run on just the start of a body.
 */
#include "charset.h"

#include <cstdint>

#include "automation/charset.h"
#include "automation/text.h"

namespace http::detail {

namespace {

// ASCII letters only, so the result does not depend on the locale.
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
    // What precedes the first semicolon is the media type itself and is skipped. `text/xml;
    // charset="UTF-16"` gives `utf-16`.
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = content_type.substr(pos + 1);
        const std::size_t next = rest.find(';');
        std::string_view param = trim(rest.substr(0, next));
        const std::size_t eq = param.find('=');
        if (eq != std::string_view::npos && lower(trim(param.substr(0, eq))) == "charset") {
            std::string_view value = trim(param.substr(eq + 1));
            // The size test keeps a lone quote from counting as both the opening and the closing
            // one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return lower(trim(value));
        }
        // `next` counts from `rest`, which starts at pos + 1. In `a;b;c` pos is 1 and next is 1,
        // so pos becomes 3, the second semicolon.
        pos = next == std::string_view::npos ? next : pos + 1 + next;
    }
    return {};
}

bool starts_with(std::string_view body, std::string_view prefix) {
    // A body shorter than the prefix gives a shorter piece, which compares unequal.
    return body.substr(0, prefix.size()) == prefix;
}

constexpr std::string_view kBomUtf8 = "\xEF\xBB\xBF";
constexpr std::string_view kBomUtf16le = "\xFF\xFE";
constexpr std::string_view kBomUtf16be = "\xFE\xFF";

}  // namespace

Charset detect_charset(std::string_view content_type, std::string_view body) {
    using Named = automation::charset::Charset;
    switch (automation::charset::by_name(charset_parameter(content_type))) {
        case Named::utf8:
            return Charset::utf8;
        case Named::utf16:
            // Plain UTF-16 leaves the byte order to the mark; without one, or with an empty body,
            // it is little-endian.
            return starts_with(body, kBomUtf16be) ? Charset::utf16be : Charset::utf16le;
        case Named::utf16le:
            return Charset::utf16le;
        case Named::utf16be:
            return Charset::utf16be;
        case Named::latin1:
        case Named::ascii:  // read as ISO-8859-1, whose first half it is
            return Charset::latin1;
        case Named::windows1252:
            return Charset::windows1252;
        case Named::unknown:
            break;
    }
    // A UTF-8 mark needs no test, since UTF-8 is the fallback anyway.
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
            // A mark of the opposite order stays in the text: FE FF read as little-endian becomes
            // U+FFFE.
            if (starts_with(body, le ? kBomUtf16le : kBomUtf16be)) body.remove_prefix(2);
            // One more than the pairs, for the replacement of an odd last byte.
            out.reserve(body.size() / 2 + 1);
            const auto* p = reinterpret_cast<const unsigned char*>(body.data());
            std::size_t i = 0;
            for (; i + 1 < body.size(); i += 2) {
                const unsigned lo = le ? p[i] : p[i + 1];
                const unsigned hi = le ? p[i + 1] : p[i];
                out.push_back(static_cast<char16_t>(lo | (hi << 8)));
            }
            // Bytes 41 00 42 in little-endian give `A` and then U+FFFD for the unpaired 42.
            if (i < body.size()) out.push_back(u'\uFFFD');
            break;
        }
        case Charset::latin1:
            out.reserve(body.size());
            // The unsigned type matters: E9 must become U+00E9, not a sign-extended FFE9.
            for (unsigned char c : body) out.push_back(c);
            break;
        case Charset::windows1252:
            out.reserve(body.size());
            for (unsigned char c : body) out.push_back(automation::charset::from_windows1252(c));
            break;
    }
    return out;
}

}  // namespace http::detail
