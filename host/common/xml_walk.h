// One walk over an XML document with expat (no DTD is loaded, no entity is
// fetched) for the host's small readers of documents: a walk is a struct with
// open(name) and close(), and text(s, n) when it wants the character data;
// they are called in document order.
#pragma once

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <istream>
#include <string_view>

namespace host {

namespace xml_walk_detail {

template <class Walk>
XML_Parser parser_for(Walk& walk, const char* encoding) {
    XML_Parser parser = XML_ParserCreate(encoding);
    if (!parser) return nullptr;
    XML_SetUserData(parser, &walk);
    XML_SetElementHandler(
        parser,
        [](void* data, const XML_Char* name, const XML_Char**) {
            static_cast<Walk*>(data)->open(name);
        },
        [](void* data, const XML_Char*) { static_cast<Walk*>(data)->close(); });
    if constexpr (requires(Walk & w, const XML_Char* s, int n) { w.text(s, n); })
        XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* s, int n) {
            static_cast<Walk*>(data)->text(s, n);
        });
    return parser;
}

struct ParserFree {
    XML_Parser parser;
    ~ParserFree() { XML_ParserFree(parser); }
};

}  // namespace xml_walk_detail

// Walks `body`; whether it is a well-formed document (false when no parser could be
// made). `encoding` overrides what the document declares; nullptr: as it declares.
template <class Walk>
bool walk_xml(std::string_view body, Walk& walk, const char* encoding = nullptr) {
    XML_Parser parser = xml_walk_detail::parser_for(walk, encoding);
    if (!parser) return false;
    const xml_walk_detail::ParserFree free_it{parser};
    // expat takes an int length: a large body goes in pieces.
    constexpr std::size_t kPiece = INT_MAX / 2;
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(kPiece, body.size() - at);
        const bool last = at + n == body.size();
        if (XML_Parse(parser, body.data() + at, static_cast<int>(n), last) != XML_STATUS_OK)
            return false;
        at += n;
    } while (at < body.size());
    return true;
}

// Walks what `in` holds to its end, in pieces; false also when reading fails.
template <class Walk>
bool walk_xml(std::istream& in, Walk& walk, const char* encoding = nullptr) {
    XML_Parser parser = xml_walk_detail::parser_for(walk, encoding);
    if (!parser) return false;
    const xml_walk_detail::ParserFree free_it{parser};
    char buffer[65536];
    for (;;) {
        in.read(buffer, sizeof buffer);
        const bool last = !in;
        if (XML_Parse(parser, buffer, static_cast<int>(in.gcount()), last) != XML_STATUS_OK)
            return false;
        if (last) return !in.bad();
    }
}

}  // namespace host
