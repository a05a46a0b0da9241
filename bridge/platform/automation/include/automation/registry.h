// The runtime's class registry: a small file store that maps a class identifier
// to its programmatic identifier, its server library, its threading model and its
// type library. Location: $ORLIVEX_REGISTRY when set, else
// ${XDG_DATA_HOME:-~/.local/share}/orlivex/registry. Writes are atomic
// (temporary file + rename) and serialised with a file lock.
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

// Adds or replaces the class's entry. SELFREG_E_CLASS with error info naming the cause on failure.
ORLIVEX_AUTOMATION_API HRESULT OrxRegisterServer(const ORX_SERVER_REGISTRATION* reg);
// Removes the class's entry (S_FALSE when it was not there).
ORLIVEX_AUTOMATION_API HRESULT OrxUnregisterServer(const CLSID* clsid);
// What the registry holds for a class; each out-parameter may be null. REGDB_E_CLASSNOTREG when absent.
ORLIVEX_AUTOMATION_API HRESULT OrxQueryServer(const CLSID* clsid, BSTR* progid, BSTR* library_path,
                                              BSTR* threading_model);
// The path of the registry file in use.
ORLIVEX_AUTOMATION_API HRESULT OrxRegistryPath(BSTR* path);
