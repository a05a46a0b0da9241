// The member tables of Field, Fields and _Recordset, in vtable order: what their
// IDispatch answers and what a type library listing shows of them.
//
// DISPIDs: Field Value 0, Name 1, Type 2, DefinedSize 3, Attributes 4;
// Fields Item 0, Count 1, Append 2; _Recordset Fields 0, EOF 1, BOF 2,
// RecordCount 3, State 4, MoveFirst 5, MoveNext 6, MovePrevious 7, MoveLast 8,
// AddNew 9, Update 10, Open 11, Close 12.
#pragma once

#include "automation/dispatch.h"

namespace recordset {

extern const automation::dispatch::Interface kFieldInterface;
extern const automation::dispatch::Interface kFieldsInterface;
extern const automation::dispatch::Interface kRecordsetInterface;

}  // namespace recordset
