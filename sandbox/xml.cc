/*
 * Reads XML into a tree of XmlElement and escapes text for writing XML. parse_xml drives expat,
 * whose callbacks share one ParseState: on_start adds an element and pushes it on `open`, on_text
 * fills the innermost one and on_end pops it. Attributes are dropped. A callback that refuses the
 * input records its reason through stop_with, and parse_xml turns that into the error of the
 * result.
 */
#include "xml.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <string>

namespace sandbox {

// Looks at direct children only and returns the first match. The pointer refers into `children`,
// so it lapses when that vector grows or goes away.
const XmlElement* XmlElement::child(std::string_view child_name) const {
    for (const XmlElement& c : children) {
        if (c.name == child_name) return &c;
    }
    return nullptr;
}

namespace {

struct ParseState {
    XML_Parser parser = nullptr;
    XmlElement* root = nullptr;
    bool have_root = false;
    // Open elements, outermost first. Only the innermost element's parent ever grows, and the
    // pointers below it stay valid because their own parents are not appended to while they are
    // open.
    std::vector<XmlElement*> open;
    std::string error;
};

// Keeps the first reason, since expat may still deliver a callback after being stopped. XML_FALSE
// makes the stop final, so XML_Parse returns an error.
void stop_with(ParseState& st, std::string why) {
    if (st.error.empty()) st.error = std::move(why);
    XML_StopParser(st.parser, XML_FALSE);
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** /*attributes*/) {
    auto& st = *static_cast<ParseState*>(data);
    // Tested before the push: with a limit of 3, the third level finds 2 open elements and passes,
    // the fourth finds 3 and is refused. This also bounds recursion over the tree, such as its
    // destruction.
    if (st.open.size() >= kMaxXmlDepth) {
        stop_with(st, "elements nested deeper than " + std::to_string(kMaxXmlDepth) + " levels");
        return;
    }
    XmlElement* element;
    if (st.open.empty()) {
        st.have_root = true;
        element = st.root;
    } else {
        element = &st.open.back()->children.emplace_back();
    }
    element->name = name;
    st.open.push_back(element);
}

void XMLCALL on_end(void* data, const XML_Char* /*name*/) {
    auto& st = *static_cast<ParseState*>(data);
    // An empty element refused by on_start can still get its end event here and pop its parent
    // instead; that does no harm, as the parse has already failed.
    if (!st.open.empty()) st.open.pop_back();
}

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
    auto& st = *static_cast<ParseState*>(data);
    // expat may deliver one run of text in several pieces, so it is appended. Text around a child
    // is joined: in <a>x<b/>y</a>, a gets "xy". `s` is not NUL-terminated.
    if (!st.open.empty()) st.open.back()->text.append(s, static_cast<std::size_t>(len));
}

// Stopping at the start of the declaration means that no entity it declares is ever defined or
// expanded.
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    stop_with(*static_cast<ParseState*>(data), "document type declarations are not accepted");
}

}  // namespace

XmlParse parse_xml(std::string_view text) {
    XmlParse result;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) throw std::bad_alloc();
    ParseState st;
    st.parser = parser;
    st.root = &result.root;
    XML_SetUserData(parser, &st);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    XML_SetStartDoctypeDeclHandler(parser, on_doctype);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

    // expat takes an int length: feed large bodies in pieces.
    constexpr std::size_t kChunk = 1 << 24;
    bool ok = true;
    std::size_t pos = 0;
    // The body runs at least once, so empty input also reaches expat and is reported as an error.
    // For 20,000,000 bytes the pieces are 16,777,216 and 3,222,784; only the second is marked
    // last, which makes expat check that the document is complete.
    do {
        const std::size_t n = std::min(kChunk, text.size() - pos);
        const bool last = pos + n == text.size();
        if (XML_Parse(parser, text.data() + pos, static_cast<int>(n),
                      last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
            ok = false;
            break;
        }
        pos += n;
    } while (pos < text.size());

    if (!ok) {
        // Position and error code must be read before the parser is freed. After a stop expat's
        // own message only says that parsing was aborted, so st.error goes first.
        const auto line = XML_GetCurrentLineNumber(parser);
        const auto column = XML_GetCurrentColumnNumber(parser);
        std::string why = !st.error.empty() ? st.error : XML_ErrorString(XML_GetErrorCode(parser));
        result.error = "not a well-formed document: line " + std::to_string(line) + ", column " +
                       std::to_string(column) + ": " + why;
    } else if (!st.have_root) {
        result.error = "not a well-formed document: no element";
    } else {
        result.ok = true;
    }
    XML_ParserFree(parser);
    // Discards the partly built tree, so a failed parse exposes no half-read data.
    if (!result.ok) result.root = XmlElement{};
    return result;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` whose character XML text may
// hold, or 0 when there is none (bad or cut sequence, surrogate, U+FFFE, U+FFFF).
std::size_t xml_char_length(std::string_view s) {
    // `s` must not be empty, as b(0) is read unchecked. tail() tests the size first, so a sequence
    // cut off at the end yields 0.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const auto tail = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms.
    if (c < 0xC2) return 0;
    if (c < 0xE0) return tail(1) ? 2 : 0;
    if (c < 0xF0) {
        if (!tail(1) || !tail(2)) return 0;
        // E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC, length 3. ED A0 80 gives the surrogate
        // 0xD800 and is refused, and a result below 0x800 is an overlong form.
        const unsigned cp = (c & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
        return 3;
    }
    if (c < 0xF5) {
        if (!tail(1) || !tail(2) || !tail(3)) return 0;
        const unsigned cp =
            (c & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu);
        return cp >= 0x10000 && cp <= 0x10FFFF ? 4 : 0;
    }
    return 0;
}

}  // namespace

// Meant for element content: quotes are left as they are, so the result does not suit an attribute
// value. `continue` inside the switch moves on to the next character of the loop.
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        switch (c) {
            case '&':
                out += "&amp;";
                ++i;
                continue;
            case '<':
                out += "&lt;";
                ++i;
                continue;
            case '>':
                out += "&gt;";
                ++i;
                continue;
            case '\r':
                // A raw CR would reach the reader as a line feed (XML normalises line ends).
                out += "&#13;";
                ++i;
                continue;
            case '\t':
            case '\n':
                out += c;
                ++i;
                continue;
            default:
                break;
        }
        // Tab, LF and CR were handled above, so what is left below 0x20 is not allowed in XML 1.0.
        // xml_char_length would accept it as ASCII, hence the separate test.
        const std::size_t n =
            static_cast<unsigned char>(c) < 0x20 ? 0 : xml_char_length(text.substr(i));
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD: XML 1.0 has no way to carry this byte
            // Advances one byte only, so a valid character after a broken sequence survives: E2 82
            // 41 becomes two U+FFFD and then "A".
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

}  // namespace sandbox
