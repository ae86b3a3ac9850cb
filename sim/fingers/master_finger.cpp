/*
 * Master fingers: the ridge flow drawn from the seed, ridges grown along it,
 * the skin's detail on them (uneven ridge width, pores) and the fingertip's
 * outline.
 */
#include <cmath>

#include "sim/fingers/finger_math.h"
#include "sim/fingers/finger_random.h"
#include "sim/fingers/ridge_growth.h"
#include "sim/fingers/synthetic_finger.h"

namespace sim::fingers {
namespace {

/* Streams of a finger's seed (ridge_flow.cpp uses 1 to 3). */
enum MasterStream : uint64_t {
    kGrowthStream = 10,
    kOutlineStream = 11,
    kOutlineEdgeStream = 12,
    kTouchStream = 13,
    kSkinStream = 14,
    kWidthStream = 15,
    kPoreStream = 16,
};

/* The fingertip: an ellipse about the raster's middle, its edge ragged by a
 * few pixels and softened over a few more. */
constexpr double kOutlineEdgeCell = 32.0;
constexpr double kOutlineRaggedness = 2.0;
constexpr double kOutlineSoftness = 4.0;

/* Skin detail, in units of the ridge field (about ±1 at ridge middles) and
 * pixels. Without it, two fingers whose flow and period are alike look
 * alike through the 70 × 57 sensor, and the matcher accepts impostors. The
 * ridge width changes by up to this much of the field, over cells of a
 * little more than half a ridge period; the amount is drawn per finger, so
 * that fingers also differ in how uneven their ridges are. */
constexpr double kWidthChangeMin = 0.25;
constexpr double kWidthChangeMax = 0.6;
constexpr double kWidthChangeCell = 4.0;
/* Pores: at most one per 5 × 5 pixels, a dip of about a pixel's radius,
 * deep enough to lighten a ridge's middle and sometimes to break the ridge.
 * Only places where the field reaches kPoreCrest (a ridge's crest, not its
 * flanks or a valley) take one; a dip is cut off beyond kPoreReach pixels
 * from its nearest pixel, where it has faded below 1% of its depth. */
constexpr double kPoreSpacing = 5.0;
constexpr double kPoreRadius = 0.8;
constexpr double kPoreDepthMin = 0.7;
constexpr double kPoreDepthMax = 1.1;
constexpr double kPoreCrest = 0.4;
constexpr int kPoreReach = 2;

/* Grey levels of the master picture. */
constexpr double kPictureRidge = 30.0;
constexpr double kPictureValley = 225.0;
constexpr double kPictureBackground = 255.0;
constexpr double kPictureRidgeSoftness = 0.55;

std::vector<double> Outline(uint64_t seed, uint32_t width, uint32_t height) {
    FingerRandom random(MixSeed(seed, kOutlineStream));
    const double centre_x = width / 2.0 + random.Normal(0.0, 2.0, 4.0);
    const double centre_y = height / 2.0 + 6.0 + random.Normal(0.0, 2.0, 4.0);
    const double radius_x = random.Uniform(70.0, 80.0);
    const double radius_y = random.Uniform(88.0, 98.0);
    const SmoothNoise edge(MixSeed(seed, kOutlineEdgeStream), width, height, kOutlineEdgeCell);

    std::vector<double> coverage(size_t{width} * height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const double u = (x - centre_x) / radius_x;
            const double v = (y - centre_y) / radius_y;
            /* Distance inside the edge, about, in pixels. */
            const double inside = (1.0 - std::sqrt(u * u + v * v)) * radius_x +
                                  kOutlineRaggedness * 2.0 * edge.At(x, y);
            coverage[size_t{y} * width + x] = SmoothStep(0.0, kOutlineSoftness, inside);
        }
    }
    return coverage;
}

Point TouchCentre(uint64_t seed, const FingerPattern& pattern) {
    /* People put the pad of the finger, around its cores, on the sensor. */
    Point centre = pattern.centre;
    if (!pattern.cores.empty()) {
        centre = {0.0, 0.0};
        for (const Point& core : pattern.cores) {
            centre.x += core.x / static_cast<double>(pattern.cores.size());
            centre.y += core.y / static_cast<double>(pattern.cores.size());
        }
    }
    FingerRandom random(MixSeed(seed, kTouchStream));
    return {centre.x + random.Normal(0.0, 5.0, 10.0), centre.y + random.Normal(6.0, 5.0, 10.0)};
}

/* The skin's own detail, which makes two fingers with a similar flow look
 * different on the small sensor: each ridge's width changes along it, and
 * pores sit on the ridges. How strong both are is drawn per finger. */
void AddSkinDetail(MasterFinger* finger) {
    const uint32_t width = finger->width;
    const uint32_t height = finger->height;
    std::vector<double>& ridges = finger->ridges;
    FingerRandom random(MixSeed(finger->seed, kSkinStream));
    const double width_change = random.Uniform(kWidthChangeMin, kWidthChangeMax);
    const double pore_depth = random.Uniform(kPoreDepthMin, kPoreDepthMax);

    /* A smooth field added to the ridge field moves the ridge/valley
     * boundary: ridges swell and thin over a ridge's width or so. */
    const SmoothNoise change(MixSeed(finger->seed, kWidthStream), width, height, kWidthChangeCell);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) ridges[size_t{y} * width + x] += width_change * change.At(x, y);
    }

    /* One pore candidate per cell, somewhere in it; only those on a ridge's
     * crest become pores (judged before any pore is cut). */
    FingerRandom pores(MixSeed(finger->seed, kPoreStream));
    const std::vector<double> crest = ridges;
    const long reach = kPoreReach;
    for (double cell_y = 0.0; cell_y < height; cell_y += kPoreSpacing) {
        for (double cell_x = 0.0; cell_x < width; cell_x += kPoreSpacing) {
            const double px = cell_x + pores.Uniform(0.0, kPoreSpacing);
            const double py = cell_y + pores.Uniform(0.0, kPoreSpacing);
            const long ix = RoundToLong(px);
            const long iy = RoundToLong(py);
            if (ix < reach || iy < reach || ix + reach >= static_cast<long>(width) ||
                iy + reach >= static_cast<long>(height)) {
                continue;
            }
            if (crest[static_cast<size_t>(iy) * width + ix] < kPoreCrest) continue;
            for (long y = iy - reach; y <= iy + reach; ++y) {
                for (long x = ix - reach; x <= ix + reach; ++x) {
                    const double d2 = (x - px) * (x - px) + (y - py) * (y - py);
                    ridges[static_cast<size_t>(y) * width + x] -=
                        pore_depth * Exp(-0.5 * d2 / (kPoreRadius * kPoreRadius));
                }
            }
        }
    }
}

}  // namespace

MasterFinger MakeMasterFinger(uint64_t seed) {
    return MakeMasterFinger(seed, DrawFingerPattern(seed, kMasterWidth, kMasterHeight));
}

MasterFinger MakeMasterFinger(uint64_t seed, const FingerPattern& pattern) {
    MasterFinger finger;
    finger.seed = seed;
    finger.pattern = pattern;
    finger.width = kMasterWidth;
    finger.height = kMasterHeight;
    finger.touch_centre = TouchCentre(seed, pattern);

    const RidgeFlow flow(pattern, finger.width, finger.height);
    const size_t count = size_t{finger.width} * finger.height;
    finger.orientation.resize(count);
    finger.period.resize(count);
    for (uint32_t y = 0; y < finger.height; ++y) {
        for (uint32_t x = 0; x < finger.width; ++x) {
            finger.orientation[size_t{y} * finger.width + x] = flow.Orientation(x, y);
            finger.period[size_t{y} * finger.width + x] = flow.Period(x, y);
        }
    }
    RidgeGrowthInput growth;
    growth.width = finger.width;
    growth.height = finger.height;
    growth.orientation = &finger.orientation;
    growth.period = &finger.period;
    growth.seed = MixSeed(seed, kGrowthStream);
    finger.ridges = GrowRidges(growth);
    AddSkinDetail(&finger);
    finger.coverage = Outline(seed, finger.width, finger.height);
    return finger;
}

GrayImage MasterImage(const MasterFinger& finger) {
    GrayImage image;
    image.width = finger.width;
    image.height = finger.height;
    image.pixels.resize(finger.ridges.size());
    for (size_t i = 0; i < finger.ridges.size(); ++i) {
        const double ink = SmoothStep(-kPictureRidgeSoftness, kPictureRidgeSoftness, finger.ridges[i]);
        const double skin = kPictureValley + (kPictureRidge - kPictureValley) * ink;
        const double grey = kPictureBackground + (skin - kPictureBackground) * finger.coverage[i];
        image.pixels[i] = ToGrey(grey);
    }
    return image;
}

}  // namespace sim::fingers
