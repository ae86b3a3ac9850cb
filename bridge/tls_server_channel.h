/*
 * The TLS server end of the channel to the bridge firmware: one object and
 * six plain functions over mbed TLS. Both ends prove the same pre-shared key
 * (64 bytes, with a 16-byte identity, both provisioned settings); exactly one
 * cipher suite is allowed, TLS-PSK-WITH-AES-128-CBC-SHA256, at TLS 1.0 to 1.2.
 * The bytes travel through the send and receive callbacks that the
 * controller hands in at handshake time, with the controller as their
 * context.
 */
#ifndef YV_BRIDGE_TLS_SERVER_CHANNEL_H
#define YV_BRIDGE_TLS_SERVER_CHANNEL_H

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>

#include <cstdint>

/* The one suite: TLS-PSK-WITH-AES-128-CBC-SHA256. */
constexpr int TLS_PSK_AES128_CBC_SHA256 = 0x00AE;
/* Reads ask the library for at most this much at a time... */
constexpr uint32_t TLS_READ_PIECE = 4096;
/* ...and writes hand it at most this much, so every record the enclave sends
 * carries at most 512 bytes. */
constexpr uint32_t TLS_WRITE_PIECE = 512;

struct ssl_server_context {
    uint8_t ready; /* set-up succeeded */
    uint8_t done;  /* a handshake succeeded */
    mbedtls_ssl_config config;
    mbedtls_ssl_context ssl;
    mbedtls_pk_context pk; /* initialised and freed, never loaded: no certificates */
    mbedtls_ctr_drbg_context ctr_drbg;
    mbedtls_entropy_context entropy;
    void* bio; /* the controller, handed to both callbacks */
};

/* Send and receive callbacks: the number of bytes moved, or -1. */
typedef int (*ssl_send_callback)(void* controller, const unsigned char* buffer, size_t length);
typedef int (*ssl_receive_callback)(void* controller, unsigned char* buffer, size_t length);

ssl_server_context* ssl_server_construct(ssl_server_context* context);
/* 0, or -1 when seeding, the configuration or the set-up fails. */
int ssl_server_setup(ssl_server_context* context, void* bio);
/* 0 once the handshake is done, -1 otherwise. */
int ssl_server_handshake(ssl_server_context* context, ssl_send_callback send,
                         ssl_receive_callback receive);
/* Exactly `length` bytes, or -1 (also for a length of 0, before a handshake,
 * and when the bridge closes the channel). */
int ssl_server_read(ssl_server_context* context, uint8_t* buffer, uint32_t length);
int ssl_server_write(ssl_server_context* context, const uint8_t* buffer, uint32_t length);
/* Frees the library state (the key copy is wiped); the context can be set
 * up again. */
void ssl_server_free(ssl_server_context* context);

extern "C" int mbedtls_hardware_poll(void* data, unsigned char* output, size_t length,
                                     size_t* length_out);

#endif
