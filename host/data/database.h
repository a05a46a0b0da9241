// Rows read from the shop's database (source.h), and the recordset the host
// fills from them.
//
// Values keep their type: integers give VT_I4 (VT_I8 beyond 32 bits), floating
// values VT_R8, exact numerics VT_DECIMAL, dates VT_DATE, booleans VT_BOOL,
// text VT_BSTR, NULL VT_NULL. A binary value (SQLite's BLOB) is refused,
// naming its column and row, since an upload sends text only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "automation/raii.h"
#include "recordset/recordset.h"

namespace host {

struct Cell {
    // `refused`: a value no upload can carry (NaN, infinity, a date out of
    // range); `text` says what it holds and why, in words of its own ("holds
    // NaN, which is not a number; ..."). A push refuses it, naming the row and
    // its key, if the upload reads its column; the recordset holds Null.
    enum class Type {
        null,
        integer,
        real,
        text,
        decimal,
        date,
        boolean,
        refused
    } type = Type::null;
    std::int64_t integer = 0;  // integer; boolean: 0 or 1
    double real = 0;           // real; date: the platform's DATE (days since 1899-12-30)
    DECIMAL decimal{};         // decimal
    std::string text;          // text, UTF-8; refused: why
};

// A refused cell ("holds NaN, which is not a number; ...").
Cell refused_cell(std::string why);
// A floating value: NaN and the infinities are refused.
Cell real_cell(double value);

struct Table {
    std::vector<std::string> columns;  // as the query names them (made unique)
    std::vector<std::string> given;    // as the query names them, a repeat kept (empty: columns)
    std::vector<std::vector<Cell>> rows;
};

// The rows of a query as they are read: `columns` once (the names as the
// query gives them), then `row` for each row, in order.
struct RowSink {
    std::function<void(const std::vector<std::string>& names)> columns;
    std::function<void(std::vector<Cell>& row)> row;
};

// A table of every row `read` hands to its sink (names made unique).
Table collect_rows(const std::function<void(const RowSink&)>& read);

// Column names as a query gives them, made unique (the recordset refuses two
// columns of one name): a repeated name gets "_2", "_3", ...; an empty one "column<n>".
std::vector<std::string> unique_column_names(std::vector<std::string> names);

// The value as the recordset holds it.
automation::Variant value_of(const Cell& cell);

// Exact decimal text ("-12.50", "3", ".5"; no exponent) as a DECIMAL that
// keeps its scale; nullopt for text that is not one or does not fit 96 bits
// and a scale of 28. Never passes through a double, and ignores the locale.
std::optional<DECIMAL> decimal_from_text(std::string_view text);

// A date and time as the platform's DATE; nullopt for a day that does not exist.
std::optional<double> date_value(int year, int month, int day, int hour, int minute, double second);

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
