// The four entry points of the in-process server, the class factory of Bridge,
// and the counts that decide whether the library may be unloaded.
#include <atomic>
#include <new>

#include "automation/dispatch.h"
#include "automation/error.h"
#include "automation/raii.h"
#include "automation/registry.h"
#include "bridge_object.h"
#include "member_table.h"
#include "module.h"

namespace orlivex {

namespace module {
namespace {
std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};
}  // namespace
void object_created() { ++g_objects; }
void object_destroyed() { --g_objects; }
void lock(bool on) { on ? ++g_locks : --g_locks; }
// Type descriptions handed out by the dispatcher run this library's code too.
bool can_unload() {
    return g_objects.load() == 0 && g_locks.load() == 0 &&
           automation::dispatch::live_type_infos() == 0;
}
}  // namespace module

namespace {

// Each CreateInstance gives a new, independent Bridge in its initial state.
// The factory itself is a static object; LockServer keeps the library loaded.
class BridgeFactory final : public IClassFactory {
  public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    // A factory reference counts as a server lock, so the library stays while one is held.
    ULONG AddRef() override {
        module::lock(true);
        return 2;
    }
    ULONG Release() override {
        module::lock(false);
        return 1;
    }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* bridge = new (std::nothrow) Bridge;
        if (!bridge) return E_OUTOFMEMORY;
        const HRESULT hr = bridge->QueryInterface(riid, ppv);
        bridge->Release();  // the caller's reference, if any, is now the only one
        return hr;
    }
    HRESULT LockServer(int lock) override {
        module::lock(lock != 0);
        return S_OK;
    }
};

BridgeFactory g_factory;

ORX_SERVER_REGISTRATION registration() {
    const auto& cls = bridge_class();
    const auto& lib = type_library();
    return ORX_SERVER_REGISTRATION{
        cls.clsid,    kBridgeProgId, u"Orlivex Bridge",
        u"Apartment", nullptr,       reinterpret_cast<const void*>(&DllGetClassObject),
        lib.libid,    lib.major,     lib.minor,
        u"Orlivex"};
}

}  // namespace
}  // namespace orlivex

HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_Bridge) return CLASS_E_CLASSNOTAVAILABLE;
    return orlivex::g_factory.QueryInterface(riid, ppv);
}

HRESULT DllCanUnloadNow() { return orlivex::module::can_unload() ? S_OK : S_FALSE; }

HRESULT DllRegisterServer() {
    const ORX_SERVER_REGISTRATION reg = orlivex::registration();
    return OrxRegisterServer(&reg);
}

HRESULT DllUnregisterServer() { return OrxUnregisterServer(&CLSID_Bridge); }
