/*
 * The ridge flow of a synthetic finger: which way the ridges run and how far
 * apart they lie at each point of the master finger.
 *
 * Orientation follows the zero-pole model: every core turns the ridge
 * direction by half the angle under which it is seen, every delta by minus
 * half, so that loops and whorls form around the cores and the three-way
 * junctions at the deltas. Arches have no singular points; their ridges bend
 * over a smooth bump instead. A smooth random wander on top keeps two fingers
 * of the same class from running exactly alike. Orientations are handled as
 * doubled angles (unit complex numbers), in which the model is a product.
 *
 * Coordinates are master-finger pixels: x to the right, y down. An
 * orientation is the angle of the ridge tangent from +x towards +y, in 0..π.
 */
#ifndef YV_SIM_FINGERS_RIDGE_FLOW_H
#define YV_SIM_FINGERS_RIDGE_FLOW_H

#include <cstdint>
#include <vector>

#include "sim/fingers/finger_random.h"

namespace sim::fingers {

enum class FingerClass : uint8_t { kArch, kTentedArch, kLeftLoop, kRightLoop, kWhorl };

const char* FingerClassName(FingerClass finger_class);

struct Point {
    double x = 0.0;
    double y = 0.0;
};

/* Everything that decides a finger's ridge flow, drawn from its seed (and
 * open to tests that want a particular finger). */
struct FingerPattern {
    FingerClass finger_class = FingerClass::kLeftLoop;
    Point centre;               /* middle of the pattern */
    std::vector<Point> cores;
    std::vector<Point> deltas;
    double tilt = 0.0;          /* radians: the finger's own slant */
    double arch_bend = 0.0;     /* arches: steepest slope of the bump, about */
    double arch_width = 0.0;    /* arches: half-width of the bump in pixels */
    double wander = 0.0;        /* radians: largest random turn of the flow */
    double period = 7.0;        /* mean ridge period in pixels */
    double period_spread = 0.0; /* largest random change of the period */
    uint64_t wander_seed = 0;
    uint64_t period_seed = 0;
};

/* A finger's pattern drawn from its seed, for a master of the given size.
 * The mean ridge period lies in 6.3 .. 7.2 pixels and varies smoothly by up
 * to ±0.8 over the finger. */
FingerPattern DrawFingerPattern(uint64_t seed, double width, double height);

class RidgeFlow {
public:
    RidgeFlow(const FingerPattern& pattern, double width, double height);

    /* Ridge orientation at (x, y), 0..π. */
    double Orientation(double x, double y) const;
    /* Ridge period at (x, y) in pixels. */
    double Period(double x, double y) const;

private:
    FingerPattern pattern_;
    SmoothNoise wander_;
    SmoothNoise period_noise_;
};

}  // namespace sim::fingers

#endif
