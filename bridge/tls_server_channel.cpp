/*
 * Wraps an mbed TLS server that authenticates with a provisioned pre-shared key and draws its
 * entropy from the SGX random generator through the hardware-poll hook. A context is constructed
 * once, then ssl_server_setup, ssl_server_handshake, reads and writes, and ssl_server_free follow.
 * Setup may run again only after a free, because it re-initialises the members without releasing
 * them. The ready and done flags gate reads and writes.
 */
#include "bridge/tls_server_channel.h"

#include <mbedtls/entropy_poll.h>

#include "platform/provisioned_settings.h"
#include "platform/sgx_random.h"

namespace {

// mbed TLS takes the allowed suites as a list ended by 0.
const int kCipherSuites[] = {TLS_PSK_AES128_CBC_SHA256, 0};
// Personalisation bytes mixed into the random-generator seed.
const unsigned char kPersonalisation[] = {'s', 's', 'l', '_', 's', 'e', 'r', 'v', 'e', 'r'};

void init_members(ssl_server_context* context) {
    mbedtls_ssl_init(&context->ssl);
    mbedtls_ssl_config_init(&context->config);
    mbedtls_pk_init(&context->pk);
    mbedtls_ctr_drbg_init(&context->ctr_drbg);
    mbedtls_entropy_init(&context->entropy);
}

// These two codes mean the callback could not move bytes yet. Callers loop straight back into the
// same call, with no wait between tries.
bool retry(int result) {
    return result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE;
}

}  // namespace

extern "C" int mbedtls_hardware_poll(void*, unsigned char* output, size_t length,
                                     size_t* length_out) {
    // A zero-length request skips the SGX call. Success always reports the full requested length.
    if (length != 0 && sgx_read_rand(output, length) != SGX_SUCCESS) {
        return MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
    }
    *length_out = length;
    return 0;
}

ssl_server_context* ssl_server_construct(ssl_server_context* context) {
    context->ready = 0;
    context->done = 0;
    context->bio = nullptr;
    init_members(context);
    return context;
}

int ssl_server_setup(ssl_server_context* context, void* bio) {
    context->bio = bio;
    context->ready = 0;
    context->done = 0;
    // Re-initialises every member, so any earlier session must already have been freed with
    // ssl_server_free.
    init_members(context);
    if (mbedtls_ctr_drbg_seed(&context->ctr_drbg, mbedtls_entropy_func, &context->entropy,
                              kPersonalisation, sizeof kPersonalisation) != 0) {
        return -1;
    }
    if (mbedtls_ssl_config_defaults(&context->config, MBEDTLS_SSL_IS_SERVER,
                                    MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        return -1;
    }
    /* A failure here shows up as a failed handshake. */
    const provisioned_settings& keys = provisioned();
    (void)mbedtls_ssl_conf_psk(&context->config, keys.tls_psk, sizeof keys.tls_psk,
                               keys.tls_psk_identity, sizeof keys.tls_psk_identity);
    mbedtls_ssl_conf_ciphersuites(&context->config, kCipherSuites);
    mbedtls_ssl_conf_rng(&context->config, mbedtls_ctr_drbg_random, &context->ctr_drbg);
    if (mbedtls_ssl_setup(&context->ssl, &context->config) != 0) return -1;
    // Set only after every earlier step succeeded. Any early return leaves ready at 0, so the
    // handshake refuses.
    context->ready = 1;
    return 0;
}

int ssl_server_handshake(ssl_server_context* context, ssl_send_callback send,
                         ssl_receive_callback receive) {
    if (context->ready == 0) return -1;
    // bio is the controller given at set-up, passed back to both callbacks. No timeout-aware
    // receive is installed.
    mbedtls_ssl_set_bio(&context->ssl, context->bio, send, receive, nullptr);
    int result;
    do {
        result = mbedtls_ssl_handshake(&context->ssl);
    } while (retry(result));
    // done is what the controller tests, together with the return value, before it treats the
    // channel as up.
    context->done = result == 0 ? 1 : 0;
    return result == 0 ? 0 : -1;
}

int ssl_server_read(ssl_server_context* context, uint8_t* buffer, uint32_t length) {
    if (context->ready == 0 || context->done == 0 || length == 0) return -1;
    uint32_t got = 0;
    while (got < length) {
        // Example: a 5000-byte read asks for 4096 and then 904 bytes, and further pieces follow
        // when the library returns less.
        const uint32_t piece = length - got < TLS_READ_PIECE ? length - got : TLS_READ_PIECE;
        const int result = mbedtls_ssl_read(&context->ssl, buffer + got, piece);
        if (retry(result)) continue;
        /* A closing alert, a bad record, a lost connection or 0: give up. */
        if (result <= 0) return -1;
        got += static_cast<uint32_t>(result);
    }
    return static_cast<int>(length);
}

int ssl_server_write(ssl_server_context* context, const uint8_t* buffer, uint32_t length) {
    if (context->ready == 0 || context->done == 0 || length == 0) return -1;
    uint32_t sent = 0;
    while (sent < length) {
        // Example: 1300 bytes go as 512, 512 and 276, so each write call hands the library at most
        // one record's worth.
        const uint32_t piece = length - sent < TLS_WRITE_PIECE ? length - sent : TLS_WRITE_PIECE;
        const int result = mbedtls_ssl_write(&context->ssl, buffer + sent, piece);
        if (retry(result)) continue;
        if (result <= 0) return -1;
        sent += static_cast<uint32_t>(result);
    }
    return static_cast<int>(length);
}

void ssl_server_free(ssl_server_context* context) {
    // Clearing the flags first makes reads, writes and handshakes refuse the context until it is
    // set up again.
    context->ready = 0;
    context->done = 0;
    mbedtls_ssl_config_free(&context->config);
    mbedtls_ssl_free(&context->ssl);
    mbedtls_pk_free(&context->pk);
    mbedtls_ctr_drbg_free(&context->ctr_drbg);
    mbedtls_entropy_free(&context->entropy);
}
