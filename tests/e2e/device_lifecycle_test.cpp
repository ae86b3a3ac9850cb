// The device's life through the ecalls alone: creation, initialisation with
// and without stored calibration, calibration with the boot-scan record of
// the bridges that keep one, finalisation, reset and the firmware update,
// over TLS (or the older bridges' plain transfers), the simulated bridge and
// the simulated sensor.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "bridge/bridge_protocol.h"
#include "tests/bridge/bridge_test_support.h"
#include "tests/e2e/device_rig.h"
#include "tools/dump/host_key.h"

namespace {

using e2e::Bytes;
using e2e::DeviceRig;

constexpr uint32_t kBootScanOffset = FLASH_BOOT_SCAN_PAGE * FLASH_PAGE_SIZE;

Bytes BootScanIdInFlash(DeviceRig& rig) {
    const auto& flash = rig.bridge.flash();
    const auto at = flash.begin() + kBootScanOffset + BootScanRecord::kOffsetIdentifier;
    return Bytes(at, at + BootScanRecord::kIdentifierSize);
}

Bytes BootScanPages(DeviceRig& rig) {
    const auto& flash = rig.bridge.flash();
    return Bytes(flash.begin() + kBootScanOffset, flash.end());
}

uint32_t Le32(const Bytes& bytes, size_t at) {
    return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
           uint32_t{bytes[at + 3]} << 24;
}

TEST(DeviceLifecycle, CalibrationOnABootScanBridgeSurvivesANewDevice) {
    DeviceRig rig(0x1581);
    rig.Create();
    Bytes info;
    ASSERT_TRUE(rig.host.GetData(e2e::kDevice, u"\033:INFO:VERSION:", &info));
    EXPECT_EQ(info, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));

    // Nothing stored yet: uncalibrated, and no boot-scan identifier made.
    EXPECT_EQ(rig.Init(), 0u);
    EXPECT_TRUE(rig.bridge.tls_established());
    Bytes id;
    EXPECT_FALSE(rig.HostData(e2e::kBootScanId, &id));
    EXPECT_EQ(BootScanPages(rig), Bytes(BootScanPages(rig).size(), 0xFF));

    // Calibration stores the values and the marks, writes a boot-scan record
    // and then the identifier it carries.
    // A clock past 32 bits shows the tick count's width in the identifier.
    const uint64_t start = 0x123456789ull;
    rig.host.DriveClock(start, 1);
    uint32_t calibrated = 0;
    ASSERT_TRUE(rig.enclave.Calibration(&calibrated).ok());
    EXPECT_EQ(calibrated, 1u);
    const uint64_t end = rig.host.Now();
    Bytes mark;
    ASSERT_TRUE(rig.HostData(e2e::kCalibrateType, &mark));
    EXPECT_EQ(mark, Bytes({0x47, 0x09, 0, 0}));
    ASSERT_TRUE(rig.HostData(u"CALIBRATE_VERSION(Sensor)", &mark));
    EXPECT_EQ(mark, Bytes({0x00, 0x01, 0x1d, 0x93}));
    ASSERT_TRUE(rig.HostData(e2e::kBootScanId, &id));
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(Bytes(id.begin(), id.begin() + 8), Bytes({'O', 'R', 'A', 'K', 0x47, 0x09, 0x82, 0x09}));
    const uint64_t tick = Le32(id, 8) | uint64_t{Le32(id, 12)} << 32;
    EXPECT_GE(tick, start);
    EXPECT_LT(tick, end);
    EXPECT_EQ(BootScanIdInFlash(rig), id);
    const Bytes record = BootScanPages(rig);
    // The pairs are the register writes that bring the sensor into imaging
    // mode, in order: the sensor mode block to 0x09..0x13 and the zone-2
    // window to 0x26..0x2B (values as the sensor now holds them), then four
    // fixed writes.
    Bytes pairs;
    for (uint8_t address = 0x09; address <= 0x13; ++address) pairs.insert(pairs.end(), {address, rig.sensor.Register(0, address)});
    for (uint8_t address = 0x26; address <= 0x2B; ++address) pairs.insert(pairs.end(), {address, rig.sensor.Register(0, address)});
    pairs.insert(pairs.end(), {0x23, 0x00, 0x24, 0x38, 0x20, 0x00, 0x21, 0x45});
    ASSERT_EQ(record[BootScanRecord::kOffsetCount], pairs.size() / 2);
    EXPECT_EQ(Bytes(record.begin() + BootScanRecord::kOffsetPairs, record.begin() + BootScanRecord::kOffsetPairs + pairs.size()),
              pairs);

    // A new device object initialises calibrated and keeps the record.
    ASSERT_TRUE(rig.enclave.DeviceDestroy().ok());
    rig.Create();
    EXPECT_EQ(rig.Init(), 1u);
    Bytes id_after;
    ASSERT_TRUE(rig.HostData(e2e::kBootScanId, &id_after));
    EXPECT_EQ(id_after, id);
    EXPECT_EQ(BootScanPages(rig), record);

    // Finalise and initialise again: a new channel, still calibrated.
    const uint32_t resets_before = rig.bridge.control_packets();
    ASSERT_TRUE(rig.enclave.FinalizeDevice().ok());
    EXPECT_EQ(rig.Init(), 1u);
    EXPECT_GT(rig.bridge.control_packets(), resets_before);
    EXPECT_TRUE(rig.bridge.tls_established());

    // A capture works over the new channel; reset goes to the bridge.
    EXPECT_EQ(rig.Touch(1, sim::fingers::MakeImpression(sim::fingers::MakeMasterFinger(7), 0)),
              e2e::kCaptureTaken);
    const uint32_t bridge_resets = rig.bridge.resets();
    EXPECT_TRUE(rig.enclave.ResetDevice().ok());
    EXPECT_EQ(rig.bridge.resets(), bridge_resets + 1);
}

TEST(DeviceLifecycle, AStaleOrMisSizedIdentifierMakesANewRecord) {
    for (size_t stored_size : {15u, 16u, 17u}) {
        SCOPED_TRACE(stored_size);
        DeviceRig rig(0x1581);
        rig.CreateCalibrated();
        Bytes id;
        ASSERT_TRUE(rig.HostData(e2e::kBootScanId, &id));
        // The host's copy no longer matches the bridge's record (or has the
        // wrong length): the next initialisation writes a new one.
        Bytes stale = id;
        stale.resize(stored_size, 0);
        stale[15] ^= 0x5A;
        rig.host.SetData(e2e::kDevice, e2e::kBootScanId, stale);
        ASSERT_TRUE(rig.enclave.FinalizeDevice().ok());
        EXPECT_EQ(rig.Init(), 1u);
        Bytes renewed;
        ASSERT_TRUE(rig.HostData(e2e::kBootScanId, &renewed));
        EXPECT_EQ(renewed.size(), 16u);
        EXPECT_NE(renewed, id);
        EXPECT_EQ(BootScanIdInFlash(rig), renewed);
    }
}

TEST(DeviceLifecycle, ForeignCalibrationMarksInitialiseUncalibratedAndLeaveTheIdentifier) {
    DeviceRig rig(0x1581);
    rig.CreateCalibrated();
    Bytes id;
    ASSERT_TRUE(rig.HostData(e2e::kBootScanId, &id));
    rig.host.SetData(e2e::kDevice, e2e::kCalibrateType, {0x48, 0x09, 0, 0});
    rig.host.SetData(e2e::kDevice, e2e::kBootScanId, {1, 2, 3});
    ASSERT_TRUE(rig.enclave.FinalizeDevice().ok());
    EXPECT_EQ(rig.Init(), 0u);
    Bytes after;
    ASSERT_TRUE(rig.HostData(e2e::kBootScanId, &after));
    EXPECT_EQ(after, Bytes({1, 2, 3}));
    EXPECT_EQ(BootScanIdInFlash(rig), id);
}

TEST(DeviceLifecycle, BridgesWithoutBootScanNeverTouchTheIdentifier) {
    for (uint16_t version : {uint16_t{0x0300}, uint16_t{0x1580}}) {
        SCOPED_TRACE(version);
        DeviceRig rig(version);
        rig.CreateCalibrated();
        ASSERT_TRUE(rig.enclave.DeviceDestroy().ok());
        rig.Create();
        EXPECT_EQ(rig.Init(), 1u);
        Bytes id;
        EXPECT_FALSE(rig.HostData(e2e::kBootScanId, &id));
        EXPECT_EQ(BootScanPages(rig), Bytes(BootScanPages(rig).size(), 0xFF));
        EXPECT_TRUE(rig.bridge.tls_established());
        EXPECT_TRUE(rig.enclave.ResetDevice().ok());
    }
}

TEST(DeviceLifecycle, OlderBridgeUpdatesAndResetsInPlainTransfersBeforeTheChannel) {
    DeviceRig rig(0x1560);
    rig.Create();
    const Bytes image = bridge_test::FirmwareImage("1570", 2);
    uint32_t flag = 0;
    uint32_t update = 0;
    // Asked without writing: a newer image is reported and nothing sent.
    ASSERT_TRUE(rig.enclave.CheckVersionAndUpdate(image, &flag, &update).ok());
    EXPECT_EQ(update, 1u);
    EXPECT_EQ(rig.bridge.firmware_version(), 0x1560);
    update = 1;
    ASSERT_TRUE(rig.enclave.CheckVersionAndUpdate(image, &flag, &update).ok());
    EXPECT_EQ(update, 1u);
    EXPECT_EQ(rig.bridge.records_sent(), 0u);
    EXPECT_TRUE(rig.enclave.ResetDevice().ok());
    EXPECT_EQ(rig.bridge.firmware_version(), 0x1570);
    EXPECT_EQ(rig.bridge.records_sent(), 0u);
    // The updated bridge then takes the channel as usual.
    rig.firmware_version = 0x1570;
    ASSERT_TRUE(rig.enclave.DeviceDestroy().ok());
    rig.Create();
    EXPECT_EQ(rig.Init(), 0u);
    EXPECT_TRUE(rig.bridge.tls_established());
}

TEST(DeviceLifecycle, InitialisationAnswersTheDumpAuthorisationExchange) {
    DeviceRig rig(0x1581);
    rig.CreateCalibrated();
    const dump_tool::HostKey& tool_key = e2e::SharedToolKey();
    rig.AuthoriseDumps(tool_key, 0x01000000);
    // Finalisation switches dumps off again: the next capture leaves none.
    ASSERT_TRUE(rig.enclave.FinalizeDevice().ok());
    rig.host.SetData(e2e::kDevice, u"\033:DUMP:CHECK:", {9, 0, 0, 0});
    rig.Init();
    EXPECT_EQ(rig.Touch(1, sim::fingers::MakeImpression(sim::fingers::MakeMasterFinger(7), 0)),
              e2e::kCaptureTaken);
    Bytes record;
    EXPECT_FALSE(rig.HostData(u"\033:DUMP:FILE:GetImage", &record));
}

}  // namespace
