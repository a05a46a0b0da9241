// The record elements of a document as a real XML parser (expat) reads them: each child of the
// document element, with its children's names and texts. For the tests that check what a
// program sent or received.
#pragma once

#include <expat.h>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace test_xml {

struct Record {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;  // in document order
    bool operator==(const Record&) const = default;

    // The fields by name (the last of a name given twice).
    std::map<std::string, std::string> values() const { return {fields.begin(), fields.end()}; }
};

inline void PrintTo(const Record& r, std::ostream* os) {
    *os << r.name << "{";
    for (const auto& [k, v] : r.fields) *os << k << "=" << v << " ";
    *os << "}";
}

// The records of `xml`, read as UTF-8; a failure of the test when it is not well formed.
inline std::vector<Record> records_of(const std::string& xml) {
    struct Walk {
        std::vector<Record> records;
        int depth = 0;
        std::string text;
    } w;
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetUserData(p, &w);
    XML_SetElementHandler(
        p,
        [](void* d, const XML_Char* name, const XML_Char**) {
            auto* w = static_cast<Walk*>(d);
            if (++w->depth == 2) w->records.push_back(Record{name, {}});
            if (w->depth == 3) {
                w->text.clear();
                w->records.back().fields.emplace_back(name, "");
            }
        },
        [](void* d, const XML_Char*) {
            auto* w = static_cast<Walk*>(d);
            if (w->depth-- == 3) w->records.back().fields.back().second = w->text;
        });
    XML_SetCharacterDataHandler(p, [](void* d, const XML_Char* s, int len) {
        auto* w = static_cast<Walk*>(d);
        if (w->depth >= 3) w->text.append(s, static_cast<std::size_t>(len));
    });
    const bool ok = XML_Parse(p, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    EXPECT_TRUE(ok) << "not well-formed: " << xml.substr(0, 2000);
    return w.records;
}

}  // namespace test_xml
