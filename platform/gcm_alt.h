/*
 * The GCM context of the enclave's mbed TLS (its MBEDTLS_GCM_ALT option; the
 * implementation is platform/gcm_alt.cpp). mbed TLS's own GCM multiplies by
 * the hash key through tables built from it, read at addresses chosen by the
 * data; this one keeps the key schedule and the hash key and multiplies with
 * the processor's carry-less multiplication.
 *
 * mbed TLS's own sources include this file (C), and the cached library is
 * built against it: scripts/setup.sh rebuilds the library when it changes.
 */
#ifndef YV_PLATFORM_GCM_ALT_H
#define YV_PLATFORM_GCM_ALT_H

#include <stdint.h>

typedef struct mbedtls_gcm_context {
    uint32_t round_keys[60];    /* AES key schedule, FIPS-197 words (14 rounds at most) */
    unsigned int rounds;        /* 10, 12 or 14; 0 before a key is set */
    unsigned char hash_key[16]; /* H = E(K, 0) */
    unsigned char base_ectr[16]; /* E(K, Y0), which masks the tag */
    unsigned char y[16];        /* the counter block */
    unsigned char buf[16];      /* the GHASH accumulator */
    uint64_t len;               /* text bytes so far */
    uint64_t add_len;           /* additional data bytes */
    int mode;                   /* MBEDTLS_GCM_ENCRYPT or MBEDTLS_GCM_DECRYPT */
} mbedtls_gcm_context;

#endif
