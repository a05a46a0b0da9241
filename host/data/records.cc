/*
 * Copies a COM recordset into plain UTF-8 text rows, renders such rows as JSON, and picks a format
 * from a file name. read_records passes the result of each COM call to check, so a refused step
 * ends the read and no partial Records is returned. After that nothing depends on the recordset,
 * and to_json works on the copied rows alone.
 */
#include "data/records.h"

#include <nlohmann/json.hpp>

#include "automation/convert.h"
#include "automation/error.h"
#include "automation/raii.h"
#include "automation/text.h"
#include "common/failure.h"
#include "data/source.h"

namespace host {

namespace fs = std::filesystem;
using automation::Bstr;
using automation::ComPtr;
using automation::Variant;

Records read_records(recordset::_Recordset* rs) {
    Records out;
    ComPtr<recordset::Fields> fields;
    check(rs->get_Fields(fields.put()), "reading the columns");
    LONG count = 0;
    check(fields->get_Count(&count), "counting the columns");
    // The Field objects are fetched once and kept, because get_Value answers for the record the
    // recordset stands on; MoveNext below is what changes their values.
    std::vector<ComPtr<recordset::Field>> columns;
    for (LONG i = 0; i < count; ++i) {
        ComPtr<recordset::Field> field;
        check(fields->get_Item(Variant::from_i4(i).get(), field.put()), "reading a column");
        Bstr name;
        check(field->get_Name(name.put()), "reading a column name");
        out.columns.push_back(automation::to_utf8(name.view()));
        columns.push_back(std::move(field));
    }
    check(rs->MoveFirst(), "moving to the first record");
    for (;;) {
        VARIANT_BOOL eof = VARIANT_FALSE;
        check(rs->get_EOF(&eof), "reading the records");
        if (eof) break;
        std::vector<std::optional<std::string>> row;
        for (auto& field : columns) {
            Variant value;
            check(field->get_Value(value.put()), "reading a value");
            // Only VT_NULL becomes nullopt; an empty string goes through column_text and stays a
            // value of its own.
            if (value.vt() == VT_NULL) {
                row.emplace_back(std::nullopt);
            } else {
                try {
                    row.emplace_back(automation::to_utf8(automation::column_text(value.get())));
                } catch (const automation::Error& e) {
                    throw run_error(std::string("reading a value: ") + e.what(), e.hr());
                }
            }
        }
        out.rows.push_back(std::move(row));
        check(rs->MoveNext(), "moving to the next record");
    }
    return out;
}

std::string to_json(const Records& records) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& row : records.rows) {
        // ordered_json keeps keys in the order they are added, where plain json would sort them.
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        for (std::size_t i = 0; i < row.size(); ++i)
            object[records.columns[i]] =
                row[i] ? nlohmann::ordered_json(*row[i]) : nlohmann::ordered_json(nullptr);
        array.push_back(std::move(object));
    }
    // Text the server sent that is not valid UTF-8 has already become U+FFFD.
    return array.dump(2) + "\n";
}

// Only the last extension counts: "a.json.CSV" is CSV, while a file named just ".csv" has no
// extension and gives nullopt.
std::optional<Format> format_for(const fs::path& file) {
    const std::string ext = lower_ascii(file.extension().string());
    if (ext == ".csv") return Format::csv;
    if (ext == ".json") return Format::json;
    return std::nullopt;
}

}  // namespace host
