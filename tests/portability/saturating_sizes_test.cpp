// The saturating size arithmetic of the engine (plain C++ overflow checks) at
// the edges of std::size_t: exact up to the largest value, SIZE_MAX beyond.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "tarvex_engine.h"

namespace {

constexpr std::size_t kMax = SIZE_MAX;
// SIZE_MAX is odd, so the division drops a half; kHalf + 1 is therefore 2^63, the smallest value
// whose double overflows.
constexpr std::size_t kHalf = SIZE_MAX / 2;  // 2 * kHalf == kMax - 1
static_assert(sizeof(std::size_t) == 8, "the cases are for a 64-bit std::size_t");

struct SizeCase {
    std::size_t a, b, expected;
};

TEST(SaturatingSizes, ProductIsExactOrSaturates) {
    // 2^32 * 2^31 = 2^63 still fits, while 2^32 * 2^32 = 2^64 would wrap to 0, a result that a
    // check for a small product could miss.
    const std::size_t p32 = std::size_t{1} << 32;
    const SizeCase cases[] = {
        {0, 0, 0},          {0, kMax, 0},          {kMax, 0, 0},          {3, 5, 15},
        {1, kMax, kMax},    {kMax, 1, kMax},       {2, kHalf, kMax - 1},  {kHalf, 2, kMax - 1},
        {2, kHalf + 1, kMax}, {kHalf + 1, 2, kMax}, {kMax, kMax, kMax},
        {p32, p32 / 2, std::size_t{1} << 63},      {p32, p32, kMax},
    };
    for (const SizeCase& c : cases)
        EXPECT_EQ(tarvex::saturatingProduct(c.a, c.b), c.expected) << c.a << " * " << c.b;
}

TEST(SaturatingSizes, SumIsExactOrSaturates) {
    // kMax appears both as an exact sum, kMax - 1 + 1, and as the saturated one, kMax + 1, which
    // would otherwise wrap to 0. Unequal operands come in both orders.
    const SizeCase cases[] = {
        {0, 0, 0},          {0, kMax, kMax},       {kMax, 0, kMax},       {3, 5, 8},
        {kMax - 1, 1, kMax}, {1, kMax - 1, kMax},  {kMax, 1, kMax},       {1, kMax, kMax},
        {kHalf, kHalf, kMax - 1}, {kHalf + 1, kHalf + 1, kMax},           {kMax, kMax, kMax},
    };
    for (const SizeCase& c : cases)
        EXPECT_EQ(tarvex::saturatingSum(c.a, c.b), c.expected) << c.a << " + " << c.b;
}

}  // namespace
