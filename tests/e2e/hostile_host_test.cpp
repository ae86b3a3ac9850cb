// The host as an attacker drives it: several host threads calling in at
// once, ocalls that return only when the host pleases, a bridge of the
// host's own making on the USB link, and blobs of any size. Each test is one
// attack, through the ecalls, the ocall answers and the USB transport only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "bridge/bridge_protocol.h"
#include "enclave/enclave_interface.h"
#include "enclave/sgx_device.h"
#include "platform/provisioned_settings.h"
#include "platform/sgx_tseal.h"
#include "sim/relying_party.h"
#include "tests/bridge/bridge_test_support.h"
#include "tests/e2e/device_rig.h"
#include "tests/support/ocall_hold.h"

namespace {

using e2e::Bytes;
using e2e::DeviceRig;
using test::Done;
using sim::fingers::MakeImpression;
using sim::fingers::MakeMasterFinger;

using e2e::kPurposeVerify;
using e2e::kPurposeEnroll;
using e2e::kPurposeBootScan;
constexpr uint32_t kAborted = 15;
constexpr uint32_t kBootScanRefused = 99;
constexpr uint32_t kLongTimeoutMs = 600000;
// A bridge without the button-ignore timer: a capture then reads the clock
// outside the controller's lock.
constexpr uint16_t kBridgeWithoutTimer = 0x0300;

// The MAC text of a sealed blob: the identity a template is bound to.
Bytes SealedIdentity(const Bytes& blob) {
    const auto* sealed = reinterpret_cast<const sgx_sealed_data_t*>(blob.data());
    uint32_t mac_length = sgx_get_add_mac_txt_len(sealed);
    uint32_t text_length = sgx_get_encrypt_txt_len(sealed);
    Bytes identity(mac_length), text(text_length);
    if (sgx_unseal_data(sealed, identity.data(), &mac_length, text.data(), &text_length) != SGX_SUCCESS) return {};
    return identity;
}

// A capture without a finger on a host thread whose ocalls a hold may hold.
std::thread CaptureOnHeldThread(DeviceRig& rig, uint32_t* result) {
    return std::thread([&rig, result] {
        test::OcallHold::MarkThisThread();
        uint32_t quality = 0;
        EXPECT_TRUE(rig.enclave.GetImage(kPurposeVerify, &quality, kLongTimeoutMs, result).ok());
    });
}

TEST(HostileHost, ACallWaitsForTheOneInsideWhileAnAbortStillEndsIt) {
    DeviceRig rig(kBridgeWithoutTimer);
    rig.CreateCalibrated();
    test::OcallHold hold(&rig.host, [](uint32_t index, const std::string&) { return index == OCALL_GET_TICK_COUNT; });

    uint32_t capture_result = 0;
    std::thread capture = CaptureOnHeldThread(rig, &capture_result);
    ASSERT_TRUE(hold.WaitUntilHeld());

    // A second call waits for the capture, however little it does itself.
    Done cleared;
    std::thread clear([&] {
        EXPECT_TRUE(rig.enclave.ClearData(1).ok());
        cleared.Set();
    });
    EXPECT_FALSE(cleared.WaitFor(std::chrono::milliseconds(200)));

    // The abort does not wait: it ends the capture once the host lets it go.
    EXPECT_TRUE(rig.enclave.SetAbort(1).ok());
    hold.Release();
    capture.join();
    clear.join();
    EXPECT_EQ(capture_result, kAborted);
    EXPECT_TRUE(rig.enclave.SetAbort(0).ok());
}

TEST(HostileHost, DestroyWhileACaptureWaitsInAnOcallLeavesTheDeviceAlone) {
    DeviceRig rig(kBridgeWithoutTimer);
    rig.CreateCalibrated();
    test::OcallHold hold(&rig.host, [](uint32_t index, const std::string&) { return index == OCALL_USB_READ; });

    uint32_t capture_result = 0;
    std::thread capture = CaptureOnHeldThread(rig, &capture_result);
    ASSERT_TRUE(hold.WaitUntilHeld());
    // A destroy that waited for the capture would wait for ever: the host
    // lets the capture's ocall go only once the destroy has answered.
    uint32_t destroyed = ~0u;
    Done answered;
    std::thread destroy([&] {
        destroyed = rig.enclave.DeviceDestroy().answer;
        answered.Set();
    });
    if (!answered.WaitFor(std::chrono::seconds(10))) {
        ADD_FAILURE() << "the destroy still waits, 10 s on, for the capture the host holds in its ocall";
        // Two host threads are stuck inside the enclave: no later test could run.
        std::fflush(stdout);
        std::_Exit(1);
    }
    destroy.join();
    EXPECT_EQ(destroyed, 0u);
    EXPECT_EQ(rig.enclave.DeviceCreate(rig.firmware_version, e2e::kDevice).answer, 0u);

    EXPECT_TRUE(rig.enclave.SetAbort(1).ok());
    hold.Release();
    capture.join();
    EXPECT_EQ(capture_result, kAborted);
    EXPECT_TRUE(rig.enclave.DeviceDestroy().ok());
}

// The host thread whose bridge commands a WatchedLink counts apart.
thread_local bool t_watched_thread = false;

// The USB link as a host switches it: to the genuine bridge or to one of its
// own, noting every bridge command that crosses in the clear, and those of
// the watched host thread.
class WatchedLink : public sim::UsbTransport {
public:
    explicit WatchedLink(sim::UsbTransport* to) : to_(to) {}
    bool Write(uint64_t device, uint32_t pipe, const uint8_t* data, uint32_t length, uint32_t timeout_ms,
               uint32_t* transferred) override {
        if (pipe == USB_PIPE_BULK && length >= REQUEST_HEADER_SIZE &&
            std::equal(REQUEST_MAGIC, REQUEST_MAGIC + sizeof REQUEST_MAGIC, data)) {
            if (t_watched_thread) ++clear_commands_watched;
            if (data[sizeof REQUEST_MAGIC] == CMD_GET_FRAME) ++clear_frames;
        }
        return to_->Write(device, pipe, data, length, timeout_ms, transferred);
    }
    bool Read(uint64_t device, uint32_t pipe, uint8_t* data, uint32_t length, uint32_t timeout_ms,
              uint32_t* transferred) override {
        return to_->Read(device, pipe, data, length, timeout_ms, transferred);
    }

    std::atomic<uint32_t> clear_commands_watched{0};
    std::atomic<uint32_t> clear_frames{0};

private:
    sim::UsbTransport* to_;
};

TEST(HostileHost, AResetInTheClearLetsNoOtherThreadReadAFrameInTheClear) {
    // An older bridge takes its update, and the reset after it, in plain
    // transfers; the host answers with a bridge of its own making that
    // never had the pre-shared key, with a finger of its choice on it.
    DeviceRig rig(0x1570);
    rig.CreateCalibrated();
    // A capture on the genuine bridge leaves it ignoring its button: an
    // abort later has a command to send, to stop that.
    rig.sensor.PlaceFinger(MakeImpression(MakeMasterFinger(9002), 0));
    uint32_t quality = 0;
    uint32_t taken = 0;
    ASSERT_TRUE(rig.enclave.GetImage(kPurposeVerify, &quality, e2e::kCaptureTimeoutMs, &taken).ok());
    ASSERT_EQ(taken, e2e::kCaptureTaken);
    rig.sensor.LiftFinger();
    ASSERT_TRUE(rig.enclave.FinalizeDevice().ok());
    sim::SimSensor own_sensor;
    sim::BridgeOptions own_options;
    own_options.firmware_version = 0x1570;
    sim::SimBridge own_bridge(own_options, &own_sensor);
    own_sensor.PlaceFinger(MakeImpression(MakeMasterFinger(9001), 0));
    WatchedLink link(&own_bridge);
    rig.host.SetTransport(&link);

    uint32_t flag = 0;
    uint32_t update = 1;
    ASSERT_TRUE(rig.enclave.CheckVersionAndUpdate(bridge_test::FirmwareImage("1580", 2), &flag, &update).ok());
    ASSERT_EQ(update, 1u);

    // The reset's own trace line is held, in pass-through, while a second
    // thread captures and then a third aborts: the one call that does not
    // wait for the call in the device.
    test::OcallHold hold(&rig.host, [](uint32_t index, const std::string& line) {
        return index == OCALL_PRINT_STRING && line.find("CRealTekDeviceCtrlForYV982::ResetDevice") != std::string::npos;
    });
    std::thread reset([&] {
        test::OcallHold::MarkThisThread();
        EXPECT_TRUE(rig.enclave.ResetDevice().ok());
    });
    ASSERT_TRUE(hold.WaitUntilHeld());
    Done captured;
    uint32_t capture_result = 0;
    std::thread capture([&] {
        t_watched_thread = true;
        uint32_t capture_quality = 0;
        EXPECT_TRUE(rig.enclave.GetImage(kPurposeVerify, &capture_quality, e2e::kCaptureTimeoutMs, &capture_result).ok());
        captured.Set();
    });
    for (int i = 0; i < 100 && !captured.IsSet() && link.clear_frames == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Done aborted;
    std::thread abort([&] {
        t_watched_thread = true;
        EXPECT_TRUE(rig.enclave.SetAbort(1).ok());
        aborted.Set();
    });
    for (int i = 0; i < 200 && !aborted.IsSet() && link.clear_commands_watched == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    hold.Release();
    reset.join();
    capture.join();
    abort.join();

    EXPECT_EQ(link.clear_frames, 0u);
    EXPECT_EQ(link.clear_commands_watched, 0u) << "bridge commands of the capture or the abort went in the clear";
    // The capture began once the reset was over, with the abort raised.
    EXPECT_EQ(capture_result, kAborted);
    EXPECT_TRUE(rig.enclave.SetAbort(0).ok());

    // Back on the genuine bridge, nothing of that capture can be accepted.
    rig.host.SetTransport(&rig.link);
    rig.Init();
    uint32_t accepted = ~0u;
    EXPECT_EQ(rig.enclave.Accept(&accepted).answer, 0u);
}

class HostileHostEnrolled : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(provisioned_settings_load());
        rig_.CreateCalibrated();
        template_a_ = rig_.Enroll(finger_a_, identity_a_);
        ASSERT_FALSE(template_a_.empty());
    }

    DeviceRig rig_{0x1581};
    const sim::fingers::MasterFinger finger_a_ = MakeMasterFinger(3001);
    const Bytes identity_a_ = Bytes({'v', 'i', 'c', 't', 'i', 'm'});
    Bytes template_a_;
};

// The victim's finish hands its updated template over before it makes the
// value that vouches for the identity; the host holds that copy while an
// intruder's sample, with a template of another identity, comes in on a
// second thread.
TEST_F(HostileHostEnrolled, TwoVerificationsAtOnceNeverVouchForTheWrongIdentity) {
    const Bytes identity_b = {'i', 'n', 't', 'r', 'u', 'd', 'e', 'r'};
    const Bytes template_b = rig_.Enroll(MakeMasterFinger(3002), identity_b, 100);
    const Bytes key(32, 0x6B);
    const Bytes secure_id(32, 0x51);
    const Bytes sealed_key = BindKey(rig_, key);
    const Bytes expected = sim::ExpectedAuthValue(key, secure_id, identity_a_);
    const uint32_t room = e2e::SealedTemplateRoom(rig_);

    ASSERT_EQ(rig_.TouchAndAccept(kPurposeVerify, MakeImpression(finger_a_, 200)), 0u);
    ASSERT_TRUE(rig_.enclave.VerifyBegin(secure_id, sealed_key).ok());
    uint32_t result = ~0u;
    ASSERT_TRUE(rig_.enclave.VerifySample(template_a_, &result).ok());
    ASSERT_EQ(result, e2e::kMatch);

    test::OcallHold hold(&rig_.host, [](uint32_t index, const std::string&) { return index == OCALL_COPY_TO_HOST; });
    sim::HostBuffer value(32);
    sim::HostBuffer updated(room);
    uint32_t size = room;
    bool finished = false;
    std::thread finish([&] {
        test::OcallHold::MarkThisThread();
        finished = rig_.enclave.VerifyFinish(value.address(), updated.address(), &size).ok();
    });
    ASSERT_TRUE(hold.WaitUntilHeld());
    Done sampled;
    std::thread intruder([&] {
        uint32_t intruder_result = 0;
        (void)rig_.enclave.VerifySample(template_b, &intruder_result);
        sampled.Set();
    });
    // Time for the sample to run a hundred times over, were it let in.
    (void)sampled.WaitFor(std::chrono::seconds(1));
    hold.Release();
    finish.join();
    intruder.join();

    ASSERT_TRUE(finished);
    EXPECT_EQ(value.bytes(32), expected);
    ASSERT_NE(size, 0u);
    EXPECT_EQ(SealedIdentity(updated.bytes(size)), identity_a_);
}

TEST_F(HostileHostEnrolled, ASmallSealedBlobLeavesLaterSamplesWorking) {
    // A bound key's blob holds 32 bytes of text: handed in as a template,
    // it unseals well and matches nothing.
    const Bytes sealed_key = BindKey(rig_, Bytes(32, 0x33));
    ASSERT_EQ(rig_.TouchAndAccept(kPurposeVerify, MakeImpression(finger_a_, 300)), 0u);
    ASSERT_TRUE(rig_.enclave.VerifyBegin({}, {}).ok());
    uint32_t result = 0;
    (void)rig_.enclave.VerifySample(sealed_key, &result);
    ASSERT_TRUE(rig_.enclave.VerifyDiscard().ok());

    ASSERT_EQ(rig_.TouchAndAccept(kPurposeVerify, MakeImpression(finger_a_, 301)), 0u);
    ASSERT_TRUE(rig_.enclave.VerifyBegin({}, {}).ok());
    ASSERT_TRUE(rig_.enclave.VerifySample(template_a_, &result).ok());
    EXPECT_EQ(result, e2e::kMatch);
    ASSERT_TRUE(rig_.enclave.VerifyDiscard().ok());
    EXPECT_EQ(rig_.TouchAndAccept(kPurposeEnroll, MakeImpression(finger_a_, 302)), 0u);
}

TEST_F(HostileHostEnrolled, ARefusedBootScanLeavesThePendingCaptureAsItWas) {
    ASSERT_EQ(rig_.Touch(kPurposeVerify, MakeImpression(finger_a_, 400)), e2e::kCaptureTaken);
    rig_.bridge.set_boot_scan_data(rig_.sensor.CleanFrame());
    uint32_t quality = 0;
    uint32_t result = 0;
    ASSERT_TRUE(rig_.enclave.GetImage(kPurposeBootScan, &quality, 0, &result).ok());
    ASSERT_EQ(result, kBootScanRefused);

    uint32_t accepted = ~0u;
    ASSERT_TRUE(rig_.enclave.Accept(&accepted).ok());
    ASSERT_EQ(accepted, 0u);
    ASSERT_TRUE(rig_.enclave.VerifyBegin({}, {}).ok());
    ASSERT_TRUE(rig_.enclave.VerifySample(template_a_, &result).ok());
    EXPECT_EQ(result, e2e::kMatch);
    ASSERT_TRUE(rig_.enclave.VerifyDiscard().ok());
}

// Whatever set the channel up again or tore it down, an image taken before,
// and a sample accepted from it, are gone.
TEST(HostileHost, AnImageNeverOutlivesTheChannelItCameThrough) {
    struct Case {
        const char* name;
        bool accepted_first;
        std::function<void(DeviceRig&)> channel_change;
    };
    const Case cases[] = {
        {"finalised and initialised again", false,
         [](DeviceRig& rig) {
             ASSERT_TRUE(rig.enclave.FinalizeDevice().ok());
             rig.Init();
         }},
        {"sample, finalised and initialised again", true,
         [](DeviceRig& rig) {
             ASSERT_TRUE(rig.enclave.FinalizeDevice().ok());
             rig.Init();
         }},
        {"bridge reset", false, [](DeviceRig& rig) { ASSERT_TRUE(rig.enclave.ResetDevice().ok()); }},
        {"sample, bridge reset", true, [](DeviceRig& rig) { ASSERT_TRUE(rig.enclave.ResetDevice().ok()); }},
        {"channel lost on a failed read", false,
         [](DeviceRig& rig) {
             rig.bridge.InjectFault(sim::BridgeFault::kCorruptRecord, 1);
             (void)rig.enclave.SetPowerState(0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceRig rig(0x1581);
        rig.CreateCalibrated();
        ASSERT_EQ(rig.Touch(kPurposeVerify, MakeImpression(MakeMasterFinger(5001), 0)), e2e::kCaptureTaken);
        if (c.accepted_first) {
            uint32_t accepted = ~0u;
            ASSERT_TRUE(rig.enclave.Accept(&accepted).ok());
            ASSERT_EQ(accepted, 0u);
        }
        c.channel_change(rig);
        uint32_t accepted = ~0u;
        EXPECT_EQ(rig.enclave.Accept(&accepted).answer, 0u);
        EXPECT_EQ(rig.enclave.VerifyBegin({}, {}).answer, 0u);
    }
}

TEST(HostileHost, TheCreationLineNamesNoEnclaveAddress) {
    DeviceRig rig(0x1581);
    rig.Create();
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<void*>(g_pDevice));
    std::string line;
    for (const std::string& l : rig.Log()) {
        if (l.find("CSGXDevice = ") != std::string::npos) line = l;
    }
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.find(address + 2), std::string::npos) << line;
}

}  // namespace
