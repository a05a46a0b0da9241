// The line reader of key=value files, and the ASCII rules it stands on: one
// table of lines and what each reads as.
#include "automation/ini.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation/ascii.h"

namespace {

using automation::ini::Line;

// What the table compares for one line, copied into strings of its own. The line number is checked
// in read_all instead, and the raw text in a separate test.
struct Read {
    Line::Kind kind;
    std::string name, value;
    bool operator==(const Read&) const = default;
};

std::vector<Read> read_all(std::string_view text) {
    std::vector<Read> out;
    automation::ini::Lines lines(text);
    std::size_t expected_number = 1;
    for (Line line; lines.next(line); ++expected_number) {
        EXPECT_EQ(line.number, expected_number);
        out.push_back({line.kind, std::string(line.name), std::string(line.value)});
    }
    return out;
}

// A final LF ends its line and starts no other, so "a=1\r\nb=2\r\n" gives two rows. Kinds that
// carry no data, such as blank, unclosed and no_equals, must leave name and value empty.
TEST(IniLines, EachLineReadsAsTheTableSays) {
    const struct {
        const char* name;
        std::string text;
        std::vector<Read> lines;
    } cases[] = {
        {"empty text has no line", "", {}},
        {"one LF is one blank line", "\n", {{Line::blank, "", ""}}},
        {"last line without LF", "a=1", {{Line::entry, "a", "1"}}},
        {"CR LF", "a=1\r\nb=2\r\n", {{Line::entry, "a", "1"}, {Line::entry, "b", "2"}}},
        {"blank lines kept in the count",
         "\n\n[s]\n",
         {{Line::blank, "", ""}, {Line::blank, "", ""}, {Line::section, "s", ""}}},
        {"comments",
         "# a=1\n ; b=2\n\t#",
         {{Line::blank, "", ""}, {Line::blank, "", ""}, {Line::blank, "", ""}}},
        {"section trimmed", "  [ server ]\t", {{Line::section, "server", ""}}},
        {"empty section name", "[]", {{Line::section, "", ""}}},
        {"unclosed section", "[server", {{Line::unclosed, "", ""}}},
        {"lone bracket", "[", {{Line::unclosed, "", ""}}},
        {"blanks around key and value", " key \t=\t value  ", {{Line::entry, "key", "value"}}},
        {"value keeps = and inner blanks",
         "library=/usr/lib/a b=c.so",
         {{Line::entry, "library", "/usr/lib/a b=c.so"}}},
        {"empty key and value", "=", {{Line::entry, "", ""}}},
        {"no equals", "just words", {{Line::no_equals, "", ""}}},
        {"CR only at the end is dropped", "a=1\r\r\n", {{Line::entry, "a", "1\r"}}},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since the rows share one EXPECT, which lets later
        // rows run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_all(c.text), c.lines);
    }
}

// The raw text keeps the outer blanks that name and value lose; only the CR LF or LF goes.
TEST(IniLines, TextIsTheLineWithoutItsEnd) {
    automation::ini::Lines lines(" a = 1 \r\n\tb\n");
    Line line;
    // ASSERT rather than EXPECT, because the check on line.text means nothing if no line was read.
    ASSERT_TRUE(lines.next(line));
    EXPECT_EQ(line.text, " a = 1 ");
    ASSERT_TRUE(lines.next(line));
    EXPECT_EQ(line.text, "\tb");
    EXPECT_FALSE(lines.next(line));
}

// The characters @, [, ` and { stand right beside the letter ranges, so a range that is off by one
// changes them and fails here.
TEST(Ascii, CaseAndBlanksTouchOnlyAscii) {
    // The last two bytes are one UTF-8 character; changing either would turn it into another
    // character or break it.
    EXPECT_EQ(automation::lower_ascii(std::string_view("AbZ@[`{\xC3\x89")), "abz@[`{\xC3\x89");
    EXPECT_EQ(automation::upper_ascii(std::string_view("azAZ@[`{\xC3\xA9")), "AZAZ@[`{\xC3\xA9");
    EXPECT_EQ(automation::lower_ascii(u'\u00C9'), u'\u00C9');
    EXPECT_TRUE(automation::iequals_ascii(u"Orlivex.Bridge", u"ORLIVEX.bridge"));
    EXPECT_FALSE(automation::iequals_ascii(u"\u00E9", u"\u00C9"));  // no case outside ASCII
    EXPECT_FALSE(automation::iequals_ascii("@", "`"));              // 0x40 and 0x60 differ by 32
    // A common prefix is not equality: the lengths must match as well.
    EXPECT_FALSE(automation::iequals_ascii("ab", "abc"));
    EXPECT_TRUE(automation::istarts_with_ascii("Content-Length: 3", "content-length:"));
    // A text shorter than the prefix must give false, without a read past its end.
    EXPECT_FALSE(automation::istarts_with_ascii("Content", "content-length:"));
    EXPECT_EQ(automation::trim_blanks(" \t a b \t "), "a b");
    EXPECT_EQ(automation::trim_blanks("\r\na\n"), "\r\na\n");  // only space and tab
    EXPECT_EQ(automation::trim_blanks(" \t"), "");
}

}  // namespace
