#include "xml.h"

#include <gtest/gtest.h>

#include <string>

namespace sandbox {
namespace {

TEST(SandboxXml, BuildsTheTreeOfAWellFormedDocument) {
    const XmlParse p = parse_xml(
        "<?xml version=\"1.0\"?>\n<REQUEST>\n  "
        "<STOCK><ICODE>A&amp;B</ICODE><NAME><![CDATA[<x>]]></NAME>"
        "<DESC/></STOCK>\n  <STOCK a=\"1\"><ICODE>2</ICODE><!-- c --></STOCK></REQUEST>");
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.root.name, "REQUEST");
    ASSERT_EQ(p.root.children.size(), 2u);
    const XmlElement& first = p.root.children[0];
    ASSERT_EQ(first.children.size(), 3u);
    EXPECT_EQ(first.child("ICODE")->text, "A&B");
    EXPECT_EQ(first.child("NAME")->text, "<x>");
    EXPECT_EQ(first.child("DESC")->text, "");
    EXPECT_EQ(first.child("MISSING"), nullptr);
    EXPECT_EQ(p.root.children[1].child("ICODE")->text, "2");
    EXPECT_EQ(p.root.children[1].children.size(), 1u);
}

TEST(SandboxXml, RefusesWhatIsNotAPlainDocument) {
    const std::string deep = [] {
        std::string s;
        for (std::size_t i = 0; i <= kMaxXmlDepth; ++i) s += "<A>";
        for (std::size_t i = 0; i <= kMaxXmlDepth; ++i) s += "</A>";
        return s;
    }();
    struct Case {
        const char* name;
        std::string text;
        const char* error_part;
    } cases[] = {
        {"empty", "", "not a well-formed document"},
        {"plain text", "hello", "not a well-formed document"},
        {"unclosed", "<REQUEST><STOCK></REQUEST>", "mismatched tag"},
        {"two roots", "<A/><B/>", "junk after document element"},
        {"entity expansion",
         "<!DOCTYPE r [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><r>&b;</r>",
         "document type declarations are not accepted"},
        {"external entity", "<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r/>",
         "document type declarations are not accepted"},
        {"too deep", deep, "nested deeper than"},
        {"undefined entity", "<r>&nope;</r>", "undefined entity"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const XmlParse p = parse_xml(c.text);
        EXPECT_FALSE(p.ok);
        EXPECT_NE(p.error.find(c.error_part), std::string::npos) << p.error;
        EXPECT_TRUE(p.root.name.empty());
    }
}

TEST(SandboxXml, EscapesMarkupCharacters) {
    EXPECT_EQ(xml_escape("a<b>&c\"'"), "a&lt;b&gt;&amp;c\"'");
    const XmlParse p = parse_xml("<V>" + xml_escape("x < y && z > w") + "</V>");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.root.text, "x < y && z > w");
}

// What the sandbox writes must come back from a parser exactly as stored: XML turns a raw CR (and
// CR LF) into a line feed, so CR goes out as a character reference.
TEST(SandboxXml, EscapedTextParsesBackByteForByte) {
    struct Case {
        const char* name;
        std::string value;
    } cases[] = {
        {"carriage return", "a\rb"},
        {"CR LF", "line 1\r\nline 2\r\n"},
        {"lone CR at the end", "end\r"},
        {"tab and line feed", "\tx\ny\t"},
        {"blanks only", "  \t "},
        {"non-BMP characters", "\xF0\x9F\x98\x80 \xF0\x90\x8D\x88"},
        {"BMP beyond ASCII", "\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBD"},
        {"markup", "<A>&amp;]]>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string escaped = xml_escape(c.value);
        EXPECT_EQ(escaped.find('\r'), std::string::npos) << escaped;
        const XmlParse p = parse_xml("<V>" + escaped + "</V>");
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(p.root.text, c.value);
    }
}

// Bytes that no XML 1.0 document can carry become U+FFFD, so the reply still parses.
TEST(SandboxXml, WhatXmlCannotCarryBecomesAReplacementCharacter) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string value;
        std::string parsed;
    } cases[] = {
        {"NUL", std::string("a\0b", 3), "a" + r + "b"},
        {"other control characters", "\x01\x1B\x1F", r + r + r},
        {"a lone continuation byte", "x\x80", "x" + r},
        {"a cut sequence", "\xE2\x82", r + r},
        {"an overlong form", "\xC0\xAF", r + r},
        {"an encoded surrogate", "\xED\xA0\x80", r + r + r},
        {"U+FFFE", "\xEF\xBF\xBE", r + r + r},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const XmlParse p = parse_xml("<V>" + xml_escape(c.value) + "</V>");
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(p.root.text, c.parsed);
    }
}

}  // namespace
}  // namespace sandbox
