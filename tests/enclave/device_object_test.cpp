// The device object from inside: its two interfaces with look-alike slots
// kept apart, the sensor binding's forwarding and calibration callbacks,
// construction and destruction with every buffer wiped. The object runs
// over the simulated bridge and sensor, outside any ecall.
#include <gtest/gtest.h>

#include <vector>

#include "algorithm/n5api_state.h"
#include "bridge/bridge_protocol.h"
#include "platform/secure_wipe.h"
#include "tests/enclave/device_test_support.h"

namespace {

using namespace device_test;

struct Wipe {
    const void* at;
    size_t length;
};
std::vector<Wipe> g_wipes;
void Observe(const void* at, size_t length) { g_wipes.push_back({at, length}); }

class DeviceObject : public DeviceFixture {
protected:
    size_t Commands() const { return bridge_.commands().size(); }
};

TEST_F(DeviceObject, SensorSlotsAnswerBoolAndControllerSlotsAnswerHresult) {
    OpenDevice& device = Make();
    ASSERT_EQ(device.Handshake(), S_OK);
    CYV931Sensor* sensor = &device;
    CDeviceController* controller = &device;
    uint8_t value = 0;

    // The same bridge command either way, with each interface's own answer:
    // a mix-up would turn success into FALSE (S_OK is 0) or into a
    // positive HRESULT.
    EXPECT_EQ(sensor->ReadRegister(0x00, &value), TRUE);
    EXPECT_EQ(controller->ReadRegister(0x00, &value), S_OK);
    EXPECT_EQ(sensor->WriteRegister(0x26, 0x11), TRUE);
    EXPECT_EQ(controller->WriteRegister(0x26, 0x12), S_OK);
    EXPECT_EQ(sensor_.Register(0, 0x26), 0x12);
    uint32_t pending = 7;
    EXPECT_EQ(sensor->ReadInterrupt(&pending), TRUE);
    EXPECT_EQ(controller->ReadInterrupt(&pending), S_OK);

    // A failing bridge reply: FALSE on one side, a failure on the other.
    bridge_.InjectFault(sim::BridgeFault::kStatusZero);
    EXPECT_EQ(sensor->ReadRegister(0x00, &value), FALSE);
    bridge_.InjectFault(sim::BridgeFault::kStatusZero);
    EXPECT_LT(controller->ReadRegister(0x00, &value), 0);
}

TEST_F(DeviceObject, BankOneSlotsAddTheBankBitAndSlotsNineToThirteenNeverReachTheBridge) {
    OpenDevice& device = Make();
    ASSERT_EQ(device.Handshake(), S_OK);
    CYV931Sensor* sensor = &device;
    uint8_t values[6] = {};
    ASSERT_EQ(sensor->ReadRegistersBank1(0x45, 6, values), TRUE);
    const sim::BridgeCommand last = bridge_.commands().back();
    EXPECT_EQ(last.command, CMD_READ_REGISTERS_BANK1);
    EXPECT_EQ(last.param1, 0x45);
    EXPECT_EQ(last.param2, 6);
    const uint8_t write[2] = {0x5A, 0xA5};
    ASSERT_EQ(sensor->WriteRegistersBank1(0x30, 2, write), TRUE);
    EXPECT_EQ(bridge_.commands().back().command, CMD_WRITE_REGISTERS_BANK1);
    EXPECT_EQ(sensor_.Register(1, 0x30), 0x5A);
    EXPECT_EQ(sensor_.Register(1, 0x31), 0xA5);
    ASSERT_EQ(sensor->ReadRegisters(0x45, 1, values), TRUE);
    EXPECT_EQ(bridge_.commands().back().command, CMD_READ_REGISTERS_BANK0);

    const size_t before = Commands();
    EXPECT_EQ(sensor->UnusedSlot9(), FALSE);
    EXPECT_EQ(sensor->UnusedSlot10(), FALSE);
    EXPECT_EQ(sensor->UnusedSlot11(), FALSE);
    EXPECT_EQ(sensor->UnusedSlot12(), FALSE);
    EXPECT_EQ(sensor->UnusedSlot13(), FALSE);
    EXPECT_EQ(Commands(), before);
}

TEST_F(DeviceObject, CalibrationCallbacksKeepOneByteValuesAsFourBytes) {
    ASSERT_EQ(CalibrationSetByte(kDevice, u"sensor_gain", 0x0F), TRUE);
    Bytes stored;
    ASSERT_TRUE(host_.GetData(kDevice, u"sensor_gain", &stored));
    EXPECT_EQ(stored, Bytes({0x0F, 0, 0, 0}));

    struct Case {
        Bytes stored;
        BOOL found;
        uint8_t value;
    };
    const Case cases[] = {
        {{0xA5, 0, 0, 0}, TRUE, 0xA5},
        {{0x05, 0x01, 0, 0}, TRUE, 0x05},  // the low byte of the u32
        {{0xA5, 0, 0}, FALSE, 0x77},       // any other length counts as missing
        {{0xA5, 0, 0, 0, 0}, FALSE, 0x77},
    };
    for (const Case& c : cases) {
        host_.SetData(kDevice, u"dc_offset", c.stored);
        uint8_t value = 0x77;
        EXPECT_EQ(CalibrationGetByte(kDevice, u"dc_offset", &value), c.found);
        EXPECT_EQ(value, c.value);
    }
    uint8_t value = 0x77;
    EXPECT_EQ(CalibrationGetByte(kDevice, u"never_stored", &value), FALSE);
    EXPECT_EQ(value, 0x77);
}

TEST_F(DeviceObject, CalibrationBlobsMustComeBackWithTheirOwnLength) {
    Bytes blob(3990);
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(CalibrationSetData(kDevice, u"vdm_bk", blob.data(), 3990), TRUE);
    Bytes stored;
    ASSERT_TRUE(host_.GetData(kDevice, u"vdm_bk", &stored));
    EXPECT_EQ(stored, blob);

    Bytes back(3990, 0);
    EXPECT_EQ(CalibrationGetData(kDevice, u"vdm_bk", back.data(), 3990), TRUE);
    EXPECT_EQ(back, blob);
    host_.SetData(kDevice, u"bad_pixel", Bytes(3989, 1));
    EXPECT_EQ(CalibrationGetData(kDevice, u"bad_pixel", back.data(), 3990), FALSE);
    host_.SetData(kDevice, u"bad_pixel", Bytes(3991, 1));
    EXPECT_EQ(CalibrationGetData(kDevice, u"bad_pixel", back.data(), 3990), FALSE);
    // A failing host leaves the callbacks answering FALSE.
    host_.FailOcall(3, sim::OcallFault::kHostFailure, host_.CallCount(3));
    EXPECT_EQ(CalibrationSetByte(kDevice, u"sensor_gain", 1), FALSE);
    host_.FailOcall(4, sim::OcallFault::kTransition, host_.CallCount(4));
    EXPECT_EQ(CalibrationGetData(kDevice, u"vdm_bk", back.data(), 3990), FALSE);
}

TEST_F(DeviceObject, ConstructionGivesEveryBufferItsCapacityAndPublishesTheVersion) {
    OpenDevice& device = Make();
    EXPECT_EQ(device.m_image.capacity(), 3990u);
    EXPECT_EQ(device.m_raw.capacity(), 3990u);
    EXPECT_GE(device.m_scratch.capacity(), 0x3C000u);
    EXPECT_EQ(device.m_sample.capacity(), 0x3C000u);
    EXPECT_EQ(device.m_template.capacity(), 0x3C000u);
    EXPECT_EQ(device.m_identity.capacity(), 68u);
    EXPECT_EQ(device.m_authKey.data(), nullptr);
    EXPECT_EQ(device.m_secureId.data(), nullptr);
    Bytes version;
    ASSERT_TRUE(host_.GetData(kDevice, u"\033:INFO:VERSION:", &version));
    EXPECT_EQ(version, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
}

TEST_F(DeviceObject, DestructionWipesWhatEveryBufferHeld) {
    OpenDevice& device = Make();
    std::vector<CByteBuffer*> buffers = {&device.m_identity, &device.m_template, &device.m_sample,
                                         &device.m_scratch,  &device.m_raw,      &device.m_image,
                                         &device.m_secureId, &device.m_authKey};
    std::vector<Wipe> held;
    uint8_t fill = 1;
    for (CByteBuffer* buffer : buffers) {
        const Bytes bytes(20 + fill, fill);
        ASSERT_NE(buffer->CopyFrom(bytes.data(), static_cast<uint32_t>(bytes.size())), nullptr);
        held.push_back({buffer->data(), bytes.size()});
        ++fill;
    }
    g_wipes.clear();
    secure_wipe_set_observer(Observe);
    CSGXDevice* as_interface = device_.release();
    delete as_interface;  // through the ecall side's base
    secure_wipe_set_observer(nullptr);
    for (size_t i = 0; i < held.size(); ++i) {
        bool wiped = false;
        for (const Wipe& w : g_wipes) wiped |= w.at == held[i].at && w.length >= held[i].length;
        EXPECT_TRUE(wiped) << "buffer " << i;
    }
}

TEST_F(DeviceObject, DeletingAnInitialisedDeviceFinalisesItFirst) {
    OpenDevice& device = Make();
    uint32_t calibrated = 9;
    ASSERT_EQ(device.SGXInitDevice(&calibrated), TRUE);
    EXPECT_EQ(calibrated, 0u);
    EXPECT_EQ(n5_state, ALGO_STATE_READY);
    EXPECT_TRUE(bridge_.tls_established());
    device_.reset();
    EXPECT_EQ(n5_state, ALGO_STATE_UNINITIALISED);

    // One never initialised does not finalise: the algorithm stays as the
    // rest of the enclave left it.
    uint8_t decision[64] = {};
    ASSERT_EQ(n5api_algorithm_initialization_by_sensor(decision, 64, 7), 0);
    Make();
    device_.reset();
    EXPECT_EQ(n5_state, ALGO_STATE_READY);
    n5api_algorithm_uninitialization(decision, 64);
}

// A record the bridge garbles while the sensor is brought up fails the TLS
// read, and the bridge reset that follows ends the bridge's side of the
// channel. The failed initialisation drops its channel too, so the next one
// sets up a new channel and succeeds (before, the device kept the dead
// channel and every later initialisation failed, finalisation or not).
TEST_F(DeviceObject, AnInitialisationThatFailsAfterItsHandshakeLeavesNoDeadChannel) {
    for (sim::BridgeFault fault : {sim::BridgeFault::kCorruptRecord, sim::BridgeFault::kTruncateRecord,
                                   sim::BridgeFault::kNoReply, sim::BridgeFault::kCloseNotify}) {
        SCOPED_TRACE(static_cast<int>(fault));
        OpenDevice& device = Make();
        bridge_.InjectFault(fault);
        EXPECT_EQ(device.SGXInitDevice(nullptr), FALSE);
        EXPECT_EQ(device.m_initialized, 0u);
        EXPECT_EQ(device.SGXFinalizeDevice(), TRUE);
        uint32_t calibrated = 9;
        EXPECT_EQ(device.SGXInitDevice(&calibrated), TRUE);
        EXPECT_EQ(calibrated, 0u);
        EXPECT_TRUE(bridge_.tls_established());
        device_.reset();
        bridge_.ClearFaults();
    }
}

}  // namespace
