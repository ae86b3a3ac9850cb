// The main road through the ecalls alone: a finger enrolled in 16 touches,
// the duplicate check, the sealed template committed, and verifications of
// the same finger (a match and an authentication value equal to one made
// here with mbed TLS) and of another (no match, no value), the updated
// template carried into the next verification, the quality check,
// finalisation in the middle of an enrolment, the boot-scan capture and an
// image dump read back with the dump tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "enclave/enclave_interface.h"
#include "platform/provisioned_settings.h"
#include "sim/outside_settings.h"
#include "sim/relying_party.h"
#include "tests/e2e/device_rig.h"
#include "tests/support/test_support.h"
#include "tools/dump/dump_record.h"
#include "tools/dump/exchange.h"
#include "tools/dump/host_key.h"

namespace {

using e2e::Bytes;
using e2e::DeviceRig;
using sim::fingers::MakeImpression;
using sim::fingers::MakeMasterFinger;
using test::Sha256;

using e2e::kPurposeVerify;
using e2e::kPurposeEnroll;
using e2e::kPurposeBootScan;

struct Verification {
    uint32_t result = ~0u;     // of the last template tried
    bool finished = false;     // VerifyFinish answered 1
    Bytes value;               // the 32 bytes at the value address
    Bytes updated;             // an updated template handed back, if any
};

class EnrollVerify : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(provisioned_settings_load());
        rig_.CreateCalibrated();
    }

    // One verification of a touch of `finger` against `templates`.
    Verification Verify(const sim::fingers::MasterFinger& finger, uint32_t touch,
                        const std::vector<Bytes>& templates, const Bytes& secure_id = {},
                        const Bytes& sealed_key = {}) {
        Verification v;
        EXPECT_EQ(rig_.TouchAndAccept(kPurposeVerify, MakeImpression(finger, touch)), 0u);
        EXPECT_TRUE(rig_.enclave.VerifyBegin(secure_id, sealed_key).ok());
        for (const Bytes& sealed : templates) {
            EXPECT_TRUE(rig_.enclave.VerifySample(sealed, &v.result).ok());
            if (v.result == e2e::kMatch) break;
        }
        sim::HostBuffer value(32);
        const uint32_t room = e2e::SealedTemplateRoom(rig_);
        sim::HostBuffer updated(room);
        uint32_t size = room;
        v.finished = rig_.enclave.VerifyFinish(value.address(), updated.address(), &size).ok();
        if (v.finished) {
            v.value = value.bytes(32);
            v.updated = updated.bytes(size);
        } else {
            EXPECT_TRUE(rig_.enclave.VerifyDiscard().ok());
        }
        return v;
    }

    DeviceRig rig_{0x1581};
    const sim::fingers::MasterFinger finger_a_ = MakeMasterFinger(2001);
    const sim::fingers::MasterFinger finger_b_ = MakeMasterFinger(2002);
    const Bytes identity_a_ = Bytes({'u', 's', 'e', 'r', '-', 'a'});
    const Bytes identity_b_ = Bytes({'u', 's', 'e', 'r', '-', 'b'});
};

TEST_F(EnrollVerify, EnrolVerifyMatchAndMissWithTheAuthenticationValue) {
    const Bytes template_a = rig_.Enroll(finger_a_, identity_a_);
    ASSERT_GT(template_a.size(), e2e::kSealedHeaderSize + identity_a_.size());

    // A second enrolment of the same finger is a duplicate of the first;
    // one of another finger is not, and is committed.
    uint32_t size = 0;
    ASSERT_TRUE(rig_.enclave.EnrollBegin(0, &size).ok());
    uint32_t step = 0;
    for (uint32_t touch = 40; touch < 80 && step != e2e::kEnrollComplete; ++touch) {
        if (rig_.TouchAndAccept(kPurposeEnroll, MakeImpression(finger_a_, touch)) == 0) {
            ASSERT_TRUE(rig_.enclave.EnrollUpdate(&step).ok());
        }
    }
    ASSERT_EQ(step, e2e::kEnrollComplete);
    uint32_t check = 0;
    ASSERT_TRUE(rig_.enclave.EnrollCheck(template_a, &check).ok());
    EXPECT_EQ(check, e2e::kDuplicateFound);
    ASSERT_TRUE(rig_.enclave.EnrollDiscard().ok());
    const Bytes template_b = rig_.Enroll(finger_b_, identity_b_);
    ASSERT_FALSE(template_b.empty());

    // The same finger matches and earns the value the relying party expects.
    const Bytes key = {0x4b, 0x65, 0x79, 0x20, 0x6f, 0x66, 0x20, 0x74, 0x68, 0x65, 0x20, 0x72, 0x70};
    const Bytes sealed_key = BindKey(rig_, key);
    const Bytes secure_id(32, 0x5C);
    Verification same = Verify(finger_a_, 100, {template_b, template_a}, secure_id, sealed_key);
    EXPECT_EQ(same.result, e2e::kMatch);
    ASSERT_TRUE(same.finished);
    EXPECT_EQ(same.value, sim::ExpectedAuthValue(key, secure_id, identity_a_));

    // Another finger matches nothing and earns no value.
    Verification other = Verify(MakeMasterFinger(2003), 0, {template_a, template_b}, secure_id, sealed_key);
    EXPECT_EQ(other.result, e2e::kNoMatch);
    EXPECT_FALSE(other.finished);

    // Without key or identifier the value is SHA-256 of the identity.
    Verification plain = Verify(finger_b_, 100, {template_b});
    EXPECT_EQ(plain.result, e2e::kMatch);
    ASSERT_TRUE(plain.finished);
    EXPECT_EQ(plain.value, Sha256(identity_b_));
}

TEST_F(EnrollVerify, AnUpdatedTemplateComesBackAndServesTheNextVerification) {
    const Bytes template_a = rig_.Enroll(finger_a_, identity_a_);
    Bytes updated;
    for (uint32_t touch = 100; touch < 124 && updated.empty(); ++touch) {
        const Verification v = Verify(finger_a_, touch, {template_a});
        if (v.finished) updated = v.updated;
    }
    ASSERT_FALSE(updated.empty()) << "no verification improved the template";
    EXPECT_NE(updated, template_a);
    EXPECT_LE(updated.size(), e2e::SealedTemplateRoom(rig_));
    const Verification next = Verify(finger_a_, 130, {updated});
    EXPECT_EQ(next.result, e2e::kMatch);
    ASSERT_TRUE(next.finished);
    EXPECT_EQ(next.value, Sha256(identity_a_));  // the identity travels with the update
}

// A host that keeps the sealed template from a copy it then calls failed
// must not get the same enrolment sealed under a second identity: after
// such a commit only the same identity may commit again.
TEST_F(EnrollVerify, OneEnrolmentIsSealedUnderOneIdentityWhateverTheHostSaysOfItsCopy) {
    const Bytes admin = {'a', 'd', 'm', 'i', 'n'};
    const Bytes alice = {'a', 'l', 'i', 'c', 'e'};
    rig_.EnrollUntilComplete(finger_a_);
    const uint32_t room = e2e::SealedTemplateRoom(rig_);
    const Bytes blank(room, 0);

    sim::HostBuffer kept(room);
    uint32_t size = room;
    rig_.host.FailOcall(OCALL_COPY_TO_HOST, sim::OcallFault::kServedThenFailed,
                        rig_.host.CallCount(OCALL_COPY_TO_HOST));
    EXPECT_FALSE(rig_.enclave.EnrollCommit(admin, kept.address(), &size).ok());
    rig_.host.ClearFaults();
    ASSERT_NE(kept.bytes(room), blank) << "the lying host was handed no template";

    sim::HostBuffer other(room);
    size = room;
    EXPECT_FALSE(rig_.enclave.EnrollCommit(alice, other.address(), &size).ok());
    EXPECT_EQ(other.bytes(room), blank) << "the enrolment was sealed under a second identity";

    sim::HostBuffer again(room);
    size = room;
    ASSERT_TRUE(rig_.enclave.EnrollCommit(admin, again.address(), &size).ok());
    const uint32_t sealed_size = size;  // the kept one seals the same bytes
    size = room;
    EXPECT_FALSE(rig_.enclave.EnrollCommit(alice, other.address(), &size).ok());  // over now
    EXPECT_EQ(other.bytes(room), blank);

    // Both templates the host holds vouch for "admin" alone.
    for (const Bytes& sealed : {kept.bytes(sealed_size), again.bytes(sealed_size)}) {
        const Verification v = Verify(finger_a_, 100, {sealed});
        EXPECT_EQ(v.result, e2e::kMatch);
        EXPECT_EQ(v.value, Sha256(admin));
    }
}

TEST_F(EnrollVerify, WithTheQualityCheckOnGoodTouchesStillEnrolAndMatch) {
    rig_.host.SetData(e2e::kDevice, e2e::kQualityCheck, {0x0C, 0, 0, 0});  // verify and enrol images
    ASSERT_TRUE(rig_.enclave.FinalizeDevice().ok());
    ASSERT_EQ(rig_.Init(), 1u);
    rig_.host.ClearLog();
    const Bytes template_a = rig_.Enroll(finger_a_, identity_a_);
    const Verification v = Verify(finger_a_, 100, {template_a});
    EXPECT_EQ(v.result, e2e::kMatch);
    EXPECT_TRUE(v.finished);
}

TEST_F(EnrollVerify, FinalisingDuringAnEnrolmentEndsIt) {
    uint32_t size = 0;
    ASSERT_TRUE(rig_.enclave.EnrollBegin(0, &size).ok());
    uint32_t step = 0;
    uint32_t touch = 0;
    for (int taken = 0; taken < 3; ++taken) {
        while (rig_.TouchAndAccept(kPurposeEnroll, MakeImpression(finger_a_, touch++)) != 0) {}
        ASSERT_TRUE(rig_.enclave.EnrollUpdate(&step).ok());
        EXPECT_TRUE(step == 1 || step == 4) << step;  // accepted, or redundant and counted
    }
    while (rig_.TouchAndAccept(kPurposeEnroll, MakeImpression(finger_a_, touch++)) != 0) {}
    ASSERT_TRUE(rig_.enclave.FinalizeDevice().ok());
    ASSERT_EQ(rig_.Init(), 1u);
    // Nothing of it is left: no sample, no enrolment to discard, and a new
    // one can begin.
    EXPECT_EQ(rig_.enclave.EnrollUpdate(&step).answer, 0u);
    EXPECT_EQ(rig_.enclave.EnrollDiscard().answer, 0u);
    ASSERT_TRUE(rig_.enclave.EnrollBegin(0, &size).ok());
    ASSERT_TRUE(rig_.enclave.EnrollDiscard().ok());
}

TEST_F(EnrollVerify, TheBootScanImageIsAVerifySample) {
    const Bytes template_a = rig_.Enroll(finger_a_, identity_a_);
    // What the bridge recorded at power-on: a frame of the finger on the
    // sensor, taken with the registers of its boot-scan record.
    rig_.sensor.PlaceFinger(MakeImpression(finger_a_, 100));
    rig_.bridge.set_boot_scan_data(rig_.sensor.CleanFrame());
    rig_.sensor.LiftFinger();
    uint32_t quality = 0;
    uint32_t result = 0;
    ASSERT_TRUE(rig_.enclave.GetImage(kPurposeBootScan, &quality, 0, &result).ok());
    ASSERT_EQ(result, e2e::kCaptureTaken) << "quality " << quality;
    uint32_t accepted = ~0u;
    ASSERT_TRUE(rig_.enclave.Accept(&accepted).ok());
    ASSERT_EQ(accepted, 0u);
    ASSERT_TRUE(rig_.enclave.VerifyBegin({}, {}).ok());
    uint32_t match = ~0u;
    ASSERT_TRUE(rig_.enclave.VerifySample(template_a, &match).ok());
    EXPECT_EQ(match, e2e::kMatch);
    ASSERT_TRUE(rig_.enclave.VerifyDiscard().ok());

    // An empty sensor at boot: no image.
    rig_.bridge.set_boot_scan_data(rig_.sensor.CleanFrame());
    ASSERT_TRUE(rig_.enclave.GetImage(kPurposeBootScan, &quality, 0, &result).ok());
    EXPECT_EQ(result, 99u);
    EXPECT_EQ(rig_.enclave.Accept(&accepted).answer, 0u);
}

TEST_F(EnrollVerify, ACaptureIsDumpedForTheAuthorisedTool) {
    const dump_tool::HostKey& tool_key = e2e::SharedToolKey();
    rig_.AuthoriseDumps(tool_key, 0x01000000);
    std::string error;
    ASSERT_EQ(rig_.Touch(1, MakeImpression(finger_a_, 1)), e2e::kCaptureTaken);
    Bytes record;
    ASSERT_TRUE(rig_.HostData(u"\033:DUMP:FILE:GetImage", &record));
    dump_tool::ToolKeys keys;
    keys.settings = outside_provisioned();
    dump_tool::DumpRecord dump;
    ASSERT_TRUE(dump_tool::ReadDumpRecord(keys, tool_key, record, &dump, &error)) << error;
    dump_tool::DumpedImage image;
    ASSERT_TRUE(dump_tool::ReadImagePayload(dump.payload, &image, &error)) << error;
    EXPECT_EQ(image.width, 70u);
    EXPECT_EQ(image.height, 57u);
    ASSERT_EQ(image.pixels.size(), 3990u);
    // A finger, not a blank: the image spans a real range of grey levels.
    const auto range = std::minmax_element(image.pixels.begin(), image.pixels.end());
    EXPECT_GT(*range.second - *range.first, 100);
}

}  // namespace
