#include "automation/charset.h"

#include <array>
#include <cstddef>

namespace automation::charset {

namespace {

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

// Windows-1252 at 0x80..0x9F.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

}  // namespace

Charset by_name(std::string_view name) {
    struct Entry {
        std::string_view name;  // lower case
        Charset charset;
    };
    static constexpr Entry kNames[] = {
        {"utf-8", Charset::utf8},
        {"utf8", Charset::utf8},
        {"unicode-1-1-utf-8", Charset::utf8},
        {"utf-16", Charset::utf16},
        {"utf16", Charset::utf16},
        {"unicode", Charset::utf16},
        {"utf-16le", Charset::utf16le},
        {"utf-16be", Charset::utf16be},
        {"iso-8859-1", Charset::latin1},
        {"iso8859-1", Charset::latin1},
        {"iso_8859-1", Charset::latin1},
        {"latin1", Charset::latin1},
        {"latin-1", Charset::latin1},
        {"l1", Charset::latin1},
        {"us-ascii", Charset::ascii},
        {"ascii", Charset::ascii},
        {"windows-1252", Charset::windows1252},
        {"cp1252", Charset::windows1252},
        {"x-cp1252", Charset::windows1252},
    };
    for (const auto& e : kNames)
        if (same_name(name, e.name)) return e.charset;
    return Charset::unknown;
}

char16_t from_windows1252(unsigned char byte) {
    return byte >= 0x80 && byte < 0xA0 ? kWindows1252High[byte - 0x80] : char16_t{byte};
}

std::optional<unsigned char> to_windows1252(char32_t c) {
    if (c < 0x80 || (c >= 0xA0 && c < 0x100)) return static_cast<unsigned char>(c);
    for (std::size_t k = 0; k < kWindows1252High.size(); ++k)
        if (kWindows1252High[k] == c) return static_cast<unsigned char>(0x80 + k);
    return std::nullopt;
}

}  // namespace automation::charset
