// The tree: node names, text, child lists, search, building and its errors.
#include "xml/document.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "automation/error.h"
#include "automation/text.h"

namespace {

using automation::to_utf8;

std::vector<std::u16string> names_of(const xml::NodeList& list) {
    std::vector<std::u16string> out;
    out.reserve(static_cast<std::size_t>(list.length()));
    for (std::int32_t i = 0; i < list.length(); ++i) out.push_back(list.item(i).node_name());
    return out;
}

// Runs f, which must throw an automation::Error with that HRESULT and a description holding `part`.
template <class F>
void expect_error(F&& f, HRESULT hr, std::u16string_view part) {
    // Only automation::Error is caught. Any other exception leaves the helper and fails the test
    // through the framework.
    try {
        f();
        ADD_FAILURE() << "no error raised";
    } catch (const automation::Error& e) {
        EXPECT_EQ(e.hr(), hr) << e.what();
        EXPECT_NE(e.description().find(part), std::u16string::npos) << e.what();
    }
}

TEST(XmlNode, NamesAndTypesOfEveryKind) {
    xml::Document doc;
    // Holds one node of each kind below the document. A processing instruction is named by its
    // target, so `<?p d?>` is expected as "p".
    ASSERT_TRUE(doc.load_xml(u"<!--c--><?p d?><r>t<![CDATA[c]]><!--x--><?q?><e/></r>"));
    EXPECT_EQ(doc.as_node().node_name(), u"#document");
    EXPECT_EQ(doc.as_node().type(), xml::NodeType::document);
    EXPECT_EQ(names_of(doc.as_node().child_nodes()),
              (std::vector<std::u16string>{u"#comment", u"p", u"r"}));
    const auto kids = doc.document_element().child_nodes();
    EXPECT_EQ(names_of(kids),
              (std::vector<std::u16string>{u"#text", u"#cdata-section", u"#comment", u"q", u"e"}));
    const xml::NodeType types[] = {xml::NodeType::text, xml::NodeType::cdata,
                                   xml::NodeType::comment, xml::NodeType::processing_instruction,
                                   xml::NodeType::element};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(kids.item(i).type(), types[i]) << i;
}

TEST(XmlNode, TextIsTheCharacterDataOfAllDescendants) {
    xml::Document doc;
    ASSERT_TRUE(doc.load_xml(u"<r> a <b>b<c>c</c><d/></b><!--no--><?p no?><![CDATA[ d ]]>e</r>"));
    const xml::Node r = doc.document_element();
    // The first text loses its leading space and gives "a ", the element adds "bc", the CDATA
    // section keeps both of its spaces as " d ", and "e" follows: "a bc d e". The comment and the
    // processing instruction add nothing.
    EXPECT_EQ(r.text(), u"a bc d e");
    EXPECT_EQ(doc.as_node().text(), u"a bc d e");
    const auto kids = r.child_nodes();
    // Asked directly, a text node gives its data as it stands; the trimming belongs to the element
    // around it.
    EXPECT_EQ(kids.item(0).text(), u" a ");
    EXPECT_EQ(kids.item(1).text(), u"bc");
    EXPECT_EQ(kids.item(2).text(), u"no");  // a comment's own text is its data
    EXPECT_EQ(kids.item(3).text(), u"no");
    EXPECT_EQ(kids.item(4).text(), u" d ");
    // The third child of `<b>` is the empty `<d/>`, after the text "b" and `<c>`.
    EXPECT_EQ(kids.item(1).child_nodes().item(2).text(), u"");
}

TEST(XmlNodeList, LengthItemAndOutOfRange) {
    xml::Document doc;
    ASSERT_TRUE(doc.load_xml(u"<r><a/><b/><c/></r>"));
    const auto kids = doc.document_element().child_nodes();
    EXPECT_EQ(kids.length(), 3);
    EXPECT_EQ(kids.item(0).node_name(), u"a");
    EXPECT_EQ(kids.item(2).node_name(), u"c");
    // 3 is the first index past the end. The low 32 bits of 1 << 40 are all zero, so an index
    // narrowed too early would wrongly give the first child.
    for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{3}, std::int64_t{1} << 40, INT64_MIN}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(kids.item(bad).is_null());
    }
    // The missing node raises when used.
    expect_error([&] { (void)kids.item(3).node_name(); }, automation::hresult_from_error_number(91),
                 u"not set");
    expect_error([&] { (void)kids.item(3).text(); }, automation::hresult_from_error_number(91),
                 u"not set");

    // A text node has no children; an empty list stays empty.
    EXPECT_EQ(kids.item(0).child_nodes().length(), 0);
    // Loading again makes `kids` stale, so the next check starts from a fresh handle.
    ASSERT_TRUE(doc.load_xml(u"<r>t</r>"));
    EXPECT_EQ(doc.document_element().child_nodes().item(0).child_nodes().length(), 0);
    // A default list has neither a document nor search results, and must answer without touching
    // either.
    EXPECT_EQ(xml::NodeList().length(), 0);
    EXPECT_TRUE(xml::NodeList().item(0).is_null());
}

TEST(XmlNodeList, ChildListFollowsChangesToTheNode) {
    xml::Document doc;
    xml::Node r = doc.create_element(u"R");
    doc.append_child(r);
    // Taken while the element has no children and never renewed, so the counts below can only be
    // right if the list reads the node anew on each call.
    const auto kids = r.child_nodes();
    EXPECT_EQ(kids.length(), 0);
    for (int i = 0; i < 100; ++i) {
        // The names repeat from E0 to E9, so the child at index 57 must be E7. A child lost or
        // misplaced while its run moved would show there.
        const char16_t name[] = {u'E', static_cast<char16_t>(u'0' + i % 10), 0};
        xml::Node e = doc.create_element(name);
        r.append_child(e);
        e.set_text(u"v");
        // Interleave with another growing node so that runs have to move.
        doc.document_element().child_nodes().item(0).append_child(doc.create_element(u"X"));
    }
    // In the second turn the root's run no longer ends the pool and moves to a run of four slots;
    // the first child's run then does the same. Both have to keep their earlier entries through
    // this and later moves.
    EXPECT_EQ(kids.length(), 100);
    EXPECT_EQ(kids.item(57).node_name(), u"E7");
    EXPECT_EQ(kids.item(0).child_nodes().length(), 101);  // the text and the 100 X
}

TEST(XmlSearch, ByTagNameIsCaseSensitiveInDocumentOrderDocumentElementIncluded) {
    xml::Document doc;
    ASSERT_TRUE(doc.load_xml(
        u"<COUNT>0<a><COUNT>1</COUNT></a><count>x</count><b><c><COUNT>2</COUNT></c></b></COUNT>"));
    const auto found = doc.get_elements_by_tag_name(u"COUNT");
    ASSERT_EQ(found.length(), 3);
    // The root bears the searched name itself, so the search must not begin below it.
    EXPECT_EQ(found.item(0), doc.document_element());
    EXPECT_EQ(found.item(1).text(), u"1");
    EXPECT_EQ(found.item(2).text(), u"2");
    EXPECT_TRUE(found.item(3).is_null());
    EXPECT_EQ(doc.get_elements_by_tag_name(u"count").length(), 1);
    EXPECT_EQ(doc.get_elements_by_tag_name(u"Count").length(), 0);
    // This is what node_name reports for a text node, not the name of an element, so the texts in
    // the document do not match.
    EXPECT_EQ(doc.get_elements_by_tag_name(u"#text").length(), 0);

    xml::Document empty;
    EXPECT_EQ(empty.get_elements_by_tag_name(u"COUNT").length(), 0);
}

TEST(XmlSearch, FollowsTheTreeNotTheOrderOfCreation) {
    xml::Document doc;
    // The records are made in the order late, root, early, loose, while the tree reads root,
    // early, late. A scan in order of creation would give four results in the wrong order.
    xml::Node late = doc.create_element(u"N");  // created first, placed last
    xml::Node root = doc.create_element(u"N");
    xml::Node early = doc.create_element(u"N");
    xml::Node loose = doc.create_element(u"N");  // never placed
    doc.append_child(root);
    root.append_child(early);
    root.append_child(late);
    early.set_text(u"early");
    late.set_text(u"late");
    (void)loose;
    const auto found = doc.get_elements_by_tag_name(u"N");
    ASSERT_EQ(found.length(), 3);
    EXPECT_EQ(found.item(0), root);
    EXPECT_EQ(found.item(1).text(), u"early");
    EXPECT_EQ(found.item(2).text(), u"late");

    // An element replaced by set_text leaves the tree and the search.
    root.set_text(u"gone");
    // Both children were detached by set_text, which leaves only the root to be found.
    EXPECT_EQ(doc.get_elements_by_tag_name(u"N").length(), 1);
}

TEST(XmlBuild, UploadShapeSerialisesWithEscapes) {
    xml::Document doc;
    doc.set_async(false);
    EXPECT_FALSE(doc.async());
    xml::Node request = doc.create_element(u"REQUEST");
    doc.append_child(request);
    xml::Node record = doc.create_element(u"CUSTOMER");
    request.append_child(record);
    const std::pair<std::u16string, std::u16string> fields[] = {
        {u"NAME", u"Smith & Sons <Ltd> \"q\" 'a'"},
        {u"EMPTY", u""},
        {u"CR", u"1\r\n2"},
        {u"WIDE", u"\u00E9\U0001F600"},
        {u"LONE", u"x\xD800y"},
    };
    for (const auto& [name, value] : fields) {
        xml::Node e = doc.create_element(name);
        record.append_child(e);
        e.set_text(value);
    }
    // Quotes stay as they are in element text, and an empty value adds no text node, hence
    // `<EMPTY/>`. In "1\r\n2" the carriage return becomes `&#13;` and the line feed a line break
    // of "\r\n". The unpaired surrogate cannot be encoded and comes out as U+FFFD.
    const std::u16string expected =
        u"<REQUEST><CUSTOMER><NAME>Smith &amp; Sons &lt;Ltd&gt; \"q\" "
        u"'a'</NAME><EMPTY/><CR>1&#13;\r\n2</CR>"
        u"<WIDE>\u00E9\U0001F600</WIDE><LONE>x\uFFFDy</LONE></CUSTOMER></REQUEST>\r\n";
    EXPECT_EQ(doc.xml(), expected);
    EXPECT_EQ(doc.xml_utf8(), to_utf8(expected));
    // The surrogate pair must become one four-byte sequence, not two of three bytes.
    EXPECT_NE(doc.xml_utf8().find("\xF0\x9F\x98\x80"), std::string::npos);

    // It reads back to the same values.
    xml::Document reply;
    ASSERT_TRUE(reply.load_xml(doc.xml()));
    EXPECT_EQ(reply.xml(), expected);
    const auto values = reply.document_element().child_nodes().item(0).child_nodes();
    EXPECT_EQ(values.item(0).text(), fields[0].second);
    // The reader turns the literal line break back into one line feed, and the character reference
    // supplies the carriage return, so the value is whole again. LONE is not compared with its
    // source, because the replacement character cannot be undone.
    EXPECT_EQ(values.item(2).text(), u"1\r\n2");
    EXPECT_EQ(values.item(3).text(), fields[3].second);
}

TEST(XmlBuild, SetTextReplacesAllChildren) {
    xml::Document doc;
    ASSERT_TRUE(doc.load_xml(u"<a>x<b>1</b><!--c--><c/></a>"));
    xml::Node a = doc.document_element();
    // Kept from before the replacement, to show further down that a detached element is still
    // usable through its old handle.
    xml::Node b = a.child_nodes().item(1);
    a.set_text(u"new");
    EXPECT_EQ(doc.xml(), u"<a>new</a>\r\n");
    EXPECT_EQ(a.child_nodes().length(), 1);
    // An empty value leaves no child at all, not an empty text node, so the element is written in
    // its short form.
    a.set_text(u"");
    EXPECT_EQ(doc.xml(), u"<a/>\r\n");
    EXPECT_EQ(a.child_nodes().length(), 0);
    EXPECT_EQ(a.text(), u"");

    // The replaced element is free again and keeps its own content.
    a.append_child(b);
    // This append is accepted only because set_text cleared the parent of `b`; otherwise it would
    // be refused as already placed.
    EXPECT_EQ(doc.xml(), u"<a><b>1</b></a>\r\n");

    // On a text node it replaces the data.
    a.child_nodes().item(0).child_nodes().item(0).set_text(u"2 & 3");
    EXPECT_EQ(doc.xml(), u"<a><b>2 &amp; 3</b></a>\r\n");
}

TEST(XmlBuild, SetTextRefusesDataThatWouldEndTheMarkup) {
    xml::Document doc;
    ASSERT_TRUE(doc.load_xml(u"<a><!--c--><![CDATA[d]]><?p e?></a>"));
    const auto kids = doc.document_element().child_nodes();
    expect_error([&] { kids.item(0).set_text(u"x--y"); }, E_FAIL, u"#comment");
    // A final hyphen would join the closing `-->` and form a double hyphen inside the comment.
    expect_error([&] { kids.item(0).set_text(u"x-"); }, E_FAIL, u"#comment");
    expect_error([&] { kids.item(1).set_text(u"]]>"); }, E_FAIL, u"#cdata-section");
    expect_error([&] { kids.item(2).set_text(u"?>"); }, E_FAIL, u"p");
    expect_error([&] { doc.as_node().set_text(u"x"); }, E_FAIL, u"document");
    kids.item(0).set_text(u"ok - fine");
    kids.item(1).set_text(u"<&>");
    // The processing instruction still has its first data, so the refused call changed nothing.
    // Markup characters stand unescaped in the CDATA section, where only `]]>` is refused.
    EXPECT_EQ(doc.xml(), u"<a><!--ok - fine--><![CDATA[<&>]]><?p e?></a>\r\n");
}

TEST(XmlBuild, CreateElementValidatesTheName) {
    // Digits, hyphens and dots are refused at the start of a name but accepted later in it, as
    // "A-1.2" in the good list shows. The last entry would inject markup if it were written out
    // unchecked.
    const std::u16string bad[] = {u"",          u"1a",      u"a b",     u"a>",      u"<a",
                                  u"a/",        u"a&b",     u"-a",      u".a",      u"a=\"1\"",
                                  u"a x=\"1\"", u"a\u0001", u"a\xD800", u"a></a><b"};
    for (const auto& name : bad) {
        SCOPED_TRACE(to_utf8(name));
        // A new document for each name, because create_element validates only names that its table
        // does not hold yet.
        xml::Document doc;
        expect_error([&] { doc.create_element(name); }, E_FAIL, u"\"" + name + u"\"");
    }
    const std::u16string good[] = {
        u"a", u"_x", u"a:b", u"A-1.2", u"\u00C4\u00D6", u"\u4E2D\u6587", u"CUSTOMER"};
    for (const auto& name : good) {
        SCOPED_TRACE(to_utf8(name));
        xml::Document doc;
        xml::Node e = doc.create_element(name);
        EXPECT_EQ(e.node_name(), name);
        doc.append_child(e);
        xml::Document again;
        // Reading the name back shows that the parser accepts what create_element lets through.
        ASSERT_TRUE(again.load_xml(doc.xml()));
        EXPECT_EQ(again.document_element().node_name(), name);
    }
}

TEST(XmlBuild, AppendChildRefusesWhatWouldBreakTheTree) {
    xml::Document doc, other;
    xml::Node root = doc.create_element(u"R");
    doc.append_child(root);
    xml::Node a = doc.create_element(u"A");
    root.append_child(a);
    xml::Node free_b = doc.create_element(u"B");
    xml::Node free_c = doc.create_element(u"C");
    // Gives a subtree that has no parent. That matters for the case that puts `free_b` below
    // `free_c`: a placed node would be refused earlier, for having a parent, and the climb to the
    // ancestors would not run.
    free_b.append_child(free_c);
    xml::Node lone = doc.create_element(u"L");
    a.set_text(u"t");
    const xml::Node text = a.child_nodes().item(0);

    struct Case {
        const char* name;
        std::function<void()> call;
        HRESULT hr;
        std::u16string part;
    };
    const Case cases[] = {
        {"child with a parent", [&] { free_b.append_child(a); }, E_FAIL, u"already has a parent"},
        {"child of another document", [&] { root.append_child(other.create_element(u"X")); },
         E_FAIL, u"another document"},
        {"document node as child", [&] { root.append_child(doc.as_node()); }, E_FAIL,
         u"document node"},
        {"second document element", [&] { doc.append_child(doc.create_element(u"S")); }, E_FAIL,
         u"already has a document element"},
        {"ancestor below its descendant", [&] { free_c.append_child(free_b); }, E_FAIL,
         u"below itself"},
        {"node to itself", [&] { lone.append_child(lone); }, E_FAIL, u"own child"},
        {"child of a text node", [&] { text.append_child(doc.create_element(u"X")); }, E_FAIL,
         u"#text"},
        {"null child", [&] { root.append_child(xml::Node()); },
         automation::hresult_from_error_number(91), u"not set"},
        {"null parent", [&] { xml::Node().append_child(free_b); },
         automation::hresult_from_error_number(91), u"not set"},
    };
    // Compared after the loop to show that no refused call left a change behind. The elements made
    // inside the cases stay outside the tree and so do not appear in the output.
    const std::u16string before = doc.xml();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error(c.call, c.hr, c.part);
    }
    EXPECT_EQ(doc.xml(), before);

    // Text cannot stand at the top level: detach a text node and try.
    a.set_text(u"");
    // Emptying `a` freed the text node. While it still had a parent, that check would have refused
    // it first, and the rule for the top level would go untested.
    expect_error([&] { doc.as_node().append_child(text); }, E_FAIL,
                 u"outside the document element");
    // A free subtree is placed whole.
    root.append_child(free_b);
    EXPECT_EQ(doc.xml(), u"<R><A/><B><C/></B></R>\r\n");
}

TEST(XmlDocument, HandlesToReplacedContentAreRefused) {
    xml::Document doc;
    ASSERT_TRUE(doc.load_xml(u"<a><b/></a>"));
    const xml::Node b = doc.document_element().child_nodes().item(0);
    const auto list = doc.document_element().child_nodes();
    // The new content has four records and the old had three, so the index held by `b` is still in
    // range. Only the generation can tell that the handle is stale.
    ASSERT_TRUE(doc.load_xml(u"<x><y/><z/></x>"));
    expect_error([&] { (void)b.node_name(); }, E_FAIL, u"replaced");
    expect_error([&] { (void)list.length(); }, E_FAIL, u"replaced");
    // Here the parent is current and the child is stale, so the check on the argument is what
    // refuses the call.
    expect_error([&] { doc.document_element().append_child(b); }, E_FAIL, u"replaced");
    EXPECT_EQ(doc.xml(), u"<x><y/><z/></x>\r\n");
}

}  // namespace
