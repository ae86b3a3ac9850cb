/*
 * Trusted runtime stand-in: what the enclave code calls to test addresses,
 * to place ocall records on the untrusted stack and to make ocalls.
 */
#ifndef YV_PLATFORM_SGX_TRTS_H
#define YV_PLATFORM_SGX_TRTS_H

#include <cstddef>
#include <cstdint>

#include "platform/sgx_error.h"

/* 1 when [addr, addr + size) lies wholly inside the enclave and does not
 * wrap, else 0. Enclave memory is every address outside the host window
 * (platform/untrusted_memory.h). */
int sgx_is_within_enclave(const void* addr, size_t size);

/* 1 when [addr, addr + size) lies wholly outside the enclave and does not
 * wrap, else 0. */
int sgx_is_outside_enclave(const void* addr, size_t size);

/* Speculation barrier between the checks of host input and its use. */
void sgx_lfence();

/* Room for an ocall record on the calling thread's untrusted stack; null when
 * there is none. Released, all at once, by sgx_ocfree. */
void* sgx_ocalloc(size_t size);
void sgx_ocfree();

/* Calls host function `index` of the ocall table that the current ecall
 * brought, with the record `ms`. SGX_ERROR_INVALID_FUNCTION for an index the
 * table does not hold, SGX_ERROR_UNEXPECTED outside an ecall; otherwise the
 * host function's status. */
sgx_status_t sgx_ocall(uint32_t index, void* ms);

#endif
