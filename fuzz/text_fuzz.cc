// Text to a 16-bit integer (the reply count) and a variant to text (column text).
//
// Input: the first byte picks the case, the rest is its data.
//  0: text_to_i2 of the rest decoded as UTF-8;
//  1: text_to_i2 of the rest taken as UTF-16 code units (any, unpaired surrogates too);
//  2: column_text of a variant made from the rest: one byte for the type (by
//     value or by reference, VT_VARIANT by reference included), 16 bytes of
//     value, and for text the remaining bytes as UTF-16.
// Each call must return or throw automation::Error with one of its documented
// HRESULTs. Where the answer is plain, it is checked against an independent
// reading: whole decimal numbers for text_to_i2; integers, booleans, text,
// doubles and currency for column_text. The user's locale is not set here, so
// the decimal separator is ".".
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "automation/convert.h"
#include "automation/error.h"
#include "automation/oleauto.h"
#include "automation/raii.h"
#include "automation/text.h"

namespace {

namespace errors = automation::errors;

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "text_fuzz: %s\n", what);
        std::abort();
    }
}

constexpr HRESULT kTypeMismatch = automation::hresult_from_error_number(errors::kTypeMismatch);
constexpr HRESULT kOverflow = automation::hresult_from_error_number(errors::kOverflow);
constexpr HRESULT kInvalidUseOfNull =
    automation::hresult_from_error_number(errors::kInvalidUseOfNull);

// What a plain decimal text ("  -00123 ") must give: the number, or nullopt for overflow.
// Not plain: no expectation.
struct Plain {
    bool applies = false;
    std::optional<SHORT> value;
};

Plain plain_decimal(std::u16string_view t) {
    std::size_t i = 0;
    while (i < t.size() && t[i] == u' ') ++i;
    bool negative = false;
    if (i < t.size() && t[i] == u'-') negative = true, ++i;
    const std::size_t first = i;
    while (i < t.size() && t[i] >= u'0' && t[i] <= u'9') ++i;
    const std::size_t last = i;
    while (i < t.size() && t[i] == u' ') ++i;
    if (first == last || i != t.size()) return {};
    std::size_t d = first;
    while (d + 1 < last && t[d] == u'0') ++d;  // leading zeros
    if (last - d > 6) return {true, std::nullopt};
    long n = 0;
    for (std::size_t k = d; k < last; ++k) n = n * 10 + (t[k] - u'0');
    if (negative) n = -n;
    if (n < -32768 || n > 32767) return {true, std::nullopt};
    return {true, static_cast<SHORT>(n)};
}

void fuzz_text_to_i2(std::u16string_view text) {
    const Plain plain = plain_decimal(text);
    try {
        const SHORT got = automation::text_to_i2(text);
        if (plain.applies) {
            require(plain.value.has_value(), "a number out of range did not overflow");
            require(*plain.value == got, "a whole decimal number read wrong");
        }
    } catch (const automation::Error& e) {
        require(e.hr() == kTypeMismatch || e.hr() == kOverflow, "text_to_i2 raised another error");
        if (plain.applies)
            require(!plain.value && e.hr() == kOverflow, "a plain number was refused");
    }
}

// Little-endian reads from the value bytes.
template <class T>
T read(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The types case 2 builds (low 5 bits of the type byte; bit 5: by reference).
constexpr VARTYPE kTypes[] = {VT_EMPTY, VT_NULL, VT_I2,      VT_I4,       VT_R4,     VT_R8,
                              VT_CY,    VT_DATE, VT_BSTR,    VT_ERROR,    VT_BOOL,   VT_DECIMAL,
                              VT_I1,    VT_UI1,  VT_UI2,     VT_UI4,      VT_I8,     VT_UI8,
                              VT_INT,   VT_UINT, VT_VARIANT, VT_DISPATCH, VT_UNKNOWN};

std::optional<std::u16string> expected_text(const VARIANT& v) {
    switch (v.vt) {
        case VT_EMPTY:
            return u"";
        case VT_I2:
            return automation::from_utf8(std::to_string(v.iVal));
        case VT_I4:
            return automation::from_utf8(std::to_string(v.lVal));
        case VT_I1:
            return automation::from_utf8(std::to_string(static_cast<int>(v.cVal)));
        case VT_UI1:
            return automation::from_utf8(std::to_string(v.bVal));
        case VT_UI2:
            return automation::from_utf8(std::to_string(v.uiVal));
        case VT_UI4:
            return automation::from_utf8(std::to_string(v.ulVal));
        case VT_I8:
            return automation::from_utf8(std::to_string(v.llVal));
        case VT_UI8:
            return automation::from_utf8(std::to_string(v.ullVal));
        case VT_INT:
            return automation::from_utf8(std::to_string(v.intVal));
        case VT_UINT:
            return automation::from_utf8(std::to_string(v.uintVal));
        case VT_BSTR:
            return std::u16string(automation::bstr_view(v.bstrVal));
        case VT_BOOL:
            if (v.boolVal == VARIANT_TRUE) return u"True";
            if (v.boolVal == VARIANT_FALSE) return u"False";
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

// A currency text ("-12.3456") as the scaled 64-bit integer it stands for.
std::optional<long long> read_currency(const std::string& s) {
    std::size_t i = 0;
    const bool negative = !s.empty() && s[0] == '-';
    if (negative) ++i;
    unsigned long long whole = 0;
    std::size_t digits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
        if (whole > 1000000000000000ull) return std::nullopt;  // beyond any currency amount
        whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
    }
    if (digits == 0) return std::nullopt;
    unsigned long long fraction = 0;
    std::size_t decimals = 0;
    if (i < s.size() && s[i] == '.') {
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++decimals)
            fraction = fraction * 10 + static_cast<unsigned>(s[i] - '0');
        if (decimals == 0 || decimals > 4) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    while (decimals++ < 4) fraction *= 10;
    const unsigned long long magnitude = whole * 10000 + fraction;
    return static_cast<long long>(negative ? 0ull - magnitude : magnitude);
}

void check_column_text(const VARIANT& v, const VARIANT& value) {
    try {
        const std::u16string got = automation::column_text(v);
        require(value.vt != VT_NULL, "Null gave text");
        if (const auto want = expected_text(value)) require(got == *want, "column text differs");
        const std::string utf8 = automation::to_utf8(got);
        if (value.vt == VT_R8 && std::isfinite(value.dblVal)) {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%.15g", value.dblVal);
            if (std::strtod(buffer, nullptr) == value.dblVal)
                require(std::strtod(utf8.c_str(), nullptr) == value.dblVal,
                        "a double does not read back");
        }
        if (value.vt == VT_CY) {
            const auto scaled = read_currency(utf8);
            require(scaled && *scaled == value.cyVal.int64, "a currency amount does not read back");
        }
    } catch (const automation::Error& e) {
        if (value.vt == VT_NULL) {
            require(e.hr() == kInvalidUseOfNull, "Null did not raise invalid use of Null");
            return;
        }
        require(e.hr() == kTypeMismatch || e.hr() == kOverflow, "column_text raised another error");
        require(!expected_text(value), "a value with plain text was refused");
    }
}

void fuzz_column_text(const std::uint8_t* data, std::size_t size) {
    if (size < 17) return;
    const std::uint8_t selector = data[0];
    const VARTYPE type = kTypes[(selector & 0x1F) % (sizeof kTypes / sizeof kTypes[0])];
    const bool by_reference = (selector & 0x20) != 0;
    const std::uint8_t* bytes = data + 1;

    // The value itself, always a well-formed variant of that type.
    VARIANT value;
    VariantInit(&value);
    BSTR text = nullptr;
    if (type == VT_DECIMAL) {
        std::memcpy(&value, bytes, 16);
        value.vt = VT_DECIMAL;  // a DECIMAL overlays the whole variant
    } else if (type == VT_VARIANT || type == VT_DISPATCH || type == VT_UNKNOWN) {
        value.vt = type == VT_VARIANT ? VARTYPE{VT_EMPTY} : type;  // objects: a null reference
        value.punkVal = nullptr;
    } else {
        value.vt = type;
        std::memcpy(&value.llVal, bytes, 8);
        if (type == VT_BSTR) {
            const std::size_t units = (size - 17) / 2;
            std::u16string s(units, u'\0');
            std::memcpy(s.data(), data + 17, units * 2);
            text = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
            if (!text) return;
            value.bstrVal = text;
        }
    }

    VARIANT arg;
    VariantInit(&arg);
    VARIANT inner = value;  // for VT_BYREF | VT_VARIANT
    const bool in_variant = by_reference && (type == VT_VARIANT || (selector & 0x40));
    // No by-reference form is built for EMPTY, NULL and DECIMAL.
    const bool plain = !by_reference ||
                       (!in_variant && (type == VT_EMPTY || type == VT_NULL || type == VT_DECIMAL));
    if (plain) {
        arg = value;
    } else if (in_variant) {
        arg.vt = VT_BYREF | VT_VARIANT;
        arg.pvarVal = &inner;
    } else {
        arg.vt = static_cast<VARTYPE>(VT_BYREF | type);
        arg.byref = &value.llVal;
    }
    check_column_text(arg, value);
    SysFreeString(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t* rest = data + 1;
    const std::size_t n = size - 1;
    switch (data[0] % 3) {
        case 0:
            fuzz_text_to_i2(
                automation::from_utf8(std::string_view(reinterpret_cast<const char*>(rest), n)));
            break;
        case 1: {
            std::u16string units(n / 2, u'\0');
            std::memcpy(units.data(), rest, units.size() * 2);
            fuzz_text_to_i2(units);
            break;
        }
        default:
            fuzz_column_text(rest, n);
            break;
    }
    return 0;
}
