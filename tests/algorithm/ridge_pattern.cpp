/*
 * Renders RidgePattern's image in integer arithmetic. All parameters come from one Lcg in a fixed
 * order, followed by one noise draw per pixel in row-major order, so a seed and size fix every
 * byte, and reordering any draw changes all later ones. Each pixel's phase grows with its distance
 * from the core and turns with the angles about the core and the delta. Profile then maps the
 * phase to a gray level, before breaks, the contact ellipse and noise are applied.
 */
#include "tests/algorithm/ridge_pattern.h"

#include <algorithm>

namespace test {
namespace {

constexpr int32_t kTurn = 1024; // angles and phases in 1/1024 of a turn

int64_t ISqrt(int64_t v) {
    int64_t r = 0;
    // Digit-by-digit floor square root, two bits of v per step; starting at 2^40 covers v below
    // 2^42. For example, ISqrt(10) = 3.
    for (int64_t bit = int64_t{1} << 40; bit != 0; bit >>= 2) {
        if (v >= r + bit) {
            v -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
    }
    return r;
}

// Direction of (dx, dy) in 1/1024 turn, continuous but for the cut at 0; an
// octant-wise rational approximation of the arctangent is plenty here.
int32_t Angle(int32_t dx, int32_t dy) {
    if (dx == 0 && dy == 0) return 0;
    const int32_t ax = dx < 0 ? -dx : dx;
    const int32_t ay = dy < 0 ? -dy : dy;
    const int32_t lo = std::min(ax, ay), hi = std::max(ax, ay);
    // For (1, 1), z = 1024 and a = 128, an eighth turn. For (0, -1), a becomes 256, then 1024 -
    // 256 = 768.
    const int32_t z = lo * 1024 / hi;                              // tan in Q10, 0 .. 1024
    int32_t a = (z * 128 + z * (1024 - z) / 1024 * 36 / 1024) / 1024; // 0 .. 128 (an eighth turn)
    if (ay > ax) a = 256 - a;
    if (dx < 0) a = 512 - a;
    if (dy < 0) a = kTurn - a;
    return a & (kTurn - 1);
}

// A sine-like ridge profile of the phase, in -127 .. 127.
int32_t Profile(int32_t phase) {
    const int32_t t = phase & (kTurn - 1);
    const int32_t x = t & 511;
    // Peaks at 128 when x = 256. The first half period is positive, capped at 127, and the second
    // is negative.
    const int32_t y = 4 * x * (512 - x) / 2048; // 0 .. 128 over half a period
    return std::min(127, t < 512 ? y : -y);
}

}  // namespace

std::vector<uint8_t> RidgePattern(uint32_t seed, uint32_t width, uint32_t height) {
    Lcg random(seed);
    const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
    const int32_t core_x = random.Range(w / 4, 3 * w / 4), core_y = random.Range(h / 5, 4 * h / 5);
    const int32_t delta_x = random.Range(-w, 2 * w), delta_y = core_y + random.Range(h / 2, h);
    const int32_t twist = random.Range(1, 2);
    const int32_t period = random.Range(120, 150);  // ridge period in 1/16 pixel
    const int32_t stretch = random.Range(12, 20);   // vertical stretch of the rings, in 1/16
    const int32_t phase0 = random.Range(0, kTurn - 1);
    const int32_t ridge = random.Range(35, 70), valley = random.Range(180, 215);
    const int32_t contact_x = random.Range(w / 3, 2 * w / 3), contact_y = random.Range(h / 3, 2 * h / 3);
    const int32_t contact_rx = random.Range(w / 2, w), contact_ry = random.Range(h / 2, h);

    struct Break {
        int32_t x, y;
    };
    std::vector<Break> breaks(static_cast<size_t>(random.Range(6, 14)));
    for (Break& b : breaks) b = {random.Range(4, w - 5), random.Range(4, h - 5)};

    std::vector<uint8_t> pixels(width * height);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const int32_t dx = x - core_x, dy = (y - core_y) * stretch / 16;
            // Distance in 1/16 pixel, the same unit as period, so the phase gains one turn per
            // ridge period.
            const int32_t r = static_cast<int32_t>(ISqrt(256 * (int64_t{dx} * dx + int64_t{dy} * dy))); // Q4
            const int32_t phase = r * kTurn / period + twist * Angle(dx, dy) - Angle(x - delta_x, y - delta_y) + phase0;
            int32_t v = (ridge + valley) / 2 - Profile(phase) * (valley - ridge) / 254;
            for (const Break& b : breaks)
                if ((x - b.x) * (x - b.x) + (y - b.y) * (y - b.y) <= 2) v = valley;
            const int64_t ex = int64_t{x - contact_x} * contact_ry, ey = int64_t{y - contact_y} * contact_rx;
            // Outside the contact ellipse, tested multiplied through by rx²·ry² to stay in
            // integers, the pixel becomes background.
            if (ex * ex + ey * ey > int64_t{contact_rx} * contact_rx * contact_ry * contact_ry) v = 245;
            v += random.Range(-6, 6);
            pixels[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    }
    return pixels;
}

}  // namespace test
