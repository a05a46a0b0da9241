/*
 * Checks the memory layout that users of a BSTR rely on, a byte count just before the characters
 * and zeros after them, and that null behaves as an empty string.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "automation/raii.h"

namespace {

TEST(Bstr, KeepsLengthPrefixAndTerminator) {
    BSTR b = SysAllocStringLen(u"ab\0c", 4);
    ASSERT_NE(b, nullptr);
    std::uint32_t prefix;
    std::memcpy(&prefix, reinterpret_cast<char*>(b) - 4, 4);
    EXPECT_EQ(prefix, 8u);  // bytes, embedded zero included
    EXPECT_EQ(SysStringLen(b), 4u);
    EXPECT_EQ(SysStringByteLen(b), 8u);
    EXPECT_EQ(b[4], u'\0');
    SysFreeString(b);
}

TEST(Bstr, NullIsEmpty) {
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    SysFreeString(nullptr);
    automation::Bstr empty;
    EXPECT_TRUE(empty.view().empty());
}

TEST(Bstr, ByteLengthAllowsOddCounts) {
    BSTR b = SysAllocStringByteLen("abc", 3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringByteLen(b), 3u);
    // 3 bytes / 2 rounds down: the odd last byte is not counted as a character.
    EXPECT_EQ(SysStringLen(b), 1u);
    EXPECT_EQ(std::memcmp(b, "abc\0\0", 5), 0);
    SysFreeString(b);
}

}  // namespace
