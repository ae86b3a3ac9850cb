// The trusted-crypto stand-in where it has conventions of its own: SHA-256
// state handling, the AES-CTR counter (width and carries) and buffers, GCM,
// and the platform's answers for bad keys; and mbed TLS's AES over the
// platform's key schedules and block functions, where a context holds no
// whole key. The big-endian helper layer above it carries the published
// P-256 and RSA vectors (tests/security).
#include "platform/sgx_tcrypto.h"

#include <gtest/gtest.h>
#include <mbedtls/aes.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "tests/support/test_support.h"

namespace {

using test::Bytes;
using test::Hex;
using test::ToHex;

std::string Sha(const std::string& message) {
    sgx_sha256_hash_t hash;
    EXPECT_EQ(sgx_sha256_msg(reinterpret_cast<const uint8_t*>(message.data()),
                             static_cast<uint32_t>(message.size()), &hash),
              SGX_SUCCESS);
    return ToHex(hash, sizeof hash);
}

TEST(Sha256, Fips180Vectors) {
    EXPECT_EQ(Sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, IncrementalStateOverAMillionAs) {
    sgx_sha_state_handle_t state = nullptr;
    ASSERT_EQ(sgx_sha256_init(&state), SGX_SUCCESS);
    const std::string chunk(1000, 'a');
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(sgx_sha256_update(reinterpret_cast<const uint8_t*>(chunk.data()), 1000, state),
                  SGX_SUCCESS);
    }
    sgx_sha256_hash_t hash;
    ASSERT_EQ(sgx_sha256_get_hash(state, &hash), SGX_SUCCESS);
    EXPECT_EQ(sgx_sha256_close(state), SGX_SUCCESS);
    EXPECT_EQ(ToHex(hash, sizeof hash),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, EmptyMessageThroughTheState) {
    sgx_sha_state_handle_t state = nullptr;
    ASSERT_EQ(sgx_sha256_init(&state), SGX_SUCCESS);
    sgx_sha256_hash_t hash;
    ASSERT_EQ(sgx_sha256_get_hash(state, &hash), SGX_SUCCESS);
    sgx_sha256_close(state);
    EXPECT_EQ(ToHex(hash, sizeof hash),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sgx_sha256_update(nullptr, 0, state), SGX_ERROR_INVALID_PARAMETER);
}

const char kCtrKey[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char kPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
// kPlain under kCtrKey from the counter block f0f1...feff (SP 800-38A F.5.1).
const char kCtrCipher[] =
    "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
    "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee";

TEST(AesCtr, Sp80038aVectorAdvancesTheCounterInPlace) {
    Bytes key = Hex(kCtrKey);
    Bytes counter = Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    Bytes data = Hex(kPlain);
    ASSERT_EQ(sgx_aes_ctr_encrypt(reinterpret_cast<const sgx_aes_ctr_128bit_key_t*>(key.data()),
                                  data.data(), 64, counter.data(), 128, data.data()),
              SGX_SUCCESS);
    EXPECT_EQ(ToHex(data), kCtrCipher);
    EXPECT_EQ(ToHex(counter), "f0f1f2f3f4f5f6f7f8f9fafbfcfdff03");
    Bytes back(64);
    counter = Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    ASSERT_EQ(sgx_aes_ctr_decrypt(reinterpret_cast<const sgx_aes_ctr_128bit_key_t*>(key.data()),
                                  data.data(), 64, counter.data(), 128, back.data()),
              SGX_SUCCESS);
    EXPECT_EQ(ToHex(back), kPlain);
}

// Known answers from an independent implementation (OpenSSL's aes-128-ctr)
// across the 128-bit and the 64-bit carries.
TEST(AesCtr, CounterCarriesAcrossAllSixteenBytes) {
    Bytes key = Hex(kCtrKey);
    struct Case {
        const char* counter;
        const char* cipher;
        const char* after;
    } cases[] = {
        {"ffffffffffffffffffffffffffffffff",
         "8af3840246f280f3013976113373a4a36de6791f0ead8fa4265bea5ca5064a70",
         "00000000000000000000000000000001"},
        {"0000000000000000ffffffffffffffff",
         "ef8635b487c1fc8fee8ee49f6b0a3161cc1b29d0921cd478773379b880eaf08c",
         "00000000000000010000000000000001"},
    };
    for (const Case& c : cases) {
        Bytes counter = Hex(c.counter);
        Bytes data = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
        ASSERT_EQ(sgx_aes_ctr_encrypt(reinterpret_cast<const sgx_aes_ctr_128bit_key_t*>(key.data()),
                                      data.data(), 32, counter.data(), 128, data.data()),
                  SGX_SUCCESS);
        EXPECT_EQ(ToHex(data), c.cipher) << c.counter;
        EXPECT_EQ(ToHex(counter), c.after) << c.counter;
    }
}

TEST(AesCtr, NarrowCounterWrapsWithinItsBits) {
    // With 32 counter bits, ...ffffffff is followed by ...00000000: the bits
    // above are the nonce and stay.
    Bytes key = Hex(kCtrKey);
    Bytes counter = Hex("0102030405060708090a0b0cffffffff");
    Bytes data(32, 0);
    ASSERT_EQ(sgx_aes_ctr_encrypt(reinterpret_cast<const sgx_aes_ctr_128bit_key_t*>(key.data()),
                                  data.data(), 32, counter.data(), 32, data.data()),
              SGX_SUCCESS);
    EXPECT_EQ(ToHex(counter), "0102030405060708090a0b0c00000001");
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, key.data(), 128);
    uint8_t expected[16];
    const Bytes second = Hex("0102030405060708090a0b0c00000000");
    mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, second.data(), expected);
    mbedtls_aes_free(&aes);
    EXPECT_EQ(ToHex(data.data() + 16, 16), ToHex(expected, 16));
    // A width of 7 bits wraps inside the last byte.
    Bytes narrow = Hex("000000000000000000000000000000ff");
    ASSERT_EQ(sgx_aes_ctr_encrypt(reinterpret_cast<const sgx_aes_ctr_128bit_key_t*>(key.data()),
                                  data.data(), 16, narrow.data(), 7, data.data()),
              SGX_SUCCESS);
    EXPECT_EQ(ToHex(narrow), "00000000000000000000000000000080");
}

TEST(AesCtr, CounterWidthOutsideOneTo128IsRefused) {
    Bytes key = Hex(kCtrKey);
    Bytes counter(16, 0);
    uint8_t data[4] = {};
    for (uint32_t bits : {0u, 129u}) {
        EXPECT_EQ(sgx_aes_ctr_encrypt(reinterpret_cast<const sgx_aes_ctr_128bit_key_t*>(key.data()),
                                      data, 4, counter.data(), bits, data),
                  SGX_ERROR_INVALID_PARAMETER);
    }
}

// The byte count runs in 32 bits, block by block: a length past the last
// whole block below 2^32 is refused before the output or the counter
// changes (the buffers here are far shorter than the lengths claimed).
TEST(AesCtr, LengthsPastTheLastWholeBlockAreRefused) {
    Bytes key = Hex(kCtrKey);
    const auto* ctr_key = reinterpret_cast<const sgx_aes_ctr_128bit_key_t*>(key.data());
    const uint8_t data[16] = {};
    for (uint32_t length : {0xFFFFFFF1u, 0xFFFFFFFFu}) {
        for (auto* run : {sgx_aes_ctr_encrypt, sgx_aes_ctr_decrypt}) {
            Bytes counter = Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
            Bytes out(16, 0xA5);
            EXPECT_EQ(run(ctr_key, data, length, counter.data(), 128, out.data()), SGX_ERROR_INVALID_PARAMETER)
                << length;
            EXPECT_EQ(ToHex(counter), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff") << length;
            EXPECT_EQ(out, Bytes(16, 0xA5)) << length;
        }
    }
}

// A destination that shares bytes with the source without being it, before
// or after it, is refused before the output or the counter changes; in place
// and apart give the SP 800-38A bytes (CTR deciphers as it enciphers).
TEST(AesCtr, APartialOverlapIsRefusedBeforeAnythingIsWritten) {
    const Bytes key = Hex(kCtrKey);
    const auto* ctr_key = reinterpret_cast<const sgx_aes_ctr_128bit_key_t*>(key.data());
    const Bytes plain = Hex(kPlain);
    const size_t length = plain.size();
    struct Placement {
        ptrdiff_t dst_from_src;
        bool refused;
    } placements[] = {
        {0, false},  {1, true},   {8, true},   {15, true},   {16, true},   {63, true},   {64, false},
        {-1, true},  {-8, true},  {-15, true}, {-16, true},  {-63, true},  {-64, false},
    };
    for (auto* run : {sgx_aes_ctr_encrypt, sgx_aes_ctr_decrypt}) {
        for (const Placement& p : placements) {
            SCOPED_TRACE("dst = src + " + std::to_string(p.dst_from_src));
            // The source in the middle of a buffer with room on both sides.
            Bytes arena(3 * length, 0xA5);
            uint8_t* src = arena.data() + length;
            std::memcpy(src, plain.data(), length);
            uint8_t* dst = src + p.dst_from_src;
            const Bytes before = arena;
            Bytes counter = Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
            const sgx_status_t status = run(ctr_key, src, static_cast<uint32_t>(length), counter.data(), 128, dst);
            if (p.refused) {
                EXPECT_EQ(status, SGX_ERROR_INVALID_PARAMETER);
                EXPECT_EQ(arena, before);
                EXPECT_EQ(ToHex(counter), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
            } else {
                EXPECT_EQ(status, SGX_SUCCESS);
                EXPECT_EQ(ToHex(dst, length), kCtrCipher);
                EXPECT_EQ(ToHex(counter), "f0f1f2f3f4f5f6f7f8f9fafbfcfdff03");
            }
        }
    }
}

// FIPS-197 appendix C: one plaintext under a 128-, 192- and 256-bit key.
const char kFipsPlain[] = "00112233445566778899aabbccddeeff";
struct FipsKey {
    unsigned int bits;
    const char* key;
    const char* cipher;
};
const FipsKey kFips197[] = {
    {128, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {192, "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
};
/* Sizes AES does not have; the key bytes behind them are 64, enough for each. */
const unsigned int kBadKeyBits[] = {0, 8, 127, 136, 255, 512};
constexpr uint8_t kUntouched = 0xA5;

// A setkey of a size AES does not have, on a keyed context, answers the
// library's invalid-length error; the context then either keeps its old key
// whole (the FIPS-197 answer) or refuses the block and writes nothing. It
// never runs the old round keys for fewer rounds.
TEST(MbedtlsAes, ARefusedKeySizeLeavesTheOldKeyWholeOrRefusesTheBlock) {
    const Bytes other_key(64, 0x5C);
    for (const FipsKey& old : kFips197) {
        const Bytes key = Hex(old.key);
        for (unsigned int bits : kBadKeyBits) {
            for (int mode : {MBEDTLS_AES_ENCRYPT, MBEDTLS_AES_DECRYPT}) {
                SCOPED_TRACE(std::to_string(old.bits) + "-bit key, then " + std::to_string(bits) + " bits, " +
                             (mode == MBEDTLS_AES_ENCRYPT ? "enciphered" : "deciphered"));
                const auto setkey = mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc : mbedtls_aes_setkey_dec;
                mbedtls_aes_context aes;
                mbedtls_aes_init(&aes);
                ASSERT_EQ(setkey(&aes, key.data(), old.bits), 0);
                EXPECT_EQ(setkey(&aes, other_key.data(), bits), MBEDTLS_ERR_AES_INVALID_KEY_LENGTH);
                const Bytes in = Hex(mode == MBEDTLS_AES_ENCRYPT ? kFipsPlain : old.cipher);
                Bytes out(16, kUntouched);
                const int ret = mbedtls_aes_crypt_ecb(&aes, mode, in.data(), out.data());
                if (ret == 0) {
                    EXPECT_EQ(ToHex(out), mode == MBEDTLS_AES_ENCRYPT ? old.cipher : kFipsPlain);
                } else {
                    EXPECT_EQ(out, Bytes(16, kUntouched));
                }
                mbedtls_aes_free(&aes);
            }
        }
    }
}

// A context that holds no key schedule, never keyed, given only a refused
// size, or cleared by free, refuses every block with the library's answer
// for an argument it cannot use; the modes built on the block pass the
// refusal on, and write nothing where the block comes before their output
// (CBC enciphering XORs the IV into its output first, in the library's own
// code, and is checked for its answer only).
TEST(MbedtlsAes, AContextWithoutAKeyRefusesEveryBlock) {
    const Bytes key = Hex(kFips197[0].key);
    const Bytes long_key(64, 0x5C);
    struct Context {
        const char* name;
        unsigned int keybits; /* 0: no setkey */
        bool freed;
    } contexts[] = {
        {"never keyed", 0, false},
        {"refused 136 bits", 136, false},
        {"refused 512 bits", 512, false},
        {"freed", 128, true},
    };
    const Bytes in = Hex(std::string(kFipsPlain) + kFipsPlain);
    const Bytes untouched(in.size(), kUntouched);
    for (const Context& c : contexts) {
        SCOPED_TRACE(c.name);
        mbedtls_aes_context aes;
        mbedtls_aes_init(&aes);
        if (c.keybits != 0) {
            EXPECT_EQ(mbedtls_aes_setkey_enc(&aes, c.keybits == 128 ? key.data() : long_key.data(), c.keybits),
                      c.freed ? 0 : MBEDTLS_ERR_AES_INVALID_KEY_LENGTH);
        }
        if (c.freed) mbedtls_aes_free(&aes);
        for (int mode : {MBEDTLS_AES_ENCRYPT, MBEDTLS_AES_DECRYPT}) {
            Bytes out = untouched;
            EXPECT_EQ(mbedtls_aes_crypt_ecb(&aes, mode, in.data(), out.data()), MBEDTLS_ERR_AES_BAD_INPUT_DATA)
                << mode;
            EXPECT_EQ(out, untouched) << "ECB " << mode;
        }
        Bytes iv(16, 0);
        Bytes out = untouched;
        EXPECT_EQ(mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, in.size(), iv.data(), in.data(), out.data()),
                  MBEDTLS_ERR_AES_BAD_INPUT_DATA);
        EXPECT_EQ(out, untouched) << "CBC deciphering";
        EXPECT_EQ(mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, in.size(), iv.data(), in.data(), out.data()),
                  MBEDTLS_ERR_AES_BAD_INPUT_DATA);
        size_t offset = 0;
        Bytes counter(16, 0);
        uint8_t stream[16];
        out = untouched;
        EXPECT_EQ(mbedtls_aes_crypt_ctr(&aes, in.size(), &offset, counter.data(), stream, in.data(), out.data()),
                  MBEDTLS_ERR_AES_BAD_INPUT_DATA);
        EXPECT_EQ(out, untouched) << "CTR";
        EXPECT_EQ(counter, Bytes(16, 0)) << "CTR";
        mbedtls_aes_free(&aes);
    }
}

TEST(AesGcm, McGrewViegaTestCasesOneAndTwo) {
    const sgx_aes_gcm_128bit_key_t key = {};
    const uint8_t iv[12] = {};
    sgx_aes_gcm_128bit_tag_t tag;
    ASSERT_EQ(sgx_rijndael128GCM_encrypt(&key, nullptr, 0, nullptr, iv, 12, nullptr, 0, &tag),
              SGX_SUCCESS);
    EXPECT_EQ(ToHex(tag, 16), "58e2fccefa7e3061367f1d57a4e7455a");
    uint8_t plain[16] = {};
    uint8_t cipher[16];
    ASSERT_EQ(sgx_rijndael128GCM_encrypt(&key, plain, 16, cipher, iv, 12, nullptr, 0, &tag),
              SGX_SUCCESS);
    EXPECT_EQ(ToHex(cipher, 16), "0388dace60b6a392f328c2b971b2fe78");
    EXPECT_EQ(ToHex(tag, 16), "ab6e47d42cec13bdf53a67b21257bddf");
    uint8_t back[16] = {1};
    EXPECT_EQ(sgx_rijndael128GCM_decrypt(&key, cipher, 16, back, iv, 12, nullptr, 0, &tag),
              SGX_SUCCESS);
    EXPECT_EQ(ToHex(back, 16), ToHex(plain, 16));
    tag[0] ^= 1;
    EXPECT_EQ(sgx_rijndael128GCM_decrypt(&key, cipher, 16, back, iv, 12, nullptr, 0, &tag),
              SGX_ERROR_MAC_MISMATCH);
    EXPECT_EQ(ToHex(back, 16), std::string(32, '0'));
}

// Test case 4: additional data, and a text that ends in a partial block.
TEST(AesGcm, McGrewViegaTestCaseFourWithAdditionalData) {
    const Bytes key = Hex("feffe9928665731c6d6a8f9467308308");
    const Bytes iv = Hex("cafebabefacedbaddecaf888");
    const Bytes aad = Hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    const Bytes plain = Hex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
        "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
    const auto* gcm_key = reinterpret_cast<const sgx_aes_gcm_128bit_key_t*>(key.data());
    Bytes cipher(plain.size());
    sgx_aes_gcm_128bit_tag_t tag;
    ASSERT_EQ(sgx_rijndael128GCM_encrypt(gcm_key, plain.data(), 60, cipher.data(), iv.data(), 12, aad.data(), 20,
                                         &tag),
              SGX_SUCCESS);
    EXPECT_EQ(ToHex(cipher),
              "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
              "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091");
    EXPECT_EQ(ToHex(tag, 16), "5bc94fbc3221a5db94fae95ae7121a47");
    Bytes back(plain.size());
    EXPECT_EQ(sgx_rijndael128GCM_decrypt(gcm_key, cipher.data(), 60, back.data(), iv.data(), 12, aad.data(), 20,
                                         &tag),
              SGX_SUCCESS);
    EXPECT_EQ(back, plain);
}

TEST(Ecc256, APublicKeyOffTheCurveCannotBeUsed) {
    sgx_ecc_state_handle_t ecc = nullptr;
    ASSERT_EQ(sgx_ecc256_open_context(&ecc), SGX_SUCCESS);
    sgx_ec256_private_t d;
    sgx_ec256_public_t q;
    ASSERT_EQ(sgx_ecc256_create_key_pair(&d, &q, ecc), SGX_SUCCESS);
    q.gy[0] ^= 1;
    sgx_ec256_dh_shared_t shared;
    EXPECT_EQ(sgx_ecc256_compute_shared_dhkey(&d, &q, &shared, ecc), SGX_ERROR_INVALID_PARAMETER);
    const uint8_t data[3] = {1, 2, 3};
    sgx_ec256_signature_t signature = {};
    uint8_t result = 0xEE;
    EXPECT_EQ(sgx_ecdsa_verify(data, 3, &q, &signature, &result, ecc), SGX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(result, 0xEE);
    EXPECT_EQ(sgx_ecc256_close_context(ecc), SGX_SUCCESS);
}

TEST(Ecc256, VerifyReportsAnInvalidSignatureAsAResult) {
    sgx_ecc_state_handle_t ecc = nullptr;
    ASSERT_EQ(sgx_ecc256_open_context(&ecc), SGX_SUCCESS);
    sgx_ec256_private_t d;
    sgx_ec256_public_t q;
    ASSERT_EQ(sgx_ecc256_create_key_pair(&d, &q, ecc), SGX_SUCCESS);
    const uint8_t data[5] = {9, 8, 7, 6, 5};
    sgx_ec256_signature_t signature;
    ASSERT_EQ(sgx_ecdsa_sign(data, 5, &d, &signature, ecc), SGX_SUCCESS);
    uint8_t result = 0xEE;
    ASSERT_EQ(sgx_ecdsa_verify(data, 5, &q, &signature, &result, ecc), SGX_SUCCESS);
    EXPECT_EQ(result, SGX_EC_VALID);
    signature.y[7] ^= 0x100;
    ASSERT_EQ(sgx_ecdsa_verify(data, 5, &q, &signature, &result, ecc), SGX_SUCCESS);
    EXPECT_EQ(result, SGX_EC_INVALID_SIGNATURE);
    sgx_ecc256_close_context(ecc);
}

}  // namespace
