/* The recordset interfaces, in C and in C++: _Recordset, Fields and Field as
 * dual interfaces (vtable, and IDispatch by name), their identifiers, and the
 * class that creates one (programmatic identifier "ADODB.Recordset", served by
 * liborlivex_recordset.so once registered). Compiles as C99 and as C++11 or
 * later; see orlivex/automation.h for the dual form.
 *
 * The interfaces hold the members that hosts and this library use, in the
 * order below; their identifiers are this runtime's own, since the layout is
 * not that of any other recordset component. The default members
 * (DISPID_VALUE) are _Recordset.Fields, Fields.Item and Field.Value.
 * DISPIDs: Field Value 0, Name 1, Type 2, DefinedSize 3, Attributes 4;
 * Fields Item 0, Count 1, Append 2; _Recordset Fields 0, EOF 1, BOF 2,
 * RecordCount 3, State 4, MoveFirst 5, MoveNext 6, MovePrevious 7, MoveLast 8,
 * AddNew 9, Update 10, Open 11, Close 12.
 *
 * Every function returns an HRESULT and records the calling thread's error
 * info. The recordset's errors keep their platform numbers, as 0x800A0000 | n:
 *   3704 the recordset is closed        3021 no current record (BOF or EOF)
 *   3265 no such column                 3367 a column of that exact name exists
 *   3219 not allowed in this context    3705 the recordset is open already
 *   3421 a value the column cannot hold 3001 arguments out of range or in conflict
 *   3251 not supported (a source or a connection given to Open, value arrays)
 * A null out-pointer gives E_POINTER. Out-parameters are cleared on entry and
 * written on success only.
 *
 * Ownership: out-parameters hand over a new reference (the caller releases it);
 * BSTR and VARIANT out-parameters belong to the caller; in-parameters are borrowed.
 *
 * Lifetime: a Fields or Field object holds a reference to its recordset, so it
 * stays valid while a host holds it, even after the host released the
 * recordset itself; a Field reads the recordset's current row at the time of
 * each call. The recordset holds no reference to them.
 *
 * Thread-safety: reference counting is atomic; everything else is for one
 * thread at a time (the apartment of the creating thread). */
#ifndef ORLIVEX_RECORDSET_H
#define ORLIVEX_RECORDSET_H

#include "orlivex/automation.h"

/* Field types (the values hosts know). Each gives the variant type that Value
 * put converts to: text types keep text (BSTR, UTF-16, never cut to the
 * defined size), numeric types convert text to numbers, adVariant stores any scalar. */
ORLIVEX_ENUM(DataTypeEnum, LONG){
    adEmpty = 0,
    adSmallInt = 2,
    adInteger = 3,
    adSingle = 4,
    adDouble = 5,
    adCurrency = 6,
    adDate = 7,
    adBSTR = 8,
    adBoolean = 11,
    adVariant = 12,
    adDecimal = 14,
    adTinyInt = 16,
    adUnsignedTinyInt = 17,
    adUnsignedSmallInt = 18,
    adUnsignedInt = 19,
    adBigInt = 20,
    adUnsignedBigInt = 21,
    adChar = 129,
    adWChar = 130,
    adNumeric = 131,
    adDBTimeStamp = 135,
    adVarChar = 200,
    adLongVarChar = 201,
    adVarWChar = 202,
    adLongVarWChar = 203,
};
ORLIVEX_ENUM_TYPEDEF(DataTypeEnum)

ORLIVEX_ENUM(FieldAttributeEnum, LONG){
    adFldUnspecified = -1, /* Append without attributes: stored as 0 */
    adFldIsNullable = 0x20,
    adFldMayBeNull = 0x40,
};
ORLIVEX_ENUM_TYPEDEF(FieldAttributeEnum)
ORLIVEX_ENUM(CursorTypeEnum, LONG){adOpenUnspecified = -1};
ORLIVEX_ENUM_TYPEDEF(CursorTypeEnum)
ORLIVEX_ENUM(LockTypeEnum, LONG){adLockUnspecified = -1};
ORLIVEX_ENUM_TYPEDEF(LockTypeEnum)
ORLIVEX_ENUM(CommandTypeEnum, LONG){adCmdUnspecified = -1};
ORLIVEX_ENUM_TYPEDEF(CommandTypeEnum)
ORLIVEX_ENUM(ObjectStateEnum, LONG){adStateClosed = 0, adStateOpen = 1};
ORLIVEX_ENUM_TYPEDEF(ObjectStateEnum)

typedef struct Field Field;
typedef struct Fields Fields;
typedef struct _Recordset _Recordset;

#define ORLIVEX_SLOTS_Field                                                  \
    ORLIVEX_SLOT(HRESULT, get_Name, (ORLIVEX_THIS_ BSTR * name))             \
    ORLIVEX_SLOT(HRESULT, get_Type, (ORLIVEX_THIS_ LONG * type))             \
    ORLIVEX_SLOT(HRESULT, get_DefinedSize, (ORLIVEX_THIS_ LONG * size))      \
    ORLIVEX_SLOT(HRESULT, get_Attributes, (ORLIVEX_THIS_ LONG * attributes)) \
    ORLIVEX_SLOT(HRESULT, get_Value, (ORLIVEX_THIS_ VARIANT * value))        \
    ORLIVEX_SLOT(HRESULT, put_Value, (ORLIVEX_THIS_ VARIANT value))

#define ORLIVEX_SLOTS_Fields                                                       \
    ORLIVEX_SLOT(HRESULT, get_Count, (ORLIVEX_THIS_ LONG * count))                 \
    ORLIVEX_SLOT(HRESULT, get_Item, (ORLIVEX_THIS_ VARIANT index, Field * *field)) \
    ORLIVEX_SLOT(                                                                  \
        HRESULT, Append,                                                           \
        (ORLIVEX_THIS_ BSTR name, LONG type, LONG defined_size, LONG attributes, VARIANT value))

#define ORLIVEX_SLOTS__Recordset                                                             \
    ORLIVEX_SLOT(HRESULT, get_EOF, (ORLIVEX_THIS_ VARIANT_BOOL * eof))                       \
    ORLIVEX_SLOT(HRESULT, get_BOF, (ORLIVEX_THIS_ VARIANT_BOOL * bof))                       \
    ORLIVEX_SLOT(HRESULT, get_Fields, (ORLIVEX_THIS_ Fields * *fields))                      \
    ORLIVEX_SLOT(HRESULT, get_RecordCount, (ORLIVEX_THIS_ LONG * count))                     \
    ORLIVEX_SLOT(HRESULT, get_State, (ORLIVEX_THIS_ LONG * state))                           \
    ORLIVEX_SLOT(HRESULT, MoveFirst, (ORLIVEX_THIS))                                         \
    ORLIVEX_SLOT(HRESULT, MoveNext, (ORLIVEX_THIS))                                          \
    ORLIVEX_SLOT(HRESULT, MovePrevious, (ORLIVEX_THIS))                                      \
    ORLIVEX_SLOT(HRESULT, MoveLast, (ORLIVEX_THIS))                                          \
    ORLIVEX_SLOT(HRESULT, AddNew, (ORLIVEX_THIS_ VARIANT field_list, VARIANT values))        \
    ORLIVEX_SLOT(HRESULT, Update, (ORLIVEX_THIS_ VARIANT fields, VARIANT values))            \
    ORLIVEX_SLOT(HRESULT, Open,                                                              \
                 (ORLIVEX_THIS_ VARIANT source, VARIANT active_connection, LONG cursor_type, \
                  LONG lock_type, LONG options))                                             \
    ORLIVEX_SLOT(HRESULT, Close, (ORLIVEX_THIS))

/* Field, in vtable order after IDispatch:
 *  get_Name, get_Type, get_DefinedSize, get_Attributes: as appended; readable when closed too.
 *  get_Value: a copy of the value in the current row: Null where a new row was
 *    never assigned, Empty only where Empty was put. 3704 closed, 3021 without a current row.
 *  put_Value: sets the value in the current row (by-reference values are read
 *    through). Null and Empty are stored as they stand (Null only in a column
 *    with adFldIsNullable or adFldMayBeNull); anything else is converted to the
 *    column's type with VariantChangeType (adVariant: stored as it is). 3421 for
 *    a value that does not convert, is out of range, is Null in a column that
 *    does not take it, or is an object or array; 3704 closed; 3021 without a current row. */
#undef ORLIVEX_INTERFACE
#define ORLIVEX_INTERFACE Field
ORLIVEX_DERIVED_INTERFACE(Field, IDispatch, ORLIVEX_SLOTS_IUnknown ORLIVEX_SLOTS_IDispatch,
                          ORLIVEX_SLOTS_Field)

/* Fields:
 *  get_Count: the number of columns; readable when closed too.
 *  get_Item: a text index (VT_BSTR) is always a name: the exact name first,
 *    then the first name equal to it ignoring ASCII letter case. Any other index
 *    is a 0-based position, converted to a 32-bit integer by VariantChangeType.
 *    3265 for an unknown name, a position outside 0..Count-1, or an index that
 *    is neither. Works when closed too.
 *  Append: appends a column; only while closed (3219 when open). A name equal
 *    to an existing one only ignoring letter case makes a second column; an
 *    exactly equal name raises 3367. 3001 for an unknown type or a negative
 *    size. `attributes` adFldUnspecified (-1) is stored as 0. `value` must be
 *    unspecified (VT_ERROR/DISP_E_PARAMNOTFOUND or VT_EMPTY): 3001 otherwise. */
#undef ORLIVEX_INTERFACE
#define ORLIVEX_INTERFACE Fields
ORLIVEX_DERIVED_INTERFACE(Fields, IDispatch, ORLIVEX_SLOTS_IUnknown ORLIVEX_SLOTS_IDispatch,
                          ORLIVEX_SLOTS_Fields)

/* _Recordset:
 *  get_EOF: true past the last row and for a recordset without rows. 3704 when closed.
 *  get_BOF: true before the first row and for a recordset without rows. 3704 when closed.
 *  get_Fields: the columns (a new Fields object holding a reference to this recordset).
 *  get_RecordCount: the number of rows, a new row included. 3704 when closed.
 *  get_State: adStateClosed or adStateOpen.
 *  MoveFirst, MoveNext, MovePrevious, MoveLast: on a recordset without rows
 *    MoveFirst and MoveLast do nothing; MoveNext at EOF and MovePrevious at BOF
 *    raise 3021. All raise 3704 when closed.
 *  AddNew: adds a row at the end, every value Null, and makes it current. With
 *    a field (name or position) and a value, sets that value too; nothing is
 *    added when the field or the value is refused. Unspecified arguments:
 *    VT_ERROR/DISP_E_PARAMNOTFOUND or VT_EMPTY; only one of them given: 3001;
 *    arrays: 3251. 3704 when closed. A new row is part of the recordset from
 *    AddNew on: the next AddNew, any move, Update or Close completes it, and a
 *    row that got no value is kept.
 *  Update: completes the current row; with a field and a value, sets that value
 *    first. 3704 closed, 3021 without a current row; arguments as for AddNew.
 *  Open: opens an empty recordset with the appended columns (none is fine),
 *    belonging to no connection. `source` and `active_connection` must be
 *    unspecified (VT_ERROR/DISP_E_PARAMNOTFOUND, VT_EMPTY, or a null object):
 *    3251 otherwise. The three longs are accepted as they come (-1:
 *    unspecified). 3705 when open already.
 *  Close: releases every row and closes; the columns stay, so it can be opened
 *    again. 3704 when closed. */
#undef ORLIVEX_INTERFACE
#define ORLIVEX_INTERFACE _Recordset
ORLIVEX_DERIVED_INTERFACE(_Recordset, IDispatch, ORLIVEX_SLOTS_IUnknown ORLIVEX_SLOTS_IDispatch,
                          ORLIVEX_SLOTS__Recordset)
#undef ORLIVEX_INTERFACE

/* {C2663D7F-94F3-4358-83E4-1F92367719DD} */
ORLIVEX_DEFINE_GUID(IID_Field, 0xC2663D7F, 0x94F3, 0x4358, 0x83, 0xE4, 0x1F, 0x92, 0x36, 0x77, 0x19,
                    0xDD);
/* {26FD6FB7-81DD-49F1-A22E-E8CD31352C9D} */
ORLIVEX_DEFINE_GUID(IID_Fields, 0x26FD6FB7, 0x81DD, 0x49F1, 0xA2, 0x2E, 0xE8, 0xCD, 0x31, 0x35,
                    0x2C, 0x9D);
/* {BCFEC4E1-DF02-49A5-9166-C7E57424255C} */
ORLIVEX_DEFINE_GUID(IID__Recordset, 0xBCFEC4E1, 0xDF02, 0x49A5, 0x91, 0x66, 0xC7, 0xE5, 0x74, 0x24,
                    0x25, 0x5C);
/* The creatable recordset class, {0592CB9D-308E-428F-A07B-2354B25231D4}; its
 * programmatic identifier is "ADODB.Recordset". */
ORLIVEX_DEFINE_GUID(CLSID_Recordset, 0x0592CB9D, 0x308E, 0x428F, 0xA0, 0x7B, 0x23, 0x54, 0xB2, 0x52,
                    0x31, 0xD4);
/* "ADODB.Recordset", the class's programmatic identifier, as UTF-16. */
static const OLECHAR kRecordsetProgId[] = {'A', 'D', 'O', 'D', 'B', '.', 'R', 'e',
                                           'c', 'o', 'r', 'd', 's', 'e', 't', 0};

#endif /* ORLIVEX_RECORDSET_H */
