// The recordset for the project's C++20 code: the interfaces _Recordset, Fields
// and Field with their identifiers and constants, as orlivex/recordset.h
// defines them (with their contracts), under the namespace recordset; and the
// in-memory recordset behind them, which belongs to no connection.
//
// IDispatch by name comes from the member tables in recordset/interfaces.h.
// This header is for servers and the project's own code; hosts in C or in an
// older C++ include orlivex/recordset.h and create a recordset by its class.
#pragma once

#include "automation/com.h"
#include "orlivex/recordset.h"

namespace recordset {

using DataType = ::DataTypeEnum;
using ::adEmpty, ::adSmallInt, ::adInteger, ::adSingle, ::adDouble, ::adCurrency, ::adDate,
    ::adBSTR, ::adBoolean, ::adVariant, ::adDecimal, ::adTinyInt, ::adUnsignedTinyInt,
    ::adUnsignedSmallInt, ::adUnsignedInt, ::adBigInt, ::adUnsignedBigInt, ::adChar, ::adWChar,
    ::adNumeric, ::adDBTimeStamp, ::adVarChar, ::adLongVarChar, ::adVarWChar, ::adLongVarWChar;
using ::adFldUnspecified, ::adFldIsNullable, ::adFldMayBeNull, ::adOpenUnspecified,
    ::adLockUnspecified, ::adCmdUnspecified, ::adStateClosed, ::adStateOpen;

using ::Field, ::Fields, ::_Recordset;
using ::IID_Field, ::IID_Fields, ::IID__Recordset, ::CLSID_Recordset, ::kRecordsetProgId;

// A new, closed, in-memory recordset without columns (reference count 1) in *out.
// E_POINTER for a null out; E_OUTOFMEMORY.
HRESULT create_recordset(_Recordset** out);

}  // namespace recordset
