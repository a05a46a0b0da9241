/*
 * Converts between UTF-16 and UTF-8 and compares UTF-16 text without regard to ASCII case. Both
 * directions decode one code point at a time and hand it to an encoder. Malformed input never
 * fails a conversion: U+FFFD takes its place and decoding goes on behind it. The append functions
 * add to the caller's string, and the other two wrap them around an empty one.
 */
#include "automation/text.h"

namespace automation {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

// Each branch puts the top bits in the lead byte and six bits in each that follows: U+20AC becomes
// E2 82 AC. Surrogates are not checked, so callers must replace them first.
void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

void put_utf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        // The offset leaves 20 bits, ten for each half: U+1F600 becomes 0xF600, then D83D DE00.
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    }
}
}  // namespace

void append_utf8(std::string& out, std::u16string_view s) {
    // A lower bound, as each UTF-16 unit yields at least one byte; other text may still grow the
    // string.
    out.reserve(out.size() + s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
                // Undoes the split in put_utf16; the extra increment keeps the low half from being
                // read again as a lone surrogate.
                c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
                ++i;
            } else {
                c = kReplacement;
            }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            c = kReplacement;
        }
        put_utf8(out, c);
    }
}

std::string to_utf8(std::u16string_view s) {
    std::string out;
    append_utf8(out, s);
    return out;
}

void append_utf16(std::u16string& out, std::string_view in) {
    // An upper bound: no sequence yields more UTF-16 units than it has bytes.
    out.reserve(out.size() + in.size());
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        int len;
        // `min` is the smallest value that needs this length. It rejects overlong forms such as C0
        // 80, which would decode to 0.
        char32_t c, min;
        if ((b & 0xE0) == 0xC0) {
            len = 2, c = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, c = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, c = b & 0x07, min = 0x10000;
        } else {
            put_utf16(out, kReplacement);
            ++i;
            continue;
        }
        int k = 1;
        // Stops at the first byte that is not a continuation, leaving k as the bytes consumed. For
        // E2 82 41, k is 2, so one U+FFFD is written and 41 is then read as "A".
        for (; k < len && i + k < n && (p[i + k] & 0xC0) == 0x80; ++k) c = (c << 6) | (p[i + k] & 0x3F);
        if (k < len || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            put_utf16(out, kReplacement);
            i += k;  // skip the lead and the continuation bytes that belonged to it
            continue;
        }
        put_utf16(out, c);
        i += len;
    }
}

std::u16string from_utf8(std::string_view s) {
    std::u16string out;
    append_utf16(out, s);
    return out;
}

// Folds only A to Z; all other units, accented letters included, must match exactly.
bool iequals_ascii(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace automation
