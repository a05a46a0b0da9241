// The standard errors, the guard that turns what was thrown into an HRESULT and
// error info, the EXCEPINFO form for Invoke, and the error object of each thread.
#include "automation/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "automation/oleauto.h"
#include "automation/raii.h"
#include "automation/text.h"

namespace {

using automation::Bstr;
using automation::ComPtr;
using automation::Error;
namespace errors = automation::errors;

// Lets UTF-16 texts be compared with narrow literals and printed readably when a check fails.
std::string utf8(std::u16string_view s) { return automation::to_utf8(s); }

// Takes the calling thread's error info: {source, description}, or {"-", "-"} when none.
std::pair<std::string, std::string> take_error_info() {
    ComPtr<IErrorInfo> info;
    // The dashes keep "no error info" apart from an error object whose texts are empty.
    if (GetErrorInfo(0, info.put()) != S_OK || !info) return {"-", "-"};
    Bstr source, description;
    info->GetSource(source.put());
    info->GetDescription(description.put());
    return {utf8(source.view()), utf8(description.view())};
}

// The low word of the 0x800A results is the error number: 0x01AD is 429 and 0x01C9 is 457. The
// HTTP results have 0x8007 above the code, so 0x80072EFD holds 0x2EFD, or 12029.
TEST(Errors, NumbersAndTexts) {
    struct {
        const char* name;
        Error error;
        HRESULT hr;
        const char* text;
    } cases[] = {
        {"overflow", errors::overflow(), static_cast<HRESULT>(0x800A0006), "Overflow"},
        {"type mismatch", errors::type_mismatch(), static_cast<HRESULT>(0x800A000D),
         "Type mismatch"},
        {"object not set", errors::object_not_set(), static_cast<HRESULT>(0x800A005B),
         "Object variable or With block variable not set"},
        {"invalid use of Null", errors::invalid_use_of_null(), static_cast<HRESULT>(0x800A005E),
         "Invalid use of Null"},
        {"cannot create object", errors::cannot_create_object(u"Msxml2.XMLHTTP"),
         static_cast<HRESULT>(0x800A01AD), "ActiveX component can't create object: Msxml2.XMLHTTP"},
        {"key exists", errors::key_already_exists(u"NAME"), static_cast<HRESULT>(0x800A01C9),
         "This key is already associated with an element of this collection: NAME"},
        {"no current record", errors::no_current_record(), static_cast<HRESULT>(0x800A0BCD),
         "Either BOF or EOF is True, or the current record has been deleted. Requested operation "
         "requires "
         "a current record."},
        {"item not found", errors::item_not_found(u"12"), static_cast<HRESULT>(0x800A0CC1),
         "Item cannot be found in the collection corresponding to the requested name or ordinal: "
         "12"},
        {"object closed", errors::object_closed(), static_cast<HRESULT>(0x800A0E78),
         "Operation is not allowed when the object is closed."},
        {"invalid argument", errors::invalid_argument(u"path"), E_INVALIDARG,
         "Invalid argument: path"},
        {"out of memory", errors::out_of_memory(), E_OUTOFMEMORY, "Out of memory"},
        {"from HRESULT", errors::from_hresult(REGDB_E_CLASSNOTREG, u"not registered"),
         REGDB_E_CLASSNOTREG, "not registered"},
        {"http", errors::http(errors::kHttpCannotConnect, u"shop.example", u"connection refused"),
         static_cast<HRESULT>(0x80072EFD),
         "HTTP request to shop.example failed: connection refused"},
        {"http without host", errors::http(errors::kHttpBadUrl, u"", u"bad URL"),
         static_cast<HRESULT>(0x80072EE5), "HTTP request to (no host) failed: bad URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.hr(), c.hr);
        EXPECT_EQ(utf8(c.error.description()), c.text);
        // what() caches its own UTF-8 copy, so it is checked apart from the description.
        EXPECT_STREQ(c.error.what(), c.text);
    }
    // No row above uses these constants, so their values are pinned here.
    EXPECT_EQ(errors::kHttpTimeout, static_cast<HRESULT>(0x80072EE2));
    EXPECT_EQ(errors::kHttpCannotResolve, static_cast<HRESULT>(0x80072EE7));
    EXPECT_EQ(errors::kHttpTls, static_cast<HRESULT>(0x80072F8F));
}

TEST(Guard, MapsWhatWasThrown) {
    struct {
        const char* name;
        // A plain function pointer is enough because none of the lambdas captures anything.
        void (*body)();
        HRESULT hr;
        std::pair<std::string, std::string> info;  // source, description
    } cases[] = {
        {"nothing", [] {}, S_OK, {"-", "-"}},
        {"Error",
         [] { throw errors::type_mismatch(); },
         static_cast<HRESULT>(0x800A000D),
         {"Orlivex.Test", "Type mismatch"}},
        {"Error with its own source",
         [] { throw Error(E_FAIL, u"it broke", u"Inner.Thing"); },
         E_FAIL,
         {"Inner.Thing", "it broke"}},
        {"bad_alloc",
         [] { throw std::bad_alloc(); },
         E_OUTOFMEMORY,
         {"Orlivex.Test", "Out of memory"}},
        {"std::exception",
         [] { throw std::runtime_error("disk on fire"); },
         E_UNEXPECTED,
         {"Orlivex.Test", "Unexpected error: disk on fire"}},
        {"anything else", [] { throw 42; }, E_UNEXPECTED, {"Orlivex.Test", "Unexpected error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what an earlier row or test may have left. Without this the "nothing" row could
        // see old texts, and a row that failed to set error info could pass on them.
        SetErrorInfo(0, nullptr);
        EXPECT_EQ(automation::guard(u"Orlivex.Test", c.body), c.hr);
        // Taking the info also empties the thread again.
        EXPECT_EQ(take_error_info(), c.info);
    }
}

TEST(Guard, ExcepinfoForInvoke) {
    // A runtime error becomes DISP_E_EXCEPTION with EXCEPINFO filled, and error info set.
    EXCEPINFO info{};
    HRESULT hr;
    try {
        // The exception has to be really in flight, because the function under test finds it by
        // rethrowing.
        throw errors::invalid_use_of_null();
    } catch (...) {
        hr = automation::fill_excepinfo_from_caught_exception(u"Orlivex.Bridge", &info);
    }
    EXPECT_EQ(hr, DISP_E_EXCEPTION);
    EXPECT_EQ(info.scode, static_cast<HRESULT>(0x800A005E));
    {
        // The filled EXCEPINFO hands its strings to the caller; adopting them frees both at the
        // end of this block.
        const Bstr source = Bstr::adopt(info.bstrSource);
        const Bstr description = Bstr::adopt(info.bstrDescription);
        EXPECT_EQ(source.view(), u"Orlivex.Bridge");
        EXPECT_EQ(description.view(), u"Invalid use of Null");
        // Filling starts from a zeroed struct and sets only source, description and scode, so the
        // help file stays null.
        EXPECT_EQ(info.bstrHelpFile, nullptr);
    }
    // This also takes the info off the thread, so nothing is carried into the cases below.
    EXPECT_EQ(take_error_info().second, "Invalid use of Null");

    // A dispatch error of Invoke's own passes as it stands and leaves EXCEPINFO alone.
    EXCEPINFO untouched{};
    try {
        // DISP_E_BADPARAMCOUNT is 0x8002000E, so its high word is the 0x8002 that is passed
        // through.
        throw Error(DISP_E_BADPARAMCOUNT, u"wrong count");
    } catch (...) {
        hr = automation::fill_excepinfo_from_caught_exception(u"Orlivex.Bridge", &untouched);
    }
    EXPECT_EQ(hr, DISP_E_BADPARAMCOUNT);
    // The return comes before the struct is touched, so both fields keep their initial zeros.
    EXPECT_EQ(untouched.bstrDescription, nullptr);
    EXPECT_EQ(untouched.scode, 0);

    // Without an EXCEPINFO the HRESULT still tells.
    try {
        throw std::bad_alloc();
    } catch (...) {
        hr = automation::fill_excepinfo_from_caught_exception(u"Orlivex.Bridge", nullptr);
    }
    // E_OUTOFMEMORY is 0x8007000E; its high word is not 0x8002, so it is reported as
    // DISP_E_EXCEPTION even with no struct to hold the scode.
    EXPECT_EQ(hr, DISP_E_EXCEPTION);
    // The call above set error info although it got no EXCEPINFO; drop it so that later tests on
    // this thread start with none.
    SetErrorInfo(0, nullptr);
}

// Covers the way back: what guard stored on the thread for a caller is what check reads when it
// throws.
TEST(Guard, CheckThrowsWithTheThreadsErrorInfo) {
    EXPECT_NO_THROW(automation::check(S_OK, u"nothing"));
    // A failure that left error info: its description and source travel with the Error.
    automation::guard(u"Callee", [] { throw Error(E_FAIL, u"callee broke"); });
    try {
        // The text passed here must not show up in the result, since the thread holds a
        // description and that one wins.
        automation::check(E_FAIL, u"calling the callee");
        // If check returned, no handler would run and the test would pass without having tested
        // anything.
        ADD_FAILURE() << "check did not throw";
    } catch (const Error& e) {
        EXPECT_EQ(e.hr(), E_FAIL);
        EXPECT_EQ(utf8(e.description()), "callee broke");
        EXPECT_EQ(utf8(e.source()), "Callee");
    }
    // Without error info, the description names the call.
    try {
        // The check above consumed the callee's error info, so this one finds none and builds its
        // text from the name of the call plus " failed".
        automation::check(E_NOINTERFACE, u"QueryInterface");
        ADD_FAILURE() << "check did not throw";
    } catch (const Error& e) {
        EXPECT_EQ(e.hr(), E_NOINTERFACE);
        EXPECT_EQ(utf8(e.description()), "QueryInterface failed");
    }
}

// An error object that counts its references.
class CountedErrorInfo final : public IErrorInfo {
  public:
    ULONG refs() const { return refs_; }
    HRESULT QueryInterface(REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // The out pointer is already null at this point, so a refused interface never leaves the
        // caller with a stale one.
        if (iid != IID_IUnknown && iid != IID_IErrorInfo) return E_NOINTERFACE;
        *ppv = this;
        // The pointer handed out carries a reference of its own, which the caller must release.
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    // Never deletes: the tests keep these objects on the stack and only read the count.
    ULONG Release() override { return --refs_; }
    HRESULT GetGUID(GUID* g) override { return *g = IID_NULL, S_OK; }
    // Each call allocates a new string that the caller has to free.
    HRESULT GetSource(BSTR* b) override { return *b = SysAllocString(u"counted"), S_OK; }
    HRESULT GetDescription(BSTR* b) override { return *b = SysAllocString(u"counted"), S_OK; }
    HRESULT GetHelpFile(BSTR* b) override { return *b = nullptr, S_OK; }
    HRESULT GetHelpContext(DWORD* c) override { return *c = 0, S_OK; }

  private:
    // Starts at one for the test's own reference, so a count of two means that one other holder
    // exists. Atomic because the count of one object changes on a second thread.
    std::atomic<ULONG> refs_{1};
};

TEST(ErrorInfo, BelongsToOneThreadAndIsHandedOver) {
    CountedErrorInfo mine, theirs;
    ASSERT_EQ(SetErrorInfo(0, &mine), S_OK);
    // One reference is the test's and one is the thread's, taken by SetErrorInfo.
    EXPECT_EQ(mine.refs(), 2u);

    std::thread other([&] {
        // Starts out non-null, so the null check below proves that GetErrorInfo writes the pointer
        // even when it has nothing to give.
        IErrorInfo* seen = &theirs;
        EXPECT_EQ(GetErrorInfo(0, &seen), S_FALSE);  // this thread has none
        EXPECT_EQ(seen, nullptr);
        SetErrorInfo(0, &theirs);  // kept until the thread ends
    });
    // The count may be read only after the join, since the reference is dropped as the thread
    // ends.
    other.join();
    EXPECT_EQ(theirs.refs(), 1u);  // released when its thread ended

    IErrorInfo* got = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
    // The other thread setting its own object has not replaced the one set here.
    EXPECT_EQ(got, &mine);
    EXPECT_EQ(mine.refs(), 2u);                 // the thread's reference passed to the caller
    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);  // and the thread holds none now
    EXPECT_EQ(got, nullptr);
    // Gives back the reference that came with the first GetErrorInfo, bringing the count from two
    // to one. It goes through mine because got has been nulled since.
    mine.Release();

    // The count goes from one to two here and back to one when null replaces the object.
    ASSERT_EQ(SetErrorInfo(0, &mine), S_OK);
    ASSERT_EQ(SetErrorInfo(0, nullptr), S_OK);  // clears and releases
    EXPECT_EQ(mine.refs(), 1u);
    // The first argument is reserved and must be zero.
    EXPECT_EQ(SetErrorInfo(1, &mine), E_INVALIDARG);
    EXPECT_EQ(GetErrorInfo(0, nullptr), E_POINTER);
}

// The texts are written through ICreateErrorInfo and read back through IErrorInfo, the same path
// that set_error_info and check depend on.
TEST(ErrorInfo, CreatedObjectKeepsWhatIsSet) {
    ComPtr<ICreateErrorInfo> create;
    ASSERT_EQ(CreateErrorInfo(create.put()), S_OK);
    std::u16string source = u"Orlivex.Bridge", description = u"went wrong";
    // The setters want a mutable pointer, which is why the texts are non-const strings and not
    // literals.
    create->SetSource(source.data());
    create->SetDescription(description.data());
    create->SetHelpContext(7);
    auto info = create.query<IErrorInfo>(IID_IErrorInfo);
    ASSERT_TRUE(info);
    // An interface the object lacks gives an empty pointer from query, not an exception.
    EXPECT_FALSE(create.query<IDispatch>(IID_IDispatch));
    Bstr got_source, got_description, help;
    ASSERT_EQ(info->GetSource(got_source.put()), S_OK);
    ASSERT_EQ(info->GetDescription(got_description.put()), S_OK);
    ASSERT_EQ(info->GetHelpFile(help.put()), S_OK);
    DWORD context = 0;
    info->GetHelpContext(&context);
    EXPECT_EQ(got_source.view(), source);
    EXPECT_EQ(got_description.view(), description);
    // No help file was set; reading it still succeeds and gives an empty text.
    EXPECT_TRUE(help.view().empty());
    EXPECT_EQ(context, 7u);
    // The same object answers both interfaces.
    auto back = info.query<ICreateErrorInfo>(IID_ICreateErrorInfo);
    EXPECT_EQ(back.get(), create.get());
}

}  // namespace
