#include "common/xml_walk.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace host {
namespace {

// What a walk saw: "<NAME" for each element opened, ">" for each closed, the text as it came.
struct Transcript {
    std::string seen;
    void open(const char* name) { seen += std::string("<") + name; }
    void close() { seen += ">"; }
    void text(const char* s, int n) { seen.append(s, static_cast<std::size_t>(n)); }
};

// A walk without text(): the character data is not asked for.
struct ElementsOnly {
    int opened = 0, closed = 0;
    void open(const char*) { ++opened; }
    void close() { ++closed; }
};

TEST(XmlWalk, ABodyAndAStreamAreWalkedAlike) {
    // A text long enough to cross the pieces a stream is read in.
    const std::string long_text(200000, 'x');
    struct Case {
        std::string document;
        bool well_formed;
        std::string seen;  // when well formed
    } cases[] = {
        {"<A><B>one</B><C/></A>", true, "<A<Bone><C>>"},
        {"<A>&lt;&amp;</A>", true, "<A<&>"},
        {"<A><B>" + long_text + "</B></A>", true, "<A<B" + long_text + ">>"},
        {"", false, ""},
        {"<A><B></A>", false, ""},
        {"<A/><B/>", false, ""},
        {"<A>" + long_text, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document.substr(0, 40));
        Transcript from_body;
        EXPECT_EQ(walk_xml(std::string_view(c.document), from_body), c.well_formed);
        std::istringstream in(c.document);
        Transcript from_stream;
        EXPECT_EQ(walk_xml(in, from_stream), c.well_formed);
        if (c.well_formed) {
            EXPECT_EQ(from_body.seen, c.seen);
            EXPECT_EQ(from_stream.seen, c.seen);
        }
    }
}

TEST(XmlWalk, TheEncodingGivenOverridesTheDeclaration) {
    // "é" in UTF-8 under a declaration that says Latin-1.
    const std::string document = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><A>\xc3\xa9</A>";
    Transcript declared, forced;
    ASSERT_TRUE(walk_xml(std::string_view(document), declared));
    EXPECT_EQ(declared.seen, "<A\xc3\x83\xc2\xa9>");  // two Latin-1 characters
    ASSERT_TRUE(walk_xml(std::string_view(document), forced, "UTF-8"));
    EXPECT_EQ(forced.seen, "<A\xc3\xa9>");
}

TEST(XmlWalk, AWalkWithoutTextSeesOnlyElements) {
    ElementsOnly walk;
    ASSERT_TRUE(walk_xml(std::string_view("<A>text<B>more</B></A>"), walk));
    EXPECT_EQ(walk.opened, 2);
    EXPECT_EQ(walk.closed, 2);
}

}  // namespace
}  // namespace host
