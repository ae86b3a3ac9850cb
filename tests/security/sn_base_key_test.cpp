// The SNBase key: the seal key of this signer on this platform through the
// SP 800-108 step, the same in every run, another on another platform or
// for another signer.
#include "security/sn_base_key.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/sgx_key.h"
#include "tests/security/exchange_test_support.h"
#include "tests/support/test_support.h"

namespace {

using test::Bytes;

Bytes SnBase() {
    Bytes key(32);
    EXPECT_EQ(derive_sn_base_key(key.data(), 32), 1);
    return key;
}

class SnBaseKey : public ::testing::Test {
protected:
    void TearDown() override { sgx_sim_reset_identity(); }
};

TEST_F(SnBaseKey, IsTheSignerBoundSealKeyThroughTheKdf) {
    EXPECT_EQ(test::ToHex(SnBase()), test::ToHex(test::IndependentSnBase()));
    EXPECT_EQ(SnBase(), SnBase());
}

TEST_F(SnBaseKey, BelongsToOnePlatformAndOneSigner) {
    uint8_t secret[32];
    std::memset(secret, 0xA5, sizeof secret);
    sgx_sim_set_platform_secret(secret);
    const Bytes here = SnBase();

    secret[31] ^= 1;
    sgx_sim_set_platform_secret(secret);
    EXPECT_NE(SnBase(), here);

    secret[31] ^= 1;
    sgx_sim_set_platform_secret(secret);
    EXPECT_EQ(SnBase(), here);

    uint8_t signer[32];
    std::memset(signer, 0x3C, sizeof signer);
    sgx_sim_set_signer(signer);
    EXPECT_NE(SnBase(), here);
}

}  // namespace
