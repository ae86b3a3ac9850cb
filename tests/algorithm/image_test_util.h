// Helpers of the algorithm's image tests: owning wrappers for the library's
// images and random images, and the rounding rules written out plainly for
// the naive reference implementations.
#ifndef YV_TESTS_ALGORITHM_IMAGE_TEST_UTIL_H
#define YV_TESTS_ALGORITHM_IMAGE_TEST_UTIL_H

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "algorithm/algo_memory.h"
#include "algorithm/int_image.h"
#include "algorithm/row_image.h"

namespace test {

struct IntImageDeleter {
    void operator()(int_image* img) const { int_image_free(img); }
};
using IntImage = std::unique_ptr<int_image, IntImageDeleter>;

struct RowImageDeleter {
    void operator()(uint8_t** img) const { algo_free(img); }
};
using RowImage = std::unique_ptr<uint8_t*, RowImageDeleter>;

// A plain row-major grid the references work on.
template <typename T>
struct Grid {
    int w = 0, h = 0;
    std::vector<T> v;
    Grid() = default;
    Grid(int width, int height, T fill = T{}) : w(width), h(height), v(static_cast<size_t>(width) * height, fill) {}
    T& at(int x, int y) { return v[static_cast<size_t>(y) * w + x]; }
    T at(int x, int y) const { return v[static_cast<size_t>(y) * w + x]; }
};

inline IntImage MakeIntImage(const Grid<int32_t>& g) {
    IntImage img(int_image_alloc(g.w, g.h));
    for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x) img->rows[y][x] = g.at(x, y);
    return img;
}

inline Grid<int32_t> ToGrid(const int_image* img) {
    Grid<int32_t> g(img->width, img->height);
    for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x) g.at(x, y) = img->rows[y][x];
    return g;
}

inline RowImage MakeRowImage(const Grid<uint8_t>& g) {
    RowImage img(image_alloc(g.w, g.h));
    for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x) img.get()[y][x] = g.at(x, y);
    return img;
}

inline Grid<uint8_t> ToGrid(uint8_t* const* img, int w, int h) {
    Grid<uint8_t> g(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) g.at(x, y) = img[y][x];
    return g;
}

template <typename T>
Grid<T> RandomGrid(int w, int h, int lo, int hi, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(lo, hi);
    Grid<T> g(w, h);
    for (T& x : g.v) x = static_cast<T>(value(random));
    return g;
}

// Division rounded half away from zero, and floor division, for references.
inline int64_t RoundDiv(int64_t s, int64_t d) { return s >= 0 ? (s + d / 2) / d : -((-s + d / 2) / d); }
inline int64_t FloorDiv(int64_t s, int64_t d) { return s >= 0 ? s / d : -((-s + d - 1) / d); }
inline int Clamp(int i, int lo, int hi) { return i < lo ? lo : i > hi ? hi : i; }

// The rules in 32 bits that wrap: a value as it wraps, and s / 2^k rounded
// half away from zero.
inline int32_t Wrap(uint32_t v) { return static_cast<int32_t>(v); }
inline int32_t RoundShift(uint32_t s, int k) {
    const int32_t v = Wrap(s);
    return Wrap(s + (1u << (k - 1)) - 1u + (v > 0 ? 1u : 0u)) >> k;
}

}  // namespace test

#endif
