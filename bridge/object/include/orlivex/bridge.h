/* The public header for hosts of the Orlivex library (libbridge.so), in C and
 * in C++ (C99, C++11 or later; see orlivex/automation.h for the dual form).
 *
 * A host creates a Bridge through CoCreateInstance once the library is
 * registered under "Orlivex.Bridge" (or through the class factory that
 * DllGetClassObject hands out) and calls it through _Bridge, by vtable or by
 * name through IDispatch. Every slot returns an HRESULT; on failure the calling
 * thread's error info (GetErrorInfo) holds the description.
 *
 * Ownership at this interface:
 *  - BSTR out-parameters (property gets) hand a new string to the caller, who frees it.
 *  - BSTR in-parameters, by value or by reference, stay the caller's; Login never writes them.
 *  - SyncCustomers borrows its recordset for the call; SyncStock, SyncPrice and
 *    SyncBills borrow *rs and never store into the reference.
 *  - getOrders and getPayments hand a new recordset (or null) to the caller.
 * Thread-safety: an object is used by one thread at a time (apartment model);
 * objects share nothing, so different threads may each use their own. */
#ifndef ORLIVEX_BRIDGE_H
#define ORLIVEX_BRIDGE_H

#include "orlivex/automation.h"
#include "orlivex/recordset.h"

/* The three identifiers, chosen once; they never change. */
ORLIVEX_DEFINE_GUID(LIBID_Orlivex, 0x1d8f90d5, 0x4eaa, 0x42b4, 0xb3, 0x91, 0xf9, 0x2c, 0x49, 0xba,
                    0xe1, 0x89);
ORLIVEX_DEFINE_GUID(CLSID_Bridge, 0x42aa3511, 0x014d, 0x443c, 0x87, 0x9f, 0xb3, 0x2b, 0x55, 0xc6,
                    0xa0, 0xbe);
ORLIVEX_DEFINE_GUID(IID__Bridge, 0xd5ebb808, 0x375c, 0x4e42, 0x98, 0xb7, 0xa9, 0x2a, 0x49, 0xff,
                    0xfc, 0xd4);

/* "Orlivex.Bridge", the class's programmatic identifier, as UTF-16. */
static const OLECHAR kBridgeProgId[] = {'O', 'r', 'l', 'i', 'v', 'e', 'x', '.',
                                        'B', 'r', 'i', 'd', 'g', 'e', 0};

typedef struct _Bridge _Bridge;

/* The default dual interface of Bridge. Slots follow IDispatch's seven, in this order. */
#define ORLIVEX_SLOTS__Bridge                                                                    \
    ORLIVEX_SLOT(HRESULT, get_loggedin, (ORLIVEX_THIS_ VARIANT_BOOL * value))                    \
    ORLIVEX_SLOT(HRESULT, put_loggedin, (ORLIVEX_THIS_ VARIANT_BOOL value))                      \
    ORLIVEX_SLOT(HRESULT, get_strmerchant, (ORLIVEX_THIS_ BSTR * value))                         \
    ORLIVEX_SLOT(HRESULT, put_strmerchant, (ORLIVEX_THIS_ BSTR value))                           \
    ORLIVEX_SLOT(HRESULT, get_strCompany, (ORLIVEX_THIS_ BSTR * value))                          \
    ORLIVEX_SLOT(HRESULT, put_strCompany, (ORLIVEX_THIS_ BSTR value))                            \
    ORLIVEX_SLOT(HRESULT, get_serverurl, (ORLIVEX_THIS_ BSTR * value))                           \
    ORLIVEX_SLOT(HRESULT, put_serverurl, (ORLIVEX_THIS_ BSTR value))                             \
    ORLIVEX_SLOT(HRESULT, get_hasOrder, (ORLIVEX_THIS_ VARIANT_BOOL * value))                    \
    ORLIVEX_SLOT(HRESULT, put_hasOrder, (ORLIVEX_THIS_ VARIANT_BOOL value))                      \
    ORLIVEX_SLOT(HRESULT, get_hasPayment, (ORLIVEX_THIS_ VARIANT_BOOL * value))                  \
    ORLIVEX_SLOT(HRESULT, put_hasPayment, (ORLIVEX_THIS_ VARIANT_BOOL value))                    \
    ORLIVEX_SLOT(HRESULT, Login,                                                                 \
                 (ORLIVEX_THIS_ BSTR * user, BSTR * password, BSTR * merchantid, BSTR * url,     \
                  BSTR * Company, VARIANT_BOOL * result))                                        \
    ORLIVEX_SLOT(HRESULT, SyncCustomers, (ORLIVEX_THIS_ _Recordset * Customers, SHORT * result)) \
    ORLIVEX_SLOT(HRESULT, SyncStock, (ORLIVEX_THIS_ _Recordset * *rsStock, SHORT * result))      \
    ORLIVEX_SLOT(HRESULT, SyncPrice, (ORLIVEX_THIS_ _Recordset * *rsPrice, SHORT * result))      \
    ORLIVEX_SLOT(HRESULT, SyncBills, (ORLIVEX_THIS_ _Recordset * *rsBills, SHORT * result))      \
    ORLIVEX_SLOT(HRESULT, getOrders, (ORLIVEX_THIS_ _Recordset * *result))                       \
    ORLIVEX_SLOT(HRESULT, getPayments, (ORLIVEX_THIS_ _Recordset * *result))

#undef ORLIVEX_INTERFACE
#define ORLIVEX_INTERFACE _Bridge
ORLIVEX_DERIVED_INTERFACE(_Bridge, IDispatch, ORLIVEX_SLOTS_IUnknown ORLIVEX_SLOTS_IDispatch,
                          ORLIVEX_SLOTS__Bridge)
#undef ORLIVEX_INTERFACE

#ifdef __cplusplus
namespace orlivex {
using ::_Recordset;
}  // namespace orlivex
#endif

/* The entry points libbridge.so exports (C linkage). Hosts normally reach them
 * through activation (CoCreateInstance) or dlsym rather than by linking. */
#define ORLIVEX_SERVER_ENTRY ORLIVEX_EXTERN_C __attribute__((visibility("default")))
ORLIVEX_SERVER_ENTRY HRESULT DllRegisterServer(void);
ORLIVEX_SERVER_ENTRY HRESULT DllUnregisterServer(void);
ORLIVEX_SERVER_ENTRY HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
ORLIVEX_SERVER_ENTRY HRESULT DllCanUnloadNow(void);

#endif /* ORLIVEX_BRIDGE_H */
