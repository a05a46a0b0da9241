// Bridge through its real binary interface: libbridge.so loaded with dlopen,
// objects from the class factory that DllGetClassObject hands out, called by
// vtable and by name through IDispatch, against the test HTTP server.
#include "orlivex/bridge.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "abi_test_support.h"
#include "automation/error.h"
#include "automation/oleauto.h"
#include "automation/raii.h"
#include "automation/registry.h"
#include "automation/text.h"
#include "test_http_server.h"

namespace {

using abi_test::last_error_description;
using abi_test::u16;
using abi_test::u8;
using automation::Bstr;
using automation::ComPtr;
using automation::Variant;
using http::testing::Reply;
using http::testing::TestHttpServer;
using orlivex::_Recordset;

// Run-time error 91, "object variable not set", as an HRESULT: what a reply that parses but has no
// COUNT element ends in.
constexpr HRESULT kObjectNotSet = automation::hresult_from_error_number(91);

// The library under test and its entry points. Every test needs them: a
// library or an entry point that cannot be found stops the suite with the
// loader's message, rather than each test calling through a null pointer.
struct Library {
    void* handle = nullptr;
    PFN_DllGetClassObject get_class_object = nullptr;
    PFN_DllCanUnloadNow can_unload_now = nullptr;
    PFN_DllRegisterServer register_server = nullptr;
    PFN_DllUnregisterServer unregister_server = nullptr;

    // The handle must be set before the first entry() call, which looks names up in it. Any miss
    // aborts, so a constructed Library has no null member.
    Library() {
        handle = dlopen(ORLIVEX_BRIDGE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!handle) fail(ORLIVEX_BRIDGE_LIBRARY);
        get_class_object = entry<PFN_DllGetClassObject>("DllGetClassObject");
        can_unload_now = entry<PFN_DllCanUnloadNow>("DllCanUnloadNow");
        register_server = entry<PFN_DllRegisterServer>("DllRegisterServer");
        unregister_server = entry<PFN_DllUnregisterServer>("DllUnregisterServer");
    }

  private:
    // dlerror() is read first because a later dl call would replace its message; it may also
    // return null, hence the fallback text.
    [[noreturn]] static void fail(const char* what) {
        const char* why = dlerror();
        std::fprintf(stderr, "bridge_test: cannot load %s: %s\n", what, why ? why : "not found");
        std::abort();
    }
    // The cast is unchecked: F has to match the exported function's real signature.
    template <class F>
    F entry(const char* name) {
        void* f = dlsym(handle, name);
        if (!f) fail(name);
        return reinterpret_cast<F>(f);
    }
};

// Loaded at first use and kept for the whole process, so the module's counts of objects and locks
// carry over from one test to the next. An object leaked by one test would make the unload test
// fail.
Library& library() {
    static Library lib;
    return lib;
}

// Uses EXPECT because ASSERT needs a function returning void; on failure the result is empty and
// SetUp stops the test. The factory is released on return, which matters to the unload test, as a
// held factory keeps the library in use.
ComPtr<_Bridge> create_bridge() {
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(library().get_class_object(CLSID_Bridge, IID_IClassFactory, factory.put_void()),
              S_OK);
    ComPtr<_Bridge> bridge;
    if (factory) {
        EXPECT_EQ(factory->CreateInstance(nullptr, IID__Bridge, bridge.put_void()), S_OK);
    }
    return bridge;
}

// Takes the getter as a member pointer, so one helper reads any of the string properties, still
// through the vtable.
std::string get_string(_Bridge* b, HRESULT (_Bridge::*get)(BSTR*)) {
    Bstr out;
    EXPECT_EQ((b->*get)(out.put()), S_OK);
    return u8(out.view());
}

// Gives each test its own server and its own new object. Members are destroyed in reverse order,
// so the object goes before the server it talks to.
class BridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(library().handle, nullptr) << dlerror();
        ASSERT_NE(library().get_class_object, nullptr);
        bridge = create_bridge();
        ASSERT_TRUE(bridge);
    }

    // Logs in with the given reply queued; returns the HRESULT and the result.
    HRESULT login_with(Reply reply, VARIANT_BOOL* result, const std::string& merchant = "M100",
                       const std::string& base = {}) {
        // The reply is queued on the fixture's own server even when `base` points elsewhere; then
        // it just stays unread.
        server.enqueue(std::move(reply));
        return abi_test::login(bridge.get(), u"clerk", u"s3cret", u16(merchant),
                               base.empty() ? server.url("/") : base, u"ACME", result);
    }

    // Login by name through IDispatch::Invoke, its five arguments reversed as Invoke takes them.
    HRESULT invoke_login(VARIANT (&args)[5], Variant& result, EXCEPINFO& excep) {
        // Five positional arguments and no named ones; 0x60030000 below is Login's identifier in
        // the member table.
        DISPPARAMS params{args, nullptr, 5, 0};
        return bridge->Invoke(0x60030000, IID_NULL, LOCALE_EN_US, DISPATCH_METHOD, &params,
                              result.put(), &excep, nullptr);
    }

    TestHttpServer server;
    ComPtr<_Bridge> bridge;
};

TEST(BridgeLibrary, ExportsExactlyTheFourEntryPoints) {
    const std::string command = std::string("nm -D --defined-only ") + ORLIVEX_BRIDGE_LIBRARY;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    std::array<char, 512> line{};
    while (fgets(line.data(), line.size(), pipe)) {
        std::string s(line.data());
        const auto last_space = s.find_last_of(' ');
        // An nm line for a 64-bit library is 16 hex digits, a space, the kind letter, a space and
        // the name, so the kind sits at index 17: in "0000000000001234 T DllCanUnloadNow" that is
        // the T.
        const char kind = s.size() > 17 ? s[17] : '?';
        std::string name = s.substr(last_space + 1);
        name.erase(name.find_last_not_of('\n') + 1);
        // Cuts a version suffix, so "DllCanUnloadNow@@V" would count as "DllCanUnloadNow".
        name = name.substr(0, name.find('@'));
        if (kind != 'A') exported.insert(name);  // version nodes are not symbols
    }
    // A missing or failing nm is caught here by its exit status, not further down as a puzzling
    // empty set.
    ASSERT_EQ(pclose(pipe), 0);
    // Comparing whole sets makes an extra exported symbol fail the test just as a missing one
    // does.
    EXPECT_EQ(exported, (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject",
                                               "DllRegisterServer", "DllUnregisterServer"}));
}

TEST_F(BridgeTest, NewObjectIsLoggedOutWithEmptyFields) {
    // Starts at 1, which is neither automation Boolean, so a getter that returned S_OK without
    // writing would be noticed.
    VARIANT_BOOL v = 1;
    EXPECT_EQ(bridge->get_loggedin(&v), S_OK);
    EXPECT_EQ(v, VARIANT_FALSE);
    v = 1;
    EXPECT_EQ(bridge->get_hasOrder(&v), S_OK);
    EXPECT_EQ(v, VARIANT_FALSE);
    v = 1;
    EXPECT_EQ(bridge->get_hasPayment(&v), S_OK);
    EXPECT_EQ(v, VARIANT_FALSE);
    EXPECT_EQ(get_string(bridge.get(), &_Bridge::get_strmerchant), "");
    EXPECT_EQ(get_string(bridge.get(), &_Bridge::get_strCompany), "");
    EXPECT_EQ(get_string(bridge.get(), &_Bridge::get_serverurl), "");
}

TEST_F(BridgeTest, PropertiesRoundTripByVtable) {
    Bstr text(u"Ünïcode & more");
    EXPECT_EQ(bridge->put_strCompany(text.get()), S_OK);
    EXPECT_EQ(get_string(bridge.get(), &_Bridge::get_strCompany), "Ünïcode & more");
    EXPECT_EQ(bridge->put_strmerchant(nullptr), S_OK);  // a null BSTR is the empty string
    EXPECT_EQ(get_string(bridge.get(), &_Bridge::get_strmerchant), "");
    EXPECT_EQ(bridge->put_hasPayment(VARIANT_TRUE), S_OK);
    VARIANT_BOOL v = 0;
    EXPECT_EQ(bridge->get_hasPayment(&v), S_OK);
    EXPECT_EQ(v, VARIANT_TRUE);
    // Both kinds of getter check the output pointer inside the guard, where the thrown error
    // becomes this HRESULT.
    EXPECT_EQ(bridge->get_loggedin(nullptr), E_POINTER);
    EXPECT_EQ(bridge->get_serverurl(nullptr), E_POINTER);
}

// The member table as a host sees it through GetIDsOfNames (names in any case).
TEST_F(BridgeTest, DispatchIdentifiersFollowTheMemberTable) {
    // Properties and methods are numbered in two separate runs: 0x40030000 to 0x40030005 for the
    // six fields, 0x60030000 to 0x60030006 for the seven methods. A host may store these numbers
    // when it is built, so changing one breaks it even if the name still resolves.
    const std::pair<std::u16string, DISPID> table[] = {
        {u"loggedin", 0x40030000},    {u"strmerchant", 0x40030001},   {u"STRCOMPANY", 0x40030002},
        {u"serverurl", 0x40030003},   {u"hasOrder", 0x40030004},      {u"hasPayment", 0x40030005},
        {u"Login", 0x60030000},       {u"synccustomers", 0x60030001}, {u"SyncStock", 0x60030002},
        {u"SyncPrice", 0x60030003},   {u"SyncBills", 0x60030004},     {u"getOrders", 0x60030005},
        {u"GetPayments", 0x60030006},
    };
    for (const auto& [name, id] : table) {
        SCOPED_TRACE(u8(name));
        // GetIDsOfNames takes pointers to mutable text, so the constant table entry is copied
        // first.
        std::u16string n = name;
        LPOLESTR names[] = {n.data()};
        DISPID got = 0;
        EXPECT_EQ(bridge->GetIDsOfNames(IID_NULL, names, 1, LOCALE_EN_US, &got), S_OK);
        EXPECT_EQ(got, id);
    }
    std::u16string unknown = u"Logout";
    LPOLESTR names[] = {unknown.data()};
    DISPID got = 0;
    EXPECT_EQ(bridge->GetIDsOfNames(IID_NULL, names, 1, LOCALE_EN_US, &got), DISP_E_UNKNOWNNAME);
}

TEST_F(BridgeTest, TypeInfoDescribesTheInterface) {
    UINT count = 0;
    EXPECT_EQ(bridge->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(bridge->GetTypeInfo(0, LOCALE_EN_US, info.put()), S_OK);
    TYPEATTR* attr = nullptr;
    // The attributes belong to the type info and go back through ReleaseTypeAttr; the function
    // description below follows the same rule.
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_TRUE(attr->guid == IID__Bridge);
    EXPECT_EQ(attr->cFuncs, 19);  // six gets, six puts, seven methods
    EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FDUAL);
    EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FHIDDEN);
    EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FNONEXTENSIBLE);
    info->ReleaseTypeAttr(attr);
    // Login is the thirteenth function: the twentieth vtable slot.
    FUNCDESC* desc = nullptr;
    ASSERT_EQ(info->GetFuncDesc(12, &desc), S_OK);
    EXPECT_EQ(desc->memid, 0x60030000);
    // Five and not six: the trailing `result` parameter of the C++ method is the return value and
    // is not counted.
    EXPECT_EQ(desc->cParams, 5);
    // Three IUnknown slots, four IDispatch slots and twelve property accessors come first, 19 in
    // all, so Login has index 19: byte offset 152 with 8-byte pointers. Inserting a member before
    // it would move it for hosts that call by vtable.
    EXPECT_EQ(desc->oVft, 19 * static_cast<SHORT>(sizeof(void*)));
    info->ReleaseFuncDesc(desc);
}

// Invoke by name: property get and put, as a late-binding host does it.
TEST_F(BridgeTest, PropertiesByNameThroughInvoke) {
    std::u16string name = u"strCompany";
    LPOLESTR names[] = {name.data()};
    DISPID id = 0;
    ASSERT_EQ(bridge->GetIDsOfNames(IID_NULL, names, 1, LOCALE_EN_US, &id), S_OK);

    Variant value = Variant::from(u"ACME");
    // Automation passes the new value of a property as a named argument with this special
    // identifier, hence one argument and one name in `put`.
    DISPID put_id = DISPID_PROPERTYPUT;
    DISPPARAMS put{&value.get(), &put_id, 1, 1};
    EXPECT_EQ(bridge->Invoke(id, IID_NULL, LOCALE_EN_US, DISPATCH_PROPERTYPUT, &put, nullptr,
                             nullptr, nullptr),
              S_OK);

    Variant result;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(bridge->Invoke(id, IID_NULL, LOCALE_EN_US, DISPATCH_PROPERTYGET, &none, result.put(),
                             nullptr, nullptr),
              S_OK);
    ASSERT_EQ(result.vt(), VT_BSTR);
    EXPECT_EQ(u8(automation::bstr_view(result.get().bstrVal)), "ACME");

    // A Boolean property put with an integer argument is coerced.
    Variant one = Variant::from_i4(-1);
    DISPPARAMS put_bool{&one.get(), &put_id, 1, 1};
    EXPECT_EQ(bridge->Invoke(0x40030000, IID_NULL, LOCALE_EN_US, DISPATCH_PROPERTYPUT, &put_bool,
                             nullptr, nullptr, nullptr),
              S_OK);
    VARIANT_BOOL v = 0;
    bridge->get_loggedin(&v);
    // VARIANT_TRUE is -1, so a stored 1 would not pass here, nor would it count as logged in.
    EXPECT_EQ(v, VARIANT_TRUE);
}

TEST_F(BridgeTest, LoginSendsTheDocumentWithTheThreeHeaders) {
    VARIANT_BOOL result = 0;
    ASSERT_EQ(login_with(Reply::ok("<REPLY><COUNT>1</COUNT></REPLY>"), &result), S_OK);
    EXPECT_EQ(result, VARIANT_TRUE);
    const auto requests = server.requests();
    // A login is one request; a retry would show up as a second one.
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    std::cout << "login request as recorded:\n" << r.raw << "\n";
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/xml/login/M100");
    // The body is compared byte for byte, including the line break that ends the serialized
    // document.
    EXPECT_EQ(
        r.body,
        "<ENVELOPE><REQUEST><LOGIN><USER>clerk</USER><PASSWORD>s3cret</PASSWORD><MERCH>M100</MERCH>"
        "</LOGIN></REQUEST></ENVELOPE>\r\n");
    // The three fixed headers, in this order among the others, each once.
    std::vector<std::string> fixed;
    // Matching headers are collected in the order they arrived, so the single comparison below
    // checks their values, their order and that none is repeated.
    for (const auto& [name, value] : r.headers)
        if (name == "Content-Type" || name == "Connection" || name == "Accept")
            fixed.push_back(std::string(name).append(": ").append(value));
    EXPECT_EQ(fixed, (std::vector<std::string>{"Content-Type: text/xml;charset=utf-8",
                                               "Connection: keep-alive",
                                               "Accept: text/xml, multipart/related,"}));
    // An Expect header would have the client wait for an interim answer before sending the body.
    EXPECT_EQ(r.header_count("Expect"), 0u);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

// Every path of Login, each with the fields it must leave behind. Before each
// call the fields hold other values, to show what Login writes.
TEST_F(BridgeTest, LoginOutcomeTable) {
    // `hr` and `logged_in` are checked for each row; `result` is compared when the call succeeds.
    struct Case {
        const char* name;
        Reply reply;
        HRESULT hr;
        VARIANT_BOOL result;  // when hr is S_OK
        bool logged_in;
    };
    // The rows show three endings. A reply that does not parse is a refused login with S_OK; one
    // that parses without a COUNT element is error 91; otherwise the first COUNT decides, and its
    // text must be exactly "1" once trimmed. It is compared as text, not as a number, so "01",
    // "+1" and "1.0" are refused. The HTTP status plays no part, as the 500 row shows.
    const Case cases[] = {
        {"count 1", Reply::ok("<R><COUNT>1</COUNT></R>"), S_OK, VARIANT_TRUE, true},
        {"count is the document element", Reply::ok("<COUNT>1</COUNT>"), S_OK, VARIANT_TRUE, true},
        {"count nested deep", Reply::ok("<A><B><C><COUNT>1</COUNT></C></B></A>"), S_OK,
         VARIANT_TRUE, true},
        {"first count wins", Reply::ok("<R><COUNT>1</COUNT><COUNT>0</COUNT></R>"), S_OK,
         VARIANT_TRUE, true},
        {"first count wins (0)", Reply::ok("<R><COUNT>0</COUNT><COUNT>1</COUNT></R>"), S_OK,
         VARIANT_FALSE, false},
        {"http 500 with count 1",
         Reply::with_status(500, "Internal Server Error", "<R><COUNT>1</COUNT></R>"), S_OK,
         VARIANT_TRUE, true},
        {"count 0", Reply::ok("<R><COUNT>0</COUNT></R>"), S_OK, VARIANT_FALSE, false},
        {"count 01", Reply::ok("<R><COUNT>01</COUNT></R>"), S_OK, VARIANT_FALSE, false},
        {"count +1", Reply::ok("<R><COUNT>+1</COUNT></R>"), S_OK, VARIANT_FALSE, false},
        {"count 1.0", Reply::ok("<R><COUNT>1.0</COUNT></R>"), S_OK, VARIANT_FALSE, false},
        // The count is read as the text of its element, trimmed.
        {"count with blanks", Reply::ok("<R><COUNT> 1</COUNT></R>"), S_OK, VARIANT_TRUE, true},
        {"count padded", Reply::ok("<R><COUNT> 1 </COUNT></R>"), S_OK, VARIANT_TRUE, true},
        {"count on its own line", Reply::ok("<R>\r\n  <COUNT>\r\n    1\r\n  </COUNT>\r\n</R>"),
         S_OK, VARIANT_TRUE, true},
        {"count in CDATA with blanks", Reply::ok("<R><COUNT><![CDATA[ 1]]></COUNT></R>"), S_OK,
         VARIANT_FALSE, false},
        {"empty count", Reply::ok("<R><COUNT/></R>"), S_OK, VARIANT_FALSE, false},
        {"empty body", Reply::ok(""), S_OK, VARIANT_FALSE, false},
        {"plain text", Reply::ok("welcome"), S_OK, VARIANT_FALSE, false},
        {"no count element", Reply::ok("<R><OK>1</OK></R>"), kObjectNotSet, 0, false},
        {"count in other case", Reply::ok("<R><count>1</count></R>"), kObjectNotSet, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bridge->put_loggedin(VARIANT_TRUE);
        bridge->put_hasOrder(VARIANT_TRUE);
        bridge->put_hasPayment(VARIANT_TRUE);
        Bstr old(u"EARLIER");
        bridge->put_strmerchant(old.get());
        // 7 is neither automation Boolean, so a result that was never written stands out.
        VARIANT_BOOL result = 7;
        EXPECT_EQ(login_with(c.reply, &result), c.hr);
        if (c.hr == S_OK) {
            EXPECT_EQ(result, c.result);
        } else {
            // Reading the description also takes the error info off the thread, so it cannot pass
            // for the error of a later row.
            EXPECT_FALSE(last_error_description().empty());
        }
        VARIANT_BOOL v = 7;
        bridge->get_loggedin(&v);
        EXPECT_EQ(v, c.logged_in ? VARIANT_TRUE : VARIANT_FALSE);
        bridge->get_hasOrder(&v);
        // Both flags are cleared by a successful login as well as by a refused or failed one.
        EXPECT_EQ(v, VARIANT_FALSE);
        bridge->get_hasPayment(&v);
        EXPECT_EQ(v, VARIANT_FALSE);
        // The merchant is replaced only when the login succeeds, whereas the URL and the company
        // are stored on all these paths, even when the call ends in an error.
        EXPECT_EQ(get_string(bridge.get(), &_Bridge::get_strmerchant),
                  c.logged_in ? "M100" : "EARLIER");
        EXPECT_EQ(get_string(bridge.get(), &_Bridge::get_serverurl), server.url("/"));
        EXPECT_EQ(get_string(bridge.get(), &_Bridge::get_strCompany), "ACME");
    }
}

TEST_F(BridgeTest, RefusedConnectionEndsLoginWithTheConnectError) {
    // Starting a server and stopping it yields a port that was just free; the URL is taken while
    // the server still runs.
    TestHttpServer closed;
    const std::string base = closed.url("/");
    closed.stop();  // nothing listens on that port any more
    bridge->put_loggedin(VARIANT_TRUE);
    VARIANT_BOOL result = 7;
    EXPECT_EQ(login_with(Reply::ok(""), &result, "M100", base),
              automation::errors::kHttpCannotConnect);
    EXPECT_EQ(result, 7);  // no result was written
    // The description names the host that could not be reached, so a user can see which address
    // was tried.
    EXPECT_NE(last_error_description().find("127.0.0.1"), std::string::npos);
    VARIANT_BOOL v = 7;
    bridge->get_loggedin(&v);
    // The login flag was true before the call, so it is cleared even though no reply came; the new
    // URL is kept as well.
    EXPECT_EQ(v, VARIANT_FALSE);
    EXPECT_EQ(get_string(bridge.get(), &_Bridge::get_serverurl), base);
}

TEST_F(BridgeTest, UrlPiecesAreJoinedAsGivenAndTheMerchantIsEscaped) {
    struct Case {
        const char* name;
        std::string base_path;
        std::string merchant;
        std::string target;
    };
    // The base and the fixed path are joined with no slash added, so "/shop" gives "/shopapi/...".
    // In the merchant "&", "?" and "=" become %26, %3F and %3D and cannot start a query, and é is
    // encoded by its UTF-8 bytes C3 A9 as "%C3%A9". An empty merchant leaves the path ending in
    // its slash.
    const Case cases[] = {
        {"base with slash", "/", "M-1.a_b~", "/api/xml/login/M-1.a_b~"},
        {"base without slash", "/shop", "M1", "/shopapi/xml/login/M1"},
        {"ampersand and query", "/", "A&B?x=1", "/api/xml/login/A%26B%3Fx%3D1"},
        {"space and non-ASCII", "/", "a b\xC3\xA9", "/api/xml/login/a%20b%C3%A9"},
        {"empty merchant", "/", "", "/api/xml/login/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one server whose request list keeps growing, so each row checks for one
        // more request and looks at the last.
        const std::size_t before = server.request_count();
        VARIANT_BOOL result = 0;
        EXPECT_EQ(login_with(Reply::ok("<R><COUNT>1</COUNT></R>"), &result, c.merchant,
                             server.url(c.base_path)),
                  S_OK);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().target, c.target);
    }
}

TEST_F(BridgeTest, LoginLeavesTheCallersStringsUnchanged) {
    server.enqueue(Reply::ok("<R><COUNT>1</COUNT></R>"));
    Bstr user(u"clerk"), password(u"pw"), merch(u"M7"), url(u16(server.url("/"))), company(u"C");
    // Login gets the addresses of these elements, so a string it swapped for another would show as
    // a changed pointer. The text checks further down catch a change made inside the same buffer.
    BSTR args[] = {user.get(), password.get(), merch.get(), url.get(), company.get()};
    BSTR copy[5];
    std::copy(std::begin(args), std::end(args), copy);
    VARIANT_BOOL result = 0;
    ASSERT_EQ(bridge->Login(&args[0], &args[1], &args[2], &args[3], &args[4], &result), S_OK);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(args[i], copy[i]) << i;
    EXPECT_EQ(u8(user.view()), "clerk");
    EXPECT_EQ(u8(password.view()), "pw");
    EXPECT_EQ(u8(company.view()), "C");
}

TEST_F(BridgeTest, LoginRejectsNullArgumentPointersBeforeChangingAnything) {
    bridge->put_loggedin(VARIANT_TRUE);
    Bstr s(u"x");
    // One string can stand in for all five arguments because they are only read.
    BSTR b = s.get();
    VARIANT_BOOL result = 0;
    EXPECT_EQ(bridge->Login(&b, &b, &b, &b, &b, nullptr), E_POINTER);
    EXPECT_EQ(bridge->Login(&b, nullptr, &b, &b, &b, &result), E_POINTER);
    // Neither call got as far as sending anything.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(BridgeTest, FailedLoginAfterAGoodOneKeepsTheEarlierMerchant) {
    VARIANT_BOOL result = 0;
    ASSERT_EQ(login_with(Reply::ok("<R><COUNT>1</COUNT></R>"), &result, "FIRST"), S_OK);
    ASSERT_EQ(result, VARIANT_TRUE);
    // A second server has a different URL, so the check on serverurl can tell the refused login's
    // address from the first one's.
    TestHttpServer other;
    other.enqueue(Reply::ok("<R><COUNT>0</COUNT></R>"));
    ASSERT_EQ(
        abi_test::login(bridge.get(), u"u", u"p", u"SECOND", other.url("/"), u"NEWCO", &result),
        S_OK);
    EXPECT_EQ(result, VARIANT_FALSE);
    // The object now holds a mix: the merchant of the good login beside the URL and company of the
    // refused one. It is logged out, so the data methods send nothing with that mix.
    EXPECT_EQ(get_string(bridge.get(), &_Bridge::get_strmerchant), "FIRST");
    EXPECT_EQ(get_string(bridge.get(), &_Bridge::get_serverurl), other.url("/"));
    EXPECT_EQ(get_string(bridge.get(), &_Bridge::get_strCompany), "NEWCO");
    VARIANT_BOOL v = 7;
    bridge->get_loggedin(&v);
    EXPECT_EQ(v, VARIANT_FALSE);
}

// The login state lives in each object's own session, not in the library, so logging one in leaves
// the other untouched.
TEST_F(BridgeTest, TwoObjectsKeepSeparateLoginStates) {
    ComPtr<_Bridge> second = create_bridge();
    ASSERT_TRUE(second);
    VARIANT_BOOL result = 0;
    ASSERT_EQ(login_with(Reply::ok("<R><COUNT>1</COUNT></R>"), &result), S_OK);
    VARIANT_BOOL v = 7;
    second->get_loggedin(&v);
    EXPECT_EQ(v, VARIANT_FALSE);
    EXPECT_EQ(get_string(second.get(), &_Bridge::get_strmerchant), "");
    EXPECT_EQ(get_string(second.get(), &_Bridge::get_serverurl), "");
}

// Login by name, with its arguments by reference (as declared) and by value
// (which a late-binding host may send): both work, neither is written back.
TEST_F(BridgeTest, LoginThroughInvoke) {
    for (bool by_reference : {true, false}) {
        SCOPED_TRACE(by_reference ? "by reference" : "by value");
        server.enqueue(Reply::ok("<R><COUNT>1</COUNT></R>"));
        Bstr texts[5] = {Bstr(u"ACME"), Bstr(u16(server.url("/"))), Bstr(u"M9"), Bstr(u"pw"),
                         Bstr(u"clerk")};
        BSTR ptrs[5];
        VARIANT args[5];  // reversed: Company, url, merchantid, password, user
        for (int i = 0; i < 5; ++i) {
            ptrs[i] = texts[i].get();
            VariantInit(&args[i]);
            if (by_reference) {
                args[i].vt = VT_BYREF | VT_BSTR;
                // Points into `ptrs`, so a callee that wrote a new string back would change the
                // array, which the comparison at the end of the pass would catch.
                args[i].pbstrVal = &ptrs[i];
            } else {
                args[i].vt = VT_BSTR;
                args[i].bstrVal = ptrs[i];  // borrowed; not cleared below
            }
        }
        Variant result;
        EXCEPINFO excep{};
        EXPECT_EQ(invoke_login(args, result, excep), S_OK);
        ASSERT_EQ(result.vt(), VT_BOOL);
        EXPECT_EQ(result.get().boolVal, VARIANT_TRUE);
        EXPECT_EQ(server.requests().back().target, "/api/xml/login/M9");
        for (int i = 0; i < 5; ++i) EXPECT_EQ(ptrs[i], texts[i].get());
    }
}

TEST_F(BridgeTest, FailedLoginThroughInvokeFillsExcepinfo) {
    // This reply parses but has no COUNT, the one kind of answer that makes a login fail with an
    // error and not with False.
    server.enqueue(Reply::ok("<R/>"));
    Bstr texts[5] = {Bstr(u"C"), Bstr(u16(server.url("/"))), Bstr(u"M"), Bstr(u"p"), Bstr(u"u")};
    VARIANT args[5];
    for (int i = 0; i < 5; ++i) {
        VariantInit(&args[i]);
        args[i].vt = VT_BSTR;
        args[i].bstrVal = texts[i].get();
    }
    Variant result;
    EXCEPINFO excep{};
    // Invoke reports any failure of the member itself by this general code; the member's own
    // HRESULT travels in excep.scode.
    EXPECT_EQ(invoke_login(args, result, excep), DISP_E_EXCEPTION);
    EXPECT_EQ(excep.scode, kObjectNotSet);
    EXPECT_NE(excep.bstrDescription, nullptr);
    // The caller owns the three strings of a filled EXCEPINFO; SysFreeString accepts null, so
    // unset ones need no check.
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrHelpFile);
}

TEST_F(BridgeTest, DataMethodsDoNothingWhileLoggedOut) {
    // 1 would be true in C++, but the gate accepts only -1, so both values must behave as logged
    // out.
    for (VARIANT_BOOL state : {VARIANT_FALSE, VARIANT_BOOL{1}}) {
        SCOPED_TRACE(state);
        bridge->put_loggedin(state);
        bridge->put_hasOrder(VARIANT_TRUE);
        bridge->put_hasPayment(VARIANT_TRUE);
        SHORT n = 5;
        // The login gate comes before any look at the recordset, so a null one is no error here
        // and the count is simply 0.
        EXPECT_EQ(bridge->SyncCustomers(nullptr, &n), S_OK);
        EXPECT_EQ(n, 0);
        _Recordset* none = nullptr;
        // The three methods share one signature, which lets a single loop call them through member
        // pointers.
        for (auto sync : {&_Bridge::SyncStock, &_Bridge::SyncPrice, &_Bridge::SyncBills}) {
            n = 5;
            EXPECT_EQ((bridge.get()->*sync)(&none, &n), S_OK);
            EXPECT_EQ(n, 0);
        }
        ComPtr<_Recordset> rs;
        EXPECT_EQ(bridge->getOrders(rs.put()), S_OK);
        // Logged out, a download succeeds with no recordset, so a host has to test for null even
        // after S_OK.
        EXPECT_FALSE(rs);
        EXPECT_EQ(bridge->getPayments(rs.put()), S_OK);
        EXPECT_FALSE(rs);
        VARIANT_BOOL v = 7;
        bridge->get_hasOrder(&v);
        EXPECT_EQ(v, VARIANT_FALSE);  // cleared on every call
        bridge->get_hasPayment(&v);
        EXPECT_EQ(v, VARIANT_TRUE);  // left as it was
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(BridgeTest, LibraryMayUnloadOnlyWithoutObjectsAndLocks) {
    EXPECT_EQ(library().can_unload_now(), S_FALSE);  // the fixture's object lives
    // Drops the last reference; the destructor then takes the object off the module's count.
    bridge.reset();
    EXPECT_EQ(library().can_unload_now(), S_OK);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(library().get_class_object(CLSID_Bridge, IID_IClassFactory, factory.put_void()),
              S_OK);
    EXPECT_EQ(library().can_unload_now(), S_FALSE);  // a held factory keeps the server
    // The lock has to outlive the factory that set it: after the release just below, it alone
    // keeps the library in use.
    EXPECT_EQ(factory->LockServer(1), S_OK);
    factory.reset();
    EXPECT_EQ(library().can_unload_now(), S_FALSE);  // locked
    ComPtr<IClassFactory> again;
    ASSERT_EQ(library().get_class_object(CLSID_Bridge, IID_IClassFactory, again.put_void()), S_OK);
    // Unlocking through a different factory shows that the lock count belongs to the library. Left
    // locked, the library would stay in use for the rest of the process.
    EXPECT_EQ(again->LockServer(0), S_OK);
    again.reset();
    EXPECT_EQ(library().can_unload_now(), S_OK);
}

TEST_F(BridgeTest, FactoryRefusesUnknownClassesAndAggregation) {
    ComPtr<IClassFactory> factory;
    // An interface identifier serves as a class identifier the library does not know.
    EXPECT_EQ(library().get_class_object(IID_IDispatch, IID_IClassFactory, factory.put_void()),
              CLASS_E_CLASSNOTAVAILABLE);
    ASSERT_EQ(library().get_class_object(CLSID_Bridge, IID_IClassFactory, factory.put_void()),
              S_OK);
    ComPtr<IUnknown> obj;
    // A non-null outer object asks for aggregation, which the factory refuses whatever interface
    // is requested.
    EXPECT_EQ(factory->CreateInstance(bridge.get(), IID_IUnknown, obj.put_void()),
              CLASS_E_NOAGGREGATION);
    // The class exists but has no such interface, and a failed creation must leave the output
    // pointer empty.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, obj.put_void()), E_NOINTERFACE);
    EXPECT_FALSE(obj);
}

// Keeps registration away from the machine's own entries by pointing ORLIVEX_REGISTRY into a
// temporary directory. The process id in its name keeps test processes running at the same time
// apart.
class RegistrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("orlivex-reg-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        setenv("ORLIVEX_REGISTRY", (dir / "registry").c_str(), 1);
        ASSERT_NE(library().handle, nullptr);
    }
    void TearDown() override {
        // The variable is process-wide, so it is unset again before the directory it points into
        // is deleted.
        unsetenv("ORLIVEX_REGISTRY");
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
};

TEST_F(RegistrationTest, RegisteredClassIsCreatedByProgIdAndGoneAfterUnregistration) {
    ASSERT_EQ(library().register_server(), S_OK);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"Orlivex.Bridge", &clsid), S_OK);
    EXPECT_TRUE(clsid == CLSID_Bridge);
    Bstr path, threading;
    ASSERT_EQ(OrxQueryServer(&CLSID_Bridge, nullptr, path.put(), threading.put()), S_OK);
    // Both paths are resolved first, since the registered one may be spelled differently from the
    // build's, for instance through a symbolic link.
    EXPECT_EQ(std::filesystem::canonical(u8(path.view())),
              std::filesystem::canonical(ORLIVEX_BRIDGE_LIBRARY));
    EXPECT_EQ(u8(threading.view()), "Apartment");

    ComPtr<_Bridge> bridge;
    // Creates the object the way a host does, by class identifier through the registration and not
    // through the handle this suite loaded.
    ASSERT_EQ(
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID__Bridge, bridge.put_void()),
        S_OK);
    VARIANT_BOOL v = 7;
    EXPECT_EQ(bridge->get_loggedin(&v), S_OK);
    EXPECT_EQ(v, VARIANT_FALSE);
    // Released before unregistering, and so that the variable is empty when the last call below
    // reuses it for output.
    bridge.reset();

    ASSERT_EQ(library().unregister_server(), S_OK);
    // The program name and the class identifier are separate entries, so each is looked up after
    // removal. The creation uses the CLSID_Bridge constant because the failed lookup may have
    // changed `clsid`.
    EXPECT_EQ(CLSIDFromProgID(u"Orlivex.Bridge", &clsid), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoCreateInstance(CLSID_Bridge, nullptr, CLSCTX_INPROC_SERVER, IID__Bridge,
                               bridge.put_void()),
              REGDB_E_CLASSNOTREG);
}

}  // namespace
