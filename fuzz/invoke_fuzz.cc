// IDispatch::Invoke on a Bridge that is not logged in, with any DISPPARAMS.
//
// The input is read front to back as a list of calls on one new Bridge
// object (so a put may come before a method). Each call:
//   byte  member: the DISPID (the thirteen members, 0, -1, an unknown one)
//   byte  flags: DISPATCH_* bits as they come (none, several, unknown ones)
//   byte  shape: bits 0-3 the argument count (0-8), bits 4-5 the named count (0-3)
//   byte  options: 1 rgvarg null, 2 rgdispidNamedArgs null, 4 no result,
//         8 no EXCEPINFO, 16 no puArgErr, 32 riid not IID_NULL,
//         64 named count may exceed the argument count
//   per named argument, one byte: its DISPID (DISPID_PROPERTYPUT, 0-5, -1, 7, large)
//   per argument: see make_argument.
// Every argument is a well-formed VARIANT that the harness owns (types by value
// and by reference, null by-reference pointers, VT_BYREF|VT_VARIANT, unknown
// VARTYPEs without payload, strings, real recordsets, a closed one, an object
// that is no recordset, null objects). A host that passes garbage pointers is
// outside what any server can survive, so none are made.
//
// Checked after each call: the arguments are unchanged (nothing is written
// through a by-reference argument), the objects passed hold no extra
// reference, DISP_E_EXCEPTION comes with a failed scode. The sanitizers catch
// the rest. No request can leave the machine: every proxy variable names
// 127.0.0.1:1, where nothing listens, so a Login or a data method after a put
// of loggedin fails at once with the connect error.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "automation/oleauto.h"
#include "automation/raii.h"
#include "automation/text.h"
#include "orlivex/bridge.h"
#include "recordset/recordset.h"

namespace {

using automation::Bstr;
using automation::ComPtr;
using automation::Variant;
using recordset::_Recordset;

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invoke_fuzz: %s\n", what);
        std::abort();
    }
}

class Reader {
  public:
    Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    bool empty() const { return p_ == end_; }
    std::uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    void bytes(void* out, std::size_t n) {
        std::memset(out, 0, n);
        const std::size_t k = std::min<std::size_t>(n, static_cast<std::size_t>(end_ - p_));
        std::memcpy(out, p_, k);
        p_ += k;
    }

  private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// An IDispatch that is not a recordset: it answers IUnknown and IDispatch only.
class Stranger final : public IDispatch {
  public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IDispatch) return E_NOINTERFACE;
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override { return --refs_; }  // lives in the harness; never deleted here
    HRESULT GetTypeInfoCount(UINT* n) override {
        if (n) *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return DISP_E_MEMBERNOTFOUND;
    }
    ULONG refs() const { return refs_; }

  private:
    ULONG refs_ = 1;
};

// A host recordset: 13 text columns, `rows` rows, open and on its first row (or closed).
ComPtr<_Recordset> host_recordset(int rows, bool open) {
    ComPtr<_Recordset> rs;
    require(recordset::create_recordset(rs.put()) == S_OK, "create_recordset");
    ComPtr<recordset::Fields> fields;
    rs->get_Fields(fields.put());
    Variant none;
    for (int c = 0; c < 13; ++c) {
        Bstr name(automation::from_utf8("C" + std::to_string(c)));
        fields->Append(name.get(), recordset::adVarChar, 50, recordset::adFldIsNullable,
                       none.get());
    }
    if (!open) return rs;
    rs->Open(none.get(), none.get(), -1, -1, -1);
    for (int r = 0; r < rows; ++r) {
        rs->AddNew(none.get(), none.get());
        for (int c = 0; c < 13; ++c) {
            ComPtr<recordset::Field> field;
            Variant index = Variant::from_i4(c);
            fields->get_Item(index.get(), field.put());
            Variant value = (r == 1 && c == 0) ? Variant::null() : Variant::from(u"v");
            field->put_Value(value.get());
        }
    }
    rs->MoveFirst();
    return rs;
}

ULONG references(IUnknown* p) {
    p->AddRef();
    return p->Release();
}

const char16_t* const kStrings[] = {
    u"",
    u"http://127.0.0.1:1/",
    u"https://127.0.0.1:1/",
    u"http://localhost/shop/",
    u"ftp://127.0.0.1/",
    u"http:/x",
    u"file:///etc/passwd",
    u"C:\\..\\x",
    u"1",
    u"-1",
    u"True",
    u"&<>\"'",
    u"\U0001F600",
    u"\xD800",
    u"%00",
    u"a\0b",
};

constexpr VARTYPE kTypes[] = {VT_EMPTY,   VT_NULL,     VT_I2,      VT_I4,       VT_R4,    VT_R8,
                              VT_CY,      VT_DATE,     VT_BSTR,    VT_DISPATCH, VT_ERROR, VT_BOOL,
                              VT_VARIANT, VT_UNKNOWN,  VT_DECIMAL, VT_I1,       VT_UI1,   VT_UI2,
                              VT_UI4,     VT_I8,       VT_UI8,     VT_INT,      VT_UINT,  VT_BSTR,
                              VT_BSTR,    VT_DISPATCH, VT_BOOL,    VT_I2};

constexpr DISPID kMembers[] = {
    0x40030000, 0x40030001, 0x40030002, 0x40030003, 0x40030004, 0x40030005, 0x60030000, 0x60030001,
    0x60030002, 0x60030003, 0x60030004, 0x60030005, 0x60030006, 0,          -1,         0x60030007};

constexpr DISPID kNamed[] = {DISPID_PROPERTYPUT, 0, 1, 2, 3, 4, 5, -1, 7, 0x7FFFFFFF};

// Everything one input's calls point at, alive until the input is done.
struct Arena {
    std::deque<VARIANT> variants;   // by-reference targets, stable addresses
    std::deque<BSTR> strings;       // by-reference string slots
    std::deque<IUnknown*> objects;  // by-reference object slots
    std::vector<BSTR> owned;        // freed at the end
    std::vector<ComPtr<_Recordset>> recordsets;
    Stranger stranger;

    ~Arena() {
        for (BSTR b : owned) SysFreeString(b);
    }

    BSTR string(Reader& in) {
        const std::uint8_t s = in.byte();
        BSTR b = nullptr;
        if (s == 255) return nullptr;
        if (s < 16) {
            const std::u16string_view text =
                s == 15 ? std::u16string_view(kStrings[15], 3) : std::u16string_view(kStrings[s]);
            b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        } else {
            std::string utf8(static_cast<std::size_t>(s - 16), '\0');
            in.bytes(utf8.data(), utf8.size());
            const std::u16string text = automation::from_utf8(utf8);
            b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        }
        require(b != nullptr, "SysAllocStringLen");
        owned.push_back(b);
        return b;
    }

    IUnknown* object(Reader& in) {
        switch (in.byte() % 6) {
            case 0:
                return nullptr;
            case 1:
                return recordsets.emplace_back(host_recordset(2, true)).get();
            case 2:
                return recordsets.emplace_back(host_recordset(0, true)).get();
            case 3:
                return recordsets.emplace_back(host_recordset(0, false)).get();
            case 4:
                return recordsets.emplace_back(host_recordset(1, true)).get();
            default:
                return &stranger;
        }
    }

    // A value of `type` (not VT_VARIANT) in `v`, by value.
    void value(Reader& in, VARTYPE type, VARIANT& v) {
        VariantInit(&v);
        if (type == VT_DECIMAL) {
            in.bytes(&v, sizeof v);
            v.vt = VT_DECIMAL;
            return;
        }
        v.vt = type;
        if (type == VT_BSTR)
            v.bstrVal = string(in);
        else if (type == VT_DISPATCH || type == VT_UNKNOWN)
            v.punkVal = object(in);
        else if (type != VT_EMPTY && type != VT_NULL)
            in.bytes(&v.llVal, 8);
    }

    // One argument: a type byte (low 5 bits the type; 32 by reference; 64 with
    // a null pointer; 128 an unknown VARTYPE from the next two bytes, no payload).
    void argument(Reader& in, VARIANT& arg, int depth) {
        VariantInit(&arg);
        const std::uint8_t t = in.byte();
        if (t & 0x80) {
            std::uint16_t vt = 0;
            in.bytes(&vt, 2);
            arg.vt = vt;
            if (vt & VT_BYREF) arg.byref = (t & 0x40) ? nullptr : &variants.emplace_back();
            return;
        }
        VARTYPE type = kTypes[(t & 0x1F) % (sizeof kTypes / sizeof kTypes[0])];
        const bool by_reference = (t & 0x20) != 0;
        if (type == VT_VARIANT && (!by_reference || depth > 0)) type = VT_EMPTY;
        if (!by_reference) {
            value(in, type, arg);
            return;
        }
        arg.vt = static_cast<VARTYPE>(VT_BYREF | type);
        if (t & 0x40) {
            arg.byref = nullptr;
            return;
        }
        if (type == VT_VARIANT) {
            VARIANT& inner = variants.emplace_back();
            argument(in, inner, depth + 1);
            arg.pvarVal = &inner;
        } else if (type == VT_BSTR) {
            BSTR& slot = strings.emplace_back(string(in));
            arg.pbstrVal = &slot;
        } else if (type == VT_DISPATCH || type == VT_UNKNOWN) {
            IUnknown*& slot = objects.emplace_back(object(in));
            arg.ppunkVal = &slot;
        } else {
            VARIANT& storage = variants.emplace_back();
            value(in, type, storage);
            arg.byref = type == VT_DECIMAL ? static_cast<void*>(&storage) : &storage.llVal;
        }
    }
};

// A byte-for-byte copy of what a call may not change.
struct Snapshot {
    std::vector<VARIANT> args;
    std::deque<VARIANT> variants;
    std::deque<BSTR> strings;
    std::deque<IUnknown*> objects;
};

bool same_bytes(const void* a, const void* b, std::size_t n) {
    return n == 0 || std::memcmp(a, b, n) == 0;
}

void run_call(Reader& in, _Bridge* bridge, Arena& arena) {
    const DISPID member = kMembers[in.byte() % (sizeof kMembers / sizeof kMembers[0])];
    const WORD flags = in.byte() & 0x0F;
    const std::uint8_t shape = in.byte();
    const std::uint8_t options = in.byte();
    const UINT count = (shape & 0x0F) % 9;
    UINT named = (shape >> 4) & 0x03;
    if (!(options & 64) && named > count) named = count;

    std::vector<DISPID> names(named);
    for (DISPID& id : names) id = kNamed[in.byte() % (sizeof kNamed / sizeof kNamed[0])];
    std::vector<VARIANT> args(count);
    for (VARIANT& a : args) arena.argument(in, a, 0);

    DISPPARAMS params{(options & 1) ? nullptr : args.data(), (options & 2) ? nullptr : names.data(),
                      count, named};
    if (count == 0) params.rgvarg = nullptr;
    if (named == 0) params.rgdispidNamedArgs = nullptr;

    const Snapshot before{args, arena.variants, arena.strings, arena.objects};
    std::vector<ULONG> refs;
    for (const auto& rs : arena.recordsets) refs.push_back(references(rs.get()));
    const ULONG stranger_refs = arena.stranger.refs();

    Variant result;
    EXCEPINFO excep{};
    UINT arg_err = 12345;
    const HRESULT hr =
        bridge->Invoke(member, (options & 32) ? IID_IDispatch : IID_NULL, LOCALE_EN_US, flags,
                       &params, (options & 4) ? nullptr : result.put(),
                       (options & 8) ? nullptr : &excep, (options & 16) ? nullptr : &arg_err);

    require(same_bytes(before.args.data(), args.data(), args.size() * sizeof(VARIANT)),
            "an argument changed");
    for (std::size_t i = 0; i < before.variants.size(); ++i)
        require(same_bytes(&before.variants[i], &arena.variants[i], sizeof(VARIANT)),
                "a by-reference value changed");
    require(before.strings == arena.strings, "a by-reference string was replaced");
    require(before.objects == arena.objects, "a by-reference object was replaced");
    for (std::size_t i = 0; i < refs.size(); ++i)
        require(references(arena.recordsets[i].get()) == refs[i],
                "a recordset kept or lost a reference");
    require(arena.stranger.refs() == stranger_refs, "an object kept or lost a reference");

    if (hr == DISP_E_EXCEPTION && !(options & 8))
        require(FAILED(excep.scode), "DISP_E_EXCEPTION with a success");
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    (void)hr;
}

ComPtr<IClassFactory>& factory() {
    static ComPtr<IClassFactory> f;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Nothing leaves the machine, and what the library writes goes to a scratch directory.
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        setenv(name, "http://127.0.0.1:1", 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    setenv("ORLIVEX_HTTP_CONNECT_TIMEOUT_MS", "1000", 1);
    setenv("ORLIVEX_HTTP_IDLE_TIMEOUT_MS", "1000", 1);
    static std::string scratch = "/tmp/orlivex-invoke-fuzz-" + std::to_string(getpid());
    setenv("ORLIVEX_DRIVE_C", (scratch + "/drive_c").c_str(), 1);
    setenv("ORLIVEX_REGISTRY", (scratch + "/registry").c_str(), 1);
    require(DllGetClassObject(CLSID_Bridge, IID_IClassFactory, factory().put_void()) == S_OK,
            "DllGetClassObject");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ComPtr<_Bridge> bridge;
    require(factory()->CreateInstance(nullptr, IID__Bridge, bridge.put_void()) == S_OK,
            "CreateInstance");
    Reader in(data, size);
    Arena arena;
    for (int call = 0; call < 8 && !in.empty(); ++call) run_call(in, bridge.get(), arena);
    bridge.reset();
    require(arena.stranger.refs() == 1, "the object outlived the Bridge with a reference");
    for (const auto& rs : arena.recordsets)
        require(references(rs.get()) == 1, "a recordset reference leaked");
    return 0;
}
