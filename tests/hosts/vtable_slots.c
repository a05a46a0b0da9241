/* The C layout of the public interfaces: for each slot of vtable_slots.inc,
 * where its function pointer stands in the interface's lpVtbl table. Compiled
 * as C99 with -pedantic. */
#include "vtable_slots.h"

#include <stddef.h>

#include "orlivex/bridge.h"

#define SLOT(itf, member, index)                                        \
    {#itf, #member, index, offsetof(itf##Vtbl, member) / sizeof(void*), \
     sizeof(itf##Vtbl) / sizeof(void*)},
const struct orlivex_slot orlivex_c_slots[] = {
#include "vtable_slots.inc"
};
#undef SLOT
const size_t orlivex_c_slot_count = sizeof orlivex_c_slots / sizeof orlivex_c_slots[0];

/* Each interface's table has exactly its slots, nothing after the last. */
#define TABLE(itf, slots) {#itf, "", slots, 0, sizeof(itf##Vtbl) / sizeof(void*)},
const struct orlivex_slot orlivex_c_tables[] = {
    TABLE(IUnknown, 3) TABLE(IDispatch, 7) TABLE(IClassFactory, 5) TABLE(IErrorInfo, 8) TABLE(
        ICreateErrorInfo, 8) TABLE(ISupportErrorInfo, 4) TABLE(ITypeInfo, 22) TABLE(ITypeLib, 13)
        TABLE(Field, 13) TABLE(Fields, 10) TABLE(_Recordset, 20) TABLE(_Bridge, 26)};
#undef TABLE
const size_t orlivex_c_table_count = sizeof orlivex_c_tables / sizeof orlivex_c_tables[0];

/* A C interface is one pointer: the table. */
size_t orlivex_c_interface_size(void) { return sizeof(_Bridge); }
