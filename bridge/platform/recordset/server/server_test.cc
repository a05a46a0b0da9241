// The recordset server library, loaded the way a host reaches it: registered
// into a registry of the test's own, then created through activation by its
// programmatic identifier and driven by vtable and by name through IDispatch.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "automation/raii.h"
#include "automation/registry.h"
#include "automation/text.h"
#include "orlivex/bridge.h"
#include "recordset/reader.h"
#include "recordset/recordset.h"

namespace {

namespace fs = std::filesystem;
using automation::Bstr;
using automation::ComPtr;
using automation::Variant;

// Gives each test a temporary registry directory and a freshly registered server. The order in
// SetUp matters: the environment variable is set before DllRegisterServer runs, so the
// registration lands in that directory and not in the user's registry. A failed assertion in SetUp
// skips the test body, but TearDown still runs.
class RecordsetServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "orlivex-rs-server-XXXXXX").string();
        // mkdtemp replaces the trailing X characters in place, so templ holds the real directory
        // name only after this call.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        ::setenv("ORLIVEX_REGISTRY", (dir_ / "registry").c_str(), 1);
        // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test.
        // RTLD_LOCAL keeps the library's symbols out of the global scope, so its recordset code
        // stays apart from the copy linked into this program.
        handle_ = dlopen(ORLIVEX_RECORDSET_SERVER, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        auto reg = reinterpret_cast<PFN_DllRegisterServer>(dlsym(handle_, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
    }
    void TearDown() override {
        ::unsetenv("ORLIVEX_REGISTRY");
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // TearDown.
        fs::remove_all(dir_, ec);
    }
    template <class Fn>
    Fn entry(const char* name) {
        return reinterpret_cast<Fn>(dlsym(handle_, name));
    }

    // Uses EXPECT because a fatal ASSERT cannot return from a function with a result. After a
    // failure the pointer comes back null, so callers assert it before use.
    ComPtr<IDispatch> create() {
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(u"ADODB.Recordset", &clsid), S_OK);
        ComPtr<IDispatch> d;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                   reinterpret_cast<void**>(d.put())),
                  S_OK);
        return d;
    }

    fs::path dir_;
    void* handle_ = nullptr;
};

// Calls a member by name as a late-binding host does: GetIDsOfNames, then Invoke
// with the arguments in reverse order (a put names DISPID_PROPERTYPUT).
HRESULT call(IDispatch* d, std::u16string name, WORD flags, std::vector<Variant> args,
             Variant* result = nullptr, EXCEPINFO* info = nullptr) {
    // GetIDsOfNames takes mutable strings, which is why name is passed by value.
    LPOLESTR names[] = {name.data()};
    DISPID id = 0;
    const HRESULT found = d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    // An unknown name ends here with the lookup's own code; Invoke does not run, and result and
    // info stay untouched.
    if (FAILED(found)) return found;
    std::vector<VARIANT> reversed;
    // These are shallow copies that borrow strings and objects from args, so they must not be
    // cleared here. Append("NAME", adVarWChar, 50) is passed as 50, adVarWChar, "NAME".
    for (auto it = args.rbegin(); it != args.rend(); ++it) reversed.push_back(it->get());
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    if (flags == DISPATCH_PROPERTYPUT) {
        params.rgdispidNamedArgs = &put;
        params.cNamedArgs = 1;
    }
    // Receives a result the caller did not ask for and releases it on return.
    Variant ignored;
    UINT arg_err = 0;
    return d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params,
                     result ? result->put() : ignored.put(), info, &arg_err);
}

ComPtr<IDispatch> object_of(const Variant& v) {
    EXPECT_EQ(v.vt(), VT_DISPATCH);
    ComPtr<IDispatch> d;
    if (v.vt() == VT_DISPATCH && v.get().pdispVal) {
        // The variant keeps its own reference, so the returned pointer needs a second one; without
        // it both would release the same reference.
        v.get().pdispVal->AddRef();
        *d.put() = v.get().pdispVal;
    }
    return d;
}

TEST_F(RecordsetServerTest, RegistersItsClassUnderItsProgrammaticIdentifier) {
    for (const char16_t* progid : {u"ADODB.Recordset", u"adodb.recordset"}) {
        SCOPED_TRACE(automation::to_utf8(progid));
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(progid, &clsid), S_OK);
        EXPECT_TRUE(clsid == CLSID_Recordset);
    }
    Bstr progid, library;
    ASSERT_EQ(OrxQueryServer(&CLSID_Recordset, progid.put(), library.put(), nullptr), S_OK);
    EXPECT_EQ(progid.str(), u"ADODB.Recordset");
    // The registered path is absolute with links resolved, so the expected path is brought to the
    // same form.
    EXPECT_EQ(fs::path(automation::to_utf8(library.view())),
              fs::canonical(ORLIVEX_RECORDSET_SERVER));

    // Unregistering must also remove the programmatic identifier, not only the class entry.
    ASSERT_EQ(entry<PFN_DllUnregisterServer>("DllUnregisterServer")(), S_OK);
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(u"ADODB.Recordset", &clsid), REGDB_E_CLASSNOTREG);
}

TEST_F(RecordsetServerTest, CreatesANewRecordsetForEachInterfaceItAnswers) {
    struct Case {
        const char* name;
        const IID* iid;
        IUnknown* outer;
        HRESULT expected;
    };
    IUnknown* some_outer = reinterpret_cast<IUnknown*>(this);  // never called: refused first
    // For Fields and _Bridge the factory does make a recordset, but its QueryInterface refuses,
    // and the factory's Release then drops the last reference.
    for (const Case& c : {Case{"_Recordset", &IID__Recordset, nullptr, S_OK},
                          Case{"IDispatch", &IID_IDispatch, nullptr, S_OK},
                          Case{"IUnknown", &IID_IUnknown, nullptr, S_OK},
                          Case{"Fields", &IID_Fields, nullptr, E_NOINTERFACE},
                          Case{"_Bridge", &IID__Bridge, nullptr, E_NOINTERFACE},
                          Case{"aggregated", &IID_IUnknown, some_outer, CLASS_E_NOAGGREGATION}}) {
        SCOPED_TRACE(c.name);
        // Starts out non-null, so a null afterwards proves that the failing call cleared it.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(CoCreateInstance(CLSID_Recordset, c.outer, CLSCTX_INPROC_SERVER, *c.iid, &p),
                  c.expected);
        if (c.expected == S_OK) {
            ASSERT_NE(p, nullptr);
            // Zero shows that the caller held the sole reference, so the factory kept none.
            EXPECT_EQ(static_cast<IUnknown*>(p)->Release(), 0u);
        } else {
            EXPECT_EQ(p, nullptr);
        }
    }
    void* factory = reinterpret_cast<void*>(1);
    // Called directly, since activation would not route another class's identifier to this
    // library.
    EXPECT_EQ(entry<PFN_DllGetClassObject>("DllGetClassObject")(CLSID_Bridge, IID_IClassFactory,
                                                                &factory),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(factory, nullptr);
}

TEST_F(RecordsetServerTest, IsFilledAndReadByNameThroughIDispatch) {
    ComPtr<IDispatch> rs = create();
    ASSERT_TRUE(rs);
    Variant fields_v;
    ASSERT_EQ(call(rs.get(), u"fields", DISPATCH_PROPERTYGET, {}, std::addressof(fields_v)), S_OK);
    ComPtr<IDispatch> fields = object_of(fields_v);
    // Columns come before Open, because the store refuses to append while it is open.
    ASSERT_EQ(call(fields.get(), u"Append", DISPATCH_METHOD,
                   {Variant::from(u"NAME"), Variant::from_i4(adVarWChar), Variant::from_i4(50)}),
              S_OK);
    ASSERT_EQ(call(fields.get(), u"APPEND", DISPATCH_METHOD,
                   {Variant::from(u"QTY"), Variant::from_i4(adInteger), Variant::from_i4(4)}),
              S_OK);
    ASSERT_EQ(call(rs.get(), u"Open", DISPATCH_METHOD, {}), S_OK);
    const std::vector<std::pair<std::u16string, LONG>> rows = {{u"bolt", 7}, {u"nut", 12}};
    for (const auto& [name, qty] : rows) {
        ASSERT_EQ(call(rs.get(), u"AddNew", DISPATCH_METHOD, {}), S_OK);
        // The lower-case "qty" finds QTY through the store's case-folded names, and its value is
        // put as text, "7" or "12", to exercise conversion to adInteger.
        for (const auto& [column, value] :
             {std::pair{u"NAME", Variant::from(name)},
              std::pair{u"qty", Variant::from(automation::from_utf8(std::to_string(qty)))}}) {
            Variant field_v;
            ASSERT_EQ(call(fields.get(), u"Item", DISPATCH_PROPERTYGET | DISPATCH_METHOD,
                           {Variant::from(column)}, std::addressof(field_v)),
                      S_OK);
            // The temporary pointer holds the field until the call ends. No Update follows,
            // because the store keeps each value as it is put.
            ASSERT_EQ(call(object_of(field_v).get(), u"Value", DISPATCH_PROPERTYPUT, {value}),
                      S_OK);
        }
    }
    Variant count;
    ASSERT_EQ(call(rs.get(), u"RecordCount", DISPATCH_PROPERTYGET, {}, std::addressof(count)),
              S_OK);
    EXPECT_EQ(count.get().lVal, 2);

    // AddNew left the cursor on the last row, "nut"; reading starts again from "bolt".
    ASSERT_EQ(call(rs.get(), u"MoveFirst", DISPATCH_METHOD, {}), S_OK);
    // The uploads' direct read, from this program's own copy of the service: the
    // server's object answers it by its own code, a text and nothing else.
    {
        // The queried reference lasts only for this statement; rs keeps the recordset alive while
        // the reader is used.
        const recordset::Reader reader =
            recordset::Reader::of(rs.query<recordset::_Recordset>(IID__Recordset).get());
        ASSERT_TRUE(reader);
        recordset::Reader::Text seen;
        ASSERT_TRUE(reader.text(0, seen));
        EXPECT_TRUE(seen.narrow) << "a text of one byte a character is kept so";
        EXPECT_EQ(seen.latin1, "bolt");
        EXPECT_FALSE(reader.text(1, seen)) << "an integer is read through Field.Value";
    }
    std::vector<std::pair<std::u16string, LONG>> read;
    // Two rows need three passes, the last one seeing EOF. The bound turns a cursor that does not
    // advance into a failed comparison instead of an endless loop.
    for (int guard = 0; guard < 10; ++guard) {
        Variant eof;
        ASSERT_EQ(call(rs.get(), u"EOF", DISPATCH_PROPERTYGET, {}, std::addressof(eof)), S_OK);
        if (eof.get().boolVal == VARIANT_TRUE) break;
        Variant name_field, qty_field, name, qty;
        ASSERT_EQ(call(fields.get(), u"Item", DISPATCH_PROPERTYGET, {Variant::from(u"NAME")},
                       std::addressof(name_field)),
                  S_OK);
        // Positions count from zero, so 1 is QTY.
        ASSERT_EQ(call(fields.get(), u"Item", DISPATCH_PROPERTYGET, {Variant::from_i4(1)},
                       std::addressof(qty_field)),
                  S_OK);
        ASSERT_EQ(call(object_of(name_field).get(), u"Value", DISPATCH_PROPERTYGET, {},
                       std::addressof(name)),
                  S_OK);
        ASSERT_EQ(call(object_of(qty_field).get(), u"value", DISPATCH_PROPERTYGET, {},
                       std::addressof(qty)),
                  S_OK);
        ASSERT_EQ(name.vt(), VT_BSTR);
        ASSERT_EQ(qty.vt(), VT_I4);  // text converted to the column's type
        // Copies the text, since name frees its string at the end of the pass.
        read.emplace_back(std::u16string(name.get().bstrVal), qty.get().lVal);
        ASSERT_EQ(call(rs.get(), u"MoveNext", DISPATCH_METHOD, {}), S_OK);
    }
    EXPECT_EQ(read, rows);
}

TEST_F(RecordsetServerTest, FailuresCarryTheRecordsetsErrorThroughExcepinfo) {
    ComPtr<IDispatch> rs = create();
    ASSERT_TRUE(rs);
    struct Case {
        const char* what;
        std::u16string member;
        WORD flags;
        HRESULT scode;
    };
    // Both members reach the store's check for an open recordset, MoveNext by way of eof(), so
    // they report the same code.
    for (const Case& c :
         {Case{"MoveNext while closed", u"MoveNext", DISPATCH_METHOD, make_hresult(0x800A0E78)},
          Case{"EOF while closed", u"EOF", DISPATCH_PROPERTYGET, make_hresult(0x800A0E78)}}) {
        SCOPED_TRACE(c.what);
        EXCEPINFO info{};
        // Invoke itself answers only DISP_E_EXCEPTION; the recordset's code and description travel
        // in info.
        EXPECT_EQ(call(rs.get(), c.member, c.flags, {}, nullptr, &info), DISP_E_EXCEPTION);
        EXPECT_EQ(info.scode, c.scode);
        EXPECT_NE(SysStringLen(info.bstrDescription), 0u);
        // The caller owns the three strings. Those left null by the zeroed info are harmless to
        // free.
        SysFreeString(info.bstrSource);
        SysFreeString(info.bstrDescription);
        SysFreeString(info.bstrHelpFile);
    }
    // The name fails at lookup, before a member runs, so the code comes back directly and not
    // through EXCEPINFO.
    EXPECT_EQ(call(rs.get(), u"NoSuchMember", DISPATCH_METHOD, {}), DISP_E_UNKNOWNNAME);
}

}  // namespace
