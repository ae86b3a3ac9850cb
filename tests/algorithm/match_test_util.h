// Crafted features for the matcher, enrolment and interface tests: keypoints
// on a jittered grid (far enough apart that no two lie within the neighbour
// radius), random descriptors, and copies moved by a known rotation and shift.
#ifndef YV_TESTS_ALGORITHM_MATCH_TEST_UTIL_H
#define YV_TESTS_ALGORITHM_MATCH_TEST_UTIL_H

#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "algorithm/algo_params.h"
#include "algorithm/feature_record.h"
#include "tests/algorithm/record_test_util.h"

namespace test {

struct ParamsDeleter {
    void operator()(int32_t* p) const { params_free(p); }
};
using Params = std::unique_ptr<int32_t, ParamsDeleter>;

inline Params SensorParams(uint32_t type = 7) {
    Params params(params_alloc_default());
    set_sensor_params(type, params.get());
    return params;
}

// n keypoints on a grid of `spacing` pixels starting at (origin, origin),
// `columns` to a row, each moved by up to one pixel; random descriptors of
// the ring count, angles 0 .. 359, flags 0 or 1, strengths below 8192.
inline Feature GridFeature(int n, uint32_t seed, int spacing = 8, int columns = 12, int origin = 10,
                           uint8_t rings = 3, uint16_t width = 123, uint16_t height = 100) {
    std::mt19937 random(seed);
    Feature f(feature_alloc(n));
    f->count = n;
    f->width = width;
    f->height = height;
    f->rings = rings;
    f->foreground_share = 128;
    const int bytes = descriptor_bytes(rings);
    for (int i = 0; i < n; ++i) {
        keypoint* kp = f->keypoints[i];
        kp->x = origin + (i % columns) * spacing + static_cast<int>(random() % 3) - 1;
        kp->y = origin + (i / columns) * spacing + static_cast<int>(random() % 3) - 1;
        kp->strength = random() % 8192;
        kp->flag = static_cast<uint8_t>(random() % 2);
        kp->life = 0;
        kp->angle = static_cast<int16_t>(random() % 360);
        uint8_t* d = keypoint_descriptor_bytes(kp);
        for (int b = 0; b < bytes; ++b) d[b] = static_cast<uint8_t>(random());
        if (rings * 162 % 8 != 0) d[bytes - 1] &= static_cast<uint8_t>((1u << (rings * 162 % 8)) - 1);
    }
    return f;
}

// n keypoints for comparisons with plain searches: descriptors are six
// shared ones (the same for every feature of a family) with none to most of
// their bits flipped, so that distances fall on ties, around the pairing
// limits and far apart alike (the spare bits of the last descriptor byte
// are set at random too, so that a distance can reach 488); positions in a
// `spread`-pixel square from
// (10, 10), so that neighbours are many; flags mostly 0 and 1, now and then
// another value; about one keypoint in eight deleted (angle -1, or another
// negative angle); random lives and strengths.
inline Feature ClusteredFeature(std::mt19937& random, int n, uint8_t rings, int spread, uint32_t family = 0) {
    std::mt19937 bases_random(family);
    uint8_t bases[6][DESCRIPTOR_BYTES] = {};
    const int bytes = descriptor_bytes(rings);
    const int bits = rings * DESCRIPTOR_BITS_PER_RING;
    for (auto& base : bases)
        for (int b = 0; b < bytes; ++b) base[b] = static_cast<uint8_t>(bases_random());
    static constexpr int kFlips[] = {0, 0, 1, 3, 20, 45, 57, 60, 80, 82, 90, 110, 140};
    Feature f(feature_alloc(n));
    f->count = n;
    f->width = static_cast<uint16_t>(spread + 20);
    f->height = static_cast<uint16_t>(spread + 20);
    f->rings = rings;
    f->foreground_share = 128;
    for (int i = 0; i < n; ++i) {
        keypoint* kp = f->keypoints[i];
        *kp = keypoint{};
        kp->x = 10 + static_cast<int32_t>(random() % static_cast<uint32_t>(spread));
        kp->y = 10 + static_cast<int32_t>(random() % static_cast<uint32_t>(spread));
        kp->strength = random() % 8192;
        kp->flag = static_cast<uint8_t>(random() % 16 == 0 ? 2 + random() % 254 : random() % 2);
        kp->life = static_cast<int8_t>(static_cast<int>(random() % 80) - 10);
        kp->angle = static_cast<int16_t>(random() % 8 == 0 ? -1 - static_cast<int>(random() % 3) * 3 : random() % 360);
        uint8_t* d = keypoint_descriptor_bytes(kp);
        std::memcpy(d, bases[random() % 6], static_cast<size_t>(bytes));
        const int flips = random() % 5 == 0 ? static_cast<int>(random() % static_cast<uint32_t>(bits))
                                            : kFlips[random() % (sizeof kFlips / sizeof kFlips[0])];
        for (int k = 0; k < flips; ++k) {
            const uint32_t bit = random() % static_cast<uint32_t>(bits);
            d[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        }
    }
    return f;
}

// A copy of f turned by theta degrees about its centre (turning from +x
// towards +y, as image angles do) and then moved by (sx, sy), positions
// rounded; every angle grows by theta.
inline Feature TurnedCopy(const feature_record* f, int theta, double sx, double sy) {
    Feature g(feature_clone(f));
    const double pi = std::acos(-1.0);
    const double c = std::cos(theta * pi / 180.0);
    const double s = std::sin(theta * pi / 180.0);
    const double cx = f->width / 2.0;
    const double cy = f->height / 2.0;
    for (int i = 0; i < g->count; ++i) {
        keypoint* kp = g->keypoints[i];
        const double x = kp->x - cx;
        const double y = kp->y - cy;
        kp->x = static_cast<int32_t>(std::lround(c * x - s * y + cx + sx));
        kp->y = static_cast<int32_t>(std::lround(s * x + c * y + cy + sy));
        kp->angle = static_cast<int16_t>((kp->angle + theta) % 360);
    }
    return g;
}

// Flips the first `bits` descriptor bits of a keypoint.
inline void FlipBits(keypoint* kp, int bits) {
    for (int b = 0; b < bits; ++b) keypoint_descriptor_bytes(kp)[b / 8] ^= static_cast<uint8_t>(1u << (b % 8));
}

// The nearest live keypoint as its definition reads, sharing nothing with
// the searches under test: the live keypoints (angle not negative) in
// order, each one no farther than the best so far becoming the best unless
// it lies at the same distance with a larger circular angle difference, so
// that on a tie of both the later keypoint wins. The best distance starts at
// the squared radius, which is what *distance_out receives when nothing was
// found.
inline keypoint* PlainNearestKeypoint(const feature_record* f, const keypoint* k, int32_t radius_squared,
                                      int32_t* distance_out) {
    int64_t best_distance = radius_squared;
    int32_t best_angle = 360;
    keypoint* best = nullptr;
    for (int i = 0; i < f->count; ++i) {
        keypoint* c = f->keypoints[i];
        if (c->angle < 0) continue;
        const int64_t dx = int64_t{c->x} - k->x;
        const int64_t dy = int64_t{c->y} - k->y;
        const int64_t e = dx * dx + dy * dy;
        if (e > best_distance) continue;
        int32_t g = c->angle > k->angle ? c->angle - k->angle : k->angle - c->angle;
        if (g > 180) g = 360 - g;
        if (e == best_distance && g > best_angle) continue;
        best_distance = e;
        best_angle = g;
        best = c;
    }
    if (distance_out != nullptr) *distance_out = static_cast<int32_t>(best_distance);
    return best;
}

struct MatchResultHolder {
    match_result r{};
    ~MatchResultHolder() { match_result_release(&r); }
};

struct TemplateMatchResultDeleter {
    void operator()(template_match_result* r) const { template_match_result_free(r); }
};
using TemplateMatchResult = std::unique_ptr<template_match_result, TemplateMatchResultDeleter>;

// A template owning clones of the given features.
inline Template TemplateOf(std::initializer_list<const feature_record*> subs) {
    Template t(template_alloc(static_cast<int32_t>(subs.size())));
    int i = 0;
    for (const feature_record* f : subs) t->sub_templates[i++] = feature_clone(f);
    return t;
}

}  // namespace test

#endif
