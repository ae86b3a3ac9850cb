// Synthetic finger impressions on the simulated sensor: each one lands while
// the capture waits for the finger interrupt, and must be detected,
// qualified and captured; once lifted, the empty sensor must read as finger
// removed. 100 impressions: 20 fingers, 5 touches each (about one touch in
// five touches only part of the sensor).
#include <gtest/gtest.h>

#include <cstdio>

#include "UMDF/UMDFSource/YV9XX/karo_fp_get_image.h"
#include "sim/fingers/synthetic_finger.h"
#include "tests/sensor/sensor_rig.h"

namespace {

using namespace sensor_test;

constexpr uint64_t kFirstFinger = 1000;
constexpr uint32_t kFingers = 20;
constexpr uint32_t kTouches = 5;
constexpr uint32_t kRequired = 95;
/* Milliseconds of a capture: the driven clock moves 1 ms a tick read. */
constexpr uint32_t kTimeoutMs = 100;

TEST(SyntheticImpressions, DetectedCapturedAndRemoved) {
    SensorRig rig;
    ASSERT_TRUE(rig.Calibrate());
    uint32_t captured = 0;
    uint32_t removed = 0;
    uint32_t both = 0;
    for (uint32_t f = 0; f < kFingers; ++f) {
        const auto finger = sim::fingers::MakeMasterFinger(kFirstFinger + f);
        for (uint32_t t = 0; t < kTouches; ++t) {
            rig.sensor.At(sim::EventTrigger::kInterruptPoll, rig.sensor.interrupt_polls() + 3,
                          sim::SensorEvent::kPlaceFinger, sim::fingers::MakeImpression(finger, t));
            uint8_t image[SENSOR_FRAME_SIZE];
            uint32_t quality = 0;
            const bool got = sensor_get_image(&rig.device, &rig.abort, image, &quality, kTimeoutMs) == WAIT_SUCCESS;
            rig.sensor.LiftFinger();
            const bool gone = check_finger_remove() == KARO_OK;
            captured += got ? 1 : 0;
            removed += gone ? 1 : 0;
            both += got && gone ? 1 : 0;
            if (!got || !gone) {
                std::printf("finger %llu touch %u: %s%s\n", static_cast<unsigned long long>(kFirstFinger + f), t,
                            got ? "" : "not captured ", gone ? "" : "not seen removed");
            }
        }
    }
    std::printf("%u of %u impressions captured and seen removed (captured %u, removed %u)\n", both,
                kFingers * kTouches, captured, removed);
    RecordProperty("captured_and_removed", static_cast<int>(both));
    EXPECT_GE(both, kRequired);
}

}  // namespace
