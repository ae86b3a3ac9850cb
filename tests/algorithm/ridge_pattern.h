// A small deterministic generator of fingerprint-like ridge patterns for the
// algorithm's tests: integer arithmetic only, so every compiler and build
// gives the same bytes for a seed.
#ifndef YV_TESTS_ALGORITHM_RIDGE_PATTERN_H
#define YV_TESTS_ALGORITHM_RIDGE_PATTERN_H

#include <cstdint>
#include <vector>

namespace test {

// Ridges winding about a core (with a phase twist there, so ridges end and
// split near it) and a delta of opposite twist, a few ridge breaks, an
// elliptical contact area on a bright background, and uniform noise; ridges
// dark, valleys light, row-major width × height pixels.
std::vector<uint8_t> RidgePattern(uint32_t seed, uint32_t width = 70, uint32_t height = 57);

// The same seed's deterministic pseudo-random stream (a 32-bit LCG).
class Lcg {
public:
    explicit Lcg(uint32_t seed) : state_(seed * 2654435761u + 12345u) {}
    uint32_t Next() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_ >> 8;
    }
    // Uniform in lo .. hi (inclusive).
    int32_t Range(int32_t lo, int32_t hi) {
        return lo + static_cast<int32_t>(Next() % static_cast<uint32_t>(hi - lo + 1));
    }

private:
    uint32_t state_;
};

}  // namespace test

#endif
