/*
 * mbed TLS's AES key schedules and block functions (its SETKEY_ENC, SETKEY_DEC,
 * ENCRYPT and DECRYPT alternative-implementation options), over the enclave's
 * one AES on the processor's AES instructions. The library's modes (CBC for
 * the TLS records, CTR, the CTR-DRBG) call these for every block; its own
 * table-driven rounds and its AES-NI module, which picks its path by CPUID,
 * are never used. Each clears the stack its helpers used before it returns:
 * their vector temporaries hold round keys.
 */
#include <mbedtls/aes.h>

#include "platform/aes_hardware.h"
#include "platform/secure_wipe.h"

static_assert(sizeof(mbedtls_aes_context::buf) >= AES_HARDWARE_MAX_SCHEDULE_WORDS * sizeof(uint32_t),
              "mbed TLS's context holds a 256-bit key schedule");

namespace {

/* Rounds for a key of keybits bits; 0 for a size AES does not have. */
uint32_t rounds_for_bits(unsigned int keybits) {
    return keybits % 8 == 0 ? aes_hardware_rounds(keybits / 8) : 0;
}

/* A size AES does not have is refused before the context changes, as the
 * library's own key schedule does: a context keyed before keeps its whole
 * key, never a round count cut short over its old round keys. */
int set_schedule(mbedtls_aes_context* ctx, const unsigned char* key, unsigned int keybits) {
    if (rounds_for_bits(keybits) == 0) return MBEDTLS_ERR_AES_INVALID_KEY_LENGTH;
    ctx->rk = ctx->buf;
    ctx->nr = static_cast<int>(aes_hardware_expand_key(key, keybits / 8, ctx->rk));
    return 0;
}

/* A context never keyed, or cleared by init or free, has no schedule; the
 * block functions refuse it (with the library's answer for an argument it
 * cannot use) and write nothing. The round count is no secret. */
bool keyed(const mbedtls_aes_context* ctx) { return aes_hardware_rounds_valid(static_cast<uint32_t>(ctx->nr)); }

}  // namespace

extern "C" {

/* Each key setup clears the stack its helpers used once, after the last
 * of its work. */
int mbedtls_aes_setkey_enc(mbedtls_aes_context* ctx, const unsigned char* key, unsigned int keybits) {
    const int ret = set_schedule(ctx, key, keybits);
    secure_wipe_stack();
    return ret;
}

int mbedtls_aes_setkey_dec(mbedtls_aes_context* ctx, const unsigned char* key, unsigned int keybits) {
    const int ret = set_schedule(ctx, key, keybits);
    if (ret == 0) aes_hardware_invert_schedule(ctx->rk, static_cast<uint32_t>(ctx->nr));
    secure_wipe_stack();
    return ret;
}

int mbedtls_internal_aes_encrypt(mbedtls_aes_context* ctx, const unsigned char input[16],
                                 unsigned char output[16]) {
    if (!keyed(ctx)) return MBEDTLS_ERR_AES_BAD_INPUT_DATA;
    aes_hardware_encrypt_block(ctx->rk, static_cast<uint32_t>(ctx->nr), input, output);
    secure_wipe_stack();
    return 0;
}

int mbedtls_internal_aes_decrypt(mbedtls_aes_context* ctx, const unsigned char input[16],
                                 unsigned char output[16]) {
    if (!keyed(ctx)) return MBEDTLS_ERR_AES_BAD_INPUT_DATA;
    aes_hardware_decrypt_block(ctx->rk, static_cast<uint32_t>(ctx->nr), input, output);
    secure_wipe_stack();
    return 0;
}

}  // extern "C"
