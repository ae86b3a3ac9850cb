// The algorithm's cost on one sensor image: feature extraction of a 70 x 57
// impression with the sensor's settings, and sealing and unsealing of its
// feature record.
//
// Instruction counts come from callgrind, collecting inside one operation
// and dividing the collected instructions by its calls, for example
//   valgrind --tool=callgrind --toggle-collect=extract_feature_from_image*
//            bench/algorithm_bench --benchmark_filter=Extract
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "algorithm/algo_memory.h"
#include "algorithm/algo_params.h"
#include "algorithm/feature_extraction.h"
#include "algorithm/feature_record.h"
#include "algorithm/record_format.h"
#include "algorithm/sealed_record.h"
#include "sim/fingers/synthetic_finger.h"

namespace {

// Image size handed to image_alloc and extract_feature_from_image; Impression's vector must hold
// this many bytes, since Extract copies pixels.size() bytes into the image. kSensorType is the
// sensor whose settings Block loads.
constexpr int32_t kWidth = 70;
constexpr int32_t kHeight = 57;
constexpr uint32_t kSensorType = 7;

// Built on the first call and kept in a function-local static (master finger seed 1, touch 0).
// Every benchmark and ClearRecord therefore share the same pixels, and the synthetic finger's cost
// is paid before any timed loop.
const std::vector<uint8_t>& Impression() {
    static const std::vector<uint8_t> pixels = sim::fingers::MakeImpression(sim::fingers::MakeMasterFinger(1), 0).pixels;
    return pixels;
}

// A parameter block from params_alloc_default with the sensor's settings applied over it. It is
// freed when the Block goes out of scope, so the block lives as long as the benchmark or helper
// that declares it.
struct Block {
    int32_t* params;
    Block() : params(params_alloc_default()) { set_sensor_params(kSensorType, params); }
    ~Block() { params_free(params); }
};

// Copies the pixels into a freshly allocated row image, extracts from it, and frees the image
// before returning. The caller owns the record and releases it with feature_free; feature stays
// null if extraction never sets it.
feature_record* Extract(const std::vector<uint8_t>& pixels, const int32_t* params) {
    row_image image = image_alloc(kWidth, kHeight);
    std::memcpy(image[0], pixels.data(), pixels.size());
    feature_record* feature = nullptr;
    extract_feature_from_image(&image, kWidth, kHeight, &feature, params);
    algo_free(image);
    return feature;
}

// The unsealed serialised feature record of the shared impression, extracted with a temporary
// Block. The serialiser's buffer and the feature are freed here, so callers get a plain vector to
// seal.
std::vector<uint8_t> ClearRecord() {
    Block block;
    feature_record* feature = Extract(Impression(), block.params);
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    feature_serialize(feature, &bytes, &size);
    std::vector<uint8_t> record(bytes, bytes + size);
    algo_free(bytes);
    feature_free(feature);
    return record;
}

void BM_ExtractFeature(benchmark::State& state) {
    Block block;
    const std::vector<uint8_t>& pixels = Impression();
    int32_t keypoints = 0;
    for (auto _ : state) {
        feature_record* feature = Extract(pixels, block.params);
        // Kept from the last iteration for the keypoints counter; reading count also uses each
        // extracted record.
        keypoints = feature->count;
        feature_free(feature);
    }
    state.counters["keypoints"] = keypoints;
}
BENCHMARK(BM_ExtractFeature);

// The buffer has SEALED_HEAD_SIZE bytes of room beyond the clear record, and sealing takes its
// size by pointer. Each iteration therefore restores the clear bytes and their size first;
// otherwise later iterations would start from the previous iteration's output.
void BM_SealFeatureRecord(benchmark::State& state) {
    const std::vector<uint8_t> record = ClearRecord();
    std::vector<uint8_t> buffer(record.size() + SEALED_HEAD_SIZE);
    for (auto _ : state) {
        std::memcpy(buffer.data(), record.data(), record.size());
        uint32_t size = static_cast<uint32_t>(record.size());
        n5api_encrypt_feature(buffer.data(), &size, SEAL_FEATURE);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["bytes"] = static_cast<double>(record.size());
}
BENCHMARK(BM_SealFeatureRecord);

// Seals one copy outside the timed loop. Each iteration then restores those sealed bytes and
// sealed_size, the size sealing reported, before unsealing, because the call rewrites both buffer
// and size.
void BM_UnsealFeatureRecord(benchmark::State& state) {
    const std::vector<uint8_t> record = ClearRecord();
    std::vector<uint8_t> sealed(record.size() + SEALED_HEAD_SIZE);
    std::memcpy(sealed.data(), record.data(), record.size());
    uint32_t sealed_size = static_cast<uint32_t>(record.size());
    n5api_encrypt_feature(sealed.data(), &sealed_size, SEAL_FEATURE);
    std::vector<uint8_t> buffer(sealed.size());
    for (auto _ : state) {
        std::memcpy(buffer.data(), sealed.data(), sealed.size());
        uint32_t size = sealed_size;
        n5api_decrypt_feature(buffer.data(), &size, SEAL_FEATURE);
        benchmark::DoNotOptimize(buffer.data());
    }
    // Reports the allocated buffer (record plus SEALED_HEAD_SIZE), not sealed_size.
    state.counters["bytes"] = static_cast<double>(sealed.size());
}
BENCHMARK(BM_UnsealFeatureRecord);

}  // namespace

BENCHMARK_MAIN();
