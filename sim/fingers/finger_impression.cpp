/*
 * Impressions: one touch of a master finger on the 70 × 57 sensor.
 */
#include <cmath>

#include "sim/fingers/finger_math.h"
#include "sim/fingers/finger_random.h"
#include "sim/fingers/synthetic_finger.h"

namespace sim::fingers {
namespace {

/* Streams: the touches of a finger, and the fine structure of one touch. */
constexpr uint64_t kImpressionStream = 20;
enum DetailStream : uint64_t {
    kDistortionXStream = 1,
    kDistortionYStream = 2,
    kUnevennessStream = 3,
    kTextureStream = 4,
    kContactEdgeStream = 5,
    kNoiseStream = 6,
};

/* The sensor's middle, in pixel coordinates. */
constexpr double kSensorMiddleX = (kSensorWidth - 1) / 2.0;
constexpr double kSensorMiddleY = (kSensorHeight - 1) / 2.0;

/* Cell sizes of the random fields of a touch: the skin stretches over
 * several ridges, moisture comes in patches of a few ridges, and the ink is
 * grainy from pixel to pixel (the finger's own pores and uneven ridges are
 * on the master finger; this grain changes from touch to touch). */
constexpr double kDistortionCell = 32.0;
constexpr double kUnevennessCell = 16.0;
constexpr double kTextureCell = 3.0;
constexpr double kContactEdgeCell = 16.0;
/* How much the grain lightens a ridge at most. */
constexpr double kTextureDepth = 0.25;
/* The ridge/valley boundary: width of the soft step over the ridge field. */
constexpr double kRidgeSoftness = 0.55;
/* The contact edge: ragged by a few pixels, blending into the background
 * over a few more. */
constexpr double kContactRaggedness = 1.5;
constexpr double kContactSoftness = 3.0;
/* Margin of the random fields around the sensor, in pixels. */
constexpr double kFieldMargin = 8.0;

/* The random fields of one touch, made once per rendering. */
class TouchFields {
public:
    explicit TouchFields(uint64_t seed)
        : distortion_x_(Field(seed, kDistortionXStream, kDistortionCell)),
          distortion_y_(Field(seed, kDistortionYStream, kDistortionCell)),
          unevenness_(Field(seed, kUnevennessStream, kUnevennessCell)),
          texture_(Field(seed, kTextureStream, kTextureCell)),
          contact_edge_(Field(seed, kContactEdgeStream, kContactEdgeCell)) {}

    const SmoothNoise& distortion_x() const { return distortion_x_; }
    const SmoothNoise& distortion_y() const { return distortion_y_; }
    const SmoothNoise& unevenness() const { return unevenness_; }
    const SmoothNoise& texture() const { return texture_; }
    const SmoothNoise& contact_edge() const { return contact_edge_; }

private:
    static SmoothNoise Field(uint64_t seed, uint64_t stream, double cell) {
        return SmoothNoise(MixSeed(seed, stream), kSensorWidth + 2 * kFieldMargin,
                           kSensorHeight + 2 * kFieldMargin, cell);
    }

    SmoothNoise distortion_x_;
    SmoothNoise distortion_y_;
    SmoothNoise unevenness_;
    SmoothNoise texture_;
    SmoothNoise contact_edge_;
};

double FieldAt(const SmoothNoise& field, double column, double row) {
    return field.At(column + kFieldMargin, row + kFieldMargin);
}

Point Place(const MasterFinger& finger, const ImpressionParams& params, const TouchFields& fields,
            double column, double row) {
    /* The skin stretches (distortion), then the finger is turned and placed. */
    const double sx = column - kSensorMiddleX +
                      params.distortion * FieldAt(fields.distortion_x(), column, row);
    const double sy = row - kSensorMiddleY +
                      params.distortion * FieldAt(fields.distortion_y(), column, row);
    const double c = Cos(params.rotation);
    const double s = Sin(params.rotation);
    return {finger.touch_centre.x + params.offset_x + c * sx - s * sy,
            finger.touch_centre.y + params.offset_y + s * sx + c * sy};
}

/* Bilinear sample of a master raster; 0 outside it. */
double Sample(const MasterFinger& finger, const std::vector<double>& raster, Point p) {
    if (!(p.x >= 0.0 && p.y >= 0.0 && p.x <= finger.width - 1.0 && p.y <= finger.height - 1.0)) {
        return 0.0;
    }
    const uint32_t x0 = static_cast<uint32_t>(p.x);
    const uint32_t y0 = static_cast<uint32_t>(p.y);
    const uint32_t x1 = x0 + 1 < finger.width ? x0 + 1 : x0;
    const uint32_t y1 = y0 + 1 < finger.height ? y0 + 1 : y0;
    const double fx = p.x - x0;
    const double fy = p.y - y0;
    const auto at = [&](uint32_t x, uint32_t y) { return raster[size_t{y} * finger.width + x]; };
    const double top = at(x0, y0) + (at(x1, y0) - at(x0, y0)) * fx;
    const double bottom = at(x0, y1) + (at(x1, y1) - at(x0, y1)) * fx;
    return top + (bottom - top) * fy;
}

/* 1 where the skin touches the sensor, 0 where it does not (nowhere for an
 * empty ellipse). */
double Contact(const ImpressionParams& params, const TouchFields& fields, double column, double row) {
    if (!(params.contact_radius_x > 0.0 && params.contact_radius_y > 0.0)) return 0.0;
    const double u = (column - params.contact_x) / params.contact_radius_x;
    const double v = (row - params.contact_y) / params.contact_radius_y;
    const double radius =
        params.contact_radius_x < params.contact_radius_y ? params.contact_radius_x : params.contact_radius_y;
    const double inside = (1.0 - std::sqrt(u * u + v * v)) * radius +
                          kContactRaggedness * 2.0 * FieldAt(fields.contact_edge(), column, row);
    return SmoothStep(0.0, kContactSoftness, inside);
}

/* Partial contact: the skin's edge crosses the sensor, leaving a band of
 * `depth` pixels (measured from the sensor's farthest corner) untouched on
 * the side given by `direction`. */
void PlacePartialContact(FingerRandom* random, ImpressionParams* params) {
    const double direction = random->Uniform(0.0, 2.0 * kPi);
    const double dx = Cos(direction);
    const double dy = Sin(direction);
    const double radius = random->Uniform(48.0, 60.0);
    const double depth = random->Uniform(10.0, 30.0);
    /* How far the sensor reaches from its middle along the direction. */
    const double reach = std::fabs(dx) * kSensorMiddleX + std::fabs(dy) * kSensorMiddleY;
    const double shift = radius - reach + depth;
    params->contact_x = kSensorMiddleX - dx * shift;
    params->contact_y = kSensorMiddleY - dy * shift;
    params->contact_radius_x = radius;
    params->contact_radius_y = radius;
}

}  // namespace

ImpressionParams DrawImpressionParams(const MasterFinger& finger, uint32_t touch) {
    FingerRandom random(MixSeed(MixSeed(finger.seed, kImpressionStream), touch));
    ImpressionParams params;
    params.offset_x = random.Normal(0.0, 9.0, 20.0);
    params.offset_y = random.Normal(0.0, 7.0, 16.0);
    params.rotation = random.Normal(0.0, 0.10, 0.26);
    params.distortion = random.Uniform(0.5, 2.0);
    params.pressure = random.Normal(0.0, 0.12, 0.3);
    params.ridge_level = random.Uniform(10.0, 60.0);
    params.valley_level = random.Uniform(165.0, 215.0);
    params.background_level = random.Uniform(247.0, 253.0);
    params.unevenness = random.Uniform(0.0, 0.35);
    params.noise = random.Uniform(2.0, 6.0);
    if (random.Chance(0.2)) {
        PlacePartialContact(&random, &params);
    } else {
        /* Full contact: the skin covers the sensor with room to spare. */
        params.contact_x = kSensorMiddleX + random.Normal(0.0, 4.0, 8.0);
        params.contact_y = kSensorMiddleY + random.Normal(0.0, 4.0, 8.0);
        params.contact_radius_x = random.Uniform(62.0, 80.0);
        params.contact_radius_y = random.Uniform(52.0, 70.0);
    }
    params.detail_seed = random.Next();
    return params;
}

GrayImage RenderImpression(const MasterFinger& finger, const ImpressionParams& params) {
    const TouchFields fields(params.detail_seed);
    FingerRandom noise(MixSeed(params.detail_seed, kNoiseStream));
    GrayImage image;
    image.width = kSensorWidth;
    image.height = kSensorHeight;
    image.pixels.resize(size_t{kSensorWidth} * kSensorHeight);
    for (uint32_t row = 0; row < kSensorHeight; ++row) {
        for (uint32_t column = 0; column < kSensorWidth; ++column) {
            const Point p = Place(finger, params, fields, column, row);
            const double ridge = Sample(finger, finger.ridges, p);
            const double touching = Sample(finger, finger.coverage, p) * Contact(params, fields, column, row);

            /* How much ink: 1 in a ridge's middle, 0 in a valley's, the
             * boundary moved by the pressure; grain and patches lighten it. */
            double ink = SmoothStep(-kRidgeSoftness, kRidgeSoftness, ridge + params.pressure);
            ink *= 1.0 - kTextureDepth * 0.5 * (1.0 + 2.0 * FieldAt(fields.texture(), column, row));
            ink *= 1.0 - params.unevenness * 0.5 * (1.0 + 2.0 * FieldAt(fields.unevenness(), column, row));
            ink = Clamp(ink, 0.0, 1.0);

            const double skin = params.valley_level + (params.ridge_level - params.valley_level) * ink;
            double grey = params.background_level + (skin - params.background_level) * touching;
            grey += params.noise * noise.Normal();
            image.pixels[size_t{row} * kSensorWidth + column] = ToGrey(grey);
        }
    }
    return image;
}

GrayImage MakeImpression(const MasterFinger& finger, uint32_t touch) {
    return RenderImpression(finger, DrawImpressionParams(finger, touch));
}

Point SensorToMaster(const MasterFinger& finger, const ImpressionParams& params, double column,
                     double row) {
    return Place(finger, params, TouchFields(params.detail_seed), column, row);
}

}  // namespace sim::fingers
