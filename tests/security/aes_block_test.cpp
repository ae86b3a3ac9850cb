// The own AES block cipher against FIPS-197 and, byte for byte, against the
// table-driven formulation it replaces; and that formulation's tables against
// the field arithmetic they come from.
#include "security/aes_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tests/support/aes_reference.h"
#include "tests/support/test_support.h"

namespace {

using test::Bytes;
using test::Hex;
using test::ToHex;

// Builds a context from a hex key: key_bits is the key length in bits (16 bytes give 128) and the
// bytes go into ctx.key, while every schedule field stays zeroed until aes_set_key or
// aes_set_encrypt_key fills it.
aes_context Context(const std::string& key_hex) {
    aes_context ctx = {};
    const Bytes key = Hex(key_hex);
    ctx.key_bits = static_cast<uint32_t>(key.size() * 8);
    std::memcpy(ctx.key, key.data(), key.size());
    return ctx;
}

TEST(AesBlock, Fips197AppendixCVectors) {
    struct Case {
        const char* key;
        uint32_t rounds;
        const char* cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", 10, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", 12, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 14,
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    const Bytes plain = Hex("00112233445566778899aabbccddeeff");
    for (const Case& c : cases) {
        aes_context ctx = Context(c.key);
        // aes_set_key returns the round count, 10, 12 or 14 for 128-, 192- and 256-bit keys, and
        // the decrypt below needs the schedule it builds.
        ASSERT_EQ(aes_set_key(&ctx), c.rounds);
        uint8_t out[16];
        aes_encrypt_block(&ctx, plain.data(), out);
        EXPECT_EQ(ToHex(out, 16), c.cipher);
        uint8_t back[16];
        aes_decrypt_block(&ctx, out, back);
        EXPECT_EQ(ToHex(back, 16), ToHex(plain));
    }
}

TEST(AesBlock, Fips197AppendixAKeyExpansionLastWords) {
    struct Case {
        const char* key;
        // last_index is 4 * (rounds + 1) - 1: 43 for 10 rounds, 51 for 12, 59 for 14, the final
        // word of the expanded key.
        uint32_t last_index;
        uint32_t last_word;
    } cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c", 43, 0xb6630ca6},
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 51, 0x01002202},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 59, 0x706c631e},
    };
    for (const Case& c : cases) {
        aes_context ctx = Context(c.key);
        // aes_set_encrypt_key fills only enc_keys, so dec_keys is checked after the aes_set_key
        // call below.
        ASSERT_NE(aes_set_encrypt_key(&ctx), 0u);
        EXPECT_EQ(ctx.enc_keys[c.last_index], c.last_word);
        // The decryption schedule starts with the last encryption round key
        // and ends with the first.
        aes_set_key(&ctx);
        // Word 3 closes the first decryption round key, which is the last encryption round key, so
        // it equals the last schedule word.
        EXPECT_EQ(ctx.dec_keys[3], c.last_word);
        EXPECT_EQ(ctx.dec_keys[4 * ctx.rounds], ctx.enc_keys[0]);
    }
}

// Sizes other than 128, 192 and 256 bits make both setups return 0, and encryption leaves the
// zeroed output untouched, which is 32 zero hex digits.
TEST(AesBlock, OtherKeySizesHaveNoSchedule) {
    for (uint32_t bits : {0u, 64u, 160u, 512u}) {
        aes_context ctx = {};
        ctx.key_bits = bits;
        EXPECT_EQ(aes_set_encrypt_key(&ctx), 0u);
        EXPECT_EQ(aes_set_key(&ctx), 0u);
        uint8_t block[16] = {1, 2, 3};
        uint8_t out[16] = {};
        aes_encrypt_block(&ctx, block, out);  // does nothing without a schedule
        EXPECT_EQ(ToHex(out, 16), std::string(32, '0'));
    }
}

// Naive GF(2^8) product, for checking the tables by another route.
uint8_t Mul(uint8_t a, uint8_t b) {
    // Carry-less product of a and b, reaching at most bit 14.
    unsigned product = 0;
    for (int i = 0; i < 8; ++i) {
        if (b & (1u << i)) product ^= unsigned{a} << i;
    }
    // Folds bits 14 down to 8 back by the field polynomial 0x11B: Mul(0x80, 2) is 0x100, bit 8 is
    // set, and 0x100 ^ 0x11B gives 0x1B.
    for (int bit = 14; bit >= 8; --bit) {
        if (product & (1u << bit)) product ^= 0x11Bu << (bit - 8);
    }
    return static_cast<uint8_t>(product);
}

// Both schedules and every block, for random keys of each size, as the
// table-driven reference computes them.
TEST(AesBlock, EveryByteAsTheTableDrivenReference) {
    // A fixed seed makes every run draw the same keys and blocks, so a failure repeats; each key
    // size gets 16 random keys.
    std::mt19937 random(26);
    for (uint32_t key_bytes : {16u, 24u, 32u}) {
        for (int round = 0; round < 16; ++round) {
            aes_context ctx = {};
            ctx.key_bits = key_bytes * 8;
            for (uint32_t i = 0; i < key_bytes; ++i) ctx.key[i] = static_cast<uint8_t>(random());
            const uint32_t rounds = aes_set_key(&ctx);
            uint32_t schedule[test::kReferenceMaxScheduleWords];
            uint32_t inverse[test::kReferenceMaxScheduleWords];
            ASSERT_EQ(rounds, test::ReferenceExpandKey(ctx.key, key_bytes, schedule));
            test::ReferenceInvertSchedule(schedule, rounds, inverse);
            // 4 * (rounds + 1) covers the whole schedule: 44, 52 or 60 words.
            for (uint32_t w = 0; w < 4 * (rounds + 1); ++w) {
                ASSERT_EQ(ctx.enc_keys[w], schedule[w]) << key_bytes << " word " << w;
                ASSERT_EQ(ctx.dec_keys[w], inverse[w]) << key_bytes << " word " << w;
            }
            uint8_t block[16], got[16], want[16];
            for (uint8_t& b : block) b = static_cast<uint8_t>(random());
            aes_encrypt_block(&ctx, block, got);
            test::ReferenceEncryptBlock(schedule, rounds, block, want);
            EXPECT_EQ(ToHex(got, 16), ToHex(want, 16));
            // Any 16 bytes are a valid ciphertext, so the random block itself is decrypted with
            // the inverse schedule.
            aes_decrypt_block(&ctx, block, got);
            test::ReferenceDecryptBlock(inverse, rounds, block, want);
            EXPECT_EQ(ToHex(got, 16), ToHex(want, 16));
        }
    }
}

TEST(AesReferenceTables, FollowTheSboxAndTheMixColumnsMatrices) {
    const test::AesTables& t = test::ReferenceAesTables();
    // Published S-box entries.
    EXPECT_EQ(t.sbox[0x00], 0x63);
    EXPECT_EQ(t.sbox[0x01], 0x7c);
    EXPECT_EQ(t.sbox[0x53], 0xed);
    EXPECT_EQ(t.sbox[0xff], 0x16);
    for (int x = 0; x < 256; ++x) {
        const uint8_t s = t.sbox[x];
        // inv_sbox must undo sbox for every byte.
        EXPECT_EQ(t.inv_sbox[s], x);
        // S(x) is the affine image of x's inverse: check x * inverse = 1.
        if (x != 0) {
            uint8_t inverse = 0;
            // Finds x's multiplicative inverse by trying every nonzero y.
            for (int y = 1; y < 256; ++y) {
                if (Mul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) inverse = static_cast<uint8_t>(y);
            }
            uint8_t affine = 0x63;
            // XORs the inverse with its rotations left by 1 to 4 bits onto 0x63; at r = 0 both
            // shifts are 0 and the term is the inverse itself.
            for (int r = 0; r < 5; ++r) {
                affine ^= static_cast<uint8_t>((inverse << r) | (inverse >> ((8 - r) & 7)));
            }
            EXPECT_EQ(s, affine) << x;
        }
        const uint8_t si = t.inv_sbox[x];
        // e packs the MixColumns column (2s, s, s, 3s) high byte first; d packs (14, 9, 13, 11)
        // times the inverse S-box value.
        const uint32_t e = uint32_t{Mul(s, 2)} << 24 | uint32_t{s} << 16 | uint32_t{s} << 8 | Mul(s, 3);
        const uint32_t d = uint32_t{Mul(si, 14)} << 24 | uint32_t{Mul(si, 9)} << 16 |
                           uint32_t{Mul(si, 13)} << 8 | Mul(si, 11);
        for (int k = 0; k < 4; ++k) {
            const int n = 8 * k;
            // te[k] and td[k] hold e and d rotated right by 8k bits; k = 0 is taken apart because
            // a shift by 32 is undefined.
            EXPECT_EQ(t.te[k][x], n == 0 ? e : (e >> n | e << (32 - n)));
            EXPECT_EQ(t.td[k][x], n == 0 ? d : (d >> n | d << (32 - n)));
        }
    }
    // Each round constant doubles the last in the field, so 0x80 doubles to 0x1B; the tables keep
    // it in the top byte of the word.
    const uint32_t rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(t.rcon[i], rcon[i] << 24);
}

}  // namespace
