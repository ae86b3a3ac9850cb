#include "sim/fingers/ridge_growth.h"

#include <cmath>
#include <cstddef>

#include "sim/fingers/finger_math.h"
#include "sim/fingers/finger_random.h"

namespace sim::fingers {
namespace {

/* The filter bank: orientations in steps of π/48 (3.75 degrees), periods in
 * quarter pixels. */
constexpr int kOrientationSteps = 48;
constexpr double kPeriodStep = 0.25;

/* Gabor envelope deviations as fractions of the period: across the ridges
 * about one ridge wide, along them longer, which keeps ridges continuous
 * without straightening their curves. Taps beyond 2.5 deviations are left
 * out. */
constexpr double kAcrossDeviation = 0.42;
constexpr double kAlongDeviation = 0.50;
constexpr double kEnvelopeCut = 2.5;

/* Passes of filtering, and how hard each pass drives the field into
 * saturation (a multiple of its root mean square). */
constexpr int kGrowthPasses = 6;
constexpr double kGrowthGain = 2.5;

struct Tap {
    ptrdiff_t offset; /* in the padded raster */
    double weight;
};

struct Kernel {
    std::vector<Tap> taps;
};

int OrientationStep(double orientation) {
    long step = RoundToLong(orientation * kOrientationSteps / kPi);
    step %= kOrientationSteps;
    if (step < 0) step += kOrientationSteps;
    return static_cast<int>(step);
}

int PeriodStep(double period) {
    return static_cast<int>(RoundToLong(period / kPeriodStep));
}

int KernelRadius(int period_step) {
    const double period = period_step * kPeriodStep;
    return static_cast<int>(std::ceil(kEnvelopeCut * kAlongDeviation * period));
}

/* One zero-mean Gabor kernel whose response to a unit sinusoid of its own
 * orientation and period is 1. */
Kernel MakeKernel(int orientation_step, int period_step, ptrdiff_t stride) {
    const double orientation = orientation_step * kPi / kOrientationSteps;
    const double period = period_step * kPeriodStep;
    const double along_x = Cos(orientation);
    const double along_y = Sin(orientation);
    const double across_sd = kAcrossDeviation * period;
    const double along_sd = kAlongDeviation * period;
    const int radius = KernelRadius(period_step);

    std::vector<double> envelope;
    std::vector<double> carrier;
    std::vector<ptrdiff_t> offsets;
    for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
            const double along = dx * along_x + dy * along_y;
            const double across = -dx * along_y + dy * along_x;
            const double spread =
                (across * across) / (across_sd * across_sd) + (along * along) / (along_sd * along_sd);
            if (spread > kEnvelopeCut * kEnvelopeCut) continue;
            envelope.push_back(Exp(-0.5 * spread));
            carrier.push_back(Cos(2.0 * kPi * across / period));
            offsets.push_back(dy * stride + dx);
        }
    }
    double envelope_sum = 0.0;
    double gabor_sum = 0.0;
    for (size_t i = 0; i < envelope.size(); ++i) {
        envelope_sum += envelope[i];
        gabor_sum += envelope[i] * carrier[i];
    }
    const double dc = gabor_sum / envelope_sum;
    std::vector<double> weights(envelope.size());
    double gain = 0.0;
    for (size_t i = 0; i < envelope.size(); ++i) {
        weights[i] = envelope[i] * (carrier[i] - dc);
        gain += weights[i] * carrier[i];
    }
    Kernel kernel;
    kernel.taps.reserve(weights.size());
    for (size_t i = 0; i < weights.size(); ++i) kernel.taps.push_back({offsets[i], weights[i] / gain});
    return kernel;
}

double RootMeanSquare(const std::vector<double>& values) {
    double sum = 0.0;
    for (double v : values) sum += v * v;
    return std::sqrt(sum / static_cast<double>(values.size()));
}

}  // namespace

std::vector<double> GrowRidges(const RidgeGrowthInput& input) {
    const uint32_t width = input.width;
    const uint32_t height = input.height;
    const size_t count = size_t{width} * height;
    const std::vector<double>& orientation = *input.orientation;
    const std::vector<double>& period = *input.period;
    if (count == 0 || orientation.size() != count || period.size() != count) return {};

    /* The kernels this finger needs, and which one serves each pixel. */
    int low = PeriodStep(period[0]);
    int high = low;
    for (double p : period) {
        const int step = PeriodStep(p);
        low = step < low ? step : low;
        high = step > high ? step : high;
    }
    const int border = KernelRadius(high);
    const ptrdiff_t stride = static_cast<ptrdiff_t>(width) + 2 * border;
    std::vector<Kernel> bank(static_cast<size_t>((high - low + 1) * kOrientationSteps));
    std::vector<bool> made(bank.size(), false);
    std::vector<const Kernel*> kernel_of(count);
    for (size_t i = 0; i < count; ++i) {
        const int period_step = PeriodStep(period[i]);
        const size_t index =
            static_cast<size_t>((period_step - low) * kOrientationSteps + OrientationStep(orientation[i]));
        if (!made[index]) {
            bank[index] = MakeKernel(OrientationStep(orientation[i]), period_step, stride);
            made[index] = true;
        }
        kernel_of[i] = &bank[index];
    }

    /* The field lives in a raster padded with zeros, so that no tap needs a
     * bounds check. */
    std::vector<double> padded(static_cast<size_t>(stride) * (height + 2 * border), 0.0);
    auto at = [&](uint32_t x, uint32_t y) -> double& {
        return padded[static_cast<size_t>((y + border) * stride + x + border)];
    };
    FingerRandom noise(input.seed);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) at(x, y) = noise.Uniform(-1.0, 1.0);
    }

    std::vector<double> response(count);
    for (int pass = 0; pass <= kGrowthPasses; ++pass) {
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                const size_t i = size_t{y} * width + x;
                const double* centre = &at(x, y);
                double sum = 0.0;
                for (const Tap& tap : kernel_of[i]->taps) sum += tap.weight * centre[tap.offset];
                response[i] = sum;
            }
        }
        const double rms = RootMeanSquare(response);
        if (pass == kGrowthPasses) {
            /* The last pass is kept unclipped: a smooth ridge profile whose
             * crests lie near ±1. */
            for (double& v : response) v /= rms * std::sqrt(2.0);
            break;
        }
        const double gain = kGrowthGain / rms;
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                at(x, y) = Clamp(gain * response[size_t{y} * width + x], -1.0, 1.0);
            }
        }
    }
    return response;
}

}  // namespace sim::fingers
