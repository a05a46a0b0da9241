// VariantChangeType / VariantChangeTypeEx: conversions between the value types
// of a VARIANT.
//
// Every numeric source is read into one of three forms, and every destination
// type is made from those forms, so each rule (rounding, range, text) is
// written once:
//  * an integer (EMPTY, BOOL, I1..UI8, INT, UINT, and &H/&O text), exact;
//  * a floating value (R4, R8, DATE), kept as the double it is;
//  * an exact decimal (CY, DECIMAL, and decimal text): significant digits and
//    the position of the point, so rounding to an integer, to currency or to
//    DECIMAL is exact, and text of any length reads in one linear pass.
//
// Rules (the platform's, with the choices this runtime makes where it leaves
// them open):
//  * EMPTY is 0, "", false, a null object; NULL converts only to NULL.
//  * Rounding to an integer type (and to the fourth decimal of CY) is half to
//    even; a result out of the destination's range is DISP_E_OVERFLOW.
//  * BOOL is the number -1 (true) or 0; a number is true when not zero.
//  * BOOL to text is "True"/"False" with VARIANT_ALPHABOOL or VARIANT_LOCALBOOL,
//    else the number ("-1"/"0"), as on the platform.
//  * Floating values go to CY and DECIMAL by their text (15 significant digits
//    for R8 and DATE, 7 for R4, an exact tie away from zero), so 0.1 is
//    exactly 0.1; to integers by their exact binary value.
//  * Text to number, as the platform's standard number flags read it: blanks
//    (space, tab, CR, LF, VT, FF, U+00A0) around; a sign before (blanks may
//    follow it) or after the digits, or parentheses for a negative; the
//    locale's currency symbol before or after (after a number that it preceded,
//    any number of times: "$11$$" is 11, "$$11" a mismatch); digits with the locale's
//    thousands separator anywhere after the first ("1,0,00," is 1000) and its
//    decimal separator; an exponent E/e/D/d with an optional sign; or &H (hex)
//    / &O (octal) with no sign, read as a bit pattern of the destination's
//    width (64 bits for non-integer destinations). Anything else gives
//    DISP_E_TYPEMISMATCH (see parse_number).
//  * Text to BOOL: "True"/"False" (any case) or "#TRUE#"/"#FALSE#" (upper case
//    only), else a number.
//  * Text to DATE: M/D/Y or Y-M-D, an optional time h:mm[:ss] [AM|PM], or a
//    time alone.
//  * Text of numbers: see float_text, exact_text and date_text below.
//  * ERROR converts only to ERROR; objects convert to objects by
//    QueryInterface, and a non-null IDispatch to a value type by its value
//    property (DISPID_VALUE) unless VARIANT_NOVALUEPROP is given. A failed
//    QueryInterface or value property is DISP_E_TYPEMISMATCH.
//
// Locale: LOCALE_USER_DEFAULT, LOCALE_SYSTEM_DEFAULT and 0 use the separators
// of the user's LC_NUMERIC and the currency symbol of LC_MONETARY, read once
// (where the locale has none, those of 0x409); any other LCID uses those of
// 0x409: ".", "," and "$".
#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "automation/ascii.h"
#include "automation/oleauto.h"
#include "automation/raii.h"

namespace {

using i128 = __int128;
using u128 = unsigned __int128;
using automation::Bstr;
using automation::Variant;

// ---- Locale ------------------------------------------------------------------

// Decodes a text of the locale (UTF-8 in the locales in use; plain ASCII
// otherwise); empty when it does not decode.
std::u16string decode_locale_text(const char* text) {
    std::u16string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        char32_t c;
        int extra;
        if (*p < 0x80) {
            c = *p, extra = 0;
        } else if ((*p & 0xE0) == 0xC0) {
            c = *p & 0x1F, extra = 1;
        } else if ((*p & 0xF0) == 0xE0) {
            c = *p & 0x0F, extra = 2;
        } else {
            return {};
        }
        ++p;
        for (int i = 0; i < extra; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) return {};
            c = (c << 6) | (*p & 0x3F);
        }
        out.push_back(static_cast<char16_t>(c));
    }
    return out;
}

// The separators and currency symbol that numbers are read and written with.
struct NumberLocale {
    std::u16string decimal;    // written and read
    std::u16string thousands;  // read only, anywhere among the integer digits
    std::u16string currency;   // read only, before or after the number
};

// The user's locale: LC_NUMERIC and LC_MONETARY of the environment, read once
// and without touching the process's own locale. Where the locale has no
// thousands separator or currency symbol (the C locale has neither), those of
// 0x409 stand in: "," and "$" (or "." for thousands where "," is the decimal
// separator).
const NumberLocale& user_number_locale() {
    static const NumberLocale locale = [] {
        NumberLocale l{u".", u",", u"$"};
        if (locale_t loc =
                newlocale(LC_NUMERIC_MASK | LC_MONETARY_MASK, "", static_cast<locale_t>(nullptr))) {
            if (const char* radix = nl_langinfo_l(RADIXCHAR, loc)) {
                std::u16string decimal = decode_locale_text(radix);
                if (!decimal.empty()) l.decimal = std::move(decimal);
            }
            const char* group = nl_langinfo_l(THOUSEP, loc);
            const std::u16string thousands = group ? decode_locale_text(group) : u"";
            if (!thousands.empty() && thousands != l.decimal)
                l.thousands = thousands;
            else if (l.decimal == u",")
                l.thousands = u".";
            // CRNCYSTR is the symbol after one character that tells its place.
            const char* currency = nl_langinfo_l(CRNCYSTR, loc);
            if (currency && currency[0] && currency[1]) {
                std::u16string symbol = decode_locale_text(currency + 1);
                if (!symbol.empty()) l.currency = std::move(symbol);
            }
            freelocale(loc);
        }
        return l;
    }();
    return locale;
}

const NumberLocale& number_locale(LCID lcid) {
    if (lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_SYSTEM_DEFAULT || lcid == 0)
        return user_number_locale();
    static const NumberLocale en_us{u".", u",", u"$"};
    return en_us;
}

// ---- The three forms of a number ----------------------------------------------

// value = (negative ? -1 : 1) * 0.d1d2d3... * 10^point. `digits` holds the
// significant digits, without leading zeros and, unless `sticky`, without
// trailing zeros; empty is zero. At most kKeptDigits are kept; `sticky` says
// that non-zero digits were dropped after them (enough for exact rounding to
// integers and for correctly rounded floating values).
struct Exact {
    bool negative = false;
    std::string digits;
    std::int64_t point = 0;
    bool sticky = false;
};
constexpr std::size_t kKeptDigits = 800;

enum class FloatKind { r4, r8, date };
struct Floating {
    double value;
    FloatKind kind;
};

using Num = std::variant<i128, Floating, Exact>;

void strip_trailing_zeros(Exact& x) {
    if (x.sticky) return;
    while (!x.digits.empty() && x.digits.back() == '0') x.digits.pop_back();
    if (x.digits.empty()) {
        x.point = 0;
        x.negative = false;
    }
}

// Exact form of (negative ? -1 : 1) * magnitude / 10^scale.
Exact exact_from_scaled(bool negative, u128 magnitude, int scale) {
    Exact x;
    char buf[48];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    } while (magnitude);
    x.digits.assign(buf, buf + n);
    std::reverse(x.digits.begin(), x.digits.end());
    x.point = n - scale;
    x.negative = negative;
    // The conversion left a single "0" for zero; drop leading zeros and normalise.
    std::size_t lead = 0;
    while (lead < x.digits.size() && x.digits[lead] == '0') ++lead;
    x.digits.erase(0, lead);
    x.point -= static_cast<std::int64_t>(lead);
    strip_trailing_zeros(x);
    return x;
}

// Digits of a floating value in scientific form: value = d.ddd * 10^exp10.
struct SciDigits {
    std::string digits;  // no trailing zeros, at least one digit
    int exp10 = 0;
};

SciDigits split_scientific(const char* first, const char* last) {
    SciDigits s;
    const char* p = first;
    for (; p != last && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9') s.digits.push_back(*p);
    if (p != last) {
        ++p;
        bool negative = false;
        if (p != last && (*p == '+' || *p == '-')) negative = *p++ == '-';
        int e = 0;
        std::from_chars(p, last, e);
        s.exp10 = negative ? -e : e;
    }
    while (s.digits.size() > 1 && s.digits.back() == '0') s.digits.pop_back();
    assert(!s.digits.empty());
    return s;
}

// `v` (v > 0, finite) rounded to `precision` significant digits, an exact tie
// rounded away from zero, trailing zeros dropped.
template <class F>
SciDigits rounded_digits(F v, int precision) {
    // Correctly rounded from the exact binary value, a tie to even.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, precision - 1);
    SciDigits s = split_scientific(buf, r.ptr);
    s.digits.resize(static_cast<std::size_t>(precision), '0');  // as printed, zeros kept
    // The result differs from rounding half away only when v lies exactly
    // halfway above it: v would then be N / 10^j for an integer N of
    // precision + 1 digits, so 5^j divides N and v has at most j fraction
    // bits, j <= (precision + 1) * log5(10). Most values have more, and need
    // no further look.
    const int max_fraction_bits = (precision + 1) * 1430677 / 1000000;  // log5(10) = 1.430677
    const double scaled = std::ldexp(static_cast<double>(v), max_fraction_bits);
    if (scaled != std::trunc(scaled)) {
        while (s.digits.size() > 1 && s.digits.back() == '0') s.digits.pop_back();
        return s;
    }
    // The candidate tie: the digits and a final 5; v reads back from it only
    // when it is the tie or very close to it, which the exact digits settle.
    char tie[48];  // the digits, a 5, and the exponent of that last digit
    char* t = std::copy(s.digits.begin(), s.digits.end(), tie);
    *t++ = '5';
    *t++ = 'e';
    t = std::to_chars(t, tie + sizeof tie, s.exp10 - precision).ptr;
    F near{};
    std::from_chars(tie, t, near, std::chars_format::scientific);
    if (near == v) {
        // Exact check: all the digits of v (a double has at most 767 significant ones).
        static thread_local char exact[1100];
        auto e = std::to_chars(exact, exact + sizeof exact, v, std::chars_format::scientific, 1000);
        const SciDigits all = split_scientific(exact, e.ptr);
        std::string halfway = s.digits + "5";
        while (halfway.size() > 1 && halfway.back() == '0') halfway.pop_back();
        if (all.exp10 == s.exp10 && all.digits == halfway) {
            int i = precision - 1;
            while (i >= 0 && s.digits[static_cast<std::size_t>(i)] == '9')
                s.digits[static_cast<std::size_t>(i--)] = '0';
            if (i >= 0) {
                ++s.digits[static_cast<std::size_t>(i)];
            } else {
                s.digits.insert(s.digits.begin(), '1');
                s.digits.pop_back();
                ++s.exp10;
            }
        }
    }
    while (s.digits.size() > 1 && s.digits.back() == '0') s.digits.pop_back();
    return s;
}

SciDigits floating_digits(const Floating& f) {
    const double a = std::fabs(f.value);
    if (f.kind == FloatKind::r4) return rounded_digits(static_cast<float>(a), 7);
    // The shortest digits that read back as a normal double lie within half
    // its unit in the last place, less than half a unit of the 15th digit:
    // when there are at most 15 of them, they are the rounded digits (and no
    // tie), found faster. A subnormal has fewer bits, so a wider unit.
    if (a < std::numeric_limits<double>::min()) return rounded_digits(a, 15);
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    SciDigits shortest = split_scientific(buf, r.ptr);
    if (shortest.digits.size() <= 15) return shortest;
    return rounded_digits(a, 15);
}

// ---- Reading a number from a VARIANT ---------------------------------------------

// clang-format off
// REQUIRES: v is by value and holds EMPTY, BOOL, a number, DATE, CY or DECIMAL.
HRESULT read_number(const VARIANT& v, Num& out) {
    assert((v.vt & VT_BYREF) == 0);
    switch (v.vt) {
        case VT_EMPTY: out = i128{0}; return S_OK;
        case VT_BOOL: out = i128{v.boolVal}; return S_OK;
        case VT_I1: out = i128{static_cast<signed char>(v.cVal)}; return S_OK;
        case VT_UI1: out = i128{v.bVal}; return S_OK;
        case VT_I2: out = i128{v.iVal}; return S_OK;
        case VT_UI2: out = i128{v.uiVal}; return S_OK;
        case VT_I4: out = i128{v.lVal}; return S_OK;
        case VT_UI4: out = i128{v.ulVal}; return S_OK;
        case VT_INT: out = i128{v.intVal}; return S_OK;
        case VT_UINT: out = i128{v.uintVal}; return S_OK;
        case VT_I8: out = i128{v.llVal}; return S_OK;
        case VT_UI8: out = i128{v.ullVal}; return S_OK;
        case VT_R4: out = Floating{v.fltVal, FloatKind::r4}; return S_OK;
        case VT_R8: out = Floating{v.dblVal, FloatKind::r8}; return S_OK;
        case VT_DATE: out = Floating{v.date, FloatKind::date}; return S_OK;
        case VT_CY: {
            const LONGLONG c = v.cyVal.int64;
            const u128 magnitude = c < 0 ? u128(0) - u128(i128{c}) : u128(c);
            out = exact_from_scaled(c < 0, magnitude, 4);
            return S_OK;
        }
        case VT_DECIMAL: {
            const DECIMAL& d = v.decVal;
            if (d.scale > 28 || (d.sign & ~DECIMAL_NEG)) return E_INVALIDARG;
            const u128 magnitude = (u128(d.Hi32) << 64) | d.Lo64;
            out = exact_from_scaled(d.sign == DECIMAL_NEG, magnitude, d.scale);
            return S_OK;
        }
        default: return DISP_E_TYPEMISMATCH;
    }
}
// clang-format on

// ---- Exact arithmetic ----------------------------------------------------------------

// round(|x| * 10^scale), half to even; false when the result reaches 10^38.
bool round_scaled(const Exact& x, int scale, u128& out) {
    out = 0;
    if (x.digits.empty()) return true;
    const std::int64_t p = x.point + scale;  // digits before the point after scaling
    if (p > 38) return false;
    const auto size = static_cast<std::int64_t>(x.digits.size());
    auto digit_at = [&](std::int64_t i) { return i >= 0 && i < size ? x.digits[i] - '0' : 0; };
    u128 q = 0;
    for (std::int64_t i = 0; i < p; ++i) q = q * 10 + static_cast<unsigned>(digit_at(i));
    const std::int64_t first = p;  // index of the first fraction digit
    const int r = digit_at(first);
    // Without trailing zeros, any kept digit after `first` is a non-zero rest.
    const bool rest = x.sticky || size - 1 > first;
    if (r > 5 || (r == 5 && (rest || (q & 1)))) ++q;
    out = q;
    return true;
}

HRESULT exact_to_integer(const Exact& x, i128 lo, i128 hi, i128& out) {
    u128 q;
    if (!round_scaled(x, 0, q) || q > (u128(1) << 64)) return DISP_E_OVERFLOW;
    const i128 v = x.negative ? -static_cast<i128>(q) : static_cast<i128>(q);
    if (v < lo || v > hi) return DISP_E_OVERFLOW;
    out = v;
    return S_OK;
}

// The text strtod reads without a decimal point, so no locale can change it:
// the digits, a 1 for the dropped ones, and the exponent.
std::string exact_to_c_text(const Exact& x) {
    std::string mantissa = x.digits;
    if (x.sticky) mantissa += '1';
    const auto exponent = x.point - static_cast<std::int64_t>(mantissa.size());
    return (x.negative ? "-" : "") + mantissa + "e" + std::to_string(exponent);
}

// `x` as the nearest double or float, DISP_E_OVERFLOW beyond its range. Past a decimal exponent
// of 400 (double) or 60 (float) the value is out of range, or rounds to a signed zero, for certain.
template <class F>
HRESULT exact_to_binary(const Exact& x, F& out) {
    constexpr bool single = std::is_same_v<F, float>;
    constexpr std::int64_t bound = single ? 60 : 400;
    if (x.digits.empty()) {
        out = F(0);
        return S_OK;
    }
    if (x.point > bound) return DISP_E_OVERFLOW;
    if (x.point < -bound) {
        out = x.negative ? -F(0) : F(0);
        return S_OK;
    }
    const std::string text = exact_to_c_text(x);
    F value;
    if constexpr (single)
        value = std::strtof(text.c_str(), nullptr);
    else
        value = std::strtod(text.c_str(), nullptr);
    if (std::isinf(value)) return DISP_E_OVERFLOW;
    out = value;
    return S_OK;
}

HRESULT exact_to_decimal(const Exact& x, DECIMAL& out) {
    out = DECIMAL{};
    if (x.digits.empty()) return S_OK;
    if (x.point > 29) return DISP_E_OVERFLOW;
    const std::int64_t fraction = static_cast<std::int64_t>(x.digits.size()) - x.point;
    int scale = static_cast<int>(std::clamp<std::int64_t>(fraction + (x.sticky ? 1 : 0), 0, 28));
    constexpr u128 kLimit = u128(1) << 96;
    for (;; --scale) {
        u128 q;
        if (round_scaled(x, scale, q) && q < kLimit) {
            out.scale = static_cast<BYTE>(scale);
            out.sign = q != 0 && x.negative ? DECIMAL_NEG : 0;
            out.Hi32 = static_cast<ULONG>(q >> 64);
            out.Lo64 = static_cast<ULONGLONG>(q);
            return S_OK;
        }
        if (scale == 0) return DISP_E_OVERFLOW;
    }
}

// ---- Conversions of the three forms --------------------------------------------------

HRESULT floating_to_exact(const Floating& f, Exact& out) {
    if (!std::isfinite(f.value)) return DISP_E_OVERFLOW;
    out = Exact{};
    if (f.value == 0) return S_OK;
    SciDigits s = floating_digits(f);
    out.negative = f.value < 0;
    out.digits = std::move(s.digits);
    out.point = s.exp10 + 1;
    strip_trailing_zeros(out);
    return S_OK;
}

Exact integer_to_exact(i128 v) {
    const u128 magnitude = v < 0 ? u128(0) - u128(v) : u128(v);
    return exact_from_scaled(v < 0, magnitude, 0);
}

HRESULT to_exact(const Num& n, Exact& out) {
    if (auto* i = std::get_if<i128>(&n)) {
        out = integer_to_exact(*i);
        return S_OK;
    }
    if (auto* f = std::get_if<Floating>(&n)) return floating_to_exact(*f, out);
    out = std::get<Exact>(n);
    return S_OK;
}

HRESULT to_integer(const Num& n, i128 lo, i128 hi, i128& out) {
    if (auto* i = std::get_if<i128>(&n)) {
        if (*i < lo || *i > hi) return DISP_E_OVERFLOW;
        out = *i;
        return S_OK;
    }
    if (auto* f = std::get_if<Floating>(&n)) {
        const double d = f->value;
        if (!std::isfinite(d) || std::fabs(d) >= 0x1p100) return DISP_E_OVERFLOW;
        double r = std::floor(d);
        const double diff = d - r;  // exact
        if (diff > 0.5 || (diff == 0.5 && std::fmod(r, 2.0) != 0)) r += 1;
        const i128 v = static_cast<i128>(r);
        if (v < lo || v > hi) return DISP_E_OVERFLOW;
        out = v;
        return S_OK;
    }
    return exact_to_integer(std::get<Exact>(n), lo, hi, out);
}

HRESULT to_double(const Num& n, double& out) {
    if (auto* i = std::get_if<i128>(&n)) {
        out = static_cast<double>(*i);
        return S_OK;
    }
    if (auto* f = std::get_if<Floating>(&n)) {
        out = f->value;
        return S_OK;
    }
    return exact_to_binary(std::get<Exact>(n), out);
}

HRESULT to_float(const Num& n, float& out) {
    if (auto* i = std::get_if<i128>(&n)) {
        out = static_cast<float>(*i);
        return S_OK;
    }
    if (auto* f = std::get_if<Floating>(&n)) {
        const float r = static_cast<float>(f->value);
        if (std::isinf(r) && std::isfinite(f->value)) return DISP_E_OVERFLOW;
        out = r;
        return S_OK;
    }
    return exact_to_binary(std::get<Exact>(n), out);
}

HRESULT to_currency(const Num& n, LONGLONG& out) {
    Exact x;
    HRESULT hr = to_exact(n, x);
    if (FAILED(hr)) return hr;
    u128 q;
    if (!round_scaled(x, 4, q) || q > (u128(1) << 63)) return DISP_E_OVERFLOW;
    const i128 v = x.negative ? -static_cast<i128>(q) : static_cast<i128>(q);
    if (v > std::numeric_limits<LONGLONG>::max()) return DISP_E_OVERFLOW;
    out = static_cast<LONGLONG>(v);
    return S_OK;
}

HRESULT to_decimal(const Num& n, DECIMAL& out) {
    Exact x;
    HRESULT hr = to_exact(n, x);
    if (FAILED(hr)) return hr;
    return exact_to_decimal(x, out);
}

// The range of DATE: 1 January 100 to 31 December 9999, the last day whole.
constexpr double kDateMin = -657434.0;
constexpr double kDateMax = 2958465.0;

HRESULT to_date(const Num& n, double& out) {
    double d;
    HRESULT hr = to_double(n, d);
    if (FAILED(hr)) return hr;
    if (!(d > kDateMin - 1.0 && d < kDateMax + 1.0)) return DISP_E_OVERFLOW;
    out = d;
    return S_OK;
}

bool is_nonzero(const Num& n) {
    if (auto* i = std::get_if<i128>(&n)) return *i != 0;
    if (auto* f = std::get_if<Floating>(&n)) return f->value != 0;
    return !std::get<Exact>(n).digits.empty();
}

// ---- Text of numbers and dates --------------------------------------------------------

void append_ascii(std::u16string& out, std::string_view s) {
    for (char c : s) out.push_back(static_cast<char16_t>(c));
}

std::u16string integer_text(i128 v) {
    u128 m = v < 0 ? u128(0) - u128(v) : u128(v);
    char buf[48];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + static_cast<int>(m % 10));
        m /= 10;
    } while (m);
    std::u16string out = v < 0 ? u"-" : u"";
    while (n) out.push_back(static_cast<char16_t>(buf[--n]));
    return out;
}

// Plain notation of an exact decimal (CY, DECIMAL): all its digits, no
// trailing fraction zeros, "0" for zero.
std::u16string exact_text(const Exact& x, std::u16string_view sep) {
    if (x.digits.empty()) return u"0";
    std::u16string out = x.negative ? u"-" : u"";
    const auto size = static_cast<std::int64_t>(x.digits.size());
    if (x.point <= 0) {
        out += u"0";
        out += sep;
        out.append(static_cast<std::size_t>(-x.point), u'0');
        append_ascii(out, x.digits);
    } else if (x.point >= size) {
        append_ascii(out, x.digits);
        out.append(static_cast<std::size_t>(x.point - size), u'0');
    } else {
        append_ascii(out, std::string_view(x.digits).substr(0, static_cast<std::size_t>(x.point)));
        out += sep;
        append_ascii(out, std::string_view(x.digits).substr(static_cast<std::size_t>(x.point)));
    }
    return out;
}

// R8: the value rounded to 15 significant digits (R4: 7), an exact tie away
// from zero, trailing zeros dropped. Plain notation for decimal exponents -11
// to 14 (R4: 6), else mantissa "E" sign and at least two exponent digits:
// "1.5E+20", "5.6789E-12". Negative zero is "0"; infinities and NaN have no
// text (DISP_E_OVERFLOW).
HRESULT float_text(const Floating& f, std::u16string_view sep, std::u16string& out) {
    if (!std::isfinite(f.value)) return DISP_E_OVERFLOW;
    if (f.value == 0) {
        out = u"0";
        return S_OK;
    }
    const int precision = f.kind == FloatKind::r4 ? 7 : 15;
    const SciDigits s = floating_digits(f);
    const std::string_view digits = s.digits;
    out = f.value < 0 ? u"-" : u"";
    if (s.exp10 < -11 || s.exp10 >= precision) {
        out.push_back(static_cast<char16_t>(digits[0]));
        if (digits.size() > 1) {
            out += sep;
            append_ascii(out, digits.substr(1));
        }
        out += s.exp10 < 0 ? u"E-" : u"E+";
        const int e = std::abs(s.exp10);
        if (e < 10) out.push_back(u'0');
        append_ascii(out, std::to_string(e));
    } else if (s.exp10 >= 0) {
        const auto whole = static_cast<std::size_t>(s.exp10) + 1;
        append_ascii(out, digits.substr(0, whole));
        if (digits.size() < whole) out.append(whole - digits.size(), u'0');
        if (digits.size() > whole) {
            out += sep;
            append_ascii(out, digits.substr(whole));
        }
    } else {
        out += u"0";
        out += sep;
        out.append(static_cast<std::size_t>(-s.exp10 - 1), u'0');
        append_ascii(out, digits);
    }
    return S_OK;
}

// Days from 1 January 1970 of a proleptic Gregorian date, and back.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

constexpr Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

// Day 0 of DATE.
constexpr std::int64_t kDateEpoch = days_from_civil(1899, 12, 30);
static_assert(civil_from_days(kDateEpoch).year == 1899);

std::string two_digits(unsigned v) {
    return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
}

// "M/D/YYYY h:mm:ss AM": the integer part is the day, the fraction the time
// (for negative values too: -1.25 is 29 December 1899, 6:00:00 AM), rounded to
// whole seconds; a year below 1000 has no leading zeros ("1/1/100"). Midnight
// gives the date alone unless `always_time` (VARIANT_USE_NLS), day 0 the time
// alone (so 0 is "12:00:00 AM"). Outside 1/1/100..12/31/9999, or NaN:
// DISP_E_OVERFLOW.
HRESULT date_text(double d, bool always_time, std::u16string& out) {
    if (!(d > kDateMin - 1.0 && d < kDateMax + 1.0)) return DISP_E_OVERFLOW;
    const double whole = std::trunc(d);
    auto day = static_cast<std::int64_t>(whole);
    auto seconds = static_cast<std::int64_t>(std::floor(std::fabs(d - whole) * 86400.0 + 0.5));
    if (seconds >= 86400) {  // rounds up to the next midnight
        seconds = 0;
        ++day;
    }
    if (day < static_cast<std::int64_t>(kDateMin) || day > static_cast<std::int64_t>(kDateMax))
        return DISP_E_OVERFLOW;
    std::string s;
    if (day != 0) {
        const Civil c = civil_from_days(kDateEpoch + day);
        s = std::to_string(c.month) + "/" + std::to_string(c.day) + "/" + std::to_string(c.year);
    }
    if (day == 0 || seconds != 0 || always_time) {
        const auto h = static_cast<unsigned>(seconds / 3600);
        const auto m = static_cast<unsigned>(seconds / 60 % 60);
        const auto sec = static_cast<unsigned>(seconds % 60);
        if (!s.empty()) s += ' ';
        s +=
            std::to_string(h % 12 == 0 ? 12 : h % 12) + ":" + two_digits(m) + ":" + two_digits(sec);
        s += h < 12 ? " AM" : " PM";
    }
    out.clear();
    append_ascii(out, s);
    return S_OK;
}

// ---- Reading text ---------------------------------------------------------------------

// The blanks the number grammar allows around a number: white space and U+00A0.
bool is_number_blank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f' ||
           c == u'\u00A0';
}
bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }
using automation::lower_ascii;

std::u16string_view trim_number_blanks(std::u16string_view s) {
    while (!s.empty() && is_number_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_number_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Numeric text: decimal (an Exact) or &H/&O (a bit pattern).
struct NumberText {
    bool based = false;
    Exact exact;
    std::uint64_t bits = 0;
};

void add_digit(Exact& x, char16_t c, bool before_point) {
    if (x.digits.empty() && c == u'0') {
        if (!before_point) --x.point;  // a leading zero of the fraction
        return;
    }
    if (before_point) ++x.point;
    if (x.digits.size() < kKeptDigits)
        x.digits.push_back(static_cast<char>(c));
    else if (c != u'0')
        x.sticky = true;
}

// One pass over the text; DISP_E_TYPEMISMATCH for anything but a number,
// DISP_E_OVERFLOW for &H/&O beyond 64 bits. The grammar of decimal text, with
// blanks allowed around the whole:
//   prefix*  integer-and-fraction  exponent?  (blank* suffix)*
// prefix: a sign, "(" or the currency symbol, each at most once, with blanks
// after it; suffix: the currency symbol, a sign or the ")" that closes the
// "(", each at most once; a sign and parentheses exclude each other, and
// parentheses make the number negative. The integer digits may hold the
// thousands separator anywhere after the first digit, repeated or trailing
// ("1,,000", "7,"); the fraction follows the decimal separator; at least one
// digit in all.
HRESULT parse_number(std::u16string_view text, const NumberLocale& loc, NumberText& out) {
    const std::u16string_view s = trim_number_blanks(text);
    const std::size_t n = s.size();
    if (n == 0) return DISP_E_TYPEMISMATCH;
    if (s[0] == u'&') {
        if (n < 3) return DISP_E_TYPEMISMATCH;
        const char16_t prefix = lower_ascii(s[1]);
        const unsigned base = prefix == u'h' ? 16 : prefix == u'o' ? 8 : 0;
        if (!base) return DISP_E_TYPEMISMATCH;
        std::uint64_t bits = 0;
        bool overflow = false;
        for (std::size_t i = 2; i < n; ++i) {
            const char16_t c = lower_ascii(s[i]);
            unsigned v;
            if (is_digit(c))
                v = c - u'0';
            else if (c >= u'a' && c <= u'f')
                v = c - u'a' + 10;
            else
                return DISP_E_TYPEMISMATCH;
            if (v >= base) return DISP_E_TYPEMISMATCH;
            if (bits > (std::numeric_limits<std::uint64_t>::max() - v) / base)
                overflow = true;
            else
                bits = bits * base + v;
        }
        if (overflow) return DISP_E_OVERFLOW;
        out.based = true;
        out.bits = bits;
        return S_OK;
    }
    Exact x;
    std::size_t i = 0;
    bool sign = false, paren = false, closed = false, currency = false;
    bool currency_before = false, currency_after = false;
    auto at = [&](std::u16string_view token) {
        return !token.empty() && s.substr(i).starts_with(token);
    };
    auto skip_blanks = [&] {
        while (i < n && is_number_blank(s[i])) ++i;
    };
    for (;;) {
        if (!sign && !paren && i < n && (s[i] == u'+' || s[i] == u'-')) {
            sign = true;
            x.negative = s[i++] == u'-';
        } else if (!sign && !paren && i < n && s[i] == u'(') {
            paren = true;
            ++i;
        } else if (!currency && at(loc.currency)) {
            currency = currency_before = true;
            i += loc.currency.size();
        } else {
            break;
        }
        skip_blanks();
    }
    bool any_digit = false;
    while (i < n) {
        if (is_digit(s[i])) {
            any_digit = true;
            add_digit(x, s[i++], true);
        } else if (any_digit && at(loc.thousands) && !at(loc.decimal)) {
            i += loc.thousands.size();
        } else {
            break;
        }
    }
    if (at(loc.decimal)) {
        i += loc.decimal.size();
        for (; i < n && is_digit(s[i]); ++i) {
            any_digit = true;
            add_digit(x, s[i], false);
        }
    }
    if (!any_digit) return DISP_E_TYPEMISMATCH;
    if (i < n && (lower_ascii(s[i]) == u'e' || lower_ascii(s[i]) == u'd')) {
        ++i;
        bool negative = false;
        if (i < n && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
        bool exponent_digit = false;
        std::int64_t e = 0;
        for (; i < n && is_digit(s[i]); ++i) {
            exponent_digit = true;
            if (e < 1'000'000'000) e = e * 10 + (s[i] - u'0');  // saturates far beyond any range
        }
        if (!exponent_digit) return DISP_E_TYPEMISMATCH;
        x.point += negative ? -e : e;
    }
    while (i < n) {
        const std::size_t before = i;
        skip_blanks();
        if ((currency_before || !currency_after) && at(loc.currency)) {
            currency_after = true;
            i += loc.currency.size();
        } else if (!sign && !paren && i < n && (s[i] == u'+' || s[i] == u'-')) {
            sign = true;
            x.negative = s[i++] == u'-';
        } else if (paren && !closed && i < n && s[i] == u')') {
            closed = true;
            ++i;
        } else {
            i = before;
            break;
        }
    }
    if (i != n || paren != closed) return DISP_E_TYPEMISMATCH;
    if (paren) x.negative = true;
    strip_trailing_zeros(x);
    out.based = false;
    out.exact = std::move(x);
    return S_OK;
}

// clang-format off
// Width in bits that &H/&O text fills for a destination type.
int pattern_width(VARTYPE vt) {
    switch (vt) {
        case VT_I1: case VT_UI1: return 8;
        case VT_I2: case VT_UI2: return 16;
        case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: return 32;
        default: return 64;
    }
}
// clang-format on
bool is_unsigned_type(VARTYPE vt) {
    return vt == VT_UI1 || vt == VT_UI2 || vt == VT_UI4 || vt == VT_UINT || vt == VT_UI8;
}

HRESULT text_to_number(std::u16string_view text, const NumberLocale& loc, VARTYPE vt, Num& out) {
    NumberText t;
    HRESULT hr = parse_number(text, loc, t);
    if (FAILED(hr)) return hr;
    if (!t.based) {
        out = std::move(t.exact);
        return S_OK;
    }
    const int width = pattern_width(vt);
    if (width < 64 && (t.bits >> width) != 0) return DISP_E_OVERFLOW;
    if (is_unsigned_type(vt)) {
        out = i128{t.bits};
    } else {
        const std::uint64_t sign = std::uint64_t{1} << (width - 1);
        out = (t.bits & sign) ? i128(t.bits) - (i128(1) << width) : i128(t.bits);
    }
    return S_OK;
}

HRESULT text_to_bool(std::u16string_view text, const NumberLocale& loc, bool& out) {
    const std::u16string_view s = trim_number_blanks(text);
    if (automation::iequals_ascii(s, u"True") || s == u"#TRUE#") {
        out = true;
        return S_OK;
    }
    if (automation::iequals_ascii(s, u"False") || s == u"#FALSE#") {
        out = false;
        return S_OK;
    }
    NumberText t;
    HRESULT hr = parse_number(s, loc, t);
    if (FAILED(hr)) return hr;
    out = t.based ? t.bits != 0 : !t.exact.digits.empty();
    return S_OK;
}

// A small cursor over date text.
struct Scanner {
    std::u16string_view s;
    std::size_t i = 0;

    bool done() const { return i == s.size(); }
    bool eat(char16_t c) {
        if (i < s.size() && s[i] == c) return ++i, true;
        return false;
    }
    void skip_blanks() {
        while (i < s.size() && is_number_blank(s[i])) ++i;
    }
    // Up to `max` digits; false when there is none.
    bool number(unsigned& v, int& count, int max) {
        v = 0;
        count = 0;
        while (i < s.size() && is_digit(s[i]) && count < max) v = v * 10 + (s[i++] - u'0'), ++count;
        return count > 0 && !(i < s.size() && is_digit(s[i]));
    }
};

bool valid_day(std::int64_t y, unsigned m, unsigned d) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 100 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Reads "h:mm[:ss] [AM|PM]" into seconds of the day.
bool scan_time(Scanner& sc, std::int64_t& seconds) {
    unsigned h, m, sec = 0;
    int count;
    if (!sc.number(h, count, 2) || !sc.eat(u':') || !sc.number(m, count, 2) || count != 2)
        return false;
    if (sc.eat(u':') && (!sc.number(sec, count, 2) || count != 2)) return false;
    sc.skip_blanks();
    const std::u16string_view rest = sc.s.substr(sc.i);
    int half = -1;  // -1 none, 0 AM, 1 PM
    if (rest.size() >= 2 && lower_ascii(rest[1]) == u'm') {
        if (lower_ascii(rest[0]) == u'a') half = 0;
        if (lower_ascii(rest[0]) == u'p') half = 1;
        if (half >= 0) sc.i += 2;
    }
    if (half >= 0) {
        if (h < 1 || h > 12) return false;
        h = h % 12 + (half ? 12 : 0);
    }
    if (h > 23 || m > 59 || sec > 59) return false;
    seconds = h * 3600 + m * 60 + sec;
    return true;
}

// Date text: "M/D/Y", "Y-M-D" (a four-digit year), either followed by a blank
// or "T" and a time; or a time alone. Two-digit years: 00-29 are 20xx, 30-99 19xx.
HRESULT text_to_date(std::u16string_view text, double& out) {
    Scanner sc{trim_number_blanks(text)};
    if (sc.s.empty()) return DISP_E_TYPEMISMATCH;
    std::int64_t day = 0, seconds = 0;
    bool have_date = false;
    {
        Scanner probe = sc;
        unsigned a, b, c;
        int ca, cb, cc;
        if (probe.number(a, ca, 4) && ca == 4 && probe.eat(u'-')) {
            if (!probe.number(b, cb, 2) || !probe.eat(u'-') || !probe.number(c, cc, 2))
                return DISP_E_TYPEMISMATCH;
            if (!valid_day(a, b, c)) return DISP_E_TYPEMISMATCH;
            day = days_from_civil(a, b, c) - kDateEpoch;
            have_date = true;
            sc = probe;
        } else {
            probe = sc;
            if (probe.number(a, ca, 2) && probe.eat(u'/')) {
                if (!probe.number(b, cb, 2) || !probe.eat(u'/') || !probe.number(c, cc, 4))
                    return DISP_E_TYPEMISMATCH;
                std::int64_t year = c;
                if (cc <= 2) year += c < 30 ? 2000 : 1900;
                if (!valid_day(year, a, b)) return DISP_E_TYPEMISMATCH;
                day = days_from_civil(year, a, b) - kDateEpoch;
                have_date = true;
                sc = probe;
            }
        }
    }
    if (have_date && !sc.done()) {
        if (!sc.eat(u'T')) {
            const std::size_t before = sc.i;
            sc.skip_blanks();
            if (sc.i == before) return DISP_E_TYPEMISMATCH;
        }
        if (!scan_time(sc, seconds)) return DISP_E_TYPEMISMATCH;
    } else if (!have_date) {
        if (!scan_time(sc, seconds)) return DISP_E_TYPEMISMATCH;
    }
    sc.skip_blanks();
    if (!sc.done()) return DISP_E_TYPEMISMATCH;
    const double time = static_cast<double>(seconds) / 86400.0;
    out = day >= 0 ? static_cast<double>(day) + time : static_cast<double>(day) - time;
    return S_OK;
}

// ---- Storing a result -------------------------------------------------------------------

// clang-format off
struct IntegerRange {
    i128 lo, hi;
};

template <class T>
constexpr IntegerRange range_of() {
    return {std::numeric_limits<T>::min(), std::numeric_limits<T>::max()};
}

bool integer_range(VARTYPE vt, IntegerRange& r) {
    switch (vt) {
        case VT_I1: r = range_of<std::int8_t>(); return true;
        case VT_UI1: r = range_of<std::uint8_t>(); return true;
        case VT_I2: r = range_of<std::int16_t>(); return true;
        case VT_UI2: r = range_of<std::uint16_t>(); return true;
        case VT_I4: case VT_INT: r = range_of<std::int32_t>(); return true;
        case VT_UI4: case VT_UINT: r = range_of<std::uint32_t>(); return true;
        case VT_I8: r = range_of<std::int64_t>(); return true;
        case VT_UI8: r = range_of<std::uint64_t>(); return true;
        default: return false;
    }
}

void store_integer(VARIANT& v, VARTYPE vt, i128 x) {
    switch (vt) {
        case VT_I1: v.cVal = static_cast<CHAR>(static_cast<signed char>(x)); break;
        case VT_UI1: v.bVal = static_cast<BYTE>(x); break;
        case VT_I2: v.iVal = static_cast<SHORT>(x); break;
        case VT_UI2: v.uiVal = static_cast<USHORT>(x); break;
        case VT_I4: v.lVal = static_cast<LONG>(x); break;
        case VT_INT: v.intVal = static_cast<INT>(x); break;
        case VT_UI4: v.ulVal = static_cast<ULONG>(x); break;
        case VT_UINT: v.uintVal = static_cast<UINT>(x); break;
        case VT_I8: v.llVal = static_cast<LONGLONG>(x); break;
        case VT_UI8: v.ullVal = static_cast<ULONGLONG>(x); break;
        default: break;
    }
    v.vt = vt;
}
// clang-format on

void store_text(VARIANT& v, std::u16string_view text) {
    v.bstrVal = Bstr(text).detach();
    v.vt = VT_BSTR;
}

// A number (read from a value or from text) to a numeric, DATE or BOOL destination.
HRESULT store_number(const Num& n, VARTYPE vt, VARIANT& out) {
    IntegerRange range;
    if (integer_range(vt, range)) {
        i128 x;
        HRESULT hr = to_integer(n, range.lo, range.hi, x);
        if (SUCCEEDED(hr)) store_integer(out, vt, x);
        return hr;
    }
    HRESULT hr = S_OK;
    switch (vt) {
        case VT_R4:
            hr = to_float(n, out.fltVal);
            break;
        case VT_R8:
            hr = to_double(n, out.dblVal);
            break;
        case VT_DATE:
            hr = to_date(n, out.date);
            break;
        case VT_CY:
            hr = to_currency(n, out.cyVal.int64);
            break;
        case VT_BOOL:
            out.boolVal = is_nonzero(n) ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        case VT_DECIMAL: {
            DECIMAL d;
            hr = to_decimal(n, d);
            if (SUCCEEDED(hr)) out.decVal = d;  // overlays vt, which is set below
            break;
        }
        default:
            return DISP_E_TYPEMISMATCH;
    }
    if (SUCCEEDED(hr)) out.vt = vt;
    return hr;
}

// ---- The conversion -------------------------------------------------------------------------

// clang-format off
bool is_supported_type(VARTYPE vt) {
    switch (vt) {
        case VT_EMPTY: case VT_NULL: case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_UI1:
        case VT_UI2: case VT_UI4: case VT_UI8: case VT_INT: case VT_UINT: case VT_R4: case VT_R8:
        case VT_CY: case VT_DATE: case VT_BSTR: case VT_BOOL: case VT_ERROR: case VT_DECIMAL:
        case VT_DISPATCH: case VT_UNKNOWN:
            return true;
        default:
            return false;
    }
}
// clang-format on

HRESULT change_type(const VARIANT& src, LCID lcid, USHORT flags, VARTYPE vt, Variant& result);

// The value property of an object, then the conversion of that value (once:
// the value's own value property is not asked for).
HRESULT convert_value_property(IDispatch* object, LCID lcid, USHORT flags, VARTYPE vt,
                               Variant& result) {
    if (!object || (flags & VARIANT_NOVALUEPROP)) return DISP_E_TYPEMISMATCH;
    DISPPARAMS no_args{nullptr, nullptr, 0, 0};
    EXCEPINFO info{};
    Variant value;
    const HRESULT hr = object->Invoke(DISPID_VALUE, IID_NULL, lcid, DISPATCH_PROPERTYGET, &no_args,
                                      value.put(), &info, nullptr);
    // The texts of an exception belong to the caller.
    const Bstr source = Bstr::adopt(info.bstrSource);
    const Bstr description = Bstr::adopt(info.bstrDescription);
    const Bstr help_file = Bstr::adopt(info.bstrHelpFile);
    if (FAILED(hr)) return hr == E_OUTOFMEMORY ? hr : DISP_E_TYPEMISMATCH;
    return change_type(value.get(), lcid, flags | VARIANT_NOVALUEPROP, vt, result);
}

HRESULT query_object(IUnknown* object, REFIID iid, VARTYPE vt, Variant& result) {
    void* p = nullptr;
    if (object && FAILED(object->QueryInterface(iid, &p))) return DISP_E_TYPEMISMATCH;
    // The reference that QueryInterface took passes to the result.
    VARIANT& out = result.get();
    if (vt == VT_DISPATCH)
        out.pdispVal = static_cast<IDispatch*>(p);
    else
        out.punkVal = static_cast<IUnknown*>(p);
    out.vt = vt;
    return S_OK;
}

// REQUIRES: value is by value, of a supported type, and not of type vt.
HRESULT convert(const VARIANT& value, LCID lcid, USHORT flags, VARTYPE vt, Variant& result) {
    assert((value.vt & VT_BYREF) == 0 && value.vt != vt);
    const VARTYPE from = value.vt;
    VARIANT& out = result.get();
    switch (from) {
        case VT_NULL:
        case VT_ERROR:
            return DISP_E_TYPEMISMATCH;
        case VT_DISPATCH:
            if (vt == VT_UNKNOWN) return query_object(value.pdispVal, IID_IUnknown, vt, result);
            return convert_value_property(value.pdispVal, lcid, flags, vt, result);
        case VT_UNKNOWN:
            if (vt == VT_DISPATCH) return query_object(value.punkVal, IID_IDispatch, vt, result);
            return DISP_E_TYPEMISMATCH;
        default:
            break;
    }
    // From here the source is EMPTY, BOOL, a number, DATE, CY, DECIMAL or BSTR.
    const NumberLocale& loc = number_locale(lcid);
    const std::u16string_view sep = loc.decimal;
    switch (vt) {
        case VT_EMPTY:
        case VT_ERROR:
            return DISP_E_TYPEMISMATCH;
        case VT_NULL:
            if (from != VT_EMPTY) return DISP_E_TYPEMISMATCH;
            out.vt = VT_NULL;
            return S_OK;
        case VT_DISPATCH:
        case VT_UNKNOWN:
            if (from != VT_EMPTY) return DISP_E_TYPEMISMATCH;
            out.punkVal = nullptr;
            out.vt = vt;
            return S_OK;
        case VT_BSTR: {
            std::u16string text;
            if (from == VT_EMPTY) {
                // empty text
            } else if (from == VT_BOOL && (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL))) {
                text = value.boolVal ? u"True" : u"False";
            } else if (from == VT_DATE) {
                HRESULT hr = date_text(value.date, (flags & VARIANT_USE_NLS) != 0, text);
                if (FAILED(hr)) return hr;
            } else {
                Num n;
                HRESULT hr = read_number(value, n);
                if (FAILED(hr)) return hr;
                if (auto* i = std::get_if<i128>(&n))
                    text = integer_text(*i);
                else if (auto* f = std::get_if<Floating>(&n))
                    hr = float_text(*f, sep, text);
                else
                    text = exact_text(std::get<Exact>(n), sep);
                if (FAILED(hr)) return hr;
            }
            store_text(out, text);
            return S_OK;
        }
        default:
            break;
    }
    if (from == VT_BSTR) {
        const std::u16string_view text = automation::bstr_view(value.bstrVal);
        if (vt == VT_BOOL) {
            bool b;
            HRESULT hr = text_to_bool(text, loc, b);
            if (FAILED(hr)) return hr;
            out.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
            out.vt = VT_BOOL;
            return S_OK;
        }
        if (vt == VT_DATE) {
            HRESULT hr = text_to_date(text, out.date);
            if (SUCCEEDED(hr)) out.vt = VT_DATE;
            return hr;
        }
        Num n;
        HRESULT hr = text_to_number(text, loc, vt, n);
        if (FAILED(hr)) return hr;
        return store_number(n, vt, out);
    }
    Num n;
    HRESULT hr = read_number(value, n);
    if (FAILED(hr)) return hr;
    return store_number(n, vt, out);
}

HRESULT change_type(const VARIANT& src, LCID lcid, USHORT flags, VARTYPE vt, Variant& result) {
    // A by-value copy of the source (a by-reference one dereferenced), owned here.
    Variant value;
    HRESULT hr = VariantCopyInd(value.put(), &src);
    if (FAILED(hr)) return hr;
    if (value.vt() == vt) {
        result = std::move(value);
        return S_OK;
    }
    return convert(value.get(), lcid, flags, vt, result);
}

}  // namespace

HRESULT VariantChangeTypeEx(VARIANTARG* dest, const VARIANTARG* src, LCID lcid, USHORT flags,
                            VARTYPE vt) {
    if (!dest || !src) return E_INVALIDARG;
    if (!is_supported_type(vt)) return DISP_E_BADVARTYPE;
    try {
        Variant result;
        HRESULT hr = change_type(*src, lcid, flags, vt, result);
        if (FAILED(hr)) return hr;
        // The result no longer depends on src, so dest may be src.
        hr = VariantClear(dest);
        if (FAILED(hr)) return hr;
        *dest = result.detach();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE vt) {
    return VariantChangeTypeEx(dest, src, LOCALE_USER_DEFAULT, flags, vt);
}
