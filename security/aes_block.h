/*
 * The security layer's own AES block cipher (FIPS-197, 128-, 192- and 256-bit
 * keys), with its key schedule in a caller-owned context. The CBC functions
 * of the crypto helpers run on it. Schedule and rounds are the enclave's one
 * AES on the processor's AES instructions (platform/aes_hardware.h), so no
 * key or data byte selects a memory address; the tests hold the
 * table-driven formulation as their reference.
 */
#ifndef YV_SECURITY_AES_BLOCK_H
#define YV_SECURITY_AES_BLOCK_H

#include <cstdint>

constexpr uint32_t AES_BLOCK_SIZE = 16;
constexpr uint32_t AES_MAX_ROUND_KEYS = 60;

struct aes_context {
    uint32_t key_bits; /* 128, 192 or 256 */
    uint8_t key[32];
    uint32_t rounds;   /* 10, 12 or 14; 0 for a bad key size */
    uint32_t enc_keys[AES_MAX_ROUND_KEYS];
    uint32_t dec_keys[AES_MAX_ROUND_KEYS];
};

/* Expands the key (key_bits and key set by the caller) into the encryption
 * schedule; answers the number of rounds, 0 for another key size. */
uint32_t aes_set_encrypt_key(aes_context* ctx);
/* Both schedules: encryption, then the equivalent inverse cipher's. */
uint32_t aes_set_key(aes_context* ctx);
void aes_encrypt_block(const aes_context* ctx, const uint8_t input[16], uint8_t output[16]);
void aes_decrypt_block(const aes_context* ctx, const uint8_t input[16], uint8_t output[16]);

#endif
