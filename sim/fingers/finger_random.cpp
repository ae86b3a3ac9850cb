/*
 * Seeded random numbers and grid value noise, built only from integer steps and exactly rounded
 * double arithmetic. FingerRandom adds a fixed step to its state on each call and scrambles the
 * sum, and every distribution draws from Next. SmoothNoise fills its node grid row by row from its
 * own stream at construction, and At blends the four nodes around a point.
 */
#include "sim/fingers/finger_random.h"

#include <cmath>

#include "sim/fingers/finger_math.h"

namespace sim::fingers {
namespace {

constexpr uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;
constexpr double kTwoToMinus53 = 1.0 / 9007199254740992.0;

/* The SplitMix64 finaliser. */
uint64_t Scramble(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double Fade(double t) {
    return t * t * t * (t * (t * 6.0 - 15.0) + 10.0);
}

}  // namespace

uint64_t MixSeed(uint64_t seed, uint64_t stream) {
    return Scramble(Scramble(seed + kGoldenGamma) ^ (stream * kGoldenGamma + 0x632BE59BD9B4E019ull));
}

uint64_t FingerRandom::Next() {
    state_ += kGoldenGamma;
    return Scramble(state_);
}

double FingerRandom::Uniform() {
    // The top 53 bits scaled by 2⁻⁵³ are exact in a double, so the largest result is 1 − 2⁻⁵³,
    // never 1.
    return static_cast<double>(Next() >> 11) * kTwoToMinus53;
}

double FingerRandom::Uniform(double lo, double hi) {
    return lo + (hi - lo) * Uniform();
}

uint32_t FingerRandom::Below(uint32_t n) {
    // Multiply-shift maps the top 32 bits into 0..n−1 without a division. For example, n = 5 with
    // top bits 0x80000000 gives 2.
    return static_cast<uint32_t>(((Next() >> 32) * n) >> 32);
}

double FingerRandom::Normal() {
    double sum = 0.0;
    for (int i = 0; i < 12; ++i) sum += Uniform();
    return sum - 6.0;
}

double FingerRandom::Normal(double mean, double deviation, double limit) {
    return mean + Clamp(deviation * Normal(), -limit, limit);
}

// The grid has one more node than there are cells in each direction, so the far edge has nodes
// too. For example, width 70 and cell 40 give ceil(1.75) + 1 = 3 columns.
SmoothNoise::SmoothNoise(uint64_t seed, double width, double height, double cell)
    : cell_(cell),
      columns_(static_cast<long>(std::ceil(width / cell)) + 1),
      rows_(static_cast<long>(std::ceil(height / cell)) + 1) {
    FingerRandom random(seed);
    nodes_.resize(static_cast<size_t>(columns_ * rows_));
    for (double& node : nodes_) node = random.Uniform(-1.0, 1.0);
}

double SmoothNoise::Node(long column, long row) const {
    column = column < 0 ? 0 : (column >= columns_ ? columns_ - 1 : column);
    row = row < 0 ? 0 : (row >= rows_ ? rows_ - 1 : row);
    return nodes_[static_cast<size_t>(row * columns_ + column)];
}

double SmoothNoise::At(double x, double y) const {
    if (nodes_.empty()) return 0.0;
    // Clamping into the grid gives outside points the value of the nearest edge. At the last
    // column, column + 1 is caught by Node's own clamp.
    const double gx = Clamp(x / cell_, 0.0, static_cast<double>(columns_ - 1));
    const double gy = Clamp(y / cell_, 0.0, static_cast<double>(rows_ - 1));
    const long column = static_cast<long>(std::floor(gx));
    const long row = static_cast<long>(std::floor(gy));
    const double tx = Fade(gx - column);
    const double ty = Fade(gy - row);
    const double top = Node(column, row) + (Node(column + 1, row) - Node(column, row)) * tx;
    const double bottom =
        Node(column, row + 1) + (Node(column + 1, row + 1) - Node(column, row + 1)) * tx;
    return top + (bottom - top) * ty;
}

}  // namespace sim::fingers
