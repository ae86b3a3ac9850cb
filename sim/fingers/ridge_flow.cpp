#include "sim/fingers/ridge_flow.h"

#include <cmath>

#include "sim/fingers/finger_math.h"

namespace sim::fingers {
namespace {

/* Streams of a finger's seed used for its pattern. */
enum PatternStream : uint64_t { kClassStream = 1, kWanderStream = 2, kPeriodStream = 3 };

/* Cell sizes of the random fields, in pixels: the flow and the period change
 * over a few ridges, never from one ridge to the next. */
constexpr double kWanderCell = 40.0;
constexpr double kPeriodCell = 48.0;

/* The period stays within this distance of the finger's mean. */
constexpr double kPeriodLimit = 0.8;

struct Complex {
    double re;
    double im;
};

Complex Multiply(Complex a, Complex b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

/* The unit vector towards (dx, dy), or 1 at the point itself. */
Complex Direction(double dx, double dy) {
    const double length = std::sqrt(dx * dx + dy * dy);
    if (length == 0.0) return {1.0, 0.0};
    return {dx / length, dy / length};
}

Complex Turn(double angle) {
    return {Cos(angle), Sin(angle)};
}

Point Rotate(Point p, Point about, double angle) {
    const double c = Cos(angle);
    const double s = Sin(angle);
    const double dx = p.x - about.x;
    const double dy = p.y - about.y;
    return {about.x + c * dx - s * dy, about.y + s * dx + c * dy};
}

FingerClass DrawClass(FingerRandom* random) {
    /* Roughly how often each class occurs among real fingers. */
    const double u = random->Uniform();
    if (u < 0.33) return FingerClass::kLeftLoop;
    if (u < 0.63) return FingerClass::kRightLoop;
    if (u < 0.90) return FingerClass::kWhorl;
    if (u < 0.95) return FingerClass::kTentedArch;
    return FingerClass::kArch;
}

}  // namespace

const char* FingerClassName(FingerClass finger_class) {
    switch (finger_class) {
        case FingerClass::kArch: return "arch";
        case FingerClass::kTentedArch: return "tented arch";
        case FingerClass::kLeftLoop: return "left loop";
        case FingerClass::kRightLoop: return "right loop";
        case FingerClass::kWhorl: return "whorl";
    }
    return "unknown";
}

FingerPattern DrawFingerPattern(uint64_t seed, double width, double height) {
    FingerRandom random(MixSeed(seed, kClassStream));
    FingerPattern pattern;
    pattern.finger_class = DrawClass(&random);
    pattern.centre = {width / 2.0, height / 2.0 - 8.0};
    pattern.tilt = random.Normal(0.0, 0.10, 0.25);
    pattern.wander = random.Uniform(0.06, 0.14);
    pattern.period = random.Uniform(6.3, 7.2);
    pattern.period_spread = random.Uniform(0.2, 0.45);
    pattern.wander_seed = MixSeed(seed, kWanderStream);
    pattern.period_seed = MixSeed(seed, kPeriodStream);

    const Point c = pattern.centre;
    switch (pattern.finger_class) {
        case FingerClass::kLeftLoop:
        case FingerClass::kRightLoop: {
            /* The delta lies below the core, on the side the ridges do not
             * enter from. */
            const double side = pattern.finger_class == FingerClass::kLeftLoop ? 1.0 : -1.0;
            const Point core = {c.x + random.Normal(0.0, 5.0, 12.0),
                                c.y + random.Normal(-4.0, 5.0, 12.0)};
            pattern.cores.push_back(core);
            pattern.deltas.push_back({core.x + side * random.Uniform(40.0, 62.0),
                                      core.y + random.Uniform(48.0, 70.0)});
            break;
        }
        case FingerClass::kWhorl: {
            const double x = c.x + random.Normal(0.0, 4.0, 10.0);
            pattern.cores.push_back({x + random.Normal(0.0, 3.0, 6.0), c.y - random.Uniform(5.0, 12.0)});
            pattern.cores.push_back({x + random.Normal(0.0, 3.0, 6.0), c.y + random.Uniform(3.0, 10.0)});
            pattern.deltas.push_back({x - random.Uniform(46.0, 64.0), c.y + random.Uniform(50.0, 72.0)});
            pattern.deltas.push_back({x + random.Uniform(46.0, 64.0), c.y + random.Uniform(50.0, 72.0)});
            break;
        }
        case FingerClass::kTentedArch: {
            const Point core = {c.x + random.Normal(0.0, 4.0, 10.0),
                                c.y + random.Normal(-4.0, 4.0, 10.0)};
            pattern.cores.push_back(core);
            pattern.deltas.push_back({core.x + random.Normal(0.0, 3.0, 6.0),
                                      core.y + random.Uniform(28.0, 40.0)});
            break;
        }
        case FingerClass::kArch:
            pattern.arch_bend = random.Uniform(0.8, 1.6);
            pattern.arch_width = random.Uniform(28.0, 44.0);
            break;
    }
    for (Point& p : pattern.cores) p = Rotate(p, c, pattern.tilt);
    for (Point& p : pattern.deltas) p = Rotate(p, c, pattern.tilt);
    return pattern;
}

RidgeFlow::RidgeFlow(const FingerPattern& pattern, double width, double height)
    : pattern_(pattern),
      wander_(pattern.wander_seed, width, height, kWanderCell),
      period_noise_(pattern.period_seed, width, height, kPeriodCell) {}

double RidgeFlow::Orientation(double x, double y) const {
    /* Doubled angle: the finger's slant, half a turn per core seen from
     * (x, y), minus half a turn per delta. */
    Complex doubled = Turn(2.0 * pattern_.tilt);
    for (const Point& core : pattern_.cores) {
        doubled = Multiply(doubled, Direction(x - core.x, y - core.y));
    }
    for (const Point& delta : pattern_.deltas) {
        const Complex d = Direction(x - delta.x, y - delta.y);
        doubled = Multiply(doubled, {d.re, -d.im});
    }
    if (pattern_.finger_class == FingerClass::kArch) {
        /* Ridges rise over a bump at the centre: slope of the ridge line in
         * the finger's own frame (y down, so rising is a negative slope),
         * strongest at the level of the centre and fading below it. */
        const double c = Cos(pattern_.tilt);
        const double s = Sin(pattern_.tilt);
        const double dx = x - pattern_.centre.x;
        const double dy = y - pattern_.centre.y;
        const double u = (c * dx + s * dy) / pattern_.arch_width;
        const double v = (-s * dx + c * dy) / pattern_.arch_width;
        const double below = v > 0.0 ? v : 0.0;
        const double bump = 1.0 + u * u;
        const double slope =
            pattern_.arch_bend * 2.0 * u / (bump * bump) / (1.0 + 0.6 * below * below);
        const double norm = 1.0 + slope * slope;
        doubled = Multiply(doubled, {(1.0 - slope * slope) / norm, 2.0 * slope / norm});
    }
    doubled = Multiply(doubled, Turn(2.0 * pattern_.wander * wander_.At(x, y)));
    double angle = 0.5 * Atan2(doubled.im, doubled.re);
    if (angle < 0.0) angle += kPi;
    return angle;
}

double RidgeFlow::Period(double x, double y) const {
    const double change = Clamp(pattern_.period_spread * 2.0 * period_noise_.At(x, y),
                                -kPeriodLimit, kPeriodLimit);
    return pattern_.period + change;
}

}  // namespace sim::fingers
