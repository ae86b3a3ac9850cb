// The algorithm's interface: the state × function table of result codes,
// the enrolment keys and progress with the device's settings, template
// delivery, the decision data (checked against mbed TLS under the test
// key), scripted score sequences against the adaptive update threshold,
// several template slots, and the adapter's classifier sizes.
#include "algorithm/n5api.h"

#include <gtest/gtest.h>
#include <mbedtls/aes.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "algorithm/algo_adapter.h"
#include "algorithm/algo_errors.h"
#include "algorithm/enroll_engine.h"
#include "algorithm/n5api_state.h"
#include "algorithm/record_format.h"
#include "algorithm/sealed_record.h"
#include "platform/provisioned_settings.h"
#include "sim/fingers/synthetic_finger.h"
#include "tests/algorithm/match_test_util.h"
#include "tests/support/test_support.h"

namespace {

using test::Feature;
using test::GridFeature;
using Bytes = std::vector<uint8_t>;

// The sensor type used by every test; the adapter test below gives type 7 the raw classifier size
// 70 × 57, which is why kWidth and kHeight carry those numbers and every synthetic impression is
// passed with them.
constexpr uint32_t kType = 7;
constexpr uint32_t kWidth = 70;
constexpr uint32_t kHeight = 57;

// Every test starts and ends with a library reset, because the library keeps its state in globals
// (n5_state, n5_decision, algo_params, n5_template_order, enroll_db) that would otherwise carry
// over from one test into the next.
class N5Api : public ::testing::Test {
protected:
    void SetUp() override { n5api_library_reset(); }
    void TearDown() override { n5api_library_reset(); }

    // Initialises from a zeroed decision buffer, which carries no valid record, so the library
    // takes its default thresholds (T = 620, U = 870, as the decision data tests check) and moves
    // to the ready state; most tests need this before any other call.
    void Init() {
        uint8_t blank[DECISION_DATA_SIZE] = {};
        ASSERT_EQ(n5api_algorithm_initialization_by_sensor(blank, sizeof blank, kType), ALGO_OK);
    }
};

// Renders one impression of the synthetic master finger built from `finger`, for touch index
// `touch`; equal finger seeds give the same finger, so an enrolment and a later probe from the
// same seed are expected to match.
Bytes Impression(uint64_t finger, uint32_t touch) {
    return sim::fingers::MakeImpression(sim::fingers::MakeMasterFinger(finger), touch).pixels;
}

// Builds a template from the given sub-template records, packs it with the easy-mode counter and
// the current algo_params, and returns an owned copy of the sealed bytes, freeing the library's
// buffer. EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in functions
// returning void.
Bytes SealedTemplate(std::initializer_list<const feature_record*> subs, uint8_t easy_counter = 0) {
    test::Template t = test::TemplateOf(subs);
    uint8_t* sealed = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(n5_pack_enroll_template(t.get(), &sealed, &size, easy_counter, algo_params), ALGO_OK);
    Bytes bytes(sealed, sealed + size);
    algo_free(sealed);
    return bytes;
}

// Serialises a feature record and seals it in place, with `size` updated to the sealed length. The
// result is handed to Verify as a probe, so scripted features reach the same code as extracted
// ones.
Bytes SealedFeature(const feature_record* f) {
    uint8_t* record = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(feature_serialize(f, &record, &size), ALGO_OK);
    EXPECT_EQ(n5api_encrypt_feature(record, &size, SEAL_FEATURE), ALGO_OK);
    Bytes bytes(record, record + size);
    algo_free(record);
    return bytes;
}

// Copies of `pairs` keypoints of the reference whose descriptors are flipped
// so that the fine score against it is exactly `score` (each pair scores
// 128 − distance; the keypoints lie 12 pixels apart, so no neighbour check
// applies); `others` keypoints of another grid ride along unpaired.
Feature ProbeScoring(const feature_record* reference, int score, const feature_record* others = nullptr,
                     int first = 0) {
    // Worked example: score 700 gives (700 + 127) / 128 = 6 pairs, and 6 × 128 − 700 = 68 bits to
    // flip. Score 620 gives the floor of 5 pairs with 20 flips.
    const int pairs = std::max(5, (score + 127) / 128);  // a sub-template matches with 5 pairs or more
    // The flips are the distance the pairs must lose in total, since every unflipped pair would
    // score the full 128.
    const int flips = 128 * pairs - score;
    const int extra = others != nullptr ? others->count : 0;
    // The record holds the paired copies first and the unpaired extras after them. Width, height
    // and rings are copied from the reference so that the two records describe the same frame.
    Feature p(feature_alloc(pairs + extra));
    p->count = pairs + extra;
    p->width = reference->width;
    p->height = reference->height;
    p->rings = reference->rings;
    for (int i = 0; i < pairs; ++i) {
        *p->keypoints[i] = *reference->keypoints[first + i];
        // The flips are spread as evenly as possible: for 68 flips over 6 pairs the first 68 % 6 =
        // 2 pairs lose 12 bits and the other four lose 11, giving 2 × 116 + 4 × 117 = 700. `first`
        // picks where in the reference the copied keypoints start.
        test::FlipBits(p->keypoints[i], flips / pairs + (i < flips % pairs ? 1 : 0));
    }
    // The extras are copied unchanged. They have no partner in the reference, so they add nothing
    // to the score, but an update may add them to the template.
    for (int i = 0; i < extra; ++i) *p->keypoints[pairs + i] = *others->keypoints[i];
    return p;
}

// A grid feature record drawn from `seed`. `origin` moves the grid, so that two templates can be
// kept apart, as slot b does at origin 16.
Feature Grid(uint32_t seed, int origin = 10) { return GridFeature(40, seed, 12, 8, origin); }

// Outcome of one verification: the call's result code, the request as the library left it (best
// score, matched slot, updated flag, output size), and the repacked template trimmed to its
// reported size.
struct Verification {
    int32_t result;
    verify_request request;
    Bytes output;
};

// Runs one full cycle: load the templates, verify the probe once, and unload. `slot` is passed as
// the slot to try, and `with_output` false passes no output buffer, so a template update cannot be
// handed back.
Verification Verify(const std::vector<Bytes>& templates, const Bytes& probe, int32_t slot = SLOT_ANY,
                    bool with_output = true) {
    std::vector<const uint8_t*> pointers;
    std::vector<uint32_t> sizes;
    for (const Bytes& t : templates) {
        pointers.push_back(t.data());
        sizes.push_back(static_cast<uint32_t>(t.size()));
    }
    // The pointer and size arrays are locals that must stay alive for this call, since the request
    // only points into them.
    const verify_init_request init{pointers.data(), sizes.data(), static_cast<int32_t>(templates.size())};
    EXPECT_EQ(n5api_verify_init(&init), ALGO_OK);
    Verification v{};
    // Room for the largest sealed template the library may write back after updating a matched
    // template.
    v.output.assign(SEALED_TEMPLATE_LIMIT, 0);
    // The matched-slot field starts at −1, so a call that never writes it still reads as "no
    // slot"; the remaining outputs start at zero.
    v.request = verify_request{probe.data(), static_cast<uint32_t>(probe.size()), with_output ? v.output.data() : nullptr,
                               0, 0, -1, 0, slot};
    v.result = n5api_verify(&v.request);
    // The library reports how many bytes it wrote; zero, when nothing was updated, leaves the
    // vector empty, which the scripted test relies on.
    v.output.resize(v.request.output_size);
    // Unloading is expected to succeed even after a refused verify (bad slot or bad wrapper),
    // which shows that those errors leave the library in the verifying state.
    EXPECT_EQ(n5api_verify_uninit(), ALGO_OK);
    return v;
}

// ---- States ------------------------------------------------------------------

TEST_F(N5Api, StateByFunctionTableOfResultCodes) {
    const Bytes image = Impression(1, 0);
    // Passed to context-taking calls in states with no open enrolment. It carries the context
    // magic and one touch left, so the answer reflects the library's state rather than a refused
    // null context.
    enroll_context fake{};
    fake.magic[0] = 'R';
    fake.magic[1] = 'D';
    fake.touches_left = 1;
    // Shared buffer: extraction writes into it, and the duplicate check reads it as both
    // templates. It is zeroed before the table runs, so that check sees no valid wrapper.
    uint8_t output[50000];
    int cookie = 0;
    int32_t progress = 0;
    const verify_init_request none{nullptr, nullptr, 0};
    verify_request request{};
    // With any slot allowed, a verify in the verifying state passes the slot check and stops at
    // the missing probe, giving ALGO_ERR_NO_PROBE instead of a slot error.
    request.slot_to_try = SLOT_ANY;

    enum State { UNINIT, READY, ENROLLING, ENROLLED, VERIFYING };
    enroll_context* context = nullptr;
    // Brings the library into a state (context holds the open enrolment).
    auto enter = [&](State s) {
        // Each cell starts from a reset library, so a row's side effects never reach the next
        // cell.
        n5api_library_reset();
        context = nullptr;
        if (s == UNINIT) return;
        Init();
        if (s == ENROLLING || s == ENROLLED) {
            context = n5api_enroll_init();
            ASSERT_NE(context, nullptr);
            // One touch means a single impression completes the enrolment, which is how the
            // ENROLLED state is reached.
            ASSERT_EQ(n5api_set_enroll_context(context, KEY_TOUCHES, 1), ALGO_OK);
        }
        if (s == ENROLLED) {
            ASSERT_EQ(n5api_enroll(image.data(), kWidth, kHeight, context, &progress), ENROLL_STEP_COMPLETE);
        }
        if (s == VERIFYING) {
            ASSERT_EQ(n5api_verify_init(&none), ALGO_OK);
        }
    };
    // Uses the real context when one is open, so that a call succeeding in its proper state works
    // on live data.
    auto ctx = [&]() { return context != nullptr ? context : &fake; };
    // Functions that return a pointer are reduced to whether they returned one at all, so they fit
    // the same integer table.
    const int32_t kNone = 0, kSome = 1;   // pointer answers
    struct Row {
        const char* name;
        std::function<int32_t()> call;
        int32_t expected[5];   // UNINIT, READY, ENROLLING, ENROLLED, VERIFYING
        int32_t state_after[5];
    };
    // Marks a cell whose call must leave the state it found unchanged.
    const int32_t kSame = -1;
    const int32_t E = ALGO_ERR_STATE;
    // The table shows that initialisation is taken only when uninitialised, that enrolment calls
    // are refused outside enrolment, and that uninitialisation is accepted in every state and
    // always ends uninitialised. enroll_init leaves READY behind only because the row releases its
    // context at once.
    const Row rows[] = {
        {"initialization", [&] { uint8_t d[64] = {}; return n5api_algorithm_initialization_by_sensor(d, 64, kType); },
         {0, E, E, E, E}, {ALGO_STATE_READY, kSame, kSame, kSame, kSame}},
        {"extract_feature", [&] { uint32_t size = sizeof output; return n5api_extract_feature(image.data(), kWidth, kHeight, output, &size, &cookie); },
         {E, 0, 0, 0, 0}, {kSame, kSame, kSame, kSame, kSame}},
        {"enroll_init", [&] { enroll_context* c = n5api_enroll_init(); const int32_t r = c != nullptr ? kSome : kNone; if (c) n5api_enroll_uninit(c); return r; },
         {kNone, kSome, kNone, kNone, kNone}, {kSame, ALGO_STATE_READY, kSame, kSame, kSame}},
        {"set_enroll_context", [&] { return n5api_set_enroll_context(ctx(), KEY_REDUNDANT_ACCEPT, 1); },
         {E, E, 0, E, E}, {kSame, kSame, kSame, kSame, kSame}},
        {"enroll", [&] { return n5api_enroll(image.data(), kWidth, kHeight, ctx(), &progress); },
         {E, E, ENROLL_STEP_COMPLETE, E, E}, {kSame, kSame, ALGO_STATE_ENROLLED, kSame, kSame}},
        {"get_enroll_template", [&] { uint32_t size = 0; return n5api_get_enroll_template(ctx(), &size) != nullptr ? kSome : kNone; },
         {kNone, kNone, kNone, kSome, kNone}, {kSame, kSame, kSame, kSame, kSame}},
        {"enroll_uninit", [&] { const int32_t r = n5api_enroll_uninit(ctx()); if (r == 0) context = nullptr; return r; },
         {E, E, 0, 0, E}, {kSame, kSame, ALGO_STATE_READY, ALGO_STATE_READY, kSame}},
        {"verify_init", [&] { return n5api_verify_init(&none); },
         {E, 0, E, E, E}, {kSame, ALGO_STATE_VERIFYING, kSame, kSame, kSame}},
        {"verify", [&] { return n5api_verify(&request); },
         {E, ALGO_ERR_STATE, E, E, ALGO_ERR_NO_PROBE}, {kSame, kSame, kSame, kSame, kSame}},
        {"verify_uninit", [&] { return n5api_verify_uninit(); },
         {E, E, E, E, 0}, {kSame, kSame, kSame, kSame, ALGO_STATE_READY}},
        {"duplicate_check", [&] { return n5api_algo_enroll_duplicate_check(output, output, 10, 10, nullptr); },
         {E, ALGO_ERR_BAD_WRAPPER, ALGO_ERR_BAD_WRAPPER, ALGO_ERR_BAD_WRAPPER, ALGO_ERR_BAD_WRAPPER},
         {kSame, kSame, kSame, kSame, kSame}},
        {"uninitialization", [&] { n5api_algorithm_uninitialization(nullptr, 0); return 0; },
         {0, 0, 0, 0, 0}, {ALGO_STATE_UNINITIALISED, ALGO_STATE_UNINITIALISED, ALGO_STATE_UNINITIALISED,
                           ALGO_STATE_UNINITIALISED, ALGO_STATE_UNINITIALISED}},
    };
    // Indexed like the State enum, so states[s] is the library state that enter(s) produces.
    const int32_t states[5] = {ALGO_STATE_UNINITIALISED, ALGO_STATE_READY, ALGO_STATE_ENROLLING, ALGO_STATE_ENROLLED,
                               ALGO_STATE_VERIFYING};
    std::memset(output, 0, sizeof output);
    for (const Row& row : rows) {
        for (int s = 0; s < 5; ++s) {
            enter(static_cast<State>(s));
            EXPECT_EQ(row.call(), row.expected[s]) << row.name << " in state " << states[s];
            // Checks the state after every call, so a refused call that still changed the state
            // would be caught.
            EXPECT_EQ(n5_state, row.state_after[s] == kSame ? states[s] : row.state_after[s]) << row.name << " " << s;
            if (context != nullptr) {  // an enrolment left open (also by uninitialisation)
                // enroll_uninit is refused outside the enrolling and enrolled states, so after a
                // row such as uninitialisation the state is forced back before the open context is
                // released.
                n5_state = ALGO_STATE_ENROLLING;
                n5api_enroll_uninit(context);
            }
        }
    }
}

TEST_F(N5Api, MissingArgumentsAreRefusedWithoutEffect) {
    Init();
    uint8_t out[100];
    uint32_t size = sizeof out;
    const Bytes image = Impression(1, 0);
    EXPECT_EQ(n5api_extract_feature(image.data(), kWidth, kHeight, out, &size, nullptr), ALGO_ERR_MISSING_INPUT);
    EXPECT_EQ(n5api_extract_feature(nullptr, kWidth, kHeight, out, &size, out), ALGO_ERR_MISSING_INPUT);
    EXPECT_EQ(n5api_verify_init(nullptr), ALGO_ERR_MISSING_INPUT);
    // Six templates is more than the five slots the library keeps, so the count is refused before
    // the null arrays are looked at.
    const verify_init_request six{nullptr, nullptr, 6};
    EXPECT_EQ(n5api_verify_init(&six), ALGO_ERR_TOO_MANY_TEMPLATES);
    EXPECT_EQ(n5api_verify(nullptr), ALGO_ERR_MISSING_INPUT);
    EXPECT_EQ(n5api_enroll_uninit(nullptr), ALGO_ERR_MISSING_INPUT);
    EXPECT_EQ(n5api_algo_enroll_duplicate_check(out, nullptr, 10, 10, nullptr), ALGO_ERR_MISSING_INPUT);
    // A first size of 245761 is refused here, and verify_init below leaves a template of that size
    // unloaded. A negative second size is refused as well.
    EXPECT_EQ(n5api_algo_enroll_duplicate_check(out, out, 245761, 10, nullptr), ALGO_ERR_MISSING_INPUT);
    EXPECT_EQ(n5api_algo_enroll_duplicate_check(out, out, 10, -1, nullptr), ALGO_ERR_MISSING_INPUT);
    // None of the refused calls changed the state.
    EXPECT_EQ(n5_state, ALGO_STATE_READY);
    uint8_t blank[64] = {};
    // A second initialisation with another type is refused, and the type from the first one stays.
    EXPECT_EQ(n5api_algorithm_initialization_by_sensor(blank, 64, 9), ALGO_ERR_STATE);
    EXPECT_EQ(n5_sensor_type, kType);
}

// ---- Features ----------------------------------------------------------------

TEST_F(N5Api, ExtractedFeatureIsSealedAndUnpacksToTheExtraction) {
    Init();
    const Bytes image = Impression(2, 1);
    uint8_t out[50000];
    uint32_t size = sizeof out;
    int cookie = 0;
    ASSERT_EQ(n5api_extract_feature(image.data(), kWidth, kHeight, out, &size, &cookie), ALGO_OK);
    // The first byte of the sealed wrapper, which the bad-wrapper test changes to make a probe
    // unreadable.
    EXPECT_EQ(out[0], 'D');
    feature_record* probe = nullptr;
    ASSERT_EQ(n5_unpack_verify_template(&probe, out, size), ALGO_OK);
    EXPECT_EQ(probe->width, 123);
    EXPECT_EQ(probe->height, 100);
    EXPECT_GT(probe->count, 10);
    // The sealed size is the record's size plus the wrapper head, so the wrapper adds a fixed
    // number of bytes.
    EXPECT_EQ(size, static_cast<uint32_t>(feature_record_size(probe)) + SEALED_HEAD_SIZE);
    // A capacity that holds the record but not its 5-byte wrapper.
    uint32_t short_size = size - 5;
    EXPECT_EQ(n5api_extract_feature(image.data(), kWidth, kHeight, out, &short_size, &cookie), ALGO_ERR_CAPACITY);
    // A capacity failure reports a size of zero rather than the size that would have been needed.
    EXPECT_EQ(short_size, 0u);
    feature_free(probe);
}

// An image with no rows or no columns is refused before any pixel is read
// (the copy of an image without rows has no row to point at), by extraction
// and by an enrolment step alike, and counts no touch.
TEST_F(N5Api, ZeroSizedImagesAreRefused) {
    Init();
    const Bytes image = Impression(2, 1);
    enroll_context* c = n5api_enroll_init();
    ASSERT_NE(c, nullptr);
    for (auto [w, h] : {std::pair{0u, kHeight}, std::pair{kWidth, 0u}, std::pair{0u, 0u}}) {
        uint8_t out[64] = {};
        uint32_t size = sizeof out;
        int cookie = 0;
        EXPECT_EQ(n5api_extract_feature(image.data(), w, h, out, &size, &cookie), ALGO_ERR_MISSING_INPUT)
            << w << "x" << h;
        // The refused call leaves the caller's capacity untouched.
        EXPECT_EQ(size, sizeof out);
        int32_t progress = -5;
        EXPECT_EQ(n5api_enroll(image.data(), w, h, c, &progress), ALGO_ERR_MISSING_INPUT) << w << "x" << h;
        // Unlike a refused image with no keypoints, which reports progress 0, a zero-sized image
        // leaves progress as the caller set it.
        EXPECT_EQ(progress, -5);
        // Still the default touch count: no touch was used.
        EXPECT_EQ(c->touches_left, 100);
        EXPECT_EQ(n5_state, ALGO_STATE_ENROLLING);
    }
    EXPECT_EQ(n5api_enroll_uninit(c), ALGO_OK);
}

// ---- Enrolment -----------------------------------------------------------------

TEST_F(N5Api, EnrolmentKeys) {
    Init();
    enroll_context* c = n5api_enroll_init();
    ASSERT_NE(c, nullptr);
    // Defaults set by enroll_init: 100 touches, and a redundant_accept value that is not 1, so
    // redundant images are refused.
    EXPECT_EQ(algo_params[PARAM_ENROLL_TOUCHES], 100);
    EXPECT_EQ(c->touches_left, 100);
    EXPECT_EQ(c->redundant_accept, 100u);
    struct Case {
        int32_t key;
        uint32_t value;
        int32_t expected;
    };
    // Touch counts from 1 to 100 are taken, stored images below 100, option word 3 only as 0; keys
    // outside the known set are refused.
    const Case refused_or_taken[] = {
        {KEY_TOUCHES, 16, 0},      {KEY_TOUCHES, 0, ALGO_ERR_ENROLL_KEY},   {KEY_TOUCHES, 101, ALGO_ERR_ENROLL_KEY},
        {KEY_TOUCHES_A, 100, 0},   {KEY_TOUCHES_B, 7, 0},                   {KEY_STORED_IMAGES, 99, 0},
        {KEY_STORED_IMAGES, 100, ALGO_ERR_ENROLL_KEY},                      {KEY_STORED_IMAGES, 0xFFFFFFFF, ALGO_ERR_ENROLL_KEY},
        {KEY_OPTION_WORD_3, 5, ALGO_ERR_ENROLL_KEY},                        {KEY_OPTION_WORD_3, 0, 0},
        {KEY_OPTION_WORD_1, 2, ALGO_ERR_ENROLL_KEY},                        {KEY_OPTION_WORD_7, 2, ALGO_ERR_ENROLL_KEY},
        {1199, 0, ALGO_ERR_ENROLL_KEY}, {1201, 0, ALGO_ERR_ENROLL_KEY},     {1243, 0, ALGO_ERR_ENROLL_KEY},
        {KEY_REDUNDANT_ACCEPT, 1, 0},
    };
    for (const Case& k : refused_or_taken)
        EXPECT_EQ(n5api_set_enroll_context(c, k.key, k.value), k.expected) << k.key << " = " << k.value;
    // The last touches key taken (KEY_TOUCHES_B = 7) decides the touch count, which is also
    // mirrored into the enrol-touches parameter.
    EXPECT_EQ(c->touches_left, 7);
    EXPECT_EQ(algo_params[PARAM_ENROLL_TOUCHES], 7);
    EXPECT_EQ(algo_params[PARAM_STORED_IMAGES], 99);
    EXPECT_EQ(c->options[3], 0u);
    EXPECT_EQ(c->redundant_accept, 1u);

    // Option bytes go into options[0]: 0x1AB keeps only its low byte 0xAB, which lands in bits
    // 8–15, and 0xCD lands in bits 16–23, giving 0xCDAB00.
    EXPECT_EQ(n5api_set_enroll_context(c, KEY_OPTION_BYTE_1, 0x1AB), 0);
    EXPECT_EQ(n5api_set_enroll_context(c, KEY_OPTION_BYTE_2, 0xCD), 0);
    EXPECT_EQ(c->options[0], 0xCDAB00u);
    // Only the low byte of 0x1FF is kept as the counter to pack, giving 0xFF.
    EXPECT_EQ(n5api_set_enroll_context(c, KEY_EASY_MODE_COUNTER, 0x1FF), 0);
    EXPECT_EQ(n5_easy_mode_counter_to_pack, 0xFF);

    // Swipe on a type-7 sensor: 30 touches, divisor 18, secondary pairs on.
    EXPECT_EQ(n5api_set_enroll_context(c, KEY_ENROLL_MODE, ENROLL_MODE_SWIPE), 0);
    EXPECT_EQ(c->touches_left, 30);
    EXPECT_EQ(c->swipe_divisor, 18);
    // Swipe mode also sets a width limit of 156, which the swipe progress test below treats as the
    // line between a narrow and a wide swipe.
    EXPECT_EQ(c->swipe_width_limit, 156);
    EXPECT_EQ(algo_params[PARAM_ENROLL_MODE], 1);
    // Swipe mode clears the stored-images count and then refuses a new one.
    EXPECT_EQ(algo_params[PARAM_STORED_IMAGES], 0);
    EXPECT_EQ(algo_params[PARAM_SECONDARY_PAIRS], 1);
    EXPECT_EQ(n5api_set_enroll_context(c, KEY_STORED_IMAGES, 3), ALGO_ERR_ENROLL_KEY);
    // Mode 3 sets the option flag and options[3..7] to 1, 1, 8, 5, 0. In this mode option word 4
    // takes 9 but refuses 0xFFFFFFFF.
    EXPECT_EQ(n5api_set_enroll_context(c, KEY_ENROLL_MODE, ENROLL_MODE_3), 0);
    EXPECT_EQ(algo_params[PARAM_OPTION_FLAG], 1);
    EXPECT_EQ((std::vector<uint32_t>(c->options + 3, c->options + 8)), (std::vector<uint32_t>{1, 1, 8, 5, 0}));
    EXPECT_EQ(n5api_set_enroll_context(c, KEY_OPTION_WORD_4, 9), 0);
    EXPECT_EQ(n5api_set_enroll_context(c, KEY_OPTION_WORD_4, 0xFFFFFFFF), ALGO_ERR_ENROLL_KEY);
    // Mode 4 sets options[3..7] to 0, 0, 8, 100, 0, and then option word 4 takes 0xFFFFFFFF.
    EXPECT_EQ(n5api_set_enroll_context(c, KEY_ENROLL_MODE, ENROLL_MODE_4), 0);
    EXPECT_EQ((std::vector<uint32_t>(c->options + 3, c->options + 8)), (std::vector<uint32_t>{0, 0, 8, 100, 0}));
    EXPECT_EQ(n5api_set_enroll_context(c, KEY_OPTION_WORD_4, 0xFFFFFFFF), 0);
    // An unknown mode is not refused, but it sets the mode parameter and the option flag back to
    // 0.
    EXPECT_EQ(n5api_set_enroll_context(c, KEY_ENROLL_MODE, 9), 0);
    EXPECT_EQ(algo_params[PARAM_ENROLL_MODE], 0);
    EXPECT_EQ(algo_params[PARAM_OPTION_FLAG], 0);
    EXPECT_EQ(n5api_enroll_uninit(c), ALGO_OK);
}

// The device enrols with 16 touches and redundant images counted: accepted
// images report the integer share of 16 touches used, a redundant one the
// share before it, and the sixteenth counted image completes at 100.
TEST_F(N5Api, ProgressWithTheDevicesSettings) {
    Init();
    // The same enrolment driven through the adapter's algo_ entry points, with the settings the
    // device uses.
    enroll_context* c = algo_enroll_init();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(algo_set_enroll_context(c, KEY_TOUCHES, 16), 0);
    ASSERT_EQ(algo_set_enroll_context(c, KEY_REDUNDANT_ACCEPT, 1), 0);

    // An image with no structure has no keypoints: refused, nothing counted.
    const Bytes blank(kWidth * kHeight, 200);
    int32_t progress = -1;
    EXPECT_EQ(algo_enroll(blank.data(), kWidth, kHeight, c, &progress), ALGO_ERR_FEW_KEYPOINTS);
    // A refused image sets progress to 0 and uses no touch.
    EXPECT_EQ(progress, 0);
    EXPECT_EQ(c->touches_left, 16);

    const sim::fingers::MasterFinger finger = sim::fingers::MakeMasterFinger(3);
    std::vector<int32_t> accepted_progress;
    int counted = 0;
    int32_t r = 0;
    // Up to 40 touches are tried. Images with too few keypoints are skipped uncounted, so only
    // counted images advance touches_left.
    for (uint32_t touch = 0; touch < 40 && r != ENROLL_STEP_COMPLETE; ++touch) {
        const Bytes image = sim::fingers::MakeImpression(finger, touch).pixels;
        r = algo_enroll(image.data(), kWidth, kHeight, c, &progress);
        if (r == ALGO_ERR_FEW_KEYPOINTS) continue;
        ++counted;
        ASSERT_TRUE(r == ENROLL_STEP_ACCEPTED || r == ENROLL_STEP_REDUNDANT_COUNTED || r == ENROLL_STEP_COMPLETE) << r;
        EXPECT_EQ(c->touches_left, 16 - counted);
        // Worked example: the fifth counted image reports 5 × 100 / 16 = 31 if accepted, or 4 ×
        // 100 / 16 = 25 if redundant. The sixteenth reports 100.
        EXPECT_EQ(progress, r == ENROLL_STEP_REDUNDANT_COUNTED ? (counted - 1) * 100 / 16 : counted * 100 / 16);
        if (r != ENROLL_STEP_REDUNDANT_COUNTED) accepted_progress.push_back(progress);
    }
    EXPECT_EQ(r, ENROLL_STEP_COMPLETE);
    EXPECT_EQ(counted, 16);
    EXPECT_EQ(accepted_progress.back(), 100);
    EXPECT_EQ(n5_state, ALGO_STATE_ENROLLED);
    const Bytes more = Impression(3, 50);
    // Once complete, a further image is refused by state.
    EXPECT_EQ(algo_enroll(more.data(), kWidth, kHeight, c, &progress), ALGO_ERR_STATE);

    uint32_t size = 0;
    const uint8_t* sealed = algo_get_enroll_template(c, &size);
    ASSERT_NE(sealed, nullptr);
    uint32_t again = 12345;
    // A second request returns the same cached buffer and leaves the size argument untouched.
    EXPECT_EQ(algo_get_enroll_template(c, &again), sealed);
    EXPECT_EQ(again, 12345u);
    const Bytes enrolled(sealed, sealed + size);
    EXPECT_EQ(algo_enroll_uninit(c), ALGO_OK);
    // Releasing the context also releases the cached template.
    EXPECT_EQ(n5_cached_template, nullptr);

    // A genuine touch matches, another finger does not.
    int cookie = 0;
    // Finger 3 is the enrolled one and finger 4 is not. Touch 1000 lies far past the touches used
    // for enrolment.
    for (const uint64_t who : {3, 4}) {
        const Bytes image = Impression(who, 1000);
        Bytes probe(50000);
        uint32_t probe_size = static_cast<uint32_t>(probe.size());
        ASSERT_EQ(algo_extract_feature(image.data(), kWidth, kHeight, probe.data(), &probe_size, &cookie), ALGO_OK);
        probe.resize(probe_size);
        const Verification v = Verify({enrolled}, probe);
        EXPECT_EQ(v.result, who == 3 ? VERIFY_MATCHED : NO_MATCH) << who << " scored " << v.request.best_score;
    }
}

// Swipe progress: the swiped height above the baseline (taken params[27] + 2
// touches in) over the divisor, capped at 90 while the swipe is narrow, and
// never below the share of touches used.
TEST_F(N5Api, SwipeProgressFollowsTheSwipedHeight) {
    Init();
    enroll_context* c = n5api_enroll_init();
    // Swipe mode gives 30 touches and divisor 18.
    ASSERT_EQ(n5api_set_enroll_context(c, KEY_ENROLL_MODE, ENROLL_MODE_SWIPE), 0);  // 30 touches, divisor 18
    test::Template t(template_alloc(2));
    t->count = 2;
    // Builds a record of n zeroed keypoints where only keypoint 1 sits at (w, h), so the record's
    // extent is w × h.
    auto extent = [](int w, int h, int n) {
        Feature f(feature_alloc(n));
        f->count = n;
        for (int i = 0; i < n; ++i) {
            *f->keypoints[i] = keypoint{};
            f->keypoints[i]->x = i == 1 ? w : 0;
            f->keypoints[i]->y = i == 1 ? h : 0;
        }
        return f.release();
    };
    t->sub_templates[0] = extent(20, 30, 3);
    t->sub_templates[1] = extent(100, 40, 5);   // the larger one counts
    // The working template is replaced directly, so count_swipe_percentage reads these extents and
    // not enrolled images.
    c->working->building = t.release();
    struct Step {
        int32_t touches_used;
        int width, height;
        int32_t expected;
    };
    const Step steps[] = {
        {2, 100, 40, 6},      // the baseline (40) is taken: s = 0, touches 2 × 100 / 30
        {5, 100, 220, 90},    // s = 180 × 10 / 18 = 100, narrow: 90
        {6, 100, 130, 45},    // s = 50, narrow: 45
        {7, 160, 130, 50},    // wide: 50
        {29, 160, 130, 96},   // the touches' share is larger
    };
    // Each step moves the larger record's far keypoint and sets how many touches are used (30 −
    // touches_left) before asking for the percentage.
    for (const Step& step : steps) {
        feature_record* sub = c->working->building->sub_templates[1];
        sub->keypoints[1]->x = step.width;
        sub->keypoints[1]->y = step.height;
        c->touches_left = 30 - step.touches_used;
        EXPECT_EQ(count_swipe_percentage(c), step.expected) << step.touches_used;
    }
    // The baseline is the height at the first step and is not taken again, although later steps
    // change the height.
    EXPECT_EQ(c->working->baseline_height, 40);
    EXPECT_EQ(n5api_enroll_uninit(c), ALGO_OK);
}

TEST_F(N5Api, RedundantImagesAreRefusedUnlessRedundantAcceptIsOne) {
    Init();
    enroll_context* c = n5api_enroll_init();
    ASSERT_EQ(n5api_set_enroll_context(c, KEY_TOUCHES, 16), 0);
    const Bytes image = Impression(5, 0);
    int32_t progress = 0;
    EXPECT_EQ(n5api_enroll(image.data(), kWidth, kHeight, c, &progress), ENROLL_STEP_ACCEPTED);
    // 1 × 100 / 16 = 6.
    EXPECT_EQ(progress, 6);
    // The same image again lies on top of the previous one.
    EXPECT_EQ(n5api_enroll(image.data(), kWidth, kHeight, c, &progress), ALGO_ERR_REDUNDANT_REFUSED);
    // The refused image leaves progress and touches_left as they were.
    EXPECT_EQ(progress, 6);
    EXPECT_EQ(c->touches_left, 15);
    // The engine has stored it all the same: it counts among the images
    // stored before the template is built.
    EXPECT_EQ(c->working->count, 2);
    EXPECT_EQ(n5api_enroll_uninit(c), ALGO_OK);
}

TEST_F(N5Api, FailedTemplateDeliveryConsumesTheContextOnce) {
    Init();
    enroll_context* c = n5api_enroll_init();
    ASSERT_EQ(n5api_set_enroll_context(c, KEY_TOUCHES, 1), 0);
    const Bytes image = Impression(6, 0);
    int32_t progress = 0;
    ASSERT_EQ(n5api_enroll(image.data(), kWidth, kHeight, c, &progress), ENROLL_STEP_COMPLETE);
    // No sub-template keeps enough live keypoints to be written: packing fails.
    algo_params[PARAM_MIN_PAIRS] = 5000;
    // The size is preset so that the test can see the failure write zero to it.
    uint32_t size = 99;
    EXPECT_EQ(n5api_get_enroll_template(c, &size), nullptr);
    EXPECT_EQ(size, 0u);
    // The failed attempt marks the template as taken and drops the working data, so the context
    // cannot be delivered again.
    EXPECT_EQ(c->template_taken, 1u);
    EXPECT_EQ(c->working, nullptr);
    size = 99;
    EXPECT_EQ(n5api_get_enroll_template(c, &size), nullptr);
    // The second request is refused before reaching packing, so the size is not written.
    EXPECT_EQ(size, 99u);
    EXPECT_EQ(n5api_enroll_uninit(c), ALGO_OK);
}

TEST_F(N5Api, CachedTemplateNeverReachesALaterEnrolment) {
    Init();
    enroll_context* c = n5api_enroll_init();
    ASSERT_EQ(n5api_set_enroll_context(c, KEY_TOUCHES, 1), 0);
    const Bytes first = Impression(7, 0);
    int32_t progress = 0;
    ASSERT_EQ(n5api_enroll(first.data(), kWidth, kHeight, c, &progress), ENROLL_STEP_COMPLETE);
    uint32_t size = 0;
    const uint8_t* sealed = n5api_get_enroll_template(c, &size);
    ASSERT_NE(sealed, nullptr);
    const Bytes old_template(sealed, sealed + size);
    // Uninitialised with the enrolment open: the cache goes with it.
    n5api_algorithm_uninitialization(nullptr, 0);
    EXPECT_EQ(n5_cached_template, nullptr);
    Init();
    enroll_context* d = n5api_enroll_init();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(n5api_set_enroll_context(d, KEY_TOUCHES, 1), 0);
    const Bytes second = Impression(8, 0);
    ASSERT_EQ(n5api_enroll(second.data(), kWidth, kHeight, d, &progress), ENROLL_STEP_COMPLETE);
    const uint8_t* fresh = n5api_get_enroll_template(d, &size);
    ASSERT_NE(fresh, nullptr);
    // The new enrolment delivers its own template, not the one cached by the first.
    EXPECT_NE(Bytes(fresh, fresh + size), old_template);
    EXPECT_EQ(n5api_enroll_uninit(d), ALGO_OK);
    // The abandoned first context: released here, as its holder would.
    n5_state = ALGO_STATE_ENROLLED;
    EXPECT_EQ(n5api_enroll_uninit(c), ALGO_OK);
}

// ---- Decision data -------------------------------------------------------------

Bytes Aes192Ecb(const Bytes& clear, int mode) {
    // The 192-bit decision-data key comes from the provisioned settings. ECB handles each 16-byte
    // block on its own, so the input length must be a multiple of 16; records here are 64 bytes,
    // or four blocks.
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    if (mode == MBEDTLS_AES_ENCRYPT) mbedtls_aes_setkey_enc(&aes, provisioned().decision_data_key, 192);
    else mbedtls_aes_setkey_dec(&aes, provisioned().decision_data_key, 192);
    Bytes out(clear.size());
    for (size_t i = 0; i < clear.size(); i += 16) mbedtls_aes_crypt_ecb(&aes, mode, clear.data() + i, out.data() + i);
    mbedtls_aes_free(&aes);
    return out;
}

Bytes DecisionRecord(uint16_t t, uint16_t reserved, uint16_t consecutive, uint16_t matched_last, uint16_t u,
                     std::vector<uint32_t> order, bool magic = true) {
    // Clear layout: two magic bytes ('A' then 'E', or 'X' first when magic is false); the five
    // 16-bit fields little-endian at offsets 2–11; the five 32-bit order entries little-endian at
    // offsets 12–31; and zeros after that.
    Bytes clear(64, 0);
    clear[0] = magic ? 'A' : 'X';
    clear[1] = 'E';
    const uint16_t fields[5] = {t, reserved, consecutive, matched_last, u};
    for (int i = 0; i < 5; ++i) {
        clear[2 + 2 * i] = static_cast<uint8_t>(fields[i]);
        clear[3 + 2 * i] = static_cast<uint8_t>(fields[i] >> 8);
    }
    for (int i = 0; i < 5; ++i)
        for (int b = 0; b < 4; ++b) clear[12 + 4 * i + b] = static_cast<uint8_t>(order[i] >> (8 * b));
    return Aes192Ecb(clear, MBEDTLS_AES_ENCRYPT);
}

TEST_F(N5Api, DecisionDataIsStoredEncipheredUnderItsKey) {
    Init();
    EXPECT_EQ(n5_decision.match_threshold, 620);
    EXPECT_EQ(n5_decision.update_threshold, 870);
    // Fields are changed away from the defaults so that the stored record has to show them:
    // matched_last 1, and slots 0 and 2 swapped in the order.
    n5_decision.matched_last = 1;
    n5_template_order[0] = 2;
    n5_template_order[2] = 0;
    Bytes stored(64, 0xEE);
    algo_uninitialization(stored.data(), 64);
    // The library's output must equal, byte for byte, a record built independently and enciphered
    // here.
    EXPECT_EQ(stored, DecisionRecord(620, 0, 0, 1, 870, {2, 1, 0, 3, 4}));
    EXPECT_EQ(Aes192Ecb(stored, MBEDTLS_AES_DECRYPT)[0], 'A');
    // A buffer shorter than a whole record is left untouched.
    Bytes too_short(63, 0xEE);
    algo_uninitialization(too_short.data(), 63);
    EXPECT_EQ(too_short, Bytes(63, 0xEE));
}

TEST_F(N5Api, DecisionDataIsLoadedOrReplacedByTheDefaults) {
    struct Case {
        const char* name;
        Bytes record;
        uint32_t length;
        uint16_t t, reserved, consecutive, matched_last, u;
        std::vector<uint32_t> order;
    };
    // The order set before each case; a rejected record leaves it in place.
    const std::vector<uint32_t> kept = {4, 3, 2, 1, 0};
    // Three outcomes: a valid record is loaded whole. A zero threshold is replaced only in that
    // field, and a bad order is reset to identity. A record without magic or shorter than 64 bytes
    // is ignored: thresholds take the defaults, consecutive and matched_last are 0, and reserved
    // and the order keep their previous values.
    const Case cases[] = {
        {"whole", DecisionRecord(600, 7, 1, 1, 1000, {3, 1, 4, 0, 2}), 64, 600, 7, 1, 1, 1000, {3, 1, 4, 0, 2}},
        {"zero thresholds", DecisionRecord(0, 7, 0, 1, 0, {0, 1, 2, 3, 4}), 64, 620, 7, 0, 1, 870, {0, 1, 2, 3, 4}},
        {"order not a permutation", DecisionRecord(600, 0, 0, 0, 900, {0, 0, 1, 2, 3}), 64, 600, 0, 0, 0, 900,
         {0, 1, 2, 3, 4}},
        {"slot beyond the database", DecisionRecord(600, 0, 0, 0, 900, {0, 1, 2, 3, 7}), 64, 600, 0, 0, 0, 900,
         {0, 1, 2, 3, 4}},
        {"no magic", DecisionRecord(600, 7, 1, 1, 1000, {3, 1, 4, 0, 2}, false), 64, 620, 9, 0, 0, 870, kept},
        {"all zero", Bytes(64, 0), 64, 620, 9, 0, 0, 870, kept},
        {"shorter than 64 bytes", DecisionRecord(600, 7, 1, 1, 1000, {3, 1, 4, 0, 2}), 63, 620, 9, 0, 0, 870, kept},
    };
    for (const Case& c : cases) {
        n5api_library_reset();
        // Non-default values are set beforehand so that the test can tell which fields a record
        // leaves alone.
        n5_decision.reserved = 9;
        n5_decision.matched_last = 1;
        for (int i = 0; i < 5; ++i) n5_template_order[i] = kept[i];
        Bytes record = c.record;
        EXPECT_EQ(algo_initialization_by_sensor(record.data(), c.length, kType), ALGO_OK) << c.name;
        EXPECT_EQ(n5_decision.match_threshold, c.t) << c.name;
        EXPECT_EQ(n5_decision.reserved, c.reserved) << c.name;
        EXPECT_EQ(n5_decision.consecutive_match, c.consecutive) << c.name;
        EXPECT_EQ(n5_decision.matched_last, c.matched_last) << c.name;
        EXPECT_EQ(n5_decision.update_threshold, c.u) << c.name;
        EXPECT_EQ(std::vector<uint32_t>(n5_template_order, n5_template_order + 5), c.order) << c.name;
    }
}

// ---- Verification --------------------------------------------------------------------

struct Step {
    // One scripted verify: the score the probe is built to reach, the expected result, the
    // expected decision fields afterwards, and whether the template was updated.
    int score;
    int32_t result;
    uint16_t u;
    uint16_t matched_last, consecutive;
    uint32_t updated;
};

// Scores against one template in turn; T = 620, U starts at its floor 870
// and is capped at 930: U drops by 80 (to the floor) above T, climbs by 60
// (to the cap) otherwise, and a template is updated above U.
TEST_F(N5Api, ScriptedScoresDriveTheUpdateThreshold) {
    Init();
    Feature reference = Grid(100);
    // Extra keypoints carried by each probe without a partner, so an update has something new to
    // add to the template.
    Feature unpaired = GridFeature(4, 101, 12, 4, 16);
    const Bytes sealed = SealedTemplate({reference.get()});
    // Trace: at 900 U falls from 930 to 850 and is raised to the floor 870, and 900 > 870 updates.
    // At 640 U stays at 870 and 640 is not above it. consecutive is 1 only after a match above T
    // that follows another such match.
    const Step script[] = {
        {700, VERIFY_MATCHED, 870, 1, 0, 0},
        {1000, VERIFY_MATCHED, 870, 1, 1, 1},
        {620, VERIFY_MATCHED, 930, 0, 0, 0},   // a match, but not above T
        {0, NO_MATCH, 930, 0, 0, 0},
        {900, VERIFY_MATCHED, 870, 1, 0, 1},   // U drops before the update test
        {640, VERIFY_MATCHED, 870, 1, 1, 0},
        {300, NO_MATCH, 930, 0, 0, 0},
    };
    for (const Step& s : script) {
        // A score of 0 uses an unrelated grid, which pairs with nothing.
        Feature probe = s.score > 0 ? ProbeScoring(reference.get(), s.score, unpaired.get()) : Grid(102);
        const Verification v = Verify({sealed}, SealedFeature(probe.get()));
        EXPECT_EQ(v.request.best_score, s.score);
        EXPECT_EQ(v.result, s.result) << s.score;
        EXPECT_EQ(n5_decision.update_threshold, s.u) << s.score;
        EXPECT_EQ(n5_decision.matched_last, s.matched_last) << s.score;
        EXPECT_EQ(n5_decision.consecutive_match, s.consecutive) << s.score;
        EXPECT_EQ(v.request.updated, s.updated) << s.score;
        // A matched slot is reported only on a match; otherwise it stays −1.
        EXPECT_EQ(v.request.matched_slot, s.result == VERIFY_MATCHED ? 0 : -1);
        EXPECT_EQ(v.output.empty(), s.updated == 0) << s.score;
        if (s.updated != 0) {
            test::Template t;
            enroll_template* raw = nullptr;
            // Preset so that the test can see the unpacker write the counter.
            uint8_t counter = 9;
            ASSERT_EQ(n5_unpack_enroll_template(&raw, v.output.data(), static_cast<uint32_t>(v.output.size()), &counter), 0);
            t.reset(raw);
            EXPECT_EQ(counter, 0);
            EXPECT_GT(t->sub_templates[0]->count, reference->count);  // the unpaired keypoints joined
        }
    }
}

// A decision threshold T above the set's match threshold: the match test
// stays at 620, the adaptation uses T.
TEST_F(N5Api, MatchTestUsesTheSetsThresholdAndAdaptationTheDecisionField) {
    Bytes record = DecisionRecord(700, 0, 0, 0, 1000, {0, 1, 2, 3, 4});
    // A threshold pair written directly: T = 700, U = 1000.
    ASSERT_EQ(algo_initialization_by_sensor(record.data(), 64, kType), ALGO_OK);
    Feature reference = Grid(110);
    const Bytes sealed = SealedTemplate({reference.get()});
    // 650 reaches the set's match threshold of 620 but is not above T = 700, so it counts as a
    // match without counting as matched_last.
    const Verification v = Verify({sealed}, SealedFeature(ProbeScoring(reference.get(), 650).get()));
    EXPECT_EQ(v.result, VERIFY_MATCHED);
    EXPECT_EQ(n5_decision.matched_last, 0);
    EXPECT_EQ(n5_decision.update_threshold, 1050);  // 1000 + 60, capped at 700 + 350
}

// Easy mode: the template is scored with set 135 (U from its floor 620), so
// every match above 620 updates it, and its counter drops once per match.
TEST_F(N5Api, EasyModeTemplatesUpdateFromTheMatchThreshold) {
    Init();
    Feature reference = Grid(120);
    // The template is packed with easy-mode counter 2.
    Bytes sealed = SealedTemplate({reference.get()}, 2);
    // Each probe brings keypoints the template does not hold yet (a row
    // further down each time), so that it is not covered already.
    auto probe = [&](int row) {
        // Row r of extras sits at 16 + 12 × r, so each probe brings keypoints the previous update
        // did not add.
        Feature fresh = GridFeature(4, 121 + row, 12, 4, 16 + 12 * row);
        return SealedFeature(ProbeScoring(reference.get(), 700, fresh.get()).get());
    };
    for (const uint8_t expected_counter : {1, 0}) {
        // Counter 1 goes with row 0 and counter 0 with row 1.
        const Verification v = Verify({sealed}, probe(1 - expected_counter));
        EXPECT_EQ(v.result, VERIFY_MATCHED);
        EXPECT_EQ(v.request.best_score, 700);
        ASSERT_EQ(v.request.updated, 1u);
        enroll_template* raw = nullptr;
        uint8_t counter = 9;
        ASSERT_EQ(n5_unpack_enroll_template(&raw, v.output.data(), static_cast<uint32_t>(v.output.size()), &counter), 0);
        template_free(raw);
        EXPECT_EQ(counter, expected_counter);
        // The repacked template replaces the stored one, so the next round starts from the updated
        // template and its lowered counter.
        sealed = v.output;
    }
    EXPECT_EQ(algo_params[PARAM_UPDATE_FLOOR], 620);  // the last set loaded: 135
    // With the counter now at 0, the template is scored with the plain set again.
    const Verification plain = Verify({sealed}, probe(2));
    EXPECT_EQ(plain.request.best_score, 700);
    EXPECT_EQ(plain.request.updated, 0u);              // 700 is below U = 870 again
    EXPECT_EQ(algo_params[PARAM_UPDATE_FLOOR], 870);
}

TEST_F(N5Api, VerificationOutputsOnEveryPathPastTheGuards) {
    Init();
    Feature reference = Grid(130);
    const Bytes sealed = SealedTemplate({reference.get()});
    const Bytes probe = SealedFeature(ProbeScoring(reference.get(), 800).get());
    // No template loaded.
    Verification v = Verify({}, probe);
    EXPECT_EQ(v.result, NO_MATCH);
    EXPECT_EQ(v.request.matched_slot, -1);
    // Slot to try outside -1 .. 4, and no probe at all.
    v = Verify({sealed}, probe, 5);
    EXPECT_EQ(v.result, ALGO_ERR_SLOT);
    EXPECT_EQ(v.request.matched_slot, -1);
    EXPECT_EQ(v.request.best_score, 0);
    EXPECT_EQ(v.request.updated, 0u);
    Bytes garbage = probe;
    // A changed wrapper byte makes the probe unreadable.
    garbage[0] = 'Q';
    v = Verify({sealed}, garbage);
    EXPECT_EQ(v.result, ALGO_ERR_BAD_WRAPPER);
    // Slot to try 0 with the template in slot 0; then a template too large
    // to be offered leaves its slot empty.
    v = Verify({sealed}, probe, 0);
    EXPECT_EQ(v.result, VERIFY_MATCHED);
    EXPECT_EQ(v.request.best_score, 800);
    std::vector<const uint8_t*> pointers = {sealed.data()};
    // verify_init still succeeds, but the oversized template is not loaded into its slot.
    std::vector<uint32_t> sizes = {245761};
    const verify_init_request init{pointers.data(), sizes.data(), 1};
    ASSERT_EQ(n5api_verify_init(&init), ALGO_OK);
    EXPECT_EQ(enroll_db[0].enrolled, nullptr);
    // Its result is not checked; it only returns the library to ready.
    n5api_verify_uninit();
}

// Memory runs out while the third of three templates loads: the real
// unpacker loads the first two (their templates noted), then the work buffer
// cannot be had.
int g_unpacks = 0;
// The hook is a plain function pointer, which cannot carry captures, so the call count and the
// loaded templates are kept in globals.
std::vector<const void*> g_unpacked;
int32_t UnpackUntilMemoryRunsOut(enroll_template** enrolled, const uint8_t* sealed, uint32_t size, uint8_t* counter) {
    // The third call fails before any unpacking, as if the work buffer could not be allocated.
    if (g_unpacks++ == 2) return ALGO_ERR_WORK_MEMORY;
    const int32_t status = n5_unpack_enroll_template(enrolled, sealed, size, counter);
    // Each template the real unpacker produced is noted, so the test can check it was released.
    g_unpacked.push_back(*enrolled);
    return status;
}

// -1009 while loading: the templates loaded so far are released, the state
// is ready again (so verifying answers -1022), and the order reset made for
// the new count stands; the same request loads once memory is there again.
TEST_F(N5Api, VerifyInitOutOfMemoryReleasesWhatItLoaded) {
    Init();
    Feature a = Grid(170);
    Feature b = Grid(171);
    const Bytes ta = SealedTemplate({a.get()});
    const Bytes tb = SealedTemplate({b.get()});
    const uint8_t* pointers[] = {ta.data(), tb.data(), ta.data()};
    const uint32_t sizes[] = {static_cast<uint32_t>(ta.size()), static_cast<uint32_t>(tb.size()),
                              static_cast<uint32_t>(ta.size())};
    const verify_init_request request{pointers, sizes, 3};
    // A reversed order, so that the reset to identity made for the new count can be seen.
    for (uint32_t i = 0; i < 5; ++i) n5_template_order[i] = 4 - i;
    g_unpacks = 0;
    g_unpacked.clear();
    // A global hook; it is set back to the real unpacker before the retry.
    n5_template_unpacker = UnpackUntilMemoryRunsOut;
    // The wipe log records every block the allocator frees, so a template that was loaded but
    // never released would be missing.
    std::set<const void*> wiped_blocks;  // every block freed (the allocator wipes each)
    {
        // Only the wipes made inside the failing call are collected.
        const test::WipeLog log;
        EXPECT_EQ(n5api_verify_init(&request), ALGO_ERR_WORK_MEMORY);
        for (const test::WipeLog::Wipe& w : log.wipes()) wiped_blocks.insert(w.at);
    }
    EXPECT_EQ(g_unpacks, 3);
    EXPECT_EQ(n5_state, ALGO_STATE_READY);
    ASSERT_EQ(g_unpacked.size(), 2u);
    for (const void* t : g_unpacked) EXPECT_EQ(wiped_blocks.count(t), 1u) << "a loaded template was not released";
    for (const enroll_db_slot& slot : enroll_db) EXPECT_EQ(slot.enrolled, nullptr);
    // The count of the failed request is kept, and so is the identity order made for it.
    EXPECT_EQ(n5_previous_request_count, 3);
    EXPECT_EQ(std::vector<uint32_t>(n5_template_order, n5_template_order + 5), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    verify_request none{};
    none.slot_to_try = SLOT_ANY;
    // Back in the ready state, verify and verify_uninit are refused by state.
    EXPECT_EQ(n5api_verify(&none), ALGO_ERR_STATE);
    EXPECT_EQ(n5api_verify_uninit(), ALGO_ERR_STATE);

    n5_template_unpacker = n5_unpack_enroll_template;
    // With memory available again, the same request loads all three templates.
    ASSERT_EQ(n5api_verify_init(&request), ALGO_OK);
    EXPECT_EQ(n5_state, ALGO_STATE_VERIFYING);
    for (int i = 0; i < 3; ++i) EXPECT_NE(enroll_db[i].enrolled, nullptr) << i;
    EXPECT_EQ(n5api_verify_uninit(), ALGO_OK);
}

// An update that cannot be handed out leaves the match standing.
TEST_F(N5Api, FailedRepackingKeepsTheMatch) {
    Init();
    Feature reference = Grid(140);
    Feature unpaired = GridFeature(4, 141, 12, 4, 16);
    const Bytes sealed = SealedTemplate({reference.get()});
    const Verification v =
        Verify({sealed}, SealedFeature(ProbeScoring(reference.get(), 1000, unpaired.get()).get()), SLOT_ANY, false);
    EXPECT_EQ(v.result, VERIFY_MATCHED);
    EXPECT_EQ(v.request.matched_slot, 0);
    EXPECT_EQ(v.request.best_score, 1000);
    EXPECT_EQ(v.request.updated, 0u);
    EXPECT_EQ(v.request.output_size, 0u);
}

// Two matching slots: the last one scanned is reported, and "updated"
// belongs to it (here the first slot was updated, the reported one not).
TEST_F(N5Api, UpdatedFollowsTheReportedSlotAndTheOrderMovesItFirst) {
    Init();
    Feature a = Grid(150);
    // b's grid starts at 16, so its keypoints lie apart from a's.
    Feature b = Grid(151, 16);
    // Keypoints that score 700 against b, appended to a probe that scores 1000 against a.
    Feature from_b = ProbeScoring(b.get(), 700);
    Feature probe = ProbeScoring(a.get(), 1000, from_b.get());
    const Verification v = Verify({SealedTemplate({a.get()}), SealedTemplate({b.get()})}, SealedFeature(probe.get()));
    EXPECT_EQ(v.result, VERIFY_MATCHED);
    // Both slots match; slot 1 is reported as the last scanned, while best_score keeps slot 0's
    // 1000.
    EXPECT_EQ(v.request.matched_slot, 1);
    EXPECT_EQ(v.request.best_score, 1000);
    // Slot 1 scored 700, which is below U = 870, so it was not updated, and its flag is the one
    // reported; no output is returned.
    EXPECT_EQ(v.request.updated, 0u);
    EXPECT_TRUE(v.output.empty());
    // The reported slot moves to the front of the order.
    EXPECT_EQ(std::vector<uint32_t>(n5_template_order, n5_template_order + 5), (std::vector<uint32_t>{1, 0, 2, 3, 4}));
}

TEST_F(N5Api, MostRecentlyMatchedOrder) {
    struct Case {
        std::vector<uint32_t> before;
        int32_t n;
        uint32_t slot;
        std::vector<uint32_t> after;
    };
    // The slot moves to the front and the entries before it shift back one. A slot already in
    // front changes nothing, a slot at or past n leaves the order as it is, and only the first n
    // entries are rearranged.
    const Case cases[] = {
        {{0, 1, 2, 3, 4}, 5, 3, {3, 0, 1, 2, 4}},
        {{3, 0, 1, 2, 4}, 5, 3, {3, 0, 1, 2, 4}},
        {{0, 1, 2, 3, 4}, 2, 3, {0, 1, 2, 3, 4}},   // slot beyond the loaded count
        {{0, 1, 2, 3, 4}, 3, 2, {2, 0, 1, 3, 4}},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> order = c.before;
        SortMatchingIndex(order.data(), c.n, c.slot);
        EXPECT_EQ(order, c.after);
    }
}

TEST_F(N5Api, DuplicateCheck) {
    Init();
    Feature a = Grid(160);
    Feature b = Grid(161);
    const Bytes ta = SealedTemplate({a.get()});
    const Bytes ta2 = SealedTemplate({a.get(), b.get()});
    const Bytes tb = SealedTemplate({b.get()});
    auto check = [](const Bytes& x, const Bytes& y, const int32_t* threshold) {
        return algo_enroll_duplicate_check(x.data(), y.data(), static_cast<int32_t>(x.size()), static_cast<int32_t>(y.size()),
                                           threshold);
    };
    // ta2 contains a's record, so it duplicates ta. With no threshold given, a default one is
    // used.
    EXPECT_EQ(check(ta, ta2, nullptr), DUPLICATE_FOUND);
    EXPECT_EQ(check(ta, tb, nullptr), NO_MATCH);
    const int32_t high = 1000000;
    // A threshold no score reaches turns the same pair into no match.
    EXPECT_EQ(check(ta, ta2, &high), NO_MATCH);
    Bytes damaged = ta;
    damaged[2] ^= 1;  // the wrapper's length
    EXPECT_EQ(check(damaged, ta, nullptr), ALGO_ERR_BAD_WRAPPER);
}

TEST_F(N5Api, AdapterSetsTheClassifierSizesOfTheSensorType) {
    struct Case {
        uint32_t type;
        classifier_sizes sizes;
    };
    const Case cases[] = {
        {5, {103, 52, 176, 88}}, {7, {70, 57, 128, 104}}, {9, {137, 40, 240, 70}},
        {19, {57, 46, 107, 86}}, {21, {120, 28, 210, 49}}, {8, {120, 28, 210, 49}},   // 8 keeps the last sizes
    };
    // Before any initialisation in this test the scaled width already reads 176, the type-5 value.
    EXPECT_EQ(n5_classifier_sizes.scaled_width, 176);
    for (const Case& c : cases) {
        uint8_t blank[64] = {};
        // The return value is not checked; only the sizes set for the type matter here.
        algo_initialization_by_sensor(blank, 64, c.type);
        EXPECT_EQ(n5_classifier_sizes.raw_width, c.sizes.raw_width) << c.type;
        EXPECT_EQ(n5_classifier_sizes.raw_height, c.sizes.raw_height) << c.type;
        EXPECT_EQ(n5_classifier_sizes.scaled_width, c.sizes.scaled_width) << c.type;
        EXPECT_EQ(n5_classifier_sizes.scaled_height, c.sizes.scaled_height) << c.type;
        // Initialisation is taken only when uninitialised, so each case uninitialises before the
        // next one.
        algo_uninitialization(blank, 64);
    }
}

}  // namespace
