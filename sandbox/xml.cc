#include "xml.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <string>

namespace sandbox {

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

void stop_with(ParseState& st, std::string why) {
    if (st.error.empty()) st.error = std::move(why);
    XML_StopParser(st.parser, XML_FALSE);
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** /*attributes*/) {
    auto& st = *static_cast<ParseState*>(data);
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
    if (!st.open.empty()) st.open.pop_back();
}

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
    auto& st = *static_cast<ParseState*>(data);
    if (!st.open.empty()) st.open.back()->text.append(s, static_cast<std::size_t>(len));
}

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
    if (!result.ok) result.root = XmlElement{};
    return result;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace sandbox
