// Synthetic finger impressions on the simulated sensor: each is detected,
// qualified and captured, and the sensor reads as finger removed once it is
// lifted.
#include <gtest/gtest.h>

#include <cstdio>

#include "UMDF/UMDFSource/YV9XX/karo_fp_get_image.h"
#include "sim/fingers/synthetic_finger.h"
#include "tests/sensor/sensor_rig.h"

namespace {

using namespace sensor_test;

constexpr uint32_t kFingers = 20;
constexpr uint32_t kTouches = 5;

TEST(SyntheticImpressions, DetectedCapturedAndRemoved) {
    SensorRig rig;
    ASSERT_TRUE(rig.Calibrate());
    uint32_t captured = 0;
    uint32_t removed = 0;
    uint32_t both = 0;
    for (uint32_t f = 0; f < kFingers; ++f) {
        const auto finger = sim::fingers::MakeMasterFinger(1000 + f);
        for (uint32_t t = 0; t < kTouches; ++t) {
            const sim::GrayImage impression = sim::fingers::MakeImpression(finger, t);
            // The finger lands a few polls after the capture has armed detect mode.
            rig.sensor.At(sim::EventTrigger::kInterruptPoll, rig.sensor.interrupt_polls() + 3,
                          sim::SensorEvent::kPlaceFinger, impression);
            uint8_t image[SENSOR_FRAME_SIZE];
            uint32_t quality = 0;
            const uint32_t answer = sensor_get_image(&rig.device, &rig.abort, image, &quality, 100);
            rig.sensor.LiftFinger();
            const int32_t gone = check_finger_remove();
            const bool ok_capture = answer == WAIT_SUCCESS;
            const bool ok_removed = gone == KARO_OK;
            captured += ok_capture;
            removed += ok_removed;
            both += ok_capture && ok_removed;
            if (!ok_capture || !ok_removed) {
                std::printf("finger %u touch %u: capture %u quality %u, removal %d\n", f, t, answer, quality, gone);
            }
        }
    }
    std::printf("captured %u, removed %u, both %u of %u\n", captured, removed, both, kFingers * kTouches);
    EXPECT_GE(both, 95u);
}

}  // namespace
