// The accuracy check of the build: synthetic fingers enrolled with the
// device's settings and verified through the algorithm's interface. It
// asserts that the whole chain is deterministic, that genuine scores sit well
// above the match threshold, and that none of more than 10,000 impostor
// comparisons is accepted.
//
// The synthetic fingers carry skin detail of their own (ridges that swell and
// thin, pores), so two of them seen through the 70 × 57 sensor no longer look
// alike: the 100-finger evaluations of bench/accuracy (seeds 1, 101 and 201
// onwards, 29,700 impostor comparisons each) accept none, the highest
// impostor score being 552 against the threshold of 620, while no genuine
// touch is rejected. An accepted impostor here therefore means a change in
// the algorithm or the generator that made fingers alike again.
//
// Under the sanitizers the comparisons take minutes; those builds are there
// for memory and undefined-behaviour faults, which the algorithm's own tests
// reach, so the build registers the check in the normal build only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "bench/accuracy/accuracy_eval.h"

namespace {

constexpr uint32_t kFingers = 25;
constexpr uint32_t kProbes = 17;                  // 25 × 24 × 17 = 10,200 impostor comparisons

accuracy::SyntheticSet Set(uint32_t fingers, uint32_t probes) {
    accuracy::SyntheticSet set;
    set.first_seed = 1;
    set.fingers = fingers;
    set.enrol_offers = 32;
    set.probes = probes;
    return set;
}

TEST(AccuracyCheck, EnrolmentAndScoresAreDeterministic) {
    const std::vector<accuracy::Finger> fingers = accuracy::SyntheticFingers(Set(4, 3));
    accuracy::Settings settings;
    settings.impostor_probes = 3;
    const accuracy::Results first = accuracy::Evaluate(fingers, settings);
    const accuracy::Results second = accuracy::Evaluate(accuracy::SyntheticFingers(Set(4, 3)), settings);
    ASSERT_EQ(first.enrolments.size(), second.enrolments.size());
    for (size_t i = 0; i < first.enrolments.size(); ++i) {
        EXPECT_TRUE(first.enrolments[i].enrolled);
        EXPECT_EQ(first.enrolments[i].offered, second.enrolments[i].offered);
        EXPECT_EQ(first.enrolments[i].sealed, second.enrolments[i].sealed) << i;
    }
    EXPECT_EQ(accuracy::Scores(first.genuine), accuracy::Scores(second.genuine));
    EXPECT_EQ(accuracy::Scores(first.impostor), accuracy::Scores(second.impostor));
    EXPECT_EQ(first.genuine.size(), 12u);
    EXPECT_EQ(first.impostor.size(), 36u);
}

TEST(AccuracyCheck, GenuineWellAboveTheThresholdAndNoImpostorAccepted) {
    accuracy::Settings settings;
    settings.impostor_probes = kProbes;
    const accuracy::Results results = accuracy::Evaluate(accuracy::SyntheticFingers(Set(kFingers, kProbes)), settings);
    const accuracy::Summary summary = accuracy::Summarise(results);
    std::printf("%s", accuracy::Report(results, summary).c_str());

    EXPECT_EQ(summary.fte.errors, 0u);
    EXPECT_EQ(results.probe_failures, 0u);
    ASSERT_EQ(results.genuine.size(), kFingers * kProbes);
    const int32_t t = results.threshold;
    EXPECT_EQ(t, 620);
    // Most genuine touches score many times the threshold, and even those
    // that touch the sensor with a small part of the finger are accepted.
    EXPECT_GE(summary.genuine.p50, 6 * t);
    EXPECT_GE(summary.genuine.p05, 4 * t);
    EXPECT_EQ(summary.frr.errors, 0u);

    ASSERT_GE(results.impostor.size(), 10000u);
    EXPECT_EQ(summary.far.errors, 0u);
    EXPECT_LT(summary.impostor.max, t);
    // The interface's own match decision agrees with the scores.
    for (const accuracy::Comparison& c : results.impostor) ASSERT_EQ(c.matched, c.score >= t);
    for (const accuracy::Comparison& c : results.genuine) ASSERT_EQ(c.matched, c.score >= t);
}

}  // namespace
