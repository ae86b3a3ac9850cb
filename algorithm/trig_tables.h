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

/* The direction of (x, y) in whole degrees, 0 .. 359 (y grows downwards in
 * images, so 90 points down); (0, 0) gives 270. */
int32_t atan2_degrees(int32_t y, int32_t x);

#endif
