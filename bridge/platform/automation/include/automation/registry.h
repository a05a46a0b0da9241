// The runtime's class registry: a small file store that maps a class identifier
// to its programmatic identifier, its server library, its threading model and its
// type library. Location: $ORLIVEX_REGISTRY when set, else
// ${XDG_DATA_HOME:-~/.local/share}/orlivex/registry. Writes are atomic
// (temporary file + rename) and serialised with a file lock.
//
// Lookups (OrxQueryServer, CLSIDFromProgID, CoCreateInstance) read that file
// first and then, unless $ORLIVEX_REGISTRY is set, the system registrations that
// packages install: <dir>/orlivex/registry for each absolute dir of
// ${XDG_DATA_DIRS:-/usr/local/share:/usr/share}, in order. The first file that
// knows the class or ProgID answers, so the user's own entries win. Only the
// user's file is ever written (OrxUnregisterServer leaves a system entry).
//
// A server's DllRegisterServer hands its registration data to OrxRegisterServer;
// CLSIDFromProgID and CoCreateInstance read what it wrote.
#pragma once

#include "automation/com.h"

struct ORX_SERVER_REGISTRATION {
    const CLSID* clsid;
    LPCOLESTR progid;           // "Orlivex.Bridge"
    LPCOLESTR description;      // a friendly name of the class
    LPCOLESTR threading_model;  // "Apartment"
    // The server library's path; null: the loaded module that holds module_address (dladdr).
    LPCOLESTR library_path;
    const void* module_address;
    const GUID* libid;  // the type library, or null
    WORD lib_major;
    WORD lib_minor;
    LPCOLESTR lib_name;
};

// Every function below is safe to call from any thread and any process at once.
// On failure it records error info (source "Orlivex.Runtime") whose description
// names the registry file and the cause:
//   E_INVALIDARG        a required argument is null
//   SELFREG_E_CLASS     registration data that cannot be stored (a ProgID that is
//                       not printable ASCII without blanks, or starts with '{'; no
//                       library path and a module address in no loaded module)
//   REGDB_E_READREGDB   the registry file cannot be read or is corrupt (it is left unchanged)
//   REGDB_E_WRITEREGDB  the registry file or its directory cannot be written
//   REGDB_E_CLASSNOTREG the class is not registered (OrxQueryServer)

// Adds the class's entry, or replaces the one it has. A ProgID that another class
// held moves to this class (the other class stays registered without it). The
// strings are copied; null or empty ones are not recorded.
ORLIVEX_AUTOMATION_API HRESULT OrxRegisterServer(const ORX_SERVER_REGISTRATION* reg);
// Removes the class's entry: S_OK, or S_FALSE when it was not there.
ORLIVEX_AUTOMATION_API HRESULT OrxUnregisterServer(const CLSID* clsid);
// What the registry holds for a class; each out-parameter may be null, and each
// non-null one is set to null on entry and receives a new BSTR (the caller frees
// it; empty when the value is not recorded) on success only.
ORLIVEX_AUTOMATION_API HRESULT OrxQueryServer(const CLSID* clsid, BSTR* progid, BSTR* library_path,
                                              BSTR* threading_model);
// The path of the registry file in use (a new BSTR for the caller); E_POINTER for null.
ORLIVEX_AUTOMATION_API HRESULT OrxRegistryPath(BSTR* path);
