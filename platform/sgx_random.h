/*
 * The enclave's hardware random generator, and the hooks through which tests
 * make it deterministic or make it fail (platform/standin_random.cpp).
 */
#ifndef YV_PLATFORM_SGX_RANDOM_H
#define YV_PLATFORM_SGX_RANDOM_H

#include <cstddef>
#include <cstdint>

#include "platform/sgx_error.h"

/* Fills the buffer with random bytes. SGX_ERROR_INVALID_PARAMETER for a null
 * buffer or a length of 0; SGX_ERROR_UNEXPECTED when the generator fails. */
sgx_status_t sgx_read_rand(unsigned char* buffer, size_t length);

/* The processor's random instruction itself, which the test hooks do not
 * touch: what the simulated machine draws its fused secret from. The same
 * answers as sgx_read_rand. */
sgx_status_t sgx_sim_hardware_rand(unsigned char* buffer, size_t length);

/* Test hooks. The source is process-wide. */
void sgx_sim_rand_use_system();          /* the default: the processor's RDRAND */
void sgx_sim_rand_use_seed(uint64_t seed); /* a reproducible stream */
/* The next `count` calls fail (UINT32_MAX: every call, until reset). */
void sgx_sim_rand_fail(uint32_t count);

#endif
