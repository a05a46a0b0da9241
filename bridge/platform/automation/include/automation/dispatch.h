// IDispatch from one member table.
//
// An interface is described once, as data: its members in vtable order (after
// the seven slots of IUnknown and IDispatch), each with its name, DISPID, kind,
// parameters and result. From that table the Dispatcher answers GetIDsOfNames,
// Invoke, GetTypeInfoCount and GetTypeInfo; the registration and the IDL listing
// read the same table. No member is spelled twice.
//
// Invoke checks the flags and the argument count, takes named DISPID_PROPERTYPUT
// for property puts, reverses the arguments into declaration order, coerces each
// to its declared type (by value, by reference, or through VT_BYREF|VT_VARIANT),
// and calls the member's thunk, which calls the object's own vtable slot. When
// the slot fails, Invoke returns DISP_E_EXCEPTION with EXCEPINFO filled from the
// thread's error info.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "automation/com.h"
#include "automation/raii.h"

namespace automation::dispatch {

enum class Kind : std::uint8_t { method, property_get, property_put };
enum class Pass : std::uint8_t { by_value, by_reference };

struct Param {
    std::u16string_view name;
    VARTYPE type;  // VT_BSTR, VT_BOOL, VT_I2, VT_I4, VT_R8, VT_VARIANT, VT_DISPATCH, VT_UNKNOWN, ...
    Pass pass = Pass::by_value;
    // VT_DISPATCH / VT_UNKNOWN: the interface the argument is queried for (null: any),
    // and its name for listings ("_Recordset").
    const IID* iid = nullptr;
    std::u16string_view type_name = {};
    bool optional = false;  // may be omitted; the thunk then sees VT_ERROR / DISP_E_PARAMNOTFOUND
};

// The arguments as Invoke hands them to a thunk, in declaration order.
//  * by value: a VARIANT of exactly the declared type (VT_VARIANT: whatever came);
//  * by reference: VT_BYREF | the declared type, pointing at the caller's storage
//    when the caller passed it by reference, else at a coerced copy that Invoke owns.
// Object arguments may hold null. Invoke keeps every coerced copy alive until
// the thunk returns.
struct Args {
    VARIANT* v = nullptr;
    UINT count = 0;

    const VARIANT& operator[](UINT i) const { return v[i]; }
    BSTR bstr(UINT i) const { return v[i].bstrVal; }
    BSTR* bstr_ref(UINT i) const { return v[i].pbstrVal; }
    VARIANT_BOOL boolean(UINT i) const { return v[i].boolVal; }
    SHORT i2(UINT i) const { return v[i].iVal; }
    LONG i4(UINT i) const { return v[i].lVal; }
    IDispatch* dispatch(UINT i) const { return v[i].pdispVal; }
    IDispatch** dispatch_ref(UINT i) const { return v[i].ppdispVal; }
    IUnknown* unknown(UINT i) const { return v[i].punkVal; }
    VARIANT* variant_ref(UINT i) const { return v[i].pvarVal; }
};

// Calls the member on `self`, the interface pointer that the table describes.
// `result` is an empty VARIANT that the thunk fills (it owns what it puts there);
// the thunk returns the slot's HRESULT.
using Thunk = HRESULT (*)(void* self, const Args& args, VARIANT* result);

struct Member {
    std::u16string_view name;
    DISPID id;
    Kind kind;
    std::span<const Param> params;  // property puts: the one value
    VARTYPE result = VT_EMPTY;      // VT_EMPTY: no result
    Thunk call = nullptr;
    const IID* result_iid = nullptr;  // VT_DISPATCH / VT_UNKNOWN results
    std::u16string_view result_type_name = {};
};

struct Interface {
    std::u16string_view name;
    const IID* iid;
    std::span<const Member> members;  // in vtable order
    WORD type_flags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION;
    std::u16string_view help = {};
};

struct CoClass {
    std::u16string_view name;
    const CLSID* clsid;
    const Interface* default_interface;
    WORD type_flags = TYPEFLAG_FCANCREATE;
    std::u16string_view help = {};
};

struct TypeLibrary {
    std::u16string_view name;
    const GUID* libid;
    WORD major;
    WORD minor;
    LCID lcid;
    std::span<const Interface* const> interfaces;
    std::span<const CoClass* const> classes;
    std::u16string_view help = {};
};

// The IDispatch half of a dual interface, driven by one Interface table.
// Thread-safety: stateless apart from the table; safe from any thread.
class Dispatcher {
public:
    explicit constexpr Dispatcher(const Interface& itf) : itf_(itf) {}

    const Interface& interface() const { return itf_; }

    HRESULT GetTypeInfoCount(UINT* pctinfo) const noexcept;
    HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) const noexcept;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                          DISPID* ids) const noexcept;
    HRESULT Invoke(void* self, DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* excep, UINT* arg_err) const noexcept;

private:
    const Interface& itf_;
};

// A type description of the interface (TKIND_DISPATCH with the interface's
// flags; one FUNCDESC per member, in table order) that a host can read.
ComPtr<ITypeInfo> make_type_info(const Interface& itf);

// The type library as IDL text, from the same tables.
std::string to_idl(const TypeLibrary& lib);

}  // namespace automation::dispatch
