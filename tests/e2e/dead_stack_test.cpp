// No key in the enclave's dead stack: after every ecall of a device's life
// (made, calibrated, a finger enrolled, a duplicate refused, a key bound, a
// verification, finalised, destroyed, then made again from the stored
// calibration set and destroyed), the stack below the frame that made the
// ecall holds none of the keys the enclave held: the TLS channel's record
// and MAC keys, its PRF secrets and both AES schedules of each record key,
// the pre-shared key, the seal and calibration-set keys and the platform
// keys they come from, the algorithm's record keys, the dump keys, and the
// GHASH key of every AES key. The control leaves a copy of each TLS
// decryption schedule in a stack buffer and is found.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "enclave/enclave_interface.h"
#include "platform/provisioned_settings.h"
#include "tests/e2e/dead_stack.h"
#include "tests/e2e/device_rig.h"

namespace {

using e2e::Bytes;
using e2e::DeviceRig;
using sim::fingers::MakeImpression;
using sim::fingers::MakeMasterFinger;

using e2e::kPurposeVerify;
using e2e::kPurposeEnroll;
using e2e::kClearImageAndSample;
constexpr int kTls12 = 3;

// Every ecall the life below makes.
constexpr uint32_t kLifeEcalls[] = {
    ECALL_SGX_DEVICE_CREATE,     ECALL_SGX_DEVICE_DESTROY,    ECALL_SGX_DEVICE_INFO,   ECALL_SGX_CLEAR_DATA,
    ECALL_SGX_INIT_DEVICE,       ECALL_SGX_FINALIZE_DEVICE,   ECALL_SGX_GET_IMAGE,     ECALL_SGX_WAIT_FINGER_REMOVE,
    ECALL_SGX_ACCEPT,            ECALL_SGX_VERIFY_BIND_KEY,   ECALL_SGX_VERIFY_BEGIN,  ECALL_SGX_VERIFY_SAMPLE,
    ECALL_SGX_VERIFY_FINISH,     ECALL_SGX_ENROLL_BEGIN,      ECALL_SGX_ENROLL_UPDATE, ECALL_SGX_ENROLL_CHECK,
    ECALL_SGX_ENROLL_COMMIT,     ECALL_SGX_ENROLL_DISCARD,
};

sim::BridgeOptions WithTls(int minor) {
    sim::BridgeOptions options;
    options.tls_min_minor = minor;
    options.tls_max_minor = minor;
    return options;
}

std::string Listed(const std::vector<dead_stack::Finding>& findings) {
    std::string text;
    for (const dead_stack::Finding& f : findings) text += "\n  " + f.Describe();
    return text;
}

class DeadStack : public ::testing::Test {
protected:
    void SetUp() override {
        if (!dead_stack::kSupported) {
            GTEST_SKIP() << "AddressSanitizer keeps locals in fake stacks and does not follow a switch of "
                            "stacks: the enclave's stack is not what an uninstrumented build leaves";
        }
        ASSERT_TRUE(provisioned_settings_load());
        dead_stack::Reset();
        WatchProvisionedKeys();
        dead_stack::Arm(true);
    }
    void TearDown() override {
        dead_stack::Arm(false);
        dead_stack::LeaveDecryptionSchedulesInStack(false);
        dead_stack::Reset();
    }

    static void WatchProvisionedKeys() {
        const provisioned_settings& p = provisioned();
        using dead_stack::KeyKind;
        struct Key {
            const char* name;
            const uint8_t* bytes;
            size_t length;
            KeyKind kind;
        };
        const Key keys[] = {
            {"the TLS pre-shared key", p.tls_psk, sizeof p.tls_psk, KeyKind::kSecret},
            {"the feature-record key", p.record_feature_key, sizeof p.record_feature_key, KeyKind::kAes},
            {"the template-record key", p.record_template_key, sizeof p.record_template_key, KeyKind::kAes},
            {"the decision-data key", p.decision_data_key, sizeof p.decision_data_key, KeyKind::kAes},
            {"the dump header key", p.dump_header_key, sizeof p.dump_header_key, KeyKind::kAes},
            {"the dump key-material key", p.dump_key_material_key, sizeof p.dump_key_material_key, KeyKind::kAes},
        };
        for (const Key& k : keys) ASSERT_TRUE(dead_stack::WatchKey(k.name, k.bytes, k.length, k.kind)) << k.name;
    }

    // A device's whole life, then a second device that loads the calibration
    // set the first one stored.
    static void Life(DeviceRig& rig) {
        const sim::fingers::MasterFinger finger = MakeMasterFinger(3001);
        rig.CreateCalibrated();
        const Bytes sealed_template = rig.Enroll(finger, Bytes({'o', 'w', 'n', 'e', 'r'}));
        ASSERT_GT(sealed_template.size(), e2e::kSealedHeaderSize);

        uint32_t size = 0;
        ASSERT_TRUE(rig.enclave.EnrollBegin(0, &size).ok());
        uint32_t step = 0;
        for (uint32_t touch = 40; touch < 80 && step != e2e::kEnrollComplete; ++touch) {
            if (rig.TouchAndAccept(kPurposeEnroll, MakeImpression(finger, touch)) == 0) {
                ASSERT_TRUE(rig.enclave.EnrollUpdate(&step).ok());
            }
        }
        uint32_t check = 0;
        ASSERT_TRUE(rig.enclave.EnrollCheck(sealed_template, &check).ok());
        ASSERT_EQ(check, e2e::kDuplicateFound);
        ASSERT_TRUE(rig.enclave.EnrollDiscard().ok());

        const Bytes sealed_key = e2e::BindKey(rig, Bytes({'r', 'e', 'l', 'y', 'i', 'n', 'g', ' ', 'k', 'e', 'y'}));
        ASSERT_EQ(rig.TouchAndAccept(kPurposeVerify, MakeImpression(finger, 100)), 0u);
        ASSERT_TRUE(rig.enclave.VerifyBegin(Bytes(32, 0x5C), sealed_key).ok());
        uint32_t result = ~0u;
        ASSERT_TRUE(rig.enclave.VerifySample(sealed_template, &result).ok());
        ASSERT_EQ(result, e2e::kMatch);
        sim::HostBuffer value(32);
        const uint32_t room = e2e::SealedTemplateRoom(rig);
        sim::HostBuffer updated(room);
        size = room;
        ASSERT_TRUE(rig.enclave.VerifyFinish(value.address(), updated.address(), &size).ok());

        ASSERT_TRUE(rig.enclave.ClearData(kClearImageAndSample).ok());
        ASSERT_TRUE(rig.enclave.FinalizeDevice().ok());
        ASSERT_TRUE(rig.enclave.DeviceDestroy().ok());

        rig.Create();
        ASSERT_EQ(rig.Init(), 1u) << "the stored calibration set did not load";
        ASSERT_TRUE(rig.enclave.DeviceDestroy().ok());
    }
};

class DeadStackByTls : public DeadStack, public ::testing::WithParamInterface<int> {};

TEST_P(DeadStackByTls, NoKeyIsLeftBelowTheCallerAfterAnyEcallOfADeviceLife) {
    DeviceRig rig(0x1581, WithTls(GetParam()));
    Life(rig);
    dead_stack::Arm(false);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(rig.bridge.tls_minor_version(), GetParam());

    // The scan saw every ecall of the life and learned every kind of key.
    const std::vector<uint32_t>& scanned = dead_stack::EcallsScanned();
    for (uint32_t ecall : kLifeEcalls) {
        EXPECT_NE(std::find(scanned.begin(), scanned.end(), ecall), scanned.end()) << "ecall " << ecall;
    }
    EXPECT_FALSE(dead_stack::KeysLost());
    EXPECT_GE(dead_stack::KeysWatched("TLS record key"), 4u);  // two channels, two directions each
    EXPECT_GE(dead_stack::KeysWatched("HMAC key"), 4u);        // MAC keys and PRF secrets
    // A sealed blob's GCM key is the platform's seal key, learned as such;
    // a calibration set's is derived from one.
    EXPECT_GE(dead_stack::KeysWatched("platform key"), 4u);
    EXPECT_GE(dead_stack::KeysWatched("GCM key"), 1u);
    EXPECT_GT(dead_stack::DeepestUse(), 4096u);

    EXPECT_TRUE(dead_stack::Findings().empty())
        << dead_stack::Findings().size() << " keys in the dead stack:" << Listed(dead_stack::Findings());
}

INSTANTIATE_TEST_SUITE_P(TlsVersions, DeadStackByTls, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Tls1" + std::to_string(info.param - 1);
                         });

// The control: a schedule left in a stack buffer by the enclave's thread is
// found, as the round keys of a TLS record key's decryption schedule, after
// the ecall that set the channel up.
TEST_F(DeadStack, ADecryptionScheduleLeftInAStackBufferIsFound) {
    DeviceRig rig(0x1581, WithTls(kTls12));
    dead_stack::LeaveDecryptionSchedulesInStack(true);
    rig.CreateCalibrated();
    ASSERT_TRUE(rig.enclave.DeviceDestroy().ok());
    dead_stack::Arm(false);
    ASSERT_FALSE(HasFatalFailure());

    const std::vector<dead_stack::Finding>& findings = dead_stack::Findings();
    const auto left = std::find_if(findings.begin(), findings.end(), [](const dead_stack::Finding& f) {
        return f.ecall == ECALL_SGX_INIT_DEVICE && f.what.find("TLS record key") == 0 &&
               f.what.find("decryption round key 0 (schedule words)") != std::string::npos;
    });
    EXPECT_NE(left, findings.end()) << "found:" << Listed(findings);
    // Every one of the copy's eleven round keys (the last is the key itself,
    // watched as encryption round key 0).
    EXPECT_GE(std::count_if(findings.begin(), findings.end(),
                            [](const dead_stack::Finding& f) {
                                return f.ecall == ECALL_SGX_INIT_DEVICE && f.what.find("TLS record key") == 0;
                            }),
              11);
}

}  // namespace
