// A calibrated driver on the simulated sensor, with the simulated host for
// its clock, and calibration callbacks that keep the values in memory.
#ifndef YV_TESTS_SENSOR_SENSOR_RIG_H
#define YV_TESTS_SENSOR_SENSOR_RIG_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "UMDF/UMDFSource/YV9XX/sensor_driver.h"
#include "tests/sensor/sensor_test_support.h"
#include "tests/support/test_support.h"

namespace sensor_test {

// Calibration values by name, as put and got through the callbacks, with
// the order of the calls.
struct CalibrationStore {
    std::map<std::u16string, Bytes> values;
    std::vector<std::u16string> order;
    std::u16string fail_at;  // this name's callback answers FALSE

    static CalibrationStore* active;

    static BOOL PutByte(uint64_t, const char16_t* name, uint8_t value) {
        return active->Put(name, &value, 1);
    }
    static BOOL PutData(uint64_t, const char16_t* name, const uint8_t* buffer, uint32_t length) {
        return active->Put(name, buffer, length);
    }
    static BOOL GetByte(uint64_t, const char16_t* name, uint8_t* value) { return active->Get(name, value, 1); }
    static BOOL GetData(uint64_t, const char16_t* name, uint8_t* buffer, uint32_t length) {
        return active->Get(name, buffer, length);
    }

    BOOL Put(const char16_t* name, const uint8_t* data, uint32_t length) {
        order.push_back(name);
        if (fail_at == name) return FALSE;
        values[name] = Bytes(data, data + length);
        return TRUE;
    }
    BOOL Get(const char16_t* name, uint8_t* data, uint32_t length) {
        order.push_back(name);
        auto it = values.find(name);
        if (fail_at == name || it == values.end() || it->second.size() != length) return FALSE;
        std::memcpy(data, it->second.data(), length);
        return TRUE;
    }
};
inline CalibrationStore* CalibrationStore::active = nullptr;

struct GlobalsAtStart {
    GlobalsAtStart() { ResetDriverGlobals(); }
};

// The driver (fresh globals) on a new simulated sensor, its clock driven.
struct SensorRig {
    explicit SensorRig(sim::SensorOptions options = {}) : sensor(options), device(&sensor) {
        CalibrationStore::active = &store;
        host.DriveClock(1000, 1);
    }

    // Initialisation and calibration, as the device runs them.
    bool Calibrate() {
        return sensor_init(&device) && sensor_calibrate(&device, 0, CalibrationStore::PutByte,
                                                        CalibrationStore::PutData);
    }

    GlobalsAtStart globals;
    test::ScopedHost host;
    CalibrationStore store;
    sim::SimSensor sensor;
    SimSensorDevice device;
    abort_flag abort{0};
};

}  // namespace sensor_test

#endif
