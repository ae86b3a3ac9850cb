// The simulated sensor behind the simulated bridge: the driver calibrates,
// captures and sees the finger leave with every register, frame and VDM
// access carried by the bridge's commands over the host's USB transfers.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "UMDF/UMDFSource/YV9XX/sensor_driver.h"
#include "bridge/bridge_controller.h"
#include "bridge/bridge_protocol.h"
#include "bridge/device_transfer.h"
#include "sim/bridge/sim_bridge.h"
#include "sim/fingers/synthetic_finger.h"
#include "tests/sensor/sensor_rig.h"

namespace {

using namespace sensor_test;

// Device identifier handed to the controller's constructor and again to sensor_calibrate.
constexpr uint64_t kDevice = 0x5E5;
// The same firmware version goes into the simulated bridge's options and into the controller.
constexpr uint16_t kFirmware = 0x1581;

// CYV931Sensor over the plain bridge controller, each slot TRUE exactly when
// the controller answers S_OK.
class BridgeSensor : public CYV931Sensor {
public:
    // Keeps the controller pointer without owning it, so the controller must outlive this object,
    // as it does in the test below.
    explicit BridgeSensor(CRealTekDeviceCtrlForYV982* controller) : c_(controller) {}

    // The controller takes a byte count rather than dimensions: 70 × 57, for example, asks for
    // 3990 bytes.
    BOOL GetFrame(uint8_t* buffer, uint32_t width, uint32_t height) override {
        return Ok(c_->GetFrame(buffer, width * height));
    }
    BOOL ReadRegister(uint8_t address, uint8_t* value) override { return Ok(c_->ReadRegister(address, value)); }
    BOOL WriteRegister(uint8_t address, uint8_t value) override { return Ok(c_->WriteRegister(address, value)); }
    // The driver passes the count before the buffer, while the controller takes the buffer before
    // the count.
    BOOL ReadRegisters(uint8_t first, uint8_t count, uint8_t* values) override {
        return Ok(c_->ReadRegisters(first, values, count));
    }
    BOOL WriteRegisters(uint8_t first, uint8_t count, const uint8_t* values) override {
        return Ok(c_->WriteRegisters(first, values, count));
    }
    // Bank 1 is reached by widening the address to 16 bits and adding 0x100, so first 0x02 becomes
    // controller address 0x102 instead of wrapping in a byte.
    BOOL ReadRegistersBank1(uint8_t first, uint8_t count, uint8_t* values) override {
        return Ok(c_->ReadRegisters(uint16_t{first} + 0x100u, values, count));
    }
    BOOL WriteRegistersBank1(uint8_t first, uint8_t count, const uint8_t* values) override {
        return Ok(c_->WriteRegisters(uint16_t{first} + 0x100u, values, count));
    }
    // Slots 9 to 13 are not routed to the bridge and always report failure.
    BOOL UnusedSlot9() override { return FALSE; }
    BOOL UnusedSlot10() override { return FALSE; }
    BOOL UnusedSlot11() override { return FALSE; }
    BOOL UnusedSlot12() override { return FALSE; }
    BOOL UnusedSlot13() override { return FALSE; }
    BOOL ReadVDMCmd(uint8_t* buffer, uint32_t length) override { return Ok(c_->ReadVDMCmd(buffer, length)); }
    BOOL WriteVDMCmd(const uint8_t* buffer, uint32_t length) override {
        return Ok(c_->WriteVDMCmd(buffer, length));
    }
    BOOL ReadInterrupt(uint32_t* pending) override { return Ok(c_->ReadInterrupt(pending)); }

private:
    // Any HRESULT other than S_OK, including success codes such as S_FALSE, becomes FALSE.
    static BOOL Ok(HRESULT hr) { return hr == S_OK ? TRUE : FALSE; }
    CRealTekDeviceCtrlForYV982* c_;
};

TEST(SensorBehindTheBridge, CalibrateCaptureAndRemove) {
    // Starts from reset driver globals, since calibration_data and the other driver state checked
    // below live there.
    ResetDriverGlobals();
    test::ScopedHost host;
    host.DriveClock(1000, 1);
    sim::SimSensor sensor;
    sim::BridgeOptions options;
    options.firmware_version = kFirmware;
    sim::SimBridge bridge(options, &sensor);
    // From here the host's USB transfers reach the simulated bridge; the transport is cleared
    // again at the end of the test.
    host.SetTransport(&bridge);
    HRESULT result = E_FAIL;
    // result starts at E_FAIL, so the assertion passes only if the constructor wrote S_OK.
    CRealTekDeviceCtrlForYV982 controller(kFirmware, DeviceTransferCallback, kDevice, &result);
    ASSERT_EQ(result, S_OK);
    BridgeSensor device(&controller);
    CalibrationStore store;
    // PutByte and PutData are static callbacks, so they reach this store through the active
    // pointer.
    CalibrationStore::active = &store;

    ASSERT_TRUE(sensor_init(&device));
    ASSERT_TRUE(sensor_calibrate(&device, kDevice, CalibrationStore::PutByte, CalibrationStore::PutData));
    EXPECT_EQ(store.values.size(), CALIBRATION_VALUE_COUNT);
    // The driver's saved background must equal the VDM the simulated sensor now holds.
    EXPECT_EQ(Bytes(calibration_data.vdm_bk, calibration_data.vdm_bk + SENSOR_FRAME_SIZE), sensor.vdm());

    const auto finger = sim::fingers::MakeMasterFinger(1000);
    // The finger lands on the third interrupt poll, so the capture first sees an empty sensor and
    // has to wait.
    sensor.At(sim::EventTrigger::kInterruptPoll, 3, sim::SensorEvent::kPlaceFinger,
              sim::fingers::MakeImpression(finger, 0));
    abort_flag abort{0};
    uint8_t image[SENSOR_FRAME_SIZE];
    uint32_t quality = 0;
    // abort stays 0, so only the finger or the 2000 limit ends the wait.
    EXPECT_EQ(sensor_get_image(&device, &abort, image, &quality, 2000), WAIT_SUCCESS);
    EXPECT_GT(quality, 120u);
    // Three bad-pixel calibration frames plus eight capture frames give 3 + 8 = 11 reads.
    EXPECT_EQ(sensor.frames_read(), 3u + 8u);  // bad-pixel calibration, then the capture

    sensor.LiftFinger();
    EXPECT_EQ(sensor_wait_finger_remove(&device, &abort), WAIT_SUCCESS);

    // Every kind of command went through the bridge.
    for (const uint8_t command : {CMD_READ_REGISTER, CMD_WRITE_REGISTER, CMD_READ_REGISTERS_BANK0,
                                  CMD_WRITE_REGISTERS_BANK0, CMD_WRITE_REGISTERS_BANK1, CMD_GET_FRAME,
                                  CMD_READ_VDM, CMD_READ_INTERRUPT}) {
        // Each command code must appear at least once in the bridge's log; a missing one is
        // reported by its hex code.
        EXPECT_TRUE(std::any_of(bridge.commands().begin(), bridge.commands().end(),
                                [&](const sim::BridgeCommand& c) { return c.command == command; }))
            << std::hex << int{command};
    }

    // The bridge's reset pin resets the sensor; the driver recovers it.
    ASSERT_EQ(controller.ResetSensor(), S_OK);
    // One reset has cleared the sensor's VDM to zeros, so the checks that follow show the driver
    // restoring it.
    EXPECT_EQ(sensor.resets(), 1u);
    EXPECT_EQ(sensor.vdm(), Bytes(SENSOR_FRAME_SIZE, 0));
    // Recovery must write back the stored background and the gain, checked against the VDM and
    // bank-0 register 0x12.
    EXPECT_TRUE(sensor_check_and_recover(&device));
    EXPECT_EQ(Bytes(calibration_data.vdm_bk, calibration_data.vdm_bk + SENSOR_FRAME_SIZE), sensor.vdm());
    EXPECT_EQ(sensor.Register(0, 0x12), calibration_data.sensor_gain);
    // host was declared before bridge, so it is destroyed after it; the transport is detached
    // first.
    host.SetTransport(nullptr);
}

}  // namespace
