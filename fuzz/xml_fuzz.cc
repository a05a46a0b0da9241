// The XML document on any input: loadXML, then xml, the text and name of every
// node, getElementsByTagName for the names found, and a reparse of the output.
//
// The input is parsed twice: as bytes (load_xml_utf8, where a declaration may
// name the encoding) and as the text those bytes decode to (load_xml); valid
// UTF-8 without a declared encoding must give the same document both ways.
// For each document that parsed:
//  * xml() and xml_utf8() agree;
//  * getElementsByTagName(name) finds exactly the elements of that name that a
//    walk of the tree finds, in document order;
//  * the output parses again and serialises to the same text;
//  * the text of an element is trimmed at its end.
// Any broken property aborts, and so does anything the sanitizers catch.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "automation/text.h"
#include "xml/document.h"

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "xml_fuzz: %s\n", what);
        std::abort();
    }
}

// Walks the tree iteratively (pre-order, as document order is), reading every
// node's name and text, and collects the elements by name.
std::map<std::u16string, std::vector<xml::Node>> walk(const xml::Document& doc) {
    std::map<std::u16string, std::vector<xml::Node>> by_name;
    std::vector<std::pair<xml::NodeList, std::int32_t>> stack;
    (void)doc.as_node().node_name();
    stack.emplace_back(doc.as_node().child_nodes(), 0);
    while (!stack.empty()) {
        auto& [list, next] = stack.back();
        if (next >= list.length()) {
            stack.pop_back();
            continue;
        }
        const xml::Node node = list.item(next++);
        require(!node.is_null(), "a child inside the list's length is missing");
        const std::u16string name = node.node_name();
        const std::u16string text = node.text();
        // The text of an element never ends in white space (it is trimmed).
        if (node.type() == xml::NodeType::element && !text.empty()) {
            const char16_t last = text.back();
            require(last != u' ' && last != u'\t' && last != u'\n' && last != u'\r',
                    "an element's text ends in white space");
        }
        if (node.type() == xml::NodeType::element) by_name[name].push_back(node);
        xml::NodeList children = node.child_nodes();
        if (children.length() > 0) stack.emplace_back(children, 0);
    }
    return by_name;
}

void check(const xml::Document& doc) {
    const std::string utf8 = doc.xml_utf8();
    require(automation::to_utf8(doc.xml()) == utf8, "xml() and xml_utf8() differ");
    require(doc.document_element().is_null() == utf8.empty(), "empty output for a document");
    if (!doc.document_element().is_null()) (void)doc.document_element().text();

    const auto by_name = walk(doc);
    std::size_t searched = 0;
    for (const auto& [name, nodes] : by_name) {
        if (++searched > 32) break;
        const xml::NodeList found = doc.get_elements_by_tag_name(name);
        require(found.length() == static_cast<std::int32_t>(nodes.size()),
                "search count differs from the walk");
        for (std::size_t i = 0; i < nodes.size(); ++i)
            require(found.item(static_cast<std::int64_t>(i)) == nodes[i],
                    "search order differs from the walk");
        require(found.item(found.length()).is_null(), "an item past the end is not null");
        require(found.item(-1).is_null(), "item(-1) is not null");
    }

    if (utf8.empty()) return;
    xml::Document again;
    require(again.load_xml_utf8(utf8), "the output does not parse again");
    require(again.xml_utf8() == utf8, "the reparsed output serialises differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    xml::Document from_bytes;
    const bool bytes_parsed = from_bytes.load_xml_utf8(bytes);
    if (bytes_parsed)
        check(from_bytes);
    else
        require(from_bytes.document_element().is_null() && from_bytes.xml_utf8().empty(),
                "a failed parse left content");

    const std::u16string text = automation::from_utf8(bytes);
    xml::Document from_text;
    const bool text_parsed = from_text.load_xml(text);
    if (text_parsed)
        check(from_text);
    else
        require(from_text.xml().empty(), "a failed parse left content");

    // Valid UTF-8 without a declared encoding reads the same either way.
    if (automation::to_utf8(text) == bytes && bytes.find("encoding") == std::string_view::npos) {
        require(bytes_parsed == text_parsed, "bytes and their text parse differently");
        if (bytes_parsed)
            require(from_bytes.xml_utf8() == from_text.xml_utf8(), "bytes and their text differ");
    }
    return 0;
}
