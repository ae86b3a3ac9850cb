#include "sim/fingers/synthetic_finger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "sim/fingers/finger_math.h"

namespace {

using sim::GrayImage;
using namespace sim::fingers;

constexpr double kMathPi = 3.14159265358979323846;

uint64_t Fnv1a(uint64_t hash, const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) {
        hash ^= b;
        hash *= 0x100000001B3ull;
    }
    return hash;
}

constexpr uint64_t kFnvOffset = 0xCBF29CE484222325ull;

/* A touch with the skin covering the whole sensor. */
ImpressionParams FullContact(ImpressionParams params) {
    params.contact_x = (kSensorWidth - 1) / 2.0;
    params.contact_y = (kSensorHeight - 1) / 2.0;
    params.contact_radius_x = 1000.0;
    params.contact_radius_y = 1000.0;
    return params;
}

/* ---- The generator's own elementary functions, against the C library. */

TEST(FingerMath, AgreesWithTheLibraryFunctions) {
    for (double x = -40.0; x <= 40.0; x += 0.0173) {
        EXPECT_NEAR(Sin(x), std::sin(x), 1e-13) << x;
        EXPECT_NEAR(Cos(x), std::cos(x), 1e-13) << x;
        EXPECT_NEAR(Exp(x / 4.0), std::exp(x / 4.0), 1e-13 * std::exp(x / 4.0)) << x;
        for (double y : {-3.0, -0.5, 0.0, 0.25, 7.0}) {
            EXPECT_NEAR(Atan2(y, x), std::atan2(y, x), 1e-13) << y << ", " << x;
        }
    }
    EXPECT_EQ(Atan2(0.0, 0.0), 0.0);
    EXPECT_NEAR(Atan2(1.0, 0.0), kMathPi / 2.0, 1e-15);
    EXPECT_NEAR(Atan2(0.0, -1.0), kMathPi, 1e-15);
    EXPECT_EQ(Exp(-800.0), 0.0);
    EXPECT_EQ(RoundToLong(2.5), 3);
    EXPECT_EQ(RoundToLong(-2.5), -3);
    EXPECT_EQ(RoundToLong(-2.4), -2);
}

/* ---- Determinism. */

/* The bytes of a finger and its first impressions, fixed for good: the same
 * with every compiler, optimisation and sanitizer. A change here means that
 * every test and demo downstream sees other fingers. */
TEST(SyntheticFinger, FixedSeedGivesFixedBytes) {
    struct Case {
        uint64_t seed;
        uint64_t hash;
    };
    const Case cases[] = {
        {1, 0xb1c9af6ce63b1ee3ull},
        {0x5EEDF1A6E4ull, 0x145649a4c4673e5aull},
    };
    for (const Case& c : cases) {
        const MasterFinger finger = MakeMasterFinger(c.seed);
        uint64_t hash = Fnv1a(kFnvOffset, MasterImage(finger).pixels);
        for (uint32_t touch = 0; touch < 4; ++touch) hash = Fnv1a(hash, MakeImpression(finger, touch).pixels);
        EXPECT_EQ(hash, c.hash) << "seed " << c.seed << std::hex << " hash 0x" << hash;
    }
}

TEST(SyntheticFinger, SameSeedAndTouchGiveTheSameImpression) {
    const MasterFinger a = MakeMasterFinger(42);
    const MasterFinger b = MakeMasterFinger(42);
    EXPECT_EQ(a.ridges, b.ridges);
    EXPECT_EQ(MakeImpression(a, 7).pixels, MakeImpression(b, 7).pixels);
    EXPECT_NE(MakeImpression(a, 7).pixels, MakeImpression(a, 8).pixels);
}

/* ---- Different fingers, and impressions of one finger. */

/* Correlation of two masters' ridge fields where both have skin. */
double RidgeCorrelation(const MasterFinger& a, const MasterFinger& b) {
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, n = 0;
    for (size_t i = 0; i < a.ridges.size(); ++i) {
        if (a.coverage[i] < 0.99 || b.coverage[i] < 0.99) continue;
        sa += a.ridges[i];
        sb += b.ridges[i];
        saa += a.ridges[i] * a.ridges[i];
        sbb += b.ridges[i] * b.ridges[i];
        sab += a.ridges[i] * b.ridges[i];
        n += 1;
    }
    const double cov = sab / n - (sa / n) * (sb / n);
    return cov / std::sqrt((saa / n - (sa / n) * (sa / n)) * (sbb / n - (sb / n) * (sb / n)));
}

TEST(SyntheticFinger, DifferentSeedsGiveDifferentFingers) {
    std::vector<MasterFinger> fingers;
    for (uint64_t seed = 1; seed <= 6; ++seed) fingers.push_back(MakeMasterFinger(seed));
    for (size_t i = 0; i < fingers.size(); ++i) {
        for (size_t j = i + 1; j < fingers.size(); ++j) {
            EXPECT_LT(std::fabs(RidgeCorrelation(fingers[i], fingers[j])), 0.2) << i + 1 << " vs " << j + 1;
            EXPECT_NE(MakeImpression(fingers[i], 0).pixels, MakeImpression(fingers[j], 0).pixels);
        }
    }
}

/* The best normalised correlation of two impressions over rotations of the
 * second (±30 degrees in 3-degree steps, about the sensor's middle) and
 * whole-pixel shifts (±30 columns, ±24 rows), taken over every second pixel
 * of the first and only where at least 40 % of those pixels overlap: a
 * brute-force alignment that knows nothing of how the impressions were
 * made. */
double BestAlignedCorrelation(const GrayImage& a, const GrayImage& b) {
    const int w = static_cast<int>(a.width);
    const int h = static_cast<int>(a.height);
    const double cx = (w - 1) / 2.0;
    const double cy = (h - 1) / 2.0;
    int samples = 0;
    for (int y = 0; y < h; y += 2) {
        for (int x = 0; x < w; x += 2) ++samples;
    }
    const int min_overlap = samples * 2 / 5;
    double best = -1.0;
    std::vector<double> turned(static_cast<size_t>(w * h));
    for (int degrees = -30; degrees <= 30; degrees += 3) {
        /* b turned about the middle, sampled on the sensor grid; −1 where it
         * falls outside b. */
        const double angle = degrees * kMathPi / 180.0;
        const double c = std::cos(angle);
        const double s = std::sin(angle);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const double u = cx + c * (x - cx) + s * (y - cy);
                const double v = cy - s * (x - cx) + c * (y - cy);
                const int x0 = static_cast<int>(std::floor(u));
                const int y0 = static_cast<int>(std::floor(v));
                double value = -1.0;
                if (x0 >= 0 && y0 >= 0 && x0 + 1 < w && y0 + 1 < h) {
                    const double fx = u - x0;
                    const double fy = v - y0;
                    const auto p = [&](int i, int j) { return static_cast<double>(b.pixels[j * w + i]); };
                    value = (p(x0, y0) * (1 - fx) + p(x0 + 1, y0) * fx) * (1 - fy) +
                            (p(x0, y0 + 1) * (1 - fx) + p(x0 + 1, y0 + 1) * fx) * fy;
                }
                turned[static_cast<size_t>(y * w + x)] = value;
            }
        }
        for (int dy = -24; dy <= 24; ++dy) {
            for (int dx = -30; dx <= 30; ++dx) {
                double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
                int n = 0;
                for (int y = 0; y < h; y += 2) {
                    const int by = y - dy;
                    if (by < 0 || by >= h) continue;
                    for (int x = 0; x < w; x += 2) {
                        const int bx = x - dx;
                        if (bx < 0 || bx >= w) continue;
                        const double q = turned[static_cast<size_t>(by * w + bx)];
                        if (q < 0.0) continue;
                        const double p = a.pixels[static_cast<size_t>(y * w + x)];
                        sa += p;
                        sb += q;
                        saa += p * p;
                        sbb += q * q;
                        sab += p * q;
                        ++n;
                    }
                }
                if (n < min_overlap) continue;
                const double cov = sab - sa * sb / n;
                const double var = (saa - sa * sa / n) * (sbb - sb * sb / n);
                if (var > 0.0) best = std::max(best, cov / std::sqrt(var));
            }
        }
    }
    return best;
}

TEST(SyntheticFinger, ImpressionsOfOneFingerOverlapAndOthersDoNot) {
    /* Touches of one finger landing (shift_x, shift_y) apart, with every
     * other parameter as drawn (rotation, distortion, pressure, contrast,
     * noise); the skin covers the sensor so that the overlap is the ridges'
     * alone. */
    struct Case {
        uint64_t seed;
        uint32_t touch;
        double shift_x;
        double shift_y;
    };
    const Case cases[] = {
        {11, 1, 10.0, -6.0},
        {12, 2, -14.0, 8.0},
        {13, 3, 6.0, 12.0},
        {14, 1, -8.0, -10.0},
    };
    std::vector<GrayImage> firsts;
    for (const Case& c : cases) {
        const MasterFinger finger = MakeMasterFinger(c.seed);
        const ImpressionParams first = FullContact(DrawImpressionParams(finger, 0));
        ImpressionParams second = FullContact(DrawImpressionParams(finger, c.touch));
        second.offset_x = first.offset_x + c.shift_x;
        second.offset_y = first.offset_y + c.shift_y;
        firsts.push_back(RenderImpression(finger, first));
        const double same = BestAlignedCorrelation(firsts.back(), RenderImpression(finger, second));
        EXPECT_GT(same, 0.55) << "seed " << c.seed;
    }
    for (size_t i = 0; i < firsts.size(); ++i) {
        const GrayImage& other = firsts[(i + 1) % firsts.size()];
        EXPECT_LT(BestAlignedCorrelation(firsts[i], other), 0.45) << "seed " << cases[i].seed;
    }
}

/* ---- What the sensor driver needs to see. */

/* The dominant period of a 56 × 56 patch at the middle of an impression:
 * from its windowed discrete Fourier spectrum, the power-weighted mean
 * frequency of the components within half the strongest one's power. */
double DominantPeriod(const GrayImage& image) {
    constexpr int n = 56;
    const int left = (static_cast<int>(image.width) - n) / 2;
    const int top = (static_cast<int>(image.height) - n) / 2;
    std::vector<double> patch(n * n);
    double mean = 0.0;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) mean += image.pixels[(top + y) * image.width + left + x];
    }
    mean /= n * n;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            const double window = (0.5 - 0.5 * std::cos(2 * kMathPi * (x + 0.5) / n)) *
                                  (0.5 - 0.5 * std::cos(2 * kMathPi * (y + 0.5) / n));
            patch[y * n + x] = (image.pixels[(top + y) * image.width + left + x] - mean) * window;
        }
    }
    double cosines[n];
    double sines[n];
    for (int k = 0; k < n; ++k) {
        cosines[k] = std::cos(2 * kMathPi * k / n);
        sines[k] = std::sin(2 * kMathPi * k / n);
    }
    struct Component {
        double radius;
        double power;
    };
    std::vector<Component> spectrum;
    double strongest = 0.0;
    for (int v = 0; v <= n / 4; ++v) {
        for (int u = -n / 4; u <= n / 4; ++u) {
            const double radius = std::sqrt(static_cast<double>(u * u + v * v));
            if (radius < 3.0 || (v == 0 && u < 0)) continue; /* under 3 cycles: shading */
            double re = 0.0;
            double im = 0.0;
            for (int y = 0; y < n; ++y) {
                for (int x = 0; x < n; ++x) {
                    const int k = (((u * x + v * y) % n) + n) % n;
                    re += patch[y * n + x] * cosines[k];
                    im -= patch[y * n + x] * sines[k];
                }
            }
            spectrum.push_back({radius, re * re + im * im});
            strongest = std::max(strongest, re * re + im * im);
        }
    }
    double weighted = 0.0;
    double total = 0.0;
    for (const Component& c : spectrum) {
        if (c.power < strongest / 2) continue;
        weighted += c.radius * c.power;
        total += c.power;
    }
    return n / (weighted / total);
}

double Percentile(std::vector<uint8_t> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(fraction * (values.size() - 1))];
}

/* The driver measures frames with ridges dark, counts only pixels below 240
 * in its contrast split, takes 240 and above for background, and looks for
 * ridge transitions 2 to 5 pixels apart. So, over many drawn touches: the
 * ridge period lies in 6 to 8 pixels, ridges are dark (the darkest twentieth
 * of the skin below 90, pores lightening the ridges' middles), valleys stay
 * below 240, the untouched background lies above it, and about one touch in
 * five touches only part of the sensor. */
TEST(SyntheticFinger, DrawnTouchesLookAsTheDriverExpects) {
    int partial = 0;
    int touches = 0;
    double periods = 0.0;
    for (uint64_t seed = 21; seed <= 26; ++seed) {
        const MasterFinger finger = MakeMasterFinger(seed);
        for (uint32_t touch = 0; touch < 8; ++touch) {
            ImpressionParams params = DrawImpressionParams(finger, touch);
            const GrayImage image = RenderImpression(finger, params);
            ++touches;
            const size_t bright = static_cast<size_t>(
                std::count_if(image.pixels.begin(), image.pixels.end(), [](uint8_t p) { return p >= 240; }));
            if (bright > image.pixels.size() / 20) ++partial;

            std::vector<uint8_t> skin;
            for (uint8_t p : image.pixels) {
                if (p < 240) skin.push_back(p);
            }
            ASSERT_GT(skin.size(), image.pixels.size() / 3) << "seed " << seed << " touch " << touch;
            EXPECT_LT(Percentile(skin, 0.05), 90) << "seed " << seed << " touch " << touch;
            EXPECT_GT(Percentile(skin, 0.95), 150) << "seed " << seed << " touch " << touch;

            /* The same touch with full contact shows the ridge period. */
            const double period = DominantPeriod(RenderImpression(finger, FullContact(params)));
            EXPECT_GE(period, 5.3) << "seed " << seed << " touch " << touch;
            EXPECT_LE(period, 8.7) << "seed " << seed << " touch " << touch;
            periods += period;
            if (bright > image.pixels.size() / 20) {
                std::vector<uint8_t> background;
                for (uint8_t p : image.pixels) {
                    if (p >= 240) background.push_back(p);
                }
                EXPECT_GE(Percentile(background, 0.5), 245) << "seed " << seed << " touch " << touch;
            }
        }
    }
    EXPECT_GT(periods / touches, 6.2);
    EXPECT_LT(periods / touches, 7.6);
    EXPECT_GE(partial, touches / 20);
    EXPECT_LE(partial, touches * 2 / 5);
}

TEST(SyntheticFinger, ImpressionParametersDoWhatTheySay) {
    const MasterFinger finger = MakeMasterFinger(31);
    ImpressionParams base = FullContact(DrawImpressionParams(finger, 0));
    base.noise = 0.0;
    base.unevenness = 0.0;
    const double middle = (base.ridge_level + base.valley_level) / 2.0;
    auto ridge_share = [&](double pressure) {
        ImpressionParams p = base;
        p.pressure = pressure;
        const GrayImage image = RenderImpression(finger, p);
        return std::count_if(image.pixels.begin(), image.pixels.end(), [&](uint8_t v) { return v < middle; }) /
               static_cast<double>(image.pixels.size());
    };
    /* Pressing harder widens the ridges. */
    const double light = ridge_share(-0.3);
    const double normal = ridge_share(0.0);
    const double hard = ridge_share(0.3);
    EXPECT_LT(light + 0.08, normal);
    EXPECT_LT(normal + 0.08, hard);
    EXPECT_GT(normal, 0.3);
    EXPECT_LT(normal, 0.7);

    /* Skin touching only the left part: the right part is the bare,
     * noiseless background; the left part shows ridges. */
    ImpressionParams partial = base;
    partial.contact_x = -25.0;
    partial.contact_y = 28.0;
    partial.contact_radius_x = 50.0;
    partial.contact_radius_y = 50.0;
    const GrayImage image = RenderImpression(finger, partial);
    const uint8_t background = static_cast<uint8_t>(RoundToLong(base.background_level));
    uint8_t darkest_left = 255;
    for (uint32_t y = 0; y < kSensorHeight; ++y) {
        for (uint32_t x = 0; x < kSensorWidth; ++x) {
            const uint8_t p = image.pixels[y * kSensorWidth + x];
            if (x >= 35) {
                EXPECT_EQ(p, background) << x << ", " << y;
            }
            if (x < 12) darkest_left = std::min(darkest_left, p);
        }
    }
    EXPECT_LT(darkest_left, middle);

    /* No skin at all: bare background, also for an empty contact ellipse. */
    ImpressionParams lifted = base;
    lifted.contact_radius_x = 0.0;
    const GrayImage bare = RenderImpression(finger, lifted);
    EXPECT_EQ(bare.pixels, std::vector<uint8_t>(bare.pixels.size(), background));

    /* Noise of a given deviation. */
    ImpressionParams noisy = base;
    noisy.noise = 5.0;
    const GrayImage clean = RenderImpression(finger, base);
    const GrayImage grainy = RenderImpression(finger, noisy);
    double sum = 0.0;
    double squares = 0.0;
    for (size_t i = 0; i < clean.pixels.size(); ++i) {
        const double d = static_cast<double>(grainy.pixels[i]) - clean.pixels[i];
        sum += d;
        squares += d * d;
    }
    const double n = static_cast<double>(clean.pixels.size());
    EXPECT_NEAR(std::sqrt(squares / n - (sum / n) * (sum / n)), 5.0, 0.5);

    /* Turning the finger turns where the sensor's corners land. */
    ImpressionParams turned = base;
    turned.rotation = 0.2;
    const Point a = SensorToMaster(finger, base, kSensorWidth - 1.0, (kSensorHeight - 1) / 2.0);
    const Point b = SensorToMaster(finger, turned, kSensorWidth - 1.0, (kSensorHeight - 1) / 2.0);
    EXPECT_GT(b.y - a.y, 34.5 * std::sin(0.2) - 2 * base.distortion);
}

/* ---- The master finger's ridges. */

/* Gradient orientation of the ridges, block by block, against the flow they
 * were grown along: the ridges really follow the flow. */
TEST(SyntheticFinger, RidgesFollowTheirFlow) {
    for (uint64_t seed : {41, 42, 43}) {
        const MasterFinger finger = MakeMasterFinger(seed);
        const int w = static_cast<int>(finger.width);
        int blocks = 0;
        int agreeing = 0;
        for (int by = 16; by + 16 <= static_cast<int>(finger.height) - 16; by += 16) {
            for (int bx = 16; bx + 16 <= w - 16; bx += 16) {
                if (finger.coverage[(by + 8) * w + bx + 8] < 1.0) continue;
                double gxx = 0, gyy = 0, gxy = 0, fc = 0, fs = 0;
                for (int y = by; y < by + 16; ++y) {
                    for (int x = bx; x < bx + 16; ++x) {
                        const double gx = finger.ridges[y * w + x + 1] - finger.ridges[y * w + x - 1];
                        const double gy = finger.ridges[(y + 1) * w + x] - finger.ridges[(y - 1) * w + x];
                        gxx += gx * gx;
                        gyy += gy * gy;
                        gxy += gx * gy;
                        fc += std::cos(2 * finger.orientation[y * w + x]);
                        fs += std::sin(2 * finger.orientation[y * w + x]);
                    }
                }
                /* Ridges run across the gradient. */
                const double measured = 0.5 * std::atan2(2 * gxy, gxx - gyy) + kMathPi / 2;
                const double flow = 0.5 * std::atan2(fs, fc);
                const double difference = std::fabs(std::remainder(measured - flow, kMathPi));
                ++blocks;
                if (difference < 15.0 * kMathPi / 180.0) ++agreeing;
            }
        }
        EXPECT_GT(blocks, 40);
        EXPECT_GE(agreeing * 10, blocks * 9) << "seed " << seed << ": " << agreeing << " of " << blocks;
    }
}

/* Ridge endings and bifurcations: the ridges, thinned to lines one pixel
 * wide, and their points with one or three branches (the crossing number),
 * counted inside the fingertip. */
int CountMinutiae(const MasterFinger& finger) {
    const int w = static_cast<int>(finger.width);
    const int h = static_cast<int>(finger.height);
    std::vector<int> ridge(static_cast<size_t>(w * h));
    for (int i = 0; i < w * h; ++i) ridge[i] = finger.ridges[i] > 0.0 && finger.coverage[i] > 0.5;
    auto at = [&](int x, int y) { return x < 0 || y < 0 || x >= w || y >= h ? 0 : ridge[y * w + x]; };
    auto ring = [&](int x, int y, int* n) {
        const int v[8] = {at(x, y - 1), at(x + 1, y - 1), at(x + 1, y), at(x + 1, y + 1),
                          at(x, y + 1), at(x - 1, y + 1), at(x - 1, y), at(x - 1, y - 1)};
        std::copy(v, v + 8, n);
    };
    /* Zhang–Suen thinning. */
    for (bool changed = true; changed;) {
        changed = false;
        for (int step = 0; step < 2; ++step) {
            std::vector<int> removed;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    if (!at(x, y)) continue;
                    int n[8];
                    ring(x, y, n);
                    int neighbours = 0;
                    int rises = 0;
                    for (int k = 0; k < 8; ++k) {
                        neighbours += n[k];
                        rises += !n[k] && n[(k + 1) % 8];
                    }
                    if (neighbours < 2 || neighbours > 6 || rises != 1) continue;
                    if (step == 0 ? (n[0] && n[2] && n[4]) || (n[2] && n[4] && n[6])
                                  : (n[0] && n[2] && n[6]) || (n[0] && n[4] && n[6])) {
                        continue;
                    }
                    removed.push_back(y * w + x);
                }
            }
            for (int i : removed) ridge[i] = 0;
            changed = changed || !removed.empty();
        }
    }
    int minutiae = 0;
    for (int y = 8; y < h - 8; ++y) {
        for (int x = 8; x < w - 8; ++x) {
            if (!at(x, y) || finger.coverage[y * w + x] < 1.0) continue;
            int n[8];
            ring(x, y, n);
            int crossings = 0;
            for (int k = 0; k < 8; ++k) crossings += n[k] != n[(k + 1) % 8];
            if (crossings == 2 || crossings == 6) ++minutiae;
        }
    }
    return minutiae;
}

/* Besides those the growth leaves, pores that cut through a ridge and
 * ridges that swell into a neighbour add some; far more would mean ridges
 * falling apart into dots. */
TEST(SyntheticFinger, EveryFingerHasRidgeEndingsAndBifurcations) {
    for (uint64_t seed : {51, 52, 53, 54}) {
        const int minutiae = CountMinutiae(MakeMasterFinger(seed));
        EXPECT_GE(minutiae, 12) << "seed " << seed;
        EXPECT_LE(minutiae, 160) << "seed " << seed;
    }
}

}  // namespace
