// The trusted-crypto stand-in where it has conventions of its own: SHA-256
// state handling, the AES-CTR counter (width and carries), GCM, and the
// platform's answers for bad keys. The big-endian helper layer above it
// carries the published P-256 and RSA vectors (tests/security).
#include "platform/sgx_tcrypto.h"

#include <gtest/gtest.h>
#include <mbedtls/aes.h>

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

TEST(AesCtr, Sp80038aVectorAdvancesTheCounterInPlace) {
    Bytes key = Hex(kCtrKey);
    Bytes counter = Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    Bytes data = Hex(kPlain);
    ASSERT_EQ(sgx_aes_ctr_encrypt(reinterpret_cast<const sgx_aes_ctr_128bit_key_t*>(key.data()),
                                  data.data(), 64, counter.data(), 128, data.data()),
              SGX_SUCCESS);
    EXPECT_EQ(ToHex(data),
              "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
              "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee");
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
