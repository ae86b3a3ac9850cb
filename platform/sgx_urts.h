/*
 * Untrusted runtime stand-in: how the host loads the enclave and enters it.
 *
 * An enclave image is its ecall table and its static initialisation; the
 * host passes its ocall table with every ecall, as the real runtime does.
 */
#ifndef YV_PLATFORM_SGX_URTS_H
#define YV_PLATFORM_SGX_URTS_H

#include <cstdint>

#include "platform/sgx_error.h"

typedef uint64_t sgx_enclave_id_t;

typedef sgx_status_t (*sgx_ocall_function_t)(void* ms);

struct sgx_ocall_table {
    uint32_t count;
    const sgx_ocall_function_t* functions; /* a null entry is not callable */
};

typedef sgx_status_t (*sgx_ecall_bridge_t)(void* ms);

struct sgx_enclave_image {
    uint32_t ecall_count;
    const sgx_ecall_bridge_t* ecalls;
    /* The enclave's static initialisers, run once at its first ecall; a
     * non-zero status fails that ecall and every later one. May be null. */
    sgx_status_t (*initialise)(void);
};

sgx_status_t sgx_create_enclave(const sgx_enclave_image* image, sgx_enclave_id_t* eid);
sgx_status_t sgx_destroy_enclave(sgx_enclave_id_t eid);

/* Enters the enclave. SGX_ERROR_ECALL_NOT_ALLOWED while the calling thread is
 * inside an ocall, SGX_ERROR_INVALID_ENCLAVE_ID for an unknown enclave,
 * SGX_ERROR_INVALID_FUNCTION for an index the table does not hold; otherwise
 * the bridge's status. No lock is held while the bridge runs: another thread
 * may enter while one waits inside. */
sgx_status_t sgx_ecall(sgx_enclave_id_t eid, uint32_t index,
                       const sgx_ocall_table* ocall_table, void* ms);

/* Test support: lets white-box tests run enclave code on this thread outside
 * any ecall, with `table` serving its ocalls. Answers the table it replaces. */
const sgx_ocall_table* sgx_sim_bind_ocall_table(const sgx_ocall_table* table);

#endif
