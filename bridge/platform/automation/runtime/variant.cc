// VARIANT life cycle: init, clear, copy. Conversions are in change_type.cc.
#include <cstring>

#include "automation/oleauto.h"

namespace {

// The value types a VARIANT may hold by value here; arrays and records are not supported.
bool is_valid_value_type(VARTYPE vt) {
    return vt == VT_EMPTY || vt == VT_NULL || is_scalar_value_type(vt);
}

// Strips VT_BYREF first and judges what is left. VT_VARIANT is accepted behind that flag without
// asking is_valid_value_type, while VT_EMPTY and VT_NULL are accepted only without it, since
// neither has a value to point at. So VT_BYREF | VT_VARIANT passes and VT_BYREF | VT_NULL does
// not.
bool is_valid_type(VARTYPE vt) {
    if (vt & VT_BYREF) {
        const VARTYPE base = vt & ~VT_BYREF;
        return base == VT_VARIANT ||
               (base != VT_EMPTY && base != VT_NULL && is_valid_value_type(base));
    }
    return is_valid_value_type(vt);
}

}  // namespace

void VariantInit(VARIANTARG* v) {
    if (!v) return;
    // Zeroing the whole struct leaves the pointer members null, so a later VariantClear or
    // dereference sees no stale address.
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

// The type is checked before anything is touched, so a variant of an unsupported type comes back
// unchanged with the error. The switch compares the full vt: VT_BYREF | VT_BSTR does not match
// VT_BSTR, and the caller's string is not freed.
HRESULT VariantClear(VARIANTARG* v) {
    if (!v) return E_INVALIDARG;
    if (!is_valid_type(v->vt)) return DISP_E_BADVARTYPE;
    switch (v->vt) {
        case VT_BSTR:
            SysFreeString(v->bstrVal);
            break;
        case VT_DISPATCH:
            if (v->pdispVal) v->pdispVal->Release();
            break;
        case VT_UNKNOWN:
            if (v->punkVal) v->punkVal->Release();
            break;
        default:
            break;  // by-reference and scalar values own nothing
    }
    // Without this reset a second clear would free the same string or release the same object
    // again.
    VariantInit(v);
    return S_OK;
}

namespace {

// Copies `src` into `dst`, which holds nothing. `src` is not by-reference.
HRESULT copy_value(VARIANT* dst, const VARIANT* src) {
    // The bitwise copy is complete for scalars; only strings and objects need the steps below.
    // Working in tmp leaves dst untouched when the allocation fails.
    VARIANT tmp = *src;
    if (src->vt == VT_BSTR && src->bstrVal) {
        // Taking the length from the BSTR, not from a terminator, keeps embedded zeros.
        tmp.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
        if (!tmp.bstrVal) return E_OUTOFMEMORY;
    } else if (src->vt == VT_DISPATCH && src->pdispVal) {
        src->pdispVal->AddRef();
    } else if (src->vt == VT_UNKNOWN && src->punkVal) {
        src->punkVal->AddRef();
    }
    *dst = tmp;
    return S_OK;
}

// Reads the value that a by-reference variant points at into a by-value variant (no ownership
// taken).
HRESULT dereference(const VARIANT* src, VARIANT* out) {
    const VARTYPE base = src->vt & ~VT_BYREF;
    if (!src->byref) return E_INVALIDARG;
    VariantInit(out);
    if (base == VT_VARIANT) {
        const VARIANT* inner = src->pvarVal;
        if (inner->vt == (VT_BYREF | VT_VARIANT)) return E_INVALIDARG;  // no nesting
        // This recurses once at most: the line above has refused a reference to another VARIANT,
        // so the inner call ends in the switch.
        if (inner->vt & VT_BYREF) return dereference(inner, out);
        // A shallow copy of a type that copy_value cannot duplicate would share ownership.
        if (!is_valid_value_type(inner->vt)) return DISP_E_BADVARTYPE;
        *out = *inner;
        return S_OK;
    }
    out->vt = base;
    switch (base) {
        case VT_I1:
            out->cVal = *src->pcVal;
            break;
        case VT_UI1:
            out->bVal = *src->pbVal;
            break;
        case VT_I2:
            out->iVal = *src->piVal;
            break;
        case VT_UI2:
            out->uiVal = *src->puiVal;
            break;
        case VT_I4:
            out->lVal = *src->plVal;
            break;
        case VT_UI4:
            out->ulVal = *src->pulVal;
            break;
        case VT_INT:
            out->intVal = *src->pintVal;
            break;
        case VT_UINT:
            out->uintVal = *src->puintVal;
            break;
        case VT_I8:
            out->llVal = *src->pllVal;
            break;
        case VT_UI8:
            out->ullVal = *src->pullVal;
            break;
        case VT_R4:
            out->fltVal = *src->pfltVal;
            break;
        case VT_R8:
            out->dblVal = *src->pdblVal;
            break;
        case VT_CY:
            out->cyVal = *src->pcyVal;
            break;
        case VT_DATE:
            out->date = *src->pdate;
            break;
        case VT_BSTR:
            out->bstrVal = *src->pbstrVal;
            break;
        case VT_DISPATCH:
            out->pdispVal = *src->ppdispVal;
            break;
        case VT_UNKNOWN:
            out->punkVal = *src->ppunkVal;
            break;
        case VT_ERROR:
            out->scode = *src->pscode;
            break;
        case VT_BOOL:
            out->boolVal = *src->pboolVal;
            break;
        case VT_DECIMAL: {
            out->decVal = *src->pdecVal;
            // The DECIMAL shares its storage with vt, so the assignment above has overwritten the
            // type set before the switch.
            out->vt = VT_DECIMAL;
            break;
        }
        default:
            return DISP_E_BADVARTYPE;
    }
    return S_OK;
}

}  // namespace

HRESULT VariantCopy(VARIANTARG* dst, const VARIANTARG* src) {
    if (!dst || !src) return E_INVALIDARG;
    if (!is_valid_type(src->vt)) return DISP_E_BADVARTYPE;
    if (dst == src) return S_OK;
    VARIANT tmp;
    VariantInit(&tmp);
    // A by-reference source is copied as a pointer, so both variants then refer to the same
    // target. The copy is made before dst is cleared, so running out of memory costs dst nothing.
    HRESULT hr = (src->vt & VT_BYREF) ? (tmp = *src, S_OK) : copy_value(&tmp, src);
    if (FAILED(hr)) return hr;
    hr = VariantClear(dst);
    if (FAILED(hr)) {
        // dst holds a type that cannot be cleared and stays as it is; the duplicate has to be
        // given back here.
        VariantClear(&tmp);
        return hr;
    }
    *dst = tmp;
    return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dst, const VARIANTARG* src) {
    if (!dst || !src) return E_INVALIDARG;
    if (!is_valid_type(src->vt)) return DISP_E_BADVARTYPE;
    if (!(src->vt & VT_BYREF)) return VariantCopy(dst, src);
    VARIANT value;
    // value only borrows the string or object it shows, so it must not be cleared; copy_value
    // makes the owned duplicate.
    HRESULT hr = dereference(src, &value);
    if (FAILED(hr)) return hr;
    VARIANT tmp;
    VariantInit(&tmp);
    hr = copy_value(&tmp, &value);
    if (FAILED(hr)) return hr;
    hr = VariantClear(dst);  // dst may be src: value was read first
    if (FAILED(hr)) {
        VariantClear(&tmp);
        return hr;
    }
    *dst = tmp;
    return S_OK;
}
