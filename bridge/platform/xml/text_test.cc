// The text of a parsed element with white space not preserved: what every
// downloaded value and every reply count is read from.
#include "automation/text.h"

#include <gtest/gtest.h>

#include <string>

#include "xml/document.h"

namespace {

struct TextCase {
    const char* name;
    std::u16string document;
    std::u16string text;  // of the document element
};

const TextCase kTextCases[] = {
    // Facts recorded on the platform.
    {"padded value", u"<NAME>  Asha Traders </NAME>", u"Asha Traders"},
    {"padded count", u"<COUNT> 1 </COUNT>", u"1"},
    {"dropped space between pieces", u"<A>x<B/>  <C>y</C></A>", u"x y"},
    {"CDATA ends the trimming", u"<A><![CDATA[ ]]> z </A>", u"  z"},
    // No dropped white space between the pieces: no space.
    {"adjacent pieces", u"<A>x<B/><C>y</C></A>", u"xy"},
    // White space inside text nodes stays, next to a dropped run as well.
    {"spaces inside text kept", u"<A>x <B/> y</A>", u"x  y"},
    {"inner spaces kept", u"<A> x  y </A>", u"x  y"},
    {"line feeds inside kept", u"<A>\n  one\n  two\n</A>", u"one\n  two"},
    {"CR LF read as LF", u"<A>one\r\ntwo</A>", u"one\ntwo"},
    {"tab and CR trimmed", u"<A>\t\r1\t</A>", u"1"},
    // Several dropped runs in a row are one space.
    {"runs in a row are one space", u"<A>x<B> </B> <C/> <!--c--> y</A>", u"x  y"},
    {"run inside an empty element", u"<A>x<B>  </B>y</A>", u"x y"},
    {"run before an end tag", u"<R><B><C>x</C> </B>y</R>", u"x y"},
    {"runs around nested values", u"<A>\n  <B>x</B>\n  <C>y</C>\n</A>", u"x y"},
    // Leading white space: elements, comments and processing instructions
    // do not end the trimming, a CDATA section does, even an empty one.
    {"leading run then text", u"<A>  <B/>  x</A>", u"x"},
    {"comment before text", u"<A><!--c-->  x</A>", u"x"},
    {"processing instruction before text", u"<A><?p d?>  x</A>", u"x"},
    {"nested leading runs", u"<A> <B> <C>  x</C></B></A>", u"x"},
    {"empty CDATA ends the trimming", u"<A><![CDATA[]]>  x</A>", u"  x"},
    {"dropped run before first CDATA", u"<A> <![CDATA[ x]]></A>", u" x"},
    // Trailing white space of the whole, CDATA's included, is trimmed.
    {"trailing CDATA space", u"<A>x<![CDATA[ y ]]></A>", u"x y"},
    {"white space CDATA alone", u"<A><![CDATA[  ]]></A>", u""},
    {"trailing run after content", u"<A>x<B/>  </A>", u"x"},
    // Character references are character data like any other.
    {"space references trimmed", u"<A>&#32;x&#32;</A>", u"x"},
    {"no-break space is not white space", u"<A>\u00A0x\u00A0</A>", u"\u00A0x\u00A0"},
    {"empty element", u"<A/>", u""},
    {"comment alone", u"<A><!-- c --></A>", u""},
};

TEST(XmlText, FollowsThePlatformRuleWithWhiteSpaceNotPreserved) {
    for (const auto& c : kTextCases) {
        SCOPED_TRACE(c.name);
        xml::Document doc;
        ASSERT_TRUE(doc.load_xml(c.document));
        EXPECT_EQ(doc.document_element().text(), c.text);
        std::u16string scratch;
        EXPECT_EQ(doc.document_element().text_view(scratch), c.text);
        // The document node reads the same, and bytes parse to the same tree.
        EXPECT_EQ(doc.as_node().text(), c.text);
        xml::Document doc8;
        ASSERT_TRUE(doc8.load_xml_utf8(automation::to_utf8(c.document)));
        EXPECT_EQ(doc8.document_element().text(), c.text);
    }
}

// Where white space was dropped is a fact of the parsed tree: a change to the
// tree that moves or replaces the nodes takes the space with it.
TEST(XmlText, ChangesToTheTreeTakeTheDroppedSpaceWithThem) {
    xml::Document doc;
    // B ended with dropped white space: "x y". Its new content has none.
    ASSERT_TRUE(doc.load_xml(u"<R><B><C>x</C> </B>y</R>"));
    xml::Node b = doc.document_element().child_nodes().item(0);
    b.set_text(u"z");
    EXPECT_EQ(doc.document_element().text(), u"zy");

    // C followed dropped white space inside B: "y x". Moved to R's end, it
    // follows nothing dropped.
    ASSERT_TRUE(doc.load_xml(u"<R>y<B> <C>x</C></B></R>"));
    EXPECT_EQ(doc.document_element().text(), u"y x");
    xml::Node r = doc.document_element();
    b = r.child_nodes().item(1);
    xml::Node c = b.child_nodes().item(0);
    b.set_text(u"");
    r.append_child(c);
    EXPECT_EQ(r.text(), u"yx");

    // Text set on an element is trimmed like parsed text when read back.
    xml::Document built;
    xml::Node e = built.create_element(u"V");
    built.append_child(e);
    e.set_text(u"  7 \n");
    EXPECT_EQ(e.text(), u"7");
    EXPECT_EQ(e.child_nodes().item(0).text(), u"  7 \n");  // the text node's own data
}

}  // namespace
