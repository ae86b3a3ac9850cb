/*
 * Fixed-point trigonometry of feature extraction and matching: Q16 sine and
 * cosine of whole degrees, the arctangent table in eighths of a degree and
 * the integer atan2 built on it.
 */
#ifndef YV_ALGORITHM_TRIG_TABLES_H
#define YV_ALGORITHM_TRIG_TABLES_H

#include <cstdint>

constexpr int32_t DEGREES = 360;
constexpr int32_t ATAN_TABLE_SIZE = 129;

/* Entry k = round(65536 · sin k°) and round(65536 · cos k°), k = 0 .. 359. */
extern const int32_t sin_q16[DEGREES];
extern const int32_t cos_q16[DEGREES];
/* Entry i = round(8 · atan(i / 128) in degrees): 0 .. 360 eighths of a degree. */
extern const uint16_t atan_table[ATAN_TABLE_SIZE];

namespace trig_detail {

constexpr int32_t ATAN_STEPS = 128;           /* the table covers tan 0 .. 1 in 1/128 */
constexpr int32_t EIGHTHS_90 = 720;           /* 90° in eighths */
constexpr int32_t EIGHTHS_180_ROUNDED = 1444; /* 180° in eighths, + 4 for rounding */
constexpr int32_t EIGHTHS_360_ROUNDED = 2884; /* 360° in eighths, + 4 for rounding */
constexpr int32_t EIGHTHS_BELOW_HALF = 5;

inline int64_t magnitude(int32_t v) { return v < 0 ? -static_cast<int64_t>(v) : v; }

}  // namespace trig_detail

/* The direction of (x, y) in whole degrees, 0 .. 359 (y grows downwards in
 * images, so 90 points down); (0, 0) gives 270. Inline: the orientation
 * histogram calls it for every sample. */
inline int32_t atan2_degrees(int32_t y, int32_t x) {
    using namespace trig_detail;
    if (x == 0) return y > 0 ? 90 : 270;
    if (y == 0) return x > 0 ? 0 : 180;
    /* 128 · |y| exceeds 32 bits for large sums; the quotient is at most 128. */
    const int64_t ax = magnitude(x);
    const int64_t ay = magnitude(y);
    int32_t a; /* the angle in the first quadrant, in eighths of a degree */
    if (ay <= ax) {
        a = atan_table[(ax / 2 + ATAN_STEPS * ay) / ax];
    } else {
        a = EIGHTHS_90 - atan_table[(ay / 2 + ATAN_STEPS * ax) / ay];
    }
    if (x > 0 && y >= 0) return (a + 4) >> 3;
    if (x > 0) return a < EIGHTHS_BELOW_HALF ? 0 : (EIGHTHS_360_ROUNDED - a) >> 3;
    if (y >= 0) return (EIGHTHS_180_ROUNDED - a) >> 3;
    return (EIGHTHS_180_ROUNDED + a) >> 3;
}

#endif
