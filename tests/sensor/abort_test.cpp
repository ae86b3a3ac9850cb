// The abort flag, set from another thread while the capture loop polls for
// the finger interrupt or the removal wait keeps seeing a finger.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "UMDF/UMDFSource/YV9XX/karo_fp_get_image.h"
#include "tests/sensor/sensor_rig.h"

namespace {

using namespace sensor_test;

sim::GrayImage Ridges() {
    sim::GrayImage image;
    image.width = 70;
    image.height = 57;
    image.pixels.resize(SENSOR_FRAME_SIZE);
    for (uint32_t i = 0; i < SENSOR_FRAME_SIZE; ++i) {
        image.pixels[i] = ((i % 70) + (i / 70) / 2) % 8 < 4 ? 40 : 190;
    }
    return image;
}

// A sensor that tells other threads how many interrupt polls it has seen.
class CountingSensor : public sim::SimSensor {
public:
    bool InterruptPending() override {
        ++polls;
        return SimSensor::InterruptPending();
    }
    std::atomic<uint64_t> polls{0};
};

// Sets the flag from its own thread once `ready` says so.
class Aborter {
public:
    Aborter(abort_flag* flag, std::function<bool()> ready)
        : thread_([flag, ready] {
              while (!ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              flag->store(1);
          }) {}
    ~Aborter() { thread_.join(); }

private:
    std::thread thread_;
};

TEST(Abort, EndsTheInterruptPoll) {
    GlobalsAtStart globals;
    test::ScopedHost host;
    CountingSensor sensor;
    SimSensorDevice device(&sensor);
    CalibrationStore store;
    CalibrationStore::active = &store;
    ASSERT_TRUE(sensor_init(&device));
    ASSERT_TRUE(sensor_calibrate(&device, 0, CalibrationStore::PutByte, CalibrationStore::PutData));
    abort_flag abort{0};
    uint8_t image[SENSOR_FRAME_SIZE];
    uint32_t quality = 0;
    uint32_t answer;
    {
        Aborter aborter(&abort, [&] { return sensor.polls.load() >= 100; });
        answer = sensor_get_image(&device, &abort, image, &quality, CAPTURE_NO_TIMEOUT);
    }
    EXPECT_EQ(answer, WAIT_OPERATION_ABORTED);
    // The cycle that saw the flag was the last.
    const uint64_t polls = sensor.polls.load();
    EXPECT_GE(polls, 100u);
    // Nothing clears the flag: the next capture ends at once.
    EXPECT_EQ(sensor_get_image(&device, &abort, image, &quality, CAPTURE_NO_TIMEOUT), WAIT_OPERATION_ABORTED);
    EXPECT_EQ(sensor.polls.load(), polls);
    abort = 0;
    host.DriveClock(0, 1);
    EXPECT_EQ(sensor_get_image(&device, &abort, image, &quality, 20), WAIT_TIMEOUT);
}

TEST(Abort, EndsTheRemovalWait) {
    SensorRig rig;
    ASSERT_TRUE(rig.Calibrate());
    rig.sensor.PlaceFinger(Ridges());
    ASSERT_EQ(check_finger_remove(), KARO_FINGER_NOT_REMOVED);
    uint32_t answer;
    {
        Aborter aborter(&rig.abort, [] { return true; });
        answer = sensor_wait_finger_remove(&rig.device, &rig.abort);
    }
    EXPECT_EQ(answer, WAIT_OPERATION_ABORTED);
}

}  // namespace
