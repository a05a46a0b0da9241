// The error object of the calling thread (SetErrorInfo / GetErrorInfo) and the
// error object itself (CreateErrorInfo).
#include <atomic>
#include <new>
#include <string>

#include "automation/oleauto.h"

namespace {

// Keeps one pending error object per thread and supplies a reference-counted implementation of
// such an object. CreateErrorInfo returns a new object through its writing interface; the caller
// fills it, queries it for IErrorInfo and hands that to SetErrorInfo, which stores a reference in
// the thread's slot. GetErrorInfo empties the slot and gives that reference away. Both interfaces
// share one count, and the object deletes itself when it reaches zero.
class ErrorObject final : public IErrorInfo, public ICreateErrorInfo {
  public:
    // IUnknown, answered for both interfaces.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // IUnknown is answered through the IErrorInfo base whichever interface is asked, because
        // COM compares IUnknown pointers to tell whether two interfaces belong to one object.
        if (riid == IID_IUnknown || riid == IID_IErrorInfo)
            *ppv = static_cast<IErrorInfo*>(this);
        else if (riid == IID_ICreateErrorInfo)
            *ppv = static_cast<ICreateErrorInfo*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        // The result is kept in a local because refs_ is gone once the object is deleted.
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

    HRESULT GetGUID(GUID* g) override {
        if (!g) return E_POINTER;
        *g = guid_;
        return S_OK;
    }
    HRESULT GetSource(BSTR* out) override { return copy_out(source_, out); }
    HRESULT GetDescription(BSTR* out) override { return copy_out(description_, out); }
    HRESULT GetHelpFile(BSTR* out) override { return copy_out(help_file_, out); }
    HRESULT GetHelpContext(DWORD* out) override {
        if (!out) return E_POINTER;
        *out = help_context_;
        return S_OK;
    }

    HRESULT SetGUID(REFGUID g) override {
        guid_ = g;
        return S_OK;
    }
    HRESULT SetSource(LPOLESTR s) override { return assign(source_, s); }
    HRESULT SetDescription(LPOLESTR s) override { return assign(description_, s); }
    HRESULT SetHelpFile(LPOLESTR s) override { return assign(help_file_, s); }
    HRESULT SetHelpContext(DWORD c) override {
        help_context_ = c;
        return S_OK;
    }

  private:
    // The two interfaces' IUnknown slots are the same functions, so both bases share them.
    static HRESULT copy_out(const std::u16string& s, BSTR* out) {
        if (!out) return E_POINTER;
        *out = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    // A null string clears the field. The new text is built before the assignment, so running out
    // of memory leaves the old value in place.
    static HRESULT assign(std::u16string& field, LPOLESTR s) {
        try {
            field = s ? std::u16string(s) : std::u16string();
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

    std::atomic<ULONG> refs_{1};
    GUID guid_ = IID_NULL;
    std::u16string source_, description_, help_file_;
    DWORD help_context_ = 0;
};

// Owned reference of the thread's current error object. Released at thread exit.
struct ThreadSlot {
    IErrorInfo* info = nullptr;
    ~ThreadSlot() {
        if (info) info->Release();
    }
};
thread_local ThreadSlot t_slot;

}  // namespace

HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info) {
    if (reserved != 0) return E_INVALIDARG;
    // Taking the new reference before dropping the old one keeps the object alive when info is
    // already in the slot.
    if (info) info->AddRef();
    IErrorInfo* old = t_slot.info;
    t_slot.info = info;
    if (old) old->Release();
    return S_OK;
}

HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (reserved != 0) return E_INVALIDARG;
    // Reading empties the slot, so a second call in a row ends here.
    if (!t_slot.info) return S_FALSE;
    *out = t_slot.info;  // the thread's reference passes to the caller
    t_slot.info = nullptr;
    return S_OK;
}

HRESULT CreateErrorInfo(ICreateErrorInfo** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The count starts at 1, and that reference becomes the caller's, so no AddRef follows.
    auto* obj = new (std::nothrow) ErrorObject;
    if (!obj) return E_OUTOFMEMORY;
    *out = static_cast<ICreateErrorInfo*>(obj);
    return S_OK;
}
