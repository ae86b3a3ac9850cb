// An abort from a second host thread while a capture waits for a finger,
// through the ecalls: the capture ends as aborted, and while the flag stays
// set every capture and finger-removal wait ends at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/e2e/device_rig.h"

namespace {

using e2e::kPurposeVerify;
constexpr uint32_t kAborted = 15;
constexpr uint32_t kLongTimeoutMs = 600000;

TEST(CaptureAbort, ASecondHostThreadEndsAWaitingCapture) {
    e2e::DeviceRig rig(0x1581);
    rig.CreateCalibrated();

    std::atomic<bool> started{false};
    uint32_t result = 0;
    std::thread capture([&] {
        uint32_t quality = 0;
        started = true;
        EXPECT_TRUE(rig.enclave.GetImage(kPurposeVerify, &quality, kLongTimeoutMs, &result).ok());
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(rig.enclave.SetAbort(1).ok());
    capture.join();
    EXPECT_EQ(result, kAborted);

    uint32_t quality = 0;
    EXPECT_TRUE(rig.enclave.GetImage(kPurposeVerify, &quality, kLongTimeoutMs, &result).ok());
    EXPECT_EQ(result, kAborted);
    EXPECT_TRUE(rig.enclave.WaitFingerRemove().ok());

    // Cleared, the device captures again.
    EXPECT_TRUE(rig.enclave.SetAbort(0).ok());
    EXPECT_EQ(rig.Touch(kPurposeVerify, sim::fingers::MakeImpression(sim::fingers::MakeMasterFinger(7), 1)),
              e2e::kCaptureTaken);
}

}  // namespace
