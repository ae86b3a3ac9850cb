/*
 * The enclave's one AES (FIPS-197: 128-, 192- and 256-bit keys, the key
 * schedule and the equivalent inverse cipher), on the processor's AES
 * instructions. Every AES the enclave runs is this one: mbed TLS's (through
 * its alternative-implementation options), the sealing stand-in's GCM, the
 * crypto helpers' block cipher and the algorithm's record cipher.
 *
 * A table-driven AES reads its tables at addresses chosen by key and data
 * bytes, and a host that shares the processor's caches with the enclave sees
 * which lines it reads. Here no key or data byte selects an address or a
 * branch: SubBytes, MixColumns and their inverses are the instructions'
 * work, and the rest is fixed-pattern arithmetic.
 *
 * Every processor that runs enclaves has the AES instructions, so the code
 * uses them without asking (asking would mean CPUID, which an enclave cannot
 * execute, or the host's word, which would let the host choose the code).
 * The untrusted runtime stand-in checks for them before it loads an enclave.
 * The functions carry the instruction set in a target attribute, so the
 * files that include this header need no compiler option of their own.
 *
 * A key schedule is 4 × (Nr + 1) words, each holding its four bytes first
 * byte most significant, as FIPS-197 writes them; the rounds read every
 * round key from the schedule itself.
 */
#ifndef YV_PLATFORM_AES_HARDWARE_H
#define YV_PLATFORM_AES_HARDWARE_H

#include <immintrin.h>

#include <cstdint>

#define AES_HARDWARE_TARGET __attribute__((target("aes,ssse3")))

constexpr uint32_t AES_HARDWARE_MAX_ROUNDS = 14;
constexpr uint32_t AES_HARDWARE_MAX_SCHEDULE_WORDS = 4 * (AES_HARDWARE_MAX_ROUNDS + 1);

/* Rounds for a key of 16, 24 or 32 bytes; 0 for any other length. */
constexpr uint32_t aes_hardware_rounds(uint32_t key_length) {
    return key_length == 16 ? 10 : key_length == 24 ? 12 : key_length == 32 ? 14 : 0;
}

/* Whether a round count is one that a key expansion gives. A context never
 * keyed, or cleared, holds another (0), and its rounds would encipher under a
 * part of a key or under none: the callers refuse such a context rather than
 * run it. */
constexpr bool aes_hardware_rounds_valid(uint32_t rounds) {
    return rounds == aes_hardware_rounds(16) || rounds == aes_hardware_rounds(24) || rounds == aes_hardware_rounds(32);
}

namespace aes_hardware_detail {

inline uint32_t load_be(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

/* Round constants: x^(i-1) in GF(2^8), doubled without a branch. */
inline uint32_t next_round_constant(uint32_t rc) {
    return ((rc << 1) ^ (0x11B & (0u - (rc >> 7)))) & 0xFF;
}

/* SubWord: with the word in all four columns, ShiftRows moves nothing, so
 * the last-round instruction with a zero round key leaves S-box images. */
AES_HARDWARE_TARGET inline uint32_t sub_word(uint32_t word) {
    const __m128i columns = _mm_set1_epi32(static_cast<int>(word));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_aesenclast_si128(columns, _mm_setzero_si128())));
}

inline uint32_t rot_word(uint32_t word) { return word << 8 | word >> 24; }

/* Each schedule word holds its first byte in its top bits; the instructions
 * want the bytes in order. */
AES_HARDWARE_TARGET inline __m128i word_order_mask() {
    return _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
}

AES_HARDWARE_TARGET inline __m128i load_round_key(const uint32_t* words) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words)), word_order_mask());
}

AES_HARDWARE_TARGET inline void store_round_key(__m128i key, uint32_t* words) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words), _mm_shuffle_epi8(key, word_order_mask()));
}

}  // namespace aes_hardware_detail

/* The key expansion of FIPS-197 section 5.2 into 4 × (Nr + 1) words; answers
 * Nr, or 0 (nothing written) for a key length other than 16, 24 or 32. */
AES_HARDWARE_TARGET inline uint32_t aes_hardware_expand_key(const uint8_t* key, uint32_t key_length,
                                                            uint32_t* schedule) {
    using namespace aes_hardware_detail;
    const uint32_t rounds = aes_hardware_rounds(key_length);
    if (rounds == 0) return 0;
    const uint32_t nk = key_length / 4;
    for (uint32_t i = 0; i < nk; ++i) schedule[i] = load_be(key + 4 * i);
    uint32_t round_constant = 1;
    for (uint32_t i = nk; i < 4 * (rounds + 1); ++i) {
        uint32_t temp = schedule[i - 1];
        if (i % nk == 0) {
            temp = sub_word(rot_word(temp)) ^ (round_constant << 24);
            round_constant = next_round_constant(round_constant);
        } else if (nk == 8 && i % nk == 4) {
            temp = sub_word(temp);
        }
        schedule[i] = schedule[i - nk] ^ temp;
    }
    return rounds;
}

/* Turns an encryption schedule, in place, into that of the equivalent
 * inverse cipher (FIPS-197 section 5.3.5): round keys in reverse order,
 * InvMixColumns on all but the first and the last. */
AES_HARDWARE_TARGET inline void aes_hardware_invert_schedule(uint32_t* schedule, uint32_t rounds) {
    using namespace aes_hardware_detail;
    for (uint32_t i = 0, j = rounds; i < j; ++i, --j) {
        const __m128i low = load_round_key(schedule + 4 * i);
        store_round_key(load_round_key(schedule + 4 * j), schedule + 4 * i);
        store_round_key(low, schedule + 4 * j);
    }
    for (uint32_t r = 1; r < rounds; ++r) {
        store_round_key(_mm_aesimc_si128(load_round_key(schedule + 4 * r)), schedule + 4 * r);
    }
}

AES_HARDWARE_TARGET inline __m128i aes_hardware_encrypt(const uint32_t* schedule, uint32_t rounds, __m128i block) {
    using aes_hardware_detail::load_round_key;
    block = _mm_xor_si128(block, load_round_key(schedule));
    for (uint32_t r = 1; r < rounds; ++r) block = _mm_aesenc_si128(block, load_round_key(schedule + 4 * r));
    return _mm_aesenclast_si128(block, load_round_key(schedule + 4 * rounds));
}

/* With the schedule of the equivalent inverse cipher. */
AES_HARDWARE_TARGET inline __m128i aes_hardware_decrypt(const uint32_t* inverse_schedule, uint32_t rounds,
                                                        __m128i block) {
    using aes_hardware_detail::load_round_key;
    block = _mm_xor_si128(block, load_round_key(inverse_schedule));
    for (uint32_t r = 1; r < rounds; ++r) block = _mm_aesdec_si128(block, load_round_key(inverse_schedule + 4 * r));
    return _mm_aesdeclast_si128(block, load_round_key(inverse_schedule + 4 * rounds));
}

/* One block; input and output may be the same 16 bytes. */
AES_HARDWARE_TARGET inline void aes_hardware_encrypt_block(const uint32_t* schedule, uint32_t rounds,
                                                           const uint8_t in[16], uint8_t out[16]) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), aes_hardware_encrypt(schedule, rounds, block));
}

AES_HARDWARE_TARGET inline void aes_hardware_decrypt_block(const uint32_t* inverse_schedule, uint32_t rounds,
                                                           const uint8_t in[16], uint8_t out[16]) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), aes_hardware_decrypt(inverse_schedule, rounds, block));
}

#endif
