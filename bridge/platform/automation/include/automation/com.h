// The automation ABI for the C++20 code of this project: the public definitions
// of orlivex/automation.h (types, codes, layouts, base interfaces, runtime
// functions), plus the C++ conveniences that servers and the runtime use.
// This header is for servers and the project's own code; hosts in C or in an
// older C++ include orlivex/automation.h.
//
// Layout rules kept from the platform:
//  * interfaces are classes of pure virtual functions without a virtual
//    destructor, so the vtable holds exactly the declared slots, in order;
//  * every interface function returns HRESULT and uses the platform's calling
//    convention (on x86-64 Linux, the one System V ABI);
//  * OLECHAR is a 16-bit UTF-16 code unit (wchar_t is 32 bits here).
#pragma once

#include <cstddef>
#include <cstdint>

#include "orlivex/automation.h"

inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }

// An HRESULT from its 32-bit pattern.
constexpr HRESULT make_hresult(std::uint32_t v) { return static_cast<HRESULT>(v); }
// An HRESULT of the FACILITY_WIN32 family for a Win32 (or internet) error number.
constexpr HRESULT HRESULT_FROM_WIN32(std::uint32_t e) {
    return e == 0 ? 0 : make_hresult((e & 0xFFFFu) | 0x80070000u);
}

// The value types this runtime keeps in a VARIANT besides Empty and Null: the
// numbers, dates, currency, text, errors, booleans and objects (arrays and
// records are not supported). One list for the VARIANT life cycle and for the
// arguments IDispatch accepts.
constexpr bool is_scalar_value_type(VARTYPE vt) {
    switch (vt) {
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
        case VT_BSTR:
        case VT_DISPATCH:
        case VT_ERROR:
        case VT_BOOL:
        case VT_UNKNOWN:
        case VT_DECIMAL:
        case VT_I1:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_I8:
        case VT_UI8:
        case VT_INT:
        case VT_UINT:
            return true;
        default:
            return false;
    }
}

static_assert(sizeof(VARIANT) == 24, "VARIANT must keep the platform's 24-byte layout");
static_assert(offsetof(VARIANT, llVal) == 8, "VARIANT's value must start at byte 8");
static_assert(sizeof(DECIMAL) == 16 && sizeof(CY) == 8, "DECIMAL and CY keep their sizes");
