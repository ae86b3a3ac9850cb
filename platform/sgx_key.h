/*
 * Key derivation of the simulated processor (the stand-in for EGETKEY), and
 * the identity of the simulated platform and enclave that it binds keys to.
 *
 * A key is derived from the platform secret and every byte of the key
 * request, together with the enclave identity that the request's policy
 * selects (signer and/or enclave measurement) and the enclave's attributes
 * under the request's masks. So a key depends on the machine, on who signed
 * the enclave, and on every field of the request; changing any of them gives
 * another key.
 */
#ifndef YV_PLATFORM_SGX_KEY_H
#define YV_PLATFORM_SGX_KEY_H

#include <cstddef>
#include <cstdint>

#include "platform/sgx_error.h"

constexpr uint16_t SGX_KEYSELECT_SEAL = 0x0004;
constexpr uint16_t SGX_KEYPOLICY_MRENCLAVE = 0x0001;
constexpr uint16_t SGX_KEYPOLICY_MRSIGNER = 0x0002;
constexpr size_t SGX_CPUSVN_SIZE = 16;
constexpr size_t SGX_KEYID_SIZE = 32;
constexpr size_t SGX_HASH_SIZE = 32;
constexpr size_t SGX_KEY_REQUEST_SIZE = 512;

typedef uint8_t sgx_key_128bit_t[16];

struct sgx_attributes_t {
    uint64_t flags;
    uint64_t xfrm;
};

/* The 512-byte key request. */
struct sgx_key_request_t {
    uint16_t key_name;
    uint16_t key_policy;
    uint16_t isv_svn;
    uint16_t reserved1;
    uint8_t cpu_svn[SGX_CPUSVN_SIZE];
    sgx_attributes_t attribute_mask;
    uint8_t key_id[SGX_KEYID_SIZE];
    uint32_t misc_mask;
    uint16_t config_svn;
    uint8_t reserved2[434];
};
static_assert(sizeof(sgx_key_request_t) == SGX_KEY_REQUEST_SIZE, "key request layout");

/* SGX_ERROR_INVALID_KEYNAME for a key other than the seal key,
 * SGX_ERROR_INVALID_PARAMETER for an unknown policy bit, and
 * SGX_ERROR_INVALID_ISVSVN / SGX_ERROR_INVALID_CPUSVN for a security version
 * above the enclave's or the platform's. */
sgx_status_t sgx_get_key(const sgx_key_request_t* key_request, sgx_key_128bit_t* key);

/* The running enclave's identity, as a report would give it. */
struct sgx_sim_identity {
    uint8_t mr_signer[SGX_HASH_SIZE];
    uint8_t mr_enclave[SGX_HASH_SIZE];
    uint16_t isv_prod_id;
    uint16_t isv_svn;
    uint8_t cpu_svn[SGX_CPUSVN_SIZE];
    sgx_attributes_t attributes;
    uint32_t misc_select;
};
sgx_sim_identity sgx_sim_self_identity();

/* Simulation hooks. Each process starts as a fresh machine with a random
 * platform secret; a host that keeps sealed data across runs (the demo) sets
 * the secret it stored. Tests switch secret or signer to play another
 * machine or another signer. */
void sgx_sim_set_platform_secret(const uint8_t secret[32]);
void sgx_sim_set_signer(const uint8_t mr_signer[SGX_HASH_SIZE]);
void sgx_sim_reset_identity(); /* default signer, fresh random platform secret */

#endif
