// The in-memory recordset behind _Recordset, Fields and Field: columns, rows
// of variants, the open/closed state and the current position. Plain C++: it
// throws automation::Error (recordset/errors.h and automation/error.h), and the
// interface objects in recordset.cc guard every call.
//
// Rows are stored row-major in one vector of variants, one per column per row,
// so a row costs 24 bytes per column plus what its texts hold. Columns can only
// be appended while closed and closing drops every row, so the stride never
// changes under existing rows; no column is ever removed, so a column index
// stays valid for the life of the store.
//
// Position: -1 is BOF, 0..rows-1 a row, rows is EOF. A recordset without rows
// is both BOF and EOF.
//
// Thread-safety: one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "automation/raii.h"

namespace recordset::detail {

struct Column {
    std::u16string name;
    LONG type;
    LONG defined_size;
    LONG attributes;
    VARTYPE storage;  // what Value put converts to; VT_VARIANT: kept as given
};

class Store {
  public:
    // ---- Columns (any state) ----
    std::size_t column_count() const noexcept { return columns_.size(); }
    // REQUIRES: i < column_count().
    const Column& column(std::size_t i) const { return columns_[i]; }
    // Appends a column. Throws 3219 when open, 3367 for an exact duplicate name,
    // 3001 for an unknown type, a negative size or a given value.
    void append(std::u16string_view name, LONG type, LONG defined_size, LONG attributes,
                const VARIANT& value);
    // The column that `index` names (text) or counts (anything else). Throws 3265.
    std::size_t find(const VARIANT& index) const;

    // ---- State ----
    bool is_open() const noexcept { return open_; }
    // Throws 3705 when open, 3251 for a source or a connection given.
    void open(const VARIANT& source, const VARIANT& connection);
    // Drops every row. Throws 3704 when closed.
    void close();

    // ---- Position (each throws 3704 when closed) ----
    bool eof() const;
    bool bof() const;
    std::size_t record_count() const;
    void move_first();
    void move_next();      // 3021 at EOF
    void move_previous();  // 3021 at BOF
    void move_last();
    // A new row of Nulls at the end, made current; with a field and a value, that
    // value is set (nothing is added when either is refused).
    void add_new(const VARIANT& field_list, const VARIANT& values);
    // Completes the current row (3021 without one), optionally setting one value first.
    void update(const VARIANT& fields, const VARIANT& values);

    // ---- Values of the current row (3704 closed, 3021 without a current row) ----
    // REQUIRES: column < column_count().
    automation::Variant value(std::size_t column) const;
    void set_value(std::size_t column, const VARIANT& value);

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::u16string_view s) const noexcept {
            return std::hash<std::u16string_view>{}(s);
        }
    };
    using NameIndex = std::unordered_map<std::u16string, std::size_t, Hash, std::equal_to<>>;

    void require_open() const;
    std::size_t current_row() const;
    // `value` as column `c` stores it; throws 3421 when it cannot.
    automation::Variant coerce(std::size_t c, const VARIANT& value) const;
    // The column and the converted value of a (field, value) pair of AddNew or Update;
    // false when both are unspecified.
    bool resolve_pair(const VARIANT& field, const VARIANT& value, std::size_t& column,
                      automation::Variant& converted) const;

    std::vector<Column> columns_;
    NameIndex exact_;   // name -> its column
    NameIndex folded_;  // ASCII-lowercased name -> the first column with it
    bool open_ = false;
    std::vector<automation::Variant> cells_;  // rows_ * columns_.size(), row-major
    std::size_t rows_ = 0;
    std::ptrdiff_t position_ = 0;
};

}  // namespace recordset::detail
