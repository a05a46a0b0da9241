// The reply-to-recordset conversion on any reply that parses.
//
// The recordset it returns is checked against what the document says, worked
// out here independently from the DOM: one record per child of the document
// element in document order; the columns are the distinct names of the
// children's children in first-met order (exact comparison); in each record a
// column holds the text of the last child of that name, or Null when there is
// none. The recordset is open and on its first record. A conversion that
// throws anything at all aborts: every reply that parsed must convert.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/oleauto.h"
#include "automation/raii.h"
#include "download/download.h"
#include "xml/document.h"

namespace {

using automation::Bstr;
using automation::ComPtr;
using automation::Variant;

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "convert_fuzz: %s\n", what);
        std::abort();
    }
}

void require_ok(HRESULT hr, const char* what) { require(SUCCEEDED(hr), what); }

struct Expected {
    std::vector<std::u16string> columns;
    std::vector<std::map<std::u16string, std::u16string>> records;  // column -> text
};

Expected expected_from(const xml::Document& doc) {
    Expected e;
    std::map<std::u16string, bool> seen;
    const xml::NodeList records = doc.document_element().child_nodes();
    for (std::int32_t i = 0; i < records.length(); ++i) {
        auto& record = e.records.emplace_back();
        const xml::NodeList values = records.item(i).child_nodes();
        for (std::int32_t j = 0; j < values.length(); ++j) {
            const xml::Node value = values.item(j);
            const std::u16string name = value.node_name();
            if (!seen[name]) {
                seen[name] = true;
                e.columns.push_back(name);
            }
            record[name] = value.text();  // the last of a name wins
        }
    }
    return e;
}

void check(const xml::Document& doc, recordset::_Recordset* rs) {
    const Expected e = expected_from(doc);
    LONG state = -1;
    require_ok(rs->get_State(&state), "State");
    require(state == recordset::adStateOpen, "the recordset is not open");
    LONG count = -1;
    require_ok(rs->get_RecordCount(&count), "RecordCount");
    require(count == static_cast<LONG>(e.records.size()),
            "one record per child of the document element");

    ComPtr<recordset::Fields> fields;
    require_ok(rs->get_Fields(fields.put()), "Fields");
    LONG columns = -1;
    require_ok(fields->get_Count(&columns), "Fields.Count");
    require(columns == static_cast<LONG>(e.columns.size()), "one column per distinct name");
    for (LONG c = 0; c < columns; ++c) {
        ComPtr<recordset::Field> field;
        Variant index = Variant::from_i4(c);
        require_ok(fields->get_Item(index.get(), field.put()), "Fields.Item by position");
        Bstr name;
        require_ok(field->get_Name(name.put()), "Field.Name");
        require(name.view() == e.columns[static_cast<std::size_t>(c)],
                "columns in first-met order");
        LONG type = 0, size = 0, attributes = 0;
        field->get_Type(&type);
        field->get_DefinedSize(&size);
        field->get_Attributes(&attributes);
        require(
            type == recordset::adVarChar && size == 300 && attributes == recordset::adFldIsNullable,
            "column type adVarChar(300), nullable");
    }

    VARIANT_BOOL eof = VARIANT_FALSE;
    for (const auto& record : e.records) {
        require_ok(rs->get_EOF(&eof), "EOF");
        require(eof == VARIANT_FALSE, "fewer records than expected");
        for (LONG c = 0; c < columns; ++c) {
            ComPtr<recordset::Field> field;
            Variant index = Variant::from_i4(c);
            require_ok(fields->get_Item(index.get(), field.put()), "Fields.Item");
            Variant value;
            require_ok(field->get_Value(value.put()), "Field.Value");
            const auto it = record.find(e.columns[static_cast<std::size_t>(c)]);
            if (it == record.end()) {
                require(value.vt() == VT_NULL, "a column without a field node is not Null");
            } else {
                require(value.vt() == VT_BSTR, "a value is not text");
                require(automation::bstr_view(value.get().bstrVal) == it->second,
                        "a value differs from the text");
            }
        }
        require_ok(rs->MoveNext(), "MoveNext");
    }
    require_ok(rs->get_EOF(&eof), "EOF at the end");
    require(eof == VARIANT_TRUE, "more records than expected");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    xml::Document doc;
    if (!doc.load_xml_utf8(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
    ComPtr<recordset::_Recordset> rs;
    try {
        rs = download::to_recordset(doc);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "convert_fuzz: the conversion failed: %s\n", e.what());
        std::abort();
    }
    require(static_cast<bool>(rs), "no recordset");
    check(doc, rs.get());
    return 0;
}
