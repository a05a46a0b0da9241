// The streaming writer against the document: the same tree, built both ways,
// must give the same text, byte for byte.
#include "xml/writer.h"

#include <gtest/gtest.h>

#include <functional>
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
    std::u16string text;
};

std::string with_document(const std::vector<Step>& steps) {
    Document doc;
    std::vector<Node> open;
    for (const Step& s : steps) {
        if (s.kind == Step::end) {
            open.pop_back();
            continue;
        }
        Node e = doc.create_element(s.name);
        if (open.empty())
            doc.append_child(e);
        else
            open.back().append_child(e);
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
    return w.text();
}

TEST(Writer, WritesWhatTheDocumentSerialises) {
    const std::u16string long_text = std::u16string(4095, u'x') + u"\U0001F600" + u"&tail";
    const std::u16string lone_surrogates = {u'a', char16_t(0xD800), u'b', char16_t(0xDC00)};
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
        {"carriage return, tab, line feed, non-ASCII",
         {{Step::start, u"R", {}},
          {Step::leaf, u"T", u"a\r\nb\tc \u00e9\u4e2d"},
          {Step::end, {}, {}}}},
        {"unpaired surrogates",
         {{Step::start, u"R", {}}, {Step::leaf, u"T", lone_surrogates}, {Step::end, {}, {}}}},
        {"a pair across the block boundary",
         {{Step::start, u"R", {}}, {Step::leaf, u"T", long_text}, {Step::end, {}, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(with_writer(c.steps), with_document(c.steps));
    }
}

TEST(Writer, RefusesWhatTheDocumentRefuses) {
    const struct {
        const char* name;
        std::function<void(Writer&)> steps;
    } cases[] = {
        {"not a name", [](Writer& w) { w.start(u"1A"); }},
        {"a name with a blank", [](Writer& w) { w.leaf(u"A B", u"x"); }},
        {"a second document element",
         [](Writer& w) {
             w.start(u"A");
             w.end();
             w.start(u"B");
         }},
        {"a second document element as a leaf",
         [](Writer& w) {
             w.leaf(u"A", u"x");
             w.leaf(u"B", u"y");
         }},
        {"end without an open element", [](Writer& w) { w.end(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Writer w;
        try {
            c.steps(w);
            ADD_FAILURE() << "no error";
        } catch (const automation::Error& e) {
            EXPECT_EQ(e.hr(), E_FAIL);
        }
    }
}

}  // namespace
}  // namespace xml
