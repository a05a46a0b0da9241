// The public header for hosts of the Orlivex library (libbridge.so).
//
// A host creates a Bridge through the class factory that DllGetClassObject
// hands out (or through CoCreateInstance once the library is registered under
// "Orlivex.Bridge") and calls it through _Bridge, by vtable or by name through
// IDispatch. Every slot returns an HRESULT; on failure the calling thread's
// error info (GetErrorInfo) holds the description.
//
// Ownership at this interface:
//  * BSTR out-parameters (property gets) hand a new string to the caller, who frees it.
//  * BSTR in-parameters, by value or by reference, stay the caller's; Login never writes them.
//  * SyncCustomers borrows its recordset for the call; SyncStock, SyncPrice and
//    SyncBills borrow *rs and never store into the reference.
//  * getOrders and getPayments hand a new recordset (or null) to the caller.
// Thread-safety: an object is used by one thread at a time (apartment model);
// objects share nothing, so different threads may each use their own.
#pragma once

#include "automation/com.h"
#include "recordset/recordset.h"

namespace orlivex {
using recordset::_Recordset;
}  // namespace orlivex

// The three identifiers, chosen once; they never change.
inline constexpr GUID LIBID_Orlivex = {0x1d8f90d5, 0x4eaa, 0x42b4, {0xb3, 0x91, 0xf9, 0x2c, 0x49, 0xba, 0xe1, 0x89}};
inline constexpr CLSID CLSID_Bridge = {0x42aa3511, 0x014d, 0x443c, {0x87, 0x9f, 0xb3, 0x2b, 0x55, 0xc6, 0xa0, 0xbe}};
inline constexpr IID IID__Bridge = {0xd5ebb808, 0x375c, 0x4e42, {0x98, 0xb7, 0xa9, 0x2a, 0x49, 0xff, 0xfc, 0xd4}};

inline constexpr const char16_t* kBridgeProgId = u"Orlivex.Bridge";

// The default dual interface of Bridge. Slots follow IDispatch's seven, in this order.
struct _Bridge : IDispatch {
    virtual HRESULT get_loggedin(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_loggedin(VARIANT_BOOL value) = 0;
    virtual HRESULT get_strmerchant(BSTR* value) = 0;
    virtual HRESULT put_strmerchant(BSTR value) = 0;
    virtual HRESULT get_strCompany(BSTR* value) = 0;
    virtual HRESULT put_strCompany(BSTR value) = 0;
    virtual HRESULT get_serverurl(BSTR* value) = 0;
    virtual HRESULT put_serverurl(BSTR value) = 0;
    virtual HRESULT get_hasOrder(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_hasOrder(VARIANT_BOOL value) = 0;
    virtual HRESULT get_hasPayment(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_hasPayment(VARIANT_BOOL value) = 0;
    virtual HRESULT Login(BSTR* user, BSTR* password, BSTR* merchantid, BSTR* url, BSTR* Company,
                          VARIANT_BOOL* result) = 0;
    virtual HRESULT SyncCustomers(recordset::_Recordset* Customers, SHORT* result) = 0;
    virtual HRESULT SyncStock(recordset::_Recordset** rsStock, SHORT* result) = 0;
    virtual HRESULT SyncPrice(recordset::_Recordset** rsPrice, SHORT* result) = 0;
    virtual HRESULT SyncBills(recordset::_Recordset** rsBills, SHORT* result) = 0;
    virtual HRESULT getOrders(recordset::_Recordset** result) = 0;
    virtual HRESULT getPayments(recordset::_Recordset** result) = 0;
};

// The entry points libbridge.so exports (C linkage). Hosts normally reach them
// through activation (CoCreateInstance) or dlsym rather than by linking.
#define ORLIVEX_SERVER_ENTRY extern "C" __attribute__((visibility("default")))
ORLIVEX_SERVER_ENTRY HRESULT DllRegisterServer();
ORLIVEX_SERVER_ENTRY HRESULT DllUnregisterServer();
ORLIVEX_SERVER_ENTRY HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
ORLIVEX_SERVER_ENTRY HRESULT DllCanUnloadNow();
