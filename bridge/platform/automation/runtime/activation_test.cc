/*
 * Exercises activation of a class from its registration to the unloading of its library, using a
 * real server library. The fixture has the server write its own registry entries before a test
 * body runs; the body then looks up identifiers, obtains factories or objects, and checks result
 * codes and error text. Loading is observed from outside through the dynamic loader, so a leaked
 * object, factory or lock shows up as a library that stays resident. TearDown requires the library
 * to be gone, so a test must end with its references released and its locks undone. The apartment
 * test needs no registry and stands apart from the fixture.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

#include "registry_test_fixture.h"
#include "test_server/test_server.h"

#ifndef ORLIVEX_TEST_SERVER_PATH
#error "the build defines ORLIVEX_TEST_SERVER_PATH as the path of the test server library"
#endif
#ifndef ORLIVEX_AUTOMATION_PATH
#error "the build defines ORLIVEX_AUTOMATION_PATH as the path of libautomation.so"
#endif

namespace {

using automation::ComPtr;
using registry_testing::narrow;
using registry_testing::take_error_description;

// Turns each byte into one UTF-16 unit without decoding, which is right for ASCII text only.
std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Whether the test server is loaded in this process (asking does not load it).
bool server_loaded() {
    // With RTLD_NOLOAD a handle comes back only for a library already resident, but it still adds
    // a reference. Without the dlclose below, the probe itself would keep the server loaded and
    // spoil later checks.
    void* h = ::dlopen(ORLIVEX_TEST_SERVER_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (h) ::dlclose(h);
    return h != nullptr;
}

// Calls one of the server's registration entry points the way an installer does.
HRESULT call_server_entry(const char* name) {
    void* h = ::dlopen(ORLIVEX_TEST_SERVER_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!h) return E_FAIL;
    // One function pointer type serves for both registration and unregistration, as neither takes
    // arguments and both return an HRESULT.
    auto entry = reinterpret_cast<PFN_DllRegisterServer>(::dlsym(h, name));
    // The entry point has to finish before dlclose, since its code lives in the library. A missing
    // entry gives E_FAIL, like a library that does not load.
    const HRESULT hr = entry ? entry() : E_FAIL;
    ::dlclose(h);
    return hr;
}

// A failed creation is recorded but does not stop the test, and the pointer returned is then null,
// so callers assert on it before use.
ComPtr<ITestCounter> create_counter(const CLSID& clsid = CLSID_OrxTestServer) {
    ComPtr<ITestCounter> counter;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                               counter.put_void()),
              S_OK)
        << narrow(take_error_description());
    return counter;
}

LONG increment(const ComPtr<ITestCounter>& c) {
    // Starts at a value no successful count gives, so an output left unwritten does not pass for a
    // result.
    LONG v = -1;
    EXPECT_EQ(c->Increment(&v), S_OK);
    return v;
}

// Asks through an object that is itself alive, so the count includes that object: 1 is the least
// to expect.
LONG live_objects(const ComPtr<ITestCounter>& c) {
    LONG objects = -1, locks = -1;
    EXPECT_EQ(c->ServerState(&objects, &locks), S_OK);
    return objects;
}

class Activation : public registry_testing::TempRegistry {
  protected:
    void SetUp() override {
        // The base comes first because the registration that follows needs the temporary registry
        // in place.
        TempRegistry::SetUp();
        ASSERT_EQ(call_server_entry("DllRegisterServer"), S_OK) << narrow(take_error_description());
        // Registration must leave nothing loaded, or a later check could not tell whether
        // activation had loaded the library.
        ASSERT_FALSE(server_loaded());
    }
    void TearDown() override {
        // Interface pointers local to the test body are already released here, so only something
        // leaked or still locked can keep the library.
        CoFreeUnusedLibraries();
        EXPECT_FALSE(server_loaded()) << "a test left the server in use";
        TempRegistry::TearDown();
    }
};

TEST_F(Activation, ServerRegistersAndUnregistersItself) {
    char real[PATH_MAX];
    // The registered path is compared as text, so the expected one has its symbolic links and
    // relative parts resolved first.
    ASSERT_NE(::realpath(ORLIVEX_TEST_SERVER_PATH, real), nullptr);
    const Query q = query(CLSID_OrxTestServer);
    ASSERT_EQ(q.hr, S_OK);
    EXPECT_EQ(q.progid, kTestServerProgId);
    EXPECT_EQ(narrow(q.library), real);  // from dladdr of its own entry point
    EXPECT_EQ(q.threading, u"Apartment");
    EXPECT_NE(
        file_text().find("typelib={4E6311A4-F333-475C-B3B1-B056B4CF8C96}\ntypelib_version=1.0\n"
                         "typelib_name=OrlivexTestServer\n"),
        std::string::npos)
        << file_text();

    ASSERT_EQ(call_server_entry("DllUnregisterServer"), S_OK);
    EXPECT_EQ(query(CLSID_OrxTestServer).hr, REGDB_E_CLASSNOTREG);
    CLSID found{};
    // Both directions must be gone: the class by its identifier and the identifier by its name.
    EXPECT_EQ(CLSIDFromProgID(kTestServerProgId, &found), REGDB_E_CLASSNOTREG);
}

TEST_F(Activation, CreatesIndependentObjectsByProgId) {
    CLSID clsid{};
    // The letter case differs on purpose: the lookup of a name ignores it.
    ASSERT_EQ(CLSIDFromProgID(u"orlivex.TESTSERVER", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_OrxTestServer);

    ComPtr<ITestCounter> a = create_counter(clsid);
    ComPtr<ITestCounter> b = create_counter(clsid);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(increment(a), 1);
    EXPECT_EQ(increment(a), 2);
    // The second object starts from 1 although the first has reached 2, so the count belongs to
    // the object and not to the library.
    EXPECT_EQ(increment(b), 1);
    EXPECT_EQ(live_objects(a), 2);  // the factory was released inside CoCreateInstance
    EXPECT_TRUE(server_loaded());
    auto unknown = a.query<IUnknown>(IID_IUnknown);
    EXPECT_TRUE(unknown);
}

TEST_F(Activation, BracedClassIdentifierStandsForItself) {
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"{792aee6c-b3fa-46be-9b5e-970cb9bebd3f}", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_OrxTestServer);
    // Even one that is not registered.
    ASSERT_EQ(CLSIDFromProgID(u"{00000000-1111-2222-3333-444444444444}", &clsid), S_OK);
    EXPECT_EQ(clsid.Data1, 0u);
    // The identifier still holds the value parsed above, so the comparison with IID_NULL shows
    // that a malformed text clears the output.
    EXPECT_EQ(CLSIDFromProgID(u"{792AEE6C-B3FA}", &clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(clsid, IID_NULL);
}

TEST_F(Activation, UnloadsOnlyWhenTheServerAllows) {
    ComPtr<ITestCounter> object = create_counter();
    ASSERT_TRUE(object);
    CoFreeUnusedLibraries();
    EXPECT_TRUE(server_loaded());  // an object is alive
    // Calls into the library after the attempt to free it, which would fail if its code had been
    // unmapped.
    EXPECT_EQ(increment(object), 1);
    object.reset();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(server_loaded());

    // Loaded again on demand, with the server's state new.
    object = create_counter();
    ASSERT_TRUE(object);
    // A count of 1 means that nothing was carried over from the first load.
    EXPECT_EQ(live_objects(object), 1);
    object.reset();
}

TEST_F(Activation, LockServerKeepsTheLibraryLoaded) {
    {
        // The inner scope releases this factory at its end, leaving the lock as the only thing
        // that holds the library.
        ComPtr<IClassFactory> factory;
        ASSERT_EQ(CoGetClassObject(CLSID_OrxTestServer, CLSCTX_ALL, nullptr, IID_IClassFactory,
                                   factory.put_void()),
                  S_OK);
        CoFreeUnusedLibraries();
        EXPECT_TRUE(server_loaded());  // a factory is alive
        ASSERT_EQ(factory->LockServer(1), S_OK);
    }
    CoFreeUnusedLibraries();
    EXPECT_TRUE(server_loaded());  // locked
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_OrxTestServer, CLSCTX_INPROC_SERVER, nullptr,
                               IID_IClassFactory, factory.put_void()),
              S_OK);
    // The lock is counted for the server and not for one factory, so a second factory can undo
    // what the first one did.
    ASSERT_EQ(factory->LockServer(0), S_OK);
    // The factory must go before the next call, as a live one keeps the library loaded just as a
    // lock does.
    factory.reset();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(server_loaded());
}

TEST_F(Activation, AggregationIsRefusedByTheFactory) {
    ComPtr<ITestCounter> outer = create_counter();
    ASSERT_TRUE(outer);
    // A non-null start value proves that the failing call writes null to the output.
    void* inner = reinterpret_cast<void*>(0x1);
    // Asks for IUnknown, the interface COM requires when aggregating, so the refusal can only be
    // about the outer object.
    EXPECT_EQ(CoCreateInstance(CLSID_OrxTestServer, outer.get(), CLSCTX_INPROC_SERVER, IID_IUnknown,
                               &inner),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(inner, nullptr);
    void* other = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(
        CoCreateInstance(CLSID_OrxTestServer, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &other),
        E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
}

TEST_F(Activation, BadEntriesFailCleanly) {
    const std::string missing = (root_ / "no such dir" / "libmissing.so").string();
    struct Case {
        const char* name;
        std::string library;  // empty: the class is not registered
        CLSID clsid;
        HRESULT hr;
        std::u16string in_error;  // a part of the error info's text
    };
    // Registered below with the test server's path although the server does not know it, so the
    // library loads and the request for its factory is what fails.
    const CLSID other = test_clsid(500);
    // The identifiers differ from case to case because entries registered by earlier cases stay in
    // the registry.
    const Case cases[] = {
        {"library does not exist", missing, test_clsid(501), CO_E_DLLNOTFOUND, widen(missing)},
        {"library is not a shared object", path_, test_clsid(502), CO_E_DLLNOTFOUND, widen(path_)},
        {"library without DllGetClassObject", ORLIVEX_AUTOMATION_PATH, test_clsid(503),
         CO_E_ERRORINDLL, u"DllGetClassObject"},
        {"server does not serve the class", ORLIVEX_TEST_SERVER_PATH, other,
         CLASS_E_CLASSNOTAVAILABLE, u""},
        {"class not registered", "", test_clsid(504), REGDB_E_CLASSNOTREG, widen(path_)},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        if (!tc.library.empty()) {
            const std::u16string library = widen(tc.library);
            ASSERT_EQ(register_class(tc.clsid, nullptr, library.c_str()), S_OK);
        }
        // Discards text left by earlier calls, so what is read after CoGetClassObject comes from
        // that call.
        take_error_description();
        void* factory = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(
            CoGetClassObject(tc.clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &factory),
            tc.hr);
        EXPECT_EQ(factory, nullptr);
        const std::u16string error = take_error_description();
        if (!tc.in_error.empty()) {
            EXPECT_NE(error.find(tc.in_error), std::u16string::npos) << narrow(error);
        }
        // Creation goes through the same steps and must report the same code as the request for
        // the factory.
        void* object = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(CoCreateInstance(tc.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
                  tc.hr);
        EXPECT_EQ(object, nullptr);
    }
    // A library that failed to provide a class is not kept in use.
    CoFreeUnusedLibraries();
    EXPECT_FALSE(server_loaded());
}

TEST_F(Activation, ClassWithoutLibraryIsNotRegistered) {
    // The name resolves but no library is given, so creation returns the code of an unregistered
    // class and only the error text tells the two apart.
    write_file(
        "orlivex-registry 1\n"
        "[class {A11CE510-0B0B-4C4C-8D8D-112233445566}]\n"
        "progid=Orlivex.NoLibrary\n");
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"Orlivex.NoLibrary", &clsid), S_OK);
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    EXPECT_NE(take_error_description().find(u"no server library"), std::u16string::npos);
}

TEST_F(Activation, ArgumentErrors) {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(u"Orlivex.Unknown", &clsid), REGDB_E_CLASSNOTREG);
    EXPECT_NE(take_error_description().find(u"Orlivex.Unknown"), std::u16string::npos);
    EXPECT_EQ(CLSIDFromProgID(u"", &clsid), REGDB_E_CLASSNOTREG);
    // A null input is an invalid argument, a null output a bad pointer, and an empty name merely
    // an unknown one.
    EXPECT_EQ(CLSIDFromProgID(nullptr, &clsid), E_INVALIDARG);
    EXPECT_EQ(CLSIDFromProgID(u"Orlivex.TestServer", nullptr), E_POINTER);
    EXPECT_EQ(
        CoCreateInstance(CLSID_OrxTestServer, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr),
        E_POINTER);
    EXPECT_EQ(CoGetClassObject(CLSID_OrxTestServer, CLSCTX_INPROC_SERVER, nullptr,
                               IID_IClassFactory, nullptr),
              E_POINTER);
    void* object = reinterpret_cast<void*>(0x1);
    constexpr DWORD kLocalServer = 0x4;
    // The class is registered, but a context without the in-process flag finds no server for it.
    EXPECT_EQ(CoCreateInstance(CLSID_OrxTestServer, nullptr, kLocalServer, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
}

TEST_F(Activation, ConcurrentCreationAndUnloading) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 40;
    // Shared by the threads, hence atomic; it is captured by reference, so the threads are joined
    // before it goes out of scope.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&failures] {
            for (int i = 0; i < kRounds; ++i) {
                ComPtr<ITestCounter> c;
                if (CoCreateInstance(CLSID_OrxTestServer, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_ITestCounter, c.put_void()) != S_OK) {
                    ++failures;
                    continue;
                }
                LONG v = 0;
                // Each round has a new object, so 1 is the only right answer however the threads
                // interleave.
                if (c->Increment(&v) != S_OK || v != 1) ++failures;
                // Released before the call to free libraries, so this thread's own object does not
                // prevent unloading; objects of other threads still may.
                c.reset();
                CoFreeUnusedLibraries();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
}

TEST(Apartment, InitialisationIsCountedPerThread) {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, 0), S_FALSE);
    // Starts as a failure, so the check passes only if the thread stored its own result.
    HRESULT other_thread = E_FAIL;
    std::thread([&] {
        other_thread = CoInitializeEx(nullptr, 0);
        CoUninitialize();
    }).join();
    EXPECT_EQ(other_thread, S_OK);
    CoUninitialize();
    CoUninitialize();
    CoUninitialize();  // one too many: ignored
    // The count went 1, 2, 1, 0 and stayed at 0 on the extra call. S_OK, not S_FALSE, shows that
    // this is a first initialisation again.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
    int reserved = 0;
    // The reserved argument must be null. The failed call adds nothing to the count, so no
    // CoUninitialize follows.
    EXPECT_EQ(CoInitializeEx(&reserved, 0), E_INVALIDARG);
}

}  // namespace
