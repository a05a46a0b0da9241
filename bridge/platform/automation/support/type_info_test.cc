#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation/dispatch.h"

namespace automation::dispatch {
namespace {

// A small library in the shape of a server's: a hidden dual interface with
// properties, by-reference strings, object parameters and results, an optional
// parameter, and one creatable class.
constexpr GUID kLibId = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb}};
constexpr IID kIid = {0x0a1b2c3d, 0x4e5f, 0x6071, {0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9}};
constexpr CLSID kClsid = {
    0xfedcba98, 0x7654, 0x3210, {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78}};
constexpr IID kIidRecords = {
    0x00000001, 0x0002, 0x0003, {0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b}};

constexpr Param kFlagValue[] = {{u"rhs", VT_BOOL}};
constexpr Param kLoginParams[] = {{u"user", VT_BSTR, Pass::by_reference},
                                  {u"password", VT_BSTR, Pass::by_reference}};
constexpr Param kPushParams[] = {
    {u"Customers", VT_DISPATCH, Pass::by_value, &kIidRecords, u"_Records"}};
constexpr Param kPushRefParams[] = {
    {u"rsStock", VT_DISPATCH, Pass::by_reference, &kIidRecords, u"_Records"}};
constexpr Param kFindParams[] = {{u"key", VT_I4},
                                 {u"fallback", VT_VARIANT, Pass::by_value, nullptr, {}, true}};
constexpr Param kAttachParams[] = {
    {u"object", VT_DISPATCH}, {u"raw", VT_UNKNOWN}, {u"scale", VT_R8}};

constexpr Member kMembers[] = {
    {u"loggedin", 0x40030000, Kind::property_get, {}, VT_BOOL},
    {u"loggedin", 0x40030000, Kind::property_put, kFlagValue},
    {u"Login", 0x60030000, Kind::method, kLoginParams, VT_BOOL, nullptr, nullptr, {}, u"Logs in"},
    {u"Push", 0x60030001, Kind::method, kPushParams, VT_I2},
    {u"PushRef", 0x60030002, Kind::method, kPushRefParams, VT_I2},
    {u"Fetch", 0x60030003, Kind::method, {}, VT_DISPATCH, nullptr, &kIidRecords, u"_Records"},
    {u"Find", 0x60030004, Kind::method, kFindParams, VT_VARIANT},
    {u"Attach", 0x60030005, Kind::method, kAttachParams},
    {u"Reset", 0x60030006, Kind::method},
};

constexpr Interface kInterface{
    u"_Test", &kIid, kMembers,
    TYPEFLAG_FHIDDEN | TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION,
    u"The test interface"};
constexpr CoClass kClass{u"Test", &kClsid, &kInterface, TYPEFLAG_FCANCREATE, u"Test \"class\""};

class TypeInfoTest : public ::testing::Test {
  protected:
    ComPtr<ITypeInfo> info = make_type_info(kInterface);
};

TEST_F(TypeInfoTest, AttributesDescribeTheDispatchView) {
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, kIid);
    EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
    EXPECT_EQ(attr->cFuncs, 9);
    EXPECT_EQ(attr->cVars, 0);
    EXPECT_EQ(attr->cImplTypes, 1);
    EXPECT_EQ(attr->cbSizeVft, (7 + 9) * 8);
    EXPECT_EQ(attr->wTypeFlags, TYPEFLAG_FHIDDEN | TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE |
                                    TYPEFLAG_FOLEAUTOMATION);
    EXPECT_EQ(attr->memidConstructor, -1);
    info->ReleaseTypeAttr(attr);
    EXPECT_EQ(info->GetTypeAttr(nullptr), E_POINTER);
}

TEST_F(TypeInfoTest, FunctionDescriptionsFollowTheTable) {
    struct ParamDesc {
        VARTYPE vt;
        VARTYPE pointee;  // VT_EMPTY unless vt is VT_PTR
        USHORT flags;
    };
    struct Case {
        UINT index;
        MEMBERID memid;
        INVOKEKIND invkind;
        SHORT params_opt;
        VARTYPE result;
        std::vector<ParamDesc> params;
    };
    constexpr USHORT in = PARAMFLAG_FIN, in_out = PARAMFLAG_FIN | PARAMFLAG_FOUT;
    const Case cases[] = {
        {0, 0x40030000, INVOKE_PROPERTYGET, 0, VT_BOOL, {}},
        {1, 0x40030000, INVOKE_PROPERTYPUT, 0, VT_VOID, {{VT_BOOL, VT_EMPTY, in}}},
        {2,
         0x60030000,
         INVOKE_FUNC,
         0,
         VT_BOOL,
         {{VT_PTR, VT_BSTR, in_out}, {VT_PTR, VT_BSTR, in_out}}},
        {3, 0x60030001, INVOKE_FUNC, 0, VT_I2, {{VT_DISPATCH, VT_EMPTY, in}}},
        {4, 0x60030002, INVOKE_FUNC, 0, VT_I2, {{VT_PTR, VT_DISPATCH, in_out}}},
        {5, 0x60030003, INVOKE_FUNC, 0, VT_DISPATCH, {}},
        {6,
         0x60030004,
         INVOKE_FUNC,
         1,
         VT_VARIANT,
         {{VT_I4, VT_EMPTY, in}, {VT_VARIANT, VT_EMPTY, PARAMFLAG_FIN | PARAMFLAG_FOPT}}},
        {7,
         0x60030005,
         INVOKE_FUNC,
         0,
         VT_VOID,
         {{VT_DISPATCH, VT_EMPTY, in}, {VT_UNKNOWN, VT_EMPTY, in}, {VT_R8, VT_EMPTY, in}}},
        {8, 0x60030006, INVOKE_FUNC, 0, VT_VOID, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        FUNCDESC* fd = nullptr;
        ASSERT_EQ(info->GetFuncDesc(c.index, &fd), S_OK);
        EXPECT_EQ(fd->memid, c.memid);
        EXPECT_EQ(fd->invkind, c.invkind);
        EXPECT_EQ(fd->funckind, FUNC_DISPATCH);
        EXPECT_EQ(fd->callconv, CC_STDCALL);
        EXPECT_EQ(fd->oVft, static_cast<SHORT>((7 + c.index) * 8));
        EXPECT_EQ(fd->cParamsOpt, c.params_opt);
        EXPECT_EQ(fd->elemdescFunc.tdesc.vt, c.result);
        ASSERT_EQ(fd->cParams, static_cast<SHORT>(c.params.size()));
        for (std::size_t i = 0; i < c.params.size(); ++i) {
            SCOPED_TRACE(i);
            const ELEMDESC& e = fd->lprgelemdescParam[i];
            EXPECT_EQ(e.tdesc.vt, c.params[i].vt);
            if (e.tdesc.vt == VT_PTR) {
                ASSERT_NE(e.tdesc.lptdesc, nullptr);
                EXPECT_EQ(e.tdesc.lptdesc->vt, c.params[i].pointee);
            }
            EXPECT_EQ(e.paramdesc.wParamFlags, c.params[i].flags);
        }
        info->ReleaseFuncDesc(fd);
    }
    FUNCDESC* fd = reinterpret_cast<FUNCDESC*>(1);
    EXPECT_EQ(info->GetFuncDesc(9, &fd), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(fd, nullptr);
}

TEST_F(TypeInfoTest, NamesAndDocumentation) {
    BSTR names[4] = {};
    UINT count = 0;
    ASSERT_EQ(info->GetNames(0x60030000, names, 4, &count), S_OK);
    ASSERT_EQ(count, 3u);
    std::vector<Bstr> owned;
    for (UINT i = 0; i < count; ++i) owned.push_back(Bstr::adopt(names[i]));
    EXPECT_EQ(owned[0].str(), u"Login");
    EXPECT_EQ(owned[1].str(), u"user");
    EXPECT_EQ(owned[2].str(), u"password");

    ASSERT_EQ(info->GetNames(0x60030000, names, 2, &count), S_OK);
    EXPECT_EQ(count, 2u);
    Bstr::adopt(names[0]).reset();
    Bstr::adopt(names[1]).reset();
    EXPECT_EQ(info->GetNames(0x12345, names, 4, &count), TYPE_E_ELEMENTNOTFOUND);

    std::u16string login = u"LOGIN", password = u"Password";
    LPOLESTR query[] = {login.data(), password.data()};
    MEMBERID ids[2] = {};
    EXPECT_EQ(info->GetIDsOfNames(query, 2, ids), S_OK);
    EXPECT_EQ(ids[0], 0x60030000);
    EXPECT_EQ(ids[1], 1);

    struct Case {
        MEMBERID memid;
        HRESULT hr;
        const char16_t* name;
        const char16_t* doc;
    };
    const Case cases[] = {
        {-1, S_OK, u"_Test", u"The test interface"},
        {0x60030000, S_OK, u"Login", u"Logs in"},
        {0x60030001, S_OK, u"Push", u""},
        {0x777, TYPE_E_ELEMENTNOTFOUND, u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.memid);
        Bstr name, doc;
        DWORD context = 1;
        EXPECT_EQ(info->GetDocumentation(c.memid, name.put(), doc.put(), &context, nullptr), c.hr);
        EXPECT_EQ(name.str(), c.name);
        EXPECT_EQ(doc.str(), c.doc);
        EXPECT_EQ(context, 0u);
    }
}

TEST_F(TypeInfoTest, ReferenceCountingAndInterfaces) {
    ComPtr<ITypeInfo> same = info.query<ITypeInfo>(IID_ITypeInfo);
    EXPECT_EQ(same.get(), info.get());
    EXPECT_TRUE(info.query<IUnknown>(IID_IUnknown));
    EXPECT_FALSE(info.query<IDispatch>(IID_IDispatch));
    const std::size_t live = live_type_infos();
    info->AddRef();
    EXPECT_EQ(info->Release(), 2u);  // this fixture's and `same`
    same.reset();
    info.reset();
    EXPECT_EQ(live_type_infos(), live - 1);
}

TEST(IdlTest, ListsTheLibraryInFull) {
    const Interface* interfaces[] = {&kInterface};
    const CoClass* classes[] = {&kClass};
    const TypeLibrary lib{u"TestLib", &kLibId, 1, 0, 0x409, interfaces, classes, u"Test library"};
    const std::string expected = R"([
    uuid(11111111-2222-3333-4455-66778899AABB),
    version(1.0),
    lcid(0x409),
    helpstring("Test library")
]
library TestLib
{
    importlib("stdole2.tlb");

    // Interfaces defined in this library
    interface _Test;
    // Interfaces defined in other libraries
    interface _Records;

    [
        uuid(0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9),
        helpstring("The test interface"),
        hidden,
        dual,
        nonextensible,
        oleautomation
    ]
    interface _Test : IDispatch {
        [id(0x40030000), propget] HRESULT loggedin([out, retval] VARIANT_BOOL* rhs);
        [id(0x40030000), propput] HRESULT loggedin([in] VARIANT_BOOL rhs);
        [id(0x60030000), helpstring("Logs in")] HRESULT Login([in, out] BSTR* user, [in, out] BSTR* password, [out, retval] VARIANT_BOOL* result);
        [id(0x60030001)] HRESULT Push([in] _Records* Customers, [out, retval] short* result);
        [id(0x60030002)] HRESULT PushRef([in, out] _Records** rsStock, [out, retval] short* result);
        [id(0x60030003)] HRESULT Fetch([out, retval] _Records** result);
        [id(0x60030004)] HRESULT Find([in] long key, [in, optional] VARIANT fallback, [out, retval] VARIANT* result);
        [id(0x60030005)] HRESULT Attach([in] IDispatch* object, [in] IUnknown* raw, [in] double scale);
        [id(0x60030006)] HRESULT Reset();
    };

    [
        uuid(FEDCBA98-7654-3210-0F1E-2D3C4B5A6978),
        helpstring("Test \"class\"")
    ]
    coclass Test {
        [default] interface _Test;
    };
};
)";
    EXPECT_EQ(to_idl(lib), expected);
}

TEST(IdlTest, ClassFlagsAndAnEmptyInterface) {
    static constexpr Interface bare{u"IBare", &kIid, {}, TYPEFLAG_FDUAL};
    static constexpr CoClass hidden{u"Hidden", &kClsid, &bare, TYPEFLAG_FHIDDEN};
    const Interface* interfaces[] = {&bare};
    const CoClass* classes[] = {&hidden};
    const TypeLibrary lib{u"Bare", &kLibId, 2, 5, 0, interfaces, classes};
    const std::string expected = R"([
    uuid(11111111-2222-3333-4455-66778899AABB),
    version(2.5),
    lcid(0x0)
]
library Bare
{
    importlib("stdole2.tlb");

    // Interfaces defined in this library
    interface IBare;

    [
        uuid(0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9),
        dual
    ]
    interface IBare : IDispatch {
    };

    [
        uuid(FEDCBA98-7654-3210-0F1E-2D3C4B5A6978),
        hidden,
        noncreatable
    ]
    coclass Hidden {
        [default] interface IBare;
    };
};
)";
    EXPECT_EQ(to_idl(lib), expected);
}

}  // namespace
}  // namespace automation::dispatch
