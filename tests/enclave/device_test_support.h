// The device object with its state open, over the simulated bridge and
// sensor, for white-box tests that run its operations outside any ecall.
#ifndef YV_TESTS_ENCLAVE_DEVICE_TEST_SUPPORT_H
#define YV_TESTS_ENCLAVE_DEVICE_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "enclave/trace.h"
#include "sim/bridge/sim_bridge.h"
#include "sim/sensor/sim_sensor.h"
#include "tests/support/open_device.h"
#include "tests/support/test_support.h"

namespace device_test {

using test::Bytes;

constexpr uint64_t kDevice = 0xBEEF;

using test::OpenDevice;

// A host with a simulated bridge (firmware 0x1581 unless asked) and sensor.
class DeviceFixture : public ::testing::Test {
protected:
    explicit DeviceFixture(uint16_t firmware = 0x1581) : bridge_(Options(firmware), &sensor_), firmware_(firmware) {
        host_.DriveClock(1000, 1);
        host_.SetTransport(&bridge_);
    }
    ~DeviceFixture() override {
        device_.reset();
        host_.SetTransport(nullptr);
        g_traceLevel = saved_level_;
        g_traceFlags = saved_flags_;
    }
    static sim::BridgeOptions Options(uint16_t firmware) {
        sim::BridgeOptions options;
        options.firmware_version = firmware;
        return options;
    }
    OpenDevice& Make() {
        HRESULT hr = E_FAIL;
        device_.reset(new OpenDevice(firmware_, kDevice, &hr));
        EXPECT_EQ(hr, S_OK);
        return *device_;
    }
    // Made and initialised (the algorithm ready, the channel up).
    OpenDevice& MakeInitialised() {
        OpenDevice& device = Make();
        EXPECT_EQ(device.SGXInitDevice(nullptr), TRUE);
        return device;
    }
    void OpenTraces() {
        g_traceLevel = 5;
        g_traceFlags = 0xFFFFFFFF;
        host_.ClearLog();
    }
    bool Logged(const std::string& line) const {
        const auto lines = host_.LogLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool LoggedContaining(const std::string& part) const {
        for (const std::string& line : host_.LogLines()) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }

    test::ScopedHost host_;
    sim::SimSensor sensor_;
    sim::SimBridge bridge_;
    uint16_t firmware_;
    std::unique_ptr<OpenDevice> device_;
    uint32_t saved_level_ = g_traceLevel;
    uint32_t saved_flags_ = g_traceFlags;
};

}  // namespace device_test

#endif
