// The image log's state, hooks and lifecycle: off after construction and
// after every reset, whatever was switched on before.
#include "security/image_log_state.h"

#include <gtest/gtest.h>
#include <mbedtls/bignum.h>
#include <mbedtls/rsa.h>

#include <cstring>

#include "platform/provisioned_settings.h"
#include "sim/system_random.h"

namespace {

// Each named mask, every bit at once and no bit at all; an off log must answer FALSE to all six.
const uint32_t kMasks[] = {DUMP_GET_IMAGE, DUMP_BOOT_RAW, DUMP_BOOT_IMAGE, DUMP_BOOT_FAIL,
                           0xFFFFFFFFu, 0};

// Hooks that answer TRUE to anything, installed so that a reset can be seen putting the off hooks
// back.
BOOL AnswerOne(uint32_t) { return TRUE; }
BOOL DumpOne(const char16_t*, const uint8_t*, uint32_t, uint32_t) { return TRUE; }

using sim::SystemRandom;

// A real key descriptor, so that LeakSanitizer sees whether it is released.
rsa_key_descriptor* SomeKey() {
    mbedtls_rsa_context rsa;
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
    // 1024 bits, so the big-endian modulus fills the 128-byte buffer exactly; the key is generated
    // only to have a real modulus to import.
    EXPECT_EQ(mbedtls_rsa_gen_key(&rsa, SystemRandom, nullptr, 1024, 65537), 0);
    uint8_t modulus[128];
    mbedtls_mpi_write_binary(&rsa.N, modulus, sizeof modulus);
    mbedtls_rsa_free(&rsa);
    // 65537 as three big-endian bytes, the exponent the key was generated with.
    const uint8_t exponent[3] = {1, 0, 1};
    rsa_key_descriptor* d = nullptr;
    // The import answers 1 on success; its size output is not wanted here. The descriptor is left
    // for the log under test to free.
    EXPECT_EQ(rsa_import_public_key(128, 3, exponent, modulus, &d, nullptr), 1);
    return d;
}

class ImageLogState : public ::testing::Test {
protected:
    // IsDumpEnabled and DumpImage are globals that outlive each CImageLog, so they are set back to
    // the off functions whatever a test installed.
    void TearDown() override {
        IsDumpEnabled = NoDumpEnabled;
        DumpImage = NoDumpImage;
    }
};

TEST_F(ImageLogState, ConstructionLeavesTheLogOffWithTheFirstKeyAsSigner) {
    CImageLog log;
    for (uint32_t mask : kMasks) EXPECT_EQ(IsDumpEnabled(mask), FALSE) << mask;
    const uint8_t pixels[70 * 57] = {};
    EXPECT_EQ(DumpImage(DUMP_NAME_GET_IMAGE, pixels, 70, 57), FALSE);
    // Construction zeroes the flags, handle and descriptor but points the signer at the first
    // provisioned key, which a reset later drops.
    EXPECT_EQ(image_log_state.dump_flags, 0u);
    EXPECT_EQ(image_log_state.device_handle, 0u);
    EXPECT_EQ(image_log_state.accept.descriptor, nullptr);
    EXPECT_EQ(image_log_state.accept.signer_public_key, provisioned().dump_auth_public_key_1);
}

TEST_F(ImageLogState, ResetSwitchesEverythingOffAndDropsTheSigner) {
    CImageLog log;
    // As if an exchange had switched dumps on.
    IsDumpEnabled = AnswerOne;
    DumpImage = DumpOne;
    // Each field an exchange could set gets a non-zero value, so every check after Reset shows
    // that field was cleared.
    image_log_state.dump_flags = 0xFFFFFFFFu;
    image_log_state.device_handle = 77;
    image_log_state.accept.descriptor = SomeKey();
    image_log_state.accept.descriptor_size = 24;
    std::memset(image_log_state.accept.key_tag, 'R', 16);

    EXPECT_EQ(log.Reset(), TRUE);
    for (uint32_t mask : kMasks) EXPECT_EQ(IsDumpEnabled(mask), FALSE) << mask;
    EXPECT_EQ(DumpImage(DUMP_NAME_BOOT_RAW, nullptr, 70, 57), FALSE);
    EXPECT_EQ(image_log_state.accept.signer_public_key, nullptr);
    EXPECT_EQ(image_log_state.accept.descriptor, nullptr);
    EXPECT_EQ(image_log_state.accept.descriptor_size, 0u);
    EXPECT_EQ(image_log_state.dump_flags, 0u);
    EXPECT_EQ(image_log_state.device_handle, 0u);
    // The tag was filled with 'R'; a zero first byte shows it was wiped.
    EXPECT_EQ(image_log_state.accept.key_tag[0], 0);
    // A second reset has nothing to free and still answers 1.
    EXPECT_EQ(log.Reset(), TRUE);
}

TEST_F(ImageLogState, DestructionFreesTheKeyAndClearsTheState) {
    {
        CImageLog log;
        image_log_state.dump_flags = 5;
        // A real descriptor, so LeakSanitizer reports it if leaving the scope does not free it.
        image_log_state.accept.descriptor = SomeKey();
        image_log_state.accept.descriptor_size = 24;
    }
    EXPECT_EQ(image_log_state.accept.descriptor, nullptr);
    EXPECT_EQ(image_log_state.accept.signer_public_key, nullptr);
    EXPECT_EQ(image_log_state.dump_flags, 0u);
}

}  // namespace
