// The server library as any host meets it: registered once (its own
// DllRegisterServer writes the runtime's registry), then created by its
// programmatic identifier through activation. Nothing here knows the
// library's inside; it uses the public header and the exported entry points.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "automation/raii.h"
#include "orlivex/bridge.h"

namespace host {

// The library this program ships with: <exe dir>/../lib/orlivex/libbridge.so
// (an installed tree), else <exe dir>/../lib/libbridge.so (the build tree).
// Throws usage_error when neither exists.
std::filesystem::path default_library_path();

struct Registration {
    std::string library;   // the registered library, as an absolute path
    std::string registry;  // the registry file that holds the entry
};

// Loads `library` and calls its DllRegisterServer. Throws usage_error for a
// file that is missing or cannot be loaded, run_error when the library has no
// DllRegisterServer or it fails.
Registration register_library(const std::filesystem::path& library);

// Calls DllUnregisterServer of the registered library; when that library can
// no longer be loaded, removes the registry entry through the runtime.
// nullopt when Orlivex.Bridge was not registered. Throws run_error on failure.
std::optional<Registration> unregister_library();

// A new Bridge created from "Orlivex.Bridge" by activation. Throws run_error
// whose message tells the user to run `bridge register` when the class is not
// registered or its library cannot be loaded.
automation::ComPtr<_Bridge> create_bridge();

// The path of the runtime's registry file.
std::string registry_path();

}  // namespace host
