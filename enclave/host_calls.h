/*
 * The enclave's calls to its host (ocalls 0 to 9) and the two small services
 * built on them: the host's millisecond tick count and the debug log sink.
 *
 * Every proxy answers the SGX status of its ocall: 2 when an enclave pointer
 * does not lie wholly inside the enclave (the host is not called), 1 when no
 * untrusted stack could be had, otherwise the status of the transition. The
 * host's own answer comes back through the result pointer; a caller that
 * looks at an ocall's outcome counts a non-zero status like a FALSE result.
 * Result, out-length and transferred pointers may be null.
 */
#ifndef YV_ENCLAVE_HOST_CALLS_H
#define YV_ENCLAVE_HOST_CALLS_H

#include <cstdint>

#include "enclave/win_types.h"
#include "platform/sgx_error.h"

sgx_status_t ocall_PrintString(const char* text);
sgx_status_t ocall_UsbWrite(BOOL* result, uint64_t device, uint32_t pipe, const uint8_t* data,
                            uint32_t length, uint32_t timeout_ms, uint32_t* transferred);
sgx_status_t ocall_UsbRead(BOOL* result, uint64_t device, uint32_t pipe, uint8_t* data,
                           uint32_t length, uint32_t timeout_ms, uint32_t* transferred);
sgx_status_t ocall_SetData(BOOL* result, uint64_t device, const char16_t* name,
                           const uint8_t* value, uint32_t length, uint32_t* out_length);
sgx_status_t ocall_GetData(BOOL* result, uint64_t device, const char16_t* name, uint8_t* value,
                           uint32_t length, uint32_t* out_length);
sgx_status_t ocall_CopyToHost(uint64_t destination, const uint8_t* bytes, uint32_t length);
sgx_status_t ocall_HostAlloc(uint64_t* address, uint64_t size);
sgx_status_t ocall_HostFree(uint64_t address);
sgx_status_t ocall_GetTickCount(uint64_t* milliseconds);

/* The host's tick count in milliseconds; 0 when ocall 9 fails. */
uint64_t get_tick_count_ms();

/* Log sink of the sensor driver (level, tag, file, function, line, format,
 * values) and of the algorithm (level, format, values). It keeps nothing:
 * their diagnostics stay inside the enclave. */
void debug_log(int level, ...);

#endif
