// The named conversions of the logic, on VariantChangeTypeEx, with the
// runtime's errors in place of HRESULTs.
#include "automation/convert.h"

#include <new>

#include "automation/error.h"
#include "automation/oleauto.h"
#include "automation/raii.h"

namespace automation {

namespace {

// Null by value, or a by-reference variant that points at Null.
bool holds_null(const VARIANT& v) {
    if (v.vt == VT_NULL) return true;
    return v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal && v.pvarVal->vt == VT_NULL;
}

[[noreturn]] void throw_conversion_error(HRESULT hr) {
    if (hr == DISP_E_OVERFLOW) throw errors::overflow();
    if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
    throw errors::type_mismatch();
}

}  // namespace

std::u16string column_text(const VARIANT& v) {
    if (holds_null(v)) throw errors::invalid_use_of_null();
    // Text is its own column text: no round trip through the conversion.
    if (v.vt == VT_BSTR) return std::u16string(bstr_view(v.bstrVal));
    if (v.vt == (VT_BYREF | VT_BSTR) && v.pbstrVal) return std::u16string(bstr_view(*v.pbstrVal));
    Variant text;
    const HRESULT hr =
        VariantChangeTypeEx(text.put(), &v, LOCALE_USER_DEFAULT, VARIANT_ALPHABOOL, VT_BSTR);
    if (FAILED(hr)) throw_conversion_error(hr);
    return std::u16string(bstr_view(text.get().bstrVal));
}

std::u16string join_text(const VARIANT& left, std::u16string_view middle, const VARIANT& right) {
    std::u16string out = holds_null(left) ? std::u16string() : column_text(left);
    out += middle;
    if (!holds_null(right)) out += column_text(right);
    return out;
}

SHORT text_to_i2(std::u16string_view text) {
    const Variant in = Variant::from(text);
    Variant out;
    const HRESULT hr = VariantChangeTypeEx(out.put(), &in.get(), LOCALE_USER_DEFAULT, 0, VT_I2);
    if (FAILED(hr)) throw_conversion_error(hr);
    return out.get().iVal;
}

}  // namespace automation
