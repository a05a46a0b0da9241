/*
 * Finds, registers, unregisters and activates the library that implements Orlivex.Bridge.
 * Registering loads the file and calls its own entry point, which writes the registry;
 * create_bridge() later goes through that registry alone, from programmatic identifier to class to
 * object, and needs no path. Unregistering asks the registry for the path and falls back on the
 * runtime when that file cannot be loaded. Failures become usage_error for a bad path or file, and
 * run_error for calls that go wrong.
 */
#include "session/server_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <system_error>

#include "automation/oleauto.h"
#include "automation/registry.h"
#include "automation/text.h"
#include "common/failure.h"

namespace host {

namespace fs = std::filesystem;
using automation::Bstr;
using automation::ComPtr;

namespace {

// The kernel's link names the real executable, so the result does not depend on the working
// directory or on how the program was started.
fs::path executable_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

// dlopen with the loader's text on failure.
void* load(const fs::path& library) {
    // RTLD_NOW resolves the library's symbols here, so a missing one is reported as a load failure
    // and not during a later call. RTLD_LOCAL keeps its symbols from being used by other
    // libraries.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        throw usage_error("cannot load " + library.string() + ": " +
                          (why ? why : "unknown reason"));
    }
    return handle;
}

// The cast cannot be checked by the compiler: Fn has to match the real signature of the exported
// function.
template <class Fn>
Fn entry(void* handle, const char* name, const fs::path& library) {
    void* sym = dlsym(handle, name);
    if (!sym)
        throw run_error(library.string() + " does not export " + name +
                        "; is it the Orlivex library?");
    return reinterpret_cast<Fn>(sym);
}

}  // namespace

std::string registry_path() {
    Bstr path;
    // The path goes into messages, so a failed lookup gives a placeholder and does not hide the
    // error being reported.
    if (FAILED(OrxRegistryPath(path.put()))) return "(unknown registry)";
    return automation::to_utf8(path.view());
}

fs::path default_library_path() {
    const fs::path dir = executable_dir();
#ifndef ORLIVEX_BIN_TO_PLUGINDIR
// Must be a string literal, since it is joined to "/libbridge.so" at compile time.
#define ORLIVEX_BIN_TO_PLUGINDIR "../lib/orlivex"
#endif
    // Where the install puts it (the libdir may be multiarch), then the usual places.
    for (const char* relative : {ORLIVEX_BIN_TO_PLUGINDIR "/libbridge.so",
                                 "../lib/orlivex/libbridge.so", "../lib/libbridge.so"}) {
        std::error_code ec;
        const fs::path candidate = dir / relative;
        // The first match wins, and the ".." is folded away: from /usr/bin,
        // "../lib/orlivex/libbridge.so" becomes /usr/lib/orlivex/libbridge.so.
        if (fs::exists(candidate, ec)) return fs::weakly_canonical(candidate, ec);
    }
    throw usage_error("no libbridge.so found beside " + (dir / "..").lexically_normal().string() +
                      "/lib; give its path with --library");
}

Registration register_library(const fs::path& library) {
    std::error_code ec;
    // With an error code this returns false instead of throwing, so a missing file and a folder
    // get the same message.
    if (!fs::is_regular_file(library, ec))
        throw usage_error("no such library: " + library.string());
    // The library records the path it was loaded from, so load it by its absolute path.
    const fs::path absolute = fs::canonical(library, ec);
    if (ec) throw usage_error("cannot resolve " + library.string() + ": " + ec.message());
    void* handle = load(absolute);
    // The handle stays open: the process ends soon, and unloading gains nothing.
    auto register_server = entry<PFN_DllRegisterServer>(handle, "DllRegisterServer", absolute);
    check(register_server(), "registering " + absolute.string());
    return Registration{absolute.string(), registry_path()};
}

std::optional<Registration> unregister_library() {
    Bstr library;
    HRESULT hr = OrxQueryServer(&CLSID_Bridge, nullptr, library.put(), nullptr);
    if (hr == REGDB_E_CLASSNOTREG) {
        // Not being registered is a normal result here, so the error description is fetched and
        // dropped.
        take_error_description();
        return std::nullopt;
    }
    check(hr, "reading the registry");
    const std::string path = automation::to_utf8(library.view());
    // Calls dlopen directly because load() would throw, and a library that no longer loads must
    // lead to the fallback below.
    void* handle = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) {
        auto unregister_server =
            entry<PFN_DllUnregisterServer>(handle, "DllUnregisterServer", path);
        hr = unregister_server();
        check(hr, "unregistering " + path);
    } else {
        // The library is gone or broken: remove its entry through the runtime itself.
        hr = OrxUnregisterServer(&CLSID_Bridge);
        check(hr, "removing the registry entry");
    }
    // S_FALSE: the class came from a system registration, which stays; the user's had none.
    if (hr == S_FALSE) return std::nullopt;
    return Registration{path, registry_path()};
}

ComPtr<_Bridge> create_bridge() {
    CLSID clsid{};
    // Each step runs only if the one before succeeded, so hr holds the first failure when the code
    // below chooses a message.
    HRESULT hr = CLSIDFromProgID(kBridgeProgId, &clsid);
    ComPtr<_Bridge> bridge;
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID__Bridge, bridge.put_void());
    if (SUCCEEDED(hr)) return bridge;

    // The description is taken before registry_path() makes another call into the runtime.
    const std::string detail = take_error_description();
    const std::string registry = registry_path();
    if (hr == REGDB_E_CLASSNOTREG)
        throw run_error("Orlivex.Bridge is not registered in " + registry +
                            ". Run `bridge register` first (or `bridge register --library PATH`).",
                        hr);
    if (hr == CO_E_DLLNOTFOUND || hr == CO_E_ERRORINDLL)
        throw run_error("the library registered for Orlivex.Bridge cannot be used (" + detail +
                            "). Run `bridge register` again.",
                        hr);
    throw run_error("cannot create Orlivex.Bridge: " + (detail.empty() ? hresult_text(hr) : detail),
                    hr);
}

}  // namespace host
