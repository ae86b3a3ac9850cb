// The crypto helper layer, with known answers from outside the code:
// published vectors (RFC 4231, SP 800-38A, RFC 6979, RFC 5903) and mbed TLS
// where the answer has to be computed.
#include "security/crypto_helpers.h"

#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/md.h>
#include <mbedtls/rsa.h>

#include <cstring>
#include <string>

#include "platform/sgx_key.h"
#include "platform/sgx_random.h"
#include "platform/untrusted_memory.h"
#include "tests/support/test_support.h"
#include "sim/system_random.h"

namespace {

using test::Bytes;
using test::Hex;
using test::ToHex;

// Copies the characters of s as bytes, without a terminating zero, so Text("abc") is three bytes.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Computes a reference HMAC-SHA256 with mbed TLS directly, so the helper's answer is checked
// against code outside the layer under test.
Bytes MbedHmac(const Bytes& key, const Bytes& message) {
    Bytes mac(32);
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key.data(), key.size(),
                    message.data(), message.size(), mac.data());
    return mac;
}

// ---- reverse_copy --------------------------------------------------------

TEST(ReverseCopy, EveryOverlapGivesTheReversedSource) {
    // Three placements of the same 10 bytes: destination three ahead of the source, three behind
    // it, and the two identical. Each must yield the source reversed.
    const Bytes source = Hex("00010203040506070809");
    const std::string reversed = "09080706050403020100";
    // 13 bytes leave room for 10 bytes shifted by 3. The 0xEE filler makes stray writes outside
    // the checked range show up.
    Bytes buffer(13, 0xEE);
    std::memcpy(buffer.data(), source.data(), 10);
    // Destination at +3 overlaps the source's last 7 bytes, so a naive forward copy would read
    // bytes it has already overwritten.
    reverse_copy(buffer.data() + 3, buffer.data(), 10);
    EXPECT_EQ(ToHex(buffer.data() + 3, 10), reversed);
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    std::memcpy(buffer.data() + 3, source.data(), 10);
    reverse_copy(buffer.data(), buffer.data() + 3, 10);
    EXPECT_EQ(ToHex(buffer.data(), 10), reversed);
    Bytes same = source;
    // Source and destination are the same pointer, so the reversal has to work in place.
    reverse_copy(same.data(), same.data(), 10);
    EXPECT_EQ(ToHex(same), reversed);
}

// ---- SHA-256 and HMAC ---------------------------------------------------

TEST(Sha256Hash, EmptyOrAbsentDataIsTheEmptyMessage) {
    uint8_t digest[32];
    const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    // A null pointer with a nonzero length is hashed as no data at all and still returns 1.
    ASSERT_EQ(sha256_hash(nullptr, 5, digest), 1);
    EXPECT_EQ(ToHex(digest, 32), empty);
    const uint8_t byte = 'a';
    // A valid pointer with length 0 also gives the empty message's digest.
    ASSERT_EQ(sha256_hash(&byte, 0, digest), 1);
    EXPECT_EQ(ToHex(digest, 32), empty);
    const Bytes abc = Text("abc");
    ASSERT_EQ(sha256_hash(abc.data(), 3, digest), 1);
    EXPECT_EQ(ToHex(digest, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HmacSha256, Rfc4231TestCases) {
    struct Case {
        Bytes key;
        Bytes data;
        const char* mac;
    } cases[] = {
        {Bytes(20, 0x0b), Text("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {Text("Jefe"), Text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Bytes(20, 0xaa), Bytes(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {Hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {Bytes(131, 0xaa), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {Bytes(131, 0xaa),
         Text("This is a test using a larger than block-size key and a larger than block-size "
              "data. The key needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        // A key of exactly the block size is used as it stands (Python's hmac).
        {Bytes(64, 0x42), Text("abcd"),
         "926015663e2b78ce3f1496801261546ea4de0098fe8bc403105d9f1767da42eb"},
    };
    // Each case goes through the helper's 32-bit length interface. The 131-byte keys are longer
    // than the 64-byte SHA-256 block, so HMAC hashes them before use.
    for (const Case& c : cases) {
        uint8_t mac[32];
        ASSERT_EQ(hmac_sha256(c.key.data(), static_cast<uint32_t>(c.key.size()), c.data.data(),
                              static_cast<uint32_t>(c.data.size()), mac),
                  1);
        EXPECT_EQ(ToHex(mac, 32), c.mac);
    }
}

TEST(HmacSha256, PiecesSkipAbsentAndEmptyOnes) {
    const uint8_t ab[2] = {'a', 'b'};
    const uint8_t cd[2] = {'c', 'd'};
    // The null piece has length 7 and the third piece has length 0. Both are skipped, so the MAC
    // covers "ab" followed by the fourth piece "cd", i.e. "abcd".
    const uint8_t* pieces[4] = {ab, nullptr, cd, cd};
    const uint32_t lengths[4] = {2, 7, 0, 2};
    const Bytes key = Text("key");
    uint8_t mac[32];
    ASSERT_EQ(hmac_sha256_pieces(key.data(), 3, pieces, lengths, 4, mac), 1);
    EXPECT_EQ(ToHex(mac, 32), ToHex(MbedHmac(key, Text("abcd"))));
}

TEST(HmacSha256, MissingOutputOrKeyAnswersZero) {
    const Bytes key(100, 1);
    uint8_t mac[32];
    // A null output buffer makes the call return 0 even with a valid key.
    EXPECT_EQ(hmac_sha256(key.data(), 100, nullptr, 0, nullptr), 0);
    // A null key with a nonzero length is refused, not treated as an empty key.
    EXPECT_EQ(hmac_sha256(nullptr, 5, key.data(), 1, mac), 0);
}

// ---- SP 800-108 ---------------------------------------------------------

TEST(KdfHmacSha256, CounterModeOverHandBuiltInput) {
    const Bytes key = Hex("000102030405060708090a0b0c0d0e0f");
    const Bytes context = Hex("c0c1c2");
    // One byte more than requested, preset to 0xEE, so the check at the end catches a write past
    // the 40 requested bytes.
    uint8_t out[41];
    std::memset(out, 0xEE, sizeof out);
    // 40 output bytes need two 32-byte HMAC blocks. The first is used whole and the second is cut
    // to 8 bytes.
    ASSERT_EQ(kdf_hmac_sha256(key.data(), 16, "SNBase", context.data(), 3, out, 40), 1);
    // K(i) = HMAC(key, [i] || "SNBase" || 00 || context || [320]).
    Bytes expected;
    // Rebuilds each counter-mode input by hand: a 4-byte big-endian counter, the label, a zero
    // byte, the context, then the output length in bits.
    for (uint8_t i = 1; i <= 2; ++i) {
        Bytes input = {0, 0, 0, i};
        const Bytes label = Text("SNBase");
        input.insert(input.end(), label.begin(), label.end());
        input.push_back(0);
        input.insert(input.end(), context.begin(), context.end());
        // 40 bytes are 320 bits, which is 0x140, written as four big-endian bytes.
        input.insert(input.end(), {0x00, 0x00, 0x01, 0x40});
        const Bytes k = MbedHmac(key, input);
        expected.insert(expected.end(), k.begin(), k.end());
    }
    EXPECT_EQ(ToHex(out, 40), ToHex(expected.data(), 40));
    // The sentinel past the requested length is still intact.
    EXPECT_EQ(out[40], 0xEE);
}

TEST(KdfHmacSha256, NoLabelAndNoContextAndZeroLength) {
    const Bytes key = Hex("0f0e0d0c");
    uint8_t out[40];
    // The context length of 5 is ignored because the context pointer is null. With no label
    // either, the input is just counter, zero byte and length.
    ASSERT_EQ(kdf_hmac_sha256(key.data(), 4, nullptr, nullptr, 5, out, 40), 1);
    // Only the first 32 bytes are compared, which is exactly K(1); the length field is still 0x140
    // because 40 bytes were requested.
    const Bytes k1 = MbedHmac(key, Hex("00000001" "00" "00000140"));
    EXPECT_EQ(ToHex(out, 32), ToHex(k1));
    uint8_t untouched[4] = {1, 2, 3, 4};
    // A zero output length succeeds and writes nothing, even with a label present.
    EXPECT_EQ(kdf_hmac_sha256(key.data(), 4, "x", nullptr, 0, untouched, 0), 1);
    EXPECT_EQ(ToHex(untouched, 4), "01020304");
    // The signer-bound key's derivation: label "SNBase", 32 bytes.
    ASSERT_EQ(kdf_hmac_sha256(key.data(), 4, "SNBase", nullptr, 0, out, 32), 1);
    // A single 32-byte block: the length field is 256 bits, 0x100, and the label bytes sit between
    // the counter and the zero separator.
    EXPECT_EQ(ToHex(out, 32), ToHex(MbedHmac(key, Hex("00000001" "534e42617365" "00" "00000100"))));
}

// ---- AES-CTR and AES-CBC -------------------------------------------------

const char kPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

TEST(Aes128Ctr, Sp80038aThroughTheHelper) {
    const Bytes key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
    Bytes counter = Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    Bytes data = Hex(kPlain);
    // Source and destination are the same buffer, so the helper must encipher in place.
    ASSERT_EQ(aes128_ctr_encrypt(key.data(), counter.data(), data.data(), data.data(), 64), 1);
    EXPECT_EQ(ToHex(data),
              "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
              "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee");
    // Decryption has to start from the same initial counter, so the counter buffer is loaded again
    // before the second call.
    counter = Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    ASSERT_EQ(aes128_ctr_decrypt(key.data(), counter.data(), data.data(), data.data(), 64), 1);
    EXPECT_EQ(ToHex(data), kPlain);
}

// Key and expected ciphertext in hex. Every vector enciphers kPlain under the IV 00..0f.
struct CbcVector {
    const char* key;
    const char* cipher;
};
// One 16-byte and one 32-byte key over the same 64-byte plaintext.
const CbcVector kCbcVectors[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

TEST(AesCbc, Sp80038aVectors) {
    for (const CbcVector& v : kCbcVectors) {
        const Bytes key = Hex(v.key);
        Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
        const Bytes plain = Hex(kPlain);
        Bytes out(64);
        uint32_t processed = 0;
        ASSERT_EQ(aes_cbc_encrypt(key.data(), static_cast<uint32_t>(key.size()), iv.data(),
                                  plain.data(), 64, out.data(), 64, &processed),
                  1);
        EXPECT_EQ(ToHex(out), v.cipher);
        // The IV buffer is updated to the last ciphertext block. 96 hex characters skip 48 bytes,
        // leaving the fourth 16-byte block.
        EXPECT_EQ(ToHex(iv), std::string(v.cipher).substr(96));  // the last block
        // processed reports all 64 bytes.
        EXPECT_EQ(processed, 64u);
        iv = Hex("000102030405060708090a0b0c0d0e0f");
        Bytes back(64);
        ASSERT_EQ(aes_cbc_decrypt(key.data(), static_cast<uint32_t>(key.size()), iv.data(),
                                  out.data(), 64, back.data(), 64, nullptr),
                  1);
        EXPECT_EQ(ToHex(back), kPlain);
        // Decryption leaves the IV buffer holding the last ciphertext block as well, so a later
        // call can continue the chain.
        EXPECT_EQ(ToHex(iv), std::string(v.cipher).substr(96));
    }
}

// Byte i is i*7+1 modulo 256, giving 1, 8, 15 and so on.
Bytes Pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

TEST(AesCbc, OnlyWholeMultiplesOfTheKeyLengthAreEnciphered) {
    const Bytes key32 = Hex(kCbcVectors[1].key);
    const Bytes key16 = Hex(kCbcVectors[0].key);
    struct Case {
        const Bytes* key;
        uint32_t length;
        uint32_t enciphered;
    } cases[] = {{&key32, 4002, 4000}, {&key32, 31, 0}, {&key32, 64, 64}, {&key16, 32, 32},
                 {&key16, 47, 32}};
    for (const Case& c : cases) {
        const Bytes source = Pattern(c.length);
        Bytes iv(16, 0x33);
        Bytes out(c.length, 0);
        uint32_t processed = 0;
        ASSERT_EQ(aes_cbc_encrypt(c.key->data(), static_cast<uint32_t>(c.key->size()), iv.data(),
                                  source.data(), c.length, out.data(), c.length, &processed),
                  1);
        // processed counts the whole length, including the trailing bytes copied unchanged.
        EXPECT_EQ(processed, c.length);
        // The tail is copied unchanged; the processed part is really CBC.
        EXPECT_EQ(ToHex(out.data() + c.enciphered, c.length - c.enciphered),
                  ToHex(source.data() + c.enciphered, c.length - c.enciphered));
        if (c.enciphered == 0) {
            EXPECT_EQ(iv, Bytes(16, 0x33));  // no block: the IV stays
        } else {
            mbedtls_aes_context aes;
            mbedtls_aes_init(&aes);
            mbedtls_aes_setkey_enc(&aes, c.key->data(), static_cast<unsigned>(c.key->size() * 8));
            Bytes chain(16, 0x33);
            Bytes expected(c.enciphered);
            // mbed TLS enciphers only the enciphered prefix from the same 0x33 IV. This gives both
            // the expected bytes and the chain value the helper's IV must end on.
            mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, c.enciphered, chain.data(),
                                  source.data(), expected.data());
            mbedtls_aes_free(&aes);
            EXPECT_EQ(ToHex(out.data(), c.enciphered), ToHex(expected));
            EXPECT_EQ(iv, chain);
        }
    }
}

TEST(AesCbc, InPlaceDecryptionMatchesSeparateBuffers) {
    const Bytes key = Hex(kCbcVectors[1].key);
    const Bytes cipher = Pattern(100);
    Bytes iv_a(16, 9), iv_b(16, 9);
    Bytes separate(100);
    Bytes in_place = cipher;
    ASSERT_EQ(aes_cbc_decrypt(key.data(), 32, iv_a.data(), cipher.data(), 100, separate.data(), 100,
                              nullptr),
              1);
    // Source and destination are the same buffer. The result and the final IV must match the
    // separate-buffer run.
    ASSERT_EQ(aes_cbc_decrypt(key.data(), 32, iv_b.data(), in_place.data(), 100, in_place.data(),
                              100, nullptr),
              1);
    EXPECT_EQ(separate, in_place);
    EXPECT_EQ(iv_a, iv_b);
    // With a 32-byte key, 100 bytes leave 96 enciphered, so the IV ends as the ciphertext block at
    // bytes 80 to 95.
    EXPECT_EQ(ToHex(iv_a), ToHex(cipher.data() + 80, 16));
}

TEST(AesCbc, RefusedCallsLeaveTheDestinationUntouched) {
    const Bytes key(32, 1);
    const Bytes source = Pattern(64);
    Bytes iv(16, 0);
    Bytes out(64, 0xEE);
    // A key of 20 bytes.
    EXPECT_EQ(aes_cbc_encrypt(key.data(), 20, iv.data(), source.data(), 64, out.data(), 64, nullptr), 0);
    EXPECT_EQ(aes_cbc_decrypt(key.data(), 20, iv.data(), source.data(), 64, out.data(), 64, nullptr), 0);
    // A destination smaller than the length.
    EXPECT_EQ(aes_cbc_encrypt(key.data(), 32, iv.data(), source.data(), 64, out.data(), 63, nullptr), 0);
    EXPECT_EQ(aes_cbc_decrypt(key.data(), 16, iv.data(), source.data(), 64, out.data(), 0, nullptr), 0);
    // Every refused call leaves both the destination and the IV exactly as they were.
    EXPECT_EQ(out, Bytes(64, 0xEE));
    EXPECT_EQ(iv, Bytes(16, 0));
}

TEST(AesCbc, TwentyFourByteKeyLosesNoByte) {
    // P = 24 is one whole block; the 8 bytes after it are kept like any other
    // trailing bytes, so all 40 bytes of output are defined.
    const Bytes key = Pattern(24);
    const Bytes source = Pattern(40);
    Bytes iv(16, 0);
    Bytes out(40, 0xEE);
    ASSERT_EQ(aes_cbc_encrypt(key.data(), 24, iv.data(), source.data(), 40, out.data(), 40, nullptr), 1);
    // Only the first 16 bytes are enciphered; bytes 16 to 39 must come back equal to the source.
    EXPECT_EQ(ToHex(out.data() + 16, 24), ToHex(source.data() + 16, 24));
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, key.data(), 192);
    uint8_t block[16];
    // With a zero IV, CBC on the first block equals a single ECB encryption of it, which gives the
    // reference block.
    mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, source.data(), block);  // IV is zero
    mbedtls_aes_free(&aes);
    EXPECT_EQ(ToHex(out.data(), 16), ToHex(block, 16));
    Bytes back(40);
    Bytes iv2(16, 0);
    ASSERT_EQ(aes_cbc_decrypt(key.data(), 24, iv2.data(), out.data(), 40, back.data(), 40, nullptr), 1);
    // Decrypting with a fresh zero IV restores all 40 bytes.
    EXPECT_EQ(back, source);
}

// ---- P-256 ---------------------------------------------------------------

// RFC 6979, A.2.5: the P-256 key and the SHA-256 signature of "sample".
const char kRfc6979Private[] = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
// 64 bytes: the x coordinate followed by y, with no format prefix.
const char kRfc6979Public[] =
    "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
// 64 bytes: r followed by s, each 32 bytes big-endian.
const char kRfc6979Signature[] =
    "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
    "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";

TEST(Ecdsa256, VerifiesThePublishedSignatureAndFlagsAFlippedBit) {
    const Bytes key = Hex(kRfc6979Public);
    const Bytes data = Text("sample");
    Bytes signature = Hex(kRfc6979Signature);
    // The preset 7 shows whether the helper wrote the verdict at all.
    uint32_t valid = 7;
    ASSERT_EQ(ecdsa256_verify(key.data(), data.data(), 6, signature.data(), &valid), 1);
    EXPECT_EQ(valid, 1u);
    // Bit 0 and bit 255 fall in r (bytes 0 and 31). Bits 300 and 511 fall in s (bytes 37 and 63).
    // Each flip must still return 1, meaning the check ran, but with valid set to 0.
    for (size_t bit : {0u, 255u, 300u, 511u}) {
        Bytes flipped = signature;
        flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        valid = 7;
        ASSERT_EQ(ecdsa256_verify(key.data(), data.data(), 6, flipped.data(), &valid), 1) << bit;
        EXPECT_EQ(valid, 0u) << bit;
    }
}

TEST(Ecdsa256, AKeyOffTheCurveMeansTheCheckDidNotRun) {
    Bytes key = Hex(kRfc6979Public);
    // Flipping the lowest bit of y moves the point off the curve.
    key[63] ^= 1;
    const Bytes data = Text("sample");
    const Bytes signature = Hex(kRfc6979Signature);
    uint32_t valid = 7;
    // The call fails as a whole and valid keeps its preset 7, so a bad key is never reported as a
    // bad signature.
    EXPECT_EQ(ecdsa256_verify(key.data(), data.data(), 6, signature.data(), &valid), 0);
    EXPECT_EQ(valid, 7u);
}

TEST(Ecdsa256, SignatureVerifiesWithMbedTls) {
    const Bytes private_key = Hex(kRfc6979Private);
    const Bytes data = Text("a message to sign");
    uint8_t signature[64];
    ASSERT_EQ(ecdsa256_sign(private_key.data(), data.data(), static_cast<uint32_t>(data.size()),
                            signature),
              1);
    mbedtls_ecp_group group;
    mbedtls_ecp_point q;
    mbedtls_mpi r, s;
    mbedtls_ecp_group_init(&group);
    mbedtls_ecp_point_init(&q);
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1);
    // mbed TLS reads points in the uncompressed form, so the 0x04 prefix is added to the bare
    // x||y.
    const Bytes pub = Hex(std::string("04") + kRfc6979Public);
    ASSERT_EQ(mbedtls_ecp_point_read_binary(&group, &q, pub.data(), pub.size()), 0);
    // The helper's signature is r in the first 32 bytes and s in the next 32.
    mbedtls_mpi_read_binary(&r, signature, 32);
    mbedtls_mpi_read_binary(&s, signature + 32, 32);
    uint8_t hash[32];
    // mbed TLS verifies a digest, so the message is hashed here first.
    mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), data.data(), data.size(), hash);
    EXPECT_EQ(mbedtls_ecdsa_verify(&group, hash, 32, &q, &r, &s), 0);
    mbedtls_ecp_group_free(&group);
    mbedtls_ecp_point_free(&q);
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
}

TEST(Ecc256, KeyPairLengthsAndThePublicKeyOfThePrivate) {
    uint8_t d[32], q[64];
    uint32_t private_length = 31, public_length = 64;
    // A private length of 31 is refused while the public length is the correct 64.
    EXPECT_EQ(ecc256_create_key_pair(d, &private_length, q, &public_length), 0);
    private_length = 32;
    public_length = 65;
    // A public length of 65 is refused too, so oversized buffers are not accepted either.
    EXPECT_EQ(ecc256_create_key_pair(d, &private_length, q, &public_length), 0);
    // Null length pointers skip the length checks and the pair is still generated.
    EXPECT_EQ(ecc256_create_key_pair(d, nullptr, q, nullptr), 1);
    public_length = 64;
    ASSERT_EQ(ecc256_create_key_pair(d, &private_length, q, &public_length), 1);
    // On success both lengths are written back as 32 and 64.
    EXPECT_EQ(private_length, 32u);
    EXPECT_EQ(public_length, 64u);
    // q = d·G, computed with mbed TLS from the big-endian private key.
    mbedtls_ecp_group group;
    mbedtls_mpi k;
    mbedtls_ecp_point p;
    mbedtls_ecp_group_init(&group);
    mbedtls_mpi_init(&k);
    mbedtls_ecp_point_init(&p);
    mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1);
    // The private key is read as a big-endian integer. Multiplying G by it must give the helper's
    // public key.
    mbedtls_mpi_read_binary(&k, d, 32);
    ASSERT_EQ(mbedtls_ecp_mul(&group, &p, &k, &group.G, nullptr, nullptr), 0);
    uint8_t expected[64];
    mbedtls_mpi_write_binary(&p.X, expected, 32);
    mbedtls_mpi_write_binary(&p.Y, expected + 32, 32);
    EXPECT_EQ(ToHex(q, 64), ToHex(expected, 64));
    mbedtls_ecp_group_free(&group);
    mbedtls_mpi_free(&k);
    mbedtls_ecp_point_free(&p);
}

// RFC 5903, 8.1: i, g^r and the shared x-coordinate of g^ir.
TEST(Ecc256, DeriveKeyIsHmacOfThePublishedSharedValue) {
    const Bytes i = Hex("c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433");
    const Bytes gr = Hex(
        "d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63"
        "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab");
    const Bytes girx = Hex("d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de");
    const Bytes hmac_key = Text("payload-key");
    uint8_t out[32];
    // The result is HMAC-SHA256 keyed with hmac_key over the shared x-coordinate alone, not over
    // the whole point.
    ASSERT_EQ(ecc256_derive_key(i.data(), 32, gr.data(), 64, hmac_key.data(), 11, out, 32), 1);
    EXPECT_EQ(ToHex(out, 32), ToHex(MbedHmac(hmac_key, girx)));
    // Wrong lengths, and a peer key off the curve.
    EXPECT_EQ(ecc256_derive_key(i.data(), 31, gr.data(), 64, hmac_key.data(), 11, out, 32), 0);
    EXPECT_EQ(ecc256_derive_key(i.data(), 32, gr.data(), 65, hmac_key.data(), 11, out, 32), 0);
    EXPECT_EQ(ecc256_derive_key(i.data(), 32, gr.data(), 64, hmac_key.data(), 11, out, 16), 0);
    Bytes off = gr;
    off[63] ^= 1;
    // A peer key with y's low bit flipped is refused as well.
    EXPECT_EQ(ecc256_derive_key(i.data(), 32, off.data(), 64, hmac_key.data(), 11, out, 32), 0);
}

// ---- RSA ------------------------------------------------------------------

using sim::SystemRandom;

// One 2048-bit key pair generated from the system random source serves the whole suite. Generating
// it per test would be slow.
class Rsa : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        key_ = new mbedtls_rsa_context;
        mbedtls_rsa_init(key_, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
        // SetUpTestSuite is static, so a failure here stops the setup but does not abort the
        // tests.
        ASSERT_EQ(mbedtls_rsa_gen_key(key_, SystemRandom, nullptr, 2048, 65537), 0);
        modulus_.resize(256);
        // The modulus is written as exactly 256 big-endian bytes, the form rsa_import_public_key
        // takes.
        mbedtls_mpi_write_binary(&key_->N, modulus_.data(), 256);
    }
    static void TearDownTestSuite() {
        mbedtls_rsa_free(key_);
        delete key_;
    }
    // Imports the public key with exponent 65537 in three bytes. It expects a descriptor size of
    // 24.
    rsa_key_descriptor* Import() {
        const uint8_t exponent[3] = {0x01, 0x00, 0x01};
        rsa_key_descriptor* d = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(rsa_import_public_key(256, 3, exponent, modulus_.data(), &d, &size), 1);
        EXPECT_EQ(size, 24u);
        return d;
    }
    // The context was set up for OAEP with SHA-256, and no label is given, so the private key
    // opens what the helper produced.
    Bytes Decrypt(const uint8_t* cipher) {
        Bytes plain(256);
        size_t length = 0;
        EXPECT_EQ(mbedtls_rsa_rsaes_oaep_decrypt(key_, SystemRandom, nullptr, MBEDTLS_RSA_PRIVATE,
                                                 nullptr, 0, &length, cipher, plain.data(), 256),
                  0);
        plain.resize(length);
        return plain;
    }
    static mbedtls_rsa_context* key_;
    static Bytes modulus_;
};
mbedtls_rsa_context* Rsa::key_ = nullptr;
Bytes Rsa::modulus_;

TEST_F(Rsa, OaepCiphertextOpensWithThePrivateKey) {
    rsa_key_descriptor* d = Import();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kind, 1u);
    EXPECT_EQ(d->modulus_size, 256u);
    // A 3-byte exponent is stored as 4 bytes.
    EXPECT_EQ(d->exponent_size, 4u);  // 3 bytes raised to a multiple of 4
    EXPECT_EQ(rsa_key_bits(d), 2048u);
    const Bytes message = Pattern(96);
    uint8_t cipher[256];
    uint32_t length = 0;
    // The second argument is the descriptor size reported by the import, 24.
    ASSERT_EQ(rsa_oaep_encrypt(d, 24, message.data(), 96, cipher, 256, &length), 1);
    EXPECT_EQ(length, 256u);
    EXPECT_EQ(Decrypt(cipher), message);
    // A size argument of 0, an output larger than the modulus and a null length pointer are all
    // accepted.
    ASSERT_EQ(rsa_oaep_encrypt(d, 0, message.data(), 96, cipher, 300, nullptr), 1);
    EXPECT_EQ(Decrypt(cipher), message);
    rsa_free_key_descriptor(d);
}

TEST_F(Rsa, InPlaceInputIsCopiedAsideFirst) {
    rsa_key_descriptor* d = Import();
    Bytes buffer(256, 0);
    const Bytes message = Pattern(100);
    // The message starts 10 bytes into the same buffer the ciphertext is written to, so the two
    // overlap without starting at the same address.
    std::memcpy(buffer.data() + 10, message.data(), 100);  // overlapping, not identical
    uint32_t length = 0;
    ASSERT_EQ(rsa_oaep_encrypt(d, 24, buffer.data() + 10, 100, buffer.data(), 256, &length), 1);
    EXPECT_EQ(Decrypt(buffer.data()), message);
    Bytes big(600, 1);
    // 513 bytes is far beyond what a 256-byte modulus can carry, so the call is refused.
    EXPECT_EQ(rsa_oaep_encrypt(d, 24, big.data(), 513, big.data(), 600, &length), 0);
    rsa_free_key_descriptor(d);
}

TEST_F(Rsa, RefusedCalls) {
    rsa_key_descriptor* d = Import();
    const Bytes message = Pattern(16);
    uint8_t cipher[256];
    uint32_t length = 0;
    // A descriptor size of 16 is refused, while 24 and 0 are accepted.
    EXPECT_EQ(rsa_oaep_encrypt(d, 16, message.data(), 16, cipher, 256, &length), 0);
    EXPECT_EQ(rsa_oaep_encrypt(nullptr, 24, message.data(), 16, cipher, 256, &length), 0);
    // An output of 255 bytes is one short of the modulus size.
    EXPECT_EQ(rsa_oaep_encrypt(d, 24, message.data(), 16, cipher, 255, &length), 0);
    const Bytes too_long = Pattern(256 - 65);  // OAEP-SHA256 holds at most k - 66 bytes
    // SHA-256 OAEP overhead is 2*32+2 = 66, so a 256-byte modulus takes at most 190 bytes; 191 is
    // one over.
    EXPECT_EQ(rsa_oaep_encrypt(d, 24, too_long.data(), 191, cipher, 256, &length), 0);
    // A size query answers the modulus size.
    length = 0;
    // A null output with capacity 0 makes the call a size query: it succeeds and reports 256.
    EXPECT_EQ(rsa_oaep_encrypt(d, 24, message.data(), 16, nullptr, 0, &length), 1);
    EXPECT_EQ(length, 256u);
    rsa_key_descriptor empty = {0, 1, 256, 4};
    // A descriptor built by hand here, not one returned by the import, is refused.
    EXPECT_EQ(rsa_oaep_encrypt(&empty, 24, message.data(), 16, cipher, 256, &length), 0);
    rsa_free_key_descriptor(d);
}

TEST_F(Rsa, ImportChecksTheExponentSize) {
    Bytes exponent(18, 0);
    exponent[17] = 3;
    rsa_key_descriptor* d = nullptr;
    // An 18-byte exponent is refused, and d stays null.
    EXPECT_EQ(rsa_import_public_key(256, 18, exponent.data(), modulus_.data(), &d, nullptr), 0);
    EXPECT_EQ(d, nullptr);
    Bytes wide(20, 0);  // a multiple of 4 is taken as it is
    wide[17] = 0x01;
    wide[19] = 0x01;
    // A 20-byte exponent is kept at 20, where the 3-byte one was raised to 4.
    ASSERT_EQ(rsa_import_public_key(256, 20, wide.data(), modulus_.data(), &d, nullptr), 1);
    EXPECT_EQ(d->exponent_size, 20u);
    rsa_free_key_descriptor(d);
    d = nullptr;
    Bytes not_a_modulus(256, 0);  // even and with leading zeros: the platform refuses it
    const uint8_t e3[1] = {3};
    // The refused modulus leaves d null, as in the exponent case.
    EXPECT_EQ(rsa_import_public_key(256, 1, e3, not_a_modulus.data(), &d, nullptr), 0);
    EXPECT_EQ(d, nullptr);
}

// ---- Sealing wrappers -----------------------------------------------------

TEST(SealingHelpers, SealReportsItsSizeAndRefusesASmallBuffer) {
    const Bytes mac = Text("identity");
    const Bytes text = Pattern(50);
    Bytes blob(700);
    uint32_t size = 617;
    // 617 is one byte short of the 618 the blob needs, so the call is refused.
    EXPECT_EQ(seal_data(mac.data(), 8, text.data(), 50, blob.data(), &size), 0);
    size = 700;
    ASSERT_EQ(seal_data(mac.data(), 8, text.data(), 50, blob.data(), &size), 1);
    // 618 = 8 mac bytes + 50 text bytes + 560 fixed bytes. The next test's 600 for 40 bytes with
    // no mac shows the same 560.
    EXPECT_EQ(size, 618u);
    EXPECT_EQ(sealed_data_size(8, 50), 618u);
    uint32_t mac_length = 0;
    // The return value is the text length; the mac length comes back through the pointer.
    EXPECT_EQ(sealed_data_sizes(blob.data(), &mac_length), 50u);
    EXPECT_EQ(mac_length, 8u);
    EXPECT_EQ(sealed_data_check(blob.data(), 618), 1);

    Bytes mac_out(8), text_out(50);
    uint32_t mac_out_length = 8, text_out_length = 50;
    ASSERT_EQ(unseal_data(blob.data(), 618, mac_out.data(), &mac_out_length, text_out.data(),
                          &text_out_length),
              1);
    EXPECT_EQ(mac_out, mac);
    EXPECT_EQ(text_out, text);
    // A text buffer of 49 bytes cannot take the 50 sealed bytes, so unsealing is refused.
    text_out_length = 49;
    EXPECT_EQ(unseal_data(blob.data(), 618, mac_out.data(), &mac_out_length, text_out.data(),
                          &text_out_length),
              0);
}

TEST(SealingHelpers, BlobsThatDisagreeWithTheirHeaderAreRefusedUnread) {
    const Bytes text = Pattern(40);
    Bytes blob(600);
    uint32_t size = 600;
    // With no mac and 40 bytes of text the blob is 560 + 40 = 600 bytes.
    ASSERT_EQ(seal_data(nullptr, 0, text.data(), 40, blob.data(), &size), 1);
    ASSERT_EQ(size, 600u);
    Bytes out(64);
    uint32_t out_length = 64;
    EXPECT_EQ(sealed_data_check(blob.data(), 599), 0);
    EXPECT_EQ(sealed_data_check(blob.data(), 601), 0);
    // 559 is below the 560 bytes even an empty blob takes.
    EXPECT_EQ(sealed_data_check(blob.data(), 559), 0);
    EXPECT_EQ(sealed_data_check(nullptr, 600), 0);
    // A size one byte short of what the header describes is refused before unsealing.
    EXPECT_EQ(unseal_data(blob.data(), 599, nullptr, nullptr, out.data(), &out_length), 0);
    // A header announcing more than the blob holds: the copy below is exactly
    // 600 bytes, so reading on would be caught by the sanitizers.
    auto* exact = static_cast<uint8_t*>(std::malloc(600));
    std::memcpy(exact, blob.data(), 600);
    const uint32_t huge = 4000;
    std::memcpy(exact + 528, &huge, 4);
    // Writes 4000 into the two 32-bit header fields at offsets 528 and 512, far past what a
    // 600-byte blob holds.
    std::memcpy(exact + 512, &huge, 4);
    EXPECT_EQ(unseal_data(exact, 600, nullptr, nullptr, out.data(), &out_length), 0);
    const uint32_t contradiction = 4001;  // text longer than the payload
    std::memcpy(exact + 512, &contradiction, 4);
    // With 4001 at offset 512 and 4000 at 528, the two header fields contradict each other, so the
    // check alone refuses the blob.
    EXPECT_EQ(sealed_data_check(exact, 600), 0);
    std::free(exact);
    // A short buffer is refused before its header is read.
    Bytes stub(16, 0xFF);
    EXPECT_EQ(unseal_data(stub.data(), 16, nullptr, nullptr, out.data(), &out_length), 0);
}

TEST(SealingHelpers, TamperedBlobOrOtherPlatformFails) {
    const Bytes text = Pattern(40);
    Bytes blob(600);
    uint32_t size = 600;
    ASSERT_EQ(seal_data(nullptr, 0, text.data(), 40, blob.data(), &size), 1);
    Bytes out(40);
    // The flipped positions run from the first byte to the last and include the field offsets used
    // above. Each change must make unsealing fail.
    for (size_t at : {0u, 100u, 544u, 560u, 599u}) {
        Bytes tampered = blob;
        tampered[at] ^= 0x80;
        uint32_t out_length = 40;
        EXPECT_EQ(unseal_data(tampered.data(), 600, nullptr, nullptr, out.data(), &out_length), 0) << at;
    }
    uint8_t secret[32] = {1};
    // A different platform secret must stop a blob sealed under the default one from opening.
    sgx_sim_set_platform_secret(secret);
    uint32_t out_length = 40;
    EXPECT_EQ(unseal_data(blob.data(), 600, nullptr, nullptr, out.data(), &out_length), 0);
    // Restores the default identity so the tests that follow seal and open under it again.
    sgx_sim_reset_identity();
}

TEST(RandomHelper, FollowsThePlatformSource) {
    uint8_t buffer[16];
    EXPECT_EQ(generate_random(buffer, 16), 1);
    // Makes the platform source fail. The second call returns 0, and the third call succeeds
    // again.
    sgx_sim_rand_fail(1);
    EXPECT_EQ(generate_random(buffer, 16), 0);
    EXPECT_EQ(generate_random(buffer, 16), 1);
}

}  // namespace
