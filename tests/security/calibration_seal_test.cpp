// The seal of the calibration set: read back by an independent route (the
// seal key from the key request, SP 800-108 and AES-GCM done here with mbed
// TLS directly), opened only when every byte is as sealed, by this signer
// on this platform, and made with a key of its own each time.
#include "security/calibration_seal.h"

#include <gtest/gtest.h>
#include <mbedtls/gcm.h>
#include <mbedtls/md.h>

#include <cstring>

#include "platform/sgx_key.h"
#include "tests/support/test_support.h"

namespace {

using test::Bytes;

constexpr uint32_t kClearSize = 48;
constexpr uint32_t kSecretSize = 7980;

struct Sealed {
    Bytes clear;
    Bytes secret;
    Bytes enciphered;
    Bytes seal;
};

Bytes Pattern(size_t n, uint8_t step) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * step + (i >> 8));
    return bytes;
}

Sealed SealPattern() {
    Sealed s{Pattern(kClearSize, 3), Pattern(kSecretSize, 7), Bytes(kSecretSize), Bytes(CALIBRATION_SEAL_SIZE)};
    EXPECT_TRUE(calibration_seal(s.clear.data(), kClearSize, s.secret.data(), kSecretSize, s.enciphered.data(),
                                 s.seal.data()));
    return s;
}

bool Open(const Sealed& s, Bytes* secret) {
    secret->assign(kSecretSize, 0xEE);
    return calibration_open(s.clear.data(), kClearSize, s.enciphered.data(), kSecretSize, s.seal.data(),
                            secret->data());
}

// The set's key as its description gives it: the signer's seal key for the
// seal's key identifier (security versions 0, sealing's masks), then
// HMAC-SHA256 over [1] || "CalibrationSet" || 0x00 || [128], cut to 16 bytes.
Bytes IndependentKey(const uint8_t* key_id) {
    sgx_key_request_t request;
    std::memset(&request, 0, sizeof request);
    request.key_name = 4;    // seal key
    request.key_policy = 2;  // MRSIGNER
    request.attribute_mask.flags = 0xFF0000000000000Bull;
    request.misc_mask = 0xF0000000u;
    std::memcpy(request.key_id, key_id, 32);
    sgx_key_128bit_t seal_key;
    EXPECT_EQ(sgx_get_key(&request, &seal_key), SGX_SUCCESS);
    const char label[] = "CalibrationSet";
    Bytes input = {0, 0, 0, 1};
    input.insert(input.end(), label, label + std::strlen(label));
    input.insert(input.end(), {0, 0, 0, 0, 128});
    Bytes mac(32);
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), seal_key, sizeof seal_key, input.data(),
                    input.size(), mac.data());
    return Bytes(mac.begin(), mac.begin() + 16);
}

class CalibrationSeal : public ::testing::Test {
protected:
    void TearDown() override { sgx_sim_reset_identity(); }
};

TEST_F(CalibrationSeal, ReadsBackByAnIndependentRoute) {
    const Sealed s = SealPattern();
    const Bytes key = IndependentKey(s.seal.data());
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    ASSERT_EQ(mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key.data(), 128), 0);
    const uint8_t nonce[12] = {};
    Bytes secret(kSecretSize);
    EXPECT_EQ(mbedtls_gcm_auth_decrypt(&gcm, kSecretSize, nonce, sizeof nonce, s.clear.data(), kClearSize,
                                       s.seal.data() + CALIBRATION_SEAL_NONCE_SIZE, CALIBRATION_SEAL_TAG_SIZE,
                                       s.enciphered.data(), secret.data()),
              0);
    mbedtls_gcm_free(&gcm);
    EXPECT_EQ(secret, s.secret);

    Bytes opened;
    EXPECT_TRUE(Open(s, &opened));
    EXPECT_EQ(opened, s.secret);
}

TEST_F(CalibrationSeal, AnyChangedByteKeepsItShut) {
    const Sealed s = SealPattern();
    struct Change {
        const char* part;
        Bytes Sealed::*bytes;
        size_t at;
    };
    const Change changes[] = {
        {"clear, first byte", &Sealed::clear, 0},
        {"clear, a word's high byte", &Sealed::clear, 3},
        {"clear, last byte", &Sealed::clear, kClearSize - 1},
        {"enciphered, first byte", &Sealed::enciphered, 0},
        {"enciphered, second frame", &Sealed::enciphered, kSecretSize / 2},
        {"enciphered, last byte", &Sealed::enciphered, kSecretSize - 1},
        {"nonce", &Sealed::seal, 0},
        {"nonce, last byte", &Sealed::seal, CALIBRATION_SEAL_NONCE_SIZE - 1},
        {"tag", &Sealed::seal, CALIBRATION_SEAL_NONCE_SIZE},
        {"tag, last byte", &Sealed::seal, CALIBRATION_SEAL_SIZE - 1},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.part);
        Sealed altered = s;
        (altered.*change.bytes)[change.at] ^= 0x01;
        Bytes opened;
        EXPECT_FALSE(Open(altered, &opened));
        EXPECT_EQ(opened, Bytes(kSecretSize, 0));
    }
    // The two halves of the enciphered text swapped (the frames' entries
    // exchanged on the host).
    Sealed swapped = s;
    std::swap_ranges(swapped.enciphered.begin(), swapped.enciphered.begin() + kSecretSize / 2,
                     swapped.enciphered.begin() + kSecretSize / 2);
    Bytes opened;
    EXPECT_FALSE(Open(swapped, &opened));
}

TEST_F(CalibrationSeal, OpensOnlyForTheSignerAndPlatformThatSealed) {
    uint8_t secret[32];
    std::memset(secret, 0x3C, sizeof secret);
    sgx_sim_set_platform_secret(secret);
    const Sealed s = SealPattern();
    Bytes opened;
    EXPECT_TRUE(Open(s, &opened));

    secret[0] ^= 1;
    sgx_sim_set_platform_secret(secret);
    EXPECT_FALSE(Open(s, &opened));
    secret[0] ^= 1;
    sgx_sim_set_platform_secret(secret);
    uint8_t signer[SGX_HASH_SIZE];
    std::memset(signer, 0x77, sizeof signer);
    sgx_sim_set_signer(signer);
    EXPECT_FALSE(Open(s, &opened));
}

TEST_F(CalibrationSeal, EverySealHasAKeyOfItsOwn) {
    const Sealed first = SealPattern();
    const Sealed second = SealPattern();
    EXPECT_NE(Bytes(first.seal.begin(), first.seal.begin() + CALIBRATION_SEAL_NONCE_SIZE),
              Bytes(second.seal.begin(), second.seal.begin() + CALIBRATION_SEAL_NONCE_SIZE));
    EXPECT_NE(first.enciphered, second.enciphered);
    // The enciphered frames tell nothing of the frames: no more bytes in
    // place than chance gives.
    size_t same = 0;
    for (size_t i = 0; i < kSecretSize; ++i) same += first.enciphered[i] == first.secret[i];
    EXPECT_LT(same, kSecretSize / 64);
}

}  // namespace
