// The algorithm's peak heap: the largest amount of heap held at once during
// an enrolment (16 counted touches and the template's delivery) and during a
// verification (loading the template, matching, update and re-sealing), on
// top of what was held before it began.
//
// The program counts the heap itself: it supplies malloc, calloc, realloc
// and free, forwarding to the C library's and adding up the usable size of
// every block. It also runs each measured operation once, so that callgrind
// can count their instructions:
//   valgrind --tool=callgrind --toggle-collect=n5api_verify bench/algorithm_heap
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "algorithm/algo_adapter.h"
#include "algorithm/n5api_state.h"
#include "sim/fingers/synthetic_finger.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {

int64_t g_current = 0;
int64_t g_peak = 0;

void Added(void* block) {
    if (block == nullptr) return;
    g_current += static_cast<int64_t>(malloc_usable_size(block));
    if (g_current > g_peak) g_peak = g_current;
}

void Removed(void* block) {
    if (block != nullptr) g_current -= static_cast<int64_t>(malloc_usable_size(block));
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
    void* block = __libc_malloc(size);
    Added(block);
    return block;
}
void* calloc(size_t count, size_t size) {
    void* block = __libc_calloc(count, size);
    Added(block);
    return block;
}
void* realloc(void* block, size_t size) {
    Removed(block);
    void* moved = __libc_realloc(block, size);
    Added(moved != nullptr ? moved : (size == 0 ? nullptr : block));
    return moved;
}
void free(void* block) {
    Removed(block);
    __libc_free(block);
}
}

namespace {

constexpr uint32_t kWidth = 70;
constexpr uint32_t kHeight = 57;

// Peak heap above the level at the start of the measurement.
class PeakHeap {
public:
    PeakHeap() : base_(g_current) { g_peak = g_current; }
    int64_t Bytes() const { return g_peak - base_; }

private:
    int64_t base_;
};

}  // namespace

int main() {
    const sim::fingers::MasterFinger finger = sim::fingers::MakeMasterFinger(1);
    std::vector<std::vector<uint8_t>> touches;
    for (uint32_t t = 0; t < 32; ++t) touches.push_back(sim::fingers::MakeImpression(finger, t).pixels);
    const std::vector<uint8_t> genuine = sim::fingers::MakeImpression(finger, 1000).pixels;

    n5api_library_reset();
    uint8_t decision[DECISION_DATA_SIZE] = {};
    algo_initialization_by_sensor(decision, sizeof decision, 7);

    std::vector<uint8_t> sealed_template;
    std::vector<uint8_t> probe(40965);
    std::vector<uint8_t> output(0x3C000);
    int64_t enrolment_peak = 0, extraction_peak = 0, verification_peak = 0;
    {
        PeakHeap peak;
        enroll_context* context = algo_enroll_init();
        algo_set_enroll_context(context, KEY_TOUCHES, 16);
        algo_set_enroll_context(context, KEY_REDUNDANT_ACCEPT, 1);
        int32_t progress = 0;
        for (const std::vector<uint8_t>& t : touches)
            if (algo_enroll(t.data(), kWidth, kHeight, context, &progress) == ENROLL_STEP_COMPLETE) break;
        uint32_t size = 0;
        const uint8_t* sealed = algo_get_enroll_template(context, &size);
        sealed_template.assign(sealed, sealed + size);
        algo_enroll_uninit(context);
        enrolment_peak = peak.Bytes();
    }
    uint32_t probe_size = static_cast<uint32_t>(probe.size());
    {
        PeakHeap peak;
        int cookie = 0;
        algo_extract_feature(genuine.data(), kWidth, kHeight, probe.data(), &probe_size, &cookie);
        extraction_peak = peak.Bytes();
    }
    verify_request request{};
    {
        PeakHeap peak;
        const uint8_t* templates[1] = {sealed_template.data()};
        const uint32_t sizes[1] = {static_cast<uint32_t>(sealed_template.size())};
        const verify_init_request init{templates, sizes, 1};
        algo_verify_init(&init);
        request = verify_request{probe.data(), probe_size, output.data(), 0, 0, -1, 0, 0};
        algo_verify(&request);
        algo_verify_uninit();
        verification_peak = peak.Bytes();
    }
    const int32_t duplicate = algo_enroll_duplicate_check(sealed_template.data(), sealed_template.data(),
                                                          static_cast<int32_t>(sealed_template.size()),
                                                          static_cast<int32_t>(sealed_template.size()), nullptr);
    algo_uninitialization(decision, sizeof decision);

    std::printf("sealed template %zu bytes, probe %u bytes\n", sealed_template.size(), probe_size);
    std::printf("peak heap of an enrolment (16 touches and delivery): %lld bytes\n",
                static_cast<long long>(enrolment_peak));
    std::printf("peak heap of a feature extraction: %lld bytes\n", static_cast<long long>(extraction_peak));
    std::printf("peak heap of a verification (score %d, updated %u): %lld bytes\n", request.best_score,
                request.updated, static_cast<long long>(verification_peak));
    std::printf("duplicate check of the template with itself: %d\n", duplicate);
    return 0;
}
