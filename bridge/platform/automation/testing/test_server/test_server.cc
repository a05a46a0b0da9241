// The test server: one class whose objects count, a class factory per request,
// and the four entry points. Objects and factories alive and LockServer locks
// decide DllCanUnloadNow.
#include "test_server.h"

#include <atomic>
#include <new>

#include "automation/oleauto.h"
#include "automation/registry.h"

#define ORX_TEST_SERVER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<LONG> g_objects{0};  // counters and factories alive
std::atomic<LONG> g_locks{0};

// IUnknown for an object of the server that offers one interface besides it; the
// object counts among the server's while it lives.
template <class Derived, class Interface, const IID& kInterface>
class ServerObject : public Interface {
  public:
    // Even an object that hand_out drops at once is counted for that moment.
    ServerObject() { ++g_objects; }
    ServerObject(const ServerObject&) = delete;
    ServerObject& operator=(const ServerObject&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // *ppv is already null here, so a refused interface leaves the caller no stale pointer.
        if (riid != IID_IUnknown && riid != kInterface) return E_NOINTERFACE;
        *ppv = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        // The count is kept in a local because refs_ is gone once the object is deleted.
        const ULONG n = --refs_;
        if (n == 0) {
            // The destructor is neither virtual nor public, so the delete must go through Derived,
            // whose own members would otherwise not be destroyed.
            delete static_cast<Derived*>(this);
            --g_objects;
        }
        return n;
    }

  protected:
    ~ServerObject() = default;

  private:
    // Starts at one, the creator's reference, which hand_out gives back.
    std::atomic<ULONG> refs_{1};
};

// A new T, its interface `riid` in *ppv (the caller's reference, the only one).
template <class T>
HRESULT hand_out(REFIID riid, void** ppv) {
    // On success QueryInterface takes the count from 1 to 2 and Release brings it back to 1, the
    // caller's. When `riid` is refused the count goes from 1 to 0, so Release deletes the object
    // and the error is returned with *ppv null.
    auto* object = new (std::nothrow) T;
    if (!object) return E_OUTOFMEMORY;
    const HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

class Counter final : public ServerObject<Counter, ITestCounter, IID_ITestCounter> {
  public:
    HRESULT Increment(LONG* value) override {
        if (!value) return E_POINTER;
        *value = ++count_;
        return S_OK;
    }
    // The counter asked is itself among the objects: with its factory still held and nothing else
    // alive, *objects is 2.
    HRESULT ServerState(LONG* objects, LONG* locks) override {
        if (!objects || !locks) return E_POINTER;
        *objects = g_objects;
        *locks = g_locks;
        return S_OK;
    }

  private:
    std::atomic<LONG> count_{0};
};

class Factory final : public ServerObject<Factory, IClassFactory, IID_IClassFactory> {
  public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return hand_out<Counter>(riid, ppv);
    }
    HRESULT LockServer(int lock) override {
        // An unlock with no lock outstanding leaves the count at zero; a negative count would keep
        // DllCanUnloadNow at S_FALSE.
        if (lock)
            ++g_locks;
        else if (g_locks > 0)
            --g_locks;
        return S_OK;
    }
};

}  // namespace

ORX_TEST_SERVER_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_OrxTestServer) return CLASS_E_CLASSNOTAVAILABLE;
    // The factory counts as an object, so DllCanUnloadNow answers S_FALSE while a client holds it.
    return hand_out<Factory>(riid, ppv);
}

ORX_TEST_SERVER_EXPORT HRESULT DllCanUnloadNow() {
    return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE;
}

ORX_TEST_SERVER_EXPORT HRESULT DllRegisterServer() {
    ORX_SERVER_REGISTRATION reg{};
    reg.clsid = &CLSID_OrxTestServer;
    reg.progid = kTestServerProgId;
    reg.description = u"Orlivex test server";
    reg.threading_model = u"Apartment";
    reg.library_path = nullptr;
    // With no path given, the address of a function in this library is what identifies the module.
    reg.module_address = reinterpret_cast<const void*>(&DllRegisterServer);
    reg.libid = &LIBID_OrxTestServer;
    reg.lib_major = 1;
    reg.lib_minor = 0;
    reg.lib_name = u"OrlivexTestServer";
    return OrxRegisterServer(&reg);
}

ORX_TEST_SERVER_EXPORT HRESULT DllUnregisterServer() {
    const HRESULT hr = OrxUnregisterServer(&CLSID_OrxTestServer);
    // S_FALSE counts as success here; failures reach the caller unchanged.
    return hr == S_FALSE ? S_OK : hr;
}
