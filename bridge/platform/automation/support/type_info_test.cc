/*
 * These tests describe a small hand-written type library through the automation interfaces and
 * compare the answers with the tables it was built from. Constant tables of parameters, members,
 * interfaces and classes feed make_type_info, whose ITypeInfo the fixture holds; the tests then
 * walk from it to function descriptions, referenced interfaces and the containing library. Two
 * last tests pass libraries to to_idl and compare the whole text. The tables are shared, so a
 * change to one member shifts the indexes, offsets and text expected in several tests. Balanced
 * ownership is checked by comparing live_type_infos before and after.
 */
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
// No Interface object here carries this id or kIidSource. They appear only in parameters and a
// result, and so play the part of interfaces defined in other libraries.
constexpr IID kIidRecords = {
    0x00000001, 0x0002, 0x0003, {0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b}};
constexpr IID kIidSource = {
    0x0000000a, 0x000b, 0x000c, {0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14}};
constexpr IID kIidOther = {
    0x99999999, 0x8888, 0x7777, {0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0xff}};

constexpr Param kFlagValue[] = {{u"rhs", VT_BOOL}};
constexpr Param kLoginParams[] = {{u"user", VT_BSTR, Pass::by_reference},
                                  {u"password", VT_BSTR, Pass::by_reference}};
constexpr Param kPushParams[] = {
    {u"Customers", VT_DISPATCH, Pass::by_value, &kIidRecords, u"_Records"}};
constexpr Param kPushRefParams[] = {
    {u"rsStock", VT_DISPATCH, Pass::by_reference, &kIidRecords, u"_Records"}};
// The closing true makes fallback optional, which shows up later as PARAMFLAG_FOPT and a
// cParamsOpt of 1. The nullptr and {} before it only fill the places of the interface id and name.
constexpr Param kFindParams[] = {{u"key", VT_I4},
                                 {u"fallback", VT_VARIANT, Pass::by_value, nullptr, {}, true}};
// The first two objects name no interface and the third does, so one member covers both ways of
// describing an object. The double at the end has index 3, which makes 4 the first index out of
// range.
constexpr Param kAttachParams[] = {{u"object", VT_DISPATCH},
                                   {u"raw", VT_UNKNOWN},
                                   {u"source", VT_UNKNOWN, Pass::by_value, &kIidSource, u"ISource"},
                                   {u"scale", VT_R8}};

// Position in this table is the index given to GetFuncDesc and also decides the vtable slot, so
// new members belong at the end unless the expected values are renumbered. The two loggedin rows
// share one member id and differ only in kind: the getter is function 0, the setter function 1.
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

// The interface belongs to a library that lists it second, after one whose
// table does not name the library.
extern const TypeLibrary kLibrary;
// The interface points at its library and the library's list points back at it. The declaration
// above breaks that circle: a constant initializer may take the address of a static object that is
// defined later.
constexpr Interface kInterface{
    u"_Test",
    &kIid,
    kMembers,
    TYPEFLAG_FHIDDEN | TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION,
    u"The test interface",
    &kLibrary};
constexpr Interface kOther{u"_Other", &kIidOther, {}, TYPEFLAG_FDUAL, u"Another interface"};
constexpr CoClass kClass{u"Test", &kClsid, &kInterface, TYPEFLAG_FCANCREATE, u"Test \"class\""};
// The order is part of what is tested: kInterface comes second, so its index in the library is 1,
// which a result left at zero could not pass for.
constexpr const Interface* kLibraryInterfaces[] = {&kOther, &kInterface};
constexpr const CoClass* kLibraryClasses[] = {&kClass};
const TypeLibrary kLibrary{u"TestLib",      &kLibId,        2, 5, 0x409, kLibraryInterfaces,
                           kLibraryClasses, u"Test library"};

// The attributes of a type description, copied out.
TYPEATTR attributes_of(ITypeInfo* info) {
    // The description is lent by the type info and has to go back through ReleaseTypeAttr, so the
    // copy is taken first. The copy is shallow: its plain values stay usable, but pointers inside
    // it should not be followed after the release.
    TYPEATTR* attr = nullptr;
    EXPECT_EQ(info->GetTypeAttr(&attr), S_OK);
    if (!attr) return {};
    TYPEATTR copy = *attr;
    info->ReleaseTypeAttr(attr);
    return copy;
}

std::u16string name_of(ITypeInfo* info) {
    Bstr name;
    // MEMBERID_NIL asks about the type itself and not one of its members. The three null arguments
    // decline the other results.
    EXPECT_EQ(info->GetDocumentation(MEMBERID_NIL, name.put(), nullptr, nullptr, nullptr), S_OK);
    return name.str();
}

class TypeInfoTest : public ::testing::Test {
  protected:
    // The test framework builds a new fixture for each test, so every test starts with its own
    // description holding one reference.
    ComPtr<ITypeInfo> info = make_type_info(kInterface);
};

TEST_F(TypeInfoTest, AttributesDescribeTheDispatchView) {
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, kIid);
    EXPECT_EQ(attr->lcid, 0x409u);  // the library's
    EXPECT_EQ(attr->wMajorVerNum, 2);
    EXPECT_EQ(attr->wMinorVerNum, 5);
    EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
    EXPECT_EQ(attr->cFuncs, 9);
    EXPECT_EQ(attr->cVars, 0);
    EXPECT_EQ(attr->cImplTypes, 1);
    // Seven slots come first, three of IUnknown and four of IDispatch, then one for each of the
    // nine members, at 8 bytes a pointer: 16 * 8 = 128.
    EXPECT_EQ(attr->cbSizeVft, (7 + 9) * 8);
    EXPECT_EQ(attr->wTypeFlags, TYPEFLAG_FHIDDEN | TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE |
                                    TYPEFLAG_FOLEAUTOMATION);
    EXPECT_EQ(attr->memidConstructor, -1);
    info->ReleaseTypeAttr(attr);
    EXPECT_EQ(info->GetTypeAttr(nullptr), E_POINTER);
}

// A TYPEDESC as the chain of its VARTYPEs, down through the pointers; a
// user-defined type ends the chain with the name of the type it refers to.
struct Chain {
    // Holding the whole chain as one value lets a single comparison cover pointer depth, final
    // type and name. PushRef's parameter, for example, becomes VT_PTR, VT_PTR, VT_USERDEFINED with
    // the name _Records.
    std::vector<VARTYPE> vts;
    std::u16string name = {};
    bool operator==(const Chain&) const = default;
};

// The test framework finds this by its name and argument type and uses it in failure messages.
// Narrowing each character is enough because the names in the tables are plain ASCII.
void PrintTo(const Chain& c, std::ostream* os) {
    for (VARTYPE vt : c.vts) *os << vt << " ";
    for (char16_t ch : c.name) *os << static_cast<char>(ch);
}

Chain chain_of(ITypeInfo* info, const TYPEDESC& desc) {
    Chain c;
    const TYPEDESC* t = &desc;
    // The pointer and the type handle share storage in a TYPEDESC, so vt must be checked before
    // lptdesc is read. A VT_PTR that leads nowhere ends the loop and is recorded below as the last
    // element.
    for (; t->vt == VT_PTR && t->lptdesc; t = t->lptdesc) c.vts.push_back(VT_PTR);
    c.vts.push_back(t->vt);
    if (t->vt == VT_USERDEFINED) {
        ComPtr<ITypeInfo> ref;
        // A handle has meaning only for the type info that issued it, which is why info is passed
        // along with the description.
        EXPECT_EQ(info->GetRefTypeInfo(t->hreftype, ref.put()), S_OK);
        if (ref) c.name = name_of(ref.get());
    }
    return c;
}

TEST_F(TypeInfoTest, FunctionDescriptionsFollowTheTable) {
    struct ParamDesc {
        Chain type;
        USHORT flags;
    };
    struct Case {
        UINT index;
        MEMBERID memid;
        INVOKEKIND invkind;
        SHORT params_opt;
        Chain result;
        std::vector<ParamDesc> params;
    };
    // By-value parameters are expected as in only, and by-reference ones as both in and out, since
    // the callee can write through the pointer.
    constexpr USHORT in = PARAMFLAG_FIN, in_out = PARAMFLAG_FIN | PARAMFLAG_FOUT;
    const Chain records{{VT_PTR, VT_USERDEFINED}, u"_Records"};
    // Each row gives index, member id, kind, optional count, result chain and parameters. A member
    // without a result is expected to return VT_VOID, and so is the property setter, whose value
    // arrives as an ordinary parameter.
    const Case cases[] = {
        {0, 0x40030000, INVOKE_PROPERTYGET, 0, {{VT_BOOL}}, {}},
        {1, 0x40030000, INVOKE_PROPERTYPUT, 0, {{VT_VOID}}, {{{{VT_BOOL}}, in}}},
        {2,
         0x60030000,
         INVOKE_FUNC,
         0,
         {{VT_BOOL}},
         {{{{VT_PTR, VT_BSTR}}, in_out}, {{{VT_PTR, VT_BSTR}}, in_out}}},
        // Objects that name their interface point at it; by reference, one pointer more.
        {3, 0x60030001, INVOKE_FUNC, 0, {{VT_I2}}, {{records, in}}},
        {4,
         0x60030002,
         INVOKE_FUNC,
         0,
         {{VT_I2}},
         {{{{VT_PTR, VT_PTR, VT_USERDEFINED}, u"_Records"}, in_out}}},
        {5, 0x60030003, INVOKE_FUNC, 0, records, {}},
        {6,
         0x60030004,
         INVOKE_FUNC,
         1,
         {{VT_VARIANT}},
         {{{{VT_I4}}, in}, {{{VT_VARIANT}}, PARAMFLAG_FIN | PARAMFLAG_FOPT}}},
        // Objects of no named interface stay plain.
        {7,
         0x60030005,
         INVOKE_FUNC,
         0,
         {{VT_VOID}},
         {{{{VT_DISPATCH}}, in},
          {{{VT_UNKNOWN}}, in},
          {{{VT_PTR, VT_USERDEFINED}, u"ISource"}, in},
          {{{VT_R8}}, in}}},
        {8, 0x60030006, INVOKE_FUNC, 0, {{VT_VOID}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        FUNCDESC* fd = nullptr;
        // This has to stop the test on failure, because fd is dereferenced in the lines that
        // follow.
        ASSERT_EQ(info->GetFuncDesc(c.index, &fd), S_OK);
        EXPECT_EQ(fd->memid, c.memid);
        EXPECT_EQ(fd->invkind, c.invkind);
        EXPECT_EQ(fd->funckind, FUNC_DISPATCH);
        EXPECT_EQ(fd->callconv, CC_STDCALL);
        // The offset counts the seven inherited slots first: member 0 sits at 7 * 8 = 56 and
        // member 8 at 15 * 8 = 120.
        EXPECT_EQ(fd->oVft, static_cast<SHORT>((7 + c.index) * 8));
        EXPECT_EQ(fd->cParamsOpt, c.params_opt);
        EXPECT_EQ(chain_of(info.get(), fd->elemdescFunc.tdesc), c.result);
        // The loop below indexes the described parameters by the expected count, so a mismatch
        // must end the test before it reads past the array.
        ASSERT_EQ(fd->cParams, static_cast<SHORT>(c.params.size()));
        for (std::size_t i = 0; i < c.params.size(); ++i) {
            SCOPED_TRACE(i);
            const ELEMDESC& e = fd->lprgelemdescParam[i];
            EXPECT_EQ(chain_of(info.get(), e.tdesc), c.params[i].type);
            EXPECT_EQ(e.paramdesc.wParamFlags, c.params[i].flags);
        }
        info->ReleaseFuncDesc(fd);
    }
    // Starting from a non-null value shows that a failed call clears the output itself. Index 9 is
    // the first one past the nine members.
    FUNCDESC* fd = reinterpret_cast<FUNCDESC*>(1);
    EXPECT_EQ(info->GetFuncDesc(9, &fd), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(fd, nullptr);
}

// The user-defined type at the end of a description's pointers.
HREFTYPE href_in(const TYPEDESC& desc) {
    // Callers pass only descriptions that end in a user-defined type. Unlike chain_of, this walk
    // does not stop at a null pointer, so every VT_PTR on the way must lead to another
    // description.
    const TYPEDESC* t = &desc;
    while (t->vt == VT_PTR) t = t->lptdesc;
    EXPECT_EQ(t->vt, VT_USERDEFINED);
    return t->hreftype;
}

TEST_F(TypeInfoTest, ReferencedInterfacesHaveOneDescriptionEach) {
    const std::size_t live = live_type_infos();
    // Push's parameter, PushRef's parameter and Fetch's result name one
    // interface, and so one handle; Attach's third parameter another.
    std::vector<HREFTYPE> hrefs;
    // A parameter of -1 picks the member's result, any other value that parameter. The handles
    // land in the order Push, PushRef, Fetch, Attach, which the comparisons below rely on.
    for (const auto& [index, param] : {std::pair{3u, 0}, {4u, 0}, {5u, -1}, {7u, 2}}) {
        FUNCDESC* fd = nullptr;
        ASSERT_EQ(info->GetFuncDesc(index, &fd), S_OK);
        // The handle is a plain number, so it can be kept after its function description is
        // released.
        hrefs.push_back(
            href_in(param < 0 ? fd->elemdescFunc.tdesc : fd->lprgelemdescParam[param].tdesc));
        info->ReleaseFuncDesc(fd);
    }
    EXPECT_EQ(hrefs[0], hrefs[1]);
    EXPECT_EQ(hrefs[0], hrefs[2]);
    EXPECT_NE(hrefs[0], hrefs[3]);

    struct Case {
        HREFTYPE href;
        const char16_t* name;
        const IID* iid;
        TYPEKIND kind;
        WORD vft;
    };
    // The declared VARTYPE decides the kind. _Records is passed as VT_DISPATCH and gets the seven
    // IDispatch slots, 56 bytes; ISource is passed as VT_UNKNOWN and gets the three of IUnknown,
    // 24 bytes.
    for (const Case& c : {Case{hrefs[0], u"_Records", &kIidRecords, TKIND_DISPATCH, 7 * 8},
                          Case{hrefs[3], u"ISource", &kIidSource, TKIND_INTERFACE, 3 * 8}}) {
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        ComPtr<ITypeInfo> ref;
        ASSERT_EQ(info->GetRefTypeInfo(c.href, ref.put()), S_OK);
        EXPECT_EQ(name_of(ref.get()), c.name);
        const TYPEATTR attr = attributes_of(ref.get());
        EXPECT_EQ(attr.guid, *c.iid);
        EXPECT_EQ(attr.typekind, c.kind);
        EXPECT_EQ(attr.cFuncs, 0);
        EXPECT_EQ(attr.cbSizeVft, c.vft);
        // Only the name, id and kind of a referenced interface can be learned from a parameter, so
        // its description has no functions, and below no library either.
        FUNCDESC* fd = nullptr;
        EXPECT_EQ(ref->GetFuncDesc(0, &fd), TYPE_E_ELEMENTNOTFOUND);
        ComPtr<ITypeLib> lib;
        EXPECT_EQ(ref->GetContainingTypeLib(lib.put(), nullptr), E_NOTIMPL);
        // The one extra object is ref itself. After the loop the count is back at its start, so
        // looking up a reference must leave nothing behind in info.
        EXPECT_EQ(live_type_infos(), live + 1);
    }
    EXPECT_EQ(live_type_infos(), live);

    // Handles of no referenced type: out of the table, a parameter that names
    // no interface, a member without a result.
    const HREFTYPE unknown[] = {0xFFFFFFFF, 9u << 16, (7u << 16) | 0, (7u << 16) | 4,
                                (8u << 16) | 0xFFFF};
    // These values put a member index in the high half and a parameter index in the low half, with
    // 0xFFFF for the result. (7 << 16) | 4, for instance, is one past Attach's four parameters,
    // and 9 << 16 is one past the last member.
    for (HREFTYPE href : unknown) {
        SCOPED_TRACE(href);
        ITypeInfo* ref = reinterpret_cast<ITypeInfo*>(1);
        EXPECT_EQ(info->GetRefTypeInfo(href, &ref), TYPE_E_ELEMENTNOTFOUND);
        EXPECT_EQ(ref, nullptr);
    }
    EXPECT_EQ(info->GetRefTypeInfo(hrefs[0], nullptr), E_POINTER);
}

TEST_F(TypeInfoTest, NamesAndDocumentation) {
    BSTR names[4] = {};
    UINT count = 0;
    // The member's own name comes first and its parameters follow in order, so Login fills three
    // of the four places.
    ASSERT_EQ(info->GetNames(0x60030000, names, 4, &count), S_OK);
    ASSERT_EQ(count, 3u);
    std::vector<Bstr> owned;
    // The caller owns the returned strings. Adopting them hands each to an object that frees it,
    // and it must happen before names is filled again below.
    for (UINT i = 0; i < count; ++i) owned.push_back(Bstr::adopt(names[i]));
    EXPECT_EQ(owned[0].str(), u"Login");
    EXPECT_EQ(owned[1].str(), u"user");
    EXPECT_EQ(owned[2].str(), u"password");

    // With room for two names the call still succeeds, and the count tells how many were written,
    // not how many exist.
    ASSERT_EQ(info->GetNames(0x60030000, names, 2, &count), S_OK);
    EXPECT_EQ(count, 2u);
    Bstr::adopt(names[0]).reset();
    Bstr::adopt(names[1]).reset();
    EXPECT_EQ(info->GetNames(0x12345, names, 4, &count), TYPE_E_ELEMENTNOTFOUND);

    // LPOLESTR points at writable characters, so the names live in strings of their own and not in
    // literals. Their case differs from the table on purpose, since lookup ignores case.
    std::u16string login = u"LOGIN", password = u"Password";
    LPOLESTR query[] = {login.data(), password.data()};
    MEMBERID ids[2] = {};
    EXPECT_EQ(info->GetIDsOfNames(query, 2, ids), S_OK);
    EXPECT_EQ(ids[0], 0x60030000);
    // The first name resolves to a member id and later ones to parameter positions counted from
    // zero, so password, Login's second parameter, gives 1.
    EXPECT_EQ(ids[1], 1);

    struct Case {
        MEMBERID memid;
        HRESULT hr;
        const char16_t* name;
        const char16_t* doc;
    };
    // The id -1 is MEMBERID_NIL and stands for the interface. Push has no description, which is a
    // success with empty text, whereas an unknown id is an error.
    const Case cases[] = {
        {-1, S_OK, u"_Test", u"The test interface"},
        {0x60030000, S_OK, u"Login", u"Logs in"},
        {0x60030001, S_OK, u"Push", u""},
        {0x777, TYPE_E_ELEMENTNOTFOUND, u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.memid);
        Bstr name, doc;
        // The non-zero start proves that the call writes the context, even when the id is not
        // found.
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
    // The object describes a dispatch interface but does not implement one itself.
    EXPECT_FALSE(info.query<IDispatch>(IID_IDispatch));
    const std::size_t live = live_type_infos();
    info->AddRef();
    // The count goes from two to three with AddRef and back to two here. The temporaries from the
    // queries above have already released theirs.
    EXPECT_EQ(info->Release(), 2u);  // this fixture's and `same`
    same.reset();
    // This drops the last reference, so the description must be destroyed at once, and the fixture
    // has nothing left to release when it ends.
    info.reset();
    EXPECT_EQ(live_type_infos(), live - 1);
}

TEST_F(TypeInfoTest, ContainingLibraryGivesItsIdentity) {
    const std::size_t live = live_type_infos();
    ComPtr<ITypeLib> lib;
    UINT index = 7;
    ASSERT_EQ(info->GetContainingTypeLib(lib.put(), &index), S_OK);
    EXPECT_EQ(index, 1u);  // the interface's place in the library's list
    // The library object is included in live_type_infos, so a leaked library would show up in the
    // final count as well.
    EXPECT_EQ(live_type_infos(), live + 1);

    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, kLibId);
    EXPECT_EQ(attr->lcid, 0x409u);
    EXPECT_EQ(attr->syskind, SYS_WIN64);
    EXPECT_EQ(attr->wMajorVerNum, 2);
    EXPECT_EQ(attr->wMinorVerNum, 5);
    lib->ReleaseTLibAttr(attr);
    EXPECT_EQ(lib->GetLibAttr(nullptr), E_POINTER);

    struct Case {
        INT index;
        HRESULT hr;
        const char16_t* name;
        const char16_t* doc;
    };
    // Index -1 asks about the library itself and 0 and 1 about its interfaces in list order. Both
    // neighbours of that range, -2 and 2, must fail and leave empty results.
    for (const Case& c :
         {Case{-1, S_OK, u"TestLib", u"Test library"},
          Case{0, S_OK, u"_Other", u"Another interface"},
          Case{1, S_OK, u"_Test", u"The test interface"}, Case{2, TYPE_E_ELEMENTNOTFOUND, u"", u""},
          Case{-2, TYPE_E_ELEMENTNOTFOUND, u"", u""}}) {
        SCOPED_TRACE(c.index);
        Bstr name, doc, file;
        DWORD context = 1;
        EXPECT_EQ(lib->GetDocumentation(c.index, name.put(), doc.put(), &context, file.put()),
                  c.hr);
        EXPECT_EQ(name.str(), c.name);
        EXPECT_EQ(doc.str(), c.doc);
        EXPECT_EQ(context, 0u);
        EXPECT_EQ(file.get(), nullptr);
    }

    // The library's interfaces, each leading back to it.
    ASSERT_EQ(lib->GetTypeInfoCount(), 2u);
    for (UINT i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ComPtr<ITypeInfo> member;
        ASSERT_EQ(lib->GetTypeInfo(i, member.put()), S_OK);
        EXPECT_EQ(attributes_of(member.get()).guid, *kLibraryInterfaces[i]->iid);
        // kOther names no library in its own table, yet its version is 2 here. The library that
        // hands out a description has to supply the identity, and GetContainingTypeLib below must
        // lead back to it as well.
        EXPECT_EQ(attributes_of(member.get()).wMajorVerNum, 2);
        TYPEKIND kind = TKIND_ENUM;
        EXPECT_EQ(lib->GetTypeInfoType(i, &kind), S_OK);
        EXPECT_EQ(kind, TKIND_DISPATCH);
        ComPtr<ITypeLib> again;
        UINT at = 7;
        EXPECT_EQ(member->GetContainingTypeLib(again.put(), &at), S_OK);
        EXPECT_EQ(at, i);
    }
    ComPtr<ITypeInfo> found;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(kIid, found.put()), S_OK);
    EXPECT_EQ(name_of(found.get()), u"_Test");
    // Members refer to _Records, but the library does not list it, so it cannot be found by id.
    // The pointer held _Test before this call and must be empty after it.
    EXPECT_EQ(lib->GetTypeInfoOfGuid(kIidRecords, found.put()), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(found.get(), nullptr);
    EXPECT_EQ(lib->GetTypeInfo(2, found.put()), TYPE_E_ELEMENTNOTFOUND);
    TYPEKIND kind = TKIND_ENUM;
    EXPECT_EQ(lib->GetTypeInfoType(2, &kind), TYPE_E_ELEMENTNOTFOUND);

    // {00020402-0000-0000-C000-000000000046}
    constexpr IID iid_itypelib = {0x00020402, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    EXPECT_EQ(lib.query<ITypeLib>(iid_itypelib).get(), lib.get());
    EXPECT_FALSE(lib.query<ITypeInfo>(IID_ITypeInfo));
    // Both pointers are emptied before counting, because either one would keep an object alive.
    found.reset();
    lib.reset();
    EXPECT_EQ(live_type_infos(), live);
}

TEST(TypeInfoLibraryTest, WithoutALibraryThereIsNone) {
    // No library, and a library that does not list the interface.
    const Interface* only_other[] = {&kOther};
    // This library's version and locale differ from those of kLibrary, so a value taken from the
    // wrong library would be noticed.
    const TypeLibrary elsewhere{u"Elsewhere", &kLibId, 3, 1, 0x407, only_other, {}};
    // Copies are changed here so that the shared table stays as it is. They are declared outside
    // the loop and outlive the descriptions made from them.
    Interface alone = kInterface;
    alone.library = nullptr;
    Interface unlisted = kInterface;
    unlisted.library = &elsewhere;
    struct Case {
        const char* name;
        const Interface* itf;
        HRESULT hr;
        LCID lcid;
        WORD major;
    };
    // An unlisted interface still takes locale and version from the library it names, 0x407 and 3.
    // Only the search for its place in that library fails, and with a different error than having
    // no library at all.
    for (const Case& c : {Case{"no library", &alone, E_NOTIMPL, 0, 0},
                          Case{"unlisted", &unlisted, TYPE_E_ELEMENTNOTFOUND, 0x407, 3}}) {
        SCOPED_TRACE(c.name);
        ComPtr<ITypeInfo> info = make_type_info(*c.itf);
        const TYPEATTR attr = attributes_of(info.get());
        EXPECT_EQ(attr.lcid, c.lcid);
        EXPECT_EQ(attr.wMajorVerNum, c.major);
        ITypeLib* lib = reinterpret_cast<ITypeLib*>(1);
        UINT index = 7;
        EXPECT_EQ(info->GetContainingTypeLib(&lib, &index), c.hr);
        EXPECT_EQ(lib, nullptr);
        EXPECT_EQ(index, 0u);
        EXPECT_EQ(info->GetContainingTypeLib(nullptr, &index), E_POINTER);
    }
}

TEST(IdlTest, ListsTheLibraryInFull) {
    const Interface* interfaces[] = {&kInterface};
    const CoClass* classes[] = {&kClass};
    // The interface still points at kLibrary, version 2.5, but the listing must show 1.0, the
    // version of the library passed in.
    const TypeLibrary lib{u"TestLib", &kLibId, 1, 0, 0x409, interfaces, classes, u"Test library"};
    // The comparison is exact, down to indentation and blank lines. Results become a trailing
    // [out, retval] pointer, so Fetch's _Records* is written with two stars, and quotes inside a
    // description are escaped.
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
    interface ISource;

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
        [id(0x60030005)] HRESULT Attach([in] IDispatch* object, [in] IUnknown* raw, [in] ISource* source, [in] double scale);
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
    // The class below stores this object's address in a constant, which the language allows only
    // for objects with static storage.
    static constexpr Interface bare{u"IBare", &kIid, {}, TYPEFLAG_FDUAL};
    static constexpr CoClass hidden{u"Hidden", &kClsid, &bare, TYPEFLAG_FHIDDEN};
    const Interface* interfaces[] = {&bare};
    const CoClass* classes[] = {&hidden};
    // No description is given and nothing refers to another library, so the expected text has
    // neither a helpstring nor a section for other libraries. The class lacks TYPEFLAG_FCANCREATE,
    // which is what puts noncreatable in its attributes.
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
