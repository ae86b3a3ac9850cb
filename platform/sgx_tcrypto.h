/*
 * Trusted cryptography stand-in, over mbed TLS, with the platform's
 * conventions: P-256 numbers little-endian (signature halves as eight 32-bit
 * words, least significant first), RSA-OAEP with SHA-256 and an empty label,
 * AES-CTR advancing the caller's counter block in place.
 */
#ifndef YV_PLATFORM_SGX_TCRYPTO_H
#define YV_PLATFORM_SGX_TCRYPTO_H

#include <cstddef>
#include <cstdint>

#include "platform/sgx_error.h"

constexpr size_t SGX_SHA256_HASH_SIZE = 32;
constexpr size_t SGX_ECP256_KEY_SIZE = 32;
constexpr size_t SGX_AESCTR_KEY_SIZE = 16;
constexpr size_t SGX_AESGCM_KEY_SIZE = 16;
constexpr size_t SGX_AESGCM_MAC_SIZE = 16;
constexpr size_t SGX_NISTP_ECP256_KEY_SIZE = SGX_ECP256_KEY_SIZE / sizeof(uint32_t);

typedef void* sgx_sha_state_handle_t;
typedef void* sgx_ecc_state_handle_t;
typedef uint8_t sgx_sha256_hash_t[SGX_SHA256_HASH_SIZE];
typedef uint8_t sgx_aes_ctr_128bit_key_t[SGX_AESCTR_KEY_SIZE];
typedef uint8_t sgx_aes_gcm_128bit_key_t[SGX_AESGCM_KEY_SIZE];
typedef uint8_t sgx_aes_gcm_128bit_tag_t[SGX_AESGCM_MAC_SIZE];

struct sgx_ec256_private_t {
    uint8_t r[SGX_ECP256_KEY_SIZE];
};
struct sgx_ec256_public_t {
    uint8_t gx[SGX_ECP256_KEY_SIZE];
    uint8_t gy[SGX_ECP256_KEY_SIZE];
};
struct sgx_ec256_dh_shared_t {
    uint8_t s[SGX_ECP256_KEY_SIZE];
};
struct sgx_ec256_signature_t {
    uint32_t x[SGX_NISTP_ECP256_KEY_SIZE];
    uint32_t y[SGX_NISTP_ECP256_KEY_SIZE];
};

/* Outcome of sgx_ecdsa_verify. */
constexpr uint8_t SGX_EC_VALID = 0;
constexpr uint8_t SGX_EC_INVALID_SIGNATURE = 1;

enum sgx_rsa_key_type_t { SGX_RSA_PRIVATE_KEY, SGX_RSA_PUBLIC_KEY };

sgx_status_t sgx_sha256_msg(const uint8_t* src, uint32_t src_len, sgx_sha256_hash_t* hash);
sgx_status_t sgx_sha256_init(sgx_sha_state_handle_t* handle);
sgx_status_t sgx_sha256_update(const uint8_t* src, uint32_t src_len, sgx_sha_state_handle_t handle);
sgx_status_t sgx_sha256_get_hash(sgx_sha_state_handle_t handle, sgx_sha256_hash_t* hash);
sgx_status_t sgx_sha256_close(sgx_sha_state_handle_t handle);

/* ctr_inc_bits (1..128) low bits of the big-endian counter block count the
 * blocks, wrapping within that width; the block is advanced in place. dst is
 * src (in place) or shares no byte with it. SGX_ERROR_INVALID_PARAMETER for a
 * length above 2^32 - 16 or a partial overlap, before anything is read or
 * written. */
sgx_status_t sgx_aes_ctr_encrypt(const sgx_aes_ctr_128bit_key_t* key, const uint8_t* src,
                                 uint32_t src_len, uint8_t* ctr, uint32_t ctr_inc_bits,
                                 uint8_t* dst);
sgx_status_t sgx_aes_ctr_decrypt(const sgx_aes_ctr_128bit_key_t* key, const uint8_t* src,
                                 uint32_t src_len, uint8_t* ctr, uint32_t ctr_inc_bits,
                                 uint8_t* dst);

sgx_status_t sgx_rijndael128GCM_encrypt(const sgx_aes_gcm_128bit_key_t* key, const uint8_t* src,
                                        uint32_t src_len, uint8_t* dst, const uint8_t* iv,
                                        uint32_t iv_len, const uint8_t* aad, uint32_t aad_len,
                                        sgx_aes_gcm_128bit_tag_t* out_mac);
/* SGX_ERROR_MAC_MISMATCH when the tag does not match; dst is then zeroed. */
sgx_status_t sgx_rijndael128GCM_decrypt(const sgx_aes_gcm_128bit_key_t* key, const uint8_t* src,
                                        uint32_t src_len, uint8_t* dst, const uint8_t* iv,
                                        uint32_t iv_len, const uint8_t* aad, uint32_t aad_len,
                                        const sgx_aes_gcm_128bit_tag_t* in_mac);

sgx_status_t sgx_ecc256_open_context(sgx_ecc_state_handle_t* handle);
sgx_status_t sgx_ecc256_close_context(sgx_ecc_state_handle_t handle);
sgx_status_t sgx_ecc256_create_key_pair(sgx_ec256_private_t* private_key,
                                        sgx_ec256_public_t* public_key,
                                        sgx_ecc_state_handle_t handle);
/* SGX_ERROR_INVALID_PARAMETER when the peer key is not a point of the curve. */
sgx_status_t sgx_ecc256_compute_shared_dhkey(const sgx_ec256_private_t* private_key,
                                             const sgx_ec256_public_t* peer_public_key,
                                             sgx_ec256_dh_shared_t* shared_key,
                                             sgx_ecc_state_handle_t handle);
/* ECDSA over SHA-256 of the data. */
sgx_status_t sgx_ecdsa_sign(const uint8_t* data, uint32_t data_size,
                            const sgx_ec256_private_t* private_key,
                            sgx_ec256_signature_t* signature, sgx_ecc_state_handle_t handle);
/* Success with *result SGX_EC_VALID or SGX_EC_INVALID_SIGNATURE when the check
 * ran; SGX_ERROR_INVALID_PARAMETER when it could not (bad arguments, a public
 * key off the curve). */
sgx_status_t sgx_ecdsa_verify(const uint8_t* data, uint32_t data_size,
                              const sgx_ec256_public_t* public_key,
                              const sgx_ec256_signature_t* signature, uint8_t* result,
                              sgx_ecc_state_handle_t handle);

sgx_status_t sgx_create_rsa_pub1_key(int mod_size, int exp_size, const unsigned char* le_n,
                                     const unsigned char* le_e, void** new_pub_key);
/* With a null output, a size query: *out_len receives the modulus size. */
sgx_status_t sgx_rsa_pub_encrypt_sha256(const void* rsa_key, unsigned char* out_data,
                                        size_t* out_len, const unsigned char* in_data,
                                        size_t in_len);
sgx_status_t sgx_free_rsa_key(void* rsa_key, sgx_rsa_key_type_t key_type, int mod_size,
                              int exp_size);

#endif
