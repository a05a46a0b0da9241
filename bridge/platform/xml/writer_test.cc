// The streaming writer against the document: the same tree, built both ways,
// must give the same text, byte for byte.
#include "xml/writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "automation/error.h"
#include "xml/document.h"

namespace xml {
namespace {

// One step of building a tree: open an element, a leaf with text, or close.
struct Step {
    enum Kind { start, leaf, end } kind;
    std::u16string name;
    // Read for a leaf only; an end step uses neither this nor the name.
    std::u16string text;
};

// Steps must balance: an end with nothing open would pop an empty vector. The open elements form a
// stack whose last entry is the parent of the next node.
std::string with_document(const std::vector<Step>& steps) {
    Document doc;
    std::vector<Node> open;
    for (const Step& s : steps) {
        if (s.kind == Step::end) {
            open.pop_back();
            continue;
        }
        Node e = doc.create_element(s.name);
        // With nothing open the element becomes the document element, so a tree may also consist
        // of a single leaf.
        if (open.empty())
            doc.append_child(e);
        else
            open.back().append_child(e);
        // A leaf is complete at once and is not pushed, so no end step follows it. Its text is set
        // even when empty, as the writer's leaf also receives it.
        if (s.kind == Step::leaf)
            e.set_text(s.text);
        else
            open.push_back(e);
    }
    return doc.xml_utf8();
}

std::string with_writer(const std::vector<Step>& steps) {
    Writer w;
    for (const Step& s : steps) {
        if (s.kind == Step::start) w.start(s.name);
        if (s.kind == Step::leaf) w.leaf(s.name, s.text);
        if (s.kind == Step::end) w.end();
    }
    // Copied into a string while the writer, a local, still exists.
    return std::string(w.text());
}

// The same, each name looked up once and written by its tag from then on.
std::string with_tags(const std::vector<Step>& steps) {
    // Tags come from this writer's tag(), so the map is made anew with each writer and never
    // shared between runs.
    Writer w;
    std::map<std::u16string, Writer::Tag> tags;
    auto tag = [&](const std::u16string& name) {
        auto it = tags.find(name);
        // The find comes first because emplace would evaluate w.tag(name) on every call. In the
        // case with names of one length, BB is written three times but looked up once.
        if (it == tags.end()) it = tags.emplace(name, w.tag(name)).first;
        return it->second;
    };
    for (const Step& s : steps) {
        if (s.kind == Step::start) w.start(tag(s.name));
        if (s.kind == Step::leaf) w.leaf(tag(s.name), s.text);
        if (s.kind == Step::end) w.end();
    }
    return std::string(w.text());
}

// The same, each text of one byte per character handed over as its Latin-1 bytes.
std::string with_latin1(const std::vector<Step>& steps) {
    Writer w;
    for (const Step& s : steps) {
        if (s.kind == Step::start) w.start(s.name);
        if (s.kind == Step::end) w.end();
        if (s.kind != Step::leaf) continue;
        std::string bytes;
        // The cast keeps only the low byte of a wider character. That does no harm, as the bytes
        // are used only if the check below finds every character within 0xFF.
        for (char16_t c : s.text) bytes += static_cast<char>(c);
        bool fits = true;
        for (char16_t c : s.text) fits = fits && c <= 0xFF;
        if (fits)
            w.leaf_latin1(w.tag(s.name), bytes);
        else
            w.leaf(s.name, s.text);
    }
    return std::string(w.text());
}

TEST(Writer, WritesWhatTheDocumentSerialises) {
    // The emoji's two surrogates stand at indexes 4095 and 4096, so a block of 4096 units ends
    // between them and the pair must still come out as one character.
    const std::u16string long_text = std::u16string(4095, u'x') + u"\U0001F600" + u"&tail";
    // A high and a low surrogate with a letter between them, so neither has a partner.
    const std::u16string lone_surrogates = {u'a', char16_t(0xD800), u'b', char16_t(0xDC00)};
    std::u16string three_blocks;
    // Every seventh round adds four units to be escaped or kept, the others three: 429 × 4 + 2571
    // × 3 = 9429 units, which is more than two blocks of 4096 and less than three.
    for (int i = 0; i < 3000; ++i) three_blocks += i % 7 == 0 ? u"<&>\n" : u"ab\u00e9";
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"nested records",
         {{Step::start, u"REQUEST", {}},
          {Step::start, u"STOCK", {}},
          {Step::leaf, u"ICODE", u"A1"},
          {Step::leaf, u"NAME", u"Smith & Sons <x> \"q\""},
          {Step::end, {}, {}},
          {Step::start, u"STOCK", {}},
          {Step::leaf, u"ICODE", u"A2"},
          {Step::end, {}, {}},
          {Step::end, {}, {}}}},
        {"empty text and empty elements",
         {{Step::start, u"R", {}},
          {Step::leaf, u"A", u""},
          {Step::start, u"B", {}},
          {Step::end, {}, {}},
          {Step::end, {}, {}}}},
        {"document element without children", {{Step::start, u"REQUEST", {}}, {Step::end, {}, {}}}},
        {"document element as a leaf", {{Step::leaf, u"COUNT", u"12"}}},
        {"Latin-1 beyond ASCII, escapes and a long text",
         {{Step::start, u"R", {}},
          {Step::leaf, u"T", u"\u00ff caf\u00e9 \u00a0 <&> \"q\" \r\n"},
          {Step::leaf, u"L", std::u16string(9000, u'\u00e9') + u"&"},
          {Step::end, {}, {}}}},
        {"carriage return, tab, line feed, non-ASCII",
         {{Step::start, u"R", {}},
          {Step::leaf, u"T", u"a\r\nb\tc \u00e9\u4e2d"},
          {Step::end, {}, {}}}},
        {"unpaired surrogates",
         {{Step::start, u"R", {}}, {Step::leaf, u"T", lone_surrogates}, {Step::end, {}, {}}}},
        {"a pair across the block boundary",
         {{Step::start, u"R", {}}, {Step::leaf, u"T", long_text}, {Step::end, {}, {}}}},
        {"escapes across three blocks",
         {{Step::start, u"R", {}}, {Step::leaf, u"T", three_blocks}, {Step::end, {}, {}}}},
        {"names of one length in changing order",
         {{Step::start, u"RR", {}},
          {Step::leaf, u"AA", u"1"},
          {Step::leaf, u"BB", u"2"},
          {Step::leaf, u"BB", u"3"},
          {Step::leaf, u"AA", u"4"},
          {Step::start, u"CC", {}},
          {Step::leaf, u"BB", u""},
          {Step::leaf, u"RR", u"5"},
          {Step::end, {}, {}},
          {Step::start, u"AA", {}},
          {Step::end, {}, {}},
          {Step::end, {}, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The document's output is the reference for all three ways of writing, so a mismatch in
        // just one of them points to that entry point.
        const std::string expected = with_document(c.steps);
        EXPECT_EQ(with_writer(c.steps), expected);
        EXPECT_EQ(with_tags(c.steps), expected);
        EXPECT_EQ(with_latin1(c.steps), expected);
    }
}

// The text read part way is the document so far; writing goes on after it.
TEST(Writer, TheTextSoFarIsAPrefixOfTheWhole) {
    Writer w;
    w.start(u"REQUEST");
    w.leaf(u"A", u"x & y");
    // Copied, because the writer goes on and the text read so far is needed again for both later
    // comparisons.
    const std::string part(w.text());
    EXPECT_EQ(part, "<REQUEST><A>x &amp; y</A>");
    w.start(u"B");
    // The start tag has no closing bracket yet: it is written once the next step shows that B has
    // content, here the first C.
    EXPECT_EQ(w.text(), part + "<B");
    // Each leaf gives 17 bytes, 34000 in all, so the writer has to carry the earlier text along
    // while it grows.
    for (int i = 0; i < 2000; ++i) w.leaf(u"C", u"0123456789");
    w.end();
    w.end();
    std::string whole = part + "<B>";
    for (int i = 0; i < 2000; ++i) whole += "<C>0123456789</C>";
    // The line end comes with the end of the document element, which is why neither of the partial
    // texts above has one.
    EXPECT_EQ(w.text(), whole + "</B></REQUEST>\r\n");
}

TEST(Writer, RefusesWhatTheDocumentRefuses) {
    const struct {
        const char* name;
        std::function<void(Writer&)> steps;
    } cases[] = {
        {"not a name", [](Writer& w) { w.start(u"1A"); }},
        {"a tag of not a name", [](Writer& w) { w.tag(u"A<"); }},
        {"a name with a blank", [](Writer& w) { w.leaf(u"A B", u"x"); }},
        {"a second document element",
         [](Writer& w) {
             w.start(u"A");
             w.end();
             w.start(u"B");
         }},
        {"a second document element as a leaf",
         [](Writer& w) {
             // A leaf at the top opens and closes the document element in one step, so the next
             // leaf has no place to go.
             w.leaf(u"A", u"x");
             w.leaf(u"B", u"y");
         }},
        {"end without an open element", [](Writer& w) { w.end(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh writer for each case, so that what one refused step leaves behind cannot affect
        // the next.
        Writer w;
        try {
            c.steps(w);
            // Reached only when no step threw. It records the failure without ending the test, so
            // the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const automation::Error& e) {
            EXPECT_EQ(e.hr(), E_FAIL);
        }
    }
}

}  // namespace
}  // namespace xml
