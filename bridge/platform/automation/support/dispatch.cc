// Dispatcher: GetIDsOfNames and Invoke from a member table.
//
// Invoke works in three steps: pick the member (DISPID and flags), lay the
// caller's arguments out in declaration order (positional ones reversed, named
// ones by parameter index, the value of a put from DISPID_PROPERTYPUT), and
// bring each to its declared type. Every value Invoke makes for the thunk lives
// in a Variant of the call, so each is freed on every path.
#include "automation/dispatch.h"

#include <new>
#include <string_view>
#include <vector>

#include "automation/error.h"
#include "automation/text.h"

namespace automation::dispatch {
namespace {

constexpr UINT kNone = ~0u;

bool is_object_type(VARTYPE t) { return t == VT_DISPATCH || t == VT_UNKNOWN; }

bool is_dispatch_error(HRESULT hr) {
    return (static_cast<std::uint32_t>(hr) & 0xFFFF0000u) == 0x80020000u;
}

// The argument types this runtime accepts: the scalar, text and object types by
// value or by reference, VARIANT by reference, Empty and Null by value. Arrays
// and records are not supported.
bool is_valid_argument_type(VARTYPE vt) {
    if (vt & ~(VT_BYREF | VT_TYPEMASK)) return false;
    const bool by_ref = (vt & VT_BYREF) != 0;
    switch (vt & VT_TYPEMASK) {
        case VT_EMPTY:
        case VT_NULL:
            return !by_ref;
        case VT_VARIANT:
            return by_ref;
        default:
            return is_scalar_value_type(static_cast<VARTYPE>(vt & VT_TYPEMASK));
    }
}

// The DISPATCH_* flags under which a member answers. A put of an object value
// also answers DISPATCH_PROPERTYPUTREF, the only way a reference is assigned;
// other puts answer DISPATCH_PROPERTYPUT alone. A put without its value
// parameter in the table answers nothing.
WORD answering_flags(const Member& m) {
    switch (m.kind) {
        case Kind::method:
            return DISPATCH_METHOD;
        case Kind::property_get:
            return DISPATCH_PROPERTYGET;
        case Kind::property_put:
            if (m.params.empty()) return 0;
            return is_object_type(m.params.back().type)
                       ? DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF
                       : DISPATCH_PROPERTYPUT;
    }
    return 0;
}

const Member* find_member(const Interface& itf, DISPID id, WORD flags) {
    for (const Member& m : itf.members)
        if (m.id == id && (answering_flags(m) & flags) != 0) return &m;
    return nullptr;
}

// The interface a declared object parameter is queried for.
const IID& wanted_iid(const Param& p) {
    if (p.iid) return *p.iid;
    return p.type == VT_DISPATCH ? IID_IDispatch : IID_IUnknown;
}

// Gives `out` an object reference of the declared type holding null.
void set_null_object(Variant& out, VARTYPE type) {
    VARIANT* o = out.put();
    o->vt = type;
    o->punkVal = nullptr;
}

// `v` (by value) as an object of the declared type in `out`: Empty and null give
// null, an object is queried for the parameter's interface, anything else is a
// type mismatch (Null included).
HRESULT coerce_object(const VARIANT& v, const Param& p, Variant& out) {
    if (v.vt == VT_EMPTY) {
        set_null_object(out, p.type);
        return S_OK;
    }
    if (!is_object_type(v.vt)) return DISP_E_TYPEMISMATCH;
    IUnknown* object = v.punkVal;
    if (!object) {
        set_null_object(out, p.type);
        return S_OK;
    }
    void* raw = nullptr;
    const HRESULT hr = object->QueryInterface(wanted_iid(p), &raw);
    if (FAILED(hr) || !raw) return DISP_E_TYPEMISMATCH;
    VARIANT* o = out.put();
    o->vt = p.type;
    o->byref = raw;  // the reference that QueryInterface gave now belongs to `out`
    return S_OK;
}

// Maps the failure of a runtime conversion to what Invoke reports for an argument.
HRESULT argument_failure(HRESULT hr) {
    if (hr == E_OUTOFMEMORY || hr == DISP_E_OVERFLOW || hr == DISP_E_BADVARTYPE) return hr;
    return DISP_E_TYPEMISMATCH;
}

// `src` as a by-value VARIANT of exactly the declared type (VT_VARIANT: the
// dereferenced value), in `out`, which Invoke owns.
HRESULT coerce_value(const VARIANT& src, const Param& p, LCID lcid, Variant& out) {
    const VARIANT* s = &src;
    if (s->vt == (VT_BYREF | VT_VARIANT)) {
        s = s->pvarVal;
        if (!s) return DISP_E_TYPEMISMATCH;
    }
    if ((s->vt & VT_BYREF) && !s->byref) return DISP_E_TYPEMISMATCH;
    Variant value;
    HRESULT hr = VariantCopyInd(value.put(), s);
    if (FAILED(hr)) return argument_failure(hr);
    if (p.type == VT_VARIANT || value.vt() == p.type) {
        if (is_object_type(p.type) && p.iid) return coerce_object(value.get(), p, out);
        out = std::move(value);
        return S_OK;
    }
    if (is_object_type(p.type)) return coerce_object(value.get(), p, out);
    Variant converted;
    hr = VariantChangeTypeEx(converted.put(), &value.get(), lcid, 0, p.type);
    if (FAILED(hr)) return argument_failure(hr);
    if (converted.vt() != p.type) return DISP_E_TYPEMISMATCH;
    out = std::move(converted);
    return S_OK;
}

// `src` for a by-reference parameter: `arg` becomes VT_BYREF | the declared type,
// pointing at the caller's storage when the caller passed that type by reference
// (directly or as a VARIANT by reference holding it), else at a coerced copy in
// `local`, which is not written back.
HRESULT coerce_reference(VARIANT& src, const Param& p, LCID lcid, Variant& local, VARIANT& arg) {
    const VARTYPE want = VT_BYREF | p.type;
    if (p.type == VT_VARIANT) {
        if (src.vt == want) {
            if (!src.pvarVal) return DISP_E_TYPEMISMATCH;
            arg = src;
            return S_OK;
        }
        const HRESULT hr = coerce_value(src, p, lcid, local);
        if (FAILED(hr)) return hr;
        arg.vt = want;
        arg.pvarVal = &local.get();
        return S_OK;
    }

    void* target = nullptr;  // the caller's storage of the declared type
    if (src.vt == want) {
        if (!src.byref) return DISP_E_TYPEMISMATCH;
        target = src.byref;
    } else if (src.vt == (VT_BYREF | VT_VARIANT)) {
        if (!src.pvarVal) return DISP_E_TYPEMISMATCH;
        if (src.pvarVal->vt == p.type) target = &src.pvarVal->llVal;
    }
    if (target && is_object_type(p.type) && p.iid) {
        // The caller's object must be of the declared interface: the callee uses
        // the pointer as one. The same pointer passes through; another interface
        // of the object goes through a local copy.
        IUnknown* current = *static_cast<IUnknown**>(target);
        if (current) {
            void* raw = nullptr;
            if (FAILED(current->QueryInterface(*p.iid, &raw)) || !raw) return DISP_E_TYPEMISMATCH;
            VARIANT* o = local.put();
            o->vt = p.type;
            o->byref = raw;  // owned by `local`
            if (raw != static_cast<void*>(current))
                target = &local.get().llVal;
            else
                local.put();  // the same pointer: keep no second reference
        }
    }
    if (target) {
        arg.vt = want;
        arg.byref = target;
        return S_OK;
    }
    const HRESULT hr = coerce_value(src, p, lcid, local);
    if (FAILED(hr)) return hr;
    arg.vt = want;
    arg.byref = &local.get().llVal;
    return S_OK;
}

// What the thunk sees for an omitted optional parameter: a null object for an
// object type (by reference: a pointer to a null local), VT_BYREF|VT_VARIANT to a
// local VT_ERROR/DISP_E_PARAMNOTFOUND for a VARIANT by reference, else
// VT_ERROR/DISP_E_PARAMNOTFOUND by value.
void pass_missing(const Param& p, Variant& local, VARIANT& arg) {
    if (is_object_type(p.type)) {
        set_null_object(local, p.type);
        if (p.pass == Pass::by_reference) {
            arg.vt = VT_BYREF | p.type;
            arg.byref = &local.get().llVal;
        } else {
            arg = local.get();
        }
        return;
    }
    if (p.type == VT_VARIANT && p.pass == Pass::by_reference) {
        VARIANT* o = local.put();
        set_omitted(*o);
        arg.vt = VT_BYREF | VT_VARIANT;
        arg.pvarVal = o;
        return;
    }
    set_omitted(arg);
}

// DISP_E_EXCEPTION for a slot that failed with `hr`, with `excep` (when not null)
// filled from the thread's error info. The error info stays the thread's, so a
// caller without EXCEPINFO can still read it.
HRESULT report_exception(HRESULT hr, EXCEPINFO* excep, std::u16string_view source) {
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.put()) != S_OK) info.reset();
    if (excep) {
        Bstr src, description, help_file;
        DWORD help_context = 0;
        if (info) {
            info->GetSource(src.put());
            info->GetDescription(description.put());
            info->GetHelpFile(help_file.put());
            info->GetHelpContext(&help_context);
        }
        if (src.size() == 0) src = Bstr(source);
        *excep = EXCEPINFO{};
        excep->wCode = 0;
        excep->scode = hr;
        excep->dwHelpContext = help_context;
        excep->bstrSource = src.detach();
        excep->bstrDescription = description.detach();
        excep->bstrHelpFile = help_file.detach();
    }
    if (info) SetErrorInfo(0, info.get());
    return DISP_E_EXCEPTION;
}

// Where the caller's value of one parameter stands in rgvarg (null: not given).
struct Supplied {
    VARIANT* v = nullptr;
    UINT index = 0;
};

class Call {
  public:
    Call(const Interface& itf, const Member& m, const DISPPARAMS& dp, LCID lcid, UINT* arg_err)
        : itf_(itf),
          m_(m),
          dp_(dp),
          lcid_(lcid),
          arg_err_(arg_err),
          n_(static_cast<UINT>(m.params.size())) {}

    HRESULT run(void* self, VARIANT* result, EXCEPINFO* excep) {
        std::vector<Supplied> slots(n_);
        bool named_used = false;
        HRESULT hr = lay_out(slots, named_used);
        if (FAILED(hr)) return hr;

        for (UINT i = 0; i < n_; ++i) {
            if (!slots[i].v && !m_.params[i].optional)
                return named_used ? DISP_E_PARAMNOTOPTIONAL : DISP_E_BADPARAMCOUNT;
        }

        std::vector<VARIANT> args(n_);
        for (VARIANT& a : args) VariantInit(&a);
        std::vector<Variant> owned(n_);
        for (UINT i = 0; i < n_; ++i) {
            const Param& p = m_.params[i];
            const Supplied s = slots[i];
            if (s.v && !is_valid_argument_type(s.v->vt))
                return arg_fault(DISP_E_BADVARTYPE, s.index);
            const bool missing =
                !s.v || is_omitted(*s.v) ||
                (s.v->vt == (VT_BYREF | VT_VARIANT) && s.v->pvarVal && is_omitted(*s.v->pvarVal));
            if (missing) {
                if (!p.optional) return arg_fault(DISP_E_PARAMNOTOPTIONAL, s.index);
                pass_missing(p, owned[i], args[i]);
                continue;
            }
            if (p.pass == Pass::by_reference) {
                hr = coerce_reference(*s.v, p, lcid_, owned[i], args[i]);
            } else {
                hr = coerce_value(*s.v, p, lcid_, owned[i]);
                if (SUCCEEDED(hr)) args[i] = owned[i].get();  // borrowed from `owned`
            }
            if (FAILED(hr)) return hr == E_OUTOFMEMORY ? hr : arg_fault(hr, s.index);
        }

        if (!m_.call) return E_NOTIMPL;
        const Args call_args{args.data(), n_};
        Variant out;
        try {
            hr = m_.call(self, call_args, out.put());
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return fill_excepinfo_from_caught_exception(itf_.name, excep);
        }
        if (FAILED(hr)) return is_dispatch_error(hr) ? hr : report_exception(hr, excep, itf_.name);
        if (result) *result = out.detach();
        return S_OK;
    }

  private:
    HRESULT arg_fault(HRESULT hr, UINT index) const {
        if (arg_err_ && index != kNone) *arg_err_ = index;
        return hr;
    }

    // Puts each given argument in the slot of its parameter.
    HRESULT lay_out(std::vector<Supplied>& slots, bool& named_used) const {
        const UINT positional = dp_.cArgs - dp_.cNamedArgs;
        UINT positional_params = n_;
        if (m_.kind == Kind::property_put) {
            // The value comes as the one named argument DISPID_PROPERTYPUT, at rgvarg[0].
            if (dp_.cNamedArgs == 0 || dp_.rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) {
                for (UINT j = 1; j < dp_.cNamedArgs; ++j)
                    if (dp_.rgdispidNamedArgs[j] == DISPID_PROPERTYPUT) return DISP_E_NONAMEDARGS;
                return DISP_E_PARAMNOTFOUND;
            }
            if (dp_.cNamedArgs > 1) return DISP_E_NONAMEDARGS;
            slots[n_ - 1] = {&dp_.rgvarg[0], 0};
            positional_params = n_ - 1;
        }
        if (positional > positional_params) return DISP_E_BADPARAMCOUNT;
        for (UINT k = 0; k < positional; ++k) {
            const UINT at = dp_.cArgs - 1 - k;
            slots[k] = {&dp_.rgvarg[at], at};
        }
        if (m_.kind == Kind::property_put) return S_OK;
        for (UINT j = 0; j < dp_.cNamedArgs; ++j) {
            const DISPID id = dp_.rgdispidNamedArgs[j];
            if (id < 0 || static_cast<UINT>(id) >= n_ || slots[id].v)
                return arg_fault(DISP_E_PARAMNOTFOUND, j);
            slots[id] = {&dp_.rgvarg[j], j};
            named_used = true;
        }
        return S_OK;
    }

    const Interface& itf_;
    const Member& m_;
    const DISPPARAMS& dp_;
    LCID lcid_;
    UINT* arg_err_;
    UINT n_;
};

}  // namespace

HRESULT Dispatcher::GetTypeInfoCount(UINT* pctinfo) const noexcept {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 1;
    return S_OK;
}

HRESULT Dispatcher::GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) const noexcept {
    if (!ppTInfo) return E_POINTER;
    *ppTInfo = nullptr;
    if (iTInfo != 0) return DISP_E_BADINDEX;
    try {
        *ppTInfo = make_type_info(itf_).detach();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

HRESULT Dispatcher::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID,
                                  DISPID* ids) const noexcept {
    if (!IsEqualGUID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (!ids) return E_POINTER;
    if (!names || count == 0) return E_INVALIDARG;
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;

    const Member* found = nullptr;
    if (names[0]) {
        const std::u16string_view name(names[0]);
        for (const Member& m : itf_.members) {
            if (iequals_ascii(m.name, name)) {
                found = &m;
                break;
            }
        }
    }
    if (!found) return DISP_E_UNKNOWNNAME;
    ids[0] = found->id;

    // Parameter names: of any member under the same DISPID (a property's get and put).
    HRESULT hr = S_OK;
    for (UINT i = 1; i < count; ++i) {
        if (names[i]) {
            const std::u16string_view name(names[i]);
            for (const Member& m : itf_.members) {
                if (m.id != found->id) continue;
                for (std::size_t k = 0; k < m.params.size() && ids[i] == DISPID_UNKNOWN; ++k)
                    if (iequals_ascii(m.params[k].name, name)) ids[i] = static_cast<DISPID>(k);
            }
        }
        if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT Dispatcher::Invoke(void* self, DISPID id, REFIID riid, LCID lcid, WORD flags,
                           DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                           UINT* arg_err) const noexcept {
    try {
        if (result) VariantInit(result);
        if (!IsEqualGUID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        if (!self) return E_INVALIDARG;
        const DISPPARAMS none{nullptr, nullptr, 0, 0};
        const DISPPARAMS& dp = params ? *params : none;
        if (dp.cArgs > 0 && !dp.rgvarg) return E_INVALIDARG;
        if (dp.cNamedArgs > dp.cArgs) return E_INVALIDARG;
        if (dp.cNamedArgs > 0 && !dp.rgdispidNamedArgs) return E_INVALIDARG;
        const Member* m = find_member(itf_, id, flags);
        if (!m) return DISP_E_MEMBERNOTFOUND;
        return Call(itf_, *m, dp, lcid, arg_err).run(self, result, excep);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

}  // namespace automation::dispatch
