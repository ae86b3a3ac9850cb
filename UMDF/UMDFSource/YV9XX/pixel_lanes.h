/*
 * Pixel rows worked in groups of LANES: a loop of exactly LANES iterations
 * over restrict-qualified rows is one that the compiler turns into vector
 * instructions of the baseline instruction set (16 bytes, or 8 lanes of 16
 * bits), and the rows of the metrics' work images are padded to a whole
 * number of groups so that no group needs a scalar tail.
 *
 * Beside it, the one division that the window means repeat for every
 * pixel: a clipped window's sum by its pixel count, in 16-bit lanes.
 */
#ifndef YV_SENSOR_PIXEL_LANES_H
#define YV_SENSOR_PIXEL_LANES_H

#include <cstddef>
#include <cstdint>

constexpr int32_t LANES = 16;

/* n rounded up to whole groups. */
constexpr int32_t lane_stride(int32_t n) { return (n + LANES - 1) / LANES * LANES; }

/* Every pixel p of the n becomes op(p): whole groups, then the rest one by
 * one. */
template <typename Op>
inline void map_pixels(uint8_t* __restrict pixels, size_t n, Op op) {
    size_t i = 0;
    for (; i + LANES <= n; i += LANES) {
        for (int32_t k = 0; k < LANES; ++k) pixels[i + k] = op(pixels[i + k]);
    }
    for (; i < n; ++i) pixels[i] = op(pixels[i]);
}

/*
 * ⌊s / n⌋ for n ≤ 128 and s ≤ 255 · n + n / 2 (a window's sum over its n
 * pixels, or a rounded mean of n weight units), as ((s · scale) · magic)
 * >> 22 in 16-bit lanes (a 16-bit product, then the high half of a
 * 16 × 16-bit product shifted by 6).
 *
 * scale = 2^j lifts n to d = n · 2^j in (64, 128], so s · scale ≤
 * 255.5 · 128 fits 16 bits; magic = ⌈2^22 / d⌉ < 2^16 because d > 64. With
 * magic = (2^22 + e) / d, 0 ≤ e < d, the product is s' / d plus
 * s' · e / (d · 2^22), s' = s · scale; that moves the quotient past its
 * floor only when s' · (d − 1) reaches 2^22, and s' · (d − 1) ≤
 * 255.5 · 128 · 127 < 2^22. A magic of 0 gives 0 (the padding lanes).
 */
constexpr uint32_t LANE_DIVISOR_LAST = 128;
constexpr uint32_t LANE_DIVISOR_SHIFT = 22;

struct lane_divisor {
    uint16_t scale;
    uint16_t magic;
};

constexpr lane_divisor lane_divisor_of(uint32_t n) {
    uint32_t scale = 1;
    while (n * scale <= LANE_DIVISOR_LAST / 2) scale *= 2;
    const uint32_t d = n * scale;
    const uint32_t magic = ((1u << LANE_DIVISOR_SHIFT) + d - 1) / d;
    return {static_cast<uint16_t>(scale), static_cast<uint16_t>(magic)};
}

struct lane_divisor_table {
    lane_divisor of[LANE_DIVISOR_LAST + 1];
};

constexpr lane_divisor_table make_lane_divisor_table() {
    lane_divisor_table table = {};
    for (uint32_t n = 1; n <= LANE_DIVISOR_LAST; ++n) table.of[n] = lane_divisor_of(n);
    return table;
}

/* Entry 0 (scale 1, magic 0) answers 0. */
inline constexpr lane_divisor_table LANE_DIVISORS = make_lane_divisor_table();

constexpr bool lane_divisors_exact() {
    for (uint32_t n = 1; n <= LANE_DIVISOR_LAST; ++n) {
        const uint32_t d = n * LANE_DIVISORS.of[n].scale;
        if (d <= LANE_DIVISOR_LAST / 2 || d > LANE_DIVISOR_LAST) return false;
        if (uint64_t{LANE_DIVISORS.of[n].magic} * d < (uint64_t{1} << LANE_DIVISOR_SHIFT)) return false;
        if ((uint64_t{255} * d + d / 2) * (d - 1) >= (uint64_t{1} << LANE_DIVISOR_SHIFT)) return false;
    }
    return true;
}
static_assert(lane_divisors_exact(), "window divisors in 16-bit lanes");

/* The quotient, as the lanes compute it. */
inline uint8_t lane_divide(uint16_t sum, uint16_t scale, uint16_t magic) {
    const uint16_t scaled = static_cast<uint16_t>(sum * scale);
    const uint16_t high = static_cast<uint16_t>((uint32_t{scaled} * magic) >> 16);
    return static_cast<uint8_t>(high >> (LANE_DIVISOR_SHIFT - 16));
}

#endif
