#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/sgx_key.h"
#include "platform/sgx_random.h"

namespace {

class ProcessorKey : public ::testing::Test {
protected:
    void TearDown() override {
        sgx_sim_rand_use_system();
        sgx_sim_reset_identity();
    }

    /* The seal key of a fixed request on the current machine. */
    static void SealKey(sgx_key_128bit_t* key) {
        sgx_key_request_t request = {};
        request.key_name = SGX_KEYSELECT_SEAL;
        request.key_policy = SGX_KEYPOLICY_MRSIGNER;
        std::memset(request.key_id, 0x5A, sizeof request.key_id);
        ASSERT_EQ(sgx_get_key(&request, key), SGX_SUCCESS);
    }
};

TEST_F(ProcessorKey, AFreshMachinesSecretTakesNothingFromTheEnclavesRandomSource) {
    // Two fresh machines made under the same seeded stream: a secret drawn
    // from that stream would be the same, and so would their keys.
    sgx_key_128bit_t first;
    sgx_key_128bit_t second;
    sgx_sim_rand_use_seed(7);
    sgx_sim_reset_identity();
    SealKey(&first);
    sgx_sim_rand_use_seed(7);
    sgx_sim_reset_identity();
    SealKey(&second);
    EXPECT_NE(std::memcmp(first, second, sizeof first), 0);

    // A failure armed for the enclave is still there after a fresh machine
    // is made: the machine did not draw through the enclave's source.
    sgx_sim_rand_use_system();
    sgx_sim_rand_fail(1);
    sgx_sim_reset_identity();
    uint8_t byte;
    EXPECT_EQ(sgx_read_rand(&byte, 1), SGX_ERROR_UNEXPECTED);
}

}  // namespace
