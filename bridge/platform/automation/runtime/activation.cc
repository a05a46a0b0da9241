// Activation: from a ProgID or a CLSID to a class factory in a server library.
//
// Each server library is dlopen'ed (RTLD_NOW | RTLD_LOCAL) once per process and
// kept in a process-wide table until CoFreeUnusedLibraries finds that its
// DllCanUnloadNow answers S_OK. The table's mutex is never held while server
// code runs (DllGetClassObject, IClassFactory, DllCanUnloadNow) or while a
// library is loaded or unloaded, so a server may itself activate other classes.
// A library stays loaded while a call into it is under way: such a call counts
// as a use, and a library in use is not offered to DllCanUnloadNow.
//
// Errors (each recorded as error info naming the class, the library and the cause):
//   REGDB_E_CLASSNOTREG  class or ProgID not registered, no library recorded, or
//                        no in-process server requested
//   REGDB_E_READREGDB    the registry file cannot be read or is corrupt
//   CO_E_DLLNOTFOUND     the library is missing or cannot be loaded (dlerror text)
//   CO_E_ERRORINDLL      the library exports no DllGetClassObject
//   CO_E_CLASSSTRING     a braced class identifier that is malformed
// The server's own failures (CLASS_E_CLASSNOTAVAILABLE, CLASS_E_NOAGGREGATION,
// E_NOINTERFACE, ...) pass through unchanged.
#include <dlfcn.h>

#include <cassert>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "automation/raii.h"
#include "registry_store.h"

using namespace orx_runtime;

namespace {

struct Server {
    std::u16string path;  // as registered
    void* handle = nullptr;
    PFN_DllGetClassObject get_class_object = nullptr;
    PFN_DllCanUnloadNow can_unload_now = nullptr;  // null: never unloaded
    int uses = 0;                                  // calls into the library under way
    bool checking = false;                         // CoFreeUnusedLibraries is asking it
};

struct ServerTable {
    std::mutex mutex;
    std::list<Server> loaded;  // a list, so that a Server in use keeps its address
};

// Never destroyed: libraries stay loaded until the process ends, and no
// destructor may race with a late call from another thread or library.
ServerTable& table() {
    static auto* t = new ServerTable;
    return *t;
}

// A use of a loaded server; ends (under the table's lock) when destroyed.
class ServerUse {
  public:
    ServerUse() = default;
    ServerUse(const ServerUse&) = delete;
    ServerUse& operator=(const ServerUse&) = delete;
    ~ServerUse() {
        if (!server_) return;
        std::lock_guard lock(table().mutex);
        --server_->uses;
    }
    // Takes over a use that acquire() began. REQUIRES: holds none yet.
    void hold(Server* s) {
        assert(server_ == nullptr);
        server_ = s;
    }

  private:
    Server* server_ = nullptr;
};

Server* find_loaded_locked(ServerTable& t, const std::u16string& path, void* handle) {
    for (auto& s : t.loaded)
        if ((handle && s.handle == handle) || (!handle && s.path == path)) return &s;
    return nullptr;
}

// The loaded server for `path`, loading it on first use. The returned server is in use.
Server* acquire(const std::u16string& path, const std::u16string& cls) {
    ServerTable& t = table();
    {
        std::lock_guard lock(t.mutex);
        if (Server* s = find_loaded_locked(t, path, nullptr)) {
            ++s->uses;
            return s;
        }
    }
    const std::string file = to_utf8(path);
    dlerror();
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        throw Failure{CO_E_DLLNOTFOUND, u"Cannot load the server library " + path + u" of class " +
                                            cls + u": " + from_utf8(why ? why : "unknown error")};
    }
    auto get = reinterpret_cast<PFN_DllGetClassObject>(dlsym(handle, "DllGetClassObject"));
    if (!get) {
        dlclose(handle);
        throw Failure{CO_E_ERRORINDLL, u"The server library " + path + u" of class " + cls +
                                           u" does not export DllGetClassObject"};
    }
    auto can_unload = reinterpret_cast<PFN_DllCanUnloadNow>(dlsym(handle, "DllCanUnloadNow"));

    bool duplicate = false;
    Server* result = nullptr;
    {
        std::lock_guard lock(t.mutex);
        // Another thread may have loaded the same library meanwhile, by this or another path.
        if (Server* s = find_loaded_locked(t, path, handle)) {
            duplicate = true;
            result = s;
        } else {
            try {
                t.loaded.push_back(Server{path, handle, get, can_unload, 0, false});
            } catch (...) {
                dlclose(handle);
                throw;
            }
            result = &t.loaded.back();
        }
        ++result->uses;
    }
    if (duplicate) dlclose(handle);  // the table holds its own reference
    return result;
}

// Finds the class's library, loads it and asks it for `riid`. `use` keeps the
// library in use afterwards, for a caller that goes on calling into it.
HRESULT get_class_object(REFCLSID rclsid, DWORD context, REFIID riid, void** ppv, ServerUse* use) {
    const std::u16string cls = guid_text(rclsid);
    if (!(context & CLSCTX_INPROC_SERVER))
        throw Failure{
            REGDB_E_CLASSNOTREG,
            u"Class " + cls + u": only in-process servers are available, and none was requested"};
    const auto entry = find_class(rclsid);
    if (!entry)
        throw Failure{REGDB_E_CLASSNOTREG,
                      u"Class " + cls + u" is not registered in " + searched_registries()};
    if (entry->library.empty())
        throw Failure{REGDB_E_CLASSNOTREG, u"Class " + cls + u" has no server library in " +
                                               from_utf8(registry_file_path())};
    ServerUse local;
    ServerUse& holder = use ? *use : local;
    Server* server = acquire(entry->library, cls);
    holder.hold(server);
    return server->get_class_object(rclsid, riid, ppv);
}

thread_local unsigned t_init_count = 0;

}  // namespace

HRESULT CLSIDFromProgID(LPCOLESTR progid, CLSID* clsid) {
    if (!progid) return E_INVALIDARG;
    if (!clsid) return E_POINTER;
    *clsid = IID_NULL;
    return guarded([&]() -> HRESULT {
        const std::u16string text(progid);
        if (!text.empty() && text.front() == u'{') {
            CLSID parsed{};
            if (FAILED(CLSIDFromString(progid, &parsed)))
                throw Failure{CO_E_CLASSSTRING, u"Not a valid class identifier: " + text};
            *clsid = parsed;
            return S_OK;
        }
        const auto found = find_progid(text);
        if (!found)
            throw Failure{REGDB_E_CLASSNOTREG, u"No class is registered with the ProgID " + text +
                                                   u" in " + searched_registries()};
        *clsid = *found;
        return S_OK;
    });
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD context, void* /*server_info*/, REFIID riid,
                         void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    return guarded(
        [&]() -> HRESULT { return get_class_object(rclsid, context, riid, ppv, nullptr); });
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    return guarded([&]() -> HRESULT {
        // The library stays in use until the factory has been released.
        ServerUse use;
        automation::ComPtr<IClassFactory> factory;
        const HRESULT hr =
            get_class_object(rclsid, context, IID_IClassFactory, factory.put_void(), &use);
        if (FAILED(hr)) return hr;
        if (!factory) return E_NOINTERFACE;
        return factory->CreateInstance(outer, riid, ppv);
    });
}

void CoFreeUnusedLibraries() {
    ServerTable& t = table();
    std::vector<Server*> candidates;
    try {
        std::lock_guard lock(t.mutex);
        candidates.reserve(t.loaded.size());
        for (auto& s : t.loaded) {
            if (s.uses == 0 && !s.checking && s.can_unload_now) {
                s.checking = true;
                candidates.push_back(&s);
            }
        }
    } catch (...) {
        return;  // no memory for the list: nothing was marked, nothing is unloaded
    }
    for (Server* s : candidates) {
        const HRESULT answer = s->can_unload_now();
        void* unload = nullptr;
        {
            std::lock_guard lock(t.mutex);
            s->checking = false;
            if (answer == S_OK && s->uses == 0) {
                unload = s->handle;
                t.loaded.remove_if([&](const Server& x) { return &x == s; });
            }
        }
        if (unload) dlclose(unload);
    }
}

HRESULT CoInitialize(void* reserved) {
    return CoInitializeEx(reserved, 0x2 /* apartment threaded */);
}

HRESULT CoInitializeEx(void* reserved, DWORD /*co_init*/) {
    if (reserved) return E_INVALIDARG;
    return t_init_count++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
    if (t_init_count > 0) --t_init_count;
}
