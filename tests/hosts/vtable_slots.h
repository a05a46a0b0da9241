/* What vtable_slots.c reports of the C layout, read by vtable_slots_test.cc. */
#ifndef ORLIVEX_TESTS_VTABLE_SLOTS_H
#define ORLIVEX_TESTS_VTABLE_SLOTS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct orlivex_slot {
    const char* itf;
    const char* member;
    size_t expected; /* the slot index it must have (tables: the number of slots) */
    size_t found;    /* the slot index of the C table's function pointer */
    size_t table;    /* the number of pointers in the interface's C table */
};
extern const struct orlivex_slot orlivex_c_slots[];
extern const size_t orlivex_c_slot_count;
extern const struct orlivex_slot orlivex_c_tables[];
extern const size_t orlivex_c_table_count;
size_t orlivex_c_interface_size(void);

#ifdef __cplusplus
}
#endif

#endif
