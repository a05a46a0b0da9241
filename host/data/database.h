// Rows from SQLite, and the recordset the host fills from them.
//
// Values keep their SQLite storage class: INTEGER gives VT_I4 (VT_I8 beyond
// 32 bits), REAL VT_R8, TEXT VT_BSTR, NULL VT_NULL. A BLOB is refused, naming
// its column and row, since an upload sends text only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "automation/raii.h"
#include "recordset/recordset.h"

namespace host {

struct Cell {
    enum class Type { null, integer, real, text } type = Type::null;
    std::int64_t integer = 0;
    double real = 0;
    std::string text;  // UTF-8
};

struct Table {
    std::vector<std::string> columns;  // as the query names them (made unique)
    std::vector<std::vector<Cell>> rows;
};

// Runs one SELECT statement on the database, opened read-only. Throws
// usage_error when the file does not exist or is not a database, run_error
// for an SQL error (its message followed by `hint`), a statement that writes,
// more than one statement, or a BLOB value.
Table read_table(const std::filesystem::path& database, const std::string& query,
                 const std::string& hint = {});

// A new open recordset holding the table, standing on its first row. Each
// column is appended with adFldIsNullable and a type by what it holds:
// adInteger / adBigInt for integers, adDouble for reals, adVarWChar for text
// (and for a column that holds only Null), adVariant for a column that mixes
// storage classes, so that every value keeps its own type.
// Throws run_error when the recordset refuses a step.
automation::ComPtr<recordset::_Recordset> make_recordset(const Table& table);
// The same for the given rows of the table only (column types still by the whole table).
automation::ComPtr<recordset::_Recordset> make_recordset(const Table& table,
                                                         std::span<const std::size_t> rows);

}  // namespace host
