/*
 * Makes typed cells from raw values and loads a table of them into an open recordset. Text and
 * numbers that cannot be carried exactly come back as nullopt or as a refused cell that says why.
 * To fill a recordset, one type is chosen for each column from the whole table, the columns are
 * appended, the recordset is opened, and the cells are stored row by row as Variants. Each row
 * must have as many cells as the table has columns, since cells and columns are matched by index.
 */
#include "data/database.h"

#include <algorithm>
#include <cmath>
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

struct ColumnType {
    LONG type;
    LONG size;
};

// Notes which kinds of value the column holds, then maps them to one type. Null and refused cells
// don't count, as both are stored as Null. Integers beside reals are two kinds and give adVariant,
// so neither is converted to the other.
ColumnType column_type(const Table& t, std::size_t col) {
    bool any_int = false, any_real = false, any_text = false, wide_int = false;
    bool any_decimal = false, any_date = false, any_boolean = false;
    // Starts at 1 so that a column holding only Null or empty texts still gets a size above zero.
    std::size_t longest = 1;
    for (const auto& row : t.rows) {
        const Cell& c = row[col];
        switch (c.type) {
            case Cell::Type::null:
            case Cell::Type::refused:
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
                // The length is taken after conversion from UTF-8, because the column's size
                // counts wide characters and not bytes.
                longest = std::max(longest, automation::from_utf8(c.text).size());
                break;
            case Cell::Type::decimal:
                any_decimal = true;
                break;
            case Cell::Type::date:
                any_date = true;
                break;
            case Cell::Type::boolean:
                any_boolean = true;
                break;
        }
    }
    const int classes = int(any_int) + int(any_real) + int(any_text) + int(any_decimal) +
                        int(any_date) + int(any_boolean);
    if (classes > 1) return {recordset::adVariant, 16};
    if (any_decimal) return {recordset::adDecimal, 16};
    if (any_date) return {recordset::adDate, 8};
    if (any_boolean) return {recordset::adBoolean, 2};
    if (any_int)
        return wide_int ? ColumnType{recordset::adBigInt, 8} : ColumnType{recordset::adInteger, 4};
    if (any_real) return {recordset::adDouble, 8};
    return {recordset::adVarWChar, static_cast<LONG>(std::min<std::size_t>(longest, 0x7FFFFFFF))};
}

}  // namespace

// Each name is compared with those already given out, not with those still to come: A, A, A_2
// becomes A, A_2, A_2_2. An empty name in third place starts as column3 and gets a suffix too if
// that is taken.
std::vector<std::string> unique_column_names(std::vector<std::string> names) {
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

Cell refused_cell(std::string why) {
    Cell c;
    c.type = Cell::Type::refused;
    c.text = std::move(why);
    return c;
}

Cell real_cell(double value) {
    if (std::isnan(value))
        return refused_cell("holds NaN, which is not a number; select NULL or a number for it");
    if (std::isinf(value))
        return refused_cell(std::string("holds ") + (value < 0 ? "-infinity" : "infinity") +
                            ", which is no number an upload can carry; select NULL or a number "
                            "for it");
    Cell c;
    c.type = Cell::Type::real;
    c.real = value;
    return c;
}

// Has to agree with column_type: an integer goes out as VT_I4 when it fits a LONG and as VT_I8
// otherwise, the same limits that choose between adInteger and adBigInt. A refused cell becomes
// Null here, so its reason must be read from the cell itself.
Variant value_of(const Cell& c) {
    switch (c.type) {
        case Cell::Type::null:
        case Cell::Type::refused:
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
        case Cell::Type::decimal: {
            Variant v;
            v.get().decVal = c.decimal;  // overlays vt: set it after
            v.get().vt = VT_DECIMAL;
            return v;
        }
        case Cell::Type::date:
            return Variant::from_date(c.real);
        case Cell::Type::boolean: {
            Variant v;
            v.get().vt = VT_BOOL;
            // VARIANT_TRUE is -1, not 1, so the stored 0 or 1 cannot be copied as it is.
            v.get().boolVal = c.integer ? VARIANT_TRUE : VARIANT_FALSE;
            return v;
        }
    }
    return Variant::null();
}

// Collects the digits as one whole number and counts those after the point: "-12.50" gives
// mantissa 1250, scale 2 and a negative sign. "5." and ".5" are accepted; a second point, a blank
// or an exponent is not.
std::optional<DECIMAL> decimal_from_text(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    unsigned __int128 mantissa = 0;
    int scale = 0, digits = 0;
    bool point = false;
    constexpr unsigned __int128 kLimit = (static_cast<unsigned __int128>(1) << 96);
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        ++digits;
        if (point) ++scale;
        mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
        // Checked after every digit: a mantissa below 2^96 times ten still fits 128 bits, so the
        // product cannot wrap before it is tested.
        if (mantissa >= kLimit || scale > 28) return std::nullopt;
    }
    // Turns away the empty text, a lone sign and a lone point.
    if (digits == 0) return std::nullopt;
    DECIMAL d{};
    d.scale = static_cast<BYTE>(scale);
    // Zero never gets the sign, so "-0" and "0" give the same DECIMAL.
    d.sign = negative && mantissa != 0 ? DECIMAL_NEG : 0;
    d.Hi32 = static_cast<ULONG>(mantissa >> 64);
    d.Lo64 = static_cast<ULONGLONG>(mantissa);
    return d;
}

std::optional<double> date_value(int year, int month, int day, int hour, int minute,
                                 double second) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested before it indexes kDays, and the order of these conditions must stay so.
    // The seconds test is written as a negation so that NaN fails it too; values from 60 up to 61
    // leave room for a leap second.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > kDays[month - 1] + (month == 2 && leap) || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || !(second >= 0 && second < 61))
        return std::nullopt;
    // Days from the civil date (the proleptic Gregorian calendar).
    auto days_from_civil = [](long y, long m, long d) {
        // Years are counted from March, which puts the leap day at a year's end: 1 March is day 0
        // and 29 February day 365. An era is 400 years, always 146097 days. The last constant
        // cancels out in the subtraction below.
        y -= m <= 2;
        const long era = (y >= 0 ? y : y - 399) / 400;
        const long yoe = y - era * 400;
        const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + doe - 719468;
    };
    const double days =
        static_cast<double>(days_from_civil(year, month, day) - days_from_civil(1899, 12, 30));
    // Six in the morning is 0.25: two days after the epoch that gives 2.25, and on the day before
    // it -1.25, not -0.75.
    const double fraction = (hour * 3600.0 + minute * 60.0 + second) / 86400.0;
    // Before the epoch the whole days count back and the time of day forward.
    return days >= 0 ? days + fraction : days - fraction;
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
        // Typed by every row of the table, not just by `rows`, so recordsets made from different
        // parts of one table have the same column types.
        const ColumnType ct = column_type(table, i);
        Bstr name(automation::from_utf8(table.columns[i]));
        check(fields->Append(name.get(), ct.type, ct.size, recordset::adFldIsNullable,
                             Variant::omitted().get()),
              "adding column '" + table.columns[i] + "'");
    }
    check(rs->Open(Variant::omitted().get(), Variant::omitted().get(), recordset::adOpenUnspecified,
                   recordset::adLockUnspecified, recordset::adCmdUnspecified),
          "opening the recordset");
    for (const std::size_t index : rows) {
        const auto& row = table.rows[index];
        check(rs->AddNew(Variant::omitted().get(), Variant::omitted().get()), "adding a row");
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
