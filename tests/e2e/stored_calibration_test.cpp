// The calibration set the device keeps on the host, as a hostile host
// treats it: a background planted to draw a finger onto an empty sensor,
// any byte of the stored set altered, entries missing or stored by an
// earlier enclave, and calibrations called while a finger touches the
// sensor in part. Through the ecalls and the host's named data alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "UMDF/UMDFSource/YV9XX/karo_fp_state.h"
#include "platform/provisioned_settings.h"
#include "sim/relying_party.h"
#include "tests/e2e/device_rig.h"

namespace {

using e2e::Bytes;
using e2e::DeviceRig;
using sim::fingers::MakeImpression;
using sim::fingers::MakeMasterFinger;

using e2e::kPurposeVerify;
constexpr uint32_t kFrameSize = 3990;
constexpr uint32_t kWidth = 70;
// The sensor's contact signal per grey level of an impression below white
// (sim::SensorOptions::finger_signal): what a finger adds to the background.
constexpr double kFingerSignal = 0.5;

// The fourteen names a host driver has always stored, and the seal's.
const std::u16string kByteNames[] = {u"sensor_gain", u"sensor_vref_sel", u"sensor_dc_p",     u"sensor_dc_c",
                                     u"detect_gain", u"detect_vref_sel", u"detect_dc_p",     u"detect_dc_c",
                                     u"detect_dc_f_g", u"detect_mean",   u"detect_thh",      u"detect_thl"};
const std::u16string kBackground = u"vdm_bk";
const std::u16string kBadPixels = u"bad_pixel";
const std::u16string kSeal = u"calibration_seal";

std::vector<std::u16string> StoredNames() {
    std::vector<std::u16string> names(std::begin(kByteNames), std::end(kByteNames));
    names.insert(names.end(), {kBackground, kBadPixels, kSeal});
    return names;
}

std::string Narrow(const std::u16string& name) { return std::string(name.begin(), name.end()); }

bool Logged(const DeviceRig& rig, const std::string& text) {
    const std::vector<std::string> log = rig.Log();
    return std::any_of(log.begin(), log.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// The impression with only columns [first, end) in contact.
sim::GrayImage PartOf(const sim::GrayImage& impression, uint32_t first, uint32_t end) {
    sim::GrayImage part = impression;
    for (uint32_t i = 0; i < part.pixels.size(); ++i) {
        if (i % kWidth < first || i % kWidth >= end) part.pixels[i] = 255;
    }
    return part;
}

class StoredCalibration : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(provisioned_settings_load());
        rig_.CreateCalibrated();
        for (const std::u16string& name : StoredNames()) {
            Bytes value;
            if (rig_.HostData(name, &value)) stored_.emplace_back(name, value);
        }
    }
    void PutBackTheStoredSet() {
        for (const auto& entry : stored_) rig_.host.SetData(e2e::kDevice, entry.first, entry.second);
    }
    Bytes Stored(const std::u16string& name) const {
        for (const auto& entry : stored_)
            if (entry.first == name) return entry.second;
        return {};
    }
    // A new device object with what the host now holds: the calibrated flag.
    uint32_t NewDevice() {
        EXPECT_TRUE(rig_.enclave.DeviceDestroy().ok());
        rig_.Create();
        return rig_.Init();
    }

    DeviceRig rig_{0x1581};
    std::vector<std::pair<std::u16string, Bytes>> stored_;
};

// The attack: Alice enrolled, the relying party's key bound; the host writes
// "vdm_bk" := stored background minus what her finger (a latent print of it)
// adds, and initialises again. Before, the device loaded it into the
// sensor's VDM memory, and with nobody touching the sensor every frame
// showed her finger: a capture, an accepted sample, a match and the relying
// party's value.
TEST_F(StoredCalibration, APlantedBackgroundGetsNoFingerOntoAnEmptySensor) {
    const sim::fingers::MasterFinger alice = MakeMasterFinger(2001);
    const Bytes identity = {'a', 'l', 'i', 'c', 'e'};
    const Bytes template_alice = rig_.Enroll(alice, identity);
    const Bytes key = {'r', 'e', 'l', 'y', 'i', 'n', 'g', ' ', 'p', 'a', 'r', 't', 'y'};
    const Bytes sealed_key = e2e::BindKey(rig_, key);
    const Bytes secure_id(32, 0x42);
    const Bytes value_for_alice = sim::ExpectedAuthValue(key, secure_id, identity);

    const sim::GrayImage latent = MakeImpression(alice, 100);
    Bytes planted = Stored(kBackground);
    ASSERT_EQ(planted.size(), kFrameSize);
    for (uint32_t i = 0; i < kFrameSize; ++i) {
        const double v = planted[i] - kFingerSignal * (255 - latent.pixels[i]);
        planted[i] = static_cast<uint8_t>(std::clamp(v + 0.5, 0.0, 255.0));
    }
    rig_.host.SetData(e2e::kDevice, kBackground, planted);
    ASSERT_TRUE(rig_.enclave.FinalizeDevice().ok());
    EXPECT_EQ(rig_.Init(), 0u);
    EXPECT_TRUE(Logged(rig_, "stored calibration fails its seal"));

    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        uint32_t quality = 0;
        uint32_t captured = 0;
        ASSERT_TRUE(rig_.enclave.GetImage(kPurposeVerify, &quality, e2e::kCaptureTimeoutMs, &captured).ok());
        if (captured != e2e::kCaptureTaken) continue;
        uint32_t accepted = ~0u;
        if (!rig_.enclave.Accept(&accepted).ok() || accepted != 0) continue;
        ASSERT_TRUE(rig_.enclave.VerifyBegin(secure_id, sealed_key).ok());
        uint32_t match = ~0u;
        ASSERT_TRUE(rig_.enclave.VerifySample(template_alice, &match).ok());
        EXPECT_NE(match, e2e::kMatch);
        sim::HostBuffer value(32);
        sim::HostBuffer updated(e2e::SealedTemplateRoom(rig_));
        uint32_t size = static_cast<uint32_t>(updated.size());
        if (rig_.enclave.VerifyFinish(value.address(), updated.address(), &size).ok()) {
            EXPECT_NE(value.bytes(32), value_for_alice);
        } else {
            EXPECT_TRUE(rig_.enclave.VerifyDiscard().ok());
        }
    }
}

// Any byte of any of the fifteen entries altered (a word's low or high
// byte, a frame's first, middle or last byte, the seal's): the set is not
// loaded at all, and the device says why. The device is made anew for each,
// so that the frames start wiped: they stay so, and no one-byte field takes
// the altered value.
TEST_F(StoredCalibration, AnyAlteredByteOfTheStoredSetIsNotLoaded) {
    // What a new device's one-byte fields hold when nothing is loaded: its
    // constructor's gain and what the last load left.
    calibration_data_t unloaded = calibration_data;
    unloaded.sensor_gain = SENSOR_GAIN_START;
    for (const std::u16string& name : StoredNames()) {
        const Bytes original = Stored(name);
        ASSERT_FALSE(original.empty()) << Narrow(name);
        const size_t last = original.size() - 1;
        for (const size_t at : {size_t{0}, original.size() / 2, last}) {
            SCOPED_TRACE(Narrow(name) + " byte " + std::to_string(at));
            PutBackTheStoredSet();
            Bytes altered = original;
            altered[at] ^= 0x01;
            rig_.host.SetData(e2e::kDevice, name, altered);
            EXPECT_EQ(NewDevice(), 0u);
            EXPECT_TRUE(Logged(rig_, "stored calibration fails its seal"));
            EXPECT_TRUE(std::all_of(calibration_data.vdm_bk, calibration_data.vdm_bk + kFrameSize,
                                    [](uint8_t b) { return b == 0; }));
            EXPECT_TRUE(std::all_of(calibration_data.bad_pixel, calibration_data.bad_pixel + kFrameSize,
                                    [](uint8_t b) { return b == 0; }));
            EXPECT_EQ(std::memcmp(&calibration_data.sensor_gain, &unloaded.sensor_gain, 12), 0);
        }
    }
    // The set as it was stored loads again.
    PutBackTheStoredSet();
    EXPECT_EQ(NewDevice(), 1u);
}

// A host that deletes an entry, or keeps a set an earlier enclave stored
// (the fourteen entries in the clear, no seal), gets an uncalibrated device
// that says why; calibrating once more makes a set that loads.
TEST_F(StoredCalibration, AMissingEntryOrASetStoredBeforeSealsIsNotLoaded) {
    for (const std::u16string& name : {kBackground, kSeal, kByteNames[0]}) {
        SCOPED_TRACE(Narrow(name));
        PutBackTheStoredSet();
        rig_.host.EraseData(e2e::kDevice, name);
        EXPECT_EQ(NewDevice(), 0u);
        EXPECT_TRUE(Logged(rig_, "stored calibration incomplete or unsealed"));
    }

    // The set in the clear, as the sensor holds it.
    PutBackTheStoredSet();
    rig_.host.EraseData(e2e::kDevice, kSeal);
    rig_.host.SetData(e2e::kDevice, kBackground, rig_.sensor.vdm());
    rig_.host.SetData(e2e::kDevice, kBadPixels, Bytes(kFrameSize, 0));
    EXPECT_EQ(NewDevice(), 0u);
    EXPECT_TRUE(std::all_of(calibration_data.vdm_bk, calibration_data.vdm_bk + kFrameSize,
                            [](uint8_t b) { return b == 0; }));
    uint32_t calibrated = 0;
    ASSERT_TRUE(rig_.enclave.Calibration(&calibrated).ok());
    EXPECT_EQ(calibrated, 1u);
    EXPECT_EQ(NewDevice(), 1u);
}

// While a finger lands and lifts, each half of the sensor in contact in
// turn, the host calls for a calibration twice. Before, both were taken and
// each stored background, in the clear, held one half of the finger. Now
// both are refused and the host keeps the set it had, whose background
// tells nothing of what lay on the sensor; nor does a set made of two
// sealed sets load.
TEST_F(StoredCalibration, TwoCalibrationsDuringOneTouchGiveTheHostNothing) {
    const sim::GrayImage impression = MakeImpression(MakeMasterFinger(2004), 0);
    for (const auto& half : {std::pair<uint32_t, uint32_t>{0, 35}, {35, 70}}) {
        rig_.sensor.PlaceFinger(PartOf(impression, half.first, half.second));
        uint32_t calibrated = 0xFF;
        EXPECT_FALSE(rig_.enclave.Calibration(&calibrated).ok());
        EXPECT_EQ(calibrated, 0u);
    }
    rig_.sensor.LiftFinger();
    for (const auto& entry : stored_) {
        Bytes now;
        ASSERT_TRUE(rig_.HostData(entry.first, &now));
        EXPECT_EQ(now, entry.second) << Narrow(entry.first);
    }
    const Bytes background = Stored(kBackground);
    const Bytes& vdm = rig_.sensor.vdm();
    size_t same = 0;
    for (uint32_t i = 0; i < kFrameSize; ++i) same += background[i] == vdm[i];
    EXPECT_LT(same, kFrameSize / 64);

    // A second clean calibration, and its frames under the first one's seal.
    uint32_t calibrated = 0;
    ASSERT_TRUE(rig_.enclave.Calibration(&calibrated).ok());
    rig_.host.SetData(e2e::kDevice, kSeal, Stored(kSeal));
    EXPECT_EQ(NewDevice(), 0u);
}

}  // namespace
