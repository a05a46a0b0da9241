// The type description of a member table, as the ITypeInfo a host reads: the
// dispatch view of a dual interface (TKIND_DISPATCH, FUNC_DISPATCH), where each
// member's result is its function's result and the slot offsets follow the
// seven slots of IUnknown and IDispatch. Object types that name their interface
// refer to a small description of it; the library the interface belongs to is
// an ITypeLib read from the same tables.
#include <atomic>
#include <cassert>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "automation/dispatch.h"

namespace automation::dispatch {
namespace {

constexpr SHORT kSlotSize = 8;   // one vtable slot on x86-64
constexpr SHORT kBaseSlots = 7;  // IUnknown (3) and IDispatch (4)
constexpr SHORT kUnknownSlots = 3;
constexpr DWORD kResultSlot = 0xFFFF;  // in an HREFTYPE: the member's result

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

// GetDocumentation's out-parameters: name and doc string (each when asked for),
// no help context and no help file. Writes both or neither.
HRESULT put_documentation(std::u16string_view name, std::u16string_view doc, BSTR* name_out,
                          BSTR* doc_out) {
    Bstr name_text, doc_text;
    if (FAILED(put_text(name, name_out ? name_text.put() : nullptr)) ||
        FAILED(put_text(doc, doc_out ? doc_text.put() : nullptr)))
        return E_OUTOFMEMORY;
    if (name_out) *name_out = name_text.detach();
    if (doc_out) *doc_out = doc_text.detach();
    return S_OK;
}

void clear_documentation(BSTR* name, BSTR* doc, DWORD* help_context, BSTR* help_file) {
    if (name) *name = nullptr;
    if (doc) *doc = nullptr;
    if (help_context) *help_context = 0;
    if (help_file) *help_file = nullptr;
}

// ---- Referenced interfaces ------------------------------------------------------------
// An object type that names its interface (an iid and a type name) is described
// as a pointer to that interface, a user-defined type. Its HREFTYPE is the place
// in the table where the type first appears, (member index << 16) | slot, the
// slot being the parameter's index or kResultSlot: each type gets one handle,
// and the handle leads back to the table without any storage.

struct Reference {
    VARTYPE vt;
    const IID* iid;
    std::u16string_view name;

    bool operator==(const Reference& o) const {
        return vt == o.vt && *iid == *o.iid && name == o.name;
    }
};

std::optional<Reference> reference(VARTYPE vt, const IID* iid, std::u16string_view name) {
    if ((vt != VT_DISPATCH && vt != VT_UNKNOWN) || !iid || name.empty()) return std::nullopt;
    return Reference{vt, iid, name};
}

std::optional<Reference> reference_of(const Param& p) {
    return reference(p.type, p.iid, p.type_name);
}

std::optional<Reference> reference_of(const Member& m) {
    return reference(m.result, m.result_iid, m.result_type_name);
}

std::optional<Reference> reference_at(const Interface& itf, HREFTYPE href) {
    const std::size_t member = href >> 16, slot = href & 0xFFFF;
    if (member >= itf.members.size()) return std::nullopt;
    const Member& m = itf.members[member];
    if (slot == kResultSlot) return reference_of(m);
    if (slot >= m.params.size()) return std::nullopt;
    return reference_of(m.params[slot]);
}

// REQUIRES: `r` appears in the table.
HREFTYPE href_of(const Interface& itf, const Reference& r) {
    for (std::size_t i = 0; i < itf.members.size(); ++i) {
        const Member& m = itf.members[i];
        for (std::size_t k = 0; k < m.params.size(); ++k)
            if (reference_of(m.params[k]) == r) return static_cast<HREFTYPE>((i << 16) | k);
        if (reference_of(m) == r) return static_cast<HREFTYPE>((i << 16) | kResultSlot);
    }
    assert(!"href_of: the reference is not in the table");
    return 0;
}

// Fills `out` with `vt`, or with a pointer to the user-defined type `href`,
// behind one more pointer when `by_ref`. Every pointee is reachable from `out`
// as soon as it is allocated, so free_pointees cleans up after a failure.
bool describe(TYPEDESC& out, VARTYPE vt, const HREFTYPE* href, bool by_ref) {
    TYPEDESC* t = &out;
    const int pointers = (by_ref ? 1 : 0) + (href ? 1 : 0);
    for (int i = 0; i < pointers; ++i) {
        t->vt = VT_PTR;
        t->lptdesc = new (std::nothrow) TYPEDESC{};
        if (!t->lptdesc) return false;
        t = t->lptdesc;
    }
    if (href) {
        t->vt = VT_USERDEFINED;
        t->hreftype = *href;
    } else {
        t->vt = vt;
    }
    return true;
}

// Frees the chain of pointees of a TYPEDESC that describe() filled.
void free_pointees(const TYPEDESC& t) {
    TYPEDESC* p = t.vt == VT_PTR ? t.lptdesc : nullptr;
    while (p) {
        TYPEDESC* next = p->vt == VT_PTR ? p->lptdesc : nullptr;
        delete p;
        p = next;
    }
}

// ---- Objects --------------------------------------------------------------------------

// Reference counting and the count of live objects, for one interface I.
template <class Derived, class I>
class Counted : public I {
  public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != Derived::iid()) return E_NOINTERFACE;
        *ppv = static_cast<I*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete static_cast<Derived*>(this);
        return n;
    }

  protected:
    Counted() { ++g_live; }
    ~Counted() { --g_live; }

  private:
    std::atomic<ULONG> refs_{1};
};

class TypeInfo final : public Counted<TypeInfo, ITypeInfo> {
  public:
    // `kind` is TKIND_DISPATCH for a member table, TKIND_INTERFACE for a
    // referenced interface known only as IUnknown.
    explicit TypeInfo(const Interface& itf, TYPEKIND kind = TKIND_DISPATCH)
        : itf_(itf), kind_(kind) {}
    TypeInfo(const TypeInfo&) = delete;
    TypeInfo& operator=(const TypeInfo&) = delete;

    static const IID& iid() { return IID_ITypeInfo; }

    HRESULT GetTypeAttr(TYPEATTR** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        auto* attr = new (std::nothrow) TYPEATTR{};
        if (!attr) return E_OUTOFMEMORY;
        const std::size_t n = itf_.members.size();
        attr->guid = *itf_.iid;
        if (const TypeLibrary* lib = itf_.library) {
            attr->lcid = lib->lcid;
            attr->wMajorVerNum = lib->major;
            attr->wMinorVerNum = lib->minor;
        }
        attr->memidConstructor = MEMBERID_NIL;
        attr->memidDestructor = MEMBERID_NIL;
        attr->cbSizeInstance = sizeof(void*);
        attr->typekind = kind_;
        attr->cFuncs = static_cast<WORD>(n);
        attr->cVars = 0;
        attr->cImplTypes = 1;  // IDispatch, or IUnknown
        const std::size_t slots = (kind_ == TKIND_DISPATCH ? kBaseSlots : kUnknownSlots) + n;
        attr->cbSizeVft = static_cast<WORD>(slots * kSlotSize);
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

        // Everything given out is reachable from the FUNCDESC as soon as it is
        // allocated, so ReleaseFuncDesc frees a partial one by what it finds there.
        auto* raw = new (std::nothrow) FUNCDESC{};
        if (!raw) return E_OUTOFMEMORY;
        auto release = [this](FUNCDESC* d) { ReleaseFuncDesc(d); };
        std::unique_ptr<FUNCDESC, decltype(release)> desc(raw, release);
        if (n > 0) {
            desc->lprgelemdescParam = new (std::nothrow) ELEMDESC[n]{};
            if (!desc->lprgelemdescParam) return E_OUTOFMEMORY;
            desc->cParams = static_cast<SHORT>(n);
        }
        std::size_t optional = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const Param& p = m.params[i];
            ELEMDESC& e = desc->lprgelemdescParam[i];
            const bool by_ref = p.pass == Pass::by_reference;
            const std::optional<Reference> ref = reference_of(p);
            const HREFTYPE href = ref ? href_of(itf_, *ref) : 0;
            if (!describe(e.tdesc, p.type, ref ? &href : nullptr, by_ref)) return E_OUTOFMEMORY;
            USHORT flags = PARAMFLAG_FIN;
            if (by_ref) flags |= PARAMFLAG_FOUT;
            if (p.optional) {
                flags |= PARAMFLAG_FOPT;
                ++optional;
            }
            e.paramdesc.wParamFlags = flags;
        }
        const std::optional<Reference> ref = reference_of(m);
        const HREFTYPE href = ref ? href_of(itf_, *ref) : 0;
        const VARTYPE result = m.result == VT_EMPTY ? VARTYPE{VT_VOID} : m.result;
        if (!describe(desc->elemdescFunc.tdesc, result, ref ? &href : nullptr, false))
            return E_OUTOFMEMORY;
        desc->memid = m.id;
        desc->funckind = FUNC_DISPATCH;
        desc->invkind = invoke_kind(m.kind);
        desc->callconv = CC_STDCALL;
        desc->cParamsOpt = static_cast<SHORT>(optional);
        desc->oVft = static_cast<SHORT>((kBaseSlots + index) * kSlotSize);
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
        clear_documentation(name, doc, help_context, help_file);
        if (memid == MEMBERID_NIL) return put_documentation(itf_.name, itf_.help, name, doc);
        if (const Member* m = find(memid)) return put_documentation(m->name, m->help, name, doc);
        return TYPE_E_ELEMENTNOTFOUND;
    }

    HRESULT GetDllEntry(MEMBERID, INVOKEKIND, BSTR* dll, BSTR* entry, WORD* ordinal) override {
        if (dll) *dll = nullptr;
        if (entry) *entry = nullptr;
        if (ordinal) *ordinal = 0;
        return E_NOTIMPL;
    }

    // The interface an object type of a member names, by the handle its TYPEDESC carries.
    HRESULT GetRefTypeInfo(HREFTYPE href, ITypeInfo** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        const std::optional<Reference> ref = reference_at(itf_, href);
        if (!ref) return TYPE_E_ELEMENTNOTFOUND;
        const Interface referenced{ref->name, ref->iid, {}, 0};
        *out = new (std::nothrow)
            TypeInfo(referenced, ref->vt == VT_DISPATCH ? TKIND_DISPATCH : TKIND_INTERFACE);
        return *out ? S_OK : E_OUTOFMEMORY;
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
    HRESULT GetContainingTypeLib(ITypeLib** lib, UINT* index) override;

    void ReleaseTypeAttr(TYPEATTR* attr) override { delete attr; }
    void ReleaseFuncDesc(FUNCDESC* desc) override {
        if (!desc) return;
        if (ELEMDESC* params = desc->lprgelemdescParam) {
            const auto n = static_cast<std::size_t>(desc->cParams < 0 ? 0 : desc->cParams);
            for (std::size_t i = 0; i < n; ++i) free_pointees(params[i].tdesc);
            delete[] params;
        }
        free_pointees(desc->elemdescFunc.tdesc);
        delete desc;
    }
    void ReleaseVarDesc(VARDESC*) override {}

  private:
    const Member* find(MEMBERID memid) const {
        for (const Member& m : itf_.members)
            if (m.id == memid) return &m;
        return nullptr;
    }

    const Interface itf_;  // a copy: a referenced interface has no table of its own
    const TYPEKIND kind_;
};

// The library: its attributes and documentation, and its interfaces' descriptions.
class TypeLib final : public Counted<TypeLib, ITypeLib> {
  public:
    explicit TypeLib(const TypeLibrary& lib) : lib_(lib) {}
    TypeLib(const TypeLib&) = delete;
    TypeLib& operator=(const TypeLib&) = delete;

    static const IID& iid() { return IID_ITypeLib; }

    UINT GetTypeInfoCount() override { return static_cast<UINT>(lib_.interfaces.size()); }

    // The interface's description leads back to this library even when its
    // table does not name it.
    HRESULT GetTypeInfo(UINT index, ITypeInfo** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (index >= lib_.interfaces.size()) return TYPE_E_ELEMENTNOTFOUND;
        Interface itf = *lib_.interfaces[index];
        itf.library = &lib_;
        *out = new (std::nothrow) TypeInfo(itf);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT GetTypeInfoType(UINT index, TYPEKIND* out) override {
        if (!out) return E_POINTER;
        if (index >= lib_.interfaces.size()) return TYPE_E_ELEMENTNOTFOUND;
        *out = TKIND_DISPATCH;
        return S_OK;
    }

    HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        for (UINT i = 0; i < lib_.interfaces.size(); ++i)
            if (*lib_.interfaces[i]->iid == guid) return GetTypeInfo(i, out);
        return TYPE_E_ELEMENTNOTFOUND;
    }

    HRESULT GetLibAttr(TLIBATTR** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        auto* attr = new (std::nothrow) TLIBATTR{};
        if (!attr) return E_OUTOFMEMORY;
        attr->guid = *lib_.libid;
        attr->lcid = lib_.lcid;
        attr->syskind = SYS_WIN64;
        attr->wMajorVerNum = lib_.major;
        attr->wMinorVerNum = lib_.minor;
        attr->wLibFlags = 0;
        *out = attr;
        return S_OK;
    }

    HRESULT GetTypeComp(ITypeComp** out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }

    // Index -1: the library itself; else the index-th interface.
    HRESULT GetDocumentation(INT index, BSTR* name, BSTR* doc, DWORD* help_context,
                             BSTR* help_file) override {
        clear_documentation(name, doc, help_context, help_file);
        if (index == -1) return put_documentation(lib_.name, lib_.help, name, doc);
        if (index < 0 || static_cast<std::size_t>(index) >= lib_.interfaces.size())
            return TYPE_E_ELEMENTNOTFOUND;
        const Interface& itf = *lib_.interfaces[static_cast<std::size_t>(index)];
        return put_documentation(itf.name, itf.help, name, doc);
    }

    HRESULT IsName(LPOLESTR, ULONG, int* found) override {
        if (found) *found = 0;
        return E_NOTIMPL;
    }
    HRESULT FindName(LPOLESTR, ULONG, ITypeInfo**, MEMBERID*, USHORT* found) override {
        if (found) *found = 0;
        return E_NOTIMPL;
    }

    void ReleaseTLibAttr(TLIBATTR* attr) override { delete attr; }

  private:
    const TypeLibrary& lib_;
};

HRESULT TypeInfo::GetContainingTypeLib(ITypeLib** lib, UINT* index) {
    if (!lib) return E_POINTER;
    *lib = nullptr;
    if (index) *index = 0;
    const TypeLibrary* owner = itf_.library;
    if (!owner) return E_NOTIMPL;
    for (std::size_t i = 0; i < owner->interfaces.size(); ++i) {
        if (*owner->interfaces[i]->iid != *itf_.iid) continue;
        *lib = new (std::nothrow) TypeLib(*owner);
        if (!*lib) return E_OUTOFMEMORY;
        if (index) *index = static_cast<UINT>(i);
        return S_OK;
    }
    return TYPE_E_ELEMENTNOTFOUND;  // the library does not list the interface
}

}  // namespace

ComPtr<ITypeInfo> make_type_info(const Interface& itf) {
    return ComPtr<ITypeInfo>::adopt(new TypeInfo(itf));
}

std::size_t live_type_infos() noexcept { return g_live.load(); }

}  // namespace automation::dispatch
