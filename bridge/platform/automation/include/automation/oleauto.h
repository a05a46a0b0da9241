// The functions of the automation runtime (libautomation.so), under the
// platform's own names and with C linkage, so host code written against the
// platform ports unchanged. Ownership follows the platform's rules: whoever
// allocates a BSTR or fills a VARIANT owns it until it is freed or cleared.
#pragma once

#include "automation/com.h"

// ---- BSTR ----------------------------------------------------------------------
// Allocates a copy of the zero-terminated text; null for null input or no memory.
ORLIVEX_AUTOMATION_API BSTR SysAllocString(const OLECHAR* psz);
// Allocates `len` characters copied from `pch` (or left zeroed when pch is null).
ORLIVEX_AUTOMATION_API BSTR SysAllocStringLen(const OLECHAR* pch, UINT len);
// Allocates `len` bytes copied from `psz` (zeroed when null), plus the terminator.
ORLIVEX_AUTOMATION_API BSTR SysAllocStringByteLen(const char* psz, UINT len);
// Frees a BSTR from the functions above; null is allowed.
ORLIVEX_AUTOMATION_API void SysFreeString(BSTR bstr);
// Length in characters (0 for null).
ORLIVEX_AUTOMATION_API UINT SysStringLen(BSTR bstr);
// Length in bytes (0 for null).
ORLIVEX_AUTOMATION_API UINT SysStringByteLen(BSTR bstr);

// ---- VARIANT -------------------------------------------------------------------
ORLIVEX_AUTOMATION_API void VariantInit(VARIANTARG* pvarg);
// Frees what the variant owns (BSTR, object reference, array) and leaves VT_EMPTY.
// By-reference variants own nothing and are only reset.
ORLIVEX_AUTOMATION_API HRESULT VariantClear(VARIANTARG* pvarg);
// Clears dest, then copies: BSTRs are duplicated, objects AddRef'ed.
ORLIVEX_AUTOMATION_API HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
// As VariantCopy, but a by-reference source is copied as the value it points to.
ORLIVEX_AUTOMATION_API HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc);
// Converts src (by value or by reference) to the value type vt into dest (dest
// may equal src). On failure dest is untouched and the result is
// DISP_E_TYPEMISMATCH (no such conversion, text that is not a number, Null),
// DISP_E_OVERFLOW (out of the destination's range), DISP_E_BADVARTYPE (a type
// the runtime does not hold), E_INVALIDARG (a null pointer, a malformed DECIMAL
// or reference) or E_OUTOFMEMORY. BOOL gives "True"/"False" as text only with
// VARIANT_ALPHABOOL (else "-1"/"0"); VARIANT_NOVALUEPROP stops an object's
// value property from being read; VARIANT_USE_NLS writes the time of a date at
// midnight too. The rules are listed in runtime/change_type.cc.
ORLIVEX_AUTOMATION_API HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc,
                                                 USHORT wFlags, VARTYPE vt);
// As VariantChangeType, for the locale given (LOCALE_USER_DEFAULT, LOCALE_SYSTEM_DEFAULT
// and 0: the user's LC_NUMERIC separators and LC_MONETARY currency symbol, read
// once; any other: those of 0x409, ".", "," and "$").
ORLIVEX_AUTOMATION_API HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc,
                                                   LCID lcid, USHORT wFlags, VARTYPE vt);

// ---- Error info of the calling thread --------------------------------------------
// Replaces the thread's error object (AddRef'ed; null clears it). dwReserved must be 0.
ORLIVEX_AUTOMATION_API HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);
// Hands over the thread's error object and clears it; S_FALSE and null when none.
ORLIVEX_AUTOMATION_API HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);
// A new, empty error object; QueryInterface it for IErrorInfo to pass to SetErrorInfo.
ORLIVEX_AUTOMATION_API HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo);

// ---- Identifiers -----------------------------------------------------------------
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" to a GUID; CO_E_CLASSSTRING when malformed.
ORLIVEX_AUTOMATION_API HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid);
// Writes the braced form (38 characters and a zero); returns the characters written, 0 if cbMax is too small.
ORLIVEX_AUTOMATION_API int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);

// ---- Activation ----------------------------------------------------------------------
// All of these are thread-safe. Failures record error info naming the class, the
// library and the cause; REGDB_E_READREGDB when the registry file is unreadable or corrupt.

// Apartment set-up: accepted and counted per thread (S_OK the first time on a thread,
// S_FALSE after; E_INVALIDARG when pvReserved is not null); nothing more is needed.
ORLIVEX_AUTOMATION_API HRESULT CoInitialize(void* pvReserved);
ORLIVEX_AUTOMATION_API HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit);
// Takes back one CoInitialize of the calling thread; a call too many is ignored.
ORLIVEX_AUTOMATION_API void CoUninitialize();
// The class identifier registered for a programmatic identifier (ASCII letter case
// ignored), or a braced GUID string as it stands. *lpclsid is IID_NULL on failure:
// REGDB_E_CLASSNOTREG for an unknown ProgID, CO_E_CLASSSTRING for a malformed braced
// string, E_INVALIDARG for a null ProgID, E_POINTER for a null lpclsid.
ORLIVEX_AUTOMATION_API HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid);
// Loads the registered server library (dlopen once per process) and returns what its
// DllGetClassObject returns for riid. Only CLSCTX_INPROC_SERVER counts; pvReserved is
// ignored. *ppv is set to null on entry. Errors: E_POINTER (null ppv);
// REGDB_E_CLASSNOTREG (class not registered, no library recorded, no in-process
// context asked for); CO_E_DLLNOTFOUND (library missing or not loadable; the error
// info carries the loader's text); CO_E_ERRORINDLL (no DllGetClassObject export);
// the server's own failure as it stands.
ORLIVEX_AUTOMATION_API HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void* pvReserved,
                                                REFIID riid, void** ppv);
// CoGetClassObject for IClassFactory, then its CreateInstance: that answer as it
// stands (CLASS_E_NOAGGREGATION for an outer object, E_NOINTERFACE, ...). The
// library cannot be unloaded until the factory has been released.
ORLIVEX_AUTOMATION_API HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter,
                                                DWORD dwClsContext, REFIID riid, void** ppv);
// Unloads every loaded server library that no call is using and whose DllCanUnloadNow
// answers S_OK. A library without DllCanUnloadNow stays loaded.
ORLIVEX_AUTOMATION_API void CoFreeUnusedLibraries();
