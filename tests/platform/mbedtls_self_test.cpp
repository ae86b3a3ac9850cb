// mbed TLS's own known-answer self-tests of AES (ECB, CBC, CTR and the other
// modes, 128-, 192- and 256-bit keys) and GCM (McGrew and Viega's published test
// cases, one-shot and in two updates, both ways), run against the platform's
// AES and GCM that the library takes through its alternative-implementation
// options. Each self-test prints the cases it passes. (The AES one notes a
// "built-in implementation": it names only the option that would replace the
// whole module, where ours replace its key schedules and blocks.)
#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/gcm.h>

namespace {

constexpr int kVerbose = 1;

TEST(MbedTlsSelfTest, AesOnTheProcessorsInstructions) { EXPECT_EQ(mbedtls_aes_self_test(kVerbose), 0); }

TEST(MbedTlsSelfTest, GcmWithCarryLessMultiplication) { EXPECT_EQ(mbedtls_gcm_self_test(kVerbose), 0); }

}  // namespace
