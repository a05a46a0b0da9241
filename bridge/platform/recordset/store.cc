#include "store.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "automation/error.h"
#include "recordset/errors.h"
#include "recordset/recordset.h"

namespace recordset::detail {

using automation::Variant;
namespace shared_errors = automation::errors;

namespace {

// What Value put converts to, per field type.
struct TypeStorage {
    LONG type;
    VARTYPE storage;
};
// A type that is missing here is refused by add_column. Several types share a storage: the
// character types all keep a BSTR, and both date types a VT_DATE. VT_VARIANT means that a value
// keeps the type it came with.
constexpr TypeStorage kTypes[] = {
    {adSmallInt, VT_I2},      {adInteger, VT_I4},          {adSingle, VT_R4},
    {adDouble, VT_R8},        {adCurrency, VT_CY},         {adDate, VT_DATE},
    {adDBTimeStamp, VT_DATE}, {adBSTR, VT_BSTR},           {adBoolean, VT_BOOL},
    {adVariant, VT_VARIANT},  {adDecimal, VT_DECIMAL},     {adNumeric, VT_DECIMAL},
    {adTinyInt, VT_I1},       {adUnsignedTinyInt, VT_UI1}, {adUnsignedSmallInt, VT_UI2},
    {adUnsignedInt, VT_UI4},  {adBigInt, VT_I8},           {adUnsignedBigInt, VT_UI8},
    {adChar, VT_BSTR},        {adWChar, VT_BSTR},          {adVarChar, VT_BSTR},
    {adLongVarChar, VT_BSTR}, {adVarWChar, VT_BSTR},       {adLongVarWChar, VT_BSTR},
};

// On false, storage is left as it was.
bool storage_of(LONG type, VARTYPE& storage) {
    for (const TypeStorage& t : kTypes) {
        if (t.type == type) {
            storage = t.storage;
            return true;
        }
    }
    return false;
}

// to_string yields ASCII digits and perhaps a minus sign, so each char can be widened by itself.
std::u16string digits(long long n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

// Folds A to Z alone, so names that differ in the case of other letters stay different. The keys
// of folded_ and the names looked up there must both pass through here.
std::u16string fold(std::u16string_view s) {
    std::u16string r(s);
    for (char16_t& c : r)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
    return r;
}

std::u16string column_label(const Column& c) { return u"column '" + c.name + u"'"; }

// The variant a VT_BYREF | VT_VARIANT argument stands for (one level, as hosts pass them).
const VARIANT& through_reference(const VARIANT& v) {
    // A reference with a null pointer is returned as it is, and is_unspecified then counts it as
    // given.
    if (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal) return *v.pvarVal;
    return v;
}

// An optional argument that the caller left out.
bool is_unspecified(const VARIANT& arg) {
    const VARIANT& v = through_reference(arg);
    // VT_NULL is not among these: a Null is a value that the caller did give.
    return v.vt == VT_EMPTY || (v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND);
}

// A source or connection that names nothing: unspecified, or a null object.
bool names_nothing(const VARIANT& arg) {
    if (is_unspecified(arg)) return true;
    const VARIANT& v = through_reference(arg);
    return (v.vt == VT_DISPATCH && !v.pdispVal) || (v.vt == VT_UNKNOWN && !v.punkVal);
}

bool is_array(const VARIANT& arg) { return (through_reference(arg).vt & VT_ARRAY) != 0; }

// Small texts share blocks of this many bytes; a longer one gets a block of its own.
constexpr std::size_t kBlockBytes = std::size_t{2} << 20;
constexpr std::size_t kOwnBlockFrom = kBlockBytes / 8;
// The arena is not compacted for fewer bytes of garbage than this.
constexpr std::size_t kMinGarbage = std::size_t{2} << 20;

// Whether every unit of s is a character of one byte (U+0000 to U+00FF).
bool fits_one_byte(std::u16string_view s) noexcept {
    char16_t high = 0;
    for (char16_t c : s) high |= c;
    return high <= 0xFF;
}
// Nor the runs of cells for fewer dead cells than this.
constexpr std::size_t kMinDeadCells = std::size_t{1} << 16;
// Room that a run gets when it moves to the end: twice its cells, at least this.
constexpr std::uint32_t kMinRunRoom = 4;
// The most Nulls that a put beyond the end of a dense row fills in (a record
// lacking a field or a few); a larger gap makes the row sparse. So a dense row
// takes at most kMaxGap + 1 cells a value, a sparse one two.
constexpr std::size_t kMaxGap = 3;
// The most cells a run holds (its room is counted in 31 bits).
constexpr std::size_t kMaxRunCells = 0x7FFFFFFFu;

// The index of the first pair of the sparse run `run` (of `count` pairs) whose
// column is not below `column`; `count` when there is none.
std::size_t lower_pair(const Cell* run, std::size_t count, std::uint32_t column) {
    std::size_t lo = 0, hi = count;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (run[2 * mid].key() < column)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

}  // namespace

// ---- TextArena ----

std::uint64_t TextArena::add(const void* bytes, std::size_t n, bool even) {
    if (n > 0xFFFFFFFFu) throw std::bad_alloc();
    const std::size_t pad = even && (open_used_ & 1) ? 1 : 0;
    const bool own = n >= kOwnBlockFrom;
    if (own || blocks_.empty() || kBlockBytes - open_used_ < n + pad) {
        if (blocks_.size() >= (std::size_t{1} << 24)) throw std::bad_alloc();  // 56-bit offsets
        const std::size_t size = own ? std::max<std::size_t>(n, 1) : kBlockBytes;
        blocks_.push_back(Block{std::unique_ptr<unsigned char[]>(new unsigned char[size]), size});
        if (!own) {
            open_ = blocks_.size() - 1;
            open_used_ = 0;
        }
    }
    const std::size_t block = own ? blocks_.size() - 1 : open_;
    const std::size_t pos = own ? 0 : open_used_ + (even && (open_used_ & 1) ? 1 : 0);
    if (n) std::memcpy(blocks_[block].data.get() + pos, bytes, n);
    if (!own) {
        used_ += pos - open_used_;
        open_used_ = pos + n;
    }
    used_ += n;
    return (static_cast<std::uint64_t>(block) << 32) | pos;
}

void TextArena::clear() noexcept {
    std::vector<Block>().swap(blocks_);
    open_ = open_used_ = used_ = 0;
}

void TextArena::swap(TextArena& o) noexcept {
    blocks_.swap(o.blocks_);
    std::swap(open_, o.open_);
    std::swap(open_used_, o.open_used_);
    std::swap(used_, o.used_);
}

// ---- Store ----

void Store::append(std::u16string_view name, LONG type, LONG defined_size, LONG attributes,
                   const VARIANT& value) {
    if (open_)
        throw errors::not_allowed_in_context(
            u"columns can only be appended while the recordset is closed");
    add_column(name, type, defined_size, attributes, value);
}

void Store::add_column(std::u16string_view name, LONG type, LONG defined_size, LONG attributes,
                       const VARIANT& value) {
    VARTYPE storage = VT_EMPTY;
    if (!storage_of(type, storage))
        throw errors::invalid_argument(u"unknown field type " + digits(type));
    if (defined_size < 0)
        throw errors::invalid_argument(u"negative defined size " + digits(defined_size));
    if (!is_unspecified(value))
        throw errors::invalid_argument(u"a column appended to a recordset takes no field value");
    if (exact_.find(name) != exact_.end()) throw errors::already_in_collection(name);
    if (columns_.size() >= 0xFFFFFFFFu)
        throw std::bad_alloc();  // a cell names its column in 32 bits

    // Every step that can fail comes before the first change, or is undone.
    const std::size_t index = columns_.size();
    if (columns_.size() == columns_.capacity())  // geometric: appending N columns stays O(N)
        columns_.reserve(std::max<std::size_t>(8, 2 * columns_.capacity()));
    Column column{std::u16string(name), type, defined_size,
                  attributes == adFldUnspecified ? 0 : attributes, storage};
    std::u16string folded = fold(name);
    auto [entry, inserted] = exact_.emplace(column.name, index);
    try {
        folded_.try_emplace(std::move(folded), index);  // keeps the first column of that folding
    } catch (...) {
        exact_.erase(entry);
        throw;
    }
    (void)inserted;
    columns_.push_back(std::move(column));  // capacity reserved: cannot fail
}

std::size_t Store::find(const VARIANT& index) const {
    // The positions that an upload passes for every value, without a copy.
    if (index.vt == VT_I2 || index.vt == VT_I4) {
        const long long n = index.vt == VT_I2 ? index.iVal : index.lVal;
        if (n < 0 || static_cast<unsigned long long>(n) >= columns_.size())
            throw shared_errors::item_not_found(digits(n));
        return static_cast<std::size_t>(n);
    }
    Variant v;
    if (FAILED(VariantCopyInd(v.put(), &index)))
        throw shared_errors::item_not_found(u"(an index of an unsupported type)");
    if (v.vt() == VT_BSTR) {
        const std::u16string_view name = automation::bstr_view(v.get().bstrVal);
        if (auto it = exact_.find(name); it != exact_.end()) return it->second;
        if (auto it = folded_.find(fold(name)); it != folded_.end()) return it->second;
        throw shared_errors::item_not_found(name);
    }
    long long n = 0;
    const VARIANT& x = v.get();
    switch (x.vt) {  // the integer types directly: an upload reads every value by position
        case VT_I1:
            n = x.cVal;  // NOLINT(bugprone-signed-char-misuse): VT_I1 is signed, its sign kept
            break;
        case VT_UI1:
            n = x.bVal;
            break;
        case VT_I2:
            n = x.iVal;
            break;
        case VT_UI2:
            n = x.uiVal;
            break;
        case VT_I4:
            n = x.lVal;
            break;
        case VT_UI4:
            n = x.ulVal;
            break;
        case VT_INT:
            n = x.intVal;
            break;
        case VT_UINT:
            n = x.uintVal;
            break;
        case VT_I8:
            n = x.llVal;
            break;
        case VT_UI8:
            if (x.ullVal > static_cast<ULONGLONG>(INT64_MAX))
                throw shared_errors::item_not_found(u"(a position out of range)");
            n = static_cast<long long>(x.ullVal);
            break;
        case VT_EMPTY:
        case VT_NULL:
        case VT_ERROR:
            throw shared_errors::item_not_found(u"(no index)");
        default: {  // a fraction, currency, a decimal: as the runtime converts it to a position
            Variant position;
            const HRESULT hr = VariantChangeType(position.put(), &x, 0, VT_I4);
            if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
            if (FAILED(hr) || position.vt() != VT_I4)
                throw shared_errors::item_not_found(u"(an index that is not a position)");
            n = position.get().lVal;
        }
    }
    if (n < 0 || static_cast<unsigned long long>(n) >= columns_.size())
        throw shared_errors::item_not_found(digits(n));
    return static_cast<std::size_t>(n);
}

void Store::open(const VARIANT& source, const VARIANT& connection) {
    if (open_) throw errors::object_open();
    if (!names_nothing(source) || !names_nothing(connection))
        throw errors::not_supported(
            u"only disconnected recordsets are supported; Open takes neither a source nor a "
            u"connection");
    // Rows and values go, but the columns stay, so a table that was closed and opened again has
    // the same columns and no records.
    rows_.clear();
    cells_.clear();
    live_cells_ = dead_cells_ = 0;
    texts_.clear();
    garbage_ = 0;
    variants_.clear();
    free_variants_.clear();
    position_ = 0;
    open_ = true;
}

void Store::close() {
    require_open();
    // Gives the memory back, not only the values.
    decltype(rows_)().swap(rows_);
    decltype(cells_)().swap(cells_);
    live_cells_ = dead_cells_ = 0;
    texts_.clear();
    garbage_ = 0;
    std::vector<Variant>().swap(variants_);
    std::vector<std::uint64_t>().swap(free_variants_);
    position_ = 0;
    open_ = false;
}

void Store::require_open() const {
    if (!open_) throw shared_errors::object_closed();
}

// The position runs from -1, before the first row, to rows_.size(), after the last. With two rows,
// 0 and 1 are records, -1 is BOF and 2 is EOF; at both ends this throws.
std::size_t Store::current_row() const {
    require_open();
    if (position_ < 0 || static_cast<std::size_t>(position_) >= rows_.size())
        throw shared_errors::no_current_record();
    return static_cast<std::size_t>(position_);
}

bool Store::eof() const {
    require_open();
    // The sign is tested before the cast, since -1 as an unsigned number would look like a
    // position past the end.
    return rows_.empty() || (position_ >= 0 && static_cast<std::size_t>(position_) >= rows_.size());
}

bool Store::bof() const {
    require_open();
    return rows_.empty() || position_ < 0;
}

std::size_t Store::record_count() const {
    require_open();
    return rows_.size();
}

void Store::move_first() {
    require_open();
    position_ = 0;  // without rows, that is EOF (and BOF)
}

void Store::move_last() {
    require_open();
    // Without rows, size() - 1 would wrap around, so the position is 0, as after open().
    position_ = rows_.empty() ? 0 : static_cast<std::ptrdiff_t>(rows_.size() - 1);
}

void Store::move_next() {
    // Stepping off the last row is allowed and only the next step fails: with two rows, 1 goes to
    // 2, and from 2 it throws. From BOF the step leads to row 0. eof() also checks that the table
    // is open.
    if (eof()) throw shared_errors::no_current_record();
    ++position_;
}

void Store::move_previous() {
    // The mirror image of move_next(): 0 goes to -1 without an error, and from EOF the step leads
    // to the last row.
    if (bof()) throw shared_errors::no_current_record();
    --position_;
}

// Returns false when both arguments are left out, and true with the column and the converted value
// when both are given. It changes nothing in the store, so callers run it first and a refused pair
// leaves the table as it was.
bool Store::resolve_pair(const VARIANT& field, const VARIANT& value, std::size_t& column,
                         Variant& converted) const {
    const bool no_field = is_unspecified(field), no_value = is_unspecified(value);
    if (no_field && no_value) return false;
    if (no_field != no_value)
        throw errors::invalid_argument(u"a field and its value go together: give both or neither");
    if (is_array(field) || is_array(value))
        throw errors::not_supported(u"field lists and value arrays; give one field and one value");
    column = find(field);
    converted = coerce(column, value);
    return true;
}

void Store::add_new(const VARIANT& field_list, const VARIANT& values) {
    require_open();
    std::size_t column = 0;
    Variant converted;
    const bool assign = resolve_pair(field_list, values, column, converted);

    // Room first, so that nothing below can fail once the value is stored.
    if (rows_.size() == rows_.capacity())
        rows_.reserve(std::max<std::size_t>(16, 2 * rows_.capacity()));
    if (assign) {
        // The value goes into a cell of its own first, so a failure adds no row.
        Cell cell;
        store(cell, std::move(converted));
        rows_.push_back(Row{cells_.size(), 0, 0, 0});  // capacity reserved: cannot fail
        try {
            cell_for(rows_.size() - 1, column) = cell;
        } catch (...) {
            rows_.pop_back();  // cell_for left it without cells
            drop(cell);
            throw;
        }
    } else {
        rows_.push_back(Row{cells_.size(), 0, 0, 0});
    }
    position_ = static_cast<std::ptrdiff_t>(rows_.size() - 1);
}

void Store::update(const VARIANT& fields, const VARIANT& values) {
    // Comes first, so that an update without a current record fails even when both arguments are
    // left out.
    const std::size_t row = current_row();
    std::size_t column = 0;
    Variant converted;
    if (resolve_pair(fields, values, column, converted)) {
        store(cell_for(row, column), std::move(converted));
        compact_if_worth_it();
    }
    // Values are stored as they are put, so completing the row needs nothing more.
}

const Cell* Store::find_cell(const Row& row, std::size_t column) const {
    const Cell* run = cells_.data() + row.first;
    if (!row.sparse) return column < row.count ? run + column : nullptr;
    const auto c = static_cast<std::uint32_t>(column);
    const std::size_t k = lower_pair(run, row.count, c);
    return k < row.count && run[2 * k].key() == c ? run + 2 * k + 1 : nullptr;
}

Cell& Store::cell_for(std::size_t r, std::size_t column) {
    const auto c = static_cast<std::uint32_t>(column);
    if (!rows_[r].sparse) {
        Row& last = rows_[r];
        const std::size_t count = last.count;
        if (column < count) return cells_[last.first + column];
        if (column == count && last.cap == count && last.first + count == cells_.size() &&
            count < kMaxRunCells) {
            // The next column of the run that ends the vector: what a reply's rows do.
            cells_.emplace_back();
            last.count = last.cap = c + 1;
            ++live_cells_;
            return cells_.back();
        }
        if (column - count <= kMaxGap) {
            // Nulls up to the column, which ends the row.
            if (column + 1 > rows_[r].cap) make_room(r, column + 1);
            Row& row = rows_[r];
            Cell* run = cells_.data() + row.first;
            std::fill(run + count, run + column + 1, Cell{});
            row.count = c + 1;
            live_cells_ += column + 1 - count;
            return run[column];
        }
        if (count > 0)
            make_sparse(r);
        else
            rows_[r].sparse = 1;  // no values: nothing to rewrite
    }
    const Row& row = rows_[r];
    const std::size_t k = lower_pair(cells_.data() + row.first, row.count, c);
    if (k < row.count && cells_[row.first + 2 * k].key() == c) return cells_[row.first + 2 * k + 1];
    const std::size_t need = 2 * (std::size_t{row.count} + 1);
    if (need > row.cap) make_room(r, need);
    Row& grown = rows_[r];
    Cell* run = cells_.data() + grown.first;
    std::memmove(run + 2 * k + 2, run + 2 * k, (grown.cells() - 2 * k) * sizeof(Cell));
    run[2 * k] = Cell::key_of(c);
    run[2 * k + 1] = Cell{};
    ++grown.count;
    live_cells_ += 2;
    return run[2 * k + 1];
}

void Store::make_room(std::size_t r, std::size_t need) {
    if (need > kMaxRunCells) throw std::bad_alloc();
    if (rows_[r].first + rows_[r].cap != cells_.size()) {
        // The run must move to the end: first reclaim dead room if it is worth it
        // (that moves every run, this one possibly to the end).
        compact_cells_if_worth_it();
    }
    Row& row = rows_[r];
    if (row.first + row.cap == cells_.size()) {
        cells_.resize(row.first + need);  // the run ends the vector: it grows in place
        row.cap = static_cast<std::uint32_t>(need);
        return;
    }
    // Moves to the end with room to spare; its old room is dead.
    const std::size_t most = (row.sparse ? 2 : 1) * std::max<std::size_t>(columns_.size(), 1);
    const std::size_t room = std::min(
        kMaxRunCells, std::max({std::size_t{kMinRunRoom}, need, std::min(2 * need, most)}));
    const std::size_t to = cells_.size();
    if (cells_.capacity() - to < room) cells_.reserve(std::max(to + room, 2 * cells_.capacity()));
    cells_.resize(to + room);  // capacity reserved: cannot fail
    std::memcpy(cells_.data() + to, cells_.data() + row.first, row.cells() * sizeof(Cell));
    dead_cells_ += row.cap;
    row.first = to;
    row.cap = static_cast<std::uint32_t>(room);
}

void Store::make_sparse(std::size_t r) {
    // The values that are not Null, as pairs in a run of their own at the end
    // (a Null reads the same as a value never put, so it needs no pair).
    std::size_t values = 0;
    for (std::size_t k = 0; k < rows_[r].count; ++k)
        values += cells_[rows_[r].first + k].kind() != Cell::null;
    const std::size_t need = 2 * (values + 1);
    if (need > kMaxRunCells) throw std::bad_alloc();
    compact_cells_if_worth_it();
    Row& row = rows_[r];
    const std::size_t room = std::max<std::size_t>(kMinRunRoom, std::min(2 * need, kMaxRunCells));
    const std::size_t to = cells_.size();
    if (cells_.capacity() - to < room) cells_.reserve(std::max(to + room, 2 * cells_.capacity()));
    cells_.resize(to + room);  // capacity reserved: cannot fail
    Cell* out = cells_.data() + to;
    const Cell* run = cells_.data() + row.first;
    for (std::uint32_t k = 0; k < row.count; ++k) {
        if (run[k].kind() == Cell::null) continue;
        *out++ = Cell::key_of(k);
        *out++ = run[k];
    }
    dead_cells_ += row.cap;
    live_cells_ = live_cells_ - row.count + 2 * values;
    row.first = to;
    row.count = static_cast<std::uint32_t>(values);
    row.cap = static_cast<std::uint32_t>(room);
    row.sparse = 1;
}

void Store::compact_cells_if_worth_it() {
    if (dead_cells_ < kMinDeadCells || dead_cells_ < cells_.size() - dead_cells_) return;
    try {
        decltype(cells_) fresh;
        fresh.reserve(live_cells_);
        for (Row& row : rows_) {
            const std::size_t first = fresh.size();
            fresh.insert(fresh.end(), cells_.begin() + static_cast<std::ptrdiff_t>(row.first),
                         cells_.begin() + static_cast<std::ptrdiff_t>(row.first + row.cells()));
            row.first = first;
            row.cap = static_cast<std::uint32_t>(row.cells());
        }
        cells_.swap(fresh);
        dead_cells_ = 0;
    } catch (const std::bad_alloc&) {
        // No memory to compact into: the runs stay where they are, still correct.
    }
}

Variant Store::value(std::size_t column) const {
    const Cell* found = find_cell(rows_[current_row()], column);
    if (!found) return Variant::null();  // never assigned
    const Cell& cell = *found;
    switch (cell.kind()) {
        case Cell::null:
            return Variant::null();
        case Cell::empty:
            return Variant();
        case Cell::text: {
            VARIANT v;
            v.vt = VT_BSTR;
            if (!cell.narrow()) {
                v.bstrVal = SysAllocStringLen(reinterpret_cast<const char16_t*>(text_of(cell)),
                                              cell.length());
            } else {
                v.bstrVal = SysAllocStringLen(nullptr, cell.length());
                if (v.bstrVal) widen(cell, v.bstrVal);
            }
            if (!v.bstrVal) throw std::bad_alloc();
            return Variant::adopt(v);
        }
        case Cell::variant:
            break;
    }
    return variants_[cell.where()];
}

bool Store::current_text(std::size_t column, const char16_t*& wide, const unsigned char*& narrow,
                         std::size_t& length) const noexcept {
    if (!open_ || position_ < 0 || static_cast<std::size_t>(position_) >= rows_.size() ||
        column >= columns_.size())
        return false;
    const Cell* cell = find_cell(rows_[static_cast<std::size_t>(position_)], column);
    if (!cell || cell->kind() != Cell::text) return false;
    const unsigned char* at = text_of(*cell);
    wide = cell->narrow() ? nullptr : reinterpret_cast<const char16_t*>(at);
    narrow = cell->narrow() ? at : nullptr;
    length = cell->length();
    return true;
}

void Store::widen(const Cell& cell, char16_t* out) const {
    const unsigned char* p = text_of(cell);
    const std::size_t n = cell.length();
    if (!cell.narrow()) {
        if (n) std::memcpy(out, p, std::size_t{2} * n);
        return;
    }
    std::size_t i = 0;
#if defined(__SSE2__)
    // Eight characters at a time: each byte next to a zero byte is its UTF-16 unit.
    const __m128i zero = _mm_setzero_si128();
    for (; n - i >= 16; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(bytes, zero));
    }
    if (n - i >= 8) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(bytes, zero));
        i += 8;
    }
#endif
    for (; i < n; ++i) out[i] = p[i];
}

void Store::set_value(std::size_t column, const VARIANT& value) {
    // Text into a column that keeps text as it is (what every download and most
    // hosts put): copied straight from the caller's string, as coerce would keep it.
    // Text for any other column is converted from the caller's string itself.
    const VARTYPE storage = columns_[column].storage;
    if (storage == VT_BSTR || storage == VT_VARIANT) {
        // set_text() checks for the current row itself. A reference to a null pointer is not taken
        // here and goes on to coerce().
        if (value.vt == VT_BSTR) return set_text(column, automation::bstr_view(value.bstrVal));
        if (value.vt == (VT_BYREF | VT_BSTR) && value.pbstrVal)
            return set_text(column, automation::bstr_view(*value.pbstrVal));
    }
    const std::size_t row = current_row();
    Variant converted = coerce(column, value);  // before the cell: a refused value changes nothing
    store(cell_for(row, column), std::move(converted));
    compact_if_worth_it();
}

void Store::set_text(std::size_t column, std::u16string_view text) {
    const std::size_t row = current_row();
    const VARTYPE storage = columns_[column].storage;
    if (storage == VT_BSTR || storage == VT_VARIANT) {
        store_text(cell_for(row, column), text);
    } else {
        // Text for a typed column is parsed by the conversion: "12" for an adInteger column is
        // stored as the number 12.
        Variant converted = coerce(column, Variant::from(text).get());
        store(cell_for(row, column), std::move(converted));
    }
    // Runs after the store, when no reference to a cell or view of the new text is needed any
    // more, since compaction replaces the arena.
    compact_if_worth_it();
}

// Matches the exact spelling only, unlike find(), and reports a missing name by returning the
// number of columns.
std::size_t Store::column_named(std::u16string_view name) const {
    const auto it = exact_.find(name);
    return it == exact_.end() ? columns_.size() : it->second;
}

// Both numbers count what is to be added to the present contents, and only capacity changes.
void Store::reserve(std::size_t rows, std::size_t values) {
    require_open();
    rows_.reserve(rows_.size() + rows);
    cells_.reserve(cells_.size() + values);
}

void Store::store(Cell& cell, Variant&& converted) {
    switch (converted.vt()) {
        case VT_BSTR:
            store_text(cell, automation::bstr_view(converted.get().bstrVal));
            return;
        case VT_NULL:
        case VT_EMPTY: {
            const Cell::Kind kind = converted.vt() == VT_NULL ? Cell::null : Cell::empty;
            drop(cell);
            cell.set(kind);
            return;
        }
        default:
            break;
    }
    if (cell.kind() == Cell::variant) {
        variants_[cell.where()] = std::move(converted);
        return;
    }
    std::uint64_t slot;
    if (!free_variants_.empty()) {
        slot = free_variants_.back();
        free_variants_.pop_back();
    } else {
        if (variants_.size() == variants_.capacity())
            variants_.reserve(std::max<std::size_t>(16, 2 * variants_.capacity()));
        if (free_variants_.capacity() < variants_.capacity())
            free_variants_.reserve(variants_.capacity());  // room to give every slot back
        slot = variants_.size();
        variants_.emplace_back();
    }
    variants_[slot] = std::move(converted);
    drop(cell);
    cell.set_variant(slot);
}

void Store::store_text(Cell& cell, std::u16string_view text) {
    if (text.size() > 0x7FFFFFFFu) throw std::bad_alloc();
    const auto len = static_cast<std::uint32_t>(text.size());
    const bool narrow = fits_one_byte(text);
    const std::size_t bytes = narrow ? len : std::size_t{2} * len;
    // One byte per character, written where the text goes.
    const auto put = [&](unsigned char* at) {
        if (narrow) {
            for (std::uint32_t i = 0; i < len; ++i) at[i] = static_cast<unsigned char>(text[i]);
        } else if (len) {
            std::memcpy(at, text.data(), bytes);
        }
    };
    if (bytes <= Cell::kInline) {
        if (cell.kind() != Cell::null) drop(cell);
        put(cell.data);
        cell.set_text_in_cell(bytes, narrow);
        return;
    }
    if (cell.kind() == Cell::text && !cell.in_cell()) {
        // The room of the old text is its bytes: what the new one leaves of it is garbage.
        const std::size_t room = bytes_of(cell);
        const std::uint64_t at = cell.where();
        if (bytes <= room && (narrow || (at & 1) == 0)) {
            put(texts_.at(at));
            garbage_ += room - bytes;
            cell.set_text_at(at, len, narrow);
            return;
        }
    }
    std::uint64_t where;
    if (narrow && len <= 256) {
        unsigned char small[256];
        put(small);
        where = texts_.add(small, bytes, false);
    } else if (narrow) {
        std::string narrowed(len, '\0');
        put(reinterpret_cast<unsigned char*>(narrowed.data()));
        where = texts_.add(narrowed.data(), bytes, false);
    } else {
        where = texts_.add(text.data(), bytes, true);
    }
    drop(cell);
    cell.set_text_at(where, len, narrow);
}

void Store::drop(Cell& cell) noexcept {
    if (cell.kind() == Cell::text) {
        if (!cell.in_cell()) garbage_ += bytes_of(cell);
    } else if (cell.kind() == Cell::variant) {
        variants_[cell.where()] = Variant();
        free_variants_.push_back(cell.where());  // capacity reserved: cannot fail
    }
    cell.set(Cell::null);
}

void Store::compact_if_worth_it() {
    if (garbage_ < kMinGarbage || garbage_ < texts_.used() - garbage_) return;
    try {
        // Only the runs of rows: dead room holds stale copies of cells.
        TextArena fresh;
        std::vector<std::uint64_t> moved;
        for (const Row& row : rows_)
            for (std::size_t k = 0; k < row.cells(); ++k)
                if (const Cell& c = cells_[row.first + k]; c.kind() == Cell::text && !c.in_cell())
                    moved.push_back(fresh.add(texts_.at(c.where()), bytes_of(c), !c.narrow()));
        std::size_t i = 0;
        for (const Row& row : rows_)
            for (std::size_t k = 0; k < row.cells(); ++k) {
                Cell& c = cells_[row.first + k];
                if (c.kind() != Cell::text || c.in_cell()) continue;
                c.set_text_at(moved[i++], c.length(), c.narrow());
            }
        texts_.swap(fresh);
        garbage_ = 0;
    } catch (const std::bad_alloc&) {
        // No memory to compact into: the arena stays as it is, still correct.
    }
}

// Returns the value as the column will keep it, or throws with the column's name in the message.
// It changes nothing in the store.
Variant Store::coerce(std::size_t c, const VARIANT& value) const {
    const Column& col = columns_[c];
    Variant v;
    HRESULT hr = VariantCopyInd(v.put(), &value);
    if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
    if (FAILED(hr))
        throw errors::wrong_type(column_label(col) + u" cannot hold a value of that type");
    switch (v.vt()) {
        case VT_NULL:
            if (!(col.attributes & (adFldIsNullable | adFldMayBeNull)))
                throw errors::wrong_type(column_label(col) + u" does not accept Null");
            return v;
        // Empty is accepted for any column and kept as Empty, without conversion.
        case VT_EMPTY:
            return v;
        case VT_DISPATCH:
        case VT_UNKNOWN:
            // An object could hold the recordset itself; only its value may be stored.
            if (col.storage == VT_VARIANT)
                throw errors::wrong_type(column_label(col) + u" cannot hold an object");
            break;
        default:
            break;
    }
    // Values that already have the column's storage type skip the conversion.
    if (col.storage == VT_VARIANT || v.vt() == col.storage) return v;
    Variant converted;
    // Booleans stored as text read "True" / "False", as column text does.
    hr = VariantChangeType(converted.put(), &v.get(), VARIANT_ALPHABOOL, col.storage);
    if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
    // Reported apart from other failures: 70000 is a number, but an adSmallInt column holds no
    // more than 32767.
    if (hr == DISP_E_OVERFLOW)
        throw errors::wrong_type(u"the value is out of range for " + column_label(col));
    if (FAILED(hr))
        throw errors::wrong_type(u"the value cannot be converted to the type of " +
                                 column_label(col));
    return converted;
}

}  // namespace recordset::detail
