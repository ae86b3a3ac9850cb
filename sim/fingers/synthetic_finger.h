/*
 * Synthetic fingers for the simulated sensor, the tests and the demo.
 *
 * A master finger is one fingertip, drawn from a 64-bit seed: a ridge flow
 * with cores and deltas (loop, whorl, arch or tented arch), a ridge period
 * that varies over the finger, ridges grown from noise along that flow (so
 * each finger has its own ridge endings and bifurcations), the skin's detail
 * on them (ridges that swell and thin, pores) and the outline of the
 * fingertip. An impression is one touch of that finger on the 70 × 57
 * sensor: where it lands and how it is turned, a small elastic distortion,
 * the pressure (ridge width), contrast, unevenness, sensor noise and the part
 * of the sensor the finger really touches. Its parameters are drawn from the
 * finger's seed and the touch number; tests may change any of them before
 * rendering.
 *
 * Images are 8-bit, ridges dark, valleys lighter and the background where
 * the finger does not touch bright (about 250): the finger as the sensor
 * driver sees a frame once it has inverted it.
 *
 * The same seed and touch give the same bytes on every machine and with
 * every compiler: the generator has its own random numbers and elementary
 * functions and uses nothing else that could round differently.
 *
 *     const auto finger = sim::fingers::MakeMasterFinger(seed);
 *     sim::GrayImage frame = sim::fingers::MakeImpression(finger, touch);
 *
 *     auto params = sim::fingers::DrawImpressionParams(finger, touch);
 *     params.rotation = 0.0;                       // a test's own touch
 *     frame = sim::fingers::RenderImpression(finger, params);
 */
#ifndef YV_SIM_FINGERS_SYNTHETIC_FINGER_H
#define YV_SIM_FINGERS_SYNTHETIC_FINGER_H

#include <cstdint>
#include <vector>

#include "sim/fingers/ridge_flow.h"
#include "sim/image_file.h"

namespace sim::fingers {

/* The sensor's frame. */
constexpr uint32_t kSensorWidth = 70;
constexpr uint32_t kSensorHeight = 57;

/* The master finger's raster: the central pad of a fingertip, about three
 * times the sensor in each direction. */
constexpr uint32_t kMasterWidth = 176;
constexpr uint32_t kMasterHeight = 208;

struct MasterFinger {
    uint64_t seed = 0;
    FingerPattern pattern;
    uint32_t width = 0;
    uint32_t height = 0;
    /* Where the middle of an average touch lands. */
    Point touch_centre;
    /* Per pixel, row-major, width × height: */
    std::vector<double> ridges;      /* > 0 on ridges, < 0 in valleys, about ±1 at their middles */
    std::vector<double> coverage;    /* 1 inside the fingertip, 0 outside, a soft edge between */
    std::vector<double> orientation; /* ridge orientation, 0..π (see ridge_flow.h) */
    std::vector<double> period;      /* ridge period in pixels */
};

/* The master finger of a seed. */
MasterFinger MakeMasterFinger(uint64_t seed);
/* The master finger of a seed with a pattern of the caller's choice (for
 * example DrawFingerPattern's with another period); the seed still decides
 * the ridges, the outline and the impressions. */
MasterFinger MakeMasterFinger(uint64_t seed, const FingerPattern& pattern);

/* The whole master finger as a picture, ridges dark. */
GrayImage MasterImage(const MasterFinger& finger);

/* One touch. Lengths are in pixels (master and sensor pixels are the same
 * size), angles in radians, grey levels in 0..255. */
struct ImpressionParams {
    /* Placement: the sensor's centre lies at the finger's touch centre plus
     * this offset, and the finger is turned on the sensor by rotation
     * (positive turns from +x towards +y). */
    double offset_x = 0.0;
    double offset_y = 0.0;
    double rotation = 0.0;
    /* Largest elastic displacement of the skin, about. */
    double distortion = 0.0;
    /* Shifts the ridge/valley boundary: positive presses harder and widens
     * the ridges, negative (a light or dry touch) thins them. −0.5 .. 0.5. */
    double pressure = 0.0;
    double ridge_level = 40.0;
    double valley_level = 190.0;
    double background_level = 250.0;
    /* 0..1: how much the ridge contrast fades in patches (moisture, uneven
     * contact). */
    double unevenness = 0.0;
    /* Deviation of the sensor noise in grey levels. */
    double noise = 0.0;
    /* The skin in contact with the sensor: an ellipse in sensor pixels
     * (column, row of its centre; its half-axes) with a ragged edge. Large
     * half-axes about the sensor's centre mean full contact. */
    double contact_x = 34.5;
    double contact_y = 28.0;
    double contact_radius_x = 1000.0;
    double contact_radius_y = 1000.0;
    /* The random fine structure of this touch: the distortion field, the
     * unevenness, the contact edge and the noise. */
    uint64_t detail_seed = 0;
};

/* The parameters of touch number `touch` of a finger: mostly full contact
 * near the touch centre, turned by up to 15 degrees; about one touch in four
 * touches only part of the sensor. */
ImpressionParams DrawImpressionParams(const MasterFinger& finger, uint32_t touch);

/* The 70 × 57 impression for the given parameters. */
GrayImage RenderImpression(const MasterFinger& finger, const ImpressionParams& params);

/* DrawImpressionParams and RenderImpression in one. */
GrayImage MakeImpression(const MasterFinger& finger, uint32_t touch);

/* Where a sensor position (column, row; pixel centres at whole numbers)
 * lies on the master finger under the given touch. */
Point SensorToMaster(const MasterFinger& finger, const ImpressionParams& params, double column,
                     double row);

}  // namespace sim::fingers

#endif
