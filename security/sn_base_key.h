/*
 * The SNBase key: a key that only enclaves of the same signer on the same
 * platform can derive, from the platform's seal key. Sealed dump
 * certificates hold private keys wrapped under it and the host tool knows
 * the device by an identifier made from it, so the key request must stay
 * exactly as it is in every later version of the enclave.
 */
#ifndef YV_SECURITY_SN_BASE_KEY_H
#define YV_SECURITY_SN_BASE_KEY_H

#include <cstdint>

#include "platform/sgx_key.h"

constexpr uint32_t SN_BASE_KEY_SIZE = 32;

/* The attribute masks of the key request. Like every other field of the
 * request they are fixed: another mask would give another key. */
constexpr uint64_t SN_BASE_ATTRIBUTE_MASK_FLAGS = 0xFFFFFFFFFFFFFF48ull;
constexpr uint64_t SN_BASE_ATTRIBUTE_MASK_XFRM = 0xFFFFFFFFFFFFFFF8ull;

/* SP 800-108 (label "SNBase") over the signer-bound seal key; 1/0. */
int derive_sn_base_key(uint8_t* output, uint32_t output_length);

/* SP 800-108 with `label` over the platform key that `request` asks for, the
 * key itself wiped after; 1/0. Every key of the enclave's own that is bound
 * to the platform and the signer is made this way. */
int derive_labelled_platform_key(const sgx_key_request_t* request, const char* label, uint8_t* output,
                                 uint32_t output_length);

#endif
