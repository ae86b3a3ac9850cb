/*
 * Status codes of the enclave platform, with the values the host and the
 * enclave exchange at the call boundary.
 */
#ifndef YV_PLATFORM_SGX_ERROR_H
#define YV_PLATFORM_SGX_ERROR_H

#include <cstdint>

typedef uint32_t sgx_status_t;

constexpr sgx_status_t SGX_SUCCESS = 0x0000;
constexpr sgx_status_t SGX_ERROR_UNEXPECTED = 0x0001;
constexpr sgx_status_t SGX_ERROR_INVALID_PARAMETER = 0x0002;
constexpr sgx_status_t SGX_ERROR_OUT_OF_MEMORY = 0x0003;
constexpr sgx_status_t SGX_ERROR_INVALID_FUNCTION = 0x1001;
constexpr sgx_status_t SGX_ERROR_ECALL_NOT_ALLOWED = 0x1007;
constexpr sgx_status_t SGX_ERROR_OCALL_NOT_ALLOWED = 0x1008;
constexpr sgx_status_t SGX_ERROR_INVALID_ENCLAVE_ID = 0x2002;
constexpr sgx_status_t SGX_ERROR_MAC_MISMATCH = 0x3001;
constexpr sgx_status_t SGX_ERROR_INVALID_ATTRIBUTE = 0x3002;
constexpr sgx_status_t SGX_ERROR_INVALID_CPUSVN = 0x3003;
constexpr sgx_status_t SGX_ERROR_INVALID_ISVSVN = 0x3004;
constexpr sgx_status_t SGX_ERROR_INVALID_KEYNAME = 0x3005;

#endif
