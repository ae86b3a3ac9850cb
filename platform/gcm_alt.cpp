/*
 * mbed TLS's GCM (NIST SP 800-38D) for the enclave: the MBEDTLS_GCM_ALT
 * functions, over the enclave's one AES and a GHASH that multiplies with the
 * processor's carry-less multiplication (PCLMULQDQ). Every GCM the enclave
 * runs comes here: the sealing stand-in's and any the library's cipher layer
 * would run. mbed TLS's own GCM builds tables from the hash key and reads
 * them at addresses chosen by the data, which tells a host watching the
 * cache the hash key, and with it the power to forge a sealed blob's tag.
 *
 * Every call clears the stack its helpers used before it returns: their
 * vector temporaries hold round keys and the hash key.
 *
 * The calls keep the library's contract, the streaming one included: a text
 * may come in several updates, every one but the last a whole number of
 * blocks. What the contract leaves out they refuse (MBEDTLS_ERR_GCM_BAD_INPUT)
 * before writing a byte: an update after one that ended inside a block, whose
 * key stream and hash would start a new block where the text goes on within
 * the old one; a mode other than encrypt or decrypt, under which the tag
 * would cover no text; a tag length outside 4-16 bytes; a context that holds
 * no key.
 */
#include <mbedtls/gcm.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/aes_hardware.h"
#include "platform/buffer_overlap.h"
#include "platform/same_bytes.h"
#include "platform/secure_wipe.h"

#define GHASH_TARGET __attribute__((target("pclmul,ssse3")))

static_assert(sizeof(mbedtls_gcm_context::round_keys) == AES_HARDWARE_MAX_SCHEDULE_WORDS * sizeof(uint32_t),
              "the context holds a 256-bit key schedule");

namespace {

constexpr size_t kBlock = 16;
/* The counter's 32 bits number 2^32 - 2 blocks of text: 2^36 - 32 bytes. */
constexpr uint64_t kMaxTextBytes = 0xFFFFFFFE0ull;
/* The standard nonce length, which needs no hashing. */
constexpr size_t kDirectNonceBytes = 12;
constexpr size_t kMinTagBytes = 4;
constexpr size_t kMaxTagBytes = kBlock;
/* Lengths enter GHASH in bits, in 64-bit fields: at most 2^61 bytes. */
constexpr int kBitLengthShift = 61;

/* ---- GHASH -------------------------------------------------------------- */

/* GCM writes field elements with x^0 as the top bit of the first byte. With
 * the 16 bytes reversed, an element is a 128-bit number whose bits run from
 * x^127 (bit 0) to x^0 (bit 127): the usual order reflected. */
GHASH_TARGET __m128i reverse_bytes(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}

/* Shifts the 256-bit number high:low left by one bit. */
GHASH_TARGET void shift_left_one(__m128i& high, __m128i& low) {
    const __m128i low_tops = _mm_srli_epi32(low, 31);
    const __m128i high_tops = _mm_srli_epi32(high, 31);
    const __m128i carry_across = _mm_srli_si128(low_tops, 12);
    low = _mm_or_si128(_mm_slli_epi32(low, 1), _mm_slli_si128(low_tops, 4));
    high = _mm_or_si128(_mm_or_si128(_mm_slli_epi32(high, 1), _mm_slli_si128(high_tops, 4)), carry_across);
}

/* The product of two reflected elements in GF(2^128) modulo
 * x^128 + x^7 + x^2 + x + 1: four carry-less 64-bit products make the
 * 255-bit product of the reflected numbers, one bit short of the reflected
 * product; after a shift left, the low half is folded into the high half
 * through the reflected polynomial in two steps. */
GHASH_TARGET __m128i gf128_multiply(__m128i a, __m128i b) {
    __m128i low = _mm_clmulepi64_si128(a, b, 0x00);
    __m128i high = _mm_clmulepi64_si128(a, b, 0x11);
    const __m128i middle = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
    low = _mm_xor_si128(low, _mm_slli_si128(middle, 8));
    high = _mm_xor_si128(high, _mm_srli_si128(middle, 8));
    shift_left_one(high, low);

    /* First step: the terms x^7, x^2, x of each 32-bit lane, as left shifts
     * by 25, 30 and 31 in the reflected order. */
    const __m128i folded = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(low, 31), _mm_slli_epi32(low, 30)),
                                         _mm_slli_epi32(low, 25));
    low = _mm_xor_si128(low, _mm_slli_si128(folded, 12));
    /* Second step: the same terms as right shifts, with what the first step
     * pushed out of the lanes. */
    __m128i reduced = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(low, 1), _mm_srli_epi32(low, 2)),
                                    _mm_srli_epi32(low, 7));
    reduced = _mm_xor_si128(reduced, _mm_srli_si128(folded, 4));
    return _mm_xor_si128(high, _mm_xor_si128(low, reduced));
}

/* accumulator = accumulator · H, both in GCM's byte order. */
GHASH_TARGET void ghash_multiply(const mbedtls_gcm_context* ctx, unsigned char accumulator[kBlock]) {
    const __m128i h = reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ctx->hash_key)));
    const __m128i y = reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(accumulator)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(accumulator), reverse_bytes(gf128_multiply(y, h)));
}

void xor_into(unsigned char* accumulator, const unsigned char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) accumulator[i] ^= bytes[i];
}

/* GHASH over bytes, the last piece zero-padded to a block. */
void ghash_bytes(const mbedtls_gcm_context* ctx, unsigned char accumulator[kBlock], const unsigned char* bytes,
                 size_t count) {
    while (count > 0) {
        const size_t piece = count < kBlock ? count : kBlock;
        xor_into(accumulator, bytes, piece);
        ghash_multiply(ctx, accumulator);
        bytes += piece;
        count -= piece;
    }
}

/* Two 64-bit big-endian bit counts, GHASH's closing block. */
void ghash_lengths(const mbedtls_gcm_context* ctx, unsigned char accumulator[kBlock], uint64_t first_bytes,
                   uint64_t second_bytes) {
    unsigned char block[kBlock];
    for (int i = 0; i < 8; ++i) {
        block[i] = static_cast<unsigned char>((first_bytes * 8) >> (56 - 8 * i));
        block[8 + i] = static_cast<unsigned char>((second_bytes * 8) >> (56 - 8 * i));
    }
    ghash_bytes(ctx, accumulator, block, kBlock);
}

/* ---- Counter mode --------------------------------------------------------- */

/* inc32: the last four bytes count blocks, big-endian, wrapping. */
void increment_counter(unsigned char y[kBlock]) {
    uint32_t count = uint32_t{y[12]} << 24 | uint32_t{y[13]} << 16 | uint32_t{y[14]} << 8 | uint32_t{y[15]};
    ++count;
    for (int i = 0; i < 4; ++i) y[12 + i] = static_cast<unsigned char>(count >> (24 - 8 * i));
}

void encrypt_block(const mbedtls_gcm_context* ctx, const unsigned char in[kBlock], unsigned char out[kBlock]) {
    aes_hardware_encrypt_block(ctx->round_keys, ctx->rounds, in, out);
}

bool tag_length_valid(size_t tag_len) { return tag_len >= kMinTagBytes && tag_len <= kMaxTagBytes; }

bool mode_valid(int mode) { return mode == MBEDTLS_GCM_ENCRYPT || mode == MBEDTLS_GCM_DECRYPT; }

/* A context never keyed, or whose only setkey was refused, or cleared by
 * free, has no schedule and no hash key: its key stream and tag would come
 * from none. The round count is no secret. */
bool keyed(const mbedtls_gcm_context* ctx) { return aes_hardware_rounds_valid(ctx->rounds); }

}  // namespace

extern "C" {

void mbedtls_gcm_init(mbedtls_gcm_context* ctx) { std::memset(ctx, 0, sizeof *ctx); }

int mbedtls_gcm_setkey(mbedtls_gcm_context* ctx, mbedtls_cipher_id_t cipher, const unsigned char* key,
                       unsigned int keybits) {
    if (cipher != MBEDTLS_CIPHER_ID_AES || keybits % 8 != 0) return MBEDTLS_ERR_GCM_BAD_INPUT;
    const uint32_t rounds = aes_hardware_expand_key(key, keybits / 8, ctx->round_keys);
    if (rounds == 0) return MBEDTLS_ERR_GCM_BAD_INPUT;
    ctx->rounds = rounds;
    std::memset(ctx->hash_key, 0, sizeof ctx->hash_key);
    encrypt_block(ctx, ctx->hash_key, ctx->hash_key);
    secure_wipe_stack();
    return 0;
}

int mbedtls_gcm_starts(mbedtls_gcm_context* ctx, int mode, const unsigned char* iv, size_t iv_len,
                       const unsigned char* add, size_t add_len) {
    if (!keyed(ctx) || !mode_valid(mode) || iv == nullptr || iv_len == 0 || (add_len != 0 && add == nullptr) ||
        uint64_t{iv_len} >> kBitLengthShift != 0 || uint64_t{add_len} >> kBitLengthShift != 0) {
        return MBEDTLS_ERR_GCM_BAD_INPUT;
    }
    std::memset(ctx->y, 0, sizeof ctx->y);
    std::memset(ctx->buf, 0, sizeof ctx->buf);
    ctx->mode = mode;
    ctx->len = 0;
    ctx->add_len = add_len;
    /* Y0: a 12-byte nonce followed by the count 1, or GHASH of any other. */
    if (iv_len == kDirectNonceBytes) {
        std::memcpy(ctx->y, iv, iv_len);
        ctx->y[kBlock - 1] = 1;
    } else {
        ghash_bytes(ctx, ctx->y, iv, iv_len);
        ghash_lengths(ctx, ctx->y, 0, iv_len);
    }
    encrypt_block(ctx, ctx->y, ctx->base_ectr);
    ghash_bytes(ctx, ctx->buf, add, add_len);
    secure_wipe_stack();
    return 0;
}

int mbedtls_gcm_update(mbedtls_gcm_context* ctx, size_t length, const unsigned char* input,
                       unsigned char* output) {
    if (!keyed(ctx) || (length != 0 && (input == nullptr || output == nullptr))) return MBEDTLS_ERR_GCM_BAD_INPUT;
    if (output_trails_input(input, output, length) || ctx->len + length < ctx->len ||
        ctx->len + length > kMaxTextBytes) {
        return MBEDTLS_ERR_GCM_BAD_INPUT;
    }
    /* Text so far that ends inside a block came in the last update: one more
     * would be enciphered and hashed from a block boundary that the one-call
     * text does not have. An empty one changes nothing and passes. */
    if (length != 0 && ctx->len % kBlock != 0) return MBEDTLS_ERR_GCM_BAD_INPUT;
    ctx->len += length;
    unsigned char stream[kBlock];
    while (length > 0) {
        const size_t piece = length < kBlock ? length : kBlock;
        increment_counter(ctx->y);
        encrypt_block(ctx, ctx->y, stream);
        /* The hash covers the ciphertext: read before an in-place decipher
         * overwrites it, written before it is hashed when enciphering. */
        if (ctx->mode == MBEDTLS_GCM_DECRYPT) xor_into(ctx->buf, input, piece);
        for (size_t i = 0; i < piece; ++i) output[i] = static_cast<unsigned char>(stream[i] ^ input[i]);
        if (ctx->mode == MBEDTLS_GCM_ENCRYPT) xor_into(ctx->buf, output, piece);
        ghash_multiply(ctx, ctx->buf);
        input += piece;
        output += piece;
        length -= piece;
    }
    secure_wipe(stream, sizeof stream);
    secure_wipe_stack();
    return 0;
}

int mbedtls_gcm_finish(mbedtls_gcm_context* ctx, unsigned char* tag, size_t tag_len) {
    if (!keyed(ctx) || tag == nullptr || !tag_length_valid(tag_len)) return MBEDTLS_ERR_GCM_BAD_INPUT;
    ghash_lengths(ctx, ctx->buf, ctx->add_len, ctx->len);
    for (size_t i = 0; i < tag_len; ++i) tag[i] = static_cast<unsigned char>(ctx->base_ectr[i] ^ ctx->buf[i]);
    secure_wipe_stack();
    return 0;
}

int mbedtls_gcm_crypt_and_tag(mbedtls_gcm_context* ctx, int mode, size_t length, const unsigned char* iv,
                              size_t iv_len, const unsigned char* add, size_t add_len, const unsigned char* input,
                              unsigned char* output, size_t tag_len, unsigned char* tag) {
    /* The tag length before any text: finish would refuse it only after a
     * decipher had released the plaintext. */
    if (!tag_length_valid(tag_len)) return MBEDTLS_ERR_GCM_BAD_INPUT;
    int ret = mbedtls_gcm_starts(ctx, mode, iv, iv_len, add, add_len);
    if (ret == 0) ret = mbedtls_gcm_update(ctx, length, input, output);
    if (ret == 0) ret = mbedtls_gcm_finish(ctx, tag, tag_len);
    return ret;
}

int mbedtls_gcm_auth_decrypt(mbedtls_gcm_context* ctx, size_t length, const unsigned char* iv, size_t iv_len,
                             const unsigned char* add, size_t add_len, const unsigned char* tag, size_t tag_len,
                             const unsigned char* input, unsigned char* output) {
    if (tag == nullptr) return MBEDTLS_ERR_GCM_BAD_INPUT;
    unsigned char check_tag[kBlock];
    const int ret = mbedtls_gcm_crypt_and_tag(ctx, MBEDTLS_GCM_DECRYPT, length, iv, iv_len, add, add_len, input,
                                              output, tag_len, check_tag);
    if (ret != 0) return ret;
    /* Every byte compared, whichever differs (the tag length is 4-16). */
    if (!same_bytes(tag, check_tag, static_cast<uint32_t>(tag_len))) {
        secure_wipe(output, length);
        return MBEDTLS_ERR_GCM_AUTH_FAILED;
    }
    return 0;
}

void mbedtls_gcm_free(mbedtls_gcm_context* ctx) {
    if (ctx != nullptr) secure_wipe(ctx, sizeof *ctx);
}

}  // extern "C"
