// VARIANT life cycle (init, clear, copy, copy-ind) and VariantChangeTypeEx,
// as tables of cases. The tables use LCID 0x409 so that they do not depend on
// the locale of the machine; the user's separator is tested in convert_test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "automation/oleauto.h"
#include "automation/raii.h"
#include "automation/text.h"

namespace {

using automation::Bstr;
using automation::Variant;

// ---- Test object: counts references, answers the value property -----------------

class TestObject final : public IDispatch {
  public:
    enum class Mode { value, no_value, raises };
    // With false, QueryInterface refuses IID_IDispatch although the class derives from IDispatch.
    // The tests use that for an object that can be held as VT_UNKNOWN but not converted to
    // VT_DISPATCH.
    explicit TestObject(bool offers_dispatch = true) : offers_dispatch_(offers_dispatch) {}

    Variant value;
    Mode mode = Mode::value;
    // Counts each call to Invoke, the refused ones included, so a test can prove that a conversion
    // did not ask the object at all.
    int invokes = 0;
    ULONG refs() const { return refs_; }

    HRESULT QueryInterface(REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Single inheritance lets one IDispatch pointer serve both interfaces. *ppv was set to
        // null beforehand, so a refused request leaves the caller with null and no reference to
        // give back.
        if (iid == IID_IUnknown || (offers_dispatch_ && iid == IID_IDispatch)) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override { return --refs_; }  // lives on the test's stack
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* info, UINT*) override {
        ++invokes;
        // Answers only a property get of DISPID_VALUE without arguments; a method call, another
        // member or an argument is refused as an unknown member. A converter that asks in any
        // other way therefore fails the rows that expect a value.
        if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || !params || params->cArgs != 0)
            return DISP_E_MEMBERNOTFOUND;
        if (mode == Mode::no_value) return DISP_E_MEMBERNOTFOUND;
        if (mode == Mode::raises) {
            // The caller may pass no EXCEPINFO. When it does, the two strings are allocated here
            // and, by the COM convention, belong to the caller, who frees them.
            if (info) {
                *info = EXCEPINFO{};
                info->bstrSource = SysAllocString(u"TestObject");
                info->bstrDescription = SysAllocString(u"value failed");
                info->scode = E_FAIL;
            }
            return DISP_E_EXCEPTION;
        }
        // VariantCopy clears its destination before storing, so the caller has to pass an
        // initialized result. A null result comes back as E_INVALIDARG.
        return VariantCopy(result, &value.get());
    }

  private:
    bool offers_dispatch_;
    // Starts at 1 for the test that owns the object on its stack. A count of 1 at the end of a
    // test thus means that each AddRef was matched by a Release.
    ULONG refs_ = 1;
};

// ---- Building and describing variants --------------------------------------------

template <class Set>
Variant make(VARTYPE vt, Set set) {
    // The payload is written while the variant is still EMPTY and the type is set last. The setter
    // must fill the union member that belongs to vt, since nothing checks the pair. A BSTR or
    // object pointer stored this way becomes owned by the Variant without a copy or an AddRef.
    Variant v;
    set(v.get());
    v.get().vt = vt;
    return v;
}
Variant text(std::u16string_view s) { return Variant::from(s); }
Variant i1(signed char x) {
    // Whether plain char is signed depends on the target, so the parameter is a signed char and
    // describe casts back to one. The bits of -1 then print as "I1 -1" either way.
    return make(VT_I1, [&](VARIANT& v) { v.cVal = static_cast<CHAR>(x); });
}
Variant ui1(BYTE x) {
    return make(VT_UI1, [&](VARIANT& v) { v.bVal = x; });
}
Variant i2(SHORT x) { return Variant::from_i2(x); }
Variant ui2(USHORT x) {
    return make(VT_UI2, [&](VARIANT& v) { v.uiVal = x; });
}
Variant i4(LONG x) { return Variant::from_i4(x); }
Variant ui4(ULONG x) {
    return make(VT_UI4, [&](VARIANT& v) { v.ulVal = x; });
}
Variant int_(INT x) {
    return make(VT_INT, [&](VARIANT& v) { v.intVal = x; });
}
Variant i8(LONGLONG x) { return Variant::from_i8(x); }
Variant ui8(ULONGLONG x) {
    return make(VT_UI8, [&](VARIANT& v) { v.ullVal = x; });
}
Variant r4(float x) {
    return make(VT_R4, [&](VARIANT& v) { v.fltVal = x; });
}
Variant r8(double x) { return Variant::from_r8(x); }
// The argument counts ten-thousandths, the unit that CY stores: cy(125000) is 12.5 and cy(-1) is
// -0.0001.
Variant cy(LONGLONG scaled) { return Variant::from_cy(scaled); }
Variant date(double d) { return Variant::from_date(d); }
Variant boolean(bool b) { return Variant::from_bool(b); }
Variant error(SCODE s) {
    return make(VT_ERROR, [&](VARIANT& v) { v.scode = s; });
}
Variant empty() { return Variant(); }
Variant null() { return Variant::null(); }
// The value is (hi * 2^64 + lo) / 10^scale, negated on request: dec(true, 2, 0, 150) is -1.50. The
// fields are set one by one because a DECIMAL overlays the whole VARIANT, and assigning one would
// overwrite vt. The scale is not checked, which lets a row build an illegal one such as 29.
Variant dec(bool negative, BYTE scale, ULONG hi, ULONGLONG lo) {
    Variant v;
    v.get().decVal.scale = scale;
    v.get().decVal.sign = negative ? DECIMAL_NEG : 0;
    v.get().decVal.Hi32 = hi;
    v.get().decVal.Lo64 = lo;
    v.get().vt = VT_DECIMAL;
    return v;
}

// Prints the 96-bit mantissa of a DECIMAL, which std::to_string cannot take as a 128-bit integer.
// Digits come out lowest first and are inserted at the front: 15 gives "5", then "15". The loop
// tests at its end so that zero yields "0" and not an empty string.
std::string u128_text(unsigned __int128 m) {
    std::string s;
    do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
        m /= 10;
    } while (m);
    return s;
}

// A readable, exact description of a variant's type and value.
std::string describe(const VARIANT& v) {
    char buf[64];
    switch (v.vt) {
        case VT_EMPTY:
            return "EMPTY";
        case VT_NULL:
            return "NULL";
        case VT_I1:
            return "I1 " + std::to_string(static_cast<signed char>(v.cVal));
        case VT_UI1:
            return "UI1 " + std::to_string(v.bVal);
        case VT_I2:
            return "I2 " + std::to_string(v.iVal);
        case VT_UI2:
            return "UI2 " + std::to_string(v.uiVal);
        case VT_I4:
            return "I4 " + std::to_string(v.lVal);
        case VT_UI4:
            return "UI4 " + std::to_string(v.ulVal);
        case VT_INT:
            return "INT " + std::to_string(v.intVal);
        case VT_UINT:
            return "UINT " + std::to_string(v.uintVal);
        case VT_I8:
            return "I8 " + std::to_string(v.llVal);
        case VT_UI8:
            return "UI8 " + std::to_string(v.ullVal);
        case VT_R4:
            // Hexadecimal floating text is exact, so two finite values compare equal as text only
            // when they are the same number with the same sign. A result off by the last bit
            // fails, and so does -0.0 where 0.0 is wanted. Widening the float to double for printf
            // loses nothing.
            std::snprintf(buf, sizeof buf, "R4 %a", static_cast<double>(v.fltVal));
            return buf;
        case VT_R8:
            std::snprintf(buf, sizeof buf, "R8 %a", v.dblVal);
            return buf;
        case VT_DATE:
            std::snprintf(buf, sizeof buf, "DATE %a", v.date);
            return buf;
        case VT_CY:
            return "CY " + std::to_string(v.cyVal.int64);
        case VT_BOOL:
            return "BOOL " + std::to_string(v.boolVal);
        case VT_ERROR:
            return "ERROR " + std::to_string(v.scode);
        case VT_BSTR:
            return "BSTR \"" + automation::to_utf8(automation::bstr_view(v.bstrVal)) + "\"";
        case VT_DECIMAL: {
            // Mantissa, sign and scale are printed as stored, not reduced: 1.5 held as 15 with
            // scale 1 reads "15e-1", and held as 150 with scale 2 reads "150e-2". The tables
            // therefore check the exact scale a conversion chooses, not just the numeric value.
            const unsigned __int128 m =
                (static_cast<unsigned __int128>(v.decVal.Hi32) << 64) | v.decVal.Lo64;
            return std::string("DECIMAL ") + (v.decVal.sign ? "-" : "") + u128_text(m) + "e-" +
                   std::to_string(v.decVal.scale);
        }
        case VT_DISPATCH:
        case VT_UNKNOWN:
            // Objects are described by address, so a row passes only when the conversion yields
            // the same interface pointer. Reading punkVal is fine for VT_DISPATCH too, because the
            // pointer members share storage and IDispatch derives from IUnknown.
            std::snprintf(buf, sizeof buf, "%s %p", v.vt == VT_DISPATCH ? "DISPATCH" : "UNKNOWN",
                          static_cast<void*>(v.punkVal));
            return buf;
        default:
            // By-reference types end up here and show only the type number, so describe tells
            // nothing about what they point at.
            return "vt " + std::to_string(v.vt);
    }
}

std::string hr_name(HRESULT hr) {
    switch (hr) {
        case S_OK:
            return "S_OK";
        case DISP_E_TYPEMISMATCH:
            return "DISP_E_TYPEMISMATCH";
        case DISP_E_OVERFLOW:
            return "DISP_E_OVERFLOW";
        case DISP_E_BADVARTYPE:
            return "DISP_E_BADVARTYPE";
        case E_INVALIDARG:
            return "E_INVALIDARG";
        case E_OUTOFMEMORY:
            return "E_OUTOFMEMORY";
        default: {
            char buf[16];
            // A result without a name here still prints as its full hex code, so two different
            // unlisted codes do not compare equal. "0x", eight digits and the terminator take 11
            // of the 16 bytes.
            std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
            return buf;
        }
    }
}

// One row of a conversion table. hr comes before flags, so a row that sets flags has to spell out
// S_OK first. src and want are owning Variants and a braced list is copied into the vector, so a
// row with an object holds extra references until the table is gone.
struct Case {
    const char* name;
    Variant src;
    VARTYPE vt;
    Variant want;  // EMPTY when the conversion fails
    HRESULT hr = S_OK;
    USHORT flags = 0;
};
constexpr HRESULT kMismatch = DISP_E_TYPEMISMATCH;
constexpr HRESULT kOverflow = DISP_E_OVERFLOW;

// Runs each row through VariantChangeTypeEx into a fresh variant. Results are compared as text so
// that a failure shows type and value, and the trace adds the row's name. EXPECT rather than
// ASSERT lets the remaining rows run after a failing one.
void run_table(const std::vector<Case>& cases, LCID lcid = LOCALE_EN_US) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Variant out;
        const HRESULT hr = VariantChangeTypeEx(out.put(), &c.src.get(), lcid, c.flags, c.vt);
        EXPECT_EQ(hr_name(hr), hr_name(c.hr));
        if (SUCCEEDED(c.hr)) {
            EXPECT_EQ(describe(out.get()), describe(c.want.get()));
        } else {
            // out began as EMPTY, so finding it EMPTY after a failure shows that the conversion
            // stored no partial result. InPlaceAndFailureLeavesDestination covers a destination
            // that already held something.
            EXPECT_EQ(out.vt(), VT_EMPTY);
        }
    }
}

// ---- Life cycle --------------------------------------------------------------------

TEST(VariantLifecycle, CopyDuplicatesTextAndClearFreesIt) {
    Variant a = text(u"hello");
    Variant b;
    ASSERT_EQ(VariantCopy(b.put(), &a.get()), S_OK);
    ASSERT_EQ(b.vt(), VT_BSTR);
    EXPECT_NE(b.get().bstrVal, a.get().bstrVal);  // a deep copy
    a.put();                                      // clears a; b must stay intact
    EXPECT_EQ(automation::bstr_view(b.get().bstrVal), u"hello");
    // Clears through get() instead of put(), so that the call under test does the freeing and its
    // result can be checked.
    EXPECT_EQ(VariantClear(&b.get()), S_OK);
    EXPECT_EQ(b.vt(), VT_EMPTY);
}

TEST(VariantLifecycle, CopyAndClearCountObjectReferences) {
    TestObject object;
    {
        Variant a = Variant::from_dispatch(&object);
        // One reference is the test's own, the other is held by a. from_dispatch adds its own
        // reference, so the object can still be used directly.
        EXPECT_EQ(object.refs(), 2u);
        Variant b;
        ASSERT_EQ(VariantCopy(b.put(), &a.get()), S_OK);
        EXPECT_EQ(object.refs(), 3u);
        ASSERT_EQ(VariantCopy(b.put(), &a.get()), S_OK);  // the old copy is released first
        EXPECT_EQ(object.refs(), 3u);
        EXPECT_EQ(VariantClear(&b.get()), S_OK);
        EXPECT_EQ(object.refs(), 2u);
    }
    // The end of the block destroyed a, which gave back the last borrowed reference: 3 with both
    // variants, 2 after clearing b, 1 now.
    EXPECT_EQ(object.refs(), 1u);
}

TEST(VariantLifecycle, CopyIndReadsWhatTheReferencePointsAt) {
    TestObject object;
    IDispatch* disp = &object;
    BSTR owned = SysAllocString(u"by ref");
    LONG number = 42;
    Variant inner = text(u"inner");
    DECIMAL d{};
    d.scale = 1, d.Lo64 = 15;
    struct {
        const char* name;
        VARTYPE vt;
        // Untyped because each row points at a different kind of variable. The vt beside it must
        // name the real type of the target, since VariantCopyInd reads the memory as that type.
        void* target;
        std::string want;
    } cases[] = {
        {"I4", VT_I4, &number, "I4 42"},
        {"BSTR", VT_BSTR, &owned, "BSTR \"by ref\""},
        {"VARIANT", VT_VARIANT, &inner.get(), "BSTR \"inner\""},
        {"DECIMAL", VT_DECIMAL, &d, "DECIMAL 15e-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A plain VARIANT, not the owning wrapper: it only borrows c.target, and the test calls
        // VariantClear on it explicitly to show that the target survives. The BSTR in owned stays
        // valid until the test frees it at the end.
        VARIANT ref;
        VariantInit(&ref);
        ref.vt = VT_BYREF | c.vt;
        ref.byref = c.target;
        Variant out;
        ASSERT_EQ(VariantCopyInd(out.put(), &ref), S_OK);
        // For the DECIMAL row, mantissa 15 with scale 1 is 1.5 and must arrive as "15e-1". That
        // also shows that the type was restored after the DECIMAL was copied over it; otherwise
        // describe would not see VT_DECIMAL.
        EXPECT_EQ(describe(out.get()), c.want);
        if (out.vt() == VT_BSTR) {
            EXPECT_NE(out.get().bstrVal, owned);  // copied, not shared
        }
        EXPECT_EQ(VariantClear(&ref), S_OK);  // a reference owns nothing
    }
    {
        VARIANT ref;
        VariantInit(&ref);
        ref.vt = VT_BYREF | VT_DISPATCH;
        ref.ppdispVal = &disp;
        Variant out;
        ASSERT_EQ(VariantCopyInd(out.put(), &ref), S_OK);
        EXPECT_EQ(out.get().pdispVal, disp);
        EXPECT_EQ(object.refs(), 2u);
        // In place: the reference becomes the value it pointed at.
        ASSERT_EQ(VariantCopyInd(&ref, &ref), S_OK);
        // The type lost its VT_BYREF flag and the variant now owns a reference of its own. The
        // count is 3: the test, out and ref.
        EXPECT_EQ(ref.vt, VT_DISPATCH);
        EXPECT_EQ(object.refs(), 3u);
        // ref has no destructor to do this. It drops the count to 2, and the end of the block
        // destroys out, which leaves 1.
        VariantClear(&ref);
    }
    EXPECT_EQ(object.refs(), 1u);
    SysFreeString(owned);
}

TEST(VariantLifecycle, RefusesTypesItCannotHold) {
    VARIANT array;
    VariantInit(&array);
    array.vt = VT_ARRAY | VT_I4;
    Variant out;
    EXPECT_EQ(VariantCopy(out.put(), &array), DISP_E_BADVARTYPE);
    // The refusal must leave the variant alone: array is used again below and still has to carry
    // its unsupported type.
    EXPECT_EQ(VariantClear(&array), DISP_E_BADVARTYPE);
    // A by-reference VARIANT that points at a type the runtime cannot hold is refused
    // rather than copied shallowly.
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_VARIANT;
    ref.pvarVal = &array;
    // The outer type, VT_BYREF | VT_VARIANT, is valid in itself, so this refusal comes from
    // looking at the type of the inner variant while dereferencing.
    EXPECT_EQ(VariantCopyInd(out.put(), &ref), DISP_E_BADVARTYPE);
    VARIANT null_ref;
    VariantInit(&null_ref);
    null_ref.vt = VT_BYREF | VT_I4;
    // The type is acceptable but VariantInit left the pointer null. The result is therefore
    // E_INVALIDARG, not a type error, and the null address is not read.
    EXPECT_EQ(VariantCopyInd(out.put(), &null_ref), E_INVALIDARG);
    EXPECT_EQ(out.vt(), VT_EMPTY);
}

// ---- Text to numbers ----------------------------------------------------------------

TEST(VariantChangeType, TextToSixteenBits) {
    // Only the final 1, a thousand zeros after the 5, lifts this above the tie, so it rounds to 3
    // while long_tie rounds to the even 2. A reader that drops digits beyond its buffer must still
    // remember whether any of them was non-zero.
    const std::u16string long_half = u"2.5" + std::u16string(1000, u'0') + u"1";
    const std::u16string long_tie = u"2.5" + std::u16string(1000, u'0');
    // The range is checked after rounding half to even: 32767.5 becomes 32768 and overflows, while
    // -32768.5 becomes the even -32768 and fits. Hex and octal are bit patterns of the
    // destination's width, so &HFFFF is -1 here. Exponents are read even when absurdly large: zero
    // stays zero, 1e999999999999 overflows and 1e-999999999999 rounds to 0. Text that is no number
    // gives a type mismatch, not an overflow. The row with an embedded zero passes an explicit
    // length, because the literal would otherwise end at the zero.
    run_table({
        {"whole", text(u"42"), VT_I2, i2(42)},
        {"half to even down", text(u"2.5"), VT_I2, i2(2)},
        {"half to even up", text(u"3.5"), VT_I2, i2(4)},
        {"negative half", text(u"-2.5"), VT_I2, i2(-2)},
        {"negative half up", text(u"-3.5"), VT_I2, i2(-4)},
        {"above half", text(u"2.500001"), VT_I2, i2(3)},
        {"below half", text(u"2.4999999"), VT_I2, i2(2)},
        {"half of zero", text(u"0.5"), VT_I2, i2(0)},
        {"fraction only", text(u".7"), VT_I2, i2(1)},
        {"point without fraction", text(u"5."), VT_I2, i2(5)},
        {"tail beyond kept digits", text(long_half), VT_I2, i2(3)},
        {"long exact tie", text(long_tie), VT_I2, i2(2)},
        {"max", text(u"32767"), VT_I2, i2(32767)},
        {"max+1", text(u"32768"), VT_I2, {}, kOverflow},
        {"min", text(u"-32768"), VT_I2, i2(-32768)},
        {"min-1", text(u"-32769"), VT_I2, {}, kOverflow},
        {"max+0.5 rounds out", text(u"32767.5"), VT_I2, {}, kOverflow},
        {"max+0.49 stays", text(u"32767.49"), VT_I2, i2(32767)},
        {"min-0.5 rounds to even", text(u"-32768.5"), VT_I2, i2(-32768)},
        {"min-0.51 rounds out", text(u"-32768.51"), VT_I2, {}, kOverflow},
        {"blanks around", text(u" \t 17 \t"), VT_I2, i2(17)},
        {"line breaks around", text(u"\r\n 17\n"), VT_I2, i2(17)},
        {"plus", text(u"+7"), VT_I2, i2(7)},
        {"minus zero", text(u"-0"), VT_I2, i2(0)},
        {"leading zeros", text(u"000123"), VT_I2, i2(123)},
        {"exponent", text(u"1e3"), VT_I2, i2(1000)},
        {"exponent with sign", text(u"1.5E+2"), VT_I2, i2(150)},
        {"negative exponent", text(u"25e-1"), VT_I2, i2(2)},
        {"D exponent", text(u"3d2"), VT_I2, i2(300)},
        {"huge exponent of zero", text(u"0e999999999999"), VT_I2, i2(0)},
        {"huge exponent", text(u"1e999999999999"), VT_I2, {}, kOverflow},
        {"tiny exponent", text(u"1e-999999999999"), VT_I2, i2(0)},
        {"hex", text(u"&H7FFF"), VT_I2, i2(32767)},
        {"hex all ones", text(u"&HFFFF"), VT_I2, i2(-1)},
        {"hex sign bit", text(u"&h8000"), VT_I2, i2(-32768)},
        {"hex beyond 16 bits", text(u"&H10000"), VT_I2, {}, kOverflow},
        {"octal all ones", text(u"&O177777"), VT_I2, i2(-1)},
        {"octal", text(u"&o17"), VT_I2, i2(15)},
        {"hex with blanks", text(u" &HA "), VT_I2, i2(10)},
        {"empty", text(u""), VT_I2, {}, kMismatch},
        {"null BSTR", make(VT_BSTR, [](VARIANT& v) { v.bstrVal = nullptr; }), VT_I2, {}, kMismatch},
        {"blanks only", text(u"  \t "), VT_I2, {}, kMismatch},
        {"word", text(u"abc"), VT_I2, {}, kMismatch},
        {"trailing letters", text(u"12abc"), VT_I2, {}, kMismatch},
        {"inner blank", text(u"1 2"), VT_I2, {}, kMismatch},
        {"blank after sign", text(u"- 1"), VT_I2, i2(-1)},
        {"thousands separator", text(u"1,000"), VT_I2, i2(1000)},
        {"currency symbol", text(u"$5"), VT_I2, i2(5)},
        {"two signs", text(u"--1"), VT_I2, {}, kMismatch},
        {"sign only", text(u"-"), VT_I2, {}, kMismatch},
        {"point only", text(u"."), VT_I2, {}, kMismatch},
        {"exponent without digits", text(u"1e"), VT_I2, {}, kMismatch},
        {"exponent only", text(u"e5"), VT_I2, {}, kMismatch},
        {"two points", text(u"1.2.3"), VT_I2, {}, kMismatch},
        {"hex without digits", text(u"&H"), VT_I2, {}, kMismatch},
        {"hex bad digit", text(u"&HG"), VT_I2, {}, kMismatch},
        {"octal bad digit", text(u"&O8"), VT_I2, {}, kMismatch},
        {"signed hex", text(u"-&H1"), VT_I2, {}, kMismatch},
        {"hex fraction", text(u"&H1.5"), VT_I2, {}, kMismatch},
        {"embedded zero", text(std::u16string(u"1\0", 2)), VT_I2, {}, kMismatch},
        {"full-width digit", text(u"\uFF11"), VT_I2, {}, kMismatch},
    });
}

// Text read with the platform's standard number flags (locale 0x409: "," groups
// thousands, "$" is the currency symbol).
TEST(VariantChangeType, TextAsThePlatformReadsIt) {
    // After the first digit a comma in the whole part is simply skipped, wherever it stands:
    // "2,55" is 255, and "1,5e2" is 15e2, that is 1500. One before any digit or after the point
    // makes the text no number. Parentheses negate and may not be combined with a sign. The sign
    // counts in the range check: "(32,769)" is -32769 and overflows I2, while "5-" overflows UI4
    // because it is negative. The BOOL rows go through the same number reading, so "1,000" is
    // true.
    run_table({
        // Facts recorded on the platform.
        {"no-break spaces around", text(u"\u00A0 12\u00A0"), VT_I4, i4(12)},
        {"trailing minus", text(u"5-"), VT_I4, i4(-5)},
        {"trailing plus", text(u"0+"), VT_I4, i4(0)},
        {"blanks after a leading sign", text(u" + 7"), VT_I4, i4(7)},
        {"parentheses", text(u"(12)"), VT_I4, i4(-12)},
        {"thousands", text(u"1,000"), VT_I4, i4(1000)},
        {"thousands repeated", text(u"1,,000"), VT_I4, i4(1000)},
        {"thousands anywhere and trailing", text(u"1,0,00,"), VT_I4, i4(1000)},
        {"thousands trailing", text(u"7,"), VT_I4, i4(7)},
        {"currency before", text(u"$11"), VT_I4, i4(11)},
        {"currency and a blank", text(u"$ 11"), VT_I4, i4(11)},
        {"currency after", text(u"11 $"), VT_I4, i4(11)},
        {"sign then currency", text(u"-$11"), VT_I4, i4(-11)},
        {"currency then sign", text(u"$-11"), VT_I4, i4(-11)},
        {"currency, thousands and fraction", text(u"$1,234.5"), VT_R8, r8(1234.5)},
        {"currency and a fraction alone", text(u"$.02"), VT_R8, r8(0.02)},
        // Our own rows: the same to other destinations, and what still is no number.
        {"thousands to CY", text(u"$1,234.5678"), VT_CY, cy(12345678)},
        {"thousands to DECIMAL", text(u"-1,000.25"), VT_DECIMAL, dec(true, 2, 0, 100025)},
        {"thousands to R4", text(u"1,000,000"), VT_R4, r4(1e6f)},
        {"thousands to UI1", text(u"2,55"), VT_UI1, ui1(255)},
        {"thousands with exponent", text(u"1,5e2"), VT_I4, i4(1500)},
        {"parentheses and currency", text(u"($12)"), VT_I4, i4(-12)},
        {"parentheses with blanks", text(u"( 12 )"), VT_I4, i4(-12)},
        {"trailing sign and currency", text(u"11$-"), VT_I4, i4(-11)},
        {"trailing minus of a fraction", text(u"2.5-"), VT_R8, r8(-2.5)},
        {"trailing minus rounds to even", text(u"2.5-"), VT_I2, i2(-2)},
        {"no-break space inside", text(u"1\u00A02"), VT_I4, {}, kMismatch},
        {"thousands first", text(u",1"), VT_I4, {}, kMismatch},
        {"thousands in the fraction", text(u"1.0,5"), VT_I4, {}, kMismatch},
        {"thousands alone", text(u","), VT_I4, {}, kMismatch},
        {"currency alone", text(u"$"), VT_I4, {}, kMismatch},
        // A number that the currency symbol preceded may have it after its
        // digits any number of times; before them it stands once, and after
        // a number it did not precede, once.
        {"currency before and after", text(u"$1$"), VT_I4, i4(1)},
        {"currency before, twice after", text(u"$11$$"), VT_I4, i4(11)},
        {"currency before, after with blanks", text(u"$11 $ $"), VT_I4, i4(11)},
        {"currency twice before", text(u"$$11"), VT_I4, {}, kMismatch},
        {"currency twice after only", text(u"11$$"), VT_I4, {}, kMismatch},
        {"two signs, both sides", text(u"-1-"), VT_I4, {}, kMismatch},
        {"sign and parentheses", text(u"-(1)"), VT_I4, {}, kMismatch},
        {"sign inside parentheses", text(u"(-1)"), VT_I4, {}, kMismatch},
        {"unclosed parenthesis", text(u"(1"), VT_I4, {}, kMismatch},
        {"closing parenthesis alone", text(u"1)"), VT_I4, {}, kMismatch},
        {"blank inside the digits", text(u"1 000"), VT_I4, {}, kMismatch},
        {"other currency", text(u"\u20AC5"), VT_I4, {}, kMismatch},
        {"signed hex still refused", text(u"$&H1"), VT_I4, {}, kMismatch},
        // Errors keep their kinds: out of range is an overflow.
        {"thousands beyond I2", text(u"32,768"), VT_I2, {}, kOverflow},
        {"parentheses beyond I2", text(u"(32,769)"), VT_I2, {}, kOverflow},
        {"currency beyond UI1", text(u"$256"), VT_UI1, {}, kOverflow},
        {"negative to UI4", text(u"5-"), VT_UI4, {}, kOverflow},
        // Booleans.
        {"#TRUE#", text(u"#TRUE#"), VT_BOOL, boolean(true)},
        {"#FALSE#", text(u"#FALSE#"), VT_BOOL, boolean(false)},
        {"#TRUE# with blanks", text(u" #TRUE# "), VT_BOOL, boolean(true)},
        // The marked forms are read in upper case only.
        {"#True#", text(u"#True#"), VT_BOOL, {}, kMismatch},
        {"#false#", text(u"#false#"), VT_BOOL, {}, kMismatch},
        {"thousands to BOOL", text(u"1,000"), VT_BOOL, boolean(true)},
        {"currency zero to BOOL", text(u"$0"), VT_BOOL, boolean(false)},
        {"#TRUE without the closing mark", text(u"#TRUE"), VT_BOOL, {}, kMismatch},
    });
}

TEST(VariantChangeType, TextToOtherIntegers) {
    // Each width is tested at its limits and one step beyond. Hex follows the destination: &HFF is
    // -1 as I1 but 255 as UI1, and &HFFFF is 65535 as I4 because its sign bit is not set there. A
    // minus does not rule out an unsigned type by itself: -0.5 rounds to zero and fits UI1, while
    // -1 overflows. The 17-digit hex value needs 65 bits and so overflows even I8.
    run_table({
        {"I1 max", text(u"127"), VT_I1, i1(127)},
        {"I1 max+1", text(u"128"), VT_I1, {}, kOverflow},
        {"I1 hex", text(u"&HFF"), VT_I1, i1(-1)},
        {"UI1 max", text(u"255"), VT_UI1, ui1(255)},
        {"UI1 max+1", text(u"256"), VT_UI1, {}, kOverflow},
        {"UI1 negative", text(u"-1"), VT_UI1, {}, kOverflow},
        {"UI1 negative half rounds to zero", text(u"-0.5"), VT_UI1, ui1(0)},
        {"UI1 hex", text(u"&HFF"), VT_UI1, ui1(255)},
        {"UI2 hex", text(u"&HFFFF"), VT_UI2, ui2(65535)},
        {"I4 hex of 16 bits", text(u"&HFFFF"), VT_I4, i4(65535)},
        {"I4 hex all ones", text(u"&HFFFFFFFF"), VT_I4, i4(-1)},
        {"INT", text(u"-2147483648"), VT_INT, int_(std::numeric_limits<INT>::min())},
        {"I4 max+1", text(u"2147483648"), VT_I4, {}, kOverflow},
        {"UI4 max", text(u"4294967295"), VT_UI4, ui4(4294967295u)},
        {"I8 max", text(u"9223372036854775807"), VT_I8, i8(std::numeric_limits<LONGLONG>::max())},
        {"I8 max+1", text(u"9223372036854775808"), VT_I8, {}, kOverflow},
        {"I8 min", text(u"-9223372036854775808"), VT_I8, i8(std::numeric_limits<LONGLONG>::min())},
        {"I8 hex", text(u"&HFFFFFFFFFFFFFFFF"), VT_I8, i8(-1)},
        {"hex beyond 64 bits", text(u"&H1FFFFFFFFFFFFFFFF"), VT_I8, {}, kOverflow},
        {"UI8 max", text(u"18446744073709551615"), VT_UI8,
         ui8(std::numeric_limits<ULONGLONG>::max())},
        {"UI8 max+1", text(u"18446744073709551616"), VT_UI8, {}, kOverflow},
        {"far beyond", text(u"123456789012345678901234567890"), VT_UI8, {}, kOverflow},
    });
}

TEST(VariantChangeType, VeryLongTextIsReadInOnePass) {
    // Ten million digits: overflow (or zero), never a crash or a quadratic walk.
    // NOLINTNEXTLINE(bugprone-string-constructor): ten million on purpose
    const std::u16string digits(10'000'000, u'7');
    // NOLINTNEXTLINE(bugprone-string-constructor): as above
    const std::u16string small = u"0." + std::u16string(10'000'000, u'0') + u"1";
    // small is not zero, merely too small for I2 and R8, which both round it to 0. The BOOL row
    // still expects true, so truth has to be decided from the digits of the text and not from a
    // converted double.
    run_table({
        {"I2 overflow", text(digits), VT_I2, {}, kOverflow},
        {"R8 overflow", text(digits), VT_R8, {}, kOverflow},
        {"DECIMAL overflow", text(digits), VT_DECIMAL, {}, kOverflow},
        {"I2 of a tiny value", text(small), VT_I2, i2(0)},
        {"R8 of a tiny value", text(small), VT_R8, r8(0.0)},
        {"BOOL of a tiny value", text(small), VT_BOOL, boolean(true)},
    });
}

// ---- Numbers to numbers ----------------------------------------------------------

TEST(VariantChangeType, NumbersToIntegers) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // 9223372036854775808 is 2^63, one past the largest I8; the next lower double is 2^63 - 1024,
    // which fits. NaN and infinity report overflow, not a mismatch. CY and DECIMAL round half to
    // even by their decimal value: 25000 is 2.5 and gives 2, and -15001 is -1.5001 and gives -2.
    // True counts as -1, so it overflows the unsigned UI1. A DECIMAL scale above 28 is an invalid
    // argument, not a number out of range.
    run_table({
        {"R8 half to even", r8(2.5), VT_I2, i2(2)},
        {"R8 half to even up", r8(3.5), VT_I2, i2(4)},
        {"R8 negative half", r8(-2.5), VT_I2, i2(-2)},
        {"R8 max+0.5", r8(32767.5), VT_I2, {}, kOverflow},
        {"R8 min-0.5", r8(-32768.5), VT_I2, i2(-32768)},
        {"R8 NaN", r8(nan), VT_I4, {}, kOverflow},
        {"R8 infinity", r8(inf), VT_I4, {}, kOverflow},
        {"R8 to I8 beyond", r8(9223372036854775808.0), VT_I8, {}, kOverflow},
        {"R8 to I8 near max", r8(9223372036854774784.0), VT_I8, i8(9223372036854774784LL)},
        {"R4 half", r4(1.5f), VT_I2, i2(2)},
        {"DATE", date(1.5), VT_I4, i4(2)},
        {"I4 to I2 overflow", i4(40000), VT_I2, {}, kOverflow},
        {"I4 to I1 overflow", i4(-129), VT_I1, {}, kOverflow},
        {"I2 -1 to UI2", i2(-1), VT_UI2, {}, kOverflow},
        {"UI8 max to I8", ui8(std::numeric_limits<ULONGLONG>::max()), VT_I8, {}, kOverflow},
        {"I8 min to I8 of UI8", i8(std::numeric_limits<LONGLONG>::min()), VT_UI8, {}, kOverflow},
        {"UI1 to I8", ui1(200), VT_I8, i8(200)},
        {"CY half to even", cy(25000), VT_I2, i2(2)},
        {"CY half to even up", cy(35000), VT_I2, i2(4)},
        {"CY negative", cy(-15001), VT_I2, i2(-2)},
        {"DECIMAL half", dec(false, 1, 0, 25), VT_I2, i2(2)},
        {"DECIMAL negative half", dec(true, 1, 0, 35), VT_I2, i2(-4)},
        {"DECIMAL beyond", dec(false, 0, 0, 32768), VT_I2, {}, kOverflow},
        {"DECIMAL bad scale", dec(false, 29, 0, 1), VT_I2, {}, E_INVALIDARG},
        {"BOOL true", boolean(true), VT_I2, i2(-1)},
        {"BOOL true to unsigned", boolean(true), VT_UI1, {}, kOverflow},
        {"BOOL false", boolean(false), VT_UI1, ui1(0)},
        {"EMPTY", empty(), VT_I4, i4(0)},
        {"NULL", null(), VT_I4, {}, kMismatch},
        {"ERROR", error(DISP_E_PARAMNOTFOUND), VT_I4, {}, kMismatch},
    });
}

TEST(VariantChangeType, NumbersToFloatingCurrencyAndDecimal) {
    const LONGLONG cy_max = std::numeric_limits<LONGLONG>::max();
    // A double goes to CY and DECIMAL by its decimal text, not its binary value: 2.00005 has no
    // exact double, yet counts as a tie at 20000.5 units and gives the even 20000, while 2.00015
    // gives 20002. A DECIMAL keeps at most 28 decimals and 96 bits. Text with more is rounded half
    // to even: with 29 decimals the last one is dropped, and a final 5 after an odd 9 lifts the
    // mantissa by one. Dates from numbers must lie from -657434 to 2958465.
    run_table({
        {"text R8", text(u"1.5"), VT_R8, r8(1.5)},
        {"text R8 correctly rounded", text(u"0.1"), VT_R8, r8(0.1)},
        {"text R8 many digits", text(u"123456789012345678901234567890"), VT_R8,
         r8(1.2345678901234568e29)},
        {"text R8 largest", text(u"1.7976931348623157e308"), VT_R8, r8(1.7976931348623157e308)},
        {"text R8 beyond", text(u"1e309"), VT_R8, {}, kOverflow},
        {"text R8 underflow", text(u"1e-400"), VT_R8, r8(0.0)},
        {"text R8 negative", text(u"-2.5E-3"), VT_R8, r8(-0.0025)},
        {"text R8 hex", text(u"&HFFFF"), VT_R8, r8(65535.0)},
        {"text R4", text(u"0.1"), VT_R4, r4(0.1f)},
        {"text R4 beyond", text(u"1e39"), VT_R4, {}, kOverflow},
        {"R8 to R4 beyond", r8(1e39), VT_R4, {}, kOverflow},
        {"R4 to R8 widens", r4(0.1f), VT_R8, r8(static_cast<double>(0.1f))},
        {"I8 to R8", i8(std::numeric_limits<LONGLONG>::max()), VT_R8, r8(9223372036854775808.0)},
        {"CY to R8", cy(125000), VT_R8, r8(12.5)},
        {"DECIMAL to R8", dec(true, 2, 0, 150), VT_R8, r8(-1.5)},
        {"text CY", text(u"12.34565"), VT_CY, cy(123456)},
        {"text CY half to even", text(u"12.34575"), VT_CY, cy(123458)},
        {"text CY max", text(u"922337203685477.5807"), VT_CY, cy(cy_max)},
        {"text CY max+1", text(u"922337203685477.5808"), VT_CY, {}, kOverflow},
        {"text CY min", text(u"-922337203685477.5808"), VT_CY,
         cy(std::numeric_limits<LONGLONG>::min())},
        {"R8 CY by its text", r8(0.1), VT_CY, cy(1000)},
        {"R8 CY tie to even", r8(2.00005), VT_CY, cy(20000)},
        {"R8 CY tie up", r8(2.00015), VT_CY, cy(20002)},
        {"R8 CY beyond", r8(1e20), VT_CY, {}, kOverflow},
        {"I4 CY", i4(7), VT_CY, cy(70000)},
        {"BOOL CY", boolean(true), VT_CY, cy(-10000)},
        {"DECIMAL CY", dec(false, 5, 0, 123455), VT_CY, cy(12346)},
        {"text DECIMAL", text(u"-1.25"), VT_DECIMAL, dec(true, 2, 0, 125)},
        {"text DECIMAL max", text(u"79228162514264337593543950335"), VT_DECIMAL,
         dec(false, 0, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFFull)},
        {"text DECIMAL max+1", text(u"79228162514264337593543950336"), VT_DECIMAL, {}, kOverflow},
        {"text DECIMAL smallest", text(u"0.0000000000000000000000000001"), VT_DECIMAL,
         dec(false, 28, 0, 1)},
        {"text DECIMAL rounds past scale 28", text(u"0.00000000000000000000000000015"), VT_DECIMAL,
         dec(false, 28, 0, 2)},
        {"text DECIMAL drops digits that do not fit", text(u"1.23456789012345678901234567891"),
         VT_DECIMAL, dec(false, 28, 0x27E41B32, 0x46BEC9B16E398115ull)},
        {"text DECIMAL ties to even where digits do not fit",
         text(u"1.23456789012345678901234567895"), VT_DECIMAL,
         dec(false, 28, 0x27E41B32, 0x46BEC9B16E398116ull)},
        {"R8 DECIMAL by its text", r8(0.1), VT_DECIMAL, dec(false, 1, 0, 1)},
        {"R8 DECIMAL beyond", r8(1e30), VT_DECIMAL, {}, kOverflow},
        {"I8 DECIMAL", i8(-5), VT_DECIMAL, dec(true, 0, 0, 5)},
        {"CY DECIMAL", cy(-15000), VT_DECIMAL, dec(true, 1, 0, 15)},
        {"UI8 max DECIMAL", ui8(std::numeric_limits<ULONGLONG>::max()), VT_DECIMAL,
         dec(false, 0, 0, std::numeric_limits<ULONGLONG>::max())},
        {"EMPTY DECIMAL", empty(), VT_DECIMAL, dec(false, 0, 0, 0)},
        {"R8 to DATE", r8(45296.5), VT_DATE, date(45296.5)},
        {"R8 to DATE beyond", r8(2958466.0), VT_DATE, {}, kOverflow},
        {"R8 to DATE before year 100", r8(-657435.0), VT_DATE, {}, kOverflow},
        {"I4 to DATE", i4(1), VT_DATE, date(1.0)},
    });
}

// ---- Booleans -------------------------------------------------------------------------

TEST(VariantChangeType, Booleans) {
    // Numbers are tested for zero without rounding, so 0.1 is true even though it would round to 0
    // as an integer. Text is taken as one of the words in any case, or else as a number. Empty
    // text is a mismatch, while an EMPTY variant is false. Towards text, true is written as the
    // number -1 unless VARIANT_ALPHABOOL asks for the name.
    run_table({
        {"I2 zero", i2(0), VT_BOOL, boolean(false)},
        {"I2 non-zero", i2(5), VT_BOOL, boolean(true)},
        {"R8 fraction", r8(0.1), VT_BOOL, boolean(true)},
        {"CY zero", cy(0), VT_BOOL, boolean(false)},
        {"DECIMAL non-zero", dec(true, 28, 0, 1), VT_BOOL, boolean(true)},
        {"EMPTY", empty(), VT_BOOL, boolean(false)},
        {"text True", text(u"True"), VT_BOOL, boolean(true)},
        {"text false any case", text(u"fALSE"), VT_BOOL, boolean(false)},
        {"text true with blanks", text(u" TRUE "), VT_BOOL, boolean(true)},
        {"text zero", text(u"0"), VT_BOOL, boolean(false)},
        {"text number", text(u"-2.5"), VT_BOOL, boolean(true)},
        {"text hex zero", text(u"&H0"), VT_BOOL, boolean(false)},
        {"text yes", text(u"yes"), VT_BOOL, {}, kMismatch},
        {"text empty", text(u""), VT_BOOL, {}, kMismatch},
        {"NULL", null(), VT_BOOL, {}, kMismatch},
        {"to text as number", boolean(true), VT_BSTR, text(u"-1")},
        {"to text as number, false", boolean(false), VT_BSTR, text(u"0")},
        {"to text by name", boolean(true), VT_BSTR, text(u"True"), S_OK, VARIANT_ALPHABOOL},
        {"to text by name, false", boolean(false), VT_BSTR, text(u"False"), S_OK,
         VARIANT_ALPHABOOL},
    });
}

// ---- Text of numbers --------------------------------------------------------------------

TEST(VariantChangeType, NumbersToText) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Notation is chosen after rounding: 999999999999999.9 rounds to 1000000000000000 at 15
    // digits, whose exponent is 15, so it is written "1E+15". Rounding also hides binary noise:
    // 0.1 + 0.2 gives "0.3". The exponent has at least two digits, as in "1E+07". Trailing zeros
    // are dropped for CY and DECIMAL as well, and a negative zero loses its sign. NaN has no text
    // and reports overflow.
    run_table({
        {"I2 negative", i2(-5), VT_BSTR, text(u"-5")},
        {"I1", i1(-128), VT_BSTR, text(u"-128")},
        {"UI8 max", ui8(std::numeric_limits<ULONGLONG>::max()), VT_BSTR,
         text(u"18446744073709551615")},
        {"I8 min", i8(std::numeric_limits<LONGLONG>::min()), VT_BSTR,
         text(u"-9223372036854775808")},
        {"R8 whole", r8(3.0), VT_BSTR, text(u"3")},
        {"R8 tenth", r8(0.1), VT_BSTR, text(u"0.1")},
        {"R8 15 digits", r8(0.1 + 0.2), VT_BSTR, text(u"0.3")},
        {"R8 third", r8(1.0 / 3), VT_BSTR, text(u"0.333333333333333")},
        {"R8 negative", r8(-1234.5678), VT_BSTR, text(u"-1234.5678")},
        {"R8 largest plain", r8(999999999999999.0), VT_BSTR, text(u"999999999999999")},
        {"R8 rounds into exponent", r8(999999999999999.9), VT_BSTR, text(u"1E+15")},
        {"R8 1e15", r8(1e15), VT_BSTR, text(u"1E+15")},
        {"R8 large", r8(1.5e20), VT_BSTR, text(u"1.5E+20")},
        {"R8 rounded to 15 digits", r8(123456789012345680.0), VT_BSTR,
         text(u"1.23456789012346E+17")},
        {"R8 three-digit exponent", r8(1e100), VT_BSTR, text(u"1E+100")},
        {"R8 smallest plain", r8(0.0001), VT_BSTR, text(u"0.0001")},
        {"R8 small", r8(1e-5), VT_BSTR, text(u"0.00001")},
        {"R8 small negative", r8(-2.5e-7), VT_BSTR, text(u"-0.00000025")},
        {"R8 denormal, 15 digits", r8(5e-324), VT_BSTR, text(u"4.94065645841247E-324")},
        {"R8 max", r8(std::numeric_limits<double>::max()), VT_BSTR, text(u"1.79769313486232E+308")},
        {"R8 negative zero", r8(-0.0), VT_BSTR, text(u"0")},
        {"R8 NaN", r8(nan), VT_BSTR, {}, kOverflow},
        {"R4 tenth", r4(0.1f), VT_BSTR, text(u"0.1")},
        {"R4 seven digits", r4(1234567.0f), VT_BSTR, text(u"1234567")},
        {"R4 1e7", r4(1e7f), VT_BSTR, text(u"1E+07")},
        {"R4 rounded to 7 digits", r4(16777215.0f), VT_BSTR, text(u"1.677722E+07")},
        {"R4 third", r4(1.0f / 3), VT_BSTR, text(u"0.3333333")},
        {"CY fraction", cy(125000), VT_BSTR, text(u"12.5")},
        {"CY whole", cy(30000), VT_BSTR, text(u"3")},
        {"CY smallest", cy(-1), VT_BSTR, text(u"-0.0001")},
        {"CY zero", cy(0), VT_BSTR, text(u"0")},
        {"CY min", cy(std::numeric_limits<LONGLONG>::min()), VT_BSTR,
         text(u"-922337203685477.5808")},
        {"DECIMAL trailing zero dropped", dec(false, 2, 0, 150), VT_BSTR, text(u"1.5")},
        {"DECIMAL max", dec(false, 0, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFFull), VT_BSTR,
         text(u"79228162514264337593543950335")},
        {"DECIMAL smallest", dec(true, 28, 0, 1), VT_BSTR,
         text(u"-0.0000000000000000000000000001")},
        {"DECIMAL negative zero", dec(true, 3, 0, 0), VT_BSTR, text(u"0")},
        {"EMPTY", empty(), VT_BSTR, text(u"")},
        {"NULL", null(), VT_BSTR, {}, kMismatch},
        {"ERROR", error(DISP_E_PARAMNOTFOUND), VT_BSTR, {}, kMismatch},
    });
}

// The text of R8 and R4 as the platform gives it: 15 (R4: 7) significant
// digits, an exact tie at the last one away from zero, plain notation for
// decimal exponents from -11 to the precision minus one.
TEST(VariantChangeType, FloatingTextAsThePlatformWritesIt) {
    // The tie rows need values that are exactly halfway in binary. 1234566.5 is exact as a float,
    // and half to even would give 1234566 where 1234567 is wanted. 1000000000000005 has a 16th
    // digit of 5 and nothing after it, so it goes up, but the next double below it must go down to
    // "1E+15". That pair shows whether the exact value decides or an already rounded decimal does.
    // The plain range ends at exponent 14 for R8 and 6 for R4; both start at -11.
    run_table({
        // Facts recorded on the platform.
        {"R4 tie away from zero", r4(1234566.5f), VT_BSTR, text(u"1234567")},
        {"R8 small plain", r8(0.000056789), VT_BSTR, text(u"0.000056789")},
        {"R8 below 1E-11", r8(5.6789e-12), VT_BSTR, text(u"5.6789E-12")},
        {"R8 15 nines", r8(999999999999999.0), VT_BSTR, text(u"999999999999999")},
        {"R8 1E+15", r8(1e15), VT_BSTR, text(u"1E+15")},
        {"R4 1E+08", r4(1e8f), VT_BSTR, text(u"1E+08")},
        {"R4 small plain", r4(0.000005f), VT_BSTR, text(u"0.000005")},
        // Ties: where half to even would go down, the text goes up.
        {"R4 negative tie", r4(-1234566.5f), VT_BSTR, text(u"-1234567")},
        {"R4 tie, odd digit", r4(1234567.5f), VT_BSTR, text(u"1234568")},
        {"R4 tie, even digit", r4(1048576.5f), VT_BSTR, text(u"1048577")},
        {"R8 tie at the 16th digit", r8(1000000000000005.0), VT_BSTR,
         text(u"1.00000000000001E+15")},
        {"R8 negative tie", r8(-1000000000000005.0), VT_BSTR, text(u"-1.00000000000001E+15")},
        {"R8 tie in the fraction", r8(999999999999998.5), VT_BSTR, text(u"999999999999999")},
        {"R8 tie carries into the exponent", r8(999999999999999.5), VT_BSTR, text(u"1E+15")},
        // Just off a tie: the nearest.
        {"R8 just below a tie", r8(std::nextafter(1000000000000005.0, 0.0)), VT_BSTR,
         text(u"1E+15")},
        {"R4 just below a tie", r4(std::nextafter(1234566.5f, 0.0f)), VT_BSTR, text(u"1234566")},
        // The range of plain notation.
        {"R8 exponent -11 plain", r8(1.5e-11), VT_BSTR, text(u"0.000000000015")},
        {"R8 exponent -12", r8(1e-12), VT_BSTR, text(u"1E-12")},
        {"R8 exponent 14 plain", r8(123456789012345.0), VT_BSTR, text(u"123456789012345")},
        {"R4 exponent 6 plain", r4(9999999.0f), VT_BSTR, text(u"9999999")},
        {"R4 exponent -11 plain", r4(1e-11f), VT_BSTR, text(u"0.00000000001")},
        {"R4 exponent -12", r4(2.5e-12f), VT_BSTR, text(u"2.5E-12")},
        {"R8 two exponent digits", r8(-3e-20), VT_BSTR, text(u"-3E-20")},
        {"R4 7 digits of a long value", r4(3.14159265f), VT_BSTR, text(u"3.141593")},
        {"R8 smallest normal", r8(std::numeric_limits<double>::min()), VT_BSTR,
         text(u"2.2250738585072E-308")},
        {"R8 largest subnormal", r8(std::nextafter(std::numeric_limits<double>::min(), 0.0)),
         VT_BSTR, text(u"2.2250738585072E-308")},
    });
}

// Against the C library's rounding of the exact value to 15 digits, over
// doubles of every magnitude (a fixed seed): the text reads back as a double
// that prints with the same 15 digits. The library rounds a tie to even; at an
// exact tie the text must hold the digits above it, which the next double
// away from zero prints with.
TEST(VariantChangeType, FloatingTextHasTheFifteenDigitsOfTheExactValue) {
    // The standard fixes the output of this generator for a given seed, so each run checks the
    // same values and a failure can be repeated. Using the raw bits as a double spreads the
    // samples over all exponents, not just the numbers near 1.
    std::mt19937_64 random(16);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = random();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // Random bits may form a NaN or an infinity, which have no digits to compare; zero has no
        // significant digit either.
        if (!std::isfinite(d) || d == 0) continue;
        Variant t;
        ASSERT_EQ(VariantChangeTypeEx(t.put(), &r8(d).get(), LOCALE_EN_US, 0, VT_BSTR), S_OK);
        const std::string text = automation::to_utf8(automation::bstr_view(t.get().bstrVal));
        static char exact[1100];
        // 800 decimals are enough to write out any double in full, since none needs more than 767
        // significant digits. Nothing is rounded away, which the tie test below depends on.
        std::snprintf(exact, sizeof exact, "%.800e", d);
        const char* digits = exact + (d < 0 ? 1 : 0);  // d.dddd...e+x: digit 16 at [16]
        // Index 0 holds the first digit and index 1 the point, so the 15 kept digits end at index
        // 15. The value is an exact tie only when the next digit is 5 and nothing but zeros
        // follows up to the exponent.
        bool tie = digits[16] == '5';
        for (const char* p = digits + 17; tie && *p != 'e'; ++p) tie = *p == '0';
        // At a tie the C library may round down to the even digit, but the text must go away from
        // zero. One step outwards puts the value just above the tie, so the library rounds it up
        // too. Copying the sign of d onto infinity gives the outward direction for negative
        // values.
        const double reference =
            tie ? std::nextafter(d, std::copysign(std::numeric_limits<double>::infinity(), d)) : d;
        char want[40], got[40];
        std::snprintf(want, sizeof want, "%.14e", reference);
        // Both sides are reduced to 15 digits in the same format, so plain and exponent notation
        // in the text compare alike.
        std::snprintf(got, sizeof got, "%.14e", std::strtod(text.c_str(), nullptr));
        ASSERT_STREQ(got, want) << text;
    }
}

TEST(VariantChangeType, FloatingTextReadsBack) {
    // 9007199254740993 is 2^53 + 1, which has no double and becomes 9007199254740992. Its 16
    // digits do not fit into 15, so it is a value that changes on the way through text. That is
    // why the first comparison allows a tolerance while the second one, of the texts, is exact.
    const double values[] = {0.1,           1.0 / 3, 2.0 / 3, 1e-300, 123.456, 9007199254740993.0,
                             6.02214076e23, -4.35,   1e-5,    99.99};
    for (double d : values) {
        SCOPED_TRACE(d);
        Variant t, back, again;
        ASSERT_EQ(VariantChangeTypeEx(t.put(), &r8(d).get(), LOCALE_EN_US, 0, VT_BSTR), S_OK);
        ASSERT_EQ(VariantChangeTypeEx(back.put(), &t.get(), LOCALE_EN_US, 0, VT_R8), S_OK);
        // At most 15 digits: equal when 15 digits suffice, else the nearest 15-digit value.
        EXPECT_NEAR(back.get().dblVal, d, std::fabs(d) * 1e-14);
        // Writing the value that was read back must give the same text again; otherwise repeated
        // conversions would drift.
        ASSERT_EQ(VariantChangeTypeEx(again.put(), &back.get(), LOCALE_EN_US, 0, VT_BSTR), S_OK);
        EXPECT_EQ(describe(again.get()), describe(t.get()));  // text is stable
    }
}

// ---- Dates --------------------------------------------------------------------------------

constexpr double kJan5th2024 = 45296.0;
// The fraction of a day that a DATE stores for a time: time_of(6, 0, 0) is 21600 / 86400.0 = 0.25.
// The divisor is a double, because integer division would turn each time of day into 0.
constexpr double time_of(int h, int m, int s) { return (h * 3600 + m * 60 + s) / 86400.0; }

TEST(VariantChangeType, DatesToText) {
    // Day 0 is 12/30/1899, and a value with day 0 is written as a time alone. In a negative date
    // the fraction still counts forward from midnight: -1.25 is day -1, 12/29/1899, plus 0.25 of a
    // day, 6:00 AM. The time is rounded to whole seconds before the date is written: 0.99999999 of
    // a day is less than a millisecond short of midnight, so it carries into 1/6/2024 and the time
    // disappears.
    run_table({
        {"date only at midnight", date(kJan5th2024), VT_BSTR, text(u"1/5/2024")},
        {"date and time", date(kJan5th2024 + time_of(15, 4, 5)), VT_BSTR,
         text(u"1/5/2024 3:04:05 PM")},
        {"morning", date(kJan5th2024 + time_of(9, 30, 0)), VT_BSTR, text(u"1/5/2024 9:30:00 AM")},
        {"noon", date(kJan5th2024 + 0.5), VT_BSTR, text(u"1/5/2024 12:00:00 PM")},
        {"just after midnight", date(kJan5th2024 + time_of(0, 0, 1)), VT_BSTR,
         text(u"1/5/2024 12:00:01 AM")},
        {"zero is a time", date(0.0), VT_BSTR, text(u"12:00:00 AM")},
        {"time alone", date(time_of(6, 0, 0)), VT_BSTR, text(u"6:00:00 AM")},
        {"day one", date(1.0), VT_BSTR, text(u"12/31/1899")},
        {"negative: day and time apart", date(-1.25), VT_BSTR, text(u"12/29/1899 6:00:00 AM")},
        {"negative whole day", date(-1.0), VT_BSTR, text(u"12/29/1899")},
        {"leap day", date(45351.0), VT_BSTR, text(u"2/29/2024")},
        {"rounds to the second", date(kJan5th2024 + time_of(15, 4, 5) + 0.4 / 86400), VT_BSTR,
         text(u"1/5/2024 3:04:05 PM")},
        {"rounds up to midnight", date(kJan5th2024 + 0.99999999), VT_BSTR, text(u"1/6/2024")},
        {"last day", date(2958465.0), VT_BSTR, text(u"12/31/9999")},
        {"first day", date(-657434.0), VT_BSTR, text(u"1/1/100")},
        {"after the last day", date(2958466.0), VT_BSTR, {}, kOverflow},
        {"before the first day", date(-657435.0), VT_BSTR, {}, kOverflow},
        {"NaN", date(std::numeric_limits<double>::quiet_NaN()), VT_BSTR, {}, kOverflow},
    });
}

TEST(VariantChangeType, DatesToTextAsThePlatformWritesThem) {
    const double kJan2nd1970 = 25570.0;
    // VARIANT_USE_NLS keeps the time at midnight, which is left out without it; other times look
    // the same either way. The last row is numerically below -657434 but still valid: the whole
    // part is the first day and the fraction 0.5 is noon on it, not half a day earlier.
    run_table({
        // Facts recorded on the platform.
        {"year 100 without leading zeros", date(-657434.0), VT_BSTR, text(u"1/1/100")},
        {"midnight with VARIANT_USE_NLS", date(kJan2nd1970), VT_BSTR, text(u"1/2/1970 12:00:00 AM"),
         S_OK, VARIANT_USE_NLS},
        // Our own rows around them.
        {"midnight without it", date(kJan2nd1970), VT_BSTR, text(u"1/2/1970")},
        {"a time with VARIANT_USE_NLS", date(kJan2nd1970 + 0.75), VT_BSTR,
         text(u"1/2/1970 6:00:00 PM"), S_OK, VARIANT_USE_NLS},
        {"year 999", date(-328717.0), VT_BSTR, text(u"12/31/999")},
        {"year 1000", date(-328716.0), VT_BSTR, text(u"1/1/1000")},
        {"year 100 with a time", date(-657434.0 - 0.5), VT_BSTR, text(u"1/1/100 12:00:00 PM")},
    });
}

TEST(VariantChangeType, TextToDates) {
    // Month comes before day, and a first number of 13 is refused rather than taken as a day. A
    // time alone lands on day 0, so 6:30 pm is 0.7708. Before day 0 the time is subtracted:
    // 12/29/1899 6:00 AM is -1 - 0.25. Digits alone are refused as text, although the R8 45296.5
    // converts to a date. Impossible days and hours give a mismatch, not an overflow.
    run_table({
        {"M/D/YYYY", text(u"1/5/2024"), VT_DATE, date(kJan5th2024)},
        {"with time", text(u"1/5/2024 3:04:05 PM"), VT_DATE, date(kJan5th2024 + time_of(15, 4, 5))},
        {"24-hour time", text(u"01/05/2024 15:04"), VT_DATE, date(kJan5th2024 + time_of(15, 4, 0))},
        {"ISO", text(u"2024-01-05"), VT_DATE, date(kJan5th2024)},
        {"ISO with T", text(u"2024-01-05T15:04:05"), VT_DATE,
         date(kJan5th2024 + time_of(15, 4, 5))},
        {"two-digit year", text(u"1/5/24"), VT_DATE, date(kJan5th2024)},
        {"time alone", text(u" 12:00:00 AM "), VT_DATE, date(0.0)},
        {"time pm", text(u"6:30 pm"), VT_DATE, date(time_of(18, 30, 0))},
        {"negative date", text(u"12/29/1899 6:00:00 AM"), VT_DATE, date(-1.25)},
        {"no such day", text(u"2/30/2024"), VT_DATE, {}, kMismatch},
        {"no such month", text(u"13/1/2024"), VT_DATE, {}, kMismatch},
        {"no such hour", text(u"1/5/2024 13:00 PM"), VT_DATE, {}, kMismatch},
        {"minutes of one digit", text(u"3:4"), VT_DATE, {}, kMismatch},
        {"a number is not a date", text(u"45296"), VT_DATE, {}, kMismatch},
        {"trailing text", text(u"1/5/2024 x"), VT_DATE, {}, kMismatch},
        {"empty", text(u""), VT_DATE, {}, kMismatch},
    });
    // What the text of a date says reads back as the same date.
    for (double d :
         {kJan5th2024, kJan5th2024 + time_of(15, 4, 5), time_of(23, 59, 59), -1.25, 2958465.0}) {
        SCOPED_TRACE(d);
        Variant t, back;
        ASSERT_EQ(VariantChangeTypeEx(t.put(), &date(d).get(), LOCALE_EN_US, 0, VT_BSTR), S_OK);
        ASSERT_EQ(VariantChangeTypeEx(back.put(), &t.get(), LOCALE_EN_US, 0, VT_DATE), S_OK);
        // The tolerance is about a tenth of a millisecond, which absorbs floating-point error but
        // not a time that is off by a second, which would be about 1.2e-5.
        EXPECT_NEAR(back.get().date, d, 1e-9);
    }
}

// ---- Empty, Null, errors, objects ---------------------------------------------------------

TEST(VariantChangeType, EmptyNullAndError) {
    // EMPTY stands for the zero of the destination type, but it does not become an ERROR. NULL
    // converts to nothing but NULL, and an ERROR is accepted only as an ERROR, where its code is
    // kept. These refusals are mismatches.
    run_table({
        {"EMPTY to DATE", empty(), VT_DATE, date(0.0)},
        {"EMPTY to CY", empty(), VT_CY, cy(0)},
        {"EMPTY to NULL", empty(), VT_NULL, null()},
        {"EMPTY to EMPTY", empty(), VT_EMPTY, empty()},
        {"EMPTY to ERROR", empty(), VT_ERROR, {}, kMismatch},
        {"NULL to NULL", null(), VT_NULL, null()},
        {"NULL to EMPTY", null(), VT_EMPTY, {}, kMismatch},
        {"NULL to DATE", null(), VT_DATE, {}, kMismatch},
        {"I4 to NULL", i4(1), VT_NULL, {}, kMismatch},
        {"I4 to EMPTY", i4(1), VT_EMPTY, {}, kMismatch},
        {"ERROR to ERROR", error(E_FAIL), VT_ERROR, error(E_FAIL)},
        {"I4 to ERROR", i4(1), VT_ERROR, {}, kMismatch},
        {"ERROR to BOOL", error(E_FAIL), VT_BOOL, {}, kMismatch},
    });
}

TEST(VariantChangeType, ObjectsByValuePropertyAndQueryInterface) {
    TestObject object;
    object.value = i4(42);
    TestObject without_value;
    without_value.mode = TestObject::Mode::no_value;
    TestObject raising;
    raising.mode = TestObject::Mode::raises;
    // Answers only for IUnknown, so a conversion to VT_DISPATCH has to fail in QueryInterface.
    TestObject unknown_only(false);
    TestObject null_valued;
    null_valued.value = null();
    {
        IDispatch* none = nullptr;
        // A value wanted from a VT_DISPATCH source is read through the object's value property and
        // then converted, so i4(42) can become I2 or text. A property that is missing, raises an
        // error or returns Null ends as a mismatch. Conversions between the two object types use
        // QueryInterface instead, and a null pointer or EMPTY gives a null object. A VT_UNKNOWN
        // source is not asked for a value, even though this object could supply one.
        run_table({
            {"value property to I2", Variant::from_dispatch(&object), VT_I2, i2(42)},
            {"value property to text", Variant::from_dispatch(&object), VT_BSTR, text(u"42")},
            {"value property Null", Variant::from_dispatch(&null_valued), VT_BSTR, {}, kMismatch},
            {"no value property", Variant::from_dispatch(&without_value), VT_I4, {}, kMismatch},
            {"value property raises", Variant::from_dispatch(&raising), VT_I4, {}, kMismatch},
            {"value property not asked",
             Variant::from_dispatch(&object),
             VT_I4,
             {},
             kMismatch,
             VARIANT_NOVALUEPROP},
            {"null object", Variant::from_dispatch(none), VT_I4, {}, kMismatch},
            {"DISPATCH to UNKNOWN", Variant::from_dispatch(&object), VT_UNKNOWN,
             Variant::from_unknown(&object)},
            {"UNKNOWN to DISPATCH", Variant::from_unknown(&object), VT_DISPATCH,
             Variant::from_dispatch(&object)},
            {"UNKNOWN without IDispatch",
             Variant::from_unknown(&unknown_only),
             VT_DISPATCH,
             {},
             kMismatch},
            {"UNKNOWN to a value", Variant::from_unknown(&object), VT_I4, {}, kMismatch},
            {"null UNKNOWN to DISPATCH", Variant::from_unknown(nullptr), VT_DISPATCH,
             Variant::from_dispatch(nullptr)},
            {"EMPTY to DISPATCH", empty(), VT_DISPATCH, Variant::from_dispatch(nullptr)},
            {"I4 to DISPATCH", i4(1), VT_DISPATCH, {}, kMismatch},
            {"text to UNKNOWN", text(u"x"), VT_UNKNOWN, {}, kMismatch},
        });
    }
    // The two calls come from the conversions to I2 and to text. The conversions between DISPATCH
    // and UNKNOWN must not add to them, and neither must the VT_UNKNOWN source.
    EXPECT_EQ(object.invokes, 2);  // the NOVALUEPROP case did not call
    // Every reference taken was given back.
    for (TestObject* o : {&object, &without_value, &raising, &unknown_only, &null_valued})
        EXPECT_EQ(o->refs(), 1u);
}

// ---- Calling conventions: by reference, in place, failure, bad arguments --------------------

TEST(VariantChangeType, ByReferenceSources) {
    // The rows hold only addresses of these locals, which therefore have to outlive the table. The
    // BSTR stays the test's property and is freed at the end.
    SHORT number = -7;
    BSTR digits = SysAllocString(u" 12.5 ");
    Variant inner = r8(0.25);
    DECIMAL d{};
    d.scale = 2, d.Lo64 = 1234;
    VARIANT_BOOL flag = VARIANT_TRUE;
    auto ref = [](VARTYPE vt, void* p) {
        // A variant built this way owns nothing: VariantClear frees nothing for a by-reference
        // type, so destroying the rows leaves the targets alone.
        return make(VT_BYREF | vt, [&](VARIANT& v) { v.byref = p; });
    };
    // The result is a plain value even when the type already matches: a reference to I2 converted
    // to I2 arrives as VT_I2 without the flag. " 12.5 " is a tie and rounds to the even 12. The
    // DECIMAL is 1234 with scale 2.
    run_table({
        {"I2 to text", ref(VT_I2, &number), VT_BSTR, text(u"-7")},
        {"I2 to I2", ref(VT_I2, &number), VT_I2, i2(-7)},
        {"BSTR to I4", ref(VT_BSTR, &digits), VT_I4, i4(12)},
        {"VARIANT to text", ref(VT_VARIANT, &inner.get()), VT_BSTR, text(u"0.25")},
        {"DECIMAL to text", ref(VT_DECIMAL, &d), VT_BSTR, text(u"12.34")},
        {"BOOL to text", ref(VT_BOOL, &flag), VT_BSTR, text(u"True"), S_OK, VARIANT_ALPHABOOL},
    });
    EXPECT_EQ(automation::bstr_view(digits), u" 12.5 ");  // the referenced value is unchanged
    SysFreeString(digits);
}

TEST(VariantChangeType, InPlaceAndFailureLeavesDestination) {
    // In place: the text is replaced by the number, and freed (the ASan run proves it).
    Variant v = text(u"12");
    // Source and destination are one variant, so the text must be read completely before the
    // destination is cleared. Freeing first would leave the conversion reading released memory.
    ASSERT_EQ(VariantChangeTypeEx(&v.get(), &v.get(), LOCALE_EN_US, 0, VT_I2), S_OK);
    EXPECT_EQ(describe(v.get()), "I2 12");
    ASSERT_EQ(VariantChangeTypeEx(&v.get(), &v.get(), LOCALE_EN_US, 0, VT_BSTR), S_OK);
    EXPECT_EQ(describe(v.get()), "BSTR \"12\"");
    // The same type is a copy.
    ASSERT_EQ(VariantChangeTypeEx(&v.get(), &v.get(), LOCALE_EN_US, 0, VT_BSTR), S_OK);
    EXPECT_EQ(describe(v.get()), "BSTR \"12\"");

    // On failure dest keeps what it held, in place or not.
    Variant dest = text(u"keep");
    const BSTR kept = dest.get().bstrVal;
    Variant src = text(u"abc");
    // The destination is passed through get(), because put() would clear it before the call and
    // there would be nothing left to keep.
    EXPECT_EQ(VariantChangeTypeEx(&dest.get(), &src.get(), LOCALE_EN_US, 0, VT_I2),
              DISP_E_TYPEMISMATCH);
    // The same address, not just equal text: the string was neither freed nor replaced by a copy
    // on the failing path.
    EXPECT_EQ(dest.get().bstrVal, kept);
    EXPECT_EQ(automation::bstr_view(dest.get().bstrVal), u"keep");
    EXPECT_EQ(VariantChangeTypeEx(&src.get(), &src.get(), LOCALE_EN_US, 0, VT_I2),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(describe(src.get()), "BSTR \"abc\"");
}

TEST(VariantChangeType, RefusesBadArguments) {
    Variant src = i4(1);
    Variant out;
    EXPECT_EQ(VariantChangeTypeEx(nullptr, &src.get(), LOCALE_EN_US, 0, VT_I2), E_INVALIDARG);
    EXPECT_EQ(VariantChangeTypeEx(out.put(), nullptr, LOCALE_EN_US, 0, VT_I2), E_INVALIDARG);
    // The casts give the list a single element type, since combining the constants with | may
    // yield another integer type. VT_VARIANT and by-reference types are acceptable in a source but
    // not as a destination: the result is a value of its own.
    for (VARTYPE vt : {VARTYPE(VT_VARIANT), VARTYPE(VT_BYREF | VT_I2), VARTYPE(VT_ARRAY | VT_I4),
                       VARTYPE(VT_SAFEARRAY), VARTYPE(99)}) {
        SCOPED_TRACE(vt);
        EXPECT_EQ(VariantChangeTypeEx(out.put(), &src.get(), LOCALE_EN_US, 0, vt),
                  DISP_E_BADVARTYPE);
    }
    // A plain VARIANT, since type 99 is one that VariantClear refuses and an owning wrapper would
    // try to clear. VT_I2 as destination is valid, so the error can only come from the source.
    VARIANT bad;
    VariantInit(&bad);
    bad.vt = 99;
    EXPECT_EQ(VariantChangeTypeEx(out.put(), &bad, LOCALE_EN_US, 0, VT_I2), DISP_E_BADVARTYPE);
}

TEST(VariantChangeType, InvariantLocalesUseAPoint) {
    for (LCID lcid : {LOCALE_EN_US, LOCALE_INVARIANT}) {
        SCOPED_TRACE(lcid);
        // In both locales the point is the decimal separator and the comma is skipped as grouping,
        // so "2,5" is 25 and not 2.5. The same rows run under each LCID, and the trace tells which
        // one failed.
        run_table({{"fraction to text", r8(2.5), VT_BSTR, text(u"2.5")},
                   {"text with a point", text(u"2.5"), VT_R8, r8(2.5)},
                   {"a comma groups thousands", text(u"2,5"), VT_R8, r8(25.0)}},
                  lcid);
    }
}

}  // namespace
