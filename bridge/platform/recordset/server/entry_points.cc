// liborlivex_recordset.so: the runtime's recordset as a registered, creatable
// class ("ADODB.Recordset"), so that a host in any language makes one with
// CoCreateInstance instead of linking the recordset's C++ code.
//
// The library exports the four entry points of an in-process server. The
// recordsets it makes are the in-memory ones of recordset/recordset.h; they do
// not report to a count of live objects, so DllCanUnloadNow always answers
// S_FALSE and the library stays loaded once loaded.
#include <atomic>

#include "automation/registry.h"
#include "recordset/recordset.h"

#define ORLIVEX_RECORDSET_ENTRY extern "C" __attribute__((visibility("default")))
ORLIVEX_RECORDSET_ENTRY HRESULT DllRegisterServer();
ORLIVEX_RECORDSET_ENTRY HRESULT DllUnregisterServer();
ORLIVEX_RECORDSET_ENTRY HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
ORLIVEX_RECORDSET_ENTRY HRESULT DllCanUnloadNow();

namespace {

// Each CreateInstance gives a new, closed recordset without columns. The
// factory is a static object, so its reference count is nominal.
class RecordsetFactory final : public IClassFactory {
  public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        _Recordset* rs = nullptr;
        const HRESULT hr = recordset::create_recordset(&rs);
        if (FAILED(hr)) return hr;
        const HRESULT qi = rs->QueryInterface(riid, ppv);
        rs->Release();  // the caller's reference, if any, is now the only one
        return qi;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

RecordsetFactory g_factory;

}  // namespace

HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_Recordset) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

HRESULT DllCanUnloadNow() { return S_FALSE; }

HRESULT DllRegisterServer() {
    const ORX_SERVER_REGISTRATION reg{&CLSID_Recordset,
                                      recordset::kRecordsetProgId,
                                      u"Orlivex in-memory recordset",
                                      u"Apartment",
                                      nullptr,
                                      reinterpret_cast<const void*>(&DllGetClassObject),
                                      nullptr,
                                      0,
                                      0,
                                      nullptr};
    return OrxRegisterServer(&reg);
}

HRESULT DllUnregisterServer() { return OrxUnregisterServer(&CLSID_Recordset); }
