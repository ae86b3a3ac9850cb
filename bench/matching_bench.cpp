// The algorithm's cost beyond extraction: matching a feature against a
// full-size template, a verification through the interface (unpacking
// included), one enrolment step, finalisation, the duplicate check, and the
// worst case of pruning (with the walk as written, for comparison).
//
// A full-size template is the largest a template grows to: 40 sub-templates
// of one finger's impressions, pruned to the record size limit (170000
// bytes). Instruction counts come from callgrind with collection toggled on
// the function measured, divided by its calls, for example
//   valgrind --tool=callgrind --toggle-collect=match_feature_template
//            bench/matching_bench --benchmark_filter=MatchFeature
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "algorithm/algo_adapter.h"
#include "algorithm/algo_memory.h"
#include "algorithm/algo_params.h"
#include "algorithm/enroll_engine.h"
#include "algorithm/feature_extraction.h"
#include "algorithm/feature_record.h"
#include "algorithm/matching.h"
#include "algorithm/n5api_state.h"
#include "algorithm/record_format.h"
#include "algorithm/sealed_record.h"
#include "bench/full_size_template.h"
#include "sim/fingers/synthetic_finger.h"

namespace {

constexpr uint32_t kWidth = 70;
constexpr uint32_t kHeight = 57;
constexpr uint32_t kSensorType = 7;
// Counted touches an enrolment needs, set as KEY_TOUCHES wherever an enrolment context is opened
// here.
constexpr uint32_t kTouches = 16;
using Bytes = std::vector<uint8_t>;

// The library initialised for the sensor, once for the whole program.
void Initialise() {
    // The static flag makes every benchmark's call after the first a no-op. Each benchmark calls
    // this first because extraction, matching and pruning here all read algo_params. The decision
    // buffer is only written by the call, and its contents are discarded.
    static bool done = false;
    if (done) return;
    n5api_library_reset();
    uint8_t decision[DECISION_DATA_SIZE] = {};
    algo_initialization_by_sensor(decision, sizeof decision, kSensorType);
    done = true;
}

// Master fingers are cached by seed and found by a linear search. A returned reference stays valid
// only until a new seed is added, because push_back may reallocate the vector; Touch uses it at
// once.
const sim::fingers::MasterFinger& Finger(uint64_t seed) {
    static std::vector<sim::fingers::MasterFinger> fingers;
    for (const auto& f : fingers)
        if (f.seed == seed) return f;
    fingers.push_back(sim::fingers::MakeMasterFinger(seed));
    return fingers.back();
}

Bytes Touch(uint64_t seed, uint32_t touch) { return sim::fingers::MakeImpression(Finger(seed), touch).pixels; }

feature_record* Extract(const Bytes& pixels) { return bench::ExtractFeatures(pixels); }

// The 40965-byte buffer's size goes in through size, and the size written back trims the result;
// for example, a reported 9000 leaves a 9000-byte vector.
Bytes SealedProbe(const Bytes& pixels) {
    Bytes sealed(40965);
    uint32_t size = static_cast<uint32_t>(sealed.size());
    int cookie = 0;
    algo_extract_feature(pixels.data(), kWidth, kHeight, sealed.data(), &size, &cookie);
    sealed.resize(size);
    return sealed;
}

// The first `touches` counted touches of a finger, enrolled through the
// interface with the device's settings; the context is left open.
enroll_context* EnrolTouches(uint64_t seed, uint32_t counted, uint32_t* next_touch) {
    enroll_context* context = algo_enroll_init();
    algo_set_enroll_context(context, KEY_TOUCHES, kTouches);
    algo_set_enroll_context(context, KEY_REDUNDANT_ACCEPT, 1);
    uint32_t touch = 0;
    // The loop ends only after `counted` touches returned a positive result. Touches with other
    // results are skipped but still use up an impression index, so if two of the first 13 touches
    // are refused for counted 11, next_touch is 13.
    for (uint32_t done = 0; done < counted; ++touch) {
        const Bytes pixels = Touch(seed, touch);
        int32_t progress = 0;
        const int32_t r = algo_enroll(pixels.data(), kWidth, kHeight, context, &progress);
        if (r > 0) ++done;
    }
    *next_touch = touch;
    return context;
}

// A whole enrolment of kTouches counted touches. The template bytes are copied while the context
// is still open, and the context is released afterwards.
Bytes EnrolledTemplate(uint64_t seed) {
    uint32_t next = 0;
    enroll_context* context = EnrolTouches(seed, kTouches, &next);
    uint32_t size = 0;
    const uint8_t* sealed = algo_get_enroll_template(context, &size);
    Bytes bytes(sealed, sealed + size);
    algo_enroll_uninit(context);
    return bytes;
}

// Lets Template release a template through template_free on every exit path.
struct TemplateDeleter {
    void operator()(enroll_template* t) const { template_free(t); }
};
using Template = std::unique_ptr<enroll_template, TemplateDeleter>;

// 40 sub-templates of one finger's impressions, pruned to the size limit.
Template FullSizeTemplate(uint64_t seed) {
    std::vector<Bytes> touches;
    for (int32_t s = 0; s < MAX_SUB_TEMPLATES; ++s) touches.push_back(Touch(seed, static_cast<uint32_t>(s)));
    return Template(bench::FullSizeTemplate(touches));
}

Bytes Seal(const enroll_template* t) { return bench::PackedTemplate(t); }

// The template and probe (touch 1000 of the same finger, so a genuine match) are built outside the
// loop. Each iteration allocates a result sized for t->count sub-templates, matches, and frees it.
void BM_MatchFeatureAgainstFullSizeTemplate(benchmark::State& state) {
    Initialise();
    Template t = FullSizeTemplate(1);
    feature_record* probe = Extract(Touch(1, 1000));
    int32_t score = 0;
    for (auto _ : state) {
        template_match_result* result = template_match_result_alloc(t->count);
        score = match_feature_template(t.get(), probe, result, algo_params, 0);
        template_match_result_free(result);
    }
    uint32_t size = 0;
    // Called with a null buffer; only the size it writes back is used, for the record_bytes
    // counter.
    template_serialize(t.get(), nullptr, &size, algo_params);
    state.counters["score"] = score;
    state.counters["record_bytes"] = size;
    state.counters["probe_keypoints"] = probe->count;
    feature_free(probe);
}
BENCHMARK(BM_MatchFeatureAgainstFullSizeTemplate)->Unit(benchmark::kMillisecond);

// verify_init (unsealing and unpacking), verify, verify_uninit.
void Verification(benchmark::State& state, const Bytes& sealed, const Bytes& probe) {
    Bytes output(0x3C000);
    const uint8_t* templates[1] = {sealed.data()};
    const uint32_t sizes[1] = {static_cast<uint32_t>(sealed.size())};
    const verify_init_request init{templates, sizes, 1};
    int32_t score = 0;
    for (auto _ : state) {
        algo_verify_init(&init);
        verify_request request{probe.data(), static_cast<uint32_t>(probe.size()), output.data(), 0, 0, -1, 0, 0};
        algo_verify(&request);
        algo_verify_uninit();
        score = request.best_score;
    }
    state.counters["score"] = score;
    state.counters["template_bytes"] = static_cast<double>(sealed.size());
}

void BM_VerificationEnrolledTemplate(benchmark::State& state) {
    Initialise();
    Verification(state, EnrolledTemplate(1), SealedProbe(Touch(1, 1000)));
}
BENCHMARK(BM_VerificationEnrolledTemplate)->Unit(benchmark::kMillisecond);

void BM_VerificationFullSizeTemplate(benchmark::State& state) {
    Initialise();
    Template t = FullSizeTemplate(1);
    Verification(state, Seal(t.get()), SealedProbe(Touch(1, 1000)));
}
BENCHMARK(BM_VerificationFullSizeTemplate)->Unit(benchmark::kMillisecond);

// Probe from finger 2 against finger 1's template, so it measures a non-matching verification.
void BM_VerificationImpostor(benchmark::State& state) {
    Initialise();
    Template t = FullSizeTemplate(1);
    Verification(state, Seal(t.get()), SealedProbe(Touch(2, 1000)));
}
BENCHMARK(BM_VerificationImpostor)->Unit(benchmark::kMillisecond);

// One enrolment step (extraction included) after `counted` counted touches:
// 11 stored images, the twelfth builds the template (the heaviest step);
// later steps match against the template.
void BM_EnrolmentStep(benchmark::State& state) {
    // Only the single algo_enroll call is timed. Enrolling the earlier touches, picking the next
    // impression and releasing the context all run with timing paused. The context is rebuilt
    // every iteration because an enrolment step changes it.
    Initialise();
    const uint32_t counted = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        uint32_t next = 0;
        enroll_context* context = EnrolTouches(1, counted, &next);
        // next is the first impression index that EnrolTouches did not use, so the timed touch is
        // a new image.
        const Bytes pixels = Touch(1, next);
        int32_t progress = 0;
        state.ResumeTiming();
        benchmark::DoNotOptimize(algo_enroll(pixels.data(), kWidth, kHeight, context, &progress));
        state.PauseTiming();
        algo_enroll_uninit(context);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_EnrolmentStep)->Arg(0)->Arg(5)->Arg(10)->Arg(11)->Arg(14)->Unit(benchmark::kMillisecond);

void BM_WholeEnrolment(benchmark::State& state) {
    Initialise();
    std::vector<Bytes> touches;
    // Gives 32 impressions for 16 counted touches, leaving room for refused ones. The loop stops
    // at ENROLL_STEP_COMPLETE, and template_bytes reports the size from the last iteration.
    for (uint32_t t = 0; t < 32; ++t) touches.push_back(Touch(1, t));
    uint32_t size = 0;
    for (auto _ : state) {
        enroll_context* context = algo_enroll_init();
        algo_set_enroll_context(context, KEY_TOUCHES, kTouches);
        algo_set_enroll_context(context, KEY_REDUNDANT_ACCEPT, 1);
        int32_t progress = 0;
        for (const Bytes& t : touches)
            if (algo_enroll(t.data(), kWidth, kHeight, context, &progress) == ENROLL_STEP_COMPLETE) break;
        algo_get_enroll_template(context, &size);
        algo_enroll_uninit(context);
    }
    state.counters["template_bytes"] = size;
}
BENCHMARK(BM_WholeEnrolment)->Unit(benchmark::kMillisecond);

// Finalisation: clustering is done; the final lives, pruning and packing.
void BM_Finalisation(benchmark::State& state) {
    Initialise();
    uint32_t size = 0;
    for (auto _ : state) {
        state.PauseTiming();
        uint32_t next = 0;
        // A full kTouches enrolment is prepared while timing is paused, so only
        // algo_get_enroll_template is timed.
        enroll_context* context = EnrolTouches(1, kTouches, &next);
        state.ResumeTiming();
        benchmark::DoNotOptimize(algo_get_enroll_template(context, &size));
        state.PauseTiming();
        algo_enroll_uninit(context);
        state.ResumeTiming();
    }
    state.counters["template_bytes"] = size;
}
BENCHMARK(BM_Finalisation)->Unit(benchmark::kMillisecond);

void BM_DuplicateCheck(benchmark::State& state) {
    Initialise();
    // Arg 0 compares the enrolled templates of fingers 1 and 2. Arg 1 compares two seals of the
    // same full-size template. big is built in both cases but read only for Arg 1.
    const bool full = state.range(0) != 0;
    Template big = FullSizeTemplate(1);
    const Bytes a = full ? Seal(big.get()) : EnrolledTemplate(1);
    const Bytes b = full ? Seal(big.get()) : EnrolledTemplate(2);
    int32_t result = 0;
    for (auto _ : state)
        result = algo_enroll_duplicate_check(a.data(), b.data(), static_cast<int32_t>(a.size()),
                                             static_cast<int32_t>(b.size()), nullptr);
    state.counters["result"] = result;
}
BENCHMARK(BM_DuplicateCheck)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- Pruning ---------------------------------------------------------------------

// A template that no life cap brings within the limit: 40 sub-templates of
// 400 keypoints, every life 127 (above the last cap).
Template UnprunableTemplate() {
    // The fixed seed 5 gives the same template on every run. Coordinates fall in 0..122 by 0..99,
    // strengths in 100..8099 and angles in 0..359; width, height and rings are set to match.
    std::mt19937 random(5);
    Template t(template_alloc(MAX_SUB_TEMPLATES));
    for (int32_t s = 0; s < MAX_SUB_TEMPLATES; ++s) {
        feature_record* f = feature_alloc(400);
        f->count = 400;
        f->width = 123;
        f->height = 100;
        f->rings = 3;
        for (int32_t i = 0; i < 400; ++i) {
            keypoint* kp = f->keypoints[i];
            kp->x = static_cast<int32_t>(random() % 123);
            kp->y = static_cast<int32_t>(random() % 100);
            kp->strength = 100 + random() % 8000;
            kp->life = 127;
            kp->angle = static_cast<int16_t>(random() % 360);
        }
        t->sub_templates[s] = f;
    }
    return t;
}

// The walk as written: every cap, every threshold step, every keypoint.
void PruneAsWritten(enroll_template* t, const int32_t* params) {
    // size starts at the serialised size, and each deleted keypoint subtracts kb, its descriptor
    // bytes plus KEYPOINT_HEADER_SIZE. The walk returns as soon as size reaches the limit.
    uint32_t size32 = 0;
    template_serialize(t, nullptr, &size32, params);
    int64_t size = size32;
    const int64_t limit = params[PARAM_TEMPLATE_SIZE_LIMIT];
    const int64_t kb = descriptor_bytes(t->sub_templates[0]->rings) + KEYPOINT_HEADER_SIZE;
    // With every life at 127 and the last cap at 126, life <= cap never holds for the unprunable
    // template, so no keypoint is deleted. If that template starts above the limit, the walk
    // therefore runs every loop in full. When the minimum strength is 100, thresholds run from 110
    // in steps of 10 below 8191, which is 809 steps. That gives 127 caps x 809 steps x 16000
    // keypoints, about 1.6 billion checks.
    for (int cap = 0; cap <= 126 && size > limit; ++cap)
        for (uint32_t threshold = template_min_strength(t) + 10; size > limit && threshold < 8191; threshold += 10)
            for (int s = t->count - 1; s >= 0; --s)
                for (int i = 0; i < t->sub_templates[s]->count; ++i) {
                    keypoint* kp = t->sub_templates[s]->keypoints[i];
                    if (keypoint_live(kp) && kp->strength < threshold && kp->life <= cap) {
                        kp->angle = KEYPOINT_DELETED;
                        if ((size -= kb) <= limit) return;
                    }
                }
}

void BM_WorstCasePruning(benchmark::State& state) {
    Initialise();
    Template t = UnprunableTemplate();
    // The same template is passed every iteration. keypoints reports the fixed total of
    // MAX_SUB_TEMPLATES x 400.
    for (auto _ : state) benchmark::DoNotOptimize(template_prune_to_size(t.get(), algo_params));
    state.counters["keypoints"] = MAX_SUB_TEMPLATES * 400;
}
BENCHMARK(BM_WorstCasePruning)->Unit(benchmark::kMillisecond);

void BM_WorstCasePruningAsWritten(benchmark::State& state) {
    Initialise();
    Template t = UnprunableTemplate();
    for (auto _ : state) PruneAsWritten(t.get(), algo_params);
}
// Two iterations are fixed here because of the walk's cost shown above.
BENCHMARK(BM_WorstCasePruningAsWritten)->Unit(benchmark::kMillisecond)->Iterations(2);

// Pruning a full-size template grown by one update: the common case.
void BM_PruningAfterGrowth(benchmark::State& state) {
    Initialise();
    for (auto _ : state) {
        state.PauseTiming();
        // A new template is built each iteration with timing paused, because pruning changes the
        // template it is given.
        Template t(template_alloc(MAX_SUB_TEMPLATES));
        for (int32_t s = 0; s < MAX_SUB_TEMPLATES; ++s) t->sub_templates[s] = Extract(Touch(1, static_cast<uint32_t>(s)));
        state.ResumeTiming();
        benchmark::DoNotOptimize(template_prune_to_size(t.get(), algo_params));
    }
}
BENCHMARK(BM_PruningAfterGrowth)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
