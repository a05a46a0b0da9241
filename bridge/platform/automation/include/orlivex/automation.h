/* The automation ABI for hosts and servers, in C and in C++.
 *
 * The types, codes and layouts of the platform's automation runtime written
 * out for Linux x86-64, the base interfaces (IUnknown, IDispatch, the class
 * factory, error info, type information) and the functions libautomation.so
 * exports under the platform's names. Compiles as C99 and as C++11 or later.
 *
 * Interfaces are written once, as lists of slots, and come out in the classic
 * dual form:
 *  - in C++ a struct of pure virtual functions without a virtual destructor,
 *    deriving from its base, so the vtable holds exactly the slots in order;
 *  - in C a struct whose only member `lpVtbl` points at a table of function
 *    pointers holding the base's slots and then its own, in the same order,
 *    each taking the interface pointer (`This`) first:
 *        punk->lpVtbl->Release(punk);
 * Every slot returns HRESULT unless its list says otherwise.
 *
 * Strings: OLECHAR is a 16-bit UTF-16 code unit (wchar_t is 32 bits here). A
 * BSTR points at the first character; a 32-bit byte length stands before it and
 * a 16-bit zero after the last character. A null BSTR is the empty string.
 *
 * Nameless members: C++ reaches VARIANT's members directly (v.vt, v.bstrVal);
 * in C99, which has no nameless unions, they sit in the named members n1, n2
 * and n3. The V_ accessors below (V_VT(&v), V_BSTR(&v), ...) work in both. */
#ifndef ORLIVEX_AUTOMATION_H
#define ORLIVEX_AUTOMATION_H

#include <stddef.h>
#include <stdint.h>

/* ---- Language glue -------------------------------------------------------- */

#ifdef __cplusplus
#define ORLIVEX_EXTERN_C extern "C"
#define ORLIVEX_BEGIN_C extern "C" {
#define ORLIVEX_END_C }
/* Nameless struct members are a GNU extension in C++, accepted by gcc and clang. */
#define ORLIVEX_NAMELESS_STRUCT __extension__ struct
#define ORLIVEX_NAMELESS_UNION __extension__ union
#define ORLIVEX_NAME(n)
#define ORLIVEX_REF(type) const type&
#define ORLIVEX_ENUM(name, base) enum name : base
#define ORLIVEX_ENUM_TYPEDEF(name)
#define ORLIVEX_CAST(type, value) static_cast<type>(value)
#else
#define ORLIVEX_EXTERN_C extern
#define ORLIVEX_BEGIN_C
#define ORLIVEX_END_C
#define ORLIVEX_NAMELESS_STRUCT struct
#define ORLIVEX_NAMELESS_UNION union
#define ORLIVEX_NAME(n) n
#define ORLIVEX_REF(type) const type*
#define ORLIVEX_ENUM(name, base) enum name
#define ORLIVEX_ENUM_TYPEDEF(name) typedef enum name name;
#define ORLIVEX_CAST(type, value) ((type)(value))
#endif

/* Marks what libautomation.so exports; everything else in it stays hidden. */
#define ORLIVEX_AUTOMATION_VISIBLE __attribute__((visibility("default")))
#define ORLIVEX_AUTOMATION_API ORLIVEX_EXTERN_C ORLIVEX_AUTOMATION_VISIBLE

/* Interfaces. Before each one, ORLIVEX_INTERFACE names it (the type of `This`
 * in C). A slot list is a sequence of ORLIVEX_SLOT(result, name, (parameters)),
 * the parameters starting with ORLIVEX_THIS_ (or being ORLIVEX_THIS alone). */
#ifdef __cplusplus
#define ORLIVEX_THIS_
#define ORLIVEX_THIS
#define ORLIVEX_SLOT(result, name, params) virtual result name params = 0;
#define ORLIVEX_ROOT_INTERFACE(name, slots) \
    struct name {                           \
        slots                               \
    };
#define ORLIVEX_DERIVED_INTERFACE(name, base, base_slots, slots) \
    struct name : base {                                         \
        slots                                                    \
    };
#else
#define ORLIVEX_THIS_ ORLIVEX_INTERFACE *This,
#define ORLIVEX_THIS ORLIVEX_INTERFACE* This
/* The slot's parameter list comes in its own parentheses: it cannot take more. */
#define ORLIVEX_SLOT(result, name, params) \
    result(*name) params; /* NOLINT(bugprone-macro-parentheses) */
#define ORLIVEX_ROOT_INTERFACE(name, slots) \
    typedef struct name##Vtbl {             \
        slots                               \
    } name##Vtbl;                           \
    struct name {                           \
        const struct name##Vtbl* lpVtbl;    \
    };
#define ORLIVEX_DERIVED_INTERFACE(name, base, base_slots, slots) \
    typedef struct name##Vtbl {                                  \
        base_slots slots                                         \
    } name##Vtbl;                                                \
    struct name {                                                \
        const struct name##Vtbl* lpVtbl;                         \
    };
#endif

/* A compile-time check that holds in C99 and C++11 alike. */
#define ORLIVEX_CHECK_LAYOUT(name, condition) \
    typedef char orlivex_layout_##name[(condition) ? 1 : -1]

/* An identifier given in a header: one constant per translation unit. */
#ifdef __cplusplus
#define ORLIVEX_DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#else
#define ORLIVEX_DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    static const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#endif

/* ---- Scalar types ------------------------------------------------------------ */

typedef int32_t HRESULT;
typedef int32_t SCODE;
typedef uint8_t BYTE;
typedef char CHAR;
typedef uint16_t WORD;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int32_t BOOL;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef float FLOAT;
typedef double DOUBLE;
typedef uint32_t LCID;
typedef int32_t DISPID;
typedef DISPID MEMBERID;
typedef uint16_t VARTYPE;
typedef int16_t VARIANT_BOOL;
typedef double DATE; /* days since 30 December 1899; the fraction is the time of day */
#ifdef __cplusplus
typedef char16_t OLECHAR;
#else
typedef uint16_t OLECHAR;
#endif
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef OLECHAR* BSTR;
typedef DWORD HREFTYPE;

#define VARIANT_TRUE ORLIVEX_CAST(VARIANT_BOOL, -1)
#define VARIANT_FALSE ORLIVEX_CAST(VARIANT_BOOL, 0)

typedef struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;
/* By reference: a C++ reference, a pointer in C (the same at the ABI). */
typedef ORLIVEX_REF(IID) REFIID;
typedef ORLIVEX_REF(CLSID) REFCLSID;
typedef ORLIVEX_REF(GUID) REFGUID;

/* 64-bit fixed point, scaled by 10,000. */
typedef union CY {
    ORLIVEX_NAMELESS_STRUCT {
        uint32_t Lo;
        int32_t Hi;
    }
    ORLIVEX_NAME(s);
    LONGLONG int64;
} CY;

/* 96-bit unsigned integer, a sign and a power-of-ten scale (0..28). */
typedef struct DECIMAL {
    USHORT wReserved;
    BYTE scale;
    BYTE sign; /* DECIMAL_NEG or 0 */
    ULONG Hi32;
    ULONGLONG Lo64;
} DECIMAL;
#define DECIMAL_NEG ORLIVEX_CAST(BYTE, 0x80)

/* ---- HRESULT values ---------------------------------------------------------- */

#define ORLIVEX_HRESULT(v) ORLIVEX_CAST(HRESULT, v)
#define SUCCEEDED(hr) (ORLIVEX_CAST(HRESULT, hr) >= 0)
#define FAILED(hr) (ORLIVEX_CAST(HRESULT, hr) < 0)

#define S_OK ORLIVEX_HRESULT(0)
#define S_FALSE ORLIVEX_HRESULT(1)
#define E_NOTIMPL ORLIVEX_HRESULT(0x80004001)
#define E_NOINTERFACE ORLIVEX_HRESULT(0x80004002)
#define E_POINTER ORLIVEX_HRESULT(0x80004003)
#define E_ABORT ORLIVEX_HRESULT(0x80004004)
#define E_FAIL ORLIVEX_HRESULT(0x80004005)
#define E_UNEXPECTED ORLIVEX_HRESULT(0x8000FFFF)
#define E_ACCESSDENIED ORLIVEX_HRESULT(0x80070005)
#define E_OUTOFMEMORY ORLIVEX_HRESULT(0x8007000E)
#define E_INVALIDARG ORLIVEX_HRESULT(0x80070057)

#define CLASS_E_NOAGGREGATION ORLIVEX_HRESULT(0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE ORLIVEX_HRESULT(0x80040111)
#define REGDB_E_CLASSNOTREG ORLIVEX_HRESULT(0x80040154)
#define REGDB_E_WRITEREGDB ORLIVEX_HRESULT(0x80040151)
#define REGDB_E_READREGDB ORLIVEX_HRESULT(0x80040150)
#define SELFREG_E_TYPELIB ORLIVEX_HRESULT(0x80040200)
#define SELFREG_E_CLASS ORLIVEX_HRESULT(0x80040201)
#define CO_E_CLASSSTRING ORLIVEX_HRESULT(0x800401F3)
#define CO_E_DLLNOTFOUND ORLIVEX_HRESULT(0x800401F8)
#define CO_E_ERRORINDLL ORLIVEX_HRESULT(0x800401F9)

#define DISP_E_UNKNOWNINTERFACE ORLIVEX_HRESULT(0x80020001)
#define DISP_E_MEMBERNOTFOUND ORLIVEX_HRESULT(0x80020003)
#define DISP_E_PARAMNOTFOUND ORLIVEX_HRESULT(0x80020004)
#define DISP_E_TYPEMISMATCH ORLIVEX_HRESULT(0x80020005)
#define DISP_E_UNKNOWNNAME ORLIVEX_HRESULT(0x80020006)
#define DISP_E_NONAMEDARGS ORLIVEX_HRESULT(0x80020007)
#define DISP_E_BADVARTYPE ORLIVEX_HRESULT(0x80020008)
#define DISP_E_EXCEPTION ORLIVEX_HRESULT(0x80020009)
#define DISP_E_OVERFLOW ORLIVEX_HRESULT(0x8002000A)
#define DISP_E_BADINDEX ORLIVEX_HRESULT(0x8002000B)
#define DISP_E_UNKNOWNLCID ORLIVEX_HRESULT(0x8002000C)
#define DISP_E_BADPARAMCOUNT ORLIVEX_HRESULT(0x8002000E)
#define DISP_E_PARAMNOTOPTIONAL ORLIVEX_HRESULT(0x8002000F)
#define DISP_E_BADCALLEE ORLIVEX_HRESULT(0x80020010)
#define DISP_E_DIVBYZERO ORLIVEX_HRESULT(0x80020012)
#define TYPE_E_ELEMENTNOTFOUND ORLIVEX_HRESULT(0x8002802B)
#define TYPE_E_LIBNOTREGISTERED ORLIVEX_HRESULT(0x8002801D)

/* ---- VARTYPE codes ------------------------------------------------------------- */

ORLIVEX_ENUM(VARENUM, VARTYPE){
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
ORLIVEX_ENUM_TYPEDEF(VARENUM)

/* ---- VARIANT, DISPPARAMS, EXCEPINFO ---------------------------------------------- */

typedef struct IUnknown IUnknown;
typedef struct IDispatch IDispatch;
typedef struct IClassFactory IClassFactory;
typedef struct IErrorInfo IErrorInfo;
typedef struct ICreateErrorInfo ICreateErrorInfo;
typedef struct ISupportErrorInfo ISupportErrorInfo;
typedef struct ITypeInfo ITypeInfo;
typedef struct ITypeLib ITypeLib;
typedef struct ITypeComp ITypeComp;
typedef struct SAFEARRAY SAFEARRAY;
typedef struct VARIANT VARIANT;
typedef struct VARDESC VARDESC;
typedef struct EXCEPINFO EXCEPINFO;

/* 24 bytes on x86-64: vt, three reserved words, and a 16-byte union. A DECIMAL
 * overlays the whole structure, its reserved word standing where vt stands. */
struct VARIANT {
    ORLIVEX_NAMELESS_UNION {
        ORLIVEX_NAMELESS_STRUCT {
            VARTYPE vt;
            WORD wReserved1;
            WORD wReserved2;
            WORD wReserved3;
            ORLIVEX_NAMELESS_UNION {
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
                ORLIVEX_NAMELESS_STRUCT {
                    void* pvRecord;
                    void* pRecInfo;
                }
                ORLIVEX_NAME(brecVal);
            }
            ORLIVEX_NAME(n3);
        }
        ORLIVEX_NAME(n2);
        DECIMAL decVal;
    }
    ORLIVEX_NAME(n1);
};
typedef VARIANT VARIANTARG;
ORLIVEX_CHECK_LAYOUT(variant_size, sizeof(VARIANT) == 24);

/* Members of a VARIANT* in C and C++ alike. */
#define V_VT(X) ((X)->ORLIVEX_NAME(n1.n2.) vt)
#define V_ISBYREF(X) ((V_VT(X) & VT_BYREF) != 0)
#define V_I2(X) ((X)->ORLIVEX_NAME(n1.n2.n3.) iVal)
#define V_I4(X) ((X)->ORLIVEX_NAME(n1.n2.n3.) lVal)
#define V_I8(X) ((X)->ORLIVEX_NAME(n1.n2.n3.) llVal)
#define V_UI1(X) ((X)->ORLIVEX_NAME(n1.n2.n3.) bVal)
#define V_R4(X) ((X)->ORLIVEX_NAME(n1.n2.n3.) fltVal)
#define V_R8(X) ((X)->ORLIVEX_NAME(n1.n2.n3.) dblVal)
#define V_CY(X) ((X)->ORLIVEX_NAME(n1.n2.n3.) cyVal)
#define V_DATE(X) ((X)->ORLIVEX_NAME(n1.n2.n3.) date)
#define V_BSTR(X) ((X)->ORLIVEX_NAME(n1.n2.n3.) bstrVal)
#define V_BOOL(X) ((X)->ORLIVEX_NAME(n1.n2.n3.) boolVal)
#define V_ERROR(X) ((X)->ORLIVEX_NAME(n1.n2.n3.) scode)
#define V_UNKNOWN(X) ((X)->ORLIVEX_NAME(n1.n2.n3.) punkVal)
#define V_DISPATCH(X) ((X)->ORLIVEX_NAME(n1.n2.n3.) pdispVal)
#define V_BYREF(X) ((X)->ORLIVEX_NAME(n1.n2.n3.) byref)
#define V_BSTRREF(X) ((X)->ORLIVEX_NAME(n1.n2.n3.) pbstrVal)
#define V_DISPATCHREF(X) ((X)->ORLIVEX_NAME(n1.n2.n3.) ppdispVal)
#define V_VARIANTREF(X) ((X)->ORLIVEX_NAME(n1.n2.n3.) pvarVal)
#define V_DECIMAL(X) ((X)->ORLIVEX_NAME(n1.) decVal)

typedef struct DISPPARAMS {
    VARIANTARG* rgvarg;        /* arguments in reverse order: the last one first */
    DISPID* rgdispidNamedArgs; /* ids of the named arguments, which come first in rgvarg */
    UINT cArgs;
    UINT cNamedArgs;
} DISPPARAMS;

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

#define DISPATCH_METHOD ORLIVEX_CAST(WORD, 0x1)
#define DISPATCH_PROPERTYGET ORLIVEX_CAST(WORD, 0x2)
#define DISPATCH_PROPERTYPUT ORLIVEX_CAST(WORD, 0x4)
#define DISPATCH_PROPERTYPUTREF ORLIVEX_CAST(WORD, 0x8)

#define DISPID_UNKNOWN ORLIVEX_CAST(DISPID, -1)
#define DISPID_VALUE ORLIVEX_CAST(DISPID, 0)
#define DISPID_PROPERTYPUT ORLIVEX_CAST(DISPID, -3)
#define DISPID_NEWENUM ORLIVEX_CAST(DISPID, -4)

#define LOCALE_USER_DEFAULT ORLIVEX_CAST(LCID, 0x0400)
#define LOCALE_SYSTEM_DEFAULT ORLIVEX_CAST(LCID, 0x0800)
#define LOCALE_INVARIANT ORLIVEX_CAST(LCID, 0x007F)
#define LOCALE_EN_US ORLIVEX_CAST(LCID, 0x0409)

/* VariantChangeType flags. */
#define VARIANT_NOVALUEPROP ORLIVEX_CAST(USHORT, 0x01)
#define VARIANT_ALPHABOOL ORLIVEX_CAST(USHORT, 0x02)
#define VARIANT_NOUSEROVERRIDE ORLIVEX_CAST(USHORT, 0x04)
#define VARIANT_LOCALBOOL ORLIVEX_CAST(USHORT, 0x10)
#define VARIANT_USE_NLS ORLIVEX_CAST(USHORT, 0x80)

/* ---- Type descriptions ---------------------------------------------------------------
 * The subset of the platform's type description that a host reads to learn an
 * interface: its attributes, its functions with their parameter types, and names. */

ORLIVEX_ENUM(TYPEKIND, int){
    TKIND_ENUM = 0, TKIND_RECORD,  TKIND_MODULE, TKIND_INTERFACE,
    TKIND_DISPATCH, TKIND_COCLASS, TKIND_ALIAS,  TKIND_UNION,
};
ORLIVEX_ENUM_TYPEDEF(TYPEKIND)
ORLIVEX_ENUM(FUNCKIND, int){FUNC_VIRTUAL = 0, FUNC_PUREVIRTUAL, FUNC_NONVIRTUAL, FUNC_STATIC,
                            FUNC_DISPATCH};
ORLIVEX_ENUM_TYPEDEF(FUNCKIND)
ORLIVEX_ENUM(INVOKEKIND, int){
    INVOKE_FUNC = 1,
    INVOKE_PROPERTYGET = 2,
    INVOKE_PROPERTYPUT = 4,
    INVOKE_PROPERTYPUTREF = 8,
};
ORLIVEX_ENUM_TYPEDEF(INVOKEKIND)
ORLIVEX_ENUM(CALLCONV, int){CC_CDECL = 1, CC_STDCALL = 4};
ORLIVEX_ENUM_TYPEDEF(CALLCONV)
/* The platform word size of a type library's layouts; x86-64 is SYS_WIN64. */
ORLIVEX_ENUM(SYSKIND, int){SYS_WIN16 = 0, SYS_WIN32, SYS_MAC, SYS_WIN64};
ORLIVEX_ENUM_TYPEDEF(SYSKIND)

#define TYPEFLAG_FAPPOBJECT ORLIVEX_CAST(WORD, 0x1)
#define TYPEFLAG_FCANCREATE ORLIVEX_CAST(WORD, 0x2)
#define TYPEFLAG_FHIDDEN ORLIVEX_CAST(WORD, 0x10)
#define TYPEFLAG_FDUAL ORLIVEX_CAST(WORD, 0x40)
#define TYPEFLAG_FNONEXTENSIBLE ORLIVEX_CAST(WORD, 0x80)
#define TYPEFLAG_FOLEAUTOMATION ORLIVEX_CAST(WORD, 0x100)

#define PARAMFLAG_NONE ORLIVEX_CAST(USHORT, 0)
#define PARAMFLAG_FIN ORLIVEX_CAST(USHORT, 0x1)
#define PARAMFLAG_FOUT ORLIVEX_CAST(USHORT, 0x2)
#define PARAMFLAG_FRETVAL ORLIVEX_CAST(USHORT, 0x8)
#define PARAMFLAG_FOPT ORLIVEX_CAST(USHORT, 0x10)

/* The type itself rather than one of its members, in GetDocumentation. */
#define MEMBERID_NIL DISPID_UNKNOWN

typedef struct TYPEDESC TYPEDESC;
struct TYPEDESC {
    union {
        TYPEDESC* lptdesc; /* VT_PTR, VT_SAFEARRAY */
        HREFTYPE hreftype; /* VT_USERDEFINED */
    } ORLIVEX_NAME(u);
    VARTYPE vt;
};

typedef struct PARAMDESC {
    void* pparamdescex;
    USHORT wParamFlags;
} PARAMDESC;

typedef struct ELEMDESC {
    TYPEDESC tdesc;
    PARAMDESC paramdesc;
} ELEMDESC;

typedef struct TYPEATTR {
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
} TYPEATTR;

typedef struct FUNCDESC {
    MEMBERID memid;
    SCODE* lprgscode;
    ELEMDESC* lprgelemdescParam;
    FUNCKIND funckind;
    INVOKEKIND invkind;
    CALLCONV callconv;
    SHORT cParams;
    SHORT cParamsOpt;
    SHORT oVft; /* byte offset of the function's slot in the vtable */
    SHORT cScodes;
    ELEMDESC elemdescFunc;
    WORD wFuncFlags;
} FUNCDESC;

typedef struct TLIBATTR {
    GUID guid; /* the library's identifier */
    LCID lcid;
    SYSKIND syskind;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    WORD wLibFlags;
} TLIBATTR;

/* ---- Base interfaces -------------------------------------------------------------- */

#define ORLIVEX_SLOTS_IUnknown                                                           \
    ORLIVEX_SLOT(HRESULT, QueryInterface, (ORLIVEX_THIS_ REFIID riid, void** ppvObject)) \
    ORLIVEX_SLOT(ULONG, AddRef, (ORLIVEX_THIS))                                          \
    ORLIVEX_SLOT(ULONG, Release, (ORLIVEX_THIS))

#define ORLIVEX_SLOTS_IDispatch                                                            \
    ORLIVEX_SLOT(HRESULT, GetTypeInfoCount, (ORLIVEX_THIS_ UINT * pctinfo))                \
    ORLIVEX_SLOT(HRESULT, GetTypeInfo,                                                     \
                 (ORLIVEX_THIS_ UINT iTInfo, LCID lcid, ITypeInfo * *ppTInfo))             \
    ORLIVEX_SLOT(HRESULT, GetIDsOfNames,                                                   \
                 (ORLIVEX_THIS_ REFIID riid, LPOLESTR * rgszNames, UINT cNames, LCID lcid, \
                  DISPID * rgDispId))                                                      \
    ORLIVEX_SLOT(                                                                          \
        HRESULT, Invoke,                                                                   \
        (ORLIVEX_THIS_ DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,           \
         DISPPARAMS * pDispParams, VARIANT * pVarResult, EXCEPINFO * pExcepInfo, UINT * puArgErr))

#define ORLIVEX_SLOTS_IClassFactory                                                   \
    ORLIVEX_SLOT(HRESULT, CreateInstance,                                             \
                 (ORLIVEX_THIS_ IUnknown * pUnkOuter, REFIID riid, void** ppvObject)) \
    ORLIVEX_SLOT(HRESULT, LockServer, (ORLIVEX_THIS_ BOOL fLock))

#define ORLIVEX_SLOTS_IErrorInfo                                                   \
    ORLIVEX_SLOT(HRESULT, GetGUID, (ORLIVEX_THIS_ GUID * pGUID))                   \
    ORLIVEX_SLOT(HRESULT, GetSource, (ORLIVEX_THIS_ BSTR * pBstrSource))           \
    ORLIVEX_SLOT(HRESULT, GetDescription, (ORLIVEX_THIS_ BSTR * pBstrDescription)) \
    ORLIVEX_SLOT(HRESULT, GetHelpFile, (ORLIVEX_THIS_ BSTR * pBstrHelpFile))       \
    ORLIVEX_SLOT(HRESULT, GetHelpContext, (ORLIVEX_THIS_ DWORD * pdwHelpContext))

#define ORLIVEX_SLOTS_ICreateErrorInfo                                            \
    ORLIVEX_SLOT(HRESULT, SetGUID, (ORLIVEX_THIS_ REFGUID rguid))                 \
    ORLIVEX_SLOT(HRESULT, SetSource, (ORLIVEX_THIS_ LPOLESTR szSource))           \
    ORLIVEX_SLOT(HRESULT, SetDescription, (ORLIVEX_THIS_ LPOLESTR szDescription)) \
    ORLIVEX_SLOT(HRESULT, SetHelpFile, (ORLIVEX_THIS_ LPOLESTR szHelpFile))       \
    ORLIVEX_SLOT(HRESULT, SetHelpContext, (ORLIVEX_THIS_ DWORD dwHelpContext))

#define ORLIVEX_SLOTS_ISupportErrorInfo \
    ORLIVEX_SLOT(HRESULT, InterfaceSupportsErrorInfo, (ORLIVEX_THIS_ REFIID riid))

#define ORLIVEX_SLOTS_ITypeInfo                                                                    \
    ORLIVEX_SLOT(HRESULT, GetTypeAttr, (ORLIVEX_THIS_ TYPEATTR * *ppTypeAttr))                     \
    ORLIVEX_SLOT(HRESULT, GetTypeComp, (ORLIVEX_THIS_ ITypeComp * *ppTComp))                       \
    ORLIVEX_SLOT(HRESULT, GetFuncDesc, (ORLIVEX_THIS_ UINT index, FUNCDESC * *ppFuncDesc))         \
    ORLIVEX_SLOT(HRESULT, GetVarDesc, (ORLIVEX_THIS_ UINT index, VARDESC * *ppVarDesc))            \
    ORLIVEX_SLOT(                                                                                  \
        HRESULT, GetNames,                                                                         \
        (ORLIVEX_THIS_ MEMBERID memid, BSTR * rgBstrNames, UINT cMaxNames, UINT * pcNames))        \
    ORLIVEX_SLOT(HRESULT, GetRefTypeOfImplType, (ORLIVEX_THIS_ UINT index, HREFTYPE * pRefType))   \
    ORLIVEX_SLOT(HRESULT, GetImplTypeFlags, (ORLIVEX_THIS_ UINT index, INT * pImplTypeFlags))      \
    ORLIVEX_SLOT(HRESULT, GetIDsOfNames,                                                           \
                 (ORLIVEX_THIS_ LPOLESTR * rgszNames, UINT cNames, MEMBERID * pMemId))             \
    ORLIVEX_SLOT(                                                                                  \
        HRESULT, Invoke,                                                                           \
        (ORLIVEX_THIS_ void* pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,     \
         VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr))                              \
    ORLIVEX_SLOT(HRESULT, GetDocumentation,                                                        \
                 (ORLIVEX_THIS_ MEMBERID memid, BSTR * pBstrName, BSTR * pBstrDocString,           \
                  DWORD * pdwHelpContext, BSTR * pBstrHelpFile))                                   \
    ORLIVEX_SLOT(HRESULT, GetDllEntry,                                                             \
                 (ORLIVEX_THIS_ MEMBERID memid, INVOKEKIND invKind, BSTR * pBstrDllName,           \
                  BSTR * pBstrName, WORD * pwOrdinal))                                             \
    ORLIVEX_SLOT(HRESULT, GetRefTypeInfo, (ORLIVEX_THIS_ HREFTYPE hRefType, ITypeInfo * *ppTInfo)) \
    ORLIVEX_SLOT(HRESULT, AddressOfMember,                                                         \
                 (ORLIVEX_THIS_ MEMBERID memid, INVOKEKIND invKind, void** ppv))                   \
    ORLIVEX_SLOT(HRESULT, CreateInstance,                                                          \
                 (ORLIVEX_THIS_ IUnknown * pUnkOuter, REFIID riid, void** ppvObj))                 \
    ORLIVEX_SLOT(HRESULT, GetMops, (ORLIVEX_THIS_ MEMBERID memid, BSTR * pBstrMops))               \
    ORLIVEX_SLOT(HRESULT, GetContainingTypeLib, (ORLIVEX_THIS_ ITypeLib * *ppTLib, UINT * pIndex)) \
    ORLIVEX_SLOT(void, ReleaseTypeAttr, (ORLIVEX_THIS_ TYPEATTR * pTypeAttr))                      \
    ORLIVEX_SLOT(void, ReleaseFuncDesc, (ORLIVEX_THIS_ FUNCDESC * pFuncDesc))                      \
    ORLIVEX_SLOT(void, ReleaseVarDesc, (ORLIVEX_THIS_ VARDESC * pVarDesc))

/* A type library: its attributes, its documentation (index -1: the library
 * itself) and the type descriptions it holds. */
#define ORLIVEX_SLOTS_ITypeLib                                                                   \
    ORLIVEX_SLOT(UINT, GetTypeInfoCount, (ORLIVEX_THIS))                                         \
    ORLIVEX_SLOT(HRESULT, GetTypeInfo, (ORLIVEX_THIS_ UINT index, ITypeInfo * *ppTInfo))         \
    ORLIVEX_SLOT(HRESULT, GetTypeInfoType, (ORLIVEX_THIS_ UINT index, TYPEKIND * pTKind))        \
    ORLIVEX_SLOT(HRESULT, GetTypeInfoOfGuid, (ORLIVEX_THIS_ REFGUID guid, ITypeInfo * *ppTInfo)) \
    ORLIVEX_SLOT(HRESULT, GetLibAttr, (ORLIVEX_THIS_ TLIBATTR * *ppTLibAttr))                    \
    ORLIVEX_SLOT(HRESULT, GetTypeComp, (ORLIVEX_THIS_ ITypeComp * *ppTComp))                     \
    ORLIVEX_SLOT(HRESULT, GetDocumentation,                                                      \
                 (ORLIVEX_THIS_ INT index, BSTR * pBstrName, BSTR * pBstrDocString,              \
                  DWORD * pdwHelpContext, BSTR * pBstrHelpFile))                                 \
    ORLIVEX_SLOT(HRESULT, IsName,                                                                \
                 (ORLIVEX_THIS_ LPOLESTR szNameBuf, ULONG lHashVal, BOOL * pfName))              \
    ORLIVEX_SLOT(HRESULT, FindName,                                                              \
                 (ORLIVEX_THIS_ LPOLESTR szNameBuf, ULONG lHashVal, ITypeInfo * *ppTInfo,        \
                  MEMBERID * rgMemId, USHORT * pcFound))                                         \
    ORLIVEX_SLOT(void, ReleaseTLibAttr, (ORLIVEX_THIS_ TLIBATTR * pTLibAttr))

#undef ORLIVEX_INTERFACE
#define ORLIVEX_INTERFACE IUnknown
ORLIVEX_ROOT_INTERFACE(IUnknown, ORLIVEX_SLOTS_IUnknown)
#undef ORLIVEX_INTERFACE
#define ORLIVEX_INTERFACE IDispatch
ORLIVEX_DERIVED_INTERFACE(IDispatch, IUnknown, ORLIVEX_SLOTS_IUnknown, ORLIVEX_SLOTS_IDispatch)
#undef ORLIVEX_INTERFACE
#define ORLIVEX_INTERFACE IClassFactory
ORLIVEX_DERIVED_INTERFACE(IClassFactory, IUnknown, ORLIVEX_SLOTS_IUnknown,
                          ORLIVEX_SLOTS_IClassFactory)
#undef ORLIVEX_INTERFACE
#define ORLIVEX_INTERFACE IErrorInfo
ORLIVEX_DERIVED_INTERFACE(IErrorInfo, IUnknown, ORLIVEX_SLOTS_IUnknown, ORLIVEX_SLOTS_IErrorInfo)
#undef ORLIVEX_INTERFACE
#define ORLIVEX_INTERFACE ICreateErrorInfo
ORLIVEX_DERIVED_INTERFACE(ICreateErrorInfo, IUnknown, ORLIVEX_SLOTS_IUnknown,
                          ORLIVEX_SLOTS_ICreateErrorInfo)
#undef ORLIVEX_INTERFACE
#define ORLIVEX_INTERFACE ISupportErrorInfo
ORLIVEX_DERIVED_INTERFACE(ISupportErrorInfo, IUnknown, ORLIVEX_SLOTS_IUnknown,
                          ORLIVEX_SLOTS_ISupportErrorInfo)
#undef ORLIVEX_INTERFACE
#define ORLIVEX_INTERFACE ITypeInfo
ORLIVEX_DERIVED_INTERFACE(ITypeInfo, IUnknown, ORLIVEX_SLOTS_IUnknown, ORLIVEX_SLOTS_ITypeInfo)
#undef ORLIVEX_INTERFACE
#define ORLIVEX_INTERFACE ITypeLib
ORLIVEX_DERIVED_INTERFACE(ITypeLib, IUnknown, ORLIVEX_SLOTS_IUnknown, ORLIVEX_SLOTS_ITypeLib)
#undef ORLIVEX_INTERFACE

/* ---- Standard identifiers (defined in libautomation.so) ----------------------------- */

ORLIVEX_AUTOMATION_API const IID IID_IUnknown;
ORLIVEX_AUTOMATION_API const IID IID_IDispatch;
ORLIVEX_AUTOMATION_API const IID IID_IClassFactory;
ORLIVEX_AUTOMATION_API const IID IID_IErrorInfo;
ORLIVEX_AUTOMATION_API const IID IID_ICreateErrorInfo;
ORLIVEX_AUTOMATION_API const IID IID_ISupportErrorInfo;
ORLIVEX_AUTOMATION_API const IID IID_ITypeInfo;
ORLIVEX_AUTOMATION_API const IID IID_ITypeLib;
ORLIVEX_AUTOMATION_API const IID IID_NULL;

/* ---- Server entry points that an in-process server exports --------------------------- */

typedef HRESULT (*PFN_DllGetClassObject)(REFCLSID rclsid, REFIID riid, void** ppv);
typedef HRESULT (*PFN_DllCanUnloadNow)(void);
typedef HRESULT (*PFN_DllRegisterServer)(void);
typedef HRESULT (*PFN_DllUnregisterServer)(void);

#define CLSCTX_INPROC_SERVER ORLIVEX_CAST(DWORD, 0x1)
#define CLSCTX_ALL ORLIVEX_CAST(DWORD, 0x17)

/* ---- Runtime functions -----------------------------------------------------------------
 * Ownership follows the platform's rules: whoever allocates a BSTR or fills a
 * VARIANT owns it until it is freed or cleared. */

ORLIVEX_BEGIN_C

/* BSTR. Allocates a copy of the zero-terminated text; null for null input or no memory. */
ORLIVEX_AUTOMATION_VISIBLE BSTR SysAllocString(const OLECHAR* psz);
/* Allocates `len` characters copied from `pch` (or left zeroed when pch is null). */
ORLIVEX_AUTOMATION_VISIBLE BSTR SysAllocStringLen(const OLECHAR* pch, UINT len);
/* Allocates `len` bytes copied from `psz` (zeroed when null), plus the terminator. */
ORLIVEX_AUTOMATION_VISIBLE BSTR SysAllocStringByteLen(const char* psz, UINT len);
/* Frees a BSTR from the functions above; null is allowed. */
ORLIVEX_AUTOMATION_VISIBLE void SysFreeString(BSTR bstr);
/* Length in characters (0 for null). */
ORLIVEX_AUTOMATION_VISIBLE UINT SysStringLen(BSTR bstr);
/* Length in bytes (0 for null). */
ORLIVEX_AUTOMATION_VISIBLE UINT SysStringByteLen(BSTR bstr);

/* VARIANT. */
ORLIVEX_AUTOMATION_VISIBLE void VariantInit(VARIANTARG* pvarg);
/* Frees what the variant owns (BSTR, object reference, array) and leaves VT_EMPTY.
 * By-reference variants own nothing and are only reset. */
ORLIVEX_AUTOMATION_VISIBLE HRESULT VariantClear(VARIANTARG* pvarg);
/* Clears dest, then copies: BSTRs are duplicated, objects AddRef'ed. */
ORLIVEX_AUTOMATION_VISIBLE HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
/* As VariantCopy, but a by-reference source is copied as the value it points to. */
ORLIVEX_AUTOMATION_VISIBLE HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc);
/* Converts src (by value or by reference) to the value type vt into dest (dest
 * may equal src). On failure dest is untouched and the result is
 * DISP_E_TYPEMISMATCH (no such conversion, text that is not a number, Null),
 * DISP_E_OVERFLOW (out of the destination's range), DISP_E_BADVARTYPE (a type
 * the runtime does not hold), E_INVALIDARG (a null pointer, a malformed DECIMAL
 * or reference) or E_OUTOFMEMORY. BOOL gives "True"/"False" as text only with
 * VARIANT_ALPHABOOL (else "-1"/"0"); VARIANT_NOVALUEPROP stops an object's
 * value property from being read; VARIANT_USE_NLS writes the time of a date at
 * midnight too. */
ORLIVEX_AUTOMATION_VISIBLE HRESULT VariantChangeType(VARIANTARG* pvargDest,
                                                     const VARIANTARG* pvarSrc, USHORT wFlags,
                                                     VARTYPE vt);
/* As VariantChangeType, for the locale given (LOCALE_USER_DEFAULT, LOCALE_SYSTEM_DEFAULT
 * and 0: the user's LC_NUMERIC separators and LC_MONETARY currency symbol, read
 * once; any other: those of 0x409, ".", "," and "$"). */
ORLIVEX_AUTOMATION_VISIBLE HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest,
                                                       const VARIANTARG* pvarSrc, LCID lcid,
                                                       USHORT wFlags, VARTYPE vt);

/* Error info of the calling thread. Replaces the thread's error object
 * (AddRef'ed; null clears it). dwReserved must be 0. */
ORLIVEX_AUTOMATION_VISIBLE HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);
/* Hands over the thread's error object and clears it; S_FALSE and null when none. */
ORLIVEX_AUTOMATION_VISIBLE HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);
/* A new, empty error object; QueryInterface it for IErrorInfo to pass to SetErrorInfo. */
ORLIVEX_AUTOMATION_VISIBLE HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo);

/* Identifiers. "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" to a GUID; CO_E_CLASSSTRING when malformed.
 */
ORLIVEX_AUTOMATION_VISIBLE HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid);
/* Writes the braced form (38 characters and a zero); returns the characters written,
 * 0 if cchMax is too small. */
ORLIVEX_AUTOMATION_VISIBLE int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);

/* Activation. All of these are thread-safe. Failures record error info naming
 * the class, the library and the cause; REGDB_E_READREGDB when the registry file
 * is unreadable or corrupt.
 *
 * Apartment set-up: accepted and counted per thread (S_OK the first time on a thread,
 * S_FALSE after; E_INVALIDARG when pvReserved is not null); nothing more is needed. */
ORLIVEX_AUTOMATION_VISIBLE HRESULT CoInitialize(void* pvReserved);
ORLIVEX_AUTOMATION_VISIBLE HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit);
/* Takes back one CoInitialize of the calling thread; a call too many is ignored. */
ORLIVEX_AUTOMATION_VISIBLE void CoUninitialize(void);
/* The class identifier registered for a programmatic identifier (ASCII letter case
 * ignored), or a braced GUID string as it stands. *lpclsid is IID_NULL on failure:
 * REGDB_E_CLASSNOTREG for an unknown ProgID, CO_E_CLASSSTRING for a malformed braced
 * string, E_INVALIDARG for a null ProgID, E_POINTER for a null lpclsid. */
ORLIVEX_AUTOMATION_VISIBLE HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid);
/* Loads the registered server library (dlopen once per process) and returns what its
 * DllGetClassObject returns for riid. Only CLSCTX_INPROC_SERVER counts; pvReserved is
 * ignored. *ppv is set to null on entry. Errors: E_POINTER (null ppv);
 * REGDB_E_CLASSNOTREG (class not registered, no library recorded, no in-process
 * context asked for); CO_E_DLLNOTFOUND (library missing or not loadable; the error
 * info carries the loader's text); CO_E_ERRORINDLL (no DllGetClassObject export);
 * the server's own failure as it stands. */
ORLIVEX_AUTOMATION_VISIBLE HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext,
                                                    void* pvReserved, REFIID riid, void** ppv);
/* CoGetClassObject for IClassFactory, then its CreateInstance: that answer as it
 * stands (CLASS_E_NOAGGREGATION for an outer object, E_NOINTERFACE, ...). The
 * library cannot be unloaded until the factory has been released. */
ORLIVEX_AUTOMATION_VISIBLE HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter,
                                                    DWORD dwClsContext, REFIID riid, void** ppv);
/* Unloads every loaded server library that no call is using and whose DllCanUnloadNow
 * answers S_OK. A library without DllCanUnloadNow stays loaded. */
ORLIVEX_AUTOMATION_VISIBLE void CoFreeUnusedLibraries(void);

ORLIVEX_END_C

/* Whether two identifiers are equal (by reference in C++, by pointer in C). */
#ifdef __cplusplus
inline bool IsEqualGUID(REFGUID a, REFGUID b) {
#define ORLIVEX_GUID_PART(x) a.x != b.x
#else
static inline int IsEqualGUID(REFGUID a, REFGUID b) {
#define ORLIVEX_GUID_PART(x) a->x != b->x
#endif
    int i;
    if (ORLIVEX_GUID_PART(Data1) || ORLIVEX_GUID_PART(Data2) || ORLIVEX_GUID_PART(Data3)) return 0;
    for (i = 0; i < 8; ++i)
        if (ORLIVEX_GUID_PART(Data4[i])) return 0;
    return 1;
}
#undef ORLIVEX_GUID_PART

#endif /* ORLIVEX_AUTOMATION_H */
