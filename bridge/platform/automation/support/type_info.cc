// The type description of a member table, as the ITypeInfo a host reads: the
// dispatch view of a dual interface (TKIND_DISPATCH, FUNC_DISPATCH), where each
// member's result is its function's result and the slot offsets follow the
// seven slots of IUnknown and IDispatch.
#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "automation/dispatch.h"

namespace automation::dispatch {
namespace {

constexpr MEMBERID kMemberIdNil = -1;  // the type itself, in GetDocumentation
constexpr SHORT kSlotSize = 8;         // one vtable slot on x86-64
constexpr SHORT kBaseSlots = 7;        // IUnknown (3) and IDispatch (4)

std::atomic<std::size_t> g_live{0};

INVOKEKIND invoke_kind(Kind k) {
    switch (k) {
        case Kind::method:
            return INVOKE_FUNC;
        case Kind::property_get:
            return INVOKE_PROPERTYGET;
        case Kind::property_put:
            return INVOKE_PROPERTYPUT;
    }
    return INVOKE_FUNC;
}

// Hands out a copy of `text` as a BSTR through `out` (skipped when out is null).
HRESULT put_text(std::u16string_view text, BSTR* out) {
    if (!out) return S_OK;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

class TypeInfo final : public ITypeInfo {
  public:
    explicit TypeInfo(const Interface& itf) : itf_(itf) { ++g_live; }
    TypeInfo(const TypeInfo&) = delete;
    TypeInfo& operator=(const TypeInfo&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_ITypeInfo) return E_NOINTERFACE;
        *ppv = static_cast<ITypeInfo*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

    HRESULT GetTypeAttr(TYPEATTR** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        auto* attr = new (std::nothrow) TYPEATTR{};
        if (!attr) return E_OUTOFMEMORY;
        attr->guid = *itf_.iid;
        attr->lcid = 0;
        attr->memidConstructor = kMemberIdNil;
        attr->memidDestructor = kMemberIdNil;
        attr->cbSizeInstance = sizeof(void*);
        attr->typekind = TKIND_DISPATCH;
        attr->cFuncs = static_cast<WORD>(itf_.members.size());
        attr->cVars = 0;
        attr->cImplTypes = 1;  // IDispatch
        attr->cbSizeVft = static_cast<WORD>((kBaseSlots + itf_.members.size()) * kSlotSize);
        attr->cbAlignment = alignof(void*);
        attr->wTypeFlags = itf_.type_flags;
        *out = attr;
        return S_OK;
    }

    HRESULT GetTypeComp(ITypeComp** out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }

    HRESULT GetFuncDesc(UINT index, FUNCDESC** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (index >= itf_.members.size()) return TYPE_E_ELEMENTNOTFOUND;
        const Member& m = itf_.members[index];
        const std::size_t n = m.params.size();

        // Everything given out is reachable from the FUNCDESC, so ReleaseFuncDesc
        // frees it by what it finds there.
        std::unique_ptr<FUNCDESC> desc(new (std::nothrow) FUNCDESC{});
        if (!desc) return E_OUTOFMEMORY;
        std::unique_ptr<ELEMDESC[]> params;
        if (n > 0) {
            params.reset(new (std::nothrow) ELEMDESC[n]{});
            if (!params) return E_OUTOFMEMORY;
        }
        std::size_t optional = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const Param& p = m.params[i];
            ELEMDESC& e = params[i];
            USHORT flags = PARAMFLAG_FIN;
            if (p.pass == Pass::by_reference) {
                auto* pointee = new (std::nothrow) TYPEDESC{};
                if (!pointee) {
                    free_params(params.release(), i);
                    return E_OUTOFMEMORY;
                }
                pointee->vt = p.type;
                e.tdesc.vt = VT_PTR;
                e.tdesc.lptdesc = pointee;
                flags |= PARAMFLAG_FOUT;
            } else {
                e.tdesc.vt = p.type;
            }
            if (p.optional) {
                flags |= PARAMFLAG_FOPT;
                ++optional;
            }
            e.paramdesc.wParamFlags = flags;
        }
        desc->memid = m.id;
        desc->funckind = FUNC_DISPATCH;
        desc->invkind = invoke_kind(m.kind);
        desc->callconv = CC_STDCALL;
        desc->cParams = static_cast<SHORT>(n);
        desc->cParamsOpt = static_cast<SHORT>(optional);
        desc->oVft = static_cast<SHORT>((kBaseSlots + index) * kSlotSize);
        desc->elemdescFunc.tdesc.vt = m.result == VT_EMPTY ? VARTYPE{VT_VOID} : m.result;
        desc->lprgelemdescParam = params.release();
        *out = desc.release();
        return S_OK;
    }

    HRESULT GetVarDesc(UINT, VARDESC** out) override {
        if (out) *out = nullptr;
        return TYPE_E_ELEMENTNOTFOUND;
    }

    HRESULT GetNames(MEMBERID memid, BSTR* names, UINT max_names, UINT* count) override {
        if (!names || !count) return E_POINTER;
        *count = 0;
        const Member* m = find(memid);
        if (!m) return TYPE_E_ELEMENTNOTFOUND;
        const UINT total = static_cast<UINT>(1 + m->params.size());
        const UINT n = total < max_names ? total : max_names;
        for (UINT i = 0; i < n; ++i) {
            if (FAILED(put_text(i == 0 ? m->name : m->params[i - 1].name, &names[i]))) {
                for (UINT k = 0; k < i; ++k) Bstr::adopt(std::exchange(names[k], nullptr)).reset();
                return E_OUTOFMEMORY;
            }
        }
        *count = n;
        return S_OK;
    }

    HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* out) override {
        if (out) *out = 0;
        return index == 0 ? E_NOTIMPL : TYPE_E_ELEMENTNOTFOUND;
    }

    HRESULT GetImplTypeFlags(UINT index, INT* out) override {
        if (!out) return E_POINTER;
        *out = 0;
        return index == 0 ? S_OK : TYPE_E_ELEMENTNOTFOUND;
    }

    HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
        return Dispatcher(itf_).GetIDsOfNames(IID_NULL, names, count, LOCALE_USER_DEFAULT, ids);
    }

    // pvInstance is the interface pointer that the table describes; the thunks
    // call its vtable slots, as the dispatch of the object itself does.
    HRESULT Invoke(void* instance, MEMBERID memid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excep, UINT* arg_err) override {
        return Dispatcher(itf_).Invoke(instance, memid, IID_NULL, LOCALE_USER_DEFAULT, flags,
                                       params, result, excep, arg_err);
    }

    HRESULT GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, DWORD* help_context,
                             BSTR* help_file) override {
        if (name) *name = nullptr;
        if (doc) *doc = nullptr;
        if (help_context) *help_context = 0;
        if (help_file) *help_file = nullptr;
        std::u16string_view n, d;
        if (memid == kMemberIdNil) {
            n = itf_.name;
            d = itf_.help;
        } else if (const Member* m = find(memid)) {
            n = m->name;
            d = m->help;
        } else {
            return TYPE_E_ELEMENTNOTFOUND;
        }
        Bstr name_text, doc_text;
        if (FAILED(put_text(n, name ? name_text.put() : nullptr)) ||
            FAILED(put_text(d, doc ? doc_text.put() : nullptr)))
            return E_OUTOFMEMORY;
        if (name) *name = name_text.detach();
        if (doc) *doc = doc_text.detach();
        return S_OK;
    }

    HRESULT GetDllEntry(MEMBERID, INVOKEKIND, BSTR* dll, BSTR* entry, WORD* ordinal) override {
        if (dll) *dll = nullptr;
        if (entry) *entry = nullptr;
        if (ordinal) *ordinal = 0;
        return E_NOTIMPL;
    }
    HRESULT GetRefTypeInfo(HREFTYPE, ITypeInfo** out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT AddressOfMember(MEMBERID, INVOKEKIND, void** out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT CreateInstance(IUnknown*, REFIID, void** out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetMops(MEMBERID, BSTR* out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetContainingTypeLib(ITypeLib** lib, UINT* index) override {
        if (lib) *lib = nullptr;
        if (index) *index = 0;
        return E_NOTIMPL;
    }

    void ReleaseTypeAttr(TYPEATTR* attr) override { delete attr; }
    void ReleaseFuncDesc(FUNCDESC* desc) override {
        if (!desc) return;
        free_params(desc->lprgelemdescParam,
                    static_cast<std::size_t>(desc->cParams < 0 ? 0 : desc->cParams));
        delete desc;
    }
    void ReleaseVarDesc(VARDESC*) override {}

  private:
    ~TypeInfo() { --g_live; }

    // Frees the first `n` parameter descriptions' pointees and the array.
    static void free_params(ELEMDESC* params, std::size_t n) {
        if (!params) return;
        for (std::size_t i = 0; i < n; ++i)
            if (params[i].tdesc.vt == VT_PTR) delete params[i].tdesc.lptdesc;
        delete[] params;
    }

    const Member* find(MEMBERID memid) const {
        for (const Member& m : itf_.members)
            if (m.id == memid) return &m;
        return nullptr;
    }

    const Interface& itf_;
    std::atomic<ULONG> refs_{1};
};

}  // namespace

ComPtr<ITypeInfo> make_type_info(const Interface& itf) {
    return ComPtr<ITypeInfo>::adopt(new TypeInfo(itf));
}

std::size_t live_type_infos() noexcept { return g_live.load(); }

}  // namespace automation::dispatch
