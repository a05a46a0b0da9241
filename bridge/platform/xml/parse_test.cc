// Parsing and serialising: what loads, what is refused, what comes back out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "automation/error.h"
#include "automation/text.h"
#include "xml/document.h"

namespace {

using automation::from_utf8;
using automation::to_utf8;

void expect_empty(const xml::Document& doc) {
    EXPECT_TRUE(doc.document_element().is_null());
    EXPECT_EQ(doc.as_node().child_nodes().length(), 0);
    EXPECT_EQ(doc.xml(), u"");
    EXPECT_EQ(doc.xml_utf8(), "");
}

struct Malformed {
    const char* name;
    std::u16string text;
};

const Malformed kMalformed[] = {
    {"empty", u""},
    {"white space only", u"  \r\n\t"},
    {"plain text", u"hello"},
    {"truncated start tag", u"<a"},
    {"truncated element", u"<a><b>x</b>"},
    {"mismatched end tag", u"<a><b></a></b>"},
    {"end tag in other case", u"<a></A>"},
    {"two document elements", u"<a/><b/>"},
    {"text after document element", u"<a/>tail"},
    {"text before document element", u"head<a/>"},
    {"undefined entity", u"<a>&nope;</a>"},
    {"undeclared entity with external subset", u"<!DOCTYPE a SYSTEM \"a.dtd\"><a>&nope;</a>"},
    {"duplicate attribute", u"<a x=\"1\" x=\"2\"/>"},
    {"unquoted attribute", u"<a x=1/>"},
    {"declaration only", u"<?xml version=\"1.0\"?>"},
    {"comment only", u"<!-- c -->"},
    {"invalid name", u"<1a/>"},
    {"control character", u"<a>\u0001</a>"},
    {"reference to NUL", u"<a>&#0;</a>"},
    {"embedded NUL", std::u16string(u"<a>\0</a>", 8)},
    {"CDATA end in text", u"<a>]]></a>"},
    {"unterminated CDATA", u"<a><![CDATA[x</a>"},
    {"unterminated comment", u"<a><!-- x </a>"},
    {"double hyphen in comment", u"<a><!-- x -- y --></a>"},
    {"declaration not at start", u" <?xml version=\"1.0\"?><a/>"},
    {"ampersand alone", u"<a>fish & chips</a>"},
    {"less-than in attribute", u"<a x=\"<\"/>"},
    // No attribute value refers to an external entity, directly, through an
    // internal one (first or later use), or as an attribute's default.
    {"external entity in an attribute",
     u"<!DOCTYPE a [<!ENTITY e SYSTEM \"e.txt\">]><a x=\"&e;\"/>"},
    {"external entity in an attribute through an internal one",
     u"<!DOCTYPE a [<!ENTITY e SYSTEM \"e.txt\"><!ENTITY i \"[&e;]\">]><a x=\"&i;\"/>"},
    {"external entity through an internal one, used twice",
     u"<!DOCTYPE a [<!ENTITY e SYSTEM \"e.txt\"><!ENTITY i \"&e;\">]><a x=\"&i;\" y=\"&i;\"/>"},
    {"external entity through an internal one, in a later element",
     u"<!DOCTYPE a [<!ENTITY e SYSTEM \"e.txt\"><!ENTITY i \"&e;\">]><a x=\"&i;\"><b "
     u"y=\"&i;\"/></a>"},
    {"external entity in an attribute's default",
     u"<!DOCTYPE a [<!ENTITY e SYSTEM \"e.txt\"><!ATTLIST a x CDATA \"&e;\">]><a/>"},
    {"external entity in an attribute's default through an internal one",
     u"<!DOCTYPE a [<!ENTITY e SYSTEM \"e.txt\"><!ENTITY i \"&e;\"><!ATTLIST b x CDATA "
     u"\"&i;\">]><a/>"},
};

TEST(XmlParse, MalformedDocumentsGiveFalseAndLeaveTheDocumentEmpty) {
    for (const auto& c : kMalformed) {
        SCOPED_TRACE(c.name);
        xml::Document doc;
        ASSERT_TRUE(doc.load_xml(u"<old><x>1</x></old>"));
        EXPECT_FALSE(doc.load_xml(c.text));
        expect_empty(doc);

        xml::Document doc8;
        ASSERT_TRUE(doc8.load_xml_utf8("<old/>"));
        EXPECT_FALSE(doc8.load_xml_utf8(to_utf8(c.text)));
        expect_empty(doc8);
    }
}

struct WellFormed {
    const char* name;
    std::u16string text;
    std::u16string xml;  // what xml() gives after the parse
};

const WellFormed kWellFormed[] = {
    {"empty element", u"<a/>", u"<a/>\r\n"},
    {"start and end tag", u"<a></a>", u"<a/>\r\n"},
    {"declaration kept without its encoding",
     u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<a>x</a>\n",
     u"<?xml version=\"1.0\"?>\r\n<a>x</a>\r\n"},
    {"indentation dropped", u"<a>\n  <b>1</b>\n\t<c> \r\n</c>\n</a>", u"<a><b>1</b><c/></a>\r\n"},
    {"text keeps its spaces", u"<a> x  y </a>", u"<a> x  y </a>\r\n"},
    {"escapes", u"<a>x &amp; y &lt; z &gt; w</a>", u"<a>x &amp; y &lt; z &gt; w</a>\r\n"},
    {"quotes need no escape in text", u"<a>&quot;&apos;</a>", u"<a>\"'</a>\r\n"},
    {"character references", u"<a>&#65;&#x42;&#x20AC;</a>", u"<a>AB\u20AC</a>\r\n"},
    {"CR kept as reference", u"<a>x&#13;y</a>", u"<a>x&#13;y</a>\r\n"},
    {"line ends normalised", u"<a>1\r\n2\r3</a>", u"<a>1\r\n2\r\n3</a>\r\n"},
    {"mixed content", u"<a>x<b/>y<c>z</c></a>", u"<a>x<b/>y<c>z</c></a>\r\n"},
    {"comment", u"<a>one<!-- c -->two</a>", u"<a>one<!-- c -->two</a>\r\n"},
    {"CDATA section", u"<a><![CDATA[<x> & ]]></a>", u"<a><![CDATA[<x> & ]]></a>\r\n"},
    {"white space CDATA kept", u"<a><![CDATA[  ]]></a>", u"<a><![CDATA[  ]]></a>\r\n"},
    {"processing instruction", u"<a><?pi some data?><?bare?></a>",
     u"<a><?pi some data?><?bare?></a>\r\n"},
    {"prolog and epilog", u"<!--top-->\n<?style x?>\n<a/>\n<!--tail-->",
     u"<!--top-->\r\n<?style x?>\r\n<a/>\r\n<!--tail-->\r\n"},
    {"attributes", u"<a x=\"1\" y='&amp;&lt;&quot;&gt;' z=\"&#9;&#10;&#13;\"/>",
     u"<a x=\"1\" y=\"&amp;&lt;&quot;&gt;\" z=\"&#9;&#10;&#13;\"/>\r\n"},
    {"namespace prefixes", u"<ns:a xmlns:ns=\"urn:x\"><ns:b/></ns:a>",
     u"<ns:a xmlns:ns=\"urn:x\"><ns:b/></ns:a>\r\n"},
    {"internal entity", u"<!DOCTYPE a [<!ENTITY e \"ent&#38;#38;ity\">]><a>&e;</a>",
     u"<a>ent&amp;ity</a>\r\n"},
    {"internal entities in attributes and defaults",
     u"<!DOCTYPE a [<!ENTITY e \"E\"><!ENTITY i \"[&e;]\"><!ATTLIST a d CDATA \"&i;\">]>"
     u"<a x=\"&i;&e;\"/>",
     u"<a x=\"[E]E\"/>\r\n"},
    {"external entity in content gives nothing",
     u"<!DOCTYPE a [<!ENTITY e SYSTEM \"e.txt\">]><a>[&e;]</a>", u"<a>[]</a>\r\n"},
    {"outside the basic plane", u"<a>\U0001F600\U00010348</a>", u"<a>\U0001F600\U00010348</a>\r\n"},
    {"non-ASCII names", u"<\u00C4\u4E2D>\u00E9</\u00C4\u4E2D>",
     u"<\u00C4\u4E2D>\u00E9</\u00C4\u4E2D>\r\n"},
    {"names that change from record to record",
     u"<R><A><AB/><ABC/><X/></A><A><ABC/><AB/>t</A><A>t<AB>u</AB></A><B><AB/><A/></B><A/><A><X/></"
     u"A></R>",
     u"<R><A><AB/><ABC/><X/></A><A><ABC/><AB/>t</A><A>t<AB>u</AB></A><B><AB/><A/></B><A/><A><X/></"
     u"A></R>\r\n"},
    {"byte order mark", u"\uFEFF<a/>", u"<a/>\r\n"},
    {"reply shape",
     u"<ORDERS>\r\n  <ORDER>\r\n    <ID>1</ID>\r\n    <NAME>A &amp; B</NAME>\r\n  </ORDER>\r\n  "
     u"<ORDER/>\r\n</ORDERS>",
     u"<ORDERS><ORDER><ID>1</ID><NAME>A &amp; B</NAME></ORDER><ORDER/></ORDERS>\r\n"},
};

TEST(XmlParse, WellFormedDocumentsLoadAndSerialiseAsExpected) {
    for (const auto& c : kWellFormed) {
        SCOPED_TRACE(c.name);
        xml::Document doc;
        ASSERT_TRUE(doc.load_xml(c.text));
        EXPECT_EQ(doc.xml(), c.xml);
        EXPECT_EQ(doc.xml_utf8(), to_utf8(c.xml));

        xml::Document doc8;
        ASSERT_TRUE(doc8.load_xml_utf8(to_utf8(c.text)));
        EXPECT_EQ(doc8.xml(), c.xml);

        // What we write reads back to the same tree.
        xml::Document again;
        ASSERT_TRUE(again.load_xml(doc.xml()));
        EXPECT_EQ(again.xml(), c.xml);
    }
}

// Line ends of the serialisation: CR LF after each node at the top level
// (the declaration among them) and for a line feed in text; a CR in text
// stays a reference, so the text reads back as it was.
struct LineEndCase {
    const char* name;
    std::u16string document;
    std::u16string xml;
};

const LineEndCase kLineEnds[] = {
    {"after the document element", u"<a>1</a>", u"<a>1</a>\r\n"},
    {"after a declaration", u"<?xml version=\"1.0\"?><a/>", u"<?xml version=\"1.0\"?>\r\n<a/>\r\n"},
    // The text is no longer in the declared encoding, so xml names none.
    {"declaration without its encoding", u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>",
     u"<?xml version=\"1.0\"?>\r\n<a/>\r\n"},
    {"declaration keeps standalone",
     u"<?xml version='1.0' encoding='UTF-8' standalone='yes'?>\n<a/>",
     u"<?xml version=\"1.0\" standalone=\"yes\"?>\r\n<a/>\r\n"},
    {"line feed in text", u"<a>1&#10;2</a>", u"<a>1\r\n2</a>\r\n"},
    {"CR LF in the source", u"<a>1\r\n2\r\n</a>", u"<a>1\r\n2\r\n</a>\r\n"},
    {"CR reference", u"<a>1&#13;2</a>", u"<a>1&#13;2</a>\r\n"},
    {"CR LF as references", u"<a>1&#13;&#10;2</a>", u"<a>1&#13;\r\n2</a>\r\n"},
    {"line feed in an attribute stays a reference", u"<a x=\"&#10;\"/>", u"<a x=\"&#10;\"/>\r\n"},
    {"line feed in CDATA as it is", u"<a><![CDATA[1\n2]]></a>", u"<a><![CDATA[1\n2]]></a>\r\n"},
    {"every top-level node", u"<?xml version=\"1.0\"?><!--c--><?p?><a/><!--d-->",
     u"<?xml version=\"1.0\"?>\r\n<!--c-->\r\n<?p?>\r\n<a/>\r\n<!--d-->\r\n"},
};

TEST(XmlParse, SerialisationEndsLinesWithCrLf) {
    for (const auto& c : kLineEnds) {
        SCOPED_TRACE(c.name);
        xml::Document doc;
        ASSERT_TRUE(doc.load_xml(c.document));
        EXPECT_EQ(doc.xml(), c.xml);
        EXPECT_EQ(doc.xml_utf8(), to_utf8(c.xml));
        // It reads back to the same text and the same serialisation.
        xml::Document again;
        ASSERT_TRUE(again.load_xml_utf8(doc.xml_utf8()));
        EXPECT_EQ(again.xml(), c.xml);
        EXPECT_EQ(again.as_node().text(), doc.as_node().text());
    }
    // A built document: the text set with a line feed goes out with CR LF.
    xml::Document built;
    xml::Node e = built.create_element(u"V");
    built.append_child(e);
    e.set_text(u"a\nb\r\nc\rd");
    EXPECT_EQ(built.xml(), u"<V>a\r\nb&#13;\r\nc&#13;d</V>\r\n");
    xml::Document read;
    ASSERT_TRUE(read.load_xml(built.xml()));
    EXPECT_EQ(read.document_element().text(), u"a\nb\r\nc\rd");
}

// Nesting: the document element is depth 1; 5000 parses, deeper does not.
TEST(XmlParse, DepthBeyondFiveThousandIsRefused) {
    struct Depth {
        std::size_t depth;
        bool parses;
    };
    const Depth kDepths[] = {{1, true}, {4999, true}, {5000, true}, {5001, false}, {20000, false}};
    for (const auto& c : kDepths) {
        SCOPED_TRACE(c.depth);
        std::string open, close;
        for (std::size_t i = 0; i < c.depth; ++i) open += "<a>", close += "</a>";
        // Comments and empty elements at the deepest level do not count as depth.
        // NOLINTNEXTLINE(performance-inefficient-string-concatenation): one per case
        const std::string text = open + "x<!--c--><?p?>" + close;
        xml::Document doc;
        EXPECT_EQ(doc.load_xml_utf8(text), c.parses);
        EXPECT_EQ(doc.load_xml(from_utf8(text)), c.parses);
        if (!c.parses)
            expect_empty(doc);
        else
            EXPECT_EQ(doc.get_elements_by_tag_name(u"a").length(), static_cast<int>(c.depth));
    }
    // An empty element at depth 5001 is an element too.
    std::string open, close;
    for (std::size_t i = 0; i < 5000; ++i) open += "<a>", close += "</a>";
    xml::Document doc;
    EXPECT_FALSE(doc.load_xml_utf8(open + "<b/>" + close));
    EXPECT_TRUE(doc.load_xml_utf8(open + close));
    // A refused document leaves the document empty, even when it held content before.
    ASSERT_TRUE(doc.load_xml(u"<r/>"));
    EXPECT_FALSE(doc.load_xml_utf8(open + "<b/>" + close));
    expect_empty(doc);
}

TEST(XmlParse, WhiteSpaceBetweenElementsIsDroppedAndAdjacentDataMerged) {
    xml::Document doc;
    ASSERT_TRUE(doc.load_xml(u"<a>\n\t<b/>\r\n <c/> \n</a>"));
    EXPECT_EQ(doc.document_element().child_nodes().length(), 2);

    // Character data split by references and line ends is one text node.
    ASSERT_TRUE(doc.load_xml(u"<a>x&amp;y\r\nz&#65;&#x20;</a>"));
    const auto kids = doc.document_element().child_nodes();
    ASSERT_EQ(kids.length(), 1);
    EXPECT_EQ(kids.item(0).type(), xml::NodeType::text);
    EXPECT_EQ(kids.item(0).text(), u"x&y\nzA ");

    // A comment splits text into two nodes; the white space next to it is dropped.
    ASSERT_TRUE(doc.load_xml(u"<a>x<!--c--> <!--d-->y</a>"));
    EXPECT_EQ(doc.document_element().child_nodes().length(), 4);
}

TEST(XmlParse, DeclaredEncodingIsHonouredForBytesAndIgnoredForText) {
    xml::Document doc;
    ASSERT_TRUE(doc.load_xml_utf8("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>"));
    EXPECT_EQ(doc.document_element().text(), u"\u00E9");

    // A UTF-16 string is what it is, whatever its declaration says.
    ASSERT_TRUE(
        doc.load_xml(u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\u00E9\u20AC</a>"));
    EXPECT_EQ(doc.document_element().text(), u"\u00E9\u20AC");
    ASSERT_TRUE(doc.load_xml(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>\u00E9</a>"));
    EXPECT_EQ(doc.document_element().text(), u"\u00E9");

    EXPECT_FALSE(doc.load_xml_utf8("<a>\xFF</a>"));  // not UTF-8
}

// The declaration is read to its end however much white space pads it: the
// encoding it names decides whether the bytes parse, and what it holds is kept.
TEST(XmlParse, PaddedDeclarationIsReadToItsEnd) {
    const std::string pad(5000, ' ');
    xml::Document doc;
    EXPECT_FALSE(
        doc.load_xml_utf8("<?xml version=\"1.0\" encoding=\"x-no-such-code\"?><a>\x82\xA0</a>"));
    EXPECT_FALSE(doc.load_xml_utf8("<?xml version=\"1.0\"" + pad +
                                   "encoding=\"x-no-such-code\"?><a>\x82\xA0</a>"));
    expect_empty(doc);
    // An encoding libxml2 reads through iconv is read from the bytes, however padded.
    for (const std::string& space : {std::string(" "), pad}) {
        ASSERT_TRUE(doc.load_xml_utf8("<?xml version=\"1.0\"" + space +
                                      "encoding=\"Shift_JIS\"?><a>\x82\xA0</a>"));
        EXPECT_EQ(doc.document_element().text(), u"\u3042");
    }

    ASSERT_TRUE(doc.load_xml_utf8("<?xml version=\"1.0\"" + pad +
                                  "encoding=\"ISO-8859-1\" standalone=\"yes\"?><a>\xE9</a>"));
    EXPECT_EQ(doc.document_element().text(), u"\u00E9");
    EXPECT_EQ(doc.xml(), u"<?xml version=\"1.0\" standalone=\"yes\"?>\r\n<a>\u00E9</a>\r\n");
    // Text handed over in slices: the declaration spans them.
    ASSERT_TRUE(doc.load_xml(u"<?xml version=\"1.0\"" + std::u16string(200000, u' ') +
                             u"standalone=\"no\"?><a/>"));
    EXPECT_EQ(doc.xml(), u"<?xml version=\"1.0\" standalone=\"no\"?>\r\n<a/>\r\n");
}

TEST(XmlParse, LongTextKeepsSurrogatePairsAcrossFeedSlices) {
    // The UTF-16 text is handed to the parser in slices; put a pair on every boundary we can.
    std::u16string value;
    while (value.size() < 300000) value += u"ab\U0001F600c";
    const std::u16string text = u"<a>" + value + u"</a>";
    for (std::size_t shift = 0; shift < 4; ++shift) {
        SCOPED_TRACE(shift);
        xml::Document doc;
        const std::u16string padded = u"<a>" + std::u16string(shift, u'x') + text.substr(3);
        ASSERT_TRUE(doc.load_xml(padded));
        EXPECT_EQ(doc.document_element().text(), std::u16string(shift, u'x') + value);
    }
    // Bytes are fed in chunks too: a text and a name longer than a chunk come
    // through whole (the name within the parser's limit of 50,000 bytes).
    const std::string long_name(49000, 'n');
    const std::string bytes =
        "<" + long_name + ">" + to_utf8(value + value + value + value) + "</" + long_name + ">";
    xml::Document doc;
    ASSERT_TRUE(doc.load_xml_utf8(bytes));
    EXPECT_EQ(doc.document_element().text(), value + value + value + value);
    EXPECT_EQ(doc.xml_utf8(), bytes + "\r\n");
    // Past the parser's limits (a name of more than 50,000 bytes, a comment or an
    // attribute value of more than ten million) a document does not parse.
    const std::string too_long(50001, 'n');
    EXPECT_FALSE(doc.load_xml_utf8("<" + too_long + "/>"));
    // NOLINTNEXTLINE(bugprone-string-constructor): one byte past the parser's limit, on purpose
    EXPECT_FALSE(doc.load_xml_utf8("<a><!--" + std::string(10000001, 'c') + "--></a>"));
    // NOLINTNEXTLINE(bugprone-string-constructor): one byte past the parser's limit, on purpose
    EXPECT_FALSE(doc.load_xml_utf8("<a x='" + std::string(10000001, 'v') + "'/>"));
}

// ---- Safety ---------------------------------------------------------------------

class XmlExternalEntity : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/xml_test_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        std::ofstream(dir_ + "/secret.txt") << "SECRET-CONTENT-1234";
        std::ofstream(dir_ + "/secret.dtd") << "<!ENTITY leak \"SECRET-CONTENT-1234\">";
    }
    void TearDown() override {
        std::remove((dir_ + "/secret.txt").c_str());
        std::remove((dir_ + "/secret.dtd").c_str());
        rmdir(dir_.c_str());
    }
    std::u16string url(const char* file) const { return from_utf8("file://" + dir_ + "/" + file); }
    std::string dir_;
};

TEST_F(XmlExternalEntity, IsNeverRead) {
    const std::u16string cases[] = {
        u"<!DOCTYPE r [<!ENTITY x SYSTEM \"" + url("secret.txt") + u"\">]><r>&x;</r>",
        u"<!DOCTYPE r [<!ENTITY x SYSTEM \"" + from_utf8(dir_) + u"/secret.txt\">]><r>[&x;]</r>",
        u"<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + url("secret.dtd") + u"\"> %p;]><r>&leak;</r>",
        u"<!DOCTYPE r SYSTEM \"" + url("secret.dtd") + u"\"><r>&leak;</r>",
        u"<!DOCTYPE r SYSTEM \"" + url("secret.dtd") + u"\"><r/>",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(to_utf8(text));
        xml::Document doc;
        const bool parsed = doc.load_xml(text);
        EXPECT_EQ(doc.xml().find(u"SECRET"), std::u16string::npos);
        EXPECT_EQ(doc.xml_utf8().find("SECRET"), std::string::npos);
        EXPECT_EQ(doc.as_node().text().find(u"SECRET"), std::u16string::npos);
        if (parsed) {
            EXPECT_EQ(doc.document_element().node_name(), u"r");
        }
    }
}

TEST(XmlParse, EntityBombFails) {
    std::u16string text = u"<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
    std::u16string prev = u"lol";
    for (int i = 1; i <= 9; ++i) {
        const std::u16string name = u"lol" + std::u16string(1, static_cast<char16_t>(u'0' + i));
        text += u"<!ENTITY " + name + u" \"";
        for (int k = 0; k < 10; ++k) text += u"&" + prev + u";";
        text += u"\">";
        prev = name;
    }
    text += u"]><lolz>&" + prev + u";</lolz>";
    xml::Document doc;
    EXPECT_FALSE(doc.load_xml(text));
    expect_empty(doc);
}

// An attribute value may be ten million characters long as written; one that
// its entities expand beyond that, from a small document within the parser's
// amplification limits, is refused like any bad document, not reported as
// memory running out. The same expansion in text is read.
TEST(XmlParse, AttributeExpandedBeyondTenMillionCharactersIsRefused) {
    const std::string entity = "<!DOCTYPE r [<!ENTITY a \"" + std::string(1000000, 'x') + "\">]>";
    std::string refs;
    for (int i = 0; i < 11; ++i) refs += "&a;";
    xml::Document doc;
    ASSERT_TRUE(doc.load_xml(u"<old/>"));
    bool parsed = true;
    EXPECT_NO_THROW(parsed = doc.load_xml_utf8(entity + "<r v=\"" + refs + "\"/>"));
    EXPECT_FALSE(parsed);
    expect_empty(doc);
    EXPECT_NO_THROW(parsed = doc.load_xml(from_utf8(entity + "<r v=\"" + refs + "\"/>")));
    EXPECT_FALSE(parsed);
    expect_empty(doc);

    // Nine million characters are within the limit.
    const std::string nine = "&a;&a;&a;&a;&a;&a;&a;&a;&a;";
    ASSERT_TRUE(doc.load_xml_utf8(entity + "<r v=\"" + nine + "\"/>"));
    ASSERT_TRUE(doc.load_xml_utf8(entity + "<r>" + refs + "</r>"));
    EXPECT_EQ(doc.document_element().text().size(), 11000000u);
}

TEST(XmlParse, MillionLevelsDeepParseSerialiseAndFreeWithoutRecursion) {
    constexpr std::size_t kDepth = 1000000;
    std::string text;
    text.reserve(kDepth * 7);
    for (std::size_t i = 0; i < kDepth; ++i) text += "<a>";
    text += "x";
    for (std::size_t i = 0; i < kDepth; ++i) text += "</a>";
    text += "\r\n";
    {
        // Deeper than a parse accepts: refused, without running out of stack.
        auto doc = std::make_unique<xml::Document>();
        EXPECT_FALSE(doc->load_xml_utf8(text));
        expect_empty(*doc);
    }
    // Built through the interface as well, the same holds.
    xml::Document built;
    xml::Node parent = built.create_element(u"a");
    built.append_child(parent);
    for (std::size_t i = 1; i < kDepth; ++i) {
        xml::Node child = built.create_element(u"a");
        parent.append_child(child);
        parent = child;
    }
    parent.set_text(u"x");
    EXPECT_EQ(built.xml_utf8(), text);
    EXPECT_EQ(built.document_element().text(), u"x");
}

}  // namespace
