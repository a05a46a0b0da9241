// The public interfaces have the same slots in the same order in C (lpVtbl
// tables, vtable_slots.c) and in C++ (virtual functions), and both match the
// expected layout of vtable_slots.inc.
#include "vtable_slots.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "orlivex/bridge.h"

namespace {

// The vtable index of a virtual member function, from its member pointer: in
// the Itanium C++ ABI (gcc and clang on Linux) a pointer to a virtual function
// holds 1 + the byte offset of its slot.
template <class F>
std::size_t cxx_slot(F f) {
    struct {
        std::ptrdiff_t ptr;
        std::ptrdiff_t adj;
    } raw;
    static_assert(sizeof f == sizeof raw, "an Itanium member function pointer");
    std::memcpy(&raw, &f, sizeof raw);
    EXPECT_EQ(raw.ptr % 2, 1) << "not a virtual function";
    EXPECT_EQ(raw.adj, 0) << "not in the primary base";
    return static_cast<std::size_t>(raw.ptr - 1) / sizeof(void*);
}

struct CxxSlot {
    const char* itf;
    const char* member;
    std::size_t expected;
    std::size_t (*found)();
};

#define SLOT(itf, member, index) \
    CxxSlot{#itf, #member, index, [] { return cxx_slot(&itf::member); }},
const CxxSlot kCxxSlots[] = {
#include "vtable_slots.inc"
};
#undef SLOT

std::string name(const char* itf, const char* member) { return std::string(itf) + "::" + member; }

TEST(PublicHeaderLayout, CAndCxxPutEverySlotAtItsIndex) {
    ASSERT_EQ(orlivex_c_slot_count, std::size(kCxxSlots));
    for (std::size_t i = 0; i < orlivex_c_slot_count; ++i) {
        const orlivex_slot& c = orlivex_c_slots[i];
        const CxxSlot& cxx = kCxxSlots[i];
        SCOPED_TRACE(name(c.itf, c.member));
        EXPECT_EQ(c.found, c.expected) << "C table";
        EXPECT_EQ(cxx.found(), cxx.expected) << "C++ vtable";
    }
}

TEST(PublicHeaderLayout, CTablesHoldExactlyTheInterfacesSlots) {
    for (std::size_t i = 0; i < orlivex_c_table_count; ++i) {
        SCOPED_TRACE(orlivex_c_tables[i].itf);
        EXPECT_EQ(orlivex_c_tables[i].table, orlivex_c_tables[i].expected);
    }
    EXPECT_EQ(orlivex_c_interface_size(), sizeof(void*));
    // A C++ interface is one vtable pointer too, so a C host and a C++ server agree.
    EXPECT_EQ(sizeof(_Bridge), sizeof(void*));
    EXPECT_EQ(sizeof(_Recordset), sizeof(void*));
}

}  // namespace
