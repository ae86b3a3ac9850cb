// The accuracy check of the build: synthetic fingers enrolled with the
// device's settings and verified through the algorithm's interface. It
// asserts that the whole chain is deterministic, that genuine scores sit well
// above the match threshold, and how many of more than 10,000 impostor
// comparisons are accepted.
//
// The synthetic fingers accept some impostors: every touch is centred on the
// finger's core, the mean ridge period varies only between 6.3 and 7.2
// pixels from finger to finger, and the ridges carry little texture of their
// own, so two fingers seen through the 70 × 57 sensor often look alike
// (the 100-finger evaluation of bench/accuracy measures a false accept rate
// of about 0.17% at the threshold). The check therefore holds the number of
// accepts to what these fingers give now, so that any change that adds one
// fails it; it is to fall to 0 once the generator draws more individual
// fingers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "bench/accuracy/accuracy_eval.h"

namespace {

constexpr uint32_t kFingers = 25;
constexpr uint32_t kProbes = 17;                  // 25 × 24 × 17 = 10,200 impostor comparisons
constexpr uint64_t kImpostorAcceptsNow = 5;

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

TEST(AccuracyCheck, GenuineWellAboveTheThresholdAndImpostorAccepts) {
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
    // Most genuine touches score several times the threshold; the few below
    // it touch the sensor with a small part of the finger.
    EXPECT_GE(summary.genuine.p50, 3 * t);
    EXPECT_GE(summary.genuine.p05, 2 * t);
    EXPECT_LE(summary.frr.rate, 0.02);

    ASSERT_GE(results.impostor.size(), 10000u);
    EXPECT_LE(summary.far.errors, kImpostorAcceptsNow);
    EXPECT_LT(summary.impostor.p999, t);
    // The interface's own match decision agrees with the scores.
    for (const accuracy::Comparison& c : results.impostor) ASSERT_EQ(c.matched, c.score >= t);
    for (const accuracy::Comparison& c : results.genuine) ASSERT_EQ(c.matched, c.score >= t);
}

}  // namespace
