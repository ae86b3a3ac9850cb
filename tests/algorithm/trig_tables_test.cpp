// The fixed-point trigonometry: tables against their formulas, atan2_degrees
// against its defined cases and against the floating-point arctangent.
#include "algorithm/trig_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

constexpr double kPi = 3.14159265358979323846;

TEST(TrigTables, SineCosineAndArctangentFollowTheirFormulas) {
    for (int k = 0; k < 360; ++k) {
        // Q16 fixed point: 65536 stands for 1.0 and each entry is rounded to nearest, so
        // sin_q16[30] must be 32768.
        EXPECT_EQ(sin_q16[k], std::lround(65536 * std::sin(k * kPi / 180))) << k;
        EXPECT_EQ(cos_q16[k], std::lround(65536 * std::cos(k * kPi / 180))) << k;
    }
    // Index i stands for a tangent of i / 128 over [0, 1], and entries are in eighths of a degree.
    // At i = 128 the tangent is 1, 45 degrees, so the entry is 8 * 45 = 360.
    for (int i = 0; i < 129; ++i) EXPECT_EQ(atan_table[i], std::lround(8 * std::atan(i / 128.0) * 180 / kPi)) << i;
    EXPECT_EQ(atan_table[0], 0);
    EXPECT_EQ(atan_table[128], 360);
    // A quarter turn moves sine into cosine exactly (the 90-degree test of the
    // descriptor relies on it).
    for (int k = 0; k < 270; ++k) {
        // k stops at 269 so that k + 90 stays inside the 360-entry tables.
        EXPECT_EQ(sin_q16[k + 90], cos_q16[k]);
        EXPECT_EQ(cos_q16[k + 90], -sin_q16[k]);
    }
}

// The cases fix the conventions: results are whole degrees from 0 to 359, counterclockwise from
// the positive x axis, and (0, 0) answers 270. A slightly negative angle such as (-1, 1000) comes
// out 0, not 359.
TEST(Atan2Degrees, DefinedCases) {
    struct Case {
        int32_t y, x, degrees;
    } const cases[] = {
        {0, 0, 270},  {1, 0, 90},     {-1, 0, 270}, {0, 1, 0},     {0, -1, 180}, {-1, 1000, 0},
        {-1, -1, 225}, {1, 1, 45},    {1, -1, 135}, {-1, 1, 315},  {1000, 1, 90}, {-1000, -1, 270},
    };
    for (const Case& c : cases) EXPECT_EQ(atan2_degrees(c.y, c.x), c.degrees) << c.y << "," << c.x;
}

TEST(Atan2Degrees, WithinADegreeOfTheTrueAngleForAnyMagnitude) {
    std::mt19937 random(3);
    std::uniform_int_distribution<int32_t> any(INT32_MIN + 1, INT32_MAX);
    std::uniform_int_distribution<int32_t> small(-3000, 3000);
    // Odd iterations draw from the full int32 range and even ones from plus or minus 3000.
    // INT32_MIN is left out of the draws and is checked on its own after the loop.
    for (int i = 0; i < 20000; ++i) {
        const int32_t y = i % 2 ? any(random) : small(random);
        const int32_t x = i % 2 ? any(random) : small(random);
        // Zero components are skipped here; their answers are fixed by the defined cases.
        if (x == 0 || y == 0) continue;
        const int32_t got = atan2_degrees(y, x);
        ASSERT_GE(got, 0);
        ASSERT_LE(got, 359);
        double want = std::atan2(static_cast<double>(y), static_cast<double>(x)) * 180 / kPi;
        if (want < 0) want += 360;
        double diff = std::fabs(got - want);
        // The difference is taken around the circle, so got 0 against want 359.6 counts as 0.4.
        diff = std::min(diff, 360 - diff);
        ASSERT_LE(diff, 1.0) << y << "," << x;
    }
    EXPECT_EQ(atan2_degrees(INT32_MIN, INT32_MIN), 225);
    EXPECT_EQ(atan2_degrees(INT32_MAX, 1), 90);
}

}  // namespace
