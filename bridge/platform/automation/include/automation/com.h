// The automation ABI: the platform's documented types, codes, layouts and base
// interfaces, written out for Linux. Hosts and servers compile against this
// header; nothing in it depends on the rest of the project.
//
// Layout rules kept from the platform:
//  * interfaces are classes of pure virtual functions without a virtual
//    destructor, so the vtable holds exactly the declared slots, in order;
//  * every interface function returns HRESULT and uses the platform's calling
//    convention (on x86-64 Linux, the one System V ABI);
//  * OLECHAR is a 16-bit UTF-16 code unit (wchar_t is 32 bits here).
#pragma once

#include <cstddef>
#include <cstdint>

// Marks what libautomation.so exports; everything else in it stays hidden.
#define ORLIVEX_AUTOMATION_VISIBLE __attribute__((visibility("default")))
#define ORLIVEX_AUTOMATION_API extern "C" ORLIVEX_AUTOMATION_VISIBLE

// ---- Scalar types ----------------------------------------------------------

using HRESULT = std::int32_t;
using SCODE = std::int32_t;
using BYTE = std::uint8_t;
using CHAR = char;
using WORD = std::uint16_t;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using INT = std::int32_t;
using UINT = std::uint32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using FLOAT = float;
using DOUBLE = double;
using LCID = std::uint32_t;
using DISPID = std::int32_t;
using MEMBERID = DISPID;
using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
using DATE = double;  // days since 30 December 1899; the fraction is the time of day
using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
// A BSTR points at the first character; a 32-bit byte length stands just before
// it and a 16-bit zero just after the last character. A null BSTR is the empty string.
using BSTR = OLECHAR*;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;

inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }

// 64-bit fixed point, scaled by 10,000.
union CY {
    struct {
        std::uint32_t Lo;
        std::int32_t Hi;
    };
    LONGLONG int64;
};

// 96-bit unsigned integer, a sign and a power-of-ten scale (0..28).
struct DECIMAL {
    USHORT wReserved;
    BYTE scale;
    BYTE sign;  // DECIMAL_NEG or 0
    ULONG Hi32;
    ULONGLONG Lo64;
};
constexpr BYTE DECIMAL_NEG = 0x80;

// ---- HRESULT values ----------------------------------------------------------

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr HRESULT make_hresult(std::uint32_t v) { return static_cast<HRESULT>(v); }
// An HRESULT of the FACILITY_WIN32 family for a Win32 (or internet) error number.
constexpr HRESULT HRESULT_FROM_WIN32(std::uint32_t e) {
    return e == 0 ? 0 : make_hresult((e & 0xFFFFu) | 0x80070000u);
}

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = make_hresult(0x80004001);
constexpr HRESULT E_NOINTERFACE = make_hresult(0x80004002);
constexpr HRESULT E_POINTER = make_hresult(0x80004003);
constexpr HRESULT E_ABORT = make_hresult(0x80004004);
constexpr HRESULT E_FAIL = make_hresult(0x80004005);
constexpr HRESULT E_UNEXPECTED = make_hresult(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = make_hresult(0x80070005);
constexpr HRESULT E_OUTOFMEMORY = make_hresult(0x8007000E);
constexpr HRESULT E_INVALIDARG = make_hresult(0x80070057);

constexpr HRESULT CLASS_E_NOAGGREGATION = make_hresult(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = make_hresult(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = make_hresult(0x80040154);
constexpr HRESULT REGDB_E_WRITEREGDB = make_hresult(0x80040151);
constexpr HRESULT REGDB_E_READREGDB = make_hresult(0x80040150);
constexpr HRESULT SELFREG_E_TYPELIB = make_hresult(0x80040200);
constexpr HRESULT SELFREG_E_CLASS = make_hresult(0x80040201);
constexpr HRESULT CO_E_CLASSSTRING = make_hresult(0x800401F3);
constexpr HRESULT CO_E_DLLNOTFOUND = make_hresult(0x800401F8);
constexpr HRESULT CO_E_ERRORINDLL = make_hresult(0x800401F9);

constexpr HRESULT DISP_E_UNKNOWNINTERFACE = make_hresult(0x80020001);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = make_hresult(0x80020003);
constexpr HRESULT DISP_E_PARAMNOTFOUND = make_hresult(0x80020004);
constexpr HRESULT DISP_E_TYPEMISMATCH = make_hresult(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = make_hresult(0x80020006);
constexpr HRESULT DISP_E_NONAMEDARGS = make_hresult(0x80020007);
constexpr HRESULT DISP_E_BADVARTYPE = make_hresult(0x80020008);
constexpr HRESULT DISP_E_EXCEPTION = make_hresult(0x80020009);
constexpr HRESULT DISP_E_OVERFLOW = make_hresult(0x8002000A);
constexpr HRESULT DISP_E_BADINDEX = make_hresult(0x8002000B);
constexpr HRESULT DISP_E_UNKNOWNLCID = make_hresult(0x8002000C);
constexpr HRESULT DISP_E_BADPARAMCOUNT = make_hresult(0x8002000E);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = make_hresult(0x8002000F);
constexpr HRESULT DISP_E_BADCALLEE = make_hresult(0x80020010);
constexpr HRESULT DISP_E_DIVBYZERO = make_hresult(0x80020012);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = make_hresult(0x8002802B);
constexpr HRESULT TYPE_E_LIBNOTREGISTERED = make_hresult(0x8002801D);

// ---- VARTYPE codes -------------------------------------------------------------

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_PTR = 26,
    VT_SAFEARRAY = 27,
    VT_USERDEFINED = 29,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

// ---- VARIANT, DISPPARAMS, EXCEPINFO ---------------------------------------------

struct IUnknown;
struct IDispatch;
struct SAFEARRAY;
struct VARIANT;

// 24 bytes on x86-64: vt, three reserved words, and a 16-byte union. A DECIMAL
// overlays the whole structure, its reserved word standing where vt stands.
struct VARIANT {
    union {
        struct {
            VARTYPE vt;
            WORD wReserved1;
            WORD wReserved2;
            WORD wReserved3;
            union {
                LONGLONG llVal;
                LONG lVal;
                BYTE bVal;
                SHORT iVal;
                FLOAT fltVal;
                DOUBLE dblVal;
                VARIANT_BOOL boolVal;
                SCODE scode;
                CY cyVal;
                DATE date;
                BSTR bstrVal;
                IUnknown* punkVal;
                IDispatch* pdispVal;
                SAFEARRAY* parray;
                CHAR cVal;
                USHORT uiVal;
                ULONG ulVal;
                ULONGLONG ullVal;
                INT intVal;
                UINT uintVal;
                BYTE* pbVal;
                SHORT* piVal;
                LONG* plVal;
                LONGLONG* pllVal;
                FLOAT* pfltVal;
                DOUBLE* pdblVal;
                VARIANT_BOOL* pboolVal;
                SCODE* pscode;
                CY* pcyVal;
                DATE* pdate;
                BSTR* pbstrVal;
                IUnknown** ppunkVal;
                IDispatch** ppdispVal;
                SAFEARRAY** pparray;
                VARIANT* pvarVal;
                void* byref;
                CHAR* pcVal;
                USHORT* puiVal;
                ULONG* pulVal;
                ULONGLONG* pullVal;
                INT* pintVal;
                UINT* puintVal;
                DECIMAL* pdecVal;
                struct {
                    void* pvRecord;
                    void* pRecInfo;
                };
            };
        };
        DECIMAL decVal;
    };
};
using VARIANTARG = VARIANT;
static_assert(sizeof(VARIANT) == 24, "VARIANT must keep the platform's 24-byte layout");
static_assert(offsetof(VARIANT, llVal) == 8, "VARIANT's value must start at byte 8");

struct DISPPARAMS {
    VARIANTARG* rgvarg;         // arguments in reverse order: the last one first
    DISPID* rgdispidNamedArgs;  // ids of the named arguments, which come first in rgvarg
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    void* pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};

constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_PROPERTYPUT = -3;
constexpr DISPID DISPID_NEWENUM = -4;

constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_INVARIANT = 0x007F;
constexpr LCID LOCALE_EN_US = 0x0409;

// VariantChangeType flags.
constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
constexpr USHORT VARIANT_ALPHABOOL = 0x02;
constexpr USHORT VARIANT_NOUSEROVERRIDE = 0x04;
constexpr USHORT VARIANT_LOCALBOOL = 0x10;
constexpr USHORT VARIANT_USE_NLS = 0x80;

// ---- Base interfaces -------------------------------------------------------------

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
};

struct ITypeInfo;

struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
    virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                  DISPID* rgDispId) = 0;
    virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                           DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                           UINT* puArgErr) = 0;
};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT LockServer(int fLock) = 0;  // BOOL
};

struct IErrorInfo : IUnknown {
    virtual HRESULT GetGUID(GUID* pGUID) = 0;
    virtual HRESULT GetSource(BSTR* pBstrSource) = 0;
    virtual HRESULT GetDescription(BSTR* pBstrDescription) = 0;
    virtual HRESULT GetHelpFile(BSTR* pBstrHelpFile) = 0;
    virtual HRESULT GetHelpContext(DWORD* pdwHelpContext) = 0;
};

struct ICreateErrorInfo : IUnknown {
    virtual HRESULT SetGUID(REFGUID rguid) = 0;
    virtual HRESULT SetSource(LPOLESTR szSource) = 0;
    virtual HRESULT SetDescription(LPOLESTR szDescription) = 0;
    virtual HRESULT SetHelpFile(LPOLESTR szHelpFile) = 0;
    virtual HRESULT SetHelpContext(DWORD dwHelpContext) = 0;
};

struct ISupportErrorInfo : IUnknown {
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;
};

// ---- Type information --------------------------------------------------------------
// The subset of the platform's type description that a host reads to learn an
// interface: its attributes, its functions with their parameter types, and names.

enum TYPEKIND : int {
    TKIND_ENUM = 0,
    TKIND_RECORD,
    TKIND_MODULE,
    TKIND_INTERFACE,
    TKIND_DISPATCH,
    TKIND_COCLASS,
    TKIND_ALIAS,
    TKIND_UNION,
};
enum FUNCKIND : int { FUNC_VIRTUAL = 0, FUNC_PUREVIRTUAL, FUNC_NONVIRTUAL, FUNC_STATIC, FUNC_DISPATCH };
enum INVOKEKIND : int {
    INVOKE_FUNC = 1,
    INVOKE_PROPERTYGET = 2,
    INVOKE_PROPERTYPUT = 4,
    INVOKE_PROPERTYPUTREF = 8,
};
enum CALLCONV : int { CC_CDECL = 1, CC_STDCALL = 4 };

constexpr WORD TYPEFLAG_FAPPOBJECT = 0x1;
constexpr WORD TYPEFLAG_FCANCREATE = 0x2;
constexpr WORD TYPEFLAG_FHIDDEN = 0x10;
constexpr WORD TYPEFLAG_FDUAL = 0x40;
constexpr WORD TYPEFLAG_FNONEXTENSIBLE = 0x80;
constexpr WORD TYPEFLAG_FOLEAUTOMATION = 0x100;

constexpr USHORT PARAMFLAG_NONE = 0;
constexpr USHORT PARAMFLAG_FIN = 0x1;
constexpr USHORT PARAMFLAG_FOUT = 0x2;
constexpr USHORT PARAMFLAG_FRETVAL = 0x8;
constexpr USHORT PARAMFLAG_FOPT = 0x10;

using HREFTYPE = DWORD;

// The type itself rather than one of its members, in GetDocumentation.
constexpr MEMBERID MEMBERID_NIL = DISPID_UNKNOWN;

struct TYPEDESC {
    union {
        TYPEDESC* lptdesc;  // VT_PTR, VT_SAFEARRAY
        HREFTYPE hreftype;  // VT_USERDEFINED
    };
    VARTYPE vt;
};

struct PARAMDESC {
    void* pparamdescex;
    USHORT wParamFlags;
};

struct ELEMDESC {
    TYPEDESC tdesc;
    PARAMDESC paramdesc;
};

struct TYPEATTR {
    GUID guid;
    LCID lcid;
    DWORD dwReserved;
    MEMBERID memidConstructor;
    MEMBERID memidDestructor;
    LPOLESTR lpstrSchema;
    ULONG cbSizeInstance;
    TYPEKIND typekind;
    WORD cFuncs;
    WORD cVars;
    WORD cImplTypes;
    WORD cbSizeVft;
    WORD cbAlignment;
    WORD wTypeFlags;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    TYPEDESC tdescAlias;
    PARAMDESC idldescType;
};

struct FUNCDESC {
    MEMBERID memid;
    SCODE* lprgscode;
    ELEMDESC* lprgelemdescParam;
    FUNCKIND funckind;
    INVOKEKIND invkind;
    CALLCONV callconv;
    SHORT cParams;
    SHORT cParamsOpt;
    SHORT oVft;  // byte offset of the function's slot in the vtable
    SHORT cScodes;
    ELEMDESC elemdescFunc;
    WORD wFuncFlags;
};

struct ITypeLib;
struct ITypeComp;
struct VARDESC;
struct IDLDESC;

struct ITypeInfo : IUnknown {
    virtual HRESULT GetTypeAttr(TYPEATTR** ppTypeAttr) = 0;
    virtual HRESULT GetTypeComp(ITypeComp** ppTComp) = 0;
    virtual HRESULT GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) = 0;
    virtual HRESULT GetVarDesc(UINT index, VARDESC** ppVarDesc) = 0;
    virtual HRESULT GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) = 0;
    virtual HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) = 0;
    virtual HRESULT GetImplTypeFlags(UINT index, INT* pImplTypeFlags) = 0;
    virtual HRESULT GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) = 0;
    virtual HRESULT Invoke(void* pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,
                           VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;
    virtual HRESULT GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString,
                                     DWORD* pdwHelpContext, BSTR* pBstrHelpFile) = 0;
    virtual HRESULT GetDllEntry(MEMBERID memid, INVOKEKIND invKind, BSTR* pBstrDllName,
                                BSTR* pBstrName, WORD* pwOrdinal) = 0;
    virtual HRESULT GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT AddressOfMember(MEMBERID memid, INVOKEKIND invKind, void** ppv) = 0;
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObj) = 0;
    virtual HRESULT GetMops(MEMBERID memid, BSTR* pBstrMops) = 0;
    virtual HRESULT GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) = 0;
    virtual void ReleaseTypeAttr(TYPEATTR* pTypeAttr) = 0;
    virtual void ReleaseFuncDesc(FUNCDESC* pFuncDesc) = 0;
    virtual void ReleaseVarDesc(VARDESC* pVarDesc) = 0;
};

// The platform word size of a type library's layouts; x86-64 is SYS_WIN64.
enum SYSKIND : int { SYS_WIN16 = 0, SYS_WIN32, SYS_MAC, SYS_WIN64 };

struct TLIBATTR {
    GUID guid;  // the library's identifier
    LCID lcid;
    SYSKIND syskind;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    WORD wLibFlags;
};

// A type library: its attributes, its documentation (index -1: the library
// itself) and the type descriptions it holds.
struct ITypeLib : IUnknown {
    virtual UINT GetTypeInfoCount() = 0;
    virtual HRESULT GetTypeInfo(UINT index, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT GetTypeInfoType(UINT index, TYPEKIND* pTKind) = 0;
    virtual HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT GetLibAttr(TLIBATTR** ppTLibAttr) = 0;
    virtual HRESULT GetTypeComp(ITypeComp** ppTComp) = 0;
    virtual HRESULT GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString,
                                     DWORD* pdwHelpContext, BSTR* pBstrHelpFile) = 0;
    virtual HRESULT IsName(LPOLESTR szNameBuf, ULONG lHashVal, int* pfName) = 0;  // BOOL
    virtual HRESULT FindName(LPOLESTR szNameBuf, ULONG lHashVal, ITypeInfo** ppTInfo,
                             MEMBERID* rgMemId, USHORT* pcFound) = 0;
    virtual void ReleaseTLibAttr(TLIBATTR* pTLibAttr) = 0;
};

// ---- Standard identifiers (defined in libautomation.so) -----------------------------

ORLIVEX_AUTOMATION_API const IID IID_IUnknown;
ORLIVEX_AUTOMATION_API const IID IID_IDispatch;
ORLIVEX_AUTOMATION_API const IID IID_IClassFactory;
ORLIVEX_AUTOMATION_API const IID IID_IErrorInfo;
ORLIVEX_AUTOMATION_API const IID IID_ICreateErrorInfo;
ORLIVEX_AUTOMATION_API const IID IID_ISupportErrorInfo;
ORLIVEX_AUTOMATION_API const IID IID_ITypeInfo;
ORLIVEX_AUTOMATION_API const IID IID_ITypeLib;
ORLIVEX_AUTOMATION_API const IID IID_NULL;

// ---- Server entry points that an in-process server exports ---------------------------

using PFN_DllGetClassObject = HRESULT (*)(REFCLSID rclsid, REFIID riid, void** ppv);
using PFN_DllCanUnloadNow = HRESULT (*)();
using PFN_DllRegisterServer = HRESULT (*)();
using PFN_DllUnregisterServer = HRESULT (*)();

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_ALL = 0x17;
