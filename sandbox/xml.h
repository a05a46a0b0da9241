// A small element tree for the documents the sandbox receives, parsed with expat, and the
// escaping of the documents it writes. Server side only: nothing here is shared with the library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

// One element: its name, the character data directly inside it (whitespace included), and its
// child elements in document order. Attributes, comments and processing instructions are dropped.
struct XmlElement {
    std::string name;
    std::string text;
    std::vector<XmlElement> children;

    // The first child element named `child_name` (exact, case-sensitive), or nullptr.
    const XmlElement* child(std::string_view child_name) const;
};

// Outcome of parse_xml: `ok` with `root` filled, or `error` saying what is wrong and where.
struct XmlParse {
    bool ok = false;
    XmlElement root;
    std::string error;
};

// Deepest element nesting that parse_xml accepts; the protocol's documents are four levels deep.
inline constexpr std::size_t kMaxXmlDepth = 32;

// Parses a whole document (UTF-8 unless its declaration names another encoding expat knows).
// Refused with an error: text that is not well-formed, a document type declaration (so no entity
// can be declared, let alone expanded), and nesting deeper than kMaxXmlDepth. Never throws for bad
// input; throws std::bad_alloc only when memory runs out. Thread-safe (no shared state).
XmlParse parse_xml(std::string_view text);

// `text` (UTF-8) as element content that every XML reader gives back byte for byte: &, < and >
// as entity references, CR as &#13; (a raw CR would be read as a line feed), tab and line feed
// raw. What XML 1.0 cannot carry at all (other control characters, U+FFFE, U+FFFF, bytes that
// are not well-formed UTF-8) becomes U+FFFD, so that the document stays well-formed; no value
// that arrived through a parsed document holds such a character.
std::string xml_escape(std::string_view text);

}  // namespace sandbox
