// A second device object on a sensor that never received the calibration:
// the driver's globals keep what the first device's calibration left, but
// the new sensor's VDM memory is empty, so its frames still carry the
// background. Over a link that takes time (every register command and frame
// moves the host's clock, as the bridge's transfers do), the capture must
// end by its deadline, and the finger-removal wait, which has no deadline of
// its own, must end when the host aborts it.
#include <gtest/gtest.h>

#include <memory>

#include "UMDF/UMDFSource/YV9XX/karo_fp_get_image.h"
#include "enclave/host_calls.h"
#include "sim/fingers/synthetic_finger.h"
#include "tests/sensor/sensor_rig.h"

namespace {

using namespace sensor_test;

// The simulated sensor behind a link that costs time: a register command
// and its reply 2 ms, a frame or VDM transfer 2 ms plus a millisecond per
// kilobyte. It can set the abort flag at a given frame, as a host would
// from another thread.
class TimedDevice : public SimSensorDevice {
public:
    TimedDevice(sim::SimSensor* sensor, sim::SimHost* host) : SimSensorDevice(sensor), host_(host) {}

    BOOL GetFrame(uint8_t* buffer, uint32_t width, uint32_t height) override {
        Spend(width * height);
        if (abort != nullptr && ++frames_ >= abort_at_frame) abort->store(1);
        return SimSensorDevice::GetFrame(buffer, width, height);
    }
    BOOL ReadRegister(uint8_t address, uint8_t* value) override {
        Spend(0);
        return SimSensorDevice::ReadRegister(address, value);
    }
    BOOL WriteRegister(uint8_t address, uint8_t value) override {
        Spend(0);
        return SimSensorDevice::WriteRegister(address, value);
    }
    BOOL ReadRegisters(uint8_t first, uint8_t count, uint8_t* values) override {
        Spend(count);
        return SimSensorDevice::ReadRegisters(first, count, values);
    }
    BOOL WriteRegisters(uint8_t first, uint8_t count, const uint8_t* values) override {
        Spend(count);
        return SimSensorDevice::WriteRegisters(first, count, values);
    }
    BOOL WriteRegistersBank1(uint8_t first, uint8_t count, const uint8_t* values) override {
        Spend(count);
        return SimSensorDevice::WriteRegistersBank1(first, count, values);
    }
    BOOL ReadVDMCmd(uint8_t* buffer, uint32_t length) override {
        Spend(length);
        return SimSensorDevice::ReadVDMCmd(buffer, length);
    }
    BOOL WriteVDMCmd(const uint8_t* buffer, uint32_t length) override {
        Spend(length);
        return SimSensorDevice::WriteVDMCmd(buffer, length);
    }
    BOOL ReadInterrupt(uint32_t* pending) override {
        Spend(0);
        return SimSensorDevice::ReadInterrupt(pending);
    }

    abort_flag* abort = nullptr;
    uint64_t abort_at_frame = 0;

private:
    void Spend(uint32_t bytes) { host_->AdvanceClock(2 + bytes / 1000); }
    sim::SimHost* host_;
    uint64_t frames_ = 0;
};

constexpr uint32_t kTimeoutMs = 3000;

class StaleCalibration : public ::testing::Test {
protected:
    void SetUp() override {
        // The first device calibrates; then a new device object on a new
        // sensor is initialised without loading anything.
        ASSERT_TRUE(rig.Calibrate());
        device = std::make_unique<TimedDevice>(&sensor, &rig.host);
        ASSERT_TRUE(sensor_init(device.get()));
        ASSERT_EQ(sensor.vdm(), Bytes(SENSOR_FRAME_SIZE, 0));
    }

    uint32_t GetImage(uint32_t timeout_ms) {
        start_ms = get_tick_count_ms();
        frames_before = sensor.frames_read();
        return sensor_get_image(device.get(), &rig.abort, image, &quality, timeout_ms);
    }
    uint64_t Elapsed() { return get_tick_count_ms() - start_ms; }
    uint64_t Frames() const { return sensor.frames_read() - frames_before; }

    SensorRig rig;
    sim::SimSensor sensor;
    std::unique_ptr<TimedDevice> device;
    uint8_t image[SENSOR_FRAME_SIZE] = {};
    uint32_t quality = 0;
    uint64_t start_ms = 0;
    uint64_t frames_before = 0;
};

TEST_F(StaleCalibration, ACaptureWithAFingerEndsWellWithinItsDeadline) {
    sensor.PlaceFinger(sim::fingers::MakeImpression(sim::fingers::MakeMasterFinger(7), 0));
    EXPECT_EQ(GetImage(kTimeoutMs), WAIT_SUCCESS);
    EXPECT_LT(Elapsed(), kTimeoutMs);
    EXPECT_LE(Frames(), 15u);
    EXPECT_GT(quality, 120u);
}

TEST_F(StaleCalibration, ACaptureWithoutAFingerEndsAtItsDeadline) {
    // The background alone: every interrupt poll sees "finger", every finger
    // check says no; the deadline is tested in each poll, so the capture
    // ends at the first poll past it, at most one finger check (five frames)
    // late.
    EXPECT_EQ(GetImage(kTimeoutMs), WAIT_TIMEOUT);
    EXPECT_GE(Elapsed(), kTimeoutMs);
    EXPECT_LT(Elapsed(), kTimeoutMs + 1000);
    EXPECT_EQ(Frames() % FINGER_DETECT_TRIES, 0u);
}

TEST_F(StaleCalibration, TheRemovalWaitEndsWhenAbortedAndCalibrationEndsTheCause) {
    sensor.PlaceFinger(sim::fingers::MakeImpression(sim::fingers::MakeMasterFinger(7), 0));
    ASSERT_EQ(GetImage(kTimeoutMs), WAIT_SUCCESS);
    sensor.LiftFinger();
    // The empty sensor's background shows ridges: not removed.
    EXPECT_EQ(check_finger_remove(), KARO_FINGER_NOT_REMOVED);
    // The wait goes on until the host aborts it (here at the 100th frame).
    device->abort = &rig.abort;
    device->abort_at_frame = 100;
    const uint64_t frames = sensor.frames_read();
    EXPECT_EQ(sensor_wait_finger_remove(device.get(), &rig.abort), WAIT_OPERATION_ABORTED);
    EXPECT_EQ(sensor.frames_read() - frames, 100u);
    // With the calibration loaded the background is taken out and the
    // lifted finger is seen gone at once.
    rig.abort = 0;
    device->abort = nullptr;
    ASSERT_TRUE(sensor_load_calibration(device.get(), 0, CalibrationStore::GetByte, CalibrationStore::GetData));
    EXPECT_EQ(sensor_wait_finger_remove(device.get(), &rig.abort), WAIT_SUCCESS);
    EXPECT_EQ(check_finger_remove(), KARO_OK);
}

}  // namespace
