#include "security/aes_block.h"

#include <cstring>

#include "platform/aes_hardware.h"
#include "platform/secure_wipe.h"

static_assert(AES_MAX_ROUND_KEYS == AES_HARDWARE_MAX_SCHEDULE_WORDS, "a schedule of up to 14 rounds");

namespace {

bool has_schedule(const aes_context* ctx) { return aes_hardware_rounds_valid(ctx->rounds); }

/* The encryption schedule, without the clearing: each public function
 * clears once, after the last of its work. */
uint32_t expand_encrypt_key(aes_context* ctx) {
    const bool size_known = ctx->key_bits == 128 || ctx->key_bits == 192 || ctx->key_bits == 256;
    ctx->rounds = size_known ? aes_hardware_expand_key(ctx->key, ctx->key_bits / 8, ctx->enc_keys) : 0;
    return ctx->rounds;
}

}  // namespace

/* Each function clears the stack the AES helpers used before it returns:
 * their vector temporaries hold round keys. */
uint32_t aes_set_encrypt_key(aes_context* ctx) {
    const uint32_t rounds = expand_encrypt_key(ctx);
    secure_wipe_stack();
    return rounds;
}

uint32_t aes_set_key(aes_context* ctx) {
    const uint32_t rounds = expand_encrypt_key(ctx);
    if (rounds != 0) {
        std::memcpy(ctx->dec_keys, ctx->enc_keys, 4 * (rounds + 1) * sizeof ctx->enc_keys[0]);
        aes_hardware_invert_schedule(ctx->dec_keys, rounds);
    }
    secure_wipe_stack();
    return rounds;
}

void aes_encrypt_block(const aes_context* ctx, const uint8_t input[16], uint8_t output[16]) {
    if (has_schedule(ctx)) aes_hardware_encrypt_block(ctx->enc_keys, ctx->rounds, input, output);
    secure_wipe_stack();
}

void aes_decrypt_block(const aes_context* ctx, const uint8_t input[16], uint8_t output[16]) {
    if (has_schedule(ctx)) aes_hardware_decrypt_block(ctx->dec_keys, ctx->rounds, input, output);
    secure_wipe_stack();
}
