/*
 * Untrusted runtime stand-in: how the host loads the enclave and enters it.
 *
 * An enclave image is its ecall table and its static initialisation; the
 * host passes its ocall table with every ecall, as the real runtime does.
 */
#ifndef YV_PLATFORM_SGX_URTS_H
#define YV_PLATFORM_SGX_URTS_H

#include <cstdint>
#include <string>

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

/* Loads an enclave. The enclave's code executes AES-NI, PCLMULQDQ and RDRAND
 * without asking (an enclave cannot execute CPUID), as it may on any
 * processor with SGX; the simulated machine may not be one, so the loader
 * asks the processor first and, when one of them is missing, says so in one
 * sentence on stderr and ends the program with status 1. */
sgx_status_t sgx_create_enclave(const sgx_enclave_image* image, sgx_enclave_id_t* eid);
sgx_status_t sgx_destroy_enclave(sgx_enclave_id_t eid);

/* Enters the enclave. SGX_ERROR_ECALL_NOT_ALLOWED while the calling thread is
 * inside an ocall, SGX_ERROR_INVALID_ENCLAVE_ID for an unknown enclave,
 * SGX_ERROR_INVALID_FUNCTION for an index the table does not hold; otherwise
 * the bridge's status. No lock is held while the bridge runs: another thread
 * may enter while one waits inside. */
sgx_status_t sgx_ecall(sgx_enclave_id_t eid, uint32_t index,
                       const sgx_ocall_table* ocall_table, void* ms);

/* The instructions of the list above that CPUID leaf 1's ECX lacks, named
 * and joined for a sentence ("AES-NI and RDRAND"); empty when none is. */
std::string sgx_sim_missing_instructions(uint32_t cpuid_leaf1_ecx);

/* The loader's check on its own: says which of those instructions the
 * processor lacks, in the same sentence, and ends the program with status 1.
 * Programs that run the enclave's code without loading an enclave (white-box
 * tests, the algorithm's benchmarks, the tools) make it before main. */
void sgx_sim_require_enclave_processor();

/* Test support: the leaf-1 ECX that sgx_create_enclave checks in place of
 * the processor's; null restores the processor's own. */
void sgx_sim_fake_processor_features(const uint32_t* cpuid_leaf1_ecx);

/* The runtime's half of sgx_create_enclave, after the check: registers the
 * image. The check is in an archive of its own (platform/sgx_urts.cpp), so
 * that the enclave's archives hold no CPUID. */
sgx_status_t sgx_sim_register_enclave(const sgx_enclave_image* image, sgx_enclave_id_t* eid);

/* Test support: lets white-box tests run enclave code on this thread outside
 * any ecall, with `table` serving its ocalls. Answers the table it replaces. */
const sgx_ocall_table* sgx_sim_bind_ocall_table(const sgx_ocall_table* table);

#endif
