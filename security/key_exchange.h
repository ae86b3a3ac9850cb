/*
 * The device key exchange, through which an authorised host tool brings the
 * RSA public key that image dumps are encrypted for.
 *
 * Request (container type 1, CreateRequest): 32 random bytes; the device
 * identifier HMAC-SHA256(device-identifier key, SNBase); the private key of
 * a fresh P-256 pair, wrapped so that only this enclave can unwrap it; that
 * pair's public key; signed with the request-signing key.
 *
 * Accept (container type 2, VerifyAccept): 32 random bytes; the wrapped
 * private key as the request carried it; the tool's P-256 public key; a
 * payload enciphered under a key agreed by ECDH between the two, holding the
 * tool's RSA public key; signed by the holder of a dump-authorisation key.
 *
 * The enclave keeps nothing between the two: its private key travels inside
 * the request and comes back inside the accept. Every function answers a
 * Win32 error number (secure_container.h).
 */
#ifndef YV_SECURITY_KEY_EXCHANGE_H
#define YV_SECURITY_KEY_EXCHANGE_H

#include <cstdint>

#include "security/image_log_state.h"

constexpr uint32_t KX_DEVICE_ID_SIZE = 32;
/* The wrapped private key: {32 random bytes, 32-byte check value, 32-byte
 * private key}, sealed without MAC text, then enciphered. */
constexpr uint32_t KX_WRAPPED_PLAIN_SIZE = 96;
constexpr uint32_t KX_WRAPPED_KEY_SIZE = SEALED_DATA_HEADER_SIZE + KX_WRAPPED_PLAIN_SIZE;
constexpr uint32_t KX_CHECK_VALUE_OFFSET = 32;
constexpr uint32_t KX_PRIVATE_KEY_OFFSET = 64;
/* The signature section: 32-byte signer identifier, then r || s. */
constexpr uint32_t KX_SIGNATURE_SECTION_SIZE = 32 + P256_SIGNATURE_SIZE;
constexpr uint32_t KX_SIGNER_ID_SIZE = 32;
/* Content sections of a request; the least an accept must carry. */
constexpr uint32_t KX_REQUEST_CONTENT_SECTIONS = 3;
constexpr uint32_t KX_ACCEPT_CONTENT_SECTIONS = 3;

/* The accept payload, once deciphered: 32 bytes not read, the key tag, the
 * CNG BCRYPT_RSAKEY_BLOB header (six u32: Magic, BitLength, cbPublicExp,
 * cbModulus, cbPrime1, cbPrime2), the exponent and the modulus big-endian. */
constexpr uint32_t KX_PAYLOAD_KEY_TAG_OFFSET = 32;
constexpr uint32_t KX_KEY_TAG_SIZE = 16;
constexpr uint32_t KX_PAYLOAD_BLOB_OFFSET = 48;
constexpr uint32_t KX_PAYLOAD_EXPONENT_OFFSET = 72;
constexpr uint32_t BCRYPT_RSAPUBLIC_MAGIC = 0x31415352;      /* "RSA1" */
constexpr uint32_t BCRYPT_RSAFULLPRIVATE_MAGIC = 0x33415352; /* "RSA3" */
/* The smallest modulus RSA-OAEP with SHA-256 can wrap a dump record's 96
 * bytes of key material with: 96 + 2 * 32 + 2 bytes. */
constexpr uint32_t KX_MIN_RSA_KEY_BITS = 1296;

/* Callbacks of CreateRequest. */
uint32_t key_exchange_request_sections(uint8_t** sections, uint32_t* sizes, uint32_t* count,
                                       void* context);
uint32_t key_exchange_sign_request(const uint8_t* signed_bytes, uint32_t length,
                                   uint8_t* signature, uint32_t* signature_size, void* context);
uint32_t key_exchange_encrypt_request(uint8_t* bytes, uint32_t length, void* context);

/* Callbacks of VerifyAccept; their context is the accept_context. */
uint32_t key_exchange_decrypt_accept(uint8_t* bytes, uint32_t length, void* context);
uint32_t verify_accept_signature(const uint8_t* signed_bytes, uint32_t length,
                                 const uint8_t* signature, uint32_t signature_size, void* context);
uint32_t key_exchange_process_accept(uint8_t* const* sections, const uint32_t* sizes,
                                     uint32_t count, void* context);

/* Without an output a size query (656 into *size); else *size is the
 * capacity on entry and 656 on success. */
uint32_t key_exchange_wrap_private_key(const uint8_t sn_base[32], const uint8_t private_key[32],
                                       uint8_t* output, uint32_t* size, void* context);
uint32_t key_exchange_unwrap_private_key(const uint8_t sn_base[32], const uint8_t* wrapped,
                                         uint32_t length, uint8_t private_key[32], void* context);
/* Deciphers the payload in place and imports the RSA key into the context.
 * The key tag is taken as soon as the payload is deciphered; the key only
 * when the import succeeds. */
uint32_t key_exchange_import_rsa_key(uint8_t* payload, uint32_t length,
                                     const uint8_t own_private_key[32],
                                     const uint8_t peer_public_key[64], accept_context* context);

/* *container null: one is allocated (free() it). */
uint32_t CreateRequest(uint8_t** container, uint32_t* size, void* context);
/* Deciphers the container in place. */
uint32_t VerifyAccept(uint8_t* container, uint32_t length, accept_context* context);

#endif
