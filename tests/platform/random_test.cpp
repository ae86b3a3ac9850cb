/*
 * Tests the simulated random source behind sgx_read_rand and its test hooks: a seeded repeatable
 * stream, a failure hook that counts calls, and the system source, plus sgx_sim_hardware_rand,
 * which ignores both hooks. A test may leave a hook set, so the fixture's TearDown switches back
 * to the system source after every test.
 */
#include "platform/sgx_random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

class RandomSource : public ::testing::Test {
protected:
    void TearDown() override { sgx_sim_rand_use_system(); }
};

std::vector<uint8_t> Read(size_t n) {
    // Zero-filled first so a failed read still gives n bytes to compare; EXPECT rather than ASSERT
    // lets the test go on after a bad status.
    std::vector<uint8_t> out(n, 0);
    EXPECT_EQ(sgx_read_rand(out.data(), n), SGX_SUCCESS);
    return out;
}

TEST_F(RandomSource, SeededSourceRepeatsItsStreamExactly) {
    sgx_sim_rand_use_seed(7);
    const auto first = Read(37);
    sgx_sim_rand_use_seed(7);
    const auto again = Read(37);
    EXPECT_EQ(first, again);
    // SplitMix64 from seed 0: its first word 0xe220a8397b1dcdaf, least
    // significant byte first (the same on every machine).
    sgx_sim_rand_use_seed(0);
    const auto zero = Read(8);
    EXPECT_EQ(zero, (std::vector<uint8_t>{0xaf, 0xcd, 0x1d, 0x7b, 0x39, 0xa8, 0x20, 0xe2}));
    // A neighbouring seed must give a different stream, which shows the seed is used.
    sgx_sim_rand_use_seed(8);
    EXPECT_NE(Read(37), first);
}

TEST_F(RandomSource, SystemSourceDiffersBetweenReads) {
    // Two 32-byte draws from the system source match only by chance, with odds of 2^-256.
    EXPECT_NE(Read(32), Read(32));
}

TEST_F(RandomSource, FailureHookFailsTheNextCallsOnly) {
    uint8_t buffer[4];
    // The count is of calls, not bytes: two calls fail, the third succeeds and the hook is spent.
    sgx_sim_rand_fail(2);
    EXPECT_EQ(sgx_read_rand(buffer, sizeof buffer), SGX_ERROR_UNEXPECTED);
    EXPECT_EQ(sgx_read_rand(buffer, sizeof buffer), SGX_ERROR_UNEXPECTED);
    EXPECT_EQ(sgx_read_rand(buffer, sizeof buffer), SGX_SUCCESS);
    sgx_sim_rand_fail(UINT32_MAX);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sgx_read_rand(buffer, sizeof buffer), SGX_ERROR_UNEXPECTED);
    // Switching to the system source also clears a failure count that has not run out.
    sgx_sim_rand_use_system();
    EXPECT_EQ(sgx_read_rand(buffer, sizeof buffer), SGX_SUCCESS);
}

TEST_F(RandomSource, TheProcessorsOwnDrawIgnoresTheTestHooks) {
    uint8_t first[32];
    uint8_t again[32];
    sgx_sim_rand_use_seed(7);
    ASSERT_EQ(sgx_sim_hardware_rand(first, sizeof first), SGX_SUCCESS);
    sgx_sim_rand_use_seed(7);
    ASSERT_EQ(sgx_sim_hardware_rand(again, sizeof again), SGX_SUCCESS);
    // Two draws after the same seed differ, so the seed does not reach the hardware path.
    EXPECT_NE(std::memcmp(first, again, sizeof first), 0);
    sgx_sim_rand_fail(UINT32_MAX);
    EXPECT_EQ(sgx_sim_hardware_rand(first, sizeof first), SGX_SUCCESS);
}

TEST_F(RandomSource, NullBufferOrZeroLengthIsAnInvalidParameter) {
    uint8_t buffer[1];
    EXPECT_EQ(sgx_read_rand(nullptr, 4), SGX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sgx_read_rand(buffer, 0), SGX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sgx_sim_hardware_rand(nullptr, 4), SGX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sgx_sim_hardware_rand(buffer, 0), SGX_ERROR_INVALID_PARAMETER);
}

}  // namespace
