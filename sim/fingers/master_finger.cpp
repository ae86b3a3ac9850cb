/*
 * Master fingers: the ridge flow drawn from the seed, ridges grown along it,
 * and the fingertip's outline.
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
};

/* The fingertip: an ellipse about the raster's middle, its edge ragged by a
 * few pixels and softened over a few more. */
constexpr double kOutlineEdgeCell = 32.0;
constexpr double kOutlineRaggedness = 2.0;
constexpr double kOutlineSoftness = 4.0;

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
