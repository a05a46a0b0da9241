#include "store.h"

#include <algorithm>
#include <cstdint>
#include <new>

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

bool storage_of(LONG type, VARTYPE& storage) {
    for (const TypeStorage& t : kTypes) {
        if (t.type == type) {
            storage = t.storage;
            return true;
        }
    }
    return false;
}

std::u16string digits(long long n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

std::u16string fold(std::u16string_view s) {
    std::u16string r(s);
    for (char16_t& c : r)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
    return r;
}

std::u16string column_label(const Column& c) { return u"column '" + c.name + u"'"; }

// The variant a VT_BYREF | VT_VARIANT argument stands for (one level, as hosts pass them).
const VARIANT& through_reference(const VARIANT& v) {
    if (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal) return *v.pvarVal;
    return v;
}

// An optional argument that the caller left out.
bool is_unspecified(const VARIANT& arg) {
    const VARIANT& v = through_reference(arg);
    return v.vt == VT_EMPTY || (v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND);
}

// A source or connection that names nothing: unspecified, or a null object.
bool names_nothing(const VARIANT& arg) {
    if (is_unspecified(arg)) return true;
    const VARIANT& v = through_reference(arg);
    return (v.vt == VT_DISPATCH && !v.pdispVal) || (v.vt == VT_UNKNOWN && !v.punkVal);
}

bool is_array(const VARIANT& arg) { return (through_reference(arg).vt & VT_ARRAY) != 0; }

}  // namespace

void Store::append(std::u16string_view name, LONG type, LONG defined_size, LONG attributes,
                   const VARIANT& value) {
    if (open_)
        throw errors::not_allowed_in_context(
            u"columns can only be appended while the recordset is closed");
    VARTYPE storage = VT_EMPTY;
    if (!storage_of(type, storage))
        throw errors::invalid_argument(u"unknown field type " + digits(type));
    if (defined_size < 0)
        throw errors::invalid_argument(u"negative defined size " + digits(defined_size));
    if (!is_unspecified(value))
        throw errors::invalid_argument(u"a column appended to a recordset takes no field value");
    if (exact_.find(name) != exact_.end()) throw errors::already_in_collection(name);

    // Every step that can fail comes before the first change, or is undone.
    const std::size_t index = columns_.size();
    columns_.reserve(index + 1);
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
            n = x.cVal;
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
    cells_.clear();
    rows_ = 0;
    position_ = 0;
    open_ = true;
}

void Store::close() {
    require_open();
    std::vector<Variant>().swap(cells_);  // gives the memory back, not only the values
    rows_ = 0;
    position_ = 0;
    open_ = false;
}

void Store::require_open() const {
    if (!open_) throw shared_errors::object_closed();
}

std::size_t Store::current_row() const {
    require_open();
    if (position_ < 0 || static_cast<std::size_t>(position_) >= rows_)
        throw shared_errors::no_current_record();
    return static_cast<std::size_t>(position_);
}

bool Store::eof() const {
    require_open();
    return rows_ == 0 || (position_ >= 0 && static_cast<std::size_t>(position_) >= rows_);
}

bool Store::bof() const {
    require_open();
    return rows_ == 0 || position_ < 0;
}

std::size_t Store::record_count() const {
    require_open();
    return rows_;
}

void Store::move_first() {
    require_open();
    position_ = 0;  // without rows, that is EOF (and BOF)
}

void Store::move_last() {
    require_open();
    position_ = rows_ == 0 ? 0 : static_cast<std::ptrdiff_t>(rows_ - 1);
}

void Store::move_next() {
    if (eof()) throw shared_errors::no_current_record();
    ++position_;
}

void Store::move_previous() {
    if (bof()) throw shared_errors::no_current_record();
    --position_;
}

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

    const std::size_t width = columns_.size();
    const std::size_t needed = cells_.size() + width;
    if (needed > cells_.capacity()) cells_.reserve(std::max(needed, 2 * cells_.capacity()));
    for (std::size_t c = 0; c < width; ++c) cells_.push_back(Variant::null());  // cannot fail now
    ++rows_;
    position_ = static_cast<std::ptrdiff_t>(rows_ - 1);
    if (assign) cells_[(rows_ - 1) * width + column] = std::move(converted);
}

void Store::update(const VARIANT& fields, const VARIANT& values) {
    const std::size_t row = current_row();
    std::size_t column = 0;
    Variant converted;
    if (resolve_pair(fields, values, column, converted))
        cells_[row * columns_.size() + column] = std::move(converted);
    // Values are stored as they are put, so completing the row needs nothing more.
}

Variant Store::value(std::size_t column) const {
    const std::size_t row = current_row();
    return cells_[row * columns_.size() + column];
}

void Store::set_value(std::size_t column, const VARIANT& value) {
    const std::size_t row = current_row();
    Variant converted = coerce(column, value);
    cells_[row * columns_.size() + column] = std::move(converted);
}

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
    if (col.storage == VT_VARIANT || v.vt() == col.storage) return v;
    Variant converted;
    // Booleans stored as text read "True" / "False", as column text does.
    hr = VariantChangeType(converted.put(), &v.get(), VARIANT_ALPHABOOL, col.storage);
    if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
    if (hr == DISP_E_OVERFLOW)
        throw errors::wrong_type(u"the value is out of range for " + column_label(col));
    if (FAILED(hr))
        throw errors::wrong_type(u"the value cannot be converted to the type of " +
                                 column_label(col));
    return converted;
}

}  // namespace recordset::detail
