/*
 * Sealing stand-in with the platform's sealed-blob layout:
 *
 *   0    512-byte key request (seal key, signer policy, fresh random key id)
 *   512  u32 length of the encrypted text
 *   516  12 reserved bytes
 *   528  u32 payload size (encrypted text + MAC text)
 *   532  12 reserved bytes
 *   544  16-byte AES-128-GCM tag
 *   560  the encrypted text, then the MAC text in the clear
 *
 * The MAC text is authenticated as additional data. The seal key comes from
 * sgx_get_key with the blob's own key request, so a blob opens only on the
 * machine and for the signer that made it, and any changed byte fails it.
 */
#ifndef YV_PLATFORM_SGX_TSEAL_H
#define YV_PLATFORM_SGX_TSEAL_H

#include <cstddef>
#include <cstdint>

#include "platform/sgx_error.h"
#include "platform/sgx_key.h"

constexpr uint32_t SGX_SEALED_HEADER_SIZE = 560;
constexpr size_t SGX_SEALED_TEXT_LENGTH_OFFSET = 512;
constexpr size_t SGX_SEALED_PAYLOAD_SIZE_OFFSET = 528;
constexpr size_t SGX_SEALED_TAG_OFFSET = 544;

/* Default masks of a seal key request: the attribute flags and the MISC
 * bits that a sealed blob stays bound to. */
constexpr uint64_t SGX_SEAL_FLAGS_MASK = 0xFF0000000000000Bull;
constexpr uint32_t SGX_SEAL_MISC_MASK = 0xF0000000u;

/* The payload (encrypted text, then MAC text) follows at offset 560. */
struct sgx_aes_gcm_data_t {
    uint32_t payload_size;
    uint8_t reserved[12];
    uint8_t payload_tag[16];
};

struct sgx_sealed_data_t {
    sgx_key_request_t key_request;
    uint32_t plain_text_offset;
    uint8_t reserved[12];
    sgx_aes_gcm_data_t aes_data;
};

/* 560 + both lengths, or UINT32_MAX when that does not fit 32 bits. */
uint32_t sgx_calc_sealed_data_size(uint32_t add_mac_txt_size, uint32_t txt_encrypt_size);
/* Read from the blob's header; UINT32_MAX for a null blob or a header whose
 * text length exceeds its payload size. */
uint32_t sgx_get_add_mac_txt_len(const sgx_sealed_data_t* sealed);
uint32_t sgx_get_encrypt_txt_len(const sgx_sealed_data_t* sealed);

/* The text must be non-empty; sealed_data_size must equal the computed size;
 * text, MAC text and blob must lie inside the enclave. */
sgx_status_t sgx_seal_data(uint32_t additional_MACtext_length, const uint8_t* p_additional_MACtext,
                           uint32_t text2encrypt_length, const uint8_t* p_text2encrypt,
                           uint32_t sealed_data_size, sgx_sealed_data_t* p_sealed_data);

/* Trusts the header's sizes: the caller makes sure the blob is as long as
 * they say. Output lengths are in/out (capacity in, length found out).
 * Every failure to open the blob (wrong tag, other machine, other signer,
 * altered key request) answers SGX_ERROR_MAC_MISMATCH, and the text output
 * is then zeroed. */
sgx_status_t sgx_unseal_data(const sgx_sealed_data_t* p_sealed_data, uint8_t* p_additional_MACtext,
                             uint32_t* p_additional_MACtext_length, uint8_t* p_decrypted_text,
                             uint32_t* p_decrypted_text_length);

#endif
