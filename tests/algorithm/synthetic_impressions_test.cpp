// Extraction on 200 impressions of the simulator's synthetic fingers (20
// fingers, 10 touches each) with the sensor's settings: more than 10
// keypoints on at least 95% of them, the distribution reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>

#include "sim/fingers/synthetic_finger.h"
#include "tools/features/feature_tool.h"

namespace {

// Twenty seeds times ten touches gives the 200 impressions; each seed from 1 to 20 makes its own
// master finger, and the touch index varies the impression taken from it.
constexpr uint64_t kFingers = 20;
constexpr uint32_t kTouches = 10;
constexpr size_t kEnoughKeypoints = 11;  // enrolment refuses ten or fewer

TEST(SyntheticImpressions, MostHaveMoreThanTenKeypoints) {
    std::vector<size_t> counts;
    for (uint64_t seed = 1; seed <= kFingers; ++seed) {
        const sim::fingers::MasterFinger finger = sim::fingers::MakeMasterFinger(seed);
        for (uint32_t touch = 0; touch < kTouches; ++touch) {
            features_tool::Extraction extraction;
            std::string error;
            // ASSERT stops the whole test at the first extraction that fails, and prints the
            // extractor's error text.
            ASSERT_TRUE(features_tool::ExtractFeatures(sim::fingers::MakeImpression(finger, touch), &extraction, &error))
                << error;
            counts.push_back(extraction.keypoints.size());
        }
    }
    const size_t enough =
        static_cast<size_t>(std::count_if(counts.begin(), counts.end(), [](size_t n) { return n >= kEnoughKeypoints; }));
    std::map<size_t, int> histogram;
    // Buckets of ten: n / 10 * 10 sends 37 keypoints to bucket 30, which is printed as "30-39".
    for (size_t n : counts) ++histogram[n / 10 * 10];
    // Sorting comes after the count and the histogram. With 200 counts, the median printed is
    // index 100, the upper of the two middle values.
    std::sort(counts.begin(), counts.end());
    std::cout << "keypoints per impression: min " << counts.front() << ", median " << counts[counts.size() / 2]
              << ", max " << counts.back() << "; more than 10 in " << enough << " of " << counts.size() << "\n";
    for (const auto& [bucket, n] : histogram) std::cout << "  " << bucket << "-" << bucket + 9 << ": " << n << "\n";
    // This is the 95% rule in integers, with no division: for 200 impressions it needs enough *
    // 100 >= 19000, so at least 190 impressions.
    EXPECT_GE(enough * 100, counts.size() * 95);
}

}  // namespace
