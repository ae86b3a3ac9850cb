/*
 * The enclave's cryptographic helpers: one flat layer of stateless functions
 * over the platform's trusted crypto and sealing, plus HMAC-SHA256 over
 * lists of pieces, the SP 800-108 key derivation and AES-CBC on the layer's
 * own block cipher.
 *
 * Every function that can fail answers 1 on success and 0 on failure; no
 * platform status passes through and nothing is logged. Every number crosses
 * this interface big-endian (P-256 keys, coordinates, shared values and
 * signature halves, RSA moduli and exponents); the conversion to the
 * platform's little-endian form happens here.
 *
 * A piece list is (pointers, lengths, count): the message is the pieces in
 * order, skipping any whose pointer is absent or whose length is 0.
 */
#ifndef YV_SECURITY_CRYPTO_HELPERS_H
#define YV_SECURITY_CRYPTO_HELPERS_H

#include <cstdint>

constexpr uint32_t SHA256_DIGEST_SIZE = 32;
constexpr uint32_t HMAC_SHA256_BLOCK_SIZE = 64;
constexpr uint32_t P256_PRIVATE_KEY_SIZE = 32;
constexpr uint32_t P256_PUBLIC_KEY_SIZE = 64;
constexpr uint32_t P256_SIGNATURE_SIZE = 64;
constexpr uint32_t SEALED_DATA_HEADER_SIZE = 560;

/* An imported RSA public key. kind is always 1; the exponent size is raised
 * to a multiple of 4. Release it with rsa_free_key_descriptor. */
struct rsa_key_descriptor {
    uint64_t handle; /* the platform's key object */
    uint32_t kind;
    uint32_t modulus_size;
    uint32_t exponent_size;
};
constexpr uint32_t RSA_KEY_DESCRIPTOR_SIZE = 24;
static_assert(sizeof(rsa_key_descriptor) == RSA_KEY_DESCRIPTOR_SIZE, "descriptor layout");

/* Destination byte 0 = source byte count − 1; right for every overlap,
 * including destination = source (reverses in place). */
void reverse_copy(void* destination, const void* source, uint64_t count);

int generate_random(uint8_t* buffer, uint32_t length);

int sha256_hash(const uint8_t* data, uint32_t length, uint8_t digest[SHA256_DIGEST_SIZE]);
int sha256_hash_pieces(const uint8_t* const* pieces, const uint32_t* lengths, uint32_t count,
                       uint8_t digest[SHA256_DIGEST_SIZE]);

int hmac_sha256(const uint8_t* key, uint32_t key_length, const uint8_t* data, uint32_t length,
                uint8_t mac[SHA256_DIGEST_SIZE]);
int hmac_sha256_pieces(const uint8_t* key, uint32_t key_length, const uint8_t* const* pieces,
                       const uint32_t* lengths, uint32_t count, uint8_t mac[SHA256_DIGEST_SIZE]);

/* SP 800-108, counter mode, HMAC-SHA256: K(i) = HMAC(key, [i] || label ||
 * 0x00 || context || [L]), 32 bytes an iteration. An absent label is the
 * empty text; an absent context is left out. */
int kdf_hmac_sha256(const uint8_t* key, uint32_t key_length, const char* label,
                    const uint8_t* context, uint32_t context_length, uint8_t* output,
                    uint32_t output_length);

/* AES-128-CTR; the 128-bit big-endian counter block advances in place.
 * Source and destination may be the same buffer. */
int aes128_ctr_encrypt(const uint8_t key[16], uint8_t counter[16], const uint8_t* source,
                       uint8_t* destination, uint32_t length);
int aes128_ctr_decrypt(const uint8_t key[16], uint8_t counter[16], const uint8_t* source,
                       uint8_t* destination, uint32_t length);

/* AES-CBC with a 16-, 24- or 32-byte key over the whole blocks within the
 * largest multiple of the key length (not of the block size): with a 16- or
 * 32-byte key up to 15 or 31 trailing bytes stay outside the cipher, and
 * every byte after the last processed block is copied as it stands (stored
 * formats rely on this). The IV receives the last ciphertext block; the
 * processed length receives the full length. A destination capacity below
 * the length fails before anything is written. */
int aes_cbc_encrypt(const uint8_t* key, uint32_t key_length, uint8_t iv[16], const uint8_t* source,
                    uint32_t length, uint8_t* destination, uint32_t destination_capacity,
                    uint32_t* processed_length);
int aes_cbc_decrypt(const uint8_t* key, uint32_t key_length, uint8_t iv[16], const uint8_t* source,
                    uint32_t length, uint8_t* destination, uint32_t destination_capacity,
                    uint32_t* processed_length);

/* Length arguments, when present, must hold 32 and 64 on entry. */
int ecc256_create_key_pair(uint8_t private_key[32], uint32_t* private_length,
                           uint8_t public_key[64], uint32_t* public_length);
/* HMAC-SHA256(hmac key, ECDH shared x-coordinate); lengths 32, 64 and 32. */
int ecc256_derive_key(const uint8_t* private_key, uint32_t private_length,
                      const uint8_t* peer_public_key, uint32_t peer_length, const uint8_t* hmac_key,
                      uint32_t hmac_key_length, uint8_t* output, uint32_t output_length);
/* ECDSA over SHA-256 of the data; the signature is r || s. */
int ecdsa256_sign(const uint8_t private_key[32], const uint8_t* data, uint32_t length,
                  uint8_t signature[64]);
/* Answers 1 when the check ran, with *valid 1 or 0; 0 when it could not run. */
int ecdsa256_verify(const uint8_t public_key[64], const uint8_t* data, uint32_t length,
                    const uint8_t signature[64], uint32_t* valid);

int rsa_import_public_key(uint32_t modulus_size, uint32_t exponent_size, const uint8_t* exponent,
                          const uint8_t* modulus, rsa_key_descriptor** descriptor,
                          uint32_t* descriptor_size);
uint32_t rsa_key_bits(const rsa_key_descriptor* descriptor);
/* Frees the descriptor and the platform key behind it; null is ignored. */
void rsa_free_key_descriptor(rsa_key_descriptor* descriptor);
/* RSA-OAEP (SHA-256, empty label). The descriptor size is 24 or 0 (not
 * stated). An absent output asks for the size only. The output must hold
 * the modulus size; input and output may overlap. */
int rsa_oaep_encrypt(const rsa_key_descriptor* descriptor, uint32_t descriptor_size,
                     const uint8_t* input, uint32_t input_length, uint8_t* output,
                     uint32_t output_capacity, uint32_t* output_length);

/* 560 + both lengths; 0xFFFFFFFF when that overflows. */
uint32_t sealed_data_size(uint32_t mac_text_length, uint32_t text_length);
/* From the blob's header: the encrypted-text length, and the MAC-text length
 * when asked; 0xFFFFFFFF for a header whose sizes contradict each other. */
uint32_t sealed_data_sizes(const uint8_t* sealed, uint32_t* mac_text_length);
/* The test every blob from the host passes before it is unsealed: at least
 * the 560-byte header, and exactly as long as its header's sizes say. */
int sealed_data_check(const uint8_t* sealed, uint32_t sealed_length);
/* Seals under the signer-bound seal key; *sealed_size is the capacity of the
 * blob buffer on entry and the blob's size on success. */
int seal_data(const uint8_t* mac_text, uint32_t mac_text_length, const uint8_t* text,
              uint32_t text_length, uint8_t* sealed, uint32_t* sealed_size);
/* Runs sealed_data_check first, so that nothing past the blob is read.
 * Lengths are capacities on entry and the lengths found on success. */
int unseal_data(const uint8_t* sealed, uint32_t sealed_length, uint8_t* mac_text,
                uint32_t* mac_text_length, uint8_t* text, uint32_t* text_length);

#endif
