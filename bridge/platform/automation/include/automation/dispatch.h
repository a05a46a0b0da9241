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
//
// Invoke, in detail:
//  * riid must be IID_NULL (else DISP_E_UNKNOWNINTERFACE). A null DISPPARAMS is
//    taken as no arguments; rgvarg null with arguments, rgdispidNamedArgs null
//    with named arguments, or more named arguments than arguments: E_INVALIDARG.
//  * The member is the first of the table with the DISPID that answers one of
//    the flags: a method DISPATCH_METHOD, a property get DISPATCH_PROPERTYGET (so
//    METHOD|PROPERTYGET, as hosts send it, finds either), a put
//    DISPATCH_PROPERTYPUT. DISPATCH_PROPERTYPUTREF is accepted only by a put
//    whose value is an object (VT_DISPATCH / VT_UNKNOWN), where it means the same
//    as a put; other puts refuse it. No such member: DISP_E_MEMBERNOTFOUND.
//  * A put takes its value from the one named argument DISPID_PROPERTYPUT, which
//    must be named first; without it DISP_E_PARAMNOTFOUND, with further named
//    arguments DISP_E_NONAMEDARGS.
//  * Methods and gets accept named arguments: a named argument's DISPID is the
//    parameter's 0-based index (as GetIDsOfNames gives it). An index out of
//    range or given twice: DISP_E_PARAMNOTFOUND with *arg_err = its place in rgvarg.
//  * More positional arguments than parameters, or fewer than the required
//    ones without named arguments: DISP_E_BADPARAMCOUNT. A required parameter
//    omitted (passed as VT_ERROR/DISP_E_PARAMNOTFOUND, or left out around named
//    arguments): DISP_E_PARAMNOTOPTIONAL.
//  * An argument that cannot be brought to its declared type gives
//    DISP_E_TYPEMISMATCH (DISP_E_OVERFLOW, DISP_E_BADVARTYPE for a VARTYPE the
//    runtime does not know), with *arg_err = its index in rgvarg. A by-reference
//    argument with a null pointer is a type mismatch. Objects are queried for
//    the parameter's iid; a null object or Empty passes null, Null is a mismatch.
//    A caller's VT_BYREF object passes through only when the object is of the
//    declared interface at the same pointer, so the callee never sees another type.
//  * A failed slot: a DISP_E_* code is returned as it stands; any other gives
//    DISP_E_EXCEPTION with EXCEPINFO (when not null) filled from the thread's
//    error info (wCode 0, scode = the slot's HRESULT); the error info stays set
//    for the thread. A thunk that throws is handled the same way; std::bad_alloc
//    anywhere gives E_OUTOFMEMORY. Invoke never lets an exception out.
//  * `result` (when not null) is set to VT_EMPTY on entry and receives the
//    member's result on success; the caller owns it.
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
    // VT_BSTR, VT_BOOL, VT_I2, VT_I4, VT_R8, VT_VARIANT, VT_DISPATCH, VT_UNKNOWN, ...
    VARTYPE type;
    Pass pass = Pass::by_value;
    // VT_DISPATCH / VT_UNKNOWN: the interface the argument is queried for (null: any),
    // and its name for listings ("_Recordset").
    const IID* iid = nullptr;
    std::u16string_view type_name = {};
    // May be omitted. The thunk then sees: for an object type a null object (by
    // reference: a pointer to a null); for a VARIANT by reference a pointer to a
    // VT_ERROR / DISP_E_PARAMNOTFOUND; for any other type VT_ERROR /
    // DISP_E_PARAMNOTFOUND by value, in place of the declared type.
    bool optional = false;
};

// The arguments as Invoke hands them to a thunk, in declaration order.
//  * by value: a VARIANT of exactly the declared type (VT_VARIANT: the caller's
//    value, dereferenced), which the thunk borrows;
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
    std::span<const Param> params = {};  // property puts: the one value
    VARTYPE result = VT_EMPTY;           // VT_EMPTY: no result
    Thunk call = nullptr;
    const IID* result_iid = nullptr;  // VT_DISPATCH / VT_UNKNOWN results
    std::u16string_view result_type_name = {};
    std::u16string_view help = {};  // the member's help text (type info, listing)
};

struct TypeLibrary;

struct Interface {
    std::u16string_view name;
    const IID* iid;
    std::span<const Member> members;  // in vtable order
    WORD type_flags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION;
    std::u16string_view help = {};
    // The library that lists this interface (null: none). Its type information
    // then carries the library's version and locale and leads to the library.
    const TypeLibrary* library = nullptr;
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

    // One type description; GetTypeInfo(0) gives a new make_type_info(interface())
    // (DISP_E_BADINDEX for other indices, E_POINTER for a null out-pointer).
    HRESULT GetTypeInfoCount(UINT* pctinfo) const noexcept;
    HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) const noexcept;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                          DISPID* ids) const noexcept;
    HRESULT Invoke(void* self, DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* excep, UINT* arg_err) const noexcept;

  private:
    const Interface& itf_;
};

// A type description of the interface that a host can read:
//  * TYPEATTR: TKIND_DISPATCH with the interface's iid and flags; lcid and
//    version from itf.library (0 and 0.0 without one).
//  * One FUNCDESC per member, in table order: FUNC_DISPATCH, oVft = (7 + index)
//    * 8, the member's result as the function's type (VT_VOID for none),
//    by-reference parameters as VT_PTR to their type with PARAMFLAG_FIN|FOUT.
//  * An object type that names its interface (VT_DISPATCH / VT_UNKNOWN with
//    both an iid and a type name) is a pointer to that interface: VT_PTR to
//    VT_USERDEFINED (by reference one VT_PTR more). GetRefTypeInfo(hreftype)
//    gives a description of that interface without members: its name in
//    GetDocumentation(MEMBERID_NIL), its iid and TKIND_DISPATCH (VT_UNKNOWN:
//    TKIND_INTERFACE) in TYPEATTR. Other object types stay VT_DISPATCH / VT_UNKNOWN.
//  * GetContainingTypeLib (with itf.library set and listing the interface): the
//    library as an ITypeLib: GetLibAttr gives libid, lcid and version,
//    GetDocumentation(-1) the library's name and help, GetTypeInfo(i) its i-th
//    interface (its classes are not described there); *index is the interface's
//    place in library->interfaces. Without a library: E_NOTIMPL.
// ITypeInfo::Invoke dispatches through the same table on pvInstance, which must
// be the interface pointer the table describes. The object refers to the tables
// `itf` points at (and itf.library), which must outlive it (tables are static
// data). Throws std::bad_alloc.
ComPtr<ITypeInfo> make_type_info(const Interface& itf);

// The number of type description objects (type information and libraries) of
// this module still alive. Their code and tables live in the module, so a
// server's DllCanUnloadNow must count them with its own objects. Thread-safe.
std::size_t live_type_infos() noexcept;

// The type library as IDL text (UTF-8), from the same tables: the library's
// attributes, importlib("stdole2.tlb"), forward declarations of its interfaces
// and of the interfaces its members name from elsewhere, each interface with
// one line per member ([id(0x...), propget/propput] HRESULT name(...), results
// as [out, retval]), then each class with its [default] interface.
// Throws std::bad_alloc.
std::string to_idl(const TypeLibrary& lib);

}  // namespace automation::dispatch
