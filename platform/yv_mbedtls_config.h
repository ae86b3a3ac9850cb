/*
 * mbed TLS 2.28 configuration of the enclave.
 *
 * The enclave uses the library for one thing: the TLS server end of the
 * pre-shared-key channel to the USB bridge (TLS 1.0 to 1.2, one cipher suite,
 * TLS-PSK-WITH-AES-128-CBC-SHA256). The platform stand-ins use its SHA-256,
 * AES, GCM, bignum, P-256 and RSA modules in place of the trusted crypto
 * library. Everything else is off: no certificates, no session cache or
 * tickets, no timers, no network module, no debug output.
 *
 * The bridge's key is 64 bytes, above the library's default cap of 32, and
 * the only entropy source is our own mbedtls_hardware_poll() over the
 * enclave's random generator.
 *
 * Every translation unit that includes an mbed TLS header is compiled with
 * MBEDTLS_CONFIG_FILE naming this file, as the library itself is, so that
 * both agree on the layout of every context structure.
 */
#ifndef YV_MBEDTLS_CONFIG_H
#define YV_MBEDTLS_CONFIG_H

/* System support: no time source and no platform entropy inside an enclave. */
#define MBEDTLS_HAVE_ASM
#define MBEDTLS_NO_PLATFORM_ENTROPY
#define MBEDTLS_ENTROPY_HARDWARE_ALT
#define MBEDTLS_ENTROPY_FORCE_SHA256

/* Cipher and key-exchange features. */
#define MBEDTLS_CIPHER_MODE_CBC
#define MBEDTLS_CIPHER_MODE_CTR
#define MBEDTLS_CIPHER_PADDING_PKCS7
#define MBEDTLS_ECP_DP_SECP256R1_ENABLED
#define MBEDTLS_ECP_NIST_OPTIM
#define MBEDTLS_GENPRIME
#define MBEDTLS_PKCS1_V15
#define MBEDTLS_PKCS1_V21
#define MBEDTLS_KEY_EXCHANGE_PSK_ENABLED

/* TLS protocol features. */
#define MBEDTLS_SSL_PROTO_TLS1
#define MBEDTLS_SSL_PROTO_TLS1_1
#define MBEDTLS_SSL_PROTO_TLS1_2
/* At TLS 1.0 a CBC record's IV is the previous record's last block, so each
 * write goes out as a 1-byte record and the rest (the standard defence
 * against chosen-plaintext attacks on that IV): a 3,990-byte frame is then 16
 * records, not 8. TLS 1.1 and 1.2 carry an explicit IV and are not split. */
#define MBEDTLS_SSL_CBC_RECORD_SPLITTING
#define MBEDTLS_SSL_ENCRYPT_THEN_MAC
#define MBEDTLS_SSL_EXTENDED_MASTER_SECRET
#define MBEDTLS_SSL_MAX_FRAGMENT_LENGTH

/* AES and GCM on the processor's AES and carry-less multiplication
 * instructions, from the platform (platform/mbedtls_aes_alt.cpp,
 * platform/gcm_alt.h and gcm_alt.cpp): the library's own rounds and GHASH
 * read tables at addresses chosen by key and data, which a host sharing the
 * processor's caches sees. Not its AES-NI module either: that one chooses its
 * path at run time by executing CPUID, which faults inside an enclave, and
 * asking the host instead would let the host pick the enclave's code. */
#define MBEDTLS_AES_SETKEY_ENC_ALT
#define MBEDTLS_AES_SETKEY_DEC_ALT
#define MBEDTLS_AES_ENCRYPT_ALT
#define MBEDTLS_AES_DECRYPT_ALT
#define MBEDTLS_GCM_ALT

/* Modules. */
#define MBEDTLS_AES_C
#define MBEDTLS_ASN1_PARSE_C
#define MBEDTLS_ASN1_WRITE_C
#define MBEDTLS_BIGNUM_C
#define MBEDTLS_CIPHER_C
#define MBEDTLS_CTR_DRBG_C
#define MBEDTLS_ECDH_C
#define MBEDTLS_ECDSA_C
#define MBEDTLS_ECP_C
#define MBEDTLS_ENTROPY_C
#define MBEDTLS_ERROR_C
#define MBEDTLS_GCM_C
#define MBEDTLS_MD_C
#define MBEDTLS_MD5_C
#define MBEDTLS_OID_C
#define MBEDTLS_PK_C
#define MBEDTLS_RSA_C
#define MBEDTLS_SHA1_C
#define MBEDTLS_SHA256_C
#define MBEDTLS_SSL_CLI_C
#define MBEDTLS_SSL_SRV_C
#define MBEDTLS_SSL_TLS_C

/* Module settings. */
#define MBEDTLS_PSK_MAX_LEN 64
#define MBEDTLS_SSL_MAX_CONTENT_LEN 16384

#include "mbedtls/check_config.h"

#endif /* YV_MBEDTLS_CONFIG_H */
