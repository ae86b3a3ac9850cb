/*
 * Moving and comparing keypoints: descriptor distances, angle differences,
 * rotations and translations of features, the inverse mapping back into a
 * probe's own image, and the nearest-keypoint search.
 */
#include <cstdlib>

#include "algorithm/fixed_point.h"
#include "algorithm/matching.h"
#include "algorithm/trig_tables.h"

namespace {

constexpr int32_t HALF_TURN = 180;
constexpr int32_t Q10_SHIFT = 10;
constexpr int32_t Q16_SHIFT = 16;
constexpr int32_t Q16_TO_Q10 = 6;
constexpr int64_t Q10_ONE = 1024;
constexpr int64_t Q10_HALF_PIXEL = Q10_ONE / 2;  /* the image centre in Q10: size × 512 */

/* v / 2^k rounded half away from zero, for 64-bit intermediates (the same
 * rule as round_shift; products of positions and Q16 values can exceed 32
 * bits with large records). */
int64_t round_shift64(int64_t v, int k) {
    const int64_t bias = (int64_t{1} << (k - 1)) - 1 + (v > 0 ? 1 : 0);
    return (v + bias) >> k;
}

/* The table index of a rotation by θ: 360 − θ for θ > 0, −θ for θ < 0. */
int32_t rotation_index(int32_t theta) {
    const int32_t phi = theta > 0 ? DEGREES - theta : -theta;
    return (phi % DEGREES + DEGREES) % DEGREES;
}

/* Turns a live keypoint's angle back by θ into 0 .. 359. A deleted keypoint
 * stays deleted: turning its −1 would bring it back to life. */
void turn_angle(keypoint* kp, int32_t theta) {
    if (!keypoint_live(kp)) return;
    int32_t angle = kp->angle - theta;
    if (angle < 0) angle += DEGREES;
    else if (angle >= DEGREES) angle -= DEGREES;
    kp->angle = static_cast<int16_t>(angle);
}

/* The Q10 rotation of feature_rotate and its offsets into the rotated box. */
struct q10_rotation {
    int64_t co, si;
    int64_t off_x, off_y;
};

q10_rotation make_q10_rotation(int32_t theta, int32_t width, int32_t height) {
    const int32_t phi = rotation_index(theta);
    q10_rotation r;
    r.co = round_shift(cos_q16[phi], Q16_TO_Q10);
    r.si = round_shift(sin_q16[phi], Q16_TO_Q10);
    const int64_t aco = r.co < 0 ? -r.co : r.co;
    const int64_t asi = r.si < 0 ? -r.si : r.si;
    r.off_x = (asi * height + (aco - Q10_ONE) * width) / 2;
    r.off_y = (asi * width + (aco - Q10_ONE) * height) / 2;
    return r;
}

}  // namespace

/* The descriptor loop is the matcher's hot path: one exclusive or and one
 * population count instruction per word where the processor has one. */
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("popcnt")))
#endif
uint32_t hamming_distance(const keypoint* a, const keypoint* b, int32_t words) {
    uint32_t distance = 0;
    for (int32_t w = 0; w < words; ++w)
        distance += static_cast<uint32_t>(__builtin_popcountll(a->descriptor[w] ^ b->descriptor[w]));
    return distance;
}

int32_t circular_angle_difference(int32_t a, int32_t b) {
    const int32_t d = std::abs(a - b);
    return d > HALF_TURN ? DEGREES - d : d;
}

int32_t keypoint_index(const feature_record* feature, const keypoint* kp) {
    /* The keypoints lie one after another from the first slot's. */
    return static_cast<int32_t>(kp - feature->keypoints[0]);
}

void feature_rotate(feature_record* feature, int32_t theta) {
    if (theta == 0 || feature->count <= 0) return;
    const q10_rotation r = make_q10_rotation(theta, feature->width, feature->height);
    const int64_t cx = int64_t{feature->width} * Q10_HALF_PIXEL;
    const int64_t cy = int64_t{feature->height} * Q10_HALF_PIXEL;
    for (int32_t i = 0; i < feature->count; ++i) {
        keypoint* kp = feature->keypoints[i];
        const int64_t x = int64_t{kp->x} * Q10_ONE - cx;
        const int64_t y = int64_t{kp->y} * Q10_ONE - cy;
        const int64_t x1 = round_shift64(x * r.co - y * r.si, Q10_SHIFT) + cx;
        const int64_t y1 = round_shift64(x * r.si + y * r.co, Q10_SHIFT) + cy;
        kp->x = static_cast<int32_t>(round_shift64(x1 + r.off_x, Q10_SHIFT));
        kp->y = static_cast<int32_t>(round_shift64(y1 + r.off_y, Q10_SHIFT));
        turn_angle(kp, theta);
    }
}

void feature_rotate_pixels(feature_record* feature, int32_t theta) {
    if (theta == 0 || feature->count <= 0) return;
    const int32_t phi = rotation_index(theta);
    const int64_t co = cos_q16[phi];
    const int64_t si = sin_q16[phi];
    const int64_t width = feature->width;
    const int64_t height = feature->height;
    const int64_t hw = width / 2;
    const int64_t hh = height / 2;
    const int64_t aco = co < 0 ? -co : co;
    const int64_t asi = si < 0 ? -si : si;
    const int64_t rotated_w = round_shift64(aco * width + asi * height, Q16_SHIFT);
    const int64_t rotated_h = round_shift64(aco * height + asi * width, Q16_SHIFT);
    const int64_t off_x = (rotated_w - width) / 2;
    const int64_t off_y = (rotated_h - height) / 2;
    for (int32_t i = 0; i < feature->count; ++i) {
        keypoint* kp = feature->keypoints[i];
        const int64_t x = kp->x - hw;
        const int64_t y = kp->y - hh;
        kp->x = static_cast<int32_t>(round_shift64(x * co - y * si, Q16_SHIFT) + off_x + hw);
        kp->y = static_cast<int32_t>(round_shift64(x * si + y * co, Q16_SHIFT) + off_y + hh);
        turn_angle(kp, theta);
    }
}

void feature_translate(feature_record* feature, int32_t dx, int32_t dy) {
    for (int32_t i = 0; i < feature->count; ++i) {
        feature->keypoints[i]->x -= dx;
        feature->keypoints[i]->y -= dy;
    }
}

void aligned_to_source_point(int32_t px, int32_t py, int32_t dx, int32_t dy, int32_t theta, int32_t width,
                             int32_t height, int32_t* sx, int32_t* sy) {
    const q10_rotation r = make_q10_rotation(theta, width, height);
    const int64_t cx = int64_t{width} * Q10_HALF_PIXEL;
    const int64_t cy = int64_t{height} * Q10_HALF_PIXEL;
    const int64_t x = (int64_t{px} + dx) * Q10_ONE - r.off_x - cx;
    const int64_t y = (int64_t{py} + dy) * Q10_ONE - r.off_y - cy;
    *sx = static_cast<int32_t>(round_shift64(round_shift64(x * r.co + y * r.si, Q10_SHIFT) + cx, Q10_SHIFT));
    *sy = static_cast<int32_t>(round_shift64(round_shift64(y * r.co - x * r.si, Q10_SHIFT) + cy, Q10_SHIFT));
}

keypoint* nearest_keypoint(const feature_record* feature, const keypoint* kp, int32_t radius_squared,
                           int32_t* distance_out) {
    int64_t best_distance = radius_squared;
    int32_t best_angle = DEGREES;
    keypoint* best = nullptr;
    for (int32_t i = 0; i < feature->count; ++i) {
        keypoint* c = feature->keypoints[i];
        if (!keypoint_live(c)) continue;
        const int64_t ex = int64_t{c->x} - kp->x;
        const int64_t ey = int64_t{c->y} - kp->y;
        const int64_t e = ey * ey + ex * ex;
        if (e > best_distance) continue;
        const int32_t g = circular_angle_difference(c->angle, kp->angle);
        if (e == best_distance && g > best_angle) continue;
        best = c;
        best_distance = e;
        best_angle = g;
    }
    if (distance_out != nullptr) *distance_out = static_cast<int32_t>(best_distance);
    return best;
}
