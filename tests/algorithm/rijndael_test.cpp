// The record cipher against FIPS-197 and SP 800-38A, against mbed TLS on
// whole blocks of random data, and byte for byte against the table-driven
// formulation it replaces.
#include "algorithm/rijndael.h"

#include <gtest/gtest.h>
#include <mbedtls/aes.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/secure_wipe.h"
#include "tests/support/aes_reference.h"
#include "tests/support/test_support.h"

namespace {

using test::Bytes;
using test::Hex;
using test::ToHex;

// Low byte of the 9-bit reduction polynomial; the multiply below uses it as 0x100 |
// kFieldPolynomialLow.
constexpr uint8_t kFieldPolynomialLow = 0x1B;

// Shared vectors: keys of 16, 24 and 32 bytes, 64 plaintext bytes (four blocks), an IV and a
// starting counter block.
const char kKey128[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char kKey192[] = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const char kKey256[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char kPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char kIv[] = "000102030405060708090a0b0c0d0e0f";
const char kCounter[] = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

TEST(RecordCipher, Fips197ExampleVectorsThroughEcbBuffers) {
    struct Case {
        const char* key;
        const char* cipher;
    } const cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const Case& c : cases) {
        // Each key is one of the three sizes, and all of them run on the same plaintext block.
        const Bytes key = Hex(c.key);
        Bytes data = Hex("00112233445566778899aabbccddeeff");
        // ECB takes no IV. The one 16-byte block is enciphered in place, with the key length given
        // in bytes.
        rijndael_encrypt_buffer(data.data(), key.data(), 16, static_cast<uint32_t>(key.size()), nullptr, RIJNDAEL_ECB);
        EXPECT_EQ(ToHex(data), c.cipher) << c.key;
        rijndael_decrypt_buffer(data.data(), key.data(), 16, static_cast<uint32_t>(key.size()), nullptr, RIJNDAEL_ECB);
        EXPECT_EQ(ToHex(data), "00112233445566778899aabbccddeeff");
    }
}

TEST(RecordCipher, Fips197KeyExpansionAndRounds) {
    struct Case {
        const char* key;
        int32_t rounds;
        uint32_t word4;  // the first expanded word
        uint32_t last;   // the last word of the schedule
    } const cases[] = {
        {kKey128, 10, 0xa0fafe17, 0xb6630ca6},
        {kKey192, 12, 0xfe0c91f7, 0x01002202},
        {kKey256, 14, 0x9ba35411, 0x706c631e},
    };
    for (const Case& c : cases) {
        const Bytes key = Hex(c.key);
        // Key length in 32-bit words: 4, 6 or 8.
        const uint32_t nk = static_cast<uint32_t>(key.size() / 4);
        uint32_t schedule[RIJNDAEL_MAX_ROUND_KEY_WORDS] = {};
        // The expansion returns the round count: 10, 12 or 14.
        ASSERT_EQ(rijndael_key_expand(key.data(), static_cast<uint32_t>(key.size()), schedule), c.rounds);
        // Words 0 .. nk-1 are the key itself, so index nk holds the first derived word.
        EXPECT_EQ(schedule[nk], c.word4);
        // A schedule holds 4 × (rounds + 1) words, so the last one is at index 43, 51 or 59.
        EXPECT_EQ(schedule[4 * c.rounds + 3], c.last);
    }
    uint32_t schedule[RIJNDAEL_MAX_ROUND_KEY_WORDS] = {};
    // A 20-byte key is refused with 0 rounds.
    EXPECT_EQ(rijndael_key_expand(Hex(kKey128).data(), 20, schedule), 0);
    // The count follows the larger of the two byte lengths: 32 gives 14, 24 gives 12 and 16 gives
    // 10.
    EXPECT_EQ(rijndael_rounds(24, 32), 14);
    EXPECT_EQ(rijndael_rounds(24, 24), 12);
    EXPECT_EQ(rijndael_rounds(16, 16), 10);
}

TEST(RecordCipher, Sp80038aVectorsInEveryMode) {
    // SP 800-38A appendix F: F.1 ECB, F.2 CBC, F.3.13-18 CFB128, F.4 OFB, F.5 CTR.
    struct Case {
        rijndael_mode mode;
        const char* key;
        const char* iv;
        const char* cipher;
    } const cases[] = {
        {RIJNDAEL_ECB, kKey128, kIv,
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
         "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
        {RIJNDAEL_ECB, kKey192, kIv,
         "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
         "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
        {RIJNDAEL_ECB, kKey256, kIv,
         "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
         "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
        {RIJNDAEL_CBC, kKey128, kIv,
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {RIJNDAEL_CBC, kKey192, kIv,
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
         "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
        {RIJNDAEL_CBC, kKey256, kIv,
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
        {RIJNDAEL_CFB, kKey128, kIv,
         "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
         "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
        {RIJNDAEL_CFB, kKey192, kIv,
         "cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a"
         "2e1e8a1dd59b88b1c8e60fed1efac4c9c05f9f9ca9834fa042ae8fba584b09ff"},
        {RIJNDAEL_CFB, kKey256, kIv,
         "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
         "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471"},
        {RIJNDAEL_OFB, kKey128, kIv,
         "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
         "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e"},
        {RIJNDAEL_OFB, kKey192, kIv,
         "cdc80d6fddf18cab34c25909c99a4174fcc28b8d4c63837c09e81700c1100401"
         "8d9a9aeac0f6596f559c6d4daf59a5f26d9f200857ca6c3e9cac524bd9acc92a"},
        {RIJNDAEL_OFB, kKey256, kIv,
         "dc7e84bfda79164b7ecd8486985d38604febdc6740d20b3ac88f6ad82a4fb08d"
         "71ab47a086e86eedf39d1c5bba97c4080126141d67f37be8538f5a8be740e484"},
        {RIJNDAEL_CTR, kKey128, kCounter,
         "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
         "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
        {RIJNDAEL_CTR, kKey192, kCounter,
         "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
         "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
        {RIJNDAEL_CTR, kKey256, kCounter,
         "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
         "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
    };
    for (const Case& c : cases) {
        const Bytes key = Hex(c.key);
        const Bytes iv = Hex(c.iv);
        Bytes data = Hex(kPlain);
        // 64 bytes, four whole blocks; the same IV or counter goes to both directions.
        rijndael_encrypt_buffer(data.data(), key.data(), 64, static_cast<uint32_t>(key.size()), iv.data(), c.mode);
        EXPECT_EQ(ToHex(data), c.cipher) << "mode " << c.mode << " key " << c.key;
        rijndael_decrypt_buffer(data.data(), key.data(), 64, static_cast<uint32_t>(key.size()), iv.data(), c.mode);
        EXPECT_EQ(ToHex(data), kPlain) << "mode " << c.mode << " key " << c.key;
        EXPECT_EQ(ToHex(iv), c.iv) << "the IV is never written back";
    }
}

// The schedule, its inverse and the blocks of random keys of each size, and a
// record's worth of ECB, as the table-driven reference computes them.
TEST(RecordCipher, EveryByteAsTheTableDrivenReference) {
    std::mt19937 random(4103);
    for (uint32_t key_length : {16u, 24u, 32u}) {
        for (int round = 0; round < 16; ++round) {
            // Random keys of each size and records of 1 .. 24 blocks, 16 rounds per size.
            Bytes key(key_length), record(16 * (1 + random() % 24));
            for (uint8_t& b : key) b = static_cast<uint8_t>(random());
            for (uint8_t& b : record) b = static_cast<uint8_t>(random());
            uint32_t schedule[RIJNDAEL_MAX_ROUND_KEY_WORDS], want[test::kReferenceMaxScheduleWords];
            uint32_t inverse[test::kReferenceMaxScheduleWords];
            const int32_t rounds = rijndael_key_expand(key.data(), key_length, schedule);
            // The round counts from both expansions must agree before the words are compared.
            ASSERT_EQ(static_cast<uint32_t>(rounds), test::ReferenceExpandKey(key.data(), key_length, want));
            for (int32_t w = 0; w < 4 * (rounds + 1); ++w) ASSERT_EQ(schedule[w], want[w]) << key_length << " " << w;
            test::ReferenceInvertSchedule(want, static_cast<uint32_t>(rounds), inverse);
            // key_invert rewrites schedule in place into the deciphering schedule. It is checked
            // against the reference's separate inversion of its own expansion.
            rijndael_key_invert(schedule, rounds);
            for (int32_t w = 0; w < 4 * (rounds + 1); ++w) ASSERT_EQ(schedule[w], inverse[w]) << key_length << " " << w;

            Bytes sealed = record, expected = record;
            // The buffer calls take the key and expand it themselves. Their output must match the
            // reference run block by block on the schedules checked above.
            rijndael_encrypt_buffer(sealed.data(), key.data(), static_cast<uint32_t>(sealed.size()), key_length,
                                    nullptr, RIJNDAEL_ECB);
            for (size_t b = 0; b < expected.size(); b += 16)
                test::ReferenceEncryptBlock(want, static_cast<uint32_t>(rounds), &expected[b], &expected[b]);
            EXPECT_EQ(ToHex(sealed), ToHex(expected)) << key_length;
            Bytes opened = record;
            rijndael_decrypt_buffer(opened.data(), key.data(), static_cast<uint32_t>(opened.size()), key_length,
                                    nullptr, RIJNDAEL_ECB);
            for (size_t b = 0; b < expected.size(); b += 16)
                test::ReferenceDecryptBlock(inverse, static_cast<uint32_t>(rounds), &record[b], &expected[b]);
            EXPECT_EQ(ToHex(opened), ToHex(expected)) << key_length;
        }
    }
}

TEST(RecordCipher, AgreesWithMbedTlsOnWholeBlocks) {
    std::mt19937 random(7);
    for (uint32_t key_length : {16u, 24u, 32u}) {
        for (int round = 0; round < 8; ++round) {
            // Random key, IV and 1 .. 40 blocks of plaintext.
            Bytes key(key_length), iv(16), plain(16 * (1 + random() % 40));
            for (auto* bytes : {&key, &iv, &plain})
                for (uint8_t& b : *bytes) b = static_cast<uint8_t>(random());
            // A fresh context each round, freed once the three expected outputs are made.
            mbedtls_aes_context aes;
            mbedtls_aes_init(&aes);
            // Only the enciphering key is set. The library supplies the expected ciphertext, and
            // deciphering is checked by the round trip below.
            ASSERT_EQ(mbedtls_aes_setkey_enc(&aes, key.data(), key_length * 8), 0);
            Bytes ecb(plain.size()), cbc(plain.size()), ctr(plain.size());
            for (size_t b = 0; b < plain.size(); b += 16)
                mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, plain.data() + b, ecb.data() + b);
            // The library advances the IV it is given, so CBC and CTR each run on a copy, and iv
            // keeps the starting value for the calls below.
            Bytes chain = iv;
            mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, plain.size(), chain.data(), plain.data(), cbc.data());
            Bytes counter = iv;
            uint8_t stream[16];
            // CTR starts at offset 0 within the keystream block, and stream is its scratch
            // keystream.
            size_t offset = 0;
            mbedtls_aes_crypt_ctr(&aes, plain.size(), &offset, counter.data(), stream, plain.data(), ctr.data());
            mbedtls_aes_free(&aes);

            // Only ECB, CBC and CTR are compared; each result must also decipher back to the
            // plaintext.
            const std::pair<rijndael_mode, const Bytes*> expected[] = {
                {RIJNDAEL_ECB, &ecb}, {RIJNDAEL_CBC, &cbc}, {RIJNDAEL_CTR, &ctr}};
            for (const auto& [mode, want] : expected) {
                Bytes data = plain;
                rijndael_encrypt_buffer(data.data(), key.data(), static_cast<uint32_t>(data.size()), key_length,
                                        iv.data(), mode);
                EXPECT_EQ(ToHex(data), ToHex(*want)) << "mode " << mode << " key length " << key_length;
                rijndael_decrypt_buffer(data.data(), key.data(), static_cast<uint32_t>(data.size()), key_length,
                                        iv.data(), mode);
                EXPECT_EQ(data, plain);
            }
        }
    }
}

TEST(RecordCipher, PartialBlocksBadModesAndBadKeysLeaveBytesAlone) {
    const Bytes key = Hex(kKey256);
    const Bytes plain = Hex("00112233445566778899aabbccddeeff0102030405");
    // 21 bytes: the first block is enciphered, the last 5 stay as they were.
    Bytes data = plain;
    rijndael_encrypt_buffer(data.data(), key.data(), 21, 32, nullptr, RIJNDAEL_ECB);
    EXPECT_NE(ToHex(data.data(), 16), ToHex(plain.data(), 16));
    EXPECT_EQ(ToHex(data.data() + 16, 5), "0102030405");

    struct Case {
        uint32_t length;
        uint32_t key_length;
        int32_t mode;
    } const nothing[] = {{0, 32, RIJNDAEL_ECB}, {15, 32, RIJNDAEL_ECB}, {21, 32, 0},
                         {21, 32, 6},          {21, 20, RIJNDAEL_ECB}, {21, 0, RIJNDAEL_ECB}};
    // Each case spoils one input: no data, less than one block, mode 0 or 6, or a key of 20 or 0
    // bytes. After both directions, the bytes must be as they were.
    for (const Case& c : nothing) {
        Bytes copy = plain;
        rijndael_encrypt_buffer(copy.data(), key.data(), c.length, c.key_length, nullptr, c.mode);
        rijndael_decrypt_buffer(copy.data(), key.data(), c.length, c.key_length, nullptr, c.mode);
        EXPECT_EQ(copy, plain) << c.length << " " << c.key_length << " " << c.mode;
    }
    // A chaining mode without an IV does nothing either.
    Bytes copy = plain;
    rijndael_encrypt_buffer(copy.data(), key.data(), 21, 32, nullptr, RIJNDAEL_CBC);
    EXPECT_EQ(copy, plain);
}

TEST(RecordCipher, DecisionDataSizedRoundTripWith192BitKey) {
    Bytes key(24), data(64);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(3 * i + 1);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * i);
    const Bytes plain = data;
    // ECB without an IV on four blocks with a 24-byte key: the result must differ from the
    // plaintext and decipher back to it.
    rijndael_encrypt_buffer(data.data(), key.data(), 64, 24, nullptr, RIJNDAEL_ECB);
    EXPECT_NE(data, plain);
    rijndael_decrypt_buffer(data.data(), key.data(), 64, 24, nullptr, RIJNDAEL_ECB);
    EXPECT_EQ(data, plain);
}

// Every range the cipher wipes, as it held before the wipe.
std::vector<Bytes> g_wiped;
// The observer installed through secure_wipe_set_observer; it appends a copy of each range it is
// shown to g_wiped.
void RecordWipe(const void* buffer, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    g_wiped.emplace_back(p, p + length);
}

// True when some recorded range equals bytes exactly, in length and in content.
bool Wiped(const Bytes& bytes) {
    for (const Bytes& range : g_wiped)
        if (range == bytes) return true;
    return false;
}

// Deciphering from one buffer into another leaves in the other buffer what
// deciphering a copy in place leaves there, the bytes after the last whole
// block included, for every key length (and for a key length outside the
// table, the copy as it was).
TEST(RecordCipher, EcbDecipheringIntoAnotherBufferEqualsDecipheringACopy) {
    std::mt19937 random(9);
    // Lengths 0 .. 100 for each key length cover empty input, partial blocks and tails after the
    // last whole block.
    for (uint32_t key_length : {16u, 24u, 32u, 20u}) {
        for (uint32_t length = 0; length <= 100; ++length) {
            // The key buffer is always 32 bytes, so every key length reads inside it.
            Bytes key(32), in(length);
            for (uint8_t& b : key) b = static_cast<uint8_t>(random());
            for (uint8_t& b : in) b = static_cast<uint8_t>(random());
            Bytes want = in;
            rijndael_decrypt_buffer(want.data(), key.data(), length, key_length, nullptr, RIJNDAEL_ECB);
            // One guard byte 0xEE past the output shows any write beyond length.
            Bytes got(length + 1, 0xEE);
            rijndael_ecb_decrypt_into(in.data(), got.data(), key.data(), length, key_length);
            EXPECT_EQ(Bytes(got.begin(), got.begin() + length), want) << key_length << " " << length;
            EXPECT_EQ(got[length], 0xEE);  // nothing written beyond
        }
    }
}

// The key schedule (and its inverse) is wiped after every call. The rounds
// read the round keys from the schedule itself; no other copy of them is
// kept.
TEST(RecordCipher, WipesItsKeySchedule) {
    // FIPS-197 appendix A.1: the AES-128 schedule of kKey128 ends with round
    // key 10 = d014f9a8 c9ee2589 e13f0cc8 b6630ca6. Enciphering uses it last;
    // the inverse cipher ends with round key 0, the key itself.
    const Bytes key = Hex(kKey128);
    uint32_t schedule[RIJNDAEL_MAX_ROUND_KEY_WORDS] = {};
    ASSERT_EQ(rijndael_key_expand(key.data(), 16, schedule), 10);
    // A logged range must equal the whole RIJNDAEL_MAX_ROUND_KEY_WORDS array: the 44 used words
    // and the zero words after them.
    Bytes whole(sizeof schedule);
    std::memcpy(whole.data(), schedule, sizeof schedule);
    uint32_t inverse[RIJNDAEL_MAX_ROUND_KEY_WORDS];
    // Inverted on a copy, since key_invert works in place.
    std::memcpy(inverse, schedule, sizeof schedule);
    rijndael_key_invert(inverse, 10);
    Bytes whole_inverse(sizeof inverse);
    std::memcpy(whole_inverse.data(), inverse, sizeof inverse);

    // From here every wipe is recorded until the observer is cleared at the end.
    secure_wipe_set_observer(RecordWipe);
    for (int32_t mode : {RIJNDAEL_ECB, RIJNDAEL_CBC, RIJNDAEL_OFB, RIJNDAEL_CFB, RIJNDAEL_CTR})
        for (bool encrypt : {true, false}) {
            // Cleared for each run, so each check sees only that call's wipes.
            g_wiped.clear();
            Bytes data = Hex(kPlain);
            const Bytes iv = Hex(kIv);
            if (encrypt) rijndael_encrypt_buffer(data.data(), key.data(), 64, 16, iv.data(), mode);
            else rijndael_decrypt_buffer(data.data(), key.data(), 64, 16, iv.data(), mode);
            // ECB and CBC decipher with the inverse cipher and its inverted schedule. OFB, CFB and
            // CTR run the forward cipher in both directions, so for them the forward schedule is
            // the one wiped.
            const bool inverse_cipher = !encrypt && (mode == RIJNDAEL_ECB || mode == RIJNDAEL_CBC);
            EXPECT_TRUE(Wiped(inverse_cipher ? whole_inverse : whole)) << mode << " " << encrypt;
        }
    g_wiped.clear();
    const Bytes sealed = Hex(kPlain);
    Bytes clear(sealed.size());
    // Deciphering into another buffer also runs the inverse cipher, so the inverted schedule must
    // be among the wipes.
    rijndael_ecb_decrypt_into(sealed.data(), clear.data(), key.data(), 64, 16);
    EXPECT_TRUE(Wiped(whole_inverse));
    secure_wipe_set_observer(nullptr);
}

// The reference's field multiplication and S-box.
TEST(RecordCipher, FieldMultiplicationAndSboxFollowTheFieldArithmetic) {
    // Independent route: multiplication by shift-and-add with the reduction
    // written out, and the S-box as the affine map of the field inverse.
    auto multiply = [](uint8_t a, uint8_t b) {
        // Carry-less product of the two bytes, at most 15 bits, reduced from bit 14 down by XORing
        // in the 9-bit polynomial shifted into place.
        unsigned product = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (b & (1 << bit)) product ^= static_cast<unsigned>(a) << bit;
        for (int bit = 14; bit >= 8; --bit)
            if (product & (1u << bit)) product ^= (0x100u | kFieldPolynomialLow) << (bit - 8);
        return static_cast<uint8_t>(product);
    };
    // b steps by 7, giving 37 values of b for each a.
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; b += 7)
            ASSERT_EQ(test::gf256_mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)),
                      multiply(static_cast<uint8_t>(a), static_cast<uint8_t>(b)));
    EXPECT_EQ(test::gf256_mul(0x57, 0x83), 0xc1);  // FIPS-197 section 4.2
    const uint8_t* sbox = test::ReferenceAesTables().sbox.data();
    // 0 has no inverse, so its entry is the constant 0x63 alone.
    EXPECT_EQ(sbox[0x00], 0x63);
    EXPECT_EQ(sbox[0x53], 0xed);  // FIPS-197 section 5.1.1
    // For each nonzero x, the S-box entry is rebuilt from the field inverse and the affine map.
    for (int x = 1; x < 256; ++x) {
        // Brute-force inverse: each nonzero byte has one, so the search stops before the byte
        // wraps.
        uint8_t inverse = 1;
        while (multiply(static_cast<uint8_t>(x), inverse) != 1) ++inverse;
        uint8_t s = 0x63;
        for (int i = 0; i < 8; ++i) {
            // Bit i of the S-box value is bit i of the inverse XOR its bits i+4 .. i+7 (mod 8),
            // then XOR bit i of 0x63.
            const int bit = ((inverse >> i) ^ (inverse >> ((i + 4) % 8)) ^ (inverse >> ((i + 5) % 8)) ^
                             (inverse >> ((i + 6) % 8)) ^ (inverse >> ((i + 7) % 8))) & 1;
            s ^= static_cast<uint8_t>(bit << i);
        }
        ASSERT_EQ(sbox[x], s) << x;
    }
}

}  // namespace
