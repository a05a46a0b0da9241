/*
 * Asks a live object for its type information and rebuilds from it the tables that
 * dispatch::to_idl turns into text. type_library_idl() drives the work: read_function() adds one
 * member per function, type_of() resolves the types these use, and read_library() supplies the
 * library block. All of them store into one Rebuilt, which owns the strings and identifiers that
 * the tables point at and so must outlive the to_idl call. What the type information lends
 * (TYPEATTR, FUNCDESC, TLIBATTR) is given back to the interface it came from.
 */
#include "cli/typelib.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "automation/dispatch.h"
#include "automation/raii.h"
#include "common/failure.h"

namespace host {

namespace dispatch = automation::dispatch;
using automation::Bstr;
using automation::ComPtr;

namespace {

// The tables that to_idl reads, with storage for every name they point at.
struct Rebuilt {
    // A deque, because emplace_back on it leaves earlier elements where they are. In a growing
    // vector the strings would move, and the views and IID pointers already handed out would
    // dangle.
    std::deque<std::u16string> texts;
    std::deque<IID> iids;
    std::vector<std::vector<dispatch::Param>> params;
    std::vector<dispatch::Member> members;
    dispatch::Interface itf{};
    dispatch::CoClass cls{};
    const dispatch::Interface* interfaces[1] = {};
    const dispatch::CoClass* classes[1] = {};

    std::u16string_view keep(std::u16string_view s) { return texts.emplace_back(s); }
};

// The type a TYPEDESC names: the value type, and for a user-defined type (an
// interface the type information refers to) its name and identifier.
struct TypeName {
    VARTYPE vt = VT_EMPTY;
    std::u16string_view name;
    const IID* iid = nullptr;
};

// An object of a named interface is a pointer to the user-defined type.
bool is_object(const TYPEDESC& desc) {
    return desc.vt == VT_PTR && desc.lptdesc && desc.lptdesc->vt == VT_USERDEFINED;
}

// A parameter's type without the pointer that passes it by reference.
const TYPEDESC& passed_type(const TYPEDESC& desc, bool& by_ref) {
    // The pointer that belongs to an object does not count as by reference. A pointer to VT_BSTR
    // gives VT_BSTR by reference; a pointer to a user-defined type stays whole and by value; a
    // pointer to such a pointer loses one level and is an object by reference.
    by_ref = desc.vt == VT_PTR && desc.lptdesc && !is_object(desc);
    return by_ref ? *desc.lptdesc : desc;
}

TypeName type_of(ITypeInfo* info, const TYPEDESC& outer, Rebuilt& out) {
    const TYPEDESC& desc = is_object(outer) ? *outer.lptdesc : outer;
    if (desc.vt != VT_USERDEFINED) return {desc.vt, {}, nullptr};
    ComPtr<ITypeInfo> ref;
    // A reference that cannot be resolved does not stop the rebuild: the type falls back to
    // VT_UNKNOWN with no name or identifier.
    if (FAILED(info->GetRefTypeInfo(desc.hreftype, ref.put())) || !ref)
        return {VT_UNKNOWN, {}, nullptr};
    Bstr name;
    ref->GetDocumentation(MEMBERID_NIL, name.put(), nullptr, nullptr, nullptr);
    TYPEATTR* attr = nullptr;
    const IID* iid = nullptr;
    VARTYPE vt = VT_UNKNOWN;
    if (SUCCEEDED(ref->GetTypeAttr(&attr)) && attr) {
        // The GUID is copied into `out` because attr is released a few lines below, while the
        // returned pointer is used until the IDL is written.
        iid = &out.iids.emplace_back(attr->guid);
        if (attr->typekind == TKIND_DISPATCH || (attr->wTypeFlags & TYPEFLAG_FDUAL))
            vt = VT_DISPATCH;
        ref->ReleaseTypeAttr(attr);
    }
    return {vt, out.keep(name.view()), iid};
}

// A parameter that GetNames does not name: a property put's value (its names
// are those of the get) is "rhs", by custom; any other "argN".
std::u16string_view unnamed(UINT index, UINT count, Rebuilt& out) {
    // A lone parameter gets the customary name; otherwise the number counts from 1, so index 2 of
    // 3 becomes arg3.
    if (count == 1) return u"rhs";
    std::u16string name = u"arg";
    for (char c : std::to_string(index + 1)) name += static_cast<char16_t>(c);
    return out.keep(name);
}

dispatch::Kind kind_of(INVOKEKIND k) {
    switch (k) {
        case INVOKE_PROPERTYGET:
            return dispatch::Kind::property_get;
        case INVOKE_PROPERTYPUT:
        // Both forms of put, by value and by reference, become the same kind.
        case INVOKE_PROPERTYPUTREF:
            return dispatch::Kind::property_put;
        default:
            return dispatch::Kind::method;
    }
}

void read_function(ITypeInfo* info, UINT index, Rebuilt& out) {
    FUNCDESC* raw = nullptr;
    check(info->GetFuncDesc(index, &raw), "reading the type information");
    auto release = [info](FUNCDESC* d) { info->ReleaseFuncDesc(d); };
    // Gives the FUNCDESC back on every way out, including an exception further down.
    std::unique_ptr<FUNCDESC, decltype(release)> fd(raw, release);

    const auto count = static_cast<UINT>(fd->cParams < 0 ? 0 : fd->cParams);
    // One slot more than there are parameters, because GetNames puts the member's own name first:
    // parameter i has its name at i + 1. Each returned BSTR is adopted so that it is freed; `got`
    // may be smaller than the array.
    std::vector<Bstr> names(count + 1);
    std::vector<BSTR> raw_names(count + 1, nullptr);
    UINT got = 0;
    if (SUCCEEDED(info->GetNames(fd->memid, raw_names.data(), count + 1, &got)))
        for (UINT i = 0; i < got; ++i) names[i] = Bstr::adopt(raw_names[i]);
    Bstr help;
    info->GetDocumentation(fd->memid, nullptr, help.put(), nullptr, nullptr);

    std::vector<dispatch::Param> params;
    for (UINT i = 0; i < count; ++i) {
        const ELEMDESC& e = fd->lprgelemdescParam[i];
        dispatch::Param p{};
        bool by_ref = false;
        const TypeName t = type_of(info, passed_type(e.tdesc, by_ref), out);
        // A property put's value has no name of its own (names belong to the get); "rhs" by custom.
        p.name = i + 1 < got ? out.keep(names[i + 1].view()) : unnamed(i, count, out);
        p.type = t.vt;
        p.type_name = t.name;
        p.iid = t.iid;
        p.pass = by_ref ? dispatch::Pass::by_reference : dispatch::Pass::by_value;
        p.optional = (e.paramdesc.wParamFlags & PARAMFLAG_FOPT) != 0;
        params.push_back(p);
    }
    out.params.push_back(std::move(params));

    dispatch::Member m{};
    m.name = out.keep(names[0].view());
    m.id = fd->memid;
    m.kind = kind_of(fd->invkind);
    m.params = out.params.back();
    const TypeName result = type_of(info, fd->elemdescFunc.tdesc, out);
    // VT_VOID and VT_HRESULT both mean that there is no value to return, which the tables express
    // as VT_EMPTY.
    m.result = result.vt == VT_VOID || result.vt == VT_HRESULT ? VARTYPE{VT_EMPTY} : result.vt;
    m.result_type_name = result.name;
    m.result_iid = result.iid;
    m.help = out.keep(help.view());
    out.members.push_back(m);
}

// The library's identity, from the library that holds the type information;
// without one, the public header's identifier and the type's own version.
struct Library {
    std::u16string_view name, help;
    const GUID* libid = &LIBID_Orlivex;
    WORD major = 0, minor = 0;
    LCID lcid = 0;
};

Library read_library(ITypeInfo* info, const TYPEATTR& attr, std::u16string_view fallback_name,
                     Rebuilt& out) {
    // Starts from the fallback values and replaces them in two independent steps. If the library
    // gives its name but not its attributes, the name is the library's while the identifier,
    // version and locale stay as set here.
    Library lib{fallback_name, {}, &LIBID_Orlivex, attr.wMajorVerNum, attr.wMinorVerNum, attr.lcid};
    ComPtr<ITypeLib> tlib;
    if (FAILED(info->GetContainingTypeLib(tlib.put(), nullptr)) || !tlib) return lib;
    Bstr name, help;
    if (SUCCEEDED(tlib->GetDocumentation(-1, name.put(), help.put(), nullptr, nullptr))) {
        lib.name = out.keep(name.view());
        lib.help = out.keep(help.view());
    }
    TLIBATTR* raw = nullptr;
    if (SUCCEEDED(tlib->GetLibAttr(&raw)) && raw) {
        // Copied before ReleaseTLibAttr, for the same reason as the identifiers in type_of().
        lib.libid = &out.iids.emplace_back(raw->guid);
        lib.major = raw->wMajorVerNum;
        lib.minor = raw->wMinorVerNum;
        lib.lcid = raw->lcid;
        tlib->ReleaseTLibAttr(raw);
    }
    return lib;
}

}  // namespace

std::string type_library_idl(_Bridge* bridge) {
    ComPtr<ITypeInfo> info;
    check(bridge->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.put()), "GetTypeInfo");
    if (!info) throw run_error("the object gives no type information");

    TYPEATTR* raw = nullptr;
    check(info->GetTypeAttr(&raw), "reading the type information");
    auto release = [&info](TYPEATTR* a) { info->ReleaseTypeAttr(a); };
    // Declared after `info`, so it is destroyed first and the release still has an interface to
    // call.
    std::unique_ptr<TYPEATTR, decltype(release)> attr(raw, release);

    Rebuilt out;
    out.params.reserve(attr->cFuncs);
    for (UINT i = 0; i < attr->cFuncs; ++i) read_function(info.get(), i, out);

    Bstr name, help;
    info->GetDocumentation(MEMBERID_NIL, name.put(), help.put(), nullptr, nullptr);
    const IID& iid = out.iids.emplace_back(attr->guid);
    // Filled in only after the loop above has added every member.
    out.itf = dispatch::Interface{out.keep(name.view()), &iid, out.members, attr->wTypeFlags,
                                  out.keep(help.view())};

    // "Library.Class", as programmatic identifiers are formed.
    const std::u16string_view progid = kBridgeProgId;
    // For "Orlivex.Bridge" the dot is at 7: the class is what follows it, the library what comes
    // before.
    const auto dot = progid.find(u'.');
    out.cls =
        dispatch::CoClass{progid.substr(dot + 1), &CLSID_Bridge, &out.itf, TYPEFLAG_FCANCREATE, {}};
    // These arrays hold addresses of members of `out` itself, so `out` must not be moved or copied
    // from here on.
    out.interfaces[0] = &out.itf;
    out.classes[0] = &out.cls;
    const Library l = read_library(info.get(), *attr, progid.substr(0, dot), out);
    const dispatch::TypeLibrary lib{l.name, l.libid,        l.major,     l.minor,
                                    l.lcid, out.interfaces, out.classes, l.help};
    return dispatch::to_idl(lib);
}

}  // namespace host
