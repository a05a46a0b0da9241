// The recordset: _Recordset, Fields and Field as dual interfaces (vtable, and
// IDispatch by name from their member tables in recordset/interfaces.h), and the
// in-memory recordset behind them, which belongs to no connection.
//
// The interfaces hold the members that hosts and this library use, in the order
// below; their identifiers are this runtime's own, since the layout is not that
// of any other recordset component. The default members (DISPID_VALUE) are
// _Recordset.Fields, Fields.Item and Field.Value.
//
// Every function returns an HRESULT and records the calling thread's error info;
// nothing throws. The recordset's errors keep their platform numbers, as
// 0x800A0000 | n (recordset/errors.h has the constructors):
//   3704 the recordset is closed        3021 no current record (BOF or EOF)
//   3265 no such column                 3367 a column of that exact name exists
//   3219 not allowed in this context    3705 the recordset is open already
//   3421 a value the column cannot hold 3001 arguments out of range or in conflict
//   3251 not supported (a source or a connection given to Open, value arrays)
// A null out-pointer gives E_POINTER. Out-parameters are cleared on entry and
// written on success only.
//
// Ownership: out-parameters hand over a new reference (the caller releases it);
// BSTR and VARIANT out-parameters belong to the caller; in-parameters are borrowed.
//
// Lifetime: a Fields or Field object holds a reference to its recordset, so it
// stays valid while a host holds it, even after the host released the recordset
// itself; a Field reads the recordset's current row at the time of each call.
// The recordset holds no reference to them.
//
// Thread-safety: reference counting is atomic; everything else is for one thread
// at a time (the apartment of the creating thread).
#pragma once

#include "automation/com.h"

namespace recordset {

// Field types (the values hosts know). Each gives the variant type that Value
// put converts to: text types keep text (BSTR, UTF-16, never cut to the defined
// size), numeric types convert text to numbers, adVariant stores any scalar.
enum DataType : LONG {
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
constexpr LONG adFldUnspecified = -1;  // Append without attributes: stored as 0
constexpr LONG adFldIsNullable = 0x20;
constexpr LONG adFldMayBeNull = 0x40;
constexpr LONG adOpenUnspecified = -1;
constexpr LONG adLockUnspecified = -1;
constexpr LONG adCmdUnspecified = -1;
constexpr LONG adStateClosed = 0;
constexpr LONG adStateOpen = 1;

struct Field : IDispatch {
    // Name, type, defined size and attributes as appended; readable when closed too.
    virtual HRESULT get_Name(BSTR* name) = 0;
    virtual HRESULT get_Type(LONG* type) = 0;
    virtual HRESULT get_DefinedSize(LONG* size) = 0;
    virtual HRESULT get_Attributes(LONG* attributes) = 0;
    // A copy of the value in the current row: Null where a new row was never
    // assigned, Empty only where Empty was put. 3704 closed, 3021 without a current row.
    virtual HRESULT get_Value(VARIANT* value) = 0;
    // Sets the value in the current row (by-reference values are read through).
    // Null and Empty are stored as they stand (Null only in a column with
    // adFldIsNullable or adFldMayBeNull); anything else is converted to the
    // column's type with VariantChangeType (adVariant: stored as it is). 3421 for
    // a value that does not convert, is out of range, is Null in a column that
    // does not take it, or is an object or array; 3704 closed; 3021 without a current row.
    virtual HRESULT put_Value(VARIANT value) = 0;
};

struct Fields : IDispatch {
    // The number of columns; readable when closed too.
    virtual HRESULT get_Count(LONG* count) = 0;
    // A text index (VT_BSTR) is always a name: the exact name first, then the
    // first name equal to it ignoring ASCII letter case. Any other index is a
    // 0-based position, converted to a 32-bit integer by VariantChangeType (any
    // integer type, by reference too). 3265 for an unknown name, a position
    // outside 0..Count-1, or an index that is neither. Works when closed too.
    virtual HRESULT get_Item(VARIANT index, Field** field) = 0;
    // Appends a column; only while closed (3219 when open). A name equal to an
    // existing one only ignoring letter case makes a second column; an exactly
    // equal name raises 3367. 3001 for an unknown type or a negative size.
    // `attributes` adFldUnspecified (-1) is stored as 0. `value` must be
    // unspecified (VT_ERROR/DISP_E_PARAMNOTFOUND or VT_EMPTY): 3001 otherwise.
    virtual HRESULT Append(BSTR name, LONG type, LONG defined_size, LONG attributes,
                           VARIANT value) = 0;
};

struct _Recordset : IDispatch {
    // True past the last row and for a recordset without rows. 3704 when closed.
    virtual HRESULT get_EOF(VARIANT_BOOL* eof) = 0;
    // True before the first row and for a recordset without rows. 3704 when closed.
    virtual HRESULT get_BOF(VARIANT_BOOL* bof) = 0;
    // The columns (a new Fields object holding a reference to this recordset).
    virtual HRESULT get_Fields(Fields** fields) = 0;
    // The number of rows, a new row included. 3704 when closed.
    virtual HRESULT get_RecordCount(LONG* count) = 0;
    // adStateClosed or adStateOpen.
    virtual HRESULT get_State(LONG* state) = 0;
    // Moves to the first / last row; on a recordset without rows they do nothing.
    // MoveNext at EOF and MovePrevious at BOF raise 3021. All raise 3704 when closed.
    virtual HRESULT MoveFirst() = 0;
    virtual HRESULT MoveNext() = 0;
    virtual HRESULT MovePrevious() = 0;
    virtual HRESULT MoveLast() = 0;
    // Adds a row at the end, every value Null, and makes it current. With a field
    // (name or position) and a value, sets that value too; nothing is added when
    // the field or the value is refused. Unspecified arguments:
    // VT_ERROR/DISP_E_PARAMNOTFOUND or VT_EMPTY; only one of them given: 3001;
    // arrays: 3251. 3704 when closed.
    //
    // A new row is part of the recordset from AddNew on: the next AddNew, any
    // move, Update or Close completes it, and a row that got no value is kept.
    virtual HRESULT AddNew(VARIANT field_list, VARIANT values) = 0;
    // Completes the current row; with a field and a value, sets that value first.
    // 3704 closed, 3021 without a current row; arguments as for AddNew.
    virtual HRESULT Update(VARIANT fields, VARIANT values) = 0;
    // Opens an empty recordset with the appended columns (none is fine),
    // belonging to no connection. `source` and `active_connection` must be
    // unspecified (VT_ERROR/DISP_E_PARAMNOTFOUND, VT_EMPTY, or a null object):
    // 3251 otherwise, since only disconnected recordsets are supported. The three
    // longs are accepted as they come (-1: unspecified). 3705 when open already.
    virtual HRESULT Open(VARIANT source, VARIANT active_connection, LONG cursor_type,
                         LONG lock_type, LONG options) = 0;
    // Releases every row and closes; the columns stay, so it can be opened again.
    // 3704 when closed.
    virtual HRESULT Close() = 0;
};

// {C2663D7F-94F3-4358-83E4-1F92367719DD}
extern const IID IID_Field;
// {26FD6FB7-81DD-49F1-A22E-E8CD31352C9D}
extern const IID IID_Fields;
// {BCFEC4E1-DF02-49A5-9166-C7E57424255C}
extern const IID IID__Recordset;

// A new, closed, in-memory recordset without columns (reference count 1) in *out.
// E_POINTER for a null out; E_OUTOFMEMORY.
HRESULT create_recordset(_Recordset** out);

}  // namespace recordset
