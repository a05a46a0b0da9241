// The in-memory recordset behind _Recordset, Fields and Field: columns, rows
// of values, the open/closed state and the current position. Plain C++: it
// throws automation::Error (recordset/errors.h and automation/error.h), and the
// interface objects in recordset.cc guard every call.
//
// A row is a run of cells. A dense row holds the value of column c in its
// c-th cell: a row filled in column order (what a reply gives) is one cell per
// value, and reading it is an array read. A put beyond the end of a dense row
// fills the gap with Nulls when it is small (at most kMaxGap, see store.cc: a
// record that lacks a field or two); a larger gap makes the row sparse: pairs
// of cells (the column, its value) in column order, one pair per value that was
// put, found by a binary search. A value never put is Null and takes no cell
// in a sparse row, so memory grows with the values put, not rows x columns (a
// reply of N records with a name of its own each is N pairs, not N x N cells).
// The runs live in one vector of cells; the run that ends the vector (the last
// row's, while rows are added and filled in turn) grows in place, a run
// elsewhere that needs room moves to the end with room to spare, and the room
// it leaves is reclaimed once such dead cells outweigh the others.
// A cell is 16 bytes: Null, Empty, a text or any other value. A text of up to
// 15 bytes (most values of a reply: codes, numbers, dates) is held in the cell
// itself; a longer one (every value stored as VT_BSTR) lives in one arena of
// blocks owned by the store. Either way it takes one byte per character where
// every character fits (else UTF-16), so putting a text costs a copy and no
// allocation of its own, and dropping the rows frees a few blocks instead of
// one string per value; other values are variants kept in a side table. A text
// replaced by one that fits in the room of the old one is overwritten in place
// (what is left of that room, and the room of a text replaced by a longer one,
// becomes garbage), and the arena is compacted once the garbage outweighs the
// texts in use, so replacing values over and over keeps the memory bounded.
// Columns can only be appended while closed and closing drops every row; no column is ever removed,
// so a column index stays valid for the life of the store.
//
// Position: -1 is BOF, 0..rows-1 a row, rows is EOF. A recordset without rows
// is both BOF and EOF.
//
// Thread-safety: one thread at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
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

// Texts in blocks of bytes that never move; an offset names a text's first byte.
// A text every character of which fits in one byte (U+0000 to U+00FF, most of
// what recordsets hold) is kept as those bytes (Latin-1), any other as its
// UTF-16 units (at an even offset); each is turned into the platform's string
// when it is read.
class TextArena {
  public:
    // Copies n bytes into the arena and returns their offset (below 2^56: a cell
    // keeps it in 7 bytes); `even`: at an even offset. Throws std::bad_alloc.
    std::uint64_t add(const void* bytes, std::size_t n, bool even);
    unsigned char* at(std::uint64_t offset) {
        return blocks_[offset >> 32].data.get() + (offset & 0xFFFFFFFFu);
    }
    const unsigned char* at(std::uint64_t offset) const {
        return blocks_[offset >> 32].data.get() + (offset & 0xFFFFFFFFu);
    }
    // Bytes handed out so far (texts in use and garbage).
    std::size_t used() const noexcept { return used_; }
    void clear() noexcept;
    void swap(TextArena& o) noexcept;

  private:
    struct Block {
        std::unique_ptr<unsigned char[]> data;
        std::size_t size;
    };
    std::vector<Block> blocks_;
    std::size_t open_ = 0;       // the block that small texts go to (when blocks_ is not empty)
    std::size_t open_used_ = 0;  // bytes used in it
    std::size_t used_ = 0;
};

// One value of one row, or in a sparse row the column of the value that
// follows it. Its bytes are read and written through the members below: what
// they hold depends on the kind.
struct Cell {
    enum Kind : std::uint8_t { null, empty, text, variant };
    // The longest text, in bytes, held in the cell itself.
    static constexpr std::size_t kInline = 15;

    // A text in the cell: its bytes (Latin-1, or UTF-16 units: the cell's
    // alignment keeps them at an even place). A text in the arena: its length
    // in units (bytes 0-3) and its offset (4-10, 56 bits). A variant: its index
    // into the side table (4-10). The column of a sparse row's value: bytes 0-3
    // of the cell before it (of kind null).
    alignas(4) unsigned char data[kInline] = {};
    // Bits 0-1 the kind; 2: a text of one byte per character; 3: a text in the
    // cell; 4-7: the bytes of a text in the cell.
    std::uint8_t tag = null;

    Kind kind() const noexcept { return static_cast<Kind>(tag & 3u); }
    bool narrow() const noexcept { return (tag & 4u) != 0; }
    bool in_cell() const noexcept { return (tag & 8u) != 0; }
    // A text's length in units (one byte each when narrow, else two).
    std::uint32_t length() const noexcept {
        if (in_cell()) return narrow() ? tag >> 4 : tag >> 5;
        return word();
    }
    // A text in the arena: its offset; a variant: its index.
    std::uint64_t where() const noexcept {
        if constexpr (std::endian::native == std::endian::little) {
            std::uint64_t w;  // bytes 4-11, of which 11 is not the offset's
            std::memcpy(&w, data + 4, 8);
            return w & kWhereMask;
        } else {
            std::uint64_t w = 0;
            for (int i = 6; i >= 0; --i) w = w << 8 | data[4 + i];
            return w;
        }
    }
    // The column that this cell names (before a sparse row's value).
    std::uint32_t key() const noexcept { return word(); }

    // Each sets the kind and what goes with it.
    void set(Kind k) noexcept {
        *this = Cell{};
        tag = k;
    }
    // REQUIRES: slot < 2^56.
    void set_variant(std::uint64_t slot) noexcept {
        set(variant);
        put_where(slot);
    }
    // A text of `units` at arena offset `where` (< 2^56).
    void set_text_at(std::uint64_t where, std::uint32_t units, bool one_byte) noexcept {
        set(text);
        std::memcpy(data, &units, 4);
        put_where(where);
        if (one_byte) tag |= 4u;
    }
    // A text of `bytes` (at most kInline) now in data: what it is.
    void set_text_in_cell(std::size_t bytes, bool one_byte) noexcept {
        tag = static_cast<std::uint8_t>(text | (one_byte ? 4u : 0u) | 8u | (bytes << 4));
    }
    static Cell key_of(std::uint32_t column) noexcept {
        Cell c;
        std::memcpy(c.data, &column, 4);
        return c;
    }

  private:
    std::uint32_t word() const noexcept {
        std::uint32_t n;
        std::memcpy(&n, data, 4);
        return n;
    }
    static constexpr std::uint64_t kWhereMask = (std::uint64_t{1} << 56) - 1;
    void put_where(std::uint64_t w) noexcept {
        for (int i = 0; i < 7; ++i) data[4 + i] = static_cast<unsigned char>(w >> (8 * i));
    }
};
static_assert(sizeof(Cell) == 16);

// The cells of one row: cells_[first, first + cells), with room for `cap` in
// place. Dense: the value of column c at first + c, c < count (cells = count).
// Sparse: `count` pairs in column order, each a cell naming the column and the
// value (cells = 2 * count).
struct Row {
    std::uint64_t first = 0;
    std::uint32_t count = 0;
    std::uint32_t cap : 31 = 0;
    std::uint32_t sparse : 1 = 0;
    std::size_t cells() const noexcept { return sparse ? std::size_t{2} * count : count; }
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
    // The text of `column` in the current row, seen where the store keeps it (valid until the
    // store next changes): its UTF-16 units in `wide` (`narrow` null), or, kept
    // in one byte per character, its Latin-1 bytes in `narrow` (`wide` null);
    // `length` counts them. When the store is open, on a row, and that value is
    // text; false in every other case (any column index). Never throws.
    bool current_text(std::size_t column, const char16_t*& wide, const unsigned char*& narrow,
                      std::size_t& length) const noexcept;

    // ---- Bulk fill (what a conversion does, without a call per value) ----
    // The column of exactly that name, or column_count() when there is none.
    std::size_t column_named(std::u16string_view name) const;
    // As append, in any state: every row, present and to come, holds Null in
    // it until a value is put (the rows are sparse, so none of them changes).
    void add_column(std::u16string_view name, LONG type, LONG defined_size, LONG attributes,
                    const VARIANT& value);
    // Room for `rows` more rows holding `values` more values in all. Throws 3704 when closed.
    void reserve(std::size_t rows, std::size_t values);
    // Value put of a text on the current row (3704 closed, 3021 without a current
    // row), as set_value with a VT_BSTR would do it.
    // REQUIRES: column < column_count().
    void set_text(std::size_t column, std::u16string_view text);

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
    // The cell of `column` in `row`, or null when that value was never assigned.
    const Cell* find_cell(const Row& row, std::size_t column) const;
    // The cell of `column` in `row`, made (Null) when there is none. Throws
    // std::bad_alloc, leaving the row as it was.
    Cell& cell_for(std::size_t row, std::size_t column);
    // Room for `need` cells in the run of `row` (more than its room), the run
    // grown in place or moved to the end. Throws std::bad_alloc, leaving the row
    // as it was.
    void make_room(std::size_t row, std::size_t need);
    // The dense row `row` (with values) made sparse, with room for one more
    // pair. Throws std::bad_alloc, leaving the row as it was.
    void make_sparse(std::size_t row);
    // Moves every run together once dead room outweighs the cells in use.
    void compact_cells_if_worth_it();
    // Stores an already converted value in a cell; nothing changes when it throws.
    void store(Cell& cell, automation::Variant&& converted);
    void store_text(Cell& cell, std::u16string_view text);
    // Frees what the cell holds (its text room becomes garbage) and leaves it Null.
    void drop(Cell& cell) noexcept;
    // The bytes of a text in the arena.
    static std::size_t bytes_of(const Cell& cell) {
        return cell.narrow() ? cell.length() : std::size_t{2} * cell.length();
    }
    // A text's first byte, in the cell or in the arena.
    const unsigned char* text_of(const Cell& cell) const {
        return cell.in_cell() ? cell.data : texts_.at(cell.where());
    }
    // Writes the cell's text as its cell.length() UTF-16 units at `out`.
    void widen(const Cell& cell, char16_t* out) const;
    // Rebuilds the arena from the texts in use once garbage outweighs them.
    void compact_if_worth_it();

    std::vector<Column> columns_;
    NameIndex exact_;   // name -> its column
    NameIndex folded_;  // ASCII-lowercased name -> the first column with it
    bool open_ = false;
    std::vector<Row> rows_;
    std::vector<Cell> cells_;     // the runs of rows_ and dead room of runs that moved
    std::size_t live_cells_ = 0;  // cells in the runs of rows_ (counts, not room)
    std::size_t dead_cells_ = 0;  // room of cells_ that no run of rows_ holds
    TextArena texts_;
    std::size_t garbage_ = 0;                    // arena bytes no cell uses
    std::vector<automation::Variant> variants_;  // values that are not text, Null or Empty
    std::vector<std::uint64_t> free_variants_;   // unused slots of variants_ (capacity kept
                                                 // at variants_.size(), so adding never throws)
    std::ptrdiff_t position_ = 0;
};

}  // namespace recordset::detail
