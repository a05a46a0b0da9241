// The conversion pair against invalid and boundary input: one table of UTF-8
// byte strings and the UTF-16 each reads as, one of UTF-16 and its UTF-8. Every
// UTF-8 case also goes through the sanitising copy, whole and split at every
// point, and the valid ones through the trusted form.
#include "automation/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using automation::append_valid_utf8;
using automation::from_utf8;
using automation::to_utf8;

std::string hex(std::string_view s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

std::string units(std::u16string_view s) {
    std::string out;
    char b[6];
    for (char16_t c : s) {
        std::snprintf(b, sizeof b, "%04X ", static_cast<unsigned>(c));
        out += b;
    }
    return out;
}

struct Utf8Case {
    const char* name;
    std::string bytes;
    std::u16string text;  // what it reads as
    bool valid;
};

const std::u16string R(1, u'\uFFFD');

const std::vector<Utf8Case>& utf8_cases() {
    static const std::vector<Utf8Case> cases = {
        {"empty", "", u"", true},
        {"ascii", "abc", u"abc", true},
        {"nul kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
        {"ascii run then two bytes", "abcdefghij\xC3\xA9", u"abcdefghij\u00E9", true},
        // The boundaries of each length.
        {"U+007F", "\x7F", u"\u007F", true},
        {"U+0080", "\xC2\x80", u"\u0080", true},
        {"U+07FF", "\xDF\xBF", u"\u07FF", true},
        {"U+0800", "\xE0\xA0\x80", u"\u0800", true},
        {"U+D7FF", "\xED\x9F\xBF", u"\uD7FF", true},
        {"U+E000", "\xEE\x80\x80", u"\uE000", true},
        {"U+FFFD itself", "\xEF\xBF\xBD", R, true},
        {"U+FFFE passes", "\xEF\xBF\xBE", u"\uFFFE", true},
        {"U+FFFF passes", "\xEF\xBF\xBF", u"\uFFFF", true},
        {"U+10000", "\xF0\x90\x80\x80", u"\U00010000", true},
        {"U+1F600", "\xF0\x9F\x98\x80", u"\U0001F600", true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", u"\U0010FFFF", true},
        // Beyond U+10FFFF: one U+FFFD for the sequence its lead announces.
        {"U+110000", "\xF4\x90\x80\x80", R, false},
        {"F7 BF BF BF", "\xF7\xBF\xBF\xBF", R, false},
        {"five-byte form", "\xF8\x88\x80\x80\x80", R + R + R + R + R, false},
        {"FE and FF", "\xFE\xFF", R + R, false},
        // Overlong forms: one U+FFFD each, the character they spell not let through.
        {"overlong NUL", "\xC0\x80", R, false},
        {"overlong slash", "\xC0\xAF", R, false},
        {"overlong C1", "\xC1\xBF", R, false},
        {"overlong three", "\xE0\x80\xAF", R, false},
        {"overlong U+07FF", "\xE0\x9F\xBF", R, false},
        {"overlong four", "\xF0\x80\x80\xAF", R, false},
        {"overlong U+FFFF", "\xF0\x8F\xBF\xBF", R, false},
        // Surrogates spelt in UTF-8, alone and as a pair.
        {"U+D800", "\xED\xA0\x80", R, false},
        {"U+DFFF", "\xED\xBF\xBF", R, false},
        {"pair spelt apart", "\xED\xA0\xBD\xED\xB8\x80", R + R, false},
        // Cut short: at the end, and before another character.
        {"two cut", "a\xC3", u"a" + R, false},
        {"three cut after one", "\xE2", R, false},
        {"three cut after two", "\xE2\x82", R, false},
        {"four cut after three", "\xF0\x9F\x98", R, false},
        {"cut before ascii", "\xE2\x82" "A", R + u"A", false},
        {"cut before a lead", "\xC3\xC3\xA9", R + u"\u00E9", false},
        {"cut before four", "\xF0\x9F\xF0\x9F\x98\x80", R + u"\U0001F600", false},
        // Stray continuation bytes.
        {"lone continuation", "\x80", R, false},
        {"two continuations", "\xBF\x80", R + R, false},
        {"continuation after a whole one", "\xC3\xA9\xA9", u"\u00E9" + R, false},
        {"invalid inside an ascii run", "abcdefgh\x80ijklmnop", u"abcdefgh" + R + u"ijklmnop", false},
    };
    return cases;
}

TEST(Utf8ToUtf16, EachCaseReadsAsTheTableSays) {
    for (const auto& c : utf8_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(units(from_utf8(c.bytes)), units(c.text)) << hex(c.bytes);
        std::u16string appended = u"x";
        automation::append_utf16(appended, c.bytes);
        EXPECT_EQ(appended, u"x" + c.text);
    }
}

// The sanitising copy gives the UTF-8 of what the text reads as: valid input
// unchanged, each invalid sequence as EF BF BD.
TEST(ValidUtf8, CopiesValidTextAndReplacesEachInvalidSequence) {
    for (const auto& c : utf8_cases()) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(append_valid_utf8(out, c.bytes), c.bytes.size());
        EXPECT_EQ(hex(out), hex(to_utf8(c.text)));
        if (c.valid) {
            EXPECT_EQ(out, c.bytes);
        }
    }
}

// Split into two pieces at every point, and into single bytes, the text reads
// as it does whole: a sequence cut by a piece is held, never replaced early.
TEST(ValidUtf8, SplitAnywhereReadsAsWhole) {
    auto feed = [](const std::vector<std::string_view>& pieces) {
        std::string out, held;
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            std::string piece = held + std::string(pieces[k]);
            const bool last = k + 1 == pieces.size();
            const std::size_t used = append_valid_utf8(out, piece, last);
            EXPECT_LE(piece.size() - used, 3u) << "never more held than a cut character";
            held = piece.substr(used);
        }
        EXPECT_TRUE(held.empty());
        return out;
    };
    for (const auto& c : utf8_cases()) {
        SCOPED_TRACE(c.name);
        const std::string whole = to_utf8(c.text);
        const std::string_view b = c.bytes;
        for (std::size_t cut = 0; cut <= b.size(); ++cut)
            EXPECT_EQ(hex(feed({b.substr(0, cut), b.substr(cut)})), hex(whole)) << "cut at " << cut;
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < b.size(); ++i) bytes.push_back(b.substr(i, 1));
        if (!bytes.empty()) {
            EXPECT_EQ(hex(feed(bytes)), hex(whole)) << "byte by byte";
        }
    }
}

// The trusted form agrees on valid input, and on input cut at its end reads
// no byte past it (the buffer is exactly as long as the input, for ASan).
TEST(TrustedUtf8, AgreesOnValidInputAndStopsAtTheEnd) {
    auto trusted = [](std::string_view s) {
        auto in = std::make_unique<char[]>(s.size());
        std::memcpy(in.get(), s.data(), s.size());
        std::u16string out(s.size(), u'\0');
        char16_t* end = automation::utf8_to_utf16_trusted(in.get(), s.size(), out.data());
        out.resize(static_cast<std::size_t>(end - out.data()));
        return out;
    };
    for (const auto& c : utf8_cases()) {
        if (!c.valid) continue;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(units(trusted(c.bytes)), units(c.text));
        const std::string doubled = c.bytes + "0123456789" + c.bytes;
        EXPECT_EQ(trusted(doubled), c.text + u"0123456789" + c.text);
    }
    const std::pair<const char*, std::u16string> cut[] = {
        {"a\xC3", u"a" + R}, {"\xE2\x82", R}, {"\xF0\x9F\x98", R}, {"abcdefgh\xF0", u"abcdefgh" + R}};
    for (const auto& [bytes, text] : cut) EXPECT_EQ(trusted(bytes), text) << hex(bytes);
}

TEST(Utf16ToUtf8, UnpairedSurrogatesAreOneReplacementEach) {
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::u16string, std::string> cases[] = {
        {u"", ""},
        {std::u16string(u"\0", 1), std::string("\0", 1)},
        {u"\u007F\u0080\u07FF\u0800", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80"},
        {u"\uFFFE\uFFFF", "\xEF\xBF\xBE\xEF\xBF\xBF"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        {std::u16string{char16_t(0xD800)}, r},                          // lone high, at the end
        {std::u16string{char16_t(0xDC00)}, r},                          // lone low
        {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, r + r},    // reversed pair
        {std::u16string{char16_t(0xD800), u'a'}, r + "a"},              // high before a letter
        {std::u16string{char16_t(0xD800), char16_t(0xD800), char16_t(0xDC00)},
         r + "\xF0\x90\x80\x80"},  // two highs, then a low: the second pair holds
        {std::u16string{u'a', char16_t(0xDFFF), u'b'}, "a" + r + "b"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(units(in));
        EXPECT_EQ(hex(to_utf8(in)), hex(out));
        std::string appended = "x";
        automation::append_utf8(appended, in);
        EXPECT_EQ(appended, "x" + out);
        // What it writes reads back as the text, each unpaired surrogate as U+FFFD.
        std::u16string expected;
        for (std::size_t i = 0; i < in.size();) automation::put_utf16(expected, automation::next_utf16(in, i));
        EXPECT_EQ(from_utf8(out), expected);
    }
}

}  // namespace
