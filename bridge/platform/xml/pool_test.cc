// The arena's growable arrays: contents survive every change of size, across
// the switch between malloc'd and mapped blocks in both directions.
#include <gtest/gtest.h>

#include <cstdint>

#include "impl.h"

namespace {

TEST(XmlPool, GrowsAndShrinksAcrossBlockKindsKeepingContents) {
    xml::PodVector<std::uint32_t> v;
    // From empty through malloc'd sizes into mapped ones (256 KiB = 65,536 values) and on
    // past several 2 MiB pages.
    constexpr std::uint32_t kMany = 3'000'000;
    for (std::uint32_t i = 0; i < kMany; ++i) v.push_back(i * 7u);
    ASSERT_EQ(v.size(), kMany);
    for (std::uint32_t i = 0; i < kMany; i += 997) ASSERT_EQ(v[i], i * 7u) << i;
    EXPECT_EQ(v[kMany - 1], (kMany - 1) * 7u);

    // Trim within mapped sizes, then below them, back to malloc.
    v.truncate(1'000'000);
    v.shrink_to_fit();
    EXPECT_EQ(v.capacity(), 1'000'000u);
    EXPECT_EQ(v[999'999], 999'999u * 7u);
    v.truncate(1000);
    v.shrink_to_fit();
    EXPECT_EQ(v[999], 999u * 7u);

    // And up again in one step, then moved out and released.
    std::uint32_t* p = v.extend(2'000'000);
    for (std::uint32_t i = 0; i < 2'000'000; ++i) p[i] = i;
    EXPECT_EQ(v[500], 500u * 7u);
    EXPECT_EQ(v[1000 + 1'999'999], 1'999'999u);
    xml::PodVector<std::uint32_t> w(std::move(v));
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from vector is left empty
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(w.size(), 2'001'000u);
    w.release();
    EXPECT_EQ(w.size(), 0u);
    w.push_back(5);
    EXPECT_EQ(w[0], 5u);
}

}  // namespace
