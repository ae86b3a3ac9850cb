/*
 * The synthetic fingers' own random numbers: a SplitMix64 stream, the few
 * distributions the generator draws from, and smooth random fields (value
 * noise). Everything is defined here, bit for bit, so that a seed gives the
 * same finger everywhere; no standard-library distribution is used, since
 * their output differs between library implementations.
 */
#ifndef YV_SIM_FINGERS_FINGER_RANDOM_H
#define YV_SIM_FINGERS_FINGER_RANDOM_H

#include <cstdint>
#include <vector>

namespace sim::fingers {

/* A seed for an independent stream: one per stage of the generator, so that
 * changing how much one stage draws leaves the others alone. */
uint64_t MixSeed(uint64_t seed, uint64_t stream);

class FingerRandom {
public:
    explicit FingerRandom(uint64_t seed) : state_(seed) {}

    uint64_t Next();
    /* Uniform on [0, 1), 53 bits. */
    double Uniform();
    double Uniform(double lo, double hi);
    /* Uniform on 0 .. n − 1 (n ≥ 1). */
    uint32_t Below(uint32_t n);
    /* Approximately standard normal: the sum of twelve uniforms less six
     * (Irwin–Hall), so bounded by ±6. */
    double Normal();
    /* Normal with the given mean and deviation, clamped to ±limit about the
     * mean. */
    double Normal(double mean, double deviation, double limit);
    bool Chance(double probability) { return Uniform() < probability; }

private:
    uint64_t state_;
};

/* A smooth random field on the plane: values in −1 .. 1 on a square grid of
 * the given cell size, blended with the quintic fade 6t⁵ − 15t⁴ + 10t³ (so
 * the field and its slope are continuous). Points outside the covered area
 * take the value of the nearest covered point. */
class SmoothNoise {
public:
    SmoothNoise() = default;
    SmoothNoise(uint64_t seed, double width, double height, double cell);

    double At(double x, double y) const;

private:
    double Node(long column, long row) const;

    double cell_ = 1.0;
    long columns_ = 0;
    long rows_ = 0;
    std::vector<double> nodes_;
};

}  // namespace sim::fingers

#endif
