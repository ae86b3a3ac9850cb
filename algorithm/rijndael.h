/*
 * The algorithm's own block cipher for its records: AES as FIPS-197 defines
 * it (16-byte blocks, keys of 16, 24 or 32 bytes), working in place on a
 * caller's buffer in one of five block modes. The library itself uses ECB
 * only (AES-256 for sealed records, AES-192 for the decision data); the other
 * modes complete the cipher. No state is kept between calls: the key schedule
 * is expanded anew on every call into a buffer local to it and wiped after.
 *
 * The rounds and the key schedule run on the processor's AES instructions
 * (platform/aes_hardware.h, a header of inline functions: the library takes
 * nothing from the enclave's crypto libraries), so that no key or record
 * byte selects a memory address a host could watch. The tests hold the
 * table-driven formulation as their reference.
 */
#ifndef YV_ALGORITHM_RIJNDAEL_H
#define YV_ALGORITHM_RIJNDAEL_H

#include <cstdint>

constexpr uint32_t RIJNDAEL_BLOCK_SIZE = 16;
constexpr uint32_t RIJNDAEL_MAX_ROUND_KEY_WORDS = 60; /* 240 bytes: 4 × (14 + 1) words */

enum rijndael_mode : int32_t {
    RIJNDAEL_ECB = 1,
    RIJNDAEL_CBC = 2,
    RIJNDAEL_OFB = 3,
    RIJNDAEL_CFB = 4, /* 128-bit feedback */
    RIJNDAEL_CTR = 5, /* 16-byte big-endian counter starting at the IV */
};

/* Encipher or decipher the whole 16-byte blocks of data in place; bytes after
 * the last whole block stay as they are. The IV (16 bytes) is read by modes 2
 * to 5 and never written back. Another mode number, a key length other than
 * 16, 24 or 32, or a missing pointer does nothing. */
void rijndael_encrypt_buffer(uint8_t* data, const uint8_t* key, uint32_t length, uint32_t key_length,
                             const uint8_t* iv, int32_t mode);
void rijndael_decrypt_buffer(uint8_t* data, const uint8_t* key, uint32_t length, uint32_t key_length,
                             const uint8_t* iv, int32_t mode);

/* ECB deciphering from one buffer into another: the whole 16-byte blocks of
 * length bytes of in are deciphered into out, the bytes after the last whole
 * block copied as they are; what rijndael_decrypt_buffer in ECB mode leaves
 * in a copy of in. The buffers do not overlap. */
void rijndael_ecb_decrypt_into(const uint8_t* in, uint8_t* out, const uint8_t* key, uint32_t length,
                               uint32_t key_length);

/* ---- The parts, for the modes and for tests ------------------------------ */

/* Rounds for a key and block size in bytes (16, 24 or 32 each), 0 otherwise. */
int32_t rijndael_rounds(uint32_t key_length, uint32_t block_length);
/* The FIPS-197 key schedule into 4 × (Nr + 1) words; answers Nr, or 0 (and
 * nothing written) for a key length outside the table. */
int32_t rijndael_key_expand(const uint8_t* key, uint32_t key_length, uint32_t* round_keys);
/* Turns an encryption schedule into the equivalent inverse cipher's: round
 * keys in reverse order, InvMixColumns on those of rounds 1 to Nr - 1. */
void rijndael_key_invert(uint32_t* round_keys, int32_t rounds);

void rijndael_encrypt_block(const uint32_t* round_keys, int32_t rounds, const uint8_t in[16], uint8_t out[16]);
void rijndael_decrypt_block(const uint32_t* inverse_keys, int32_t rounds, const uint8_t in[16], uint8_t out[16]);

void rijndael_ecb_encrypt(const uint32_t* round_keys, int32_t rounds, uint8_t* data, uint32_t blocks);
void rijndael_ecb_decrypt(const uint32_t* inverse_keys, int32_t rounds, uint8_t* data, uint32_t blocks);
void rijndael_cbc_encrypt(const uint32_t* round_keys, int32_t rounds, uint8_t* data, uint32_t blocks,
                          const uint8_t iv[16]);
void rijndael_cbc_decrypt(const uint32_t* inverse_keys, int32_t rounds, uint8_t* data, uint32_t blocks,
                          const uint8_t iv[16]);
void rijndael_ofb_crypt(const uint32_t* round_keys, int32_t rounds, uint8_t* data, uint32_t blocks,
                        const uint8_t iv[16]);
void rijndael_cfb_encrypt(const uint32_t* round_keys, int32_t rounds, uint8_t* data, uint32_t blocks,
                          const uint8_t iv[16]);
void rijndael_cfb_decrypt(const uint32_t* round_keys, int32_t rounds, uint8_t* data, uint32_t blocks,
                          const uint8_t iv[16]);
void rijndael_ctr_crypt(const uint32_t* round_keys, int32_t rounds, uint8_t* data, uint32_t blocks,
                        const uint8_t iv[16]);

#endif
