// Capture and power inside the device: the sensor information record byte
// by byte, rows reversed into the stored image, captures that keep no image,
// the boot-scan path, and the button-ignore timer as the bridge sees it.
#include <gtest/gtest.h>

#include <cstring>

#include "bridge/bridge_protocol.h"
#include "sim/fingers/synthetic_finger.h"
#include "tests/enclave/device_test_support.h"

namespace {

using namespace device_test;

constexpr uint32_t kFrameSize = 3990;

class DeviceCapture : public DeviceFixture {
protected:
    // Button commands: parameter 1 is wait-wake, parameter 2 ignore.
    uint32_t IgnoreCommands(uint8_t ignore) const {
        uint32_t n = 0;
        for (const sim::BridgeCommand& c : bridge_.commands()) {
            n += c.command == CMD_IGNORE_BUTTON && c.param1 == 0 && c.param2 == ignore ? 1 : 0;
        }
        return n;
    }
    uint32_t Capture(OpenDevice& device, uint32_t purpose, uint32_t timeout_ms) {
        uint32_t quality = 0;
        uint32_t result = 0;
        EXPECT_EQ(device.SGXGetImage(purpose, &quality, timeout_ms, &result), TRUE);
        return result;
    }
    // Initialised and calibrated, as a host runs it.
    OpenDevice& Ready() {
        OpenDevice& device = MakeInitialised();
        uint32_t calibrated = 0;
        EXPECT_EQ(device.SGXCalibration(&calibrated), TRUE);
        return device;
    }
};

TEST_F(DeviceCapture, SensorInformationRecordIsTheseNinetySixBytes) {
    g_sealedTemplateSize = 246388;
    const Bytes expected = test::Hex(
        "60000000" "01000000" "01000000"
        // "Fingerprint YV947 SGX" in UTF-16LE, its terminator, then zeros
        "460069006e006700650072007000720069006e00740020005900560039003400370020005300470058000000"
        "0000000000000000000000000000000000000000"
        "46000000" "39000000" "6b010000" "40000000" "74c20300");
    ASSERT_EQ(expected.size(), 96u);
    OpenDevice& device = Make();
    uint64_t address = 0;
    ASSERT_EQ(device.SGXDeviceInfo(&address), TRUE);
    ASSERT_NE(address, 0u);
    const uint8_t* record = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
    EXPECT_EQ(test::ToHex(record, 96), test::ToHex(expected));
    EXPECT_TRUE(host_.Free(address));  // the host owns it

    // No host memory: no record. Memory that cannot be filled goes back.
    host_.FailOcall(7, sim::OcallFault::kHostFailure, host_.CallCount(7));
    EXPECT_EQ(device.SGXDeviceInfo(&address), FALSE);
    EXPECT_EQ(address, 0u);
    host_.FailOcall(5, sim::OcallFault::kTransition, host_.CallCount(5));
    EXPECT_EQ(device.SGXDeviceInfo(&address), FALSE);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(host_.LiveAllocations(), 0u);
}

TEST(ImageRows, TheStoredImageIsTheCaptureUpsideDown) {
    Bytes numbered(kFrameSize);
    for (uint32_t row = 0; row < 57; ++row) {
        for (uint32_t column = 0; column < 70; ++column) numbered[row * 70 + column] = static_cast<uint8_t>(row * 4 + column % 3);
    }
    Bytes stored(kFrameSize, 0);
    ReverseImageRows(numbered.data(), stored.data());
    for (uint32_t row = 0; row < 57; ++row) {
        for (uint32_t column = 0; column < 70; ++column) {
            ASSERT_EQ(stored[row * 70 + column], (56 - row) * 4 + column % 3) << row << "," << column;
        }
    }
}

TEST_F(DeviceCapture, ABootScanFrameWithoutAFingerIsNeitherStoredNorOffered) {
    OpenDevice& device = Ready();
    bridge_.set_boot_scan_data(Bytes(kFrameSize, 0x41));
    EXPECT_EQ(Capture(device, PURPOSE_BOOT_SCAN, 0), CAPTURE_BOOT_SCAN_UNAVAILABLE);
    EXPECT_EQ(device.m_image.length(), 0u);
    EXPECT_EQ(device.m_purpose, PURPOSE_NONE);  // refused: no image to accept
    EXPECT_EQ(device.m_raw.length(), 0u);
    // An earlier capture stays as it was, purpose and pixels.
    const Bytes earlier(kFrameSize, 0x77);
    device.PlaceImage(earlier.data(), PURPOSE_ENROLL);
    EXPECT_EQ(Capture(device, PURPOSE_BOOT_SCAN, 0), CAPTURE_BOOT_SCAN_UNAVAILABLE);
    EXPECT_EQ(device.m_purpose, PURPOSE_ENROLL);
    EXPECT_EQ(Bytes(device.m_image.data(), device.m_image.data() + device.m_image.length()), earlier);
    // A bridge that has no image to give refuses outright.
    bridge_.set_boot_scan_data({});
    EXPECT_EQ(Capture(device, PURPOSE_BOOT_SCAN, 0), CAPTURE_BOOT_SCAN_UNAVAILABLE);
    EXPECT_EQ(device.m_purpose, PURPOSE_ENROLL);
}

// Dumps as the image log would take them, every mask switched on.
struct DumpSeen {
    std::u16string name;
    Bytes pixels;
};
std::vector<DumpSeen> g_dumps;
BOOL AllDumpsEnabled(uint32_t) { return TRUE; }
BOOL RecordDump(const char16_t* name, const uint8_t* pixels, uint32_t width, uint32_t height) {
    g_dumps.push_back({name, Bytes(pixels, pixels + width * height)});
    return TRUE;
}

Bytes UpsideDown(const Bytes& frame) {
    Bytes flipped;
    for (uint32_t row = 57; row-- > 0;) flipped.insert(flipped.end(), frame.begin() + row * 70, frame.begin() + row * 70 + 70);
    return flipped;
}

TEST_F(DeviceCapture, TheBootPathDumpsWhatTheBridgeGaveAndTracesTheCheck) {
    OpenDevice& device = Ready();
    sensor_.PlaceFinger(sim::fingers::MakeImpression(sim::fingers::MakeMasterFinger(11), 2));
    const Bytes finger = sensor_.CleanFrame();
    sensor_.LiftFinger();
    const Bytes empty = sensor_.CleanFrame();
    struct Case {
        const char* name;
        Bytes frame;
        uint32_t result;
        const char16_t* second_dump;
    };
    const Case cases[] = {
        {"a finger at boot", finger, CAPTURE_TAKEN, u"bootImage"},
        {"no finger at boot", empty, CAPTURE_BOOT_SCAN_UNAVAILABLE, u"bootFail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The image is the frame as the boot-scan check leaves it, upside
        // down: the check's own work is the driver's to test.
        Bytes checked = c.frame;
        uint32_t checked_quality = 0;
        (void)CheckPOA(&device, checked.data(), 70, 57, 1, &checked_quality);
        bridge_.set_boot_scan_data(c.frame);
        g_dumps.clear();
        ::IsDumpEnabled = AllDumpsEnabled;
        ::DumpImage = RecordDump;
        OpenTraces();
        uint32_t quality = 0;
        uint32_t result = 0;
        ASSERT_EQ(device.SGXGetImage(PURPOSE_BOOT_SCAN, &quality, 0, &result), TRUE);
        ::IsDumpEnabled = NoDumpEnabled;
        ::DumpImage = NoDumpImage;
        EXPECT_EQ(result, c.result);
        ASSERT_EQ(g_dumps.size(), 2u);
        EXPECT_EQ(g_dumps[0].name, u"bootRaw");
        EXPECT_EQ(g_dumps[0].pixels, c.frame);
        EXPECT_EQ(g_dumps[1].name, c.second_dump);
        EXPECT_EQ(g_dumps[1].pixels, UpsideDown(checked));
        EXPECT_EQ(quality, checked_quality);
        EXPECT_TRUE(Logged("CSGXDeviceImp::SGXGetImage CheckPOA( q = " + std::to_string(checked_quality) + " ) - " +
                           std::to_string(c.result)));
    }
}

TEST_F(DeviceCapture, AFingerRemovalStopsTheButtonTimerUnlessAborted) {
    for (const bool aborted : {false, true}) {
        SCOPED_TRACE(aborted ? "aborted" : "finger gone");
        OpenDevice& device = Ready();
        EXPECT_EQ(Capture(device, PURPOSE_VERIFY, 600), CAPTURE_TIMEOUT);  // the timer keeps running
        ASSERT_NE(device.m_ignoreDeadline, 0u);
        if (aborted) device.m_abort = 1;  // as the host's abort, without its own stop
        const uint32_t stops = IgnoreCommands(0);
        ASSERT_EQ(device.SGXWaitFingerRemove(), TRUE);
        EXPECT_EQ(IgnoreCommands(0), stops + (aborted ? 0u : 1u));
        EXPECT_EQ(device.m_ignoreInterval, aborted ? 500u : 0u);
        EXPECT_EQ(device.m_ignoreDeadline != 0, aborted);
        device_.reset();
    }
}

TEST_F(DeviceCapture, PurposeZeroTakesAnImageAndKeepsNone) {
    OpenDevice& device = Ready();
    sensor_.PlaceFinger(sim::fingers::MakeImpression(sim::fingers::MakeMasterFinger(7), 1));
    EXPECT_EQ(Capture(device, PURPOSE_NONE, 3000), CAPTURE_TAKEN);
    EXPECT_EQ(device.m_purpose, PURPOSE_NONE);
    EXPECT_EQ(device.m_image.length(), 0u);
    EXPECT_EQ(device.m_raw.length(), 0u);
    uint32_t result = 0;
    uint32_t reserved = 0;
    EXPECT_EQ(device.SGXAccept(&reserved, &result), FALSE);
    // Purpose 1 keeps it, ready to be accepted.
    EXPECT_EQ(Capture(device, PURPOSE_PLAIN, 3000), CAPTURE_TAKEN);
    EXPECT_EQ(device.m_purpose, PURPOSE_PLAIN);
    EXPECT_EQ(device.m_image.length(), kFrameSize);
}

class OlderDeviceCapture : public DeviceCapture {
protected:
    OlderDeviceCapture() { firmware_ = 0x1550; }
};

TEST_F(DeviceCapture, WithoutTheBootScanSkuThereIsNoBootScanImage) {
    firmware_ = 0x1580;  // SKU 0: no record, no boot scan
    OpenDevice& device = MakeInitialised();
    bridge_.set_boot_scan_data(Bytes(kFrameSize, 0x40));
    const size_t commands = bridge_.commands().size();
    EXPECT_EQ(Capture(device, PURPOSE_BOOT_SCAN, 0), CAPTURE_BOOT_SCAN_UNAVAILABLE);
    EXPECT_EQ(bridge_.commands().size(), commands);
    EXPECT_EQ(device.m_image.length(), 0u);
}

TEST_F(DeviceCapture, TheButtonIgnoreTimerFollowsTheCaptureResults) {
    OpenDevice& device = Ready();
    ASSERT_EQ(device.m_autoIgnoreSupported, TRUE);

    // No finger: the capture times out, asking the bridge to ignore its
    // button at the start and again every 500 ms while it reads.
    EXPECT_EQ(Capture(device, PURPOSE_VERIFY, 2000), CAPTURE_TIMEOUT);
    const uint32_t asked = IgnoreCommands(1);
    EXPECT_GE(asked, 4u);
    EXPECT_LE(asked, 5u);
    EXPECT_EQ(IgnoreCommands(0), 0u);
    EXPECT_EQ(device.m_ignoreInterval, 500u);  // a timeout leaves it running
    EXPECT_NE(device.m_ignoreDeadline, 0u);

    // An abort: the host's abort stops it; the aborted capture starts it
    // again and leaves it so.
    ASSERT_EQ(device.SGXSetAbort(1), TRUE);
    EXPECT_EQ(IgnoreCommands(0), 1u);
    EXPECT_EQ(device.m_ignoreDeadline, 0u);
    EXPECT_EQ(Capture(device, PURPOSE_VERIFY, 2000), CAPTURE_ABORTED);
    EXPECT_EQ(device.m_ignoreInterval, 500u);
    ASSERT_EQ(device.SGXSetAbort(0), TRUE);  // clearing the flag leaves the timer alone
    EXPECT_EQ(IgnoreCommands(0), 1u);

    // A failed capture (the sensor stops answering) stops it.
    EXPECT_EQ(Capture(device, PURPOSE_VERIFY, 100), CAPTURE_TIMEOUT);
    sensor_.SetResponding(false);
    EXPECT_EQ(Capture(device, PURPOSE_VERIFY, 2000), CAPTURE_FAILED);
    EXPECT_EQ(IgnoreCommands(0), 2u);
    EXPECT_EQ(device.m_ignoreInterval, 0u);
    EXPECT_EQ(device.m_ignoreDeadline, 0u);
}

TEST_F(OlderDeviceCapture, BridgesBeforeTheTimerNeverHearOfIt) {
    OpenDevice& device = Ready();
    ASSERT_EQ(device.m_autoIgnoreSupported, FALSE);
    EXPECT_EQ(Capture(device, PURPOSE_VERIFY, 1000), CAPTURE_TIMEOUT);
    ASSERT_EQ(device.SGXSetAbort(1), TRUE);
    ASSERT_EQ(device.SGXSetAbort(0), TRUE);
    EXPECT_EQ(IgnoreCommands(1) + IgnoreCommands(0), 0u);
}

TEST_F(DeviceCapture, DetectModeAsksTheBridgeToWakeTheHost) {
    OpenDevice& device = Ready();
    ASSERT_EQ(device.SGXSetDetectMode(1), TRUE);
    EXPECT_TRUE(sensor_.detect_armed());
    const sim::BridgeCommand last = bridge_.commands().back();
    EXPECT_EQ(last.command, CMD_IGNORE_BUTTON);
    EXPECT_EQ(last.param1, 1);
    EXPECT_EQ(last.param2, 1);
    ASSERT_EQ(device.SGXSetPowerOff(0), TRUE);
    EXPECT_EQ(bridge_.commands().back().command, CMD_IGNORE_BUTTON);
    EXPECT_EQ(bridge_.commands().back().param1, 0);
    EXPECT_EQ(bridge_.commands().back().param2, 0);
    ASSERT_EQ(device.SGXSetPowerState(0), TRUE);  // back from power-off
}

TEST_F(DeviceCapture, SecureExchangeAndImportAreNotOffered) {
    OpenDevice& device = Make();
    uint32_t a = 0, b = 0;
    EXPECT_EQ(device.SGXSecureExchange(nullptr, 0, nullptr, 0, &a, 0, &b, 0), FALSE);
    EXPECT_EQ(device.m_lastHr.load(), E_NOTIMPL);
    device.m_lastHr = S_OK;
    EXPECT_EQ(device.SGXSecureImport(nullptr, 0, 0), FALSE);
    EXPECT_EQ(device.m_lastHr.load(), E_NOTIMPL);
}

}  // namespace
