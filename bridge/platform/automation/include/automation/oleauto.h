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
// Converts src to type vt into dest (dest may equal src). On failure dest is
// untouched and the result is DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW or E_OUTOFMEMORY.
ORLIVEX_AUTOMATION_API HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc,
                                                 USHORT wFlags, VARTYPE vt);
// As VariantChangeType, for the locale given (LOCALE_USER_DEFAULT: the user's
// LC_NUMERIC decimal separator; any other: the invariant ".").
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
// Apartment set-up: accepted and counted, nothing more is needed in one process.
ORLIVEX_AUTOMATION_API HRESULT CoInitialize(void* pvReserved);
ORLIVEX_AUTOMATION_API HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit);
ORLIVEX_AUTOMATION_API void CoUninitialize();
// The class identifier registered for a programmatic identifier (case-insensitive),
// or a braced GUID string as it stands; REGDB_E_CLASSNOTREG / CO_E_CLASSSTRING otherwise.
ORLIVEX_AUTOMATION_API HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid);
// Loads the registered server library (once per process) and asks it for its class factory.
ORLIVEX_AUTOMATION_API HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void* pvReserved,
                                                REFIID riid, void** ppv);
// CoGetClassObject, then IClassFactory::CreateInstance.
ORLIVEX_AUTOMATION_API HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter,
                                                DWORD dwClsContext, REFIID riid, void** ppv);
// Unloads every loaded server library whose DllCanUnloadNow answers S_OK.
ORLIVEX_AUTOMATION_API void CoFreeUnusedLibraries();
