#include "member_table.h"

#include "orlivex/bridge.h"
#include "recordset/recordset.h"

namespace orlivex {

namespace {

using automation::dispatch::Args;
using automation::dispatch::CoClass;
using automation::dispatch::Interface;
using automation::dispatch::Kind;
using automation::dispatch::Member;
using automation::dispatch::Param;
using automation::dispatch::Pass;
using automation::dispatch::TypeLibrary;

// The cast from void* adjusts nothing, so the pointer passed in must have been a _Bridge* when it
// was converted to void*.
_Bridge* self_of(void* self) { return static_cast<_Bridge*>(self); }

// A by-reference recordset argument as the slot expects it. The caller's
// reference may hold any object: it is queried for _Recordset, and the slot gets
// the address of that local reference, which it never stores into.
HRESULT with_recordset_ref(IDispatch** caller, HRESULT (*call)(_Bridge*, _Recordset**, SHORT*),
                           _Bridge* b, VARIANT* r) {
    _Recordset* rs = nullptr;
    if (caller && *caller) {
        HRESULT hr =
            (*caller)->QueryInterface(recordset::IID__Recordset, reinterpret_cast<void**>(&rs));
        if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
    }
    r->vt = VT_I2;
    r->iVal = 0;
    HRESULT hr = call(b, &rs, &r->iVal);
    if (rs) rs->Release();
    return hr;
}

constexpr Param kBool[] = {{u"rhs", VT_BOOL}};
constexpr Param kString[] = {{u"rhs", VT_BSTR}};
constexpr Param kLogin[] = {
    {u"user", VT_BSTR, Pass::by_reference},       {u"password", VT_BSTR, Pass::by_reference},
    {u"merchantid", VT_BSTR, Pass::by_reference}, {u"url", VT_BSTR, Pass::by_reference},
    {u"Company", VT_BSTR, Pass::by_reference},
};
constexpr Param kCustomers[] = {
    {u"Customers", VT_DISPATCH, Pass::by_value, &recordset::IID__Recordset, u"_Recordset"}};
constexpr Param kStock[] = {
    {u"rsStock", VT_DISPATCH, Pass::by_reference, &recordset::IID__Recordset, u"_Recordset"}};
constexpr Param kPrice[] = {
    {u"rsPrice", VT_DISPATCH, Pass::by_reference, &recordset::IID__Recordset, u"_Recordset"}};
constexpr Param kBills[] = {
    {u"rsBills", VT_DISPATCH, Pass::by_reference, &recordset::IID__Recordset, u"_Recordset"}};

// Each field is a property: a get and a put under one DISPID.
#define ORLIVEX_BOOL_PROPERTY(name, id)                                                           \
    Member{u"" #name,                                                                             \
           id,                                                                                    \
           Kind::property_get,                                                                    \
           {},                                                                                    \
           VT_BOOL,                                                                               \
           [](void* s, const Args&, VARIANT* r) {                                                 \
               r->vt = VT_BOOL;                                                                   \
               return self_of(s)->get_##name(&r->boolVal);                                        \
           }},                                                                                    \
        Member {                                                                                  \
        u"" #name, id, Kind::property_put, kBool, VT_EMPTY,                                       \
            [](void* s, const Args& a, VARIANT*) { return self_of(s)->put_##name(a.boolean(0)); } \
    }

#define ORLIVEX_STRING_PROPERTY(name, id)                                                      \
    Member{u"" #name,                                                                          \
           id,                                                                                 \
           Kind::property_get,                                                                 \
           {},                                                                                 \
           VT_BSTR,                                                                            \
           [](void* s, const Args&, VARIANT* r) {                                              \
               r->vt = VT_BSTR;                                                                \
               r->bstrVal = nullptr;                                                           \
               return self_of(s)->get_##name(&r->bstrVal);                                     \
           }},                                                                                 \
        Member {                                                                               \
        u"" #name, id, Kind::property_put, kString, VT_EMPTY,                                  \
            [](void* s, const Args& a, VARIANT*) { return self_of(s)->put_##name(a.bstr(0)); } \
    }

// In vtable order.
const Member kMembers[] = {
    ORLIVEX_BOOL_PROPERTY(loggedin, 0x40030000),
    ORLIVEX_STRING_PROPERTY(strmerchant, 0x40030001),
    ORLIVEX_STRING_PROPERTY(strCompany, 0x40030002),
    ORLIVEX_STRING_PROPERTY(serverurl, 0x40030003),
    ORLIVEX_BOOL_PROPERTY(hasOrder, 0x40030004),
    ORLIVEX_BOOL_PROPERTY(hasPayment, 0x40030005),
    {u"Login", 0x60030000, Kind::method, kLogin, VT_BOOL,
     [](void* s, const Args& a, VARIANT* r) {
         r->vt = VT_BOOL;
         r->boolVal = VARIANT_FALSE;
         return self_of(s)->Login(a.bstr_ref(0), a.bstr_ref(1), a.bstr_ref(2), a.bstr_ref(3),
                                  a.bstr_ref(4), &r->boolVal);
     }},
    {u"SyncCustomers", 0x60030001, Kind::method, kCustomers, VT_I2,
     [](void* s, const Args& a, VARIANT* r) {
         r->vt = VT_I2;
         r->iVal = 0;
         return self_of(s)->SyncCustomers(static_cast<_Recordset*>(a.dispatch(0)), &r->iVal);
     }},
    {u"SyncStock", 0x60030002, Kind::method, kStock, VT_I2,
     [](void* s, const Args& a, VARIANT* r) {
         return with_recordset_ref(
             a.dispatch_ref(0),
             [](_Bridge* b, _Recordset** rs, SHORT* n) { return b->SyncStock(rs, n); }, self_of(s),
             r);
     }},
    {u"SyncPrice", 0x60030003, Kind::method, kPrice, VT_I2,
     [](void* s, const Args& a, VARIANT* r) {
         return with_recordset_ref(
             a.dispatch_ref(0),
             [](_Bridge* b, _Recordset** rs, SHORT* n) { return b->SyncPrice(rs, n); }, self_of(s),
             r);
     }},
    {u"SyncBills", 0x60030004, Kind::method, kBills, VT_I2,
     [](void* s, const Args& a, VARIANT* r) {
         return with_recordset_ref(
             a.dispatch_ref(0),
             [](_Bridge* b, _Recordset** rs, SHORT* n) { return b->SyncBills(rs, n); }, self_of(s),
             r);
     }},
    {u"getOrders",
     0x60030005,
     Kind::method,
     {},
     VT_DISPATCH,
     [](void* s, const Args&, VARIANT* r) {
         r->vt = VT_DISPATCH;
         r->pdispVal = nullptr;
         return self_of(s)->getOrders(reinterpret_cast<_Recordset**>(&r->pdispVal));
     },
     &recordset::IID__Recordset,
     u"_Recordset"},
    {u"getPayments",
     0x60030006,
     Kind::method,
     {},
     VT_DISPATCH,
     [](void* s, const Args&, VARIANT* r) {
         r->vt = VT_DISPATCH;
         r->pdispVal = nullptr;
         return self_of(s)->getPayments(reinterpret_cast<_Recordset**>(&r->pdispVal));
     },
     &recordset::IID__Recordset,
     u"_Recordset"},
};

#undef ORLIVEX_BOOL_PROPERTY
#undef ORLIVEX_STRING_PROPERTY

// Declared ahead because the references form a circle: the interface points to the library, whose
// lists lead back to the interface.
extern const TypeLibrary kTypeLibrary;

const Interface kBridgeInterface{
    u"_Bridge",
    &IID__Bridge,
    kMembers,
    TYPEFLAG_FHIDDEN | TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION,
    u"Exchanges customers, stock, prices, bills, orders and payments with the shop's server",
    &kTypeLibrary};

const CoClass kBridgeClass{u"Bridge", &CLSID_Bridge, &kBridgeInterface, TYPEFLAG_FCANCREATE};

const Interface* const kInterfaces[] = {&kBridgeInterface};
const CoClass* const kClasses[] = {&kBridgeClass};

const TypeLibrary kTypeLibrary{u"Orlivex",   &LIBID_Orlivex, 1,        0,
                               LOCALE_EN_US, kInterfaces,    kClasses, u"Orlivex 1.0 Type Library"};

}  // namespace

// The accessors return the static objects themselves, not copies, so the pointers between them
// stay consistent for every caller.
const Interface& bridge_interface() { return kBridgeInterface; }
const CoClass& bridge_class() { return kBridgeClass; }
const TypeLibrary& type_library() { return kTypeLibrary; }

}  // namespace orlivex
