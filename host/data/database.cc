#include "data/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <set>

#include "automation/text.h"
#include "common/failure.h"

namespace host {

namespace fs = std::filesystem;
using automation::Bstr;
using automation::ComPtr;
using automation::Variant;
using recordset::_Recordset;

namespace {

struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct Finalize {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

bool only_blanks_and_semicolons(const char* p) {
    for (; p && *p; ++p)
        if (*p != ';' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return false;
    return true;
}

// Column names as the query gives them, made unique (the recordset refuses two
// columns of one name): a repeated name gets "_2", "_3", ...; an empty one "column<n>".
std::vector<std::string> unique_names(std::vector<std::string> names) {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string base = names[i].empty() ? "column" + std::to_string(i + 1) : names[i];
        std::string name = base;
        for (int n = 2; seen.count(name); ++n) name = base + "_" + std::to_string(n);
        seen.insert(name);
        names[i] = name;
    }
    return names;
}

Variant unspecified() {
    Variant v;
    v.get().vt = VT_ERROR;
    v.get().scode = DISP_E_PARAMNOTFOUND;
    return v;
}

Variant value_of(const Cell& c) {
    switch (c.type) {
        case Cell::Type::null:
            return Variant::null();
        case Cell::Type::integer:
            if (c.integer >= std::numeric_limits<LONG>::min() &&
                c.integer <= std::numeric_limits<LONG>::max())
                return Variant::from_i4(static_cast<LONG>(c.integer));
            return Variant::from_i8(c.integer);
        case Cell::Type::real:
            return Variant::from_r8(c.real);
        case Cell::Type::text:
            return Variant::from(automation::from_utf8(c.text));
    }
    return Variant::null();
}

struct ColumnType {
    LONG type;
    LONG size;
};

ColumnType column_type(const Table& t, std::size_t col) {
    bool any_int = false, any_real = false, any_text = false, wide_int = false;
    std::size_t longest = 1;
    for (const auto& row : t.rows) {
        const Cell& c = row[col];
        switch (c.type) {
            case Cell::Type::null:
                break;
            case Cell::Type::integer:
                any_int = true;
                if (c.integer < std::numeric_limits<LONG>::min() ||
                    c.integer > std::numeric_limits<LONG>::max())
                    wide_int = true;
                break;
            case Cell::Type::real:
                any_real = true;
                break;
            case Cell::Type::text:
                any_text = true;
                longest = std::max(longest, automation::from_utf8(c.text).size());
                break;
        }
    }
    const int classes = int(any_int) + int(any_real) + int(any_text);
    if (classes > 1) return {recordset::adVariant, 16};
    if (any_int)
        return wide_int ? ColumnType{recordset::adBigInt, 8} : ColumnType{recordset::adInteger, 4};
    if (any_real) return {recordset::adDouble, 8};
    return {recordset::adVarWChar, static_cast<LONG>(std::min<std::size_t>(longest, 0x7FFFFFFF))};
}

}  // namespace

Table read_table(const fs::path& database, const std::string& query, const std::string& hint) {
    std::error_code ec;
    if (!fs::is_regular_file(database, ec))
        throw usage_error("no such database: " + database.string());
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, CloseDb> db(raw);
    if (rc != SQLITE_OK)
        throw usage_error("cannot open " + database.string() + ": " +
                          (raw ? sqlite3_errmsg(raw) : "out of memory"));

    sqlite3_stmt* st_raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db.get(), query.c_str(), static_cast<int>(query.size()) + 1, &st_raw,
                           &tail) != SQLITE_OK) {
        // A file that is not a database is as wrong an argument as one that is missing.
        if (sqlite3_errcode(db.get()) == SQLITE_NOTADB)
            throw usage_error(database.string() + " is not a SQLite database");
        throw run_error("query failed on " + database.string() + ": " + sqlite3_errmsg(db.get()) +
                        hint);
    }
    std::unique_ptr<sqlite3_stmt, Finalize> st(st_raw);
    if (!st) throw run_error("the query holds no statement");
    if (!only_blanks_and_semicolons(tail))
        throw run_error("the query must be one statement; more follow it");
    if (!sqlite3_stmt_readonly(st.get()))
        throw run_error("the query must only read (a SELECT statement)");

    Table t;
    const int n = sqlite3_column_count(st.get());
    if (n == 0) throw run_error("the query returns no columns");
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(st.get(), i);
        names.emplace_back(name ? name : "");
    }
    t.columns = unique_names(std::move(names));

    for (;;) {
        const int step = sqlite3_step(st.get());
        if (step == SQLITE_DONE) break;
        if (step != SQLITE_ROW)
            throw run_error("query failed on " + database.string() + ": " +
                            sqlite3_errmsg(db.get()));
        std::vector<Cell> row(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            Cell& c = row[static_cast<std::size_t>(i)];
            switch (sqlite3_column_type(st.get(), i)) {
                case SQLITE_INTEGER:
                    c.type = Cell::Type::integer;
                    c.integer = sqlite3_column_int64(st.get(), i);
                    break;
                case SQLITE_FLOAT:
                    c.type = Cell::Type::real;
                    c.real = sqlite3_column_double(st.get(), i);
                    break;
                case SQLITE_TEXT: {
                    c.type = Cell::Type::text;
                    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), i));
                    c.text.assign(p ? p : "",
                                  static_cast<std::size_t>(sqlite3_column_bytes(st.get(), i)));
                    break;
                }
                case SQLITE_BLOB:
                    throw run_error("column '" + t.columns[static_cast<std::size_t>(i)] +
                                    "' holds a BLOB (row " + std::to_string(t.rows.size() + 1) +
                                    "), which cannot be sent; select it as text or leave it out");
                default:
                    c.type = Cell::Type::null;
                    break;
            }
        }
        t.rows.push_back(std::move(row));
    }
    return t;
}

ComPtr<_Recordset> make_recordset(const Table& table) {
    std::vector<std::size_t> all(table.rows.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    return make_recordset(table, all);
}

ComPtr<_Recordset> make_recordset(const Table& table, std::span<const std::size_t> rows) {
    ComPtr<_Recordset> rs;
    check(recordset::create_recordset(rs.put()), "creating a recordset");
    ComPtr<recordset::Fields> fields;
    check(rs->get_Fields(fields.put()), "reading the recordset's columns");
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        const ColumnType ct = column_type(table, i);
        Bstr name(automation::from_utf8(table.columns[i]));
        check(fields->Append(name.get(), ct.type, ct.size, recordset::adFldIsNullable,
                             unspecified().get()),
              "adding column '" + table.columns[i] + "'");
    }
    check(rs->Open(unspecified().get(), unspecified().get(), recordset::adOpenUnspecified,
                   recordset::adLockUnspecified, recordset::adCmdUnspecified),
          "opening the recordset");
    for (const std::size_t index : rows) {
        const auto& row = table.rows[index];
        check(rs->AddNew(unspecified().get(), unspecified().get()), "adding a row");
        for (std::size_t i = 0; i < row.size(); ++i) {
            ComPtr<recordset::Field> field;
            check(fields->get_Item(Variant::from_i4(static_cast<LONG>(i)).get(), field.put()),
                  "finding column '" + table.columns[i] + "'");
            check(field->put_Value(value_of(row[i]).get()),
                  "storing a value of column '" + table.columns[i] + "'");
        }
    }
    check(rs->MoveFirst(), "moving to the first row");
    return rs;
}

}  // namespace host
