// The type library as IDL text, read from the same tables as the dispatch.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "automation/dispatch.h"
#include "automation/text.h"

namespace automation::dispatch {
namespace {

// One nesting level. Members sit two levels deep, so member_line appends it twice.
constexpr std::string_view kIndent = "    ";

// StringFromGUID2 returns the characters written including the terminator: 38 for the braced form
// plus one makes 39, and any other result falls back to the all-zero text. Copying 36 characters
// from offset 1 drops both braces, since IDL's uuid() takes the bare form.
std::string guid_text(const GUID& g) {
    OLECHAR braced[40] = {};
    if (StringFromGUID2(g, braced, 40) != 39) return "00000000-0000-0000-0000-000000000000";
    return to_utf8(std::u16string_view(braced + 1, 36));
}

// `digits` is a minimum width, padded with zeros, so nothing is cut off: 0x409 with 0 gives
// "0x409", and 5 with 8 gives "0x00000005". The longest result, "0x" and eight digits, fits the
// buffer with its terminator.
std::string hex(std::uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*x", digits, v);
    return buf;
}

// A helpstring's text: backslash, quote and control characters escaped.
std::string quoted(std::u16string_view text) {
    std::string out = "\"";
    // Going byte by byte is enough after the conversion: every byte of a multi-byte UTF-8 sequence
    // is 0x80 or above, so none can match a case below.
    for (char c : to_utf8(text)) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
                break;
        }
    }
    out += '"';
    return out;
}

// The IDL type of a value of `vt`; objects take their interface name when the table gives one.
std::string type_text(VARTYPE vt, std::u16string_view type_name) {
    switch (vt) {
        case VT_BOOL:
            return "VARIANT_BOOL";
        case VT_BSTR:
            return "BSTR";
        case VT_I1:
            return "char";
        case VT_UI1:
            return "unsigned char";
        case VT_I2:
            return "short";
        case VT_UI2:
            return "unsigned short";
        case VT_I4:
            return "long";
        case VT_UI4:
            return "unsigned long";
        case VT_I8:
            return "int64";
        case VT_UI8:
            return "uint64";
        case VT_INT:
            return "int";
        case VT_UINT:
            return "unsigned int";
        case VT_R4:
            return "single";
        case VT_R8:
            return "double";
        case VT_CY:
            return "CURRENCY";
        case VT_DATE:
            return "DATE";
        case VT_DECIMAL:
            return "DECIMAL";
        case VT_ERROR:
            return "SCODE";
        case VT_VARIANT:
            return "VARIANT";
        case VT_DISPATCH:
            // The star belongs to the returned text, because an object value is itself an
            // interface pointer. A by-reference parameter gets its second star from member_line.
            return type_name.empty() ? "IDispatch*" : to_utf8(type_name) + "*";
        case VT_UNKNOWN:
            return type_name.empty() ? "IUnknown*" : to_utf8(type_name) + "*";
        default:
            return "void";
    }
}

// "[uuid(...), ...]" with one attribute a line, at `indent`.
void attribute_block(std::string& out, std::string_view indent,
                     const std::vector<std::string>& attrs) {
    out += indent;
    out += "[\n";
    for (std::size_t i = 0; i < attrs.size(); ++i) {
        out += indent;
        out += kIndent;
        out += attrs[i];
        // The comma goes after every attribute but the last, so the block closes without a
        // dangling separator.
        out += i + 1 < attrs.size() ? ",\n" : "\n";
    }
    out += indent;
    out += "]\n";
}

// Appends one method declaration. A property_get with id 5, name Title, no parameters, no help and
// a VT_BSTR result becomes "[id(0x00000005), propget] HRESULT Title([out, retval] BSTR* rhs);".
void member_line(std::string& out, const Member& m) {
    out += kIndent;
    out += kIndent;
    // The cast makes a negative id print as its 32-bit two's complement pattern: -4 becomes
    // 0xfffffffc.
    out += "[id(" + hex(static_cast<std::uint32_t>(m.id), 8) + ")";
    if (m.kind == Kind::property_get) out += ", propget";
    if (m.kind == Kind::property_put) out += ", propput";
    if (!m.help.empty()) out += ", helpstring(" + quoted(m.help) + ")";
    out += "] HRESULT " + to_utf8(m.name) + "(";
    // Shared by the parameter loop and the result below, so a result that follows no parameters
    // gets no leading comma.
    bool first = true;
    for (const Param& p : m.params) {
        if (!first) out += ", ";
        first = false;
        const bool by_ref = p.pass == Pass::by_reference;
        out += by_ref ? "[in, out" : "[in";
        if (p.optional) out += ", optional";
        // By reference adds one level of indirection to whatever type_text gives: VT_I4 becomes
        // "long* ", and a VT_DISPATCH named IFoo becomes "IFoo** ".
        out += "] " + type_text(p.type, p.type_name) + (by_ref ? "* " : " ") + to_utf8(p.name);
    }
    // VT_EMPTY marks a member without a result, which gets no retval parameter. Otherwise the
    // result is written last, where IDL requires the retval, and as a pointer because the function
    // itself returns an HRESULT.
    if (m.result != VT_EMPTY) {
        if (!first) out += ", ";
        out += "[out, retval] " + type_text(m.result, m.result_type_name) + "* ";
        out += m.kind == Kind::property_get ? "rhs" : "result";
    }
    out += ");\n";
}

// Keeps the order of first appearance, which makes the output follow the tables. Empty names, as
// from parameters that name no interface, are dropped. The list holds views, so the text behind
// each name must outlive it.
void add_unique(std::vector<std::u16string_view>& names, std::u16string_view name) {
    if (name.empty()) return;
    for (std::u16string_view n : names)
        if (n == name) return;
    names.push_back(name);
}

}  // namespace

// Builds the text in one pass from top to bottom: library attributes, forward declarations,
// interfaces, then coclasses. The libid and each iid and clsid are dereferenced without a check,
// so every table must set them.
std::string to_idl(const TypeLibrary& lib) {
    std::string out;

    std::vector<std::string> attrs{
        "uuid(" + guid_text(*lib.libid) + ")",
        "version(" + std::to_string(lib.major) + "." + std::to_string(lib.minor) + ")",
        "lcid(" + hex(lib.lcid, 0) + ")"};
    if (!lib.help.empty()) attrs.push_back("helpstring(" + quoted(lib.help) + ")");
    attribute_block(out, "", attrs);
    out += "library " + to_utf8(lib.name) + "\n{\n";
    out += kIndent;
    out += "importlib(\"stdole2.tlb\");\n";

    // Forward declarations: the library's own interfaces, then those its members
    // name that are defined elsewhere.
    std::vector<std::u16string_view> own, referenced;
    for (const Interface* itf : lib.interfaces) add_unique(own, itf->name);
    for (const Interface* itf : lib.interfaces) {
        for (const Member& m : itf->members) {
            for (const Param& p : m.params) add_unique(referenced, p.type_name);
            add_unique(referenced, m.result_type_name);
        }
    }
    // Must run after both lists are complete, since a member may name an interface that comes
    // later in the library. Matching is by exact name; what remains is declared as foreign.
    std::erase_if(referenced, [&](std::u16string_view n) {
        for (std::u16string_view o : own)
            if (o == n) return true;
        return false;
    });
    if (!own.empty()) {
        out += "\n";
        out += kIndent;
        out += "// Interfaces defined in this library\n";
        for (std::u16string_view n : own)
            out += std::string(kIndent) + "interface " + to_utf8(n) + ";\n";
    }
    if (!referenced.empty()) {
        out += kIndent;
        out += "// Interfaces defined in other libraries\n";
        for (std::u16string_view n : referenced)
            out += std::string(kIndent) + "interface " + to_utf8(n) + ";\n";
    }

    for (const Interface* itf : lib.interfaces) {
        out += "\n";
        std::vector<std::string> a{"uuid(" + guid_text(*itf->iid) + ")"};
        if (!itf->help.empty()) a.push_back("helpstring(" + quoted(itf->help) + ")");
        if (itf->type_flags & TYPEFLAG_FHIDDEN) a.push_back("hidden");
        if (itf->type_flags & TYPEFLAG_FDUAL) a.push_back("dual");
        if (itf->type_flags & TYPEFLAG_FNONEXTENSIBLE) a.push_back("nonextensible");
        if (itf->type_flags & TYPEFLAG_FOLEAUTOMATION) a.push_back("oleautomation");
        attribute_block(out, kIndent, a);
        // Each interface is written as deriving from IDispatch, whatever its flags say.
        out += std::string(kIndent) + "interface " + to_utf8(itf->name) + " : IDispatch {\n";
        for (const Member& m : itf->members) member_line(out, m);
        out += std::string(kIndent) + "};\n";
    }

    for (const CoClass* cls : lib.classes) {
        out += "\n";
        std::vector<std::string> a{"uuid(" + guid_text(*cls->clsid) + ")"};
        if (!cls->help.empty()) a.push_back("helpstring(" + quoted(cls->help) + ")");
        if (cls->type_flags & TYPEFLAG_FAPPOBJECT) a.push_back("appobject");
        if (cls->type_flags & TYPEFLAG_FHIDDEN) a.push_back("hidden");
        // The test is inverted compared with the others: creatable is the unmarked case in IDL, so
        // the attribute appears when the flag is absent.
        if (!(cls->type_flags & TYPEFLAG_FCANCREATE)) a.push_back("noncreatable");
        attribute_block(out, kIndent, a);
        out += std::string(kIndent) + "coclass " + to_utf8(cls->name) + " {\n";
        // A class without a default interface is written with an empty body.
        if (cls->default_interface)
            out += std::string(kIndent) + std::string(kIndent) + "[default] interface " +
                   to_utf8(cls->default_interface->name) + ";\n";
        out += std::string(kIndent) + "};\n";
    }

    out += "};\n";
    return out;
}

}  // namespace automation::dispatch
