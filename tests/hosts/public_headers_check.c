/* Compiled by the suite as C99, C11 and C++11 to C++20 with -Wall -Wextra
 * -pedantic -Werror (gcc, and clang when present; C++ with -Wold-style-cast
 * too): the public headers, and the ways a host uses them, build cleanly in each. */
#include "orlivex/automation.h"
#include "orlivex/bridge.h"
#include "orlivex/recordset.h"

#ifdef __cplusplus
#define CALL0(p, m) (p)->m()
#define CALL(p, m, ...) (p)->m(__VA_ARGS__)
#define REF(x) (x)
#define PPV(p) reinterpret_cast<void**>(p)
#else
#define CALL0(p, m) (p)->lpVtbl->m(p)
#define CALL(p, m, ...) (p)->lpVtbl->m(p, __VA_ARGS__)
#define REF(x) (&(x))
#define PPV(p) ((void**)(p))
#endif

#if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(VARIANT) == 24, "VARIANT keeps 24 bytes");
_Static_assert(offsetof(_BridgeVtbl, Login) == 19 * sizeof(void*), "Login is slot 19");
#endif

/* The constants are constant expressions of their types. */
static const char* name_of(HRESULT hr) {
    switch (hr) {
        case S_OK:
            return "S_OK";
        case DISP_E_EXCEPTION:
            return "DISP_E_EXCEPTION";
        case E_NOINTERFACE:
            return "E_NOINTERFACE";
        default:
            return "other";
    }
}

/* Creates both classes, puts a value in a recordset and reads it back. */
int orlivex_header_check(void);
int orlivex_header_check(void) {
    CLSID clsid;
    _Bridge* bridge = NULL;
    _Recordset* rs = NULL;
    Fields* fields = NULL;
    Field* field = NULL;
    VARIANT index, value, none;
    BSTR name = SysAllocString(kRecordsetProgId);
    VARIANT_BOOL eof = VARIANT_FALSE;
    HRESULT hr = CLSIDFromProgID(kBridgeProgId, &clsid);
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(REF(clsid), NULL, CLSCTX_INPROC_SERVER, REF(IID__Bridge),
                              PPV(&bridge));
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(REF(CLSID_Recordset), NULL, CLSCTX_INPROC_SERVER, REF(IID__Recordset),
                              PPV(&rs));
    VariantInit(&index);
    VariantInit(&value);
    VariantInit(&none);
    V_VT(&none) = VT_ERROR;
    V_ERROR(&none) = DISP_E_PARAMNOTFOUND;
    if (SUCCEEDED(hr)) hr = CALL(rs, get_Fields, &fields);
    if (SUCCEEDED(hr)) hr = CALL(fields, Append, name, adVarWChar, 20, adFldIsNullable, none);
    if (SUCCEEDED(hr))
        hr = CALL(rs, Open, none, none, adOpenUnspecified, adLockUnspecified, adCmdUnspecified);
    if (SUCCEEDED(hr)) hr = CALL(rs, AddNew, none, none);
    V_VT(&index) = VT_I4;
    V_I4(&index) = 0;
    if (SUCCEEDED(hr)) hr = CALL(fields, get_Item, index, &field);
    V_VT(&value) = VT_R8;
    V_R8(&value) = 2.5;
    if (SUCCEEDED(hr)) hr = CALL(field, put_Value, value);
    if (SUCCEEDED(hr)) hr = CALL(field, get_Value, &value);
    if (SUCCEEDED(hr)) hr = CALL0(rs, MoveFirst);
    if (SUCCEEDED(hr)) hr = CALL(rs, get_EOF, &eof);
    if (SUCCEEDED(hr) && bridge) hr = CALL(bridge, SyncStock, &rs, NULL);
    if (V_VT(&value) == VT_BSTR && SysStringLen(V_BSTR(&value)) > 0 &&
        IsEqualGUID(REF(clsid), REF(CLSID_Bridge)))
        hr = S_FALSE;
    VariantClear(&value);
    V_DECIMAL(&value).scale = 2;
    if (field) CALL0(field, Release);
    if (fields) CALL0(fields, Release);
    if (rs) CALL0(rs, Release);
    if (bridge) CALL0(bridge, Release);
    SysFreeString(name);
    return FAILED(hr) ? (name_of(hr)[0] == 'o' ? 1 : 2) : (eof == VARIANT_TRUE ? 3 : 0);
}
