/*
 * Truncating division by a divisor that serves many numerators, as one
 * multiplication and a shift: the filters divide every pixel by a window
 * size or a contrast range that changes rarely, and a hardware division per
 * pixel dominated their cost.
 *
 * With m = ⌈2^32 / d⌉ = (2^32 + e) / d, 0 ≤ e < d, the product n · m / 2^32
 * is n / d + n · e / (d · 2^32). Writing n = q · d + r, the error moves the
 * result past q + 1 only when r + n · e / 2^32 reaches d; so the quotient
 * is exact for every n with n · (d − 1) < 2^32. Callers check that bound for
 * their largest numerator; n · m stays below 2^64 for every 32-bit n.
 */
#ifndef YV_SENSOR_EXACT_DIVISION_H
#define YV_SENSOR_EXACT_DIVISION_H

#include <cstdint>

constexpr uint64_t reciprocal_of(uint32_t divisor) {
    return ((uint64_t{1} << 32) + divisor - 1) / divisor;
}

/* n / d for a reciprocal m of d, exact within the bound above. */
constexpr uint32_t divide_by_reciprocal(uint32_t n, uint64_t m) {
    return static_cast<uint32_t>((n * m) >> 32);
}

/* Does n / d come out exact for every n up to `largest`? */
constexpr bool reciprocal_exact(uint64_t largest, uint32_t divisor) {
    return largest * (divisor - 1) < (uint64_t{1} << 32);
}

/* Reciprocals of 1..RECIPROCAL_TABLE_LAST (entry 0 unused): window sides up
 * to 256 pixels and contrast ranges up to 255 levels. */
constexpr uint32_t RECIPROCAL_TABLE_LAST = 256;
struct reciprocal_table {
    uint64_t of[RECIPROCAL_TABLE_LAST + 1];
};
constexpr reciprocal_table make_reciprocal_table() {
    reciprocal_table table = {};
    for (uint32_t d = 1; d <= RECIPROCAL_TABLE_LAST; ++d) table.of[d] = reciprocal_of(d);
    return table;
}
inline constexpr reciprocal_table RECIPROCALS = make_reciprocal_table();

#endif
