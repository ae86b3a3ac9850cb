// CPU cost of the driver's work on one frame, apart from the sensor I/O:
// what a finger check does with each frame it captures (the inversion with
// its corner normalisation, the quality, the level with the coverage, the
// raw frame's level and, on a touch, the plain inversion), and the pieces
// under it. Frames are raw frames of synthetic impressions as the simulated
// sensor shows them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "UMDF/UMDFSource/YV9XX/finger_metrics.h"
#include "UMDF/UMDFSource/YV9XX/image_helpers.h"
#include "UMDF/UMDFSource/YV9XX/karo_fp_get_image.h"
#include "sim/fingers/synthetic_finger.h"

namespace {

using Frame = std::vector<uint8_t>;

// Raw frames: ridges bright over a dark floor (five fingers, four touches
// each), and an empty sensor after each finger.
const std::vector<Frame>& RawFrames() {
    static const std::vector<Frame> frames = [] {
        std::vector<Frame> out;
        for (uint64_t seed = 1000; seed < 1005; ++seed) {
            const auto finger = sim::fingers::MakeMasterFinger(seed);
            for (uint32_t touch = 0; touch < 4; ++touch) {
                const auto impression = sim::fingers::MakeImpression(finger, touch);
                Frame raw(SENSOR_FRAME_SIZE);
                for (uint32_t i = 0; i < SENSOR_FRAME_SIZE; ++i) {
                    raw[i] = static_cast<uint8_t>(12 + (255 - impression.pixels[i]) / 2);
                }
                out.push_back(raw);
            }
            out.push_back(Frame(SENSOR_FRAME_SIZE, 12));
        }
        return out;
    }();
    return frames;
}

// One frame of a finger check; answers something that depends on all of it.
int32_t MeasureFrame(const Frame& f) {
    uint8_t frame[SENSOR_FRAME_SIZE];
    uint8_t raw[SENSOR_FRAME_SIZE];
    std::memcpy(frame, f.data(), SENSOR_FRAME_SIZE);
    std::memcpy(raw, f.data(), SENSOR_FRAME_SIZE);
    finger_measure m = {};
    invert_gain2_normalize(frame, SENSOR_WIDTH, SENSOR_HEIGHT);
    m.qty = get_finger_quality(frame, &m.corner, &m.cover, &m.intensity);
    m.level = finger_level(frame, SENSOR_WIDTH, SENSOR_HEIGHT, &m.percentage);
    const int32_t raw_level = finger_level(raw, SENSOR_WIDTH, SENSOR_HEIGHT, nullptr);
    invert_plain_normalize(raw, SENSOR_WIDTH, SENSOR_HEIGHT);
    return m.qty + m.corner + m.cover + m.intensity + m.level + m.percentage + raw_level + raw[0];
}

void PerFrame(benchmark::State& state) {
    const auto& frames = RawFrames();
    size_t next = 0;
    for (auto _ : state) benchmark::DoNotOptimize(MeasureFrame(frames[next++ % frames.size()]));
}
BENCHMARK(PerFrame)->Unit(benchmark::kMillisecond);

// An inverted frame, as the measurements see it.
Frame Inverted(size_t index) {
    Frame f = RawFrames()[index % RawFrames().size()];
    invert_gain2_normalize(f.data(), SENSOR_WIDTH, SENSOR_HEIGHT);
    return f;
}

void NormalizeByCorners(benchmark::State& state) {
    const Frame f = Inverted(1);
    Frame work;
    for (auto _ : state) {
        work = f;
        benchmark::DoNotOptimize(normalize_by_corners(work.data(), SENSOR_WIDTH, SENSOR_HEIGHT));
    }
}
BENCHMARK(NormalizeByCorners)->Unit(benchmark::kMicrosecond);

void BlockQualityCoherence(benchmark::State& state) {
    Frame wide(CORNER_WIDTH * CORNER_HEIGHT);
    std::memcpy(wide.data(), Inverted(1).data(), SENSOR_FRAME_SIZE);
    resample_area(wide.data(), SENSOR_WIDTH, SENSOR_HEIGHT, CORNER_WIDTH, CORNER_HEIGHT);
    Frame work;
    for (auto _ : state) {
        work = wide;
        benchmark::DoNotOptimize(block_quality(work.data(), CORNER_WIDTH, CORNER_HEIGHT, BLOCK_OUTPUT_COHERENCE));
    }
}
BENCHMARK(BlockQualityCoherence)->Unit(benchmark::kMicrosecond);

void FingerQuality(benchmark::State& state) {
    const Frame f = Inverted(1);
    for (auto _ : state) {
        int32_t corner = 0;
        int32_t cover = 0;
        int32_t intensity = 0;
        benchmark::DoNotOptimize(get_finger_quality(f.data(), &corner, &cover, &intensity));
    }
}
BENCHMARK(FingerQuality)->Unit(benchmark::kMicrosecond);

void FingerLevel(benchmark::State& state) {
    const Frame f = Inverted(1);
    for (auto _ : state) {
        int32_t percentage = 0;
        benchmark::DoNotOptimize(finger_level(f.data(), SENSOR_WIDTH, SENSOR_HEIGHT, &percentage));
    }
}
BENCHMARK(FingerLevel)->Unit(benchmark::kMicrosecond);

void ResampleArea(benchmark::State& state) {
    const Frame f = Inverted(1);
    Frame work(CORNER_WIDTH * CORNER_HEIGHT);
    for (auto _ : state) {
        std::memcpy(work.data(), f.data(), SENSOR_FRAME_SIZE);
        resample_area(work.data(), SENSOR_WIDTH, SENSOR_HEIGHT, CORNER_WIDTH, CORNER_HEIGHT);
        benchmark::DoNotOptimize(work);
    }
}
BENCHMARK(ResampleArea)->Unit(benchmark::kMicrosecond);

void MedianFilter(benchmark::State& state) {
    const Frame f = Inverted(1);
    Frame work;
    for (auto _ : state) {
        work = f;
        median_filter_3x3(work.data(), SENSOR_WIDTH, SENSOR_HEIGHT);
        benchmark::DoNotOptimize(work);
    }
}
BENCHMARK(MedianFilter)->Unit(benchmark::kMicrosecond);

}  // namespace

// "--frames N" measures N frames without the benchmark library, for
// callgrind, which wants a fixed amount of work, and for a loaded machine:
// ten rounds of N frames, the quickest round's CPU time per frame.
double ThreadMilliseconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--frames") == 0) {
        const auto& frames = RawFrames();
        const long n = std::strtol(argv[2], nullptr, 10);
        int64_t check = 0;
        double best = 0;
        for (int round = 0; round < 10 && n > 0; ++round) {
            const double start = ThreadMilliseconds();
            for (long i = 0; i < n; ++i) check += MeasureFrame(frames[static_cast<size_t>(i) % frames.size()]);
            const double spent = (ThreadMilliseconds() - start) / static_cast<double>(n);
            if (round == 0 || spent < best) best = spent;
        }
        std::printf("%ld frames: %.3f ms a frame (check %lld)\n", n, best, static_cast<long long>(check));
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
