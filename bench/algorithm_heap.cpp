// The algorithm's peak heap: the largest amount of heap held at once during
// an enrolment (16 counted touches and the template's delivery) and during a
// verification (loading the template, matching, update and re-sealing), on
// top of what was held before it began.
//
// The program counts the heap itself: it supplies malloc, calloc, realloc
// and free, forwarding to the C library's and adding up the usable size of
// every block. It also runs each measured operation once, in a function of
// its own, so that callgrind can count its instructions, for example
//   valgrind --tool=callgrind --toggle-collect='*VerifyFullSizeTemplate*' bench/algorithm_heap
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "algorithm/algo_adapter.h"
#include "algorithm/algo_memory.h"
#include "bench/full_size_template.h"
#include "algorithm/algo_params.h"
#include "algorithm/enroll_engine.h"
#include "algorithm/feature_extraction.h"
#include "algorithm/feature_record.h"
#include "algorithm/n5api_state.h"
#include "algorithm/sealed_record.h"
#include "sim/fingers/synthetic_finger.h"
#include "tools/cli/arguments.h"
#include "tools/cli/standard_streams.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

// Each measured operation stays a call of its own, for callgrind to find;
// noipa (GCC) also keeps the caller from assuming anything about it, and
// clang, which does not know it, honours noinline.
#if defined(__clang__)
#define YV_MEASURED __attribute__((noinline))
#else
#define YV_MEASURED __attribute__((noinline, noipa))
#endif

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

// A full-size template of one finger's touches, sealed.
std::vector<uint8_t> FullSizeTemplate(const std::vector<std::vector<uint8_t>>& touches) {
    enroll_template* t = bench::FullSizeTemplate(touches);
    std::vector<uint8_t> bytes = bench::PackedTemplate(t);
    template_free(t);
    return bytes;
}

// Each measured operation is a function of its own, so that callgrind can
// cut its cost out (--dump-before and --dump-after on its name).

// An enrolment with the device's settings and the template's delivery.
YV_MEASURED int64_t Enrolment(const std::vector<std::vector<uint8_t>>& touches,
                                            std::vector<uint8_t>* sealed_template, uint32_t* steps) {
    PeakHeap peak;
    enroll_context* context = algo_enroll_init();
    algo_set_enroll_context(context, KEY_TOUCHES, 16);
    algo_set_enroll_context(context, KEY_REDUNDANT_ACCEPT, 1);
    int32_t progress = 0;
    *steps = 0;
    for (const std::vector<uint8_t>& t : touches) {
        ++*steps;
        if (algo_enroll(t.data(), kWidth, kHeight, context, &progress) == ENROLL_STEP_COMPLETE) break;
    }
    uint32_t size = 0;
    const uint8_t* sealed = algo_get_enroll_template(context, &size);
    sealed_template->assign(sealed, sealed + size);
    algo_enroll_uninit(context);
    return peak.Bytes();
}

YV_MEASURED int64_t Extraction(const std::vector<uint8_t>& pixels, std::vector<uint8_t>* probe,
                                             uint32_t* probe_size) {
    PeakHeap peak;
    int cookie = 0;
    *probe_size = static_cast<uint32_t>(probe->size());
    algo_extract_feature(pixels.data(), kWidth, kHeight, probe->data(), probe_size, &cookie);
    return peak.Bytes();
}

// verify_init, verify and verify_uninit of one template.
YV_MEASURED int64_t Verification(const std::vector<uint8_t>& sealed_template,
                                               const std::vector<uint8_t>& probe, uint32_t probe_size,
                                               verify_request* request) {
    std::vector<uint8_t> output(0x3C000);
    PeakHeap peak;
    const uint8_t* templates[1] = {sealed_template.data()};
    const uint32_t sizes[1] = {static_cast<uint32_t>(sealed_template.size())};
    const verify_init_request init{templates, sizes, 1};
    algo_verify_init(&init);
    *request = verify_request{probe.data(), probe_size, output.data(), 0, 0, -1, 0, 0};
    algo_verify(request);
    algo_verify_uninit();
    return peak.Bytes();
}

YV_MEASURED int64_t VerifyEnrolledTemplate(const std::vector<uint8_t>& sealed, const std::vector<uint8_t>& probe,
                                                         uint32_t probe_size, verify_request* request) {
    return Verification(sealed, probe, probe_size, request);
}

YV_MEASURED int64_t VerifyFullSizeTemplate(const std::vector<uint8_t>& sealed, const std::vector<uint8_t>& probe,
                                                         uint32_t probe_size, verify_request* request) {
    return Verification(sealed, probe, probe_size, request);
}

YV_MEASURED int64_t VerifyImpostor(const std::vector<uint8_t>& sealed, const std::vector<uint8_t>& probe,
                                                 uint32_t probe_size, verify_request* request) {
    return Verification(sealed, probe, probe_size, request);
}

YV_MEASURED int32_t DuplicateCheck(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    return algo_enroll_duplicate_check(a.data(), b.data(), static_cast<int32_t>(a.size()), static_cast<int32_t>(b.size()),
                                       nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    cli::GuardStandardStreams("algorithm_heap");
    cli::Arguments args(argc, argv);
    std::string arg;
    while (args.Next(&arg)) {
        if (cli::IsHelp(arg)) {
            std::printf(
                "usage: algorithm_heap\n"
                "Measures the fingerprint algorithm's peak heap on a synthetic finger: the most\n"
                "heap held at once during an enrolment (16 touches and the template's delivery),\n"
                "a feature extraction, a verification against the fresh template and against a\n"
                "full-size one (and an impostor's), beyond what was held before each began. It\n"
                "takes no options; each operation runs once in a function of its own, so that\n"
                "callgrind can count its instructions, for example (from the repository)\n"
                "  valgrind --tool=callgrind \\\n"
                "      --toggle-collect='*VerifyFullSizeTemplate*' build/bench/algorithm_heap\n");
            return 0;
        }
        std::fprintf(stderr, "algorithm_heap: unknown argument '%s' (it takes no options; --help says what it does)\n",
                     arg.c_str());
        return 2;
    }
    const sim::fingers::MasterFinger finger = sim::fingers::MakeMasterFinger(1);
    std::vector<std::vector<uint8_t>> touches;
    for (uint32_t t = 0; t < 40; ++t) touches.push_back(sim::fingers::MakeImpression(finger, t).pixels);
    const std::vector<uint8_t> genuine = sim::fingers::MakeImpression(finger, 1000).pixels;
    const std::vector<uint8_t> impostor = sim::fingers::MakeImpression(sim::fingers::MakeMasterFinger(2), 1000).pixels;

    n5api_library_reset();
    uint8_t decision[DECISION_DATA_SIZE] = {};
    algo_initialization_by_sensor(decision, sizeof decision, 7);

    std::vector<uint8_t> sealed_template;
    uint32_t steps = 0;
    const int64_t enrolment_peak = Enrolment(touches, &sealed_template, &steps);
    std::vector<uint8_t> probe(40965), other(40965);
    uint32_t probe_size = 0, other_size = 0;
    const int64_t extraction_peak = Extraction(genuine, &probe, &probe_size);  // measured once
    Extraction(impostor, &other, &other_size);
    verify_request request{}, full_request{}, impostor_request{};
    const int64_t verification_peak = VerifyEnrolledTemplate(sealed_template, probe, probe_size, &request);
    const std::vector<uint8_t> full = FullSizeTemplate(touches);
    const int64_t full_peak = VerifyFullSizeTemplate(full, probe, probe_size, &full_request);
    const int64_t impostor_peak = VerifyImpostor(full, other, other_size, &impostor_request);
    const int32_t duplicate = DuplicateCheck(sealed_template, full);
    algo_uninitialization(decision, sizeof decision);

    std::printf("enrolment: %u steps, sealed template %zu bytes; probe %u bytes\n", steps, sealed_template.size(),
                probe_size);
    std::printf("peak heap of an enrolment (16 touches and delivery): %lld bytes\n",
                static_cast<long long>(enrolment_peak));
    std::printf("peak heap of a feature extraction: %lld bytes\n", static_cast<long long>(extraction_peak));
    std::printf("peak heap of a verification (score %d, updated %u): %lld bytes\n", request.best_score,
                request.updated, static_cast<long long>(verification_peak));
    std::printf("peak heap of a verification against a full-size template (%zu bytes; score %d, updated %u): %lld bytes\n",
                full.size(), full_request.best_score, full_request.updated, static_cast<long long>(full_peak));
    std::printf("peak heap of an impostor verification against it (score %d): %lld bytes\n",
                impostor_request.best_score, static_cast<long long>(impostor_peak));
    std::printf("duplicate check of the enrolled template against the full-size one: %d\n", duplicate);
    return 0;
}
