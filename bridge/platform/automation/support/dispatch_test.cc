/*
 * Exercises name lookup, Invoke and type information of the table-driven dispatcher through a
 * small reference-counted object. A helper packs variants into DISPPARAMS and calls the object's
 * IDispatch; the object forwards to one shared dispatcher, which picks a table row, coerces the
 * arguments and runs the row's thunk, and the thunk calls back into the object's virtual method.
 * Argument lists are written in rgvarg order, last parameter first. By-reference arguments point
 * at variables of the test, which must outlive the call. Reference counts are compared after calls
 * to show that coercion and failures neither leak nor over-release.
 */
#include "automation/dispatch.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "automation/error.h"

namespace automation::dispatch {
namespace {

// ---- A small dual interface and its member table -----------------------------------

constexpr IID kIidTest = {
    0x6b1d2c1e, 0x0b0a, 0x4c55, {0x9a, 0x51, 0x3c, 0x71, 0x22, 0x0e, 0x4f, 0x10}};

// By-value strings and objects are borrowed by the callee. Through a BSTR* or ITest** that already
// holds a value, the callee must free or release the old value before it leaves a new one, which
// then belongs to the caller.
struct ITest : IDispatch {
    virtual HRESULT get_Name(BSTR* value) = 0;
    virtual HRESULT put_Name(BSTR value) = 0;
    virtual HRESULT get_Flag(VARIANT_BOOL* value) = 0;
    virtual HRESULT put_Flag(VARIANT_BOOL value) = 0;
    virtual HRESULT get_Count(SHORT* value) = 0;
    virtual HRESULT put_Count(SHORT value) = 0;
    // first becomes "<first>", second becomes "second!".
    virtual HRESULT Decorate(BSTR* first, BSTR* second) = 0;
    // total = source's Count + target's Count (null counts 0); target is replaced by source.
    virtual HRESULT Take(ITest* source, ITest** target, SHORT* total) = 0;
    // "<greeting>, <name>", greeting "Hello" when omitted.
    virtual HRESULT Greet(BSTR name, VARIANT greeting, BSTR* text) = 0;
    // Fails with `code`, recording error info "boom" from "Test.Object".
    virtual HRESULT Fail(LONG code) = 0;
};

// Valid only if the void pointer was made from an ITest*. That is why TestObject::Invoke casts
// itself to ITest* before it hands itself over.
ITest* as_test(void* self) { return static_cast<ITest*>(self); }

// The get and the put of a property share one DISPID; the flags of the call decide which row runs.
constexpr DISPID kName = 1, kFlag = 2, kCount = 3, kDecorate = 10, kTake = 11, kGreet = 12,
                 kFail = 13, kThrow = 14;

// The value of a put is an ordinary parameter in the table, so GetIDsOfNames finds "rhs" as
// parameter 0. Invoke, however, takes it only under DISPID_PROPERTYPUT.
constexpr Param kBstrValue[] = {{u"rhs", VT_BSTR}};
constexpr Param kBoolValue[] = {{u"rhs", VT_BOOL}};
constexpr Param kI2Value[] = {{u"rhs", VT_I2}};
// A position in a parameter array is also the DISPID for a named argument: `first` is 0 and
// `second` is 1.
constexpr Param kDecorateParams[] = {{u"first", VT_BSTR, Pass::by_reference},
                                     {u"second", VT_BSTR, Pass::by_reference}};
// The interface id makes the dispatcher query each object for ITest before the thunk runs; the
// casts in the Take thunk depend on it. The final `true` makes `target` optional, so Take gets a
// pointer to a null object when it is left out.
constexpr Param kTakeParams[] = {
    {u"source", VT_DISPATCH, Pass::by_value, &kIidTest, u"ITest"},
    {u"target", VT_DISPATCH, Pass::by_reference, &kIidTest, u"ITest", true},
};
// An omitted VARIANT by value reaches the thunk as VT_ERROR, which Greet uses to choose its
// default.
constexpr Param kGreetParams[] = {{u"name", VT_BSTR},
                                  {u"greeting", VT_VARIANT, Pass::by_value, nullptr, {}, true}};
constexpr Param kCodeParam[] = {{u"code", VT_I4}};

// One row per callable form, so a property with a get and a put has two rows. Invoke takes the
// first row whose DISPID and flags both match. GetIDsOfNames takes the first row with the name but
// looks for parameter names in every row with the same DISPID.
constexpr Member kMembers[] = {
    {u"Name",
     kName,
     Kind::property_get,
     {},
     VT_BSTR,
     [](void* s, const Args&, VARIANT* r) {
         // Tagging the result as VT_BSTR makes the string that get_Name writes belong to the
         // call's variant, which frees it if the caller wants no result.
         r->vt = VT_BSTR;
         return as_test(s)->get_Name(&r->bstrVal);
     }},
    {u"Name", kName, Kind::property_put, kBstrValue, VT_EMPTY,
     [](void* s, const Args& a, VARIANT*) { return as_test(s)->put_Name(a.bstr(0)); }},
    {u"Flag",
     kFlag,
     Kind::property_get,
     {},
     VT_BOOL,
     [](void* s, const Args&, VARIANT* r) {
         r->vt = VT_BOOL;
         return as_test(s)->get_Flag(&r->boolVal);
     }},
    {u"Flag", kFlag, Kind::property_put, kBoolValue, VT_EMPTY,
     [](void* s, const Args& a, VARIANT*) { return as_test(s)->put_Flag(a.boolean(0)); }},
    {u"Count",
     kCount,
     Kind::property_get,
     {},
     VT_I2,
     [](void* s, const Args&, VARIANT* r) {
         r->vt = VT_I2;
         return as_test(s)->get_Count(&r->iVal);
     }},
    {u"Count", kCount, Kind::property_put, kI2Value, VT_EMPTY,
     [](void* s, const Args& a, VARIANT*) { return as_test(s)->put_Count(a.i2(0)); }},
    {u"Decorate", kDecorate, Kind::method, kDecorateParams, VT_EMPTY,
     [](void* s, const Args& a, VARIANT*) {
         // The thunk can't tell whether these pointers lead to the caller's strings or to coerced
         // copies owned by the call; Decorate may replace the strings in both cases.
         return as_test(s)->Decorate(a.bstr_ref(0), a.bstr_ref(1));
     }},
    {u"Take", kTake, Kind::method, kTakeParams, VT_I2,
     [](void* s, const Args& a, VARIANT* r) {
         r->vt = VT_I2;
         // Both casts rely on the dispatcher having queried for kIidTest: the IDispatch pointers
         // it passes are ITest pointers already. Without the id in kTakeParams, any IDispatch
         // object would be called as an ITest.
         return as_test(s)->Take(static_cast<ITest*>(a.dispatch(0)),
                                 reinterpret_cast<ITest**>(a.dispatch_ref(1)), &r->iVal);
     }},
    {u"Greet", kGreet, Kind::method, kGreetParams, VT_BSTR,
     [](void* s, const Args& a, VARIANT* r) {
         r->vt = VT_BSTR;
         // The greeting is passed on as the VARIANT itself, so the callee sees its type and can
         // tell an omitted one from a given one.
         return as_test(s)->Greet(a.bstr(0), a[1], &r->bstrVal);
     }},
    {u"Fail", kFail, Kind::method, kCodeParam, VT_EMPTY,
     [](void* s, const Args& a, VARIANT*) { return as_test(s)->Fail(a.i4(0)); }},
    // A thunk that throws: 1 an Error, 2 std::bad_alloc.
    {u"Throw", kThrow, Kind::method, kCodeParam, VT_EMPTY,
     [](void*, const Args& a, VARIANT*) -> HRESULT {
         // No path returns, so the lambda has to declare its return type. Any code but 1 ends in
         // std::bad_alloc.
         if (a.i4(0) == 1) throw Error(E_ACCESSDENIED, u"thrown", u"Thunk");
         throw std::bad_alloc();
     }},
};

// The table, the interface and the dispatcher are constants shared by every TestObject. They hold
// no instance, which is why Invoke needs the object pointer on each call.
constexpr Interface kInterface{u"ITest", &kIidTest, kMembers};
constexpr Dispatcher kDispatcher{kInterface};

// Implements ITest on the heap with its own reference count. Constructor and destructor are
// private, so instances come from make() and go away through Release.
class TestObject final : public ITest {
  public:
    // The count starts at 1 and adopt takes over that reference without adding another; an extra
    // AddRef here would leak each object.
    static ComPtr<TestObject> make() { return ComPtr<TestObject>::adopt(new TestObject); }
    ULONG refs() const { return refs_; }
    IDispatch* dispatch() { return this; }

    // Gives the same pointer for all three interfaces. For a by-reference object the dispatcher
    // therefore finds the queried pointer equal to the caller's and passes the caller's variable
    // straight through.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IDispatch && riid != kIidTest) return E_NOINTERFACE;
        *ppv = static_cast<ITest*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        // The new count is kept in a local because refs_ is gone once the object has deleted
        // itself.
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT GetTypeInfoCount(UINT* n) override { return kDispatcher.GetTypeInfoCount(n); }
    HRESULT GetTypeInfo(UINT i, LCID lcid, ITypeInfo** out) override {
        return kDispatcher.GetTypeInfo(i, lcid, out);
    }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                          DISPID* ids) override {
        return kDispatcher.GetIDsOfNames(riid, names, count, lcid, ids);
    }
    HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* excep, UINT* arg_err) override {
        // The explicit ITest* fixes which pointer becomes the void* that as_test turns back.
        return kDispatcher.Invoke(static_cast<ITest*>(this), id, riid, lcid, flags, params, result,
                                  excep, arg_err);
    }

    // Hands out a new copy that the caller frees, so name_ stays with the object.
    HRESULT get_Name(BSTR* value) override {
        *value = Bstr(name_.view()).detach();
        return S_OK;
    }
    HRESULT put_Name(BSTR value) override {
        // The argument is only borrowed for the call and the dispatcher frees its coerced copy
        // afterwards, so the text is copied.
        name_ = Bstr(bstr_view(value));
        return S_OK;
    }
    HRESULT get_Flag(VARIANT_BOOL* value) override {
        *value = flag_;
        return S_OK;
    }
    HRESULT put_Flag(VARIANT_BOOL value) override {
        flag_ = value;
        return S_OK;
    }
    HRESULT get_Count(SHORT* value) override {
        *value = count_;
        return S_OK;
    }
    HRESULT put_Count(SHORT value) override {
        count_ = value;
        return S_OK;
    }
    HRESULT Decorate(BSTR* first, BSTR* second) override {
        // Takes ownership of both old strings, which are freed when the method ends. The detached
        // new strings then belong to whoever owns the two pointers: "a" and "b" become "<a>" and
        // "b!".
        Bstr a = Bstr::adopt(*first), b = Bstr::adopt(*second);
        *first = Bstr(u"<" + a.str() + u">").detach();
        *second = Bstr(b.str() + u"!").detach();
        return S_OK;
    }
    // Follows the rule for an in/out object: the old target's reference is released and the slot
    // ends up owning one on `source`. With counts 3 and 4 the total is 7.
    HRESULT Take(ITest* source, ITest** target, SHORT* total) override {
        SHORT sum = 0, c = 0;
        if (source) {
            source->get_Count(&c);
            sum = static_cast<SHORT>(sum + c);
        }
        // The pointer to the slot is always given, but the slot may hold null, for instance when
        // the optional target was omitted.
        if (*target) {
            (*target)->get_Count(&c);
            sum = static_cast<SHORT>(sum + c);
            (*target)->Release();
        }
        *target = source;
        // `source` is borrowed from the caller, so the reference now kept in *target has to be
        // added.
        if (source) source->AddRef();
        *total = sum;
        return S_OK;
    }
    HRESULT Greet(BSTR name, VARIANT greeting, BSTR* text) override {
        // VT_ERROR is the form in which the dispatcher passes an omitted argument. A greeting of
        // any other type than text shows up as "?" in the result.
        std::u16string g = greeting.vt == VT_ERROR  ? u"Hello"
                           : greeting.vt == VT_BSTR ? std::u16string(bstr_view(greeting.bstrVal))
                                                    : u"?";
        *text = Bstr(g + u", " + std::u16string(bstr_view(name))).detach();
        return S_OK;
    }
    HRESULT Fail(LONG code) override {
        // guard turns the Error into the returned HRESULT and leaves the description and source as
        // the thread's error info, where the dispatcher picks them up for EXCEPINFO.
        return guard(u"Test.Object", [&] { throw Error(code, u"boom"); });
    }

  private:
    TestObject() = default;
    ~TestObject() = default;
    // Starts at the one reference that make() adopts.
    ULONG refs_ = 1;
    Bstr name_;
    VARIANT_BOOL flag_ = VARIANT_FALSE;
    SHORT count_ = 0;
};

// An object that answers IDispatch but is no ITest itself; given an inner
// object, it answers ITest with that one (another pointer, as a tear-off would).
class Plain final : public IDispatch {
  public:
    // Without an inner object this one can't be passed as an ITest at all; with one, it owns a
    // reference to it for as long as it lives.
    static ComPtr<Plain> make(ComPtr<TestObject> inner = {}) {
        auto* p = new Plain;
        p->inner_ = std::move(inner);
        return ComPtr<Plain>::adopt(p);
    }
    ULONG refs() const { return refs_; }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Answers with the inner object's pointer and adds the reference there, not here. This is
        // the case in which the dispatcher can't pass the caller's pointer through and has to work
        // on a local one.
        if (riid == kIidTest && inner_) return inner_->QueryInterface(riid, ppv);
        // Without an inner object, a query for ITest ends here with E_NOINTERFACE, which Invoke
        // reports as a type mismatch.
        if (riid != IID_IUnknown && riid != IID_IDispatch) return E_NOINTERFACE;
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    // The dispatch methods are stubs: objects of this class are only passed as arguments, where
    // QueryInterface and the reference count matter.
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

  private:
    Plain() = default;
    ~Plain() = default;
    ULONG refs_ = 1;
    ComPtr<TestObject> inner_;
};

// ---- Helpers --------------------------------------------------------------------------

constexpr UINT kUnset = 0xDEADBEEF;

// Points at the caller's storage without owning it. A null `p` is allowed and is used to check
// that Invoke refuses it.
Variant byref(VARTYPE type, void* p) {
    Variant v;
    v.get().vt = VT_BYREF | type;
    v.get().byref = p;
    return v;
}
// Only for types that Invoke refuses by their tag, since no value is set.
Variant of_type(VARTYPE type) {  // a variant of any vt holding nothing
    Variant v;
    v.get().vt = type;
    return v;
}

// One Invoke call: `args` in rgvarg order (the last argument first, named ones first of all).
struct Call {
    HRESULT hr = S_OK;
    Variant result;
    // Starts at a value that is no possible index, so a test can tell an untouched argument index
    // from index 0.
    UINT arg_err = kUnset;
};

// Takes the arguments as an lvalue so a test can look at them after the call. `named` holds the
// DISPIDs for the first entries of `args`, in the same order.
Call invoke(IDispatch* object, DISPID id, WORD flags, std::vector<Variant>& args,
            std::vector<DISPID> named = {}, EXCEPINFO* excep = nullptr) {
    std::vector<VARIANT> rgvarg;
    rgvarg.reserve(args.size());
    // Plain struct copies: the Variants stay the owners and the copies are never cleared, so no
    // string or object is freed twice.
    for (Variant& a : args) rgvarg.push_back(a.get());  // borrowed
    DISPPARAMS dp{rgvarg.data(), named.data(), static_cast<UINT>(rgvarg.size()),
                  static_cast<UINT>(named.size())};
    Call c;
    c.hr =
        object->Invoke(id, IID_NULL, LOCALE_EN_US, flags, &dp, c.result.put(), excep, &c.arg_err);
    return c;
}

// For argument lists made on the spot. Inside the body `args` is an lvalue, so this calls the
// overload above and not itself.
Call invoke(IDispatch* object, DISPID id, WORD flags, std::vector<Variant>&& args,
            std::vector<DISPID> named = {}, EXCEPINFO* excep = nullptr) {
    return invoke(object, id, flags, args, std::move(named), excep);
}

// The elements of an initializer_list are const and can't be moved from, so the list carries
// functions and each Variant is made when the vector is filled.
std::vector<Variant> values(std::initializer_list<std::function<Variant()>> makers) {
    std::vector<Variant> v;
    for (const auto& m : makers) v.push_back(m());
    return v;
}

class DispatchTest : public ::testing::Test {
  protected:
    // Each test gets a fresh object and holds its only reference, so a count other than 1 at the
    // end shows a leak or a release too many.
    ComPtr<TestObject> object = TestObject::make();
    IDispatch* disp() { return object->dispatch(); }
};

// ---- GetIDsOfNames -------------------------------------------------------------------

TEST_F(DispatchTest, GetIDsOfNamesMatchesCaseInsensitivelyWithParameterNames) {
    struct Case {
        const char* name;
        std::vector<std::u16string> names;
        HRESULT hr;
        // The first id is the member's DISPID, the others are parameter positions. An unknown
        // parameter doesn't stop the rest: "third" stays DISPID_UNKNOWN while "first" after it
        // still gets 0. An unknown member leaves them all unknown.
        std::vector<DISPID> ids;
    };
    const Case cases[] = {
        {"exact", {u"Count"}, S_OK, {kCount}},
        {"upper case", {u"COUNT"}, S_OK, {kCount}},
        {"lower case method", {u"decorate"}, S_OK, {kDecorate}},
        {"parameters in any order", {u"DECORATE", u"Second", u"first"}, S_OK, {kDecorate, 1, 0}},
        {"put value name", {u"name", u"RHS"}, S_OK, {kName, 0}},
        {"unknown member",
         {u"Nope", u"first"},
         DISP_E_UNKNOWNNAME,
         {DISPID_UNKNOWN, DISPID_UNKNOWN}},
        {"unknown parameter",
         {u"Decorate", u"third", u"first"},
         DISP_E_UNKNOWNNAME,
         {kDecorate, DISPID_UNKNOWN, 0}},
        {"parameter of another member",
         {u"Greet", u"first"},
         DISP_E_UNKNOWNNAME,
         {kGreet, DISPID_UNKNOWN}},
        {"non-ASCII letters do not fold", {u"Cöunt"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The names are passed as non-const pointers, so they come from a copy. `storage` must not
        // change size once the pointers have been taken.
        std::vector<std::u16string> storage = c.names;
        std::vector<LPOLESTR> names;
        names.reserve(storage.size());
        for (auto& s : storage) names.push_back(s.data());
        // Filled with a number that no row expects, so an id that the call leaves unwritten makes
        // the comparison fail.
        std::vector<DISPID> ids(names.size(), 12345);
        EXPECT_EQ(disp()->GetIDsOfNames(IID_NULL, names.data(), static_cast<UINT>(names.size()),
                                        LOCALE_EN_US, ids.data()),
                  c.hr);
        EXPECT_EQ(ids, c.ids);
    }
}

TEST_F(DispatchTest, GetIDsOfNamesRejectsBadArguments) {
    std::u16string name = u"Count";
    LPOLESTR names[] = {name.data()};
    DISPID id = 0;
    EXPECT_EQ(disp()->GetIDsOfNames(kIidTest, names, 1, 0, &id), DISP_E_UNKNOWNINTERFACE);
    EXPECT_EQ(disp()->GetIDsOfNames(IID_NULL, names, 1, 0, nullptr), E_POINTER);
    EXPECT_EQ(disp()->GetIDsOfNames(IID_NULL, nullptr, 1, 0, &id), E_INVALIDARG);
    LPOLESTR null_name[] = {nullptr};
    // A null name is reported as unknown rather than as a bad argument, and the id, 0 until here,
    // is overwritten with DISPID_UNKNOWN.
    EXPECT_EQ(disp()->GetIDsOfNames(IID_NULL, null_name, 1, 0, &id), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(id, DISPID_UNKNOWN);
}

// ---- Invoke: errors --------------------------------------------------------------------

TEST_F(DispatchTest, InvokeReportsEachErrorWithTheArgumentIndex) {
    // Has no inner object, so its query for ITest fails.
    ComPtr<Plain> plain = Plain::make();
    IDispatch* plain_ptr = plain.get();
    BSTR* null_bstr_ref = nullptr;
    struct Case {
        const char* name;
        DISPID id;
        WORD flags;
        // A function instead of a list, because the rows are const and the arguments are made anew
        // when the row runs.
        std::function<std::vector<Variant>()> args;  // rgvarg order
        std::vector<DISPID> named;
        HRESULT hr;
        // The position in rgvarg, not the parameter number. It stays kUnset when no single
        // argument is at fault, as with a wrong count or an unknown member.
        UINT arg_err;
    };
    const std::vector<DISPID> put{DISPID_PROPERTYPUT};
    const auto none = [] { return std::vector<Variant>{}; };
    // The rows follow the order in which Invoke works: choosing the member, laying out the
    // arguments, coercing each one, then the call itself. Of the HRESULTs a slot returns, those of
    // the form 0x8002xxxx come back unchanged; other failures become DISP_E_EXCEPTION.
    const Case cases[] = {
        {"unknown id", 99, DISPATCH_METHOD, none, {}, DISP_E_MEMBERNOTFOUND, kUnset},
        {"property called as a method",
         kCount,
         DISPATCH_METHOD,
         none,
         {},
         DISP_E_MEMBERNOTFOUND,
         kUnset},
        {"method read as a property",
         kDecorate,
         DISPATCH_PROPERTYGET,
         none,
         {},
         DISP_E_MEMBERNOTFOUND,
         kUnset},
        {"no flags", kCount, 0, none, {}, DISP_E_MEMBERNOTFOUND, kUnset},
        {"putref of a value property", kCount, DISPATCH_PROPERTYPUTREF,
         [] { return values({[] { return Variant::from_i2(1); }}); }, put, DISP_E_MEMBERNOTFOUND,
         kUnset},
        {"too few arguments",
         kDecorate,
         DISPATCH_METHOD,
         [] { return values({[] { return Variant::from(u"a"); }}); },
         {},
         DISP_E_BADPARAMCOUNT,
         kUnset},
        {"too many arguments",
         kGreet,
         DISPATCH_METHOD,
         [] {
             // Three positional arguments for two parameters: the count is refused before any
             // argument is looked at.
             return values({[] { return Variant::from(u"a"); }, [] { return Variant::from(u"b"); },
                            [] { return Variant::from(u"c"); }});
         },
         {},
         DISP_E_BADPARAMCOUNT,
         kUnset},
        {"argument to a get",
         kCount,
         DISPATCH_PROPERTYGET,
         [] { return values({[] { return Variant::from_i2(1); }}); },
         {},
         DISP_E_BADPARAMCOUNT,
         kUnset},
        {"put without named argument",
         kCount,
         DISPATCH_PROPERTYPUT,
         [] { return values({[] { return Variant::from_i2(1); }}); },
         {},
         DISP_E_PARAMNOTFOUND,
         kUnset},
        {"put with another named argument",
         kCount,
         DISPATCH_PROPERTYPUT,
         [] { return values({[] { return Variant::from_i2(1); }}); },
         {0},
         DISP_E_PARAMNOTFOUND,
         kUnset},
        {"put with an extra named argument",
         kCount,
         DISPATCH_PROPERTYPUT,
         [] {
             // The put value itself is in order here. A put accepts no named argument besides it,
             // so the second one fails the call.
             return values(
                 {[] { return Variant::from_i2(1); }, [] { return Variant::from_i2(2); }});
         },
         {DISPID_PROPERTYPUT, 0},
         DISP_E_NONAMEDARGS,
         kUnset},
        {"put value not a number", kCount, DISPATCH_PROPERTYPUT,
         [] { return values({[] { return Variant::from(u"abc"); }}); }, put, DISP_E_TYPEMISMATCH,
         0},
        {"put value out of range", kCount, DISPATCH_PROPERTYPUT,
         [] { return values({[] { return Variant::from_i4(40000); }}); }, put, DISP_E_OVERFLOW, 0},
        {"Null for a string, index reversed",
         kGreet,
         DISPATCH_METHOD,
         [] {
             // `name` is parameter 0 but comes last in rgvarg, so the Null is reported at index 1.
             return values({[] { return Variant::from(u"Hi"); }, [] { return Variant::null(); }});
         },
         {},
         DISP_E_TYPEMISMATCH,
         1},
        {"required parameter omitted",
         kGreet,
         DISPATCH_METHOD,
         [] {
             // The argument is present but marked as missing, so its index can be reported. In the
             // next row nothing was passed for the parameter, and the index stays unset.
             return values(
                 {[] { return Variant::from(u"Hi"); }, [] { return Variant::omitted(); }});
         },
         {},
         DISP_E_PARAMNOTOPTIONAL,
         1},
        {"required parameter left out around a named one",
         kGreet,
         DISPATCH_METHOD,
         [] { return values({[] { return Variant::from(u"Hi"); }}); },
         {1},
         DISP_E_PARAMNOTOPTIONAL,
         kUnset},
        {"named index out of range",
         kGreet,
         DISPATCH_METHOD,
         [] {
             // Greet has parameters 0 and 1, so the name 5 fits none. The reported index is that
             // of the named argument, which comes first in rgvarg.
             return values(
                 {[] { return Variant::from(u"Hi"); }, [] { return Variant::from(u"Ann"); }});
         },
         {5},
         DISP_E_PARAMNOTFOUND,
         0},
        {"named parameter also given by position",
         kGreet,
         DISPATCH_METHOD,
         [] {
             // "Ann" is positional and fills parameter 0 first; the name 0 for "Hi" then finds the
             // slot taken.
             return values(
                 {[] { return Variant::from(u"Hi"); }, [] { return Variant::from(u"Ann"); }});
         },
         {0},
         DISP_E_PARAMNOTFOUND,
         0},
        {"object of another interface",
         kTake,
         DISPATCH_METHOD,
         [&] { return values({[&] { return Variant::from_dispatch(plain_ptr); }}); },
         {},
         DISP_E_TYPEMISMATCH,
         0},
        {"Null for an object",
         kTake,
         DISPATCH_METHOD,
         [] { return values({[] { return Variant::null(); }}); },
         {},
         DISP_E_TYPEMISMATCH,
         0},
        {"text for an object",
         kTake,
         DISPATCH_METHOD,
         [] { return values({[] { return Variant::from(u"x"); }}); },
         {},
         DISP_E_TYPEMISMATCH,
         0},
        {"by-reference object of another interface",
         kTake,
         DISPATCH_METHOD,
         [&] {
             // The null source is accepted. The target is a valid object, but its query for ITest
             // fails, so Take never sees a pointer of the wrong interface.
             return values({[&] { return byref(VT_DISPATCH, &plain_ptr); },
                            [] { return Variant::from_dispatch(nullptr); }});
         },
         {},
         DISP_E_TYPEMISMATCH,
         0},
        {"by-reference string with a null pointer",
         kDecorate,
         DISPATCH_METHOD,
         [&] {
             // The reference has the declared type but points nowhere; Invoke refuses it before
             // anything is read through it.
             return values({[&] { return byref(VT_BSTR, null_bstr_ref); },
                            [] { return Variant::from(u"a"); }});
         },
         {},
         DISP_E_TYPEMISMATCH,
         0},
        {"by-reference variant with a null pointer",
         kGreet,
         DISPATCH_METHOD,
         [] { return values({[] { return byref(VT_VARIANT, nullptr); }}); },
         {},
         DISP_E_TYPEMISMATCH,
         0},
        {"unknown VARTYPE",
         kGreet,
         DISPATCH_METHOD,
         [] { return values({[] { return of_type(0x7F); }}); },
         {},
         DISP_E_BADVARTYPE,
         0},
        {"array",
         kGreet,
         DISPATCH_METHOD,
         [] { return values({[] { return of_type(VT_ARRAY | VT_I4); }}); },
         {},
         DISP_E_BADVARTYPE,
         0},
        {"slot returns a dispatch error",
         kFail,
         DISPATCH_METHOD,
         [] { return values({[] { return Variant::from_i4(DISP_E_BADINDEX); }}); },
         {},
         DISP_E_BADINDEX,
         kUnset},
        {"thunk throws bad_alloc",
         kThrow,
         DISPATCH_METHOD,
         [] { return values({[] { return Variant::from_i4(2); }}); },
         {},
         E_OUTOFMEMORY,
         kUnset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Variant> args = c.args();
        Call r = invoke(disp(), c.id, c.flags, args, c.named);
        EXPECT_EQ(r.hr, c.hr);
        EXPECT_EQ(r.arg_err, c.arg_err);
        // A failed call leaves the caller's result Empty, even where a thunk had already started.
        EXPECT_EQ(r.result.vt(), VT_EMPTY);
    }
    // Rows that failed after some arguments had been coerced must have given back every reference
    // taken on the way.
    EXPECT_EQ(object->refs(), 1u);
    EXPECT_EQ(plain->refs(), 1u);
}

TEST_F(DispatchTest, InvokeRejectsMalformedParameterBlocks) {
    VARIANT arg;
    VariantInit(&arg);
    // Only the tag is set. No row gets as far as reading the value.
    arg.vt = VT_I2;
    DISPID put = DISPID_PROPERTYPUT;
    struct Case {
        const char* name;
        DISPID id;
        WORD flags;
        DISPPARAMS* dp;
        IID riid;
        HRESULT hr;
    };
    // The fields are the argument array, the named ids, the argument count and the named count.
    // The first three blocks break one rule each; `fine` is well formed, so only the wrong riid
    // can refuse it.
    DISPPARAMS null_args{nullptr, nullptr, 1, 0};
    DISPPARAMS named_over{&arg, &put, 1, 2};
    DISPPARAMS null_named{&arg, nullptr, 1, 1};
    DISPPARAMS fine{&arg, &put, 1, 1};
    // A null DISPPARAMS counts as an empty argument list. A get succeeds with it, a method with
    // required parameters reports a bad count, and a put reports its missing value.
    const Case cases[] = {
        {"rgvarg null with arguments", kCount, DISPATCH_PROPERTYPUT, &null_args, IID_NULL,
         E_INVALIDARG},
        {"more named arguments than arguments", kCount, DISPATCH_PROPERTYPUT, &named_over, IID_NULL,
         E_INVALIDARG},
        {"rgdispidNamedArgs null", kCount, DISPATCH_PROPERTYPUT, &null_named, IID_NULL,
         E_INVALIDARG},
        {"riid not IID_NULL", kCount, DISPATCH_PROPERTYPUT, &fine, kIidTest,
         DISP_E_UNKNOWNINTERFACE},
        {"no DISPPARAMS for a method with parameters", kDecorate, DISPATCH_METHOD, nullptr,
         IID_NULL, DISP_E_BADPARAMCOUNT},
        {"no DISPPARAMS for a put", kCount, DISPATCH_PROPERTYPUT, nullptr, IID_NULL,
         DISP_E_PARAMNOTFOUND},
        {"no DISPPARAMS for a get", kCount, DISPATCH_PROPERTYGET, nullptr, IID_NULL, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Variant result;
        // The EXCEPINFO and argument index pointers are null here, which Invoke has to tolerate on
        // these paths.
        EXPECT_EQ(disp()->Invoke(c.id, c.riid, 0, c.flags, c.dp, result.put(), nullptr, nullptr),
                  c.hr);
    }
}

TEST_F(DispatchTest, FailedSlotGivesExceptionWithErrorInfo) {
    EXCEPINFO ex{};
    Call r = invoke(disp(), kFail, DISPATCH_METHOD,
                    values({[] { return Variant::from_i4(E_ACCESSDENIED); }}), {}, &ex);
    // The strings in EXCEPINFO belong to the caller, so they are adopted at once and freed even if
    // a check fails.
    Bstr source = Bstr::adopt(ex.bstrSource), description = Bstr::adopt(ex.bstrDescription),
         help = Bstr::adopt(ex.bstrHelpFile);
    EXPECT_EQ(r.hr, DISP_E_EXCEPTION);
    EXPECT_EQ(ex.wCode, 0);
    // The slot's own failure code moves to scode, because Invoke itself returns DISP_E_EXCEPTION.
    EXPECT_EQ(ex.scode, E_ACCESSDENIED);
    // The source recorded with the error wins; the interface name is used only when the error info
    // names no source.
    EXPECT_EQ(source.str(), u"Test.Object");
    EXPECT_EQ(description.str(), u"boom");
    EXPECT_EQ(ex.pfnDeferredFillIn, nullptr);

    // Without EXCEPINFO the error info stays with the thread.
    r = invoke(disp(), kFail, DISPATCH_METHOD, values({[] { return Variant::from_i4(E_FAIL); }}));
    EXPECT_EQ(r.hr, DISP_E_EXCEPTION);
    ComPtr<IErrorInfo> info;
    // Invoke takes the error info off the thread to read it and puts it back, so it is still there
    // for this call. GetErrorInfo removes it again, and nothing is left for later tests.
    ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
    Bstr text;
    info->GetDescription(text.put());
    EXPECT_EQ(text.str(), u"boom");
}

TEST_F(DispatchTest, ThunkThrowingAnErrorGivesException) {
    EXCEPINFO ex{};
    Call r = invoke(disp(), kThrow, DISPATCH_METHOD, values({[] { return Variant::from_i4(1); }}),
                    {}, &ex);
    Bstr source = Bstr::adopt(ex.bstrSource), description = Bstr::adopt(ex.bstrDescription);
    EXPECT_EQ(r.hr, DISP_E_EXCEPTION);
    EXPECT_EQ(ex.scode, E_ACCESSDENIED);
    // The source and text come from the Error thrown in the thunk, even though no slot of the
    // object was called.
    EXPECT_EQ(source.str(), u"Thunk");
    EXPECT_EQ(description.str(), u"thrown");
    // Clears whatever error info the thread may still hold, so later tests don't pick it up.
    SetErrorInfo(0, nullptr);
}

// ---- Invoke: properties --------------------------------------------------------------

TEST_F(DispatchTest, PropertiesPutAndGetWithCoercion) {
    // The by-reference rows point at these three variables, so they have to live until the loop is
    // done.
    BSTR text = SysAllocString(u"by reference");
    VARIANT_BOOL flag = VARIANT_TRUE;
    Variant inner = Variant::from_bool(true);
    struct Case {
        const char* name;
        DISPID id;
        // A member answers if any one of the flags fits it. The Count put therefore works with
        // PROPERTYPUT and PROPERTYPUTREF together, though PROPERTYPUTREF alone finds nothing for a
        // value property.
        WORD put_flags;
        std::function<Variant()> value;
        // Some rows read with METHOD and PROPERTYGET combined; the METHOD bit simply matches no
        // row of a property.
        WORD get_flags;
        std::function<void(const Variant&)> check;
    };
    const Case cases[] = {
        {"string", kName, DISPATCH_PROPERTYPUT, [] { return Variant::from(u"Ann"); },
         DISPATCH_PROPERTYGET,
         [](const Variant& v) {
             // An ASSERT in a lambda leaves only the lambda. Here it keeps bstrVal from being read
             // from a variant of another type.
             ASSERT_EQ(v.vt(), VT_BSTR);
             EXPECT_EQ(bstr_view(v.get().bstrVal), u"Ann");
         }},
        {"string by reference is read through", kName, DISPATCH_PROPERTYPUT,
         [&] { return byref(VT_BSTR, &text); }, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
         [](const Variant& v) {
             ASSERT_EQ(v.vt(), VT_BSTR);
             EXPECT_EQ(bstr_view(v.get().bstrVal), u"by reference");
         }},
        {"number to string", kName, DISPATCH_PROPERTYPUT, [] { return Variant::from_i4(42); },
         DISPATCH_PROPERTYGET,
         [](const Variant& v) {
             ASSERT_EQ(v.vt(), VT_BSTR);
             EXPECT_EQ(bstr_view(v.get().bstrVal), u"42");
         }},
        {"boolean by reference", kFlag, DISPATCH_PROPERTYPUT, [&] { return byref(VT_BOOL, &flag); },
         DISPATCH_PROPERTYGET,
         [](const Variant& v) {
             ASSERT_EQ(v.vt(), VT_BOOL);
             EXPECT_EQ(v.get().boolVal, VARIANT_TRUE);
         }},
        {"boolean inside a variant by reference", kFlag, DISPATCH_PROPERTYPUT,
         [&] { return byref(VT_VARIANT, &inner.get()); }, DISPATCH_PROPERTYGET,
         [](const Variant& v) {
             // The value sits behind two steps, the reference to the variant and the boolean
             // inside it; the put has to store the plain boolean.
             ASSERT_EQ(v.vt(), VT_BOOL);
             EXPECT_EQ(v.get().boolVal, VARIANT_TRUE);
         }},
        {"text to a 16-bit integer", kCount, DISPATCH_PROPERTYPUT,
         [] { return Variant::from(u"12"); }, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
         [](const Variant& v) {
             ASSERT_EQ(v.vt(), VT_I2);
             EXPECT_EQ(v.get().iVal, 12);
         }},
        {"double to a 16-bit integer", kCount, DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF,
         [] { return Variant::from_r8(-7.0); }, DISPATCH_PROPERTYGET,
         [](const Variant& v) {
             ASSERT_EQ(v.vt(), VT_I2);
             EXPECT_EQ(v.get().iVal, -7);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row puts its value and reads it back with a get, so the check sees what the object
        // stored after coercion.
        Call put = invoke(disp(), c.id, c.put_flags, values({c.value}), {DISPID_PROPERTYPUT});
        ASSERT_EQ(put.hr, S_OK);
        EXPECT_EQ(put.result.vt(), VT_EMPTY);
        Call get = invoke(disp(), c.id, c.get_flags, {});
        ASSERT_EQ(get.hr, S_OK);
        c.check(get.result);
    }
    // The put copied the string behind the reference; the caller's own is neither changed nor
    // freed.
    EXPECT_EQ(bstr_view(text), u"by reference");
    SysFreeString(text);
}

TEST_F(DispatchTest, ResultIsDroppedWithoutResultVariant) {
    ASSERT_EQ(invoke(disp(), kName, DISPATCH_PROPERTYPUT,
                     values({[] { return Variant::from(u"x"); }}), {DISPID_PROPERTYPUT})
                  .hr,
              S_OK);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // The string that get_Name returns has nowhere to go and is freed with the call's own variant;
    // the call still counts as a success.
    EXPECT_EQ(
        disp()->Invoke(kName, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, nullptr, nullptr, nullptr),
        S_OK);
}

// ---- Invoke: by-reference strings ------------------------------------------------------

TEST_F(DispatchTest, ByReferenceStringsAreWrittenBackOnlyToCallerStorage) {
    // Decorate(first, second): first becomes "<first>", second becomes "second!".
    struct Case {
        const char* name;
        bool first_by_ref;       // VT_BYREF|VT_BSTR, else by value
        bool second_in_variant;  // VT_BYREF|VT_VARIANT holding a BSTR, else by value
        const char16_t* first_after;
        const char16_t* second_after;
    };
    const Case cases[] = {
        {"both by value: caller keeps its values", false, false, u"a", u"b"},
        {"by reference and inside a variant", true, true, u"<a>", u"b!"},
        {"by reference and by value", true, false, u"<a>", u"b"},
        {"by value and inside a variant", false, true, u"a", u"b!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A bare BSTR, because Decorate may free it and store another through its address. No
        // owning object may hold it during the call.
        BSTR first = Bstr(u"a").detach();  // the caller's variable
        Variant second = Variant::from(u"b");
        std::vector<Variant> args;
        // The second parameter is pushed first, since rgvarg runs from the last argument to the
        // first.
        args.push_back(c.second_in_variant ? byref(VT_VARIANT, &second.get())
                                           : Variant::copy_of(second.get()));
        args.push_back(c.first_by_ref ? byref(VT_BSTR, &first) : Variant::from(bstr_view(first)));
        Call r = invoke(disp(), kDecorate, DISPATCH_METHOD, args);
        // Adopted only after the call, when the pointer is final, and before the ASSERT, so it is
        // freed on an early return as well.
        const Bstr first_after = Bstr::adopt(first);
        ASSERT_EQ(r.hr, S_OK);
        EXPECT_EQ(first_after.view(), c.first_after);
        ASSERT_EQ(second.vt(), VT_BSTR);
        EXPECT_EQ(bstr_view(second.get().bstrVal), c.second_after);
        if (!c.first_by_ref) {
            // Decorate worked on a copy made by the call, so the caller's by-value argument still
            // holds a valid "a".
            EXPECT_EQ(bstr_view(args[1].get().bstrVal), u"a");
        }
    }
}

TEST_F(DispatchTest, ByReferenceParameterGivenAnotherTypeIsCoercedAndNotWrittenBack) {
    Variant number = Variant::from_i4(5);
    LONG n = 6;
    std::vector<Variant> args;
    // A LONG by reference can't stand in for a BSTR by reference. The dispatcher makes a text copy
    // of it, Decorate changes that copy, and the number stays 6. The variant holding 5 is treated
    // the same way.
    args.push_back(byref(VT_I4, &n));
    args.push_back(byref(VT_VARIANT, &number.get()));
    Call r = invoke(disp(), kDecorate, DISPATCH_METHOD, args);
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(number.vt(), VT_I4);
    EXPECT_EQ(number.get().lVal, 5);
    EXPECT_EQ(n, 6);
}

// ---- Invoke: object parameters --------------------------------------------------------

TEST_F(DispatchTest, ObjectParametersByValueAndByReference) {
    ComPtr<TestObject> source = TestObject::make();
    ComPtr<TestObject> held = TestObject::make();
    source->put_Count(3);
    held->put_Count(4);

    // Take(source, target): target by reference, replaced by source; result the sum.
    IDispatch* target = held.get();
    // Take releases what the target holds, so the variable needs a reference of its own; without
    // it `held` would lose the test's reference.
    target->AddRef();
    Call r = invoke(disp(), kTake, DISPATCH_METHOD,
                    values({[&] { return byref(VT_DISPATCH, &target); },
                            [&] { return Variant::from_dispatch(source.get()); }}));
    ASSERT_EQ(r.hr, S_OK);
    ASSERT_EQ(r.result.vt(), VT_I2);
    EXPECT_EQ(r.result.get().iVal, 7);
    EXPECT_EQ(target, static_cast<IDispatch*>(source.get()));  // the callee's write is seen
    // Take released the target's reference, and only the one in `held` is left.
    EXPECT_EQ(held->refs(), 1u);
    // One reference is the test's, the other now belongs to `target`; the reset below gives that
    // one back.
    EXPECT_EQ(source->refs(), 2u);
    ComPtr<IDispatch>::adopt(target).reset();

    // A by-reference object whose ITest is another pointer goes through a local
    // copy of that pointer: the callee sees an ITest, the caller's variable stays.
    ComPtr<Plain> facade = Plain::make(held);
    // Borrowed, with no AddRef: Take must release the local ITest pointer and not this variable's
    // object.
    IDispatch* facade_ptr = facade.get();
    r = invoke(disp(), kTake, DISPATCH_METHOD,
               values({[&] { return byref(VT_DISPATCH, &facade_ptr); },
                       [&] { return Variant::from_dispatch(source.get()); }}));
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.result.get().iVal, 7);
    EXPECT_EQ(facade_ptr, facade.get());
    EXPECT_EQ(facade->refs(), 1u);
    // The query added a reference to the inner object and Take released it, so the count is the
    // same as before the call.
    EXPECT_EQ(held->refs(), 2u);  // this test's and the facade's
    facade.reset();

    struct Case {
        const char* name;
        std::function<std::vector<Variant>()> args;
        SHORT total;
    };
    // Holds its own reference to `held`, which the last row makes Take release.
    Variant in_variant = Variant::from_dispatch(held.get());
    const Case cases[] = {
        {"optional target omitted",
         [&] { return values({[&] { return Variant::from_dispatch(source.get()); }}); }, 3},
        {"optional target passed as missing",
         [&] {
             return values({[] { return Variant::omitted(); },
                            [&] { return Variant::from_dispatch(source.get()); }});
         },
         3},
        {"target by value",
         [&] {
             // With the target by value, Take replaces a pointer local to the call. The caller's
             // variant keeps its object, and the new reference to `source` is released with the
             // local.
             return values({[&] { return Variant::from_dispatch(held.get()); },
                            [&] { return Variant::from_dispatch(source.get()); }});
         },
         7},
        {"source as IUnknown, target Empty",
         [&] {
             // An IUnknown argument is queried for ITest like any other object, and Empty counts
             // as a null object: 3 + 0 is 3.
             return values(
                 {[] { return Variant(); }, [&] { return Variant::from_unknown(source.get()); }});
         },
         3},
        {"null source", [] { return values({[] { return Variant::from_dispatch(nullptr); }}); }, 0},
        {"target inside a variant by reference",
         [&] {
             // The Empty source counts 0 and the target 4. The pointer leads into the variant
             // itself, so Take stores the null source there.
             return values(
                 {[&] { return byref(VT_VARIANT, &in_variant.get()); }, [] { return Variant(); }});
         },
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Call call = invoke(disp(), kTake, DISPATCH_METHOD, c.args());
        ASSERT_EQ(call.hr, S_OK);
        EXPECT_EQ(call.result.get().iVal, c.total);
    }
    // The variant's object was replaced by the null source through the pointer into it.
    EXPECT_EQ(in_variant.vt(), VT_DISPATCH);
    EXPECT_EQ(in_variant.get().pdispVal, nullptr);
    // The variant's reference is gone as well, and all counts are back at the test's own
    // references.
    EXPECT_EQ(held->refs(), 1u);
    EXPECT_EQ(source->refs(), 1u);
    EXPECT_EQ(object->refs(), 1u);
}

// ---- Invoke: optional and named arguments ----------------------------------------------

TEST_F(DispatchTest, OptionalAndNamedArguments) {
    struct Case {
        const char* name;
        std::function<std::vector<Variant>()> args;
        std::vector<DISPID> named;
        const char16_t* text;
    };
    Bstr by_ref_holder(u"Bo");
    // A borrowed copy of the pointer. `name` is a by-value parameter, so the call only reads
    // through the reference and by_ref_holder stays the owner.
    BSTR by_ref = by_ref_holder.get();
    const Case cases[] = {
        {"optional left out at the end",
         [] { return values({[] { return Variant::from(u"Ann"); }}); },
         {},
         u"Hello, Ann"},
        {"optional passed as missing",
         [] {
             return values(
                 {[] { return Variant::omitted(); }, [] { return Variant::from(u"Ann"); }});
         },
         {},
         u"Hello, Ann"},
        {"optional given",
         [] {
             return values(
                 {[] { return Variant::from(u"Hi"); }, [] { return Variant::from(u"Ann"); }});
         },
         {},
         u"Hi, Ann"},
        {"both named, in reverse",
         [] {
             // Named arguments pair with rgvarg from the front: id 0 gives "Ann" to `name` and id
             // 1 gives "Yo" to `greeting`.
             return values(
                 {[] { return Variant::from(u"Ann"); }, [] { return Variant::from(u"Yo"); }});
         },
         {0, 1},
         u"Yo, Ann"},
        {"one positional, one named",
         [] {
             // Named arguments come first in rgvarg. "Hey" goes to parameter 1 by name, and "Ann",
             // the last entry, is the first positional argument.
             return values(
                 {[] { return Variant::from(u"Hey"); }, [] { return Variant::from(u"Ann"); }});
         },
         {1},
         u"Hey, Ann"},
        {"by-value string given by reference",
         [&] { return values({[&] { return byref(VT_BSTR, &by_ref); }}); },
         {},
         u"Hello, Bo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Call r = invoke(disp(), kGreet, DISPATCH_METHOD, c.args(), c.named);
        ASSERT_EQ(r.hr, S_OK);
        ASSERT_EQ(r.result.vt(), VT_BSTR);
        EXPECT_EQ(bstr_view(r.result.get().bstrVal), c.text);
    }
}

// ---- Type information through the object ---------------------------------------------

TEST_F(DispatchTest, TypeInfoCountAndIndex) {
    UINT n = 0;
    EXPECT_EQ(disp()->GetTypeInfoCount(&n), S_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(disp()->GetTypeInfoCount(nullptr), E_POINTER);
    // A non-null dummy that is never dereferenced; it shows that the failing call resets the
    // pointer to null.
    ITypeInfo* ti = reinterpret_cast<ITypeInfo*>(1);
    EXPECT_EQ(disp()->GetTypeInfo(1, 0, &ti), DISP_E_BADINDEX);
    EXPECT_EQ(ti, nullptr);
    EXPECT_EQ(disp()->GetTypeInfo(0, 0, nullptr), E_POINTER);

    // Compared as a difference, so type information that other code keeps alive doesn't disturb
    // the check.
    const std::size_t before = live_type_infos();
    {
        // The inner scope releases the type information before the last count is taken.
        ComPtr<ITypeInfo> info;
        ASSERT_EQ(disp()->GetTypeInfo(0, 0, info.put()), S_OK);
        ASSERT_TRUE(info);
        EXPECT_EQ(live_type_infos(), before + 1);
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
        EXPECT_EQ(attr->guid, kIidTest);
        // Each table row counts as a function, so the get and the put of a property count
        // separately.
        EXPECT_EQ(attr->cFuncs, std::size(kMembers));
        // The attributes must go back to the ITypeInfo that handed them out, while it is still
        // alive.
        info->ReleaseTypeAttr(attr);
    }
    EXPECT_EQ(live_type_infos(), before);
}

TEST_F(DispatchTest, TypeInfoInvokeCallsTheInstance) {
    object->put_Count(9);
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(disp()->GetTypeInfo(0, 0, info.put()), S_OK);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    Variant result;
    UINT arg_err = kUnset;
    // The type information holds no instance either, so the object is passed in, again as an
    // ITest* because the same thunks receive it.
    ASSERT_EQ(info->Invoke(static_cast<ITest*>(object.get()), kCount, DISPATCH_PROPERTYGET, &none,
                           result.put(), nullptr, &arg_err),
              S_OK);
    ASSERT_EQ(result.vt(), VT_I2);
    EXPECT_EQ(result.get().iVal, 9);
    // Without an instance there is nothing to call, and the null is refused before any thunk runs.
    EXPECT_EQ(
        info->Invoke(nullptr, kCount, DISPATCH_PROPERTYGET, &none, result.put(), nullptr, &arg_err),
        E_INVALIDARG);
    EXPECT_EQ(info->Invoke(static_cast<ITest*>(object.get()), 77, DISPATCH_METHOD, &none,
                           result.put(), nullptr, &arg_err),
              DISP_E_MEMBERNOTFOUND);
}

}  // namespace
}  // namespace automation::dispatch
