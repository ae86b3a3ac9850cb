// The platform's GCM (platform/gcm_alt.cpp) through mbed TLS's own calls, on
// McGrew and Viega's published test cases 1-4 (AES-128): a text fed in
// updates of whole blocks, the last one partial, gives the one-call bytes and
// tag; what the calls cannot do right, a context without a key included,
// they refuse before writing a byte.
#include <gtest/gtest.h>
#include <mbedtls/gcm.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using test::Bytes;
using test::Hex;
using test::ToHex;

constexpr size_t kTagBytes = 16;
constexpr uint8_t kUntouched = 0xA5;

struct Vector {
    const char* name;
    const char* key;
    const char* iv;
    const char* aad;
    const char* plain;
    const char* cipher;
    const char* tag;
};

const char kKey34[] = "feffe9928665731c6d6a8f9467308308";
const char kIv34[] = "cafebabefacedbaddecaf888";
const char kPlain34[] =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
const char kCipher34[] =
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
    "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091";

const Vector kCase1 = {"case 1", "00000000000000000000000000000000", "000000000000000000000000", "", "", "",
                       "58e2fccefa7e3061367f1d57a4e7455a"};
const Vector kCase2 = {"case 2",
                       "00000000000000000000000000000000",
                       "000000000000000000000000",
                       "",
                       "00000000000000000000000000000000",
                       "0388dace60b6a392f328c2b971b2fe78",
                       "ab6e47d42cec13bdf53a67b21257bddf"};
const std::string kPlain3 = std::string(kPlain34) + "1aafd255";
const std::string kCipher3 = std::string(kCipher34) + "473f5985";
const Vector kCase3 = {"case 3", kKey34, kIv34, "", kPlain3.c_str(), kCipher3.c_str(),
                       "4d5c2af327cd64a62cf35abd2ba6fab4"};
const Vector kCase4 = {"case 4", kKey34, kIv34, "feedfacedeadbeeffeedfacedeadbeefabaddad2", kPlain34, kCipher34,
                       "5bc94fbc3221a5db94fae95ae7121a47"};

// A run through starts, the updates and finish: the first answer that is not
// 0 (and which call gave it), the text written and the tag. Bytes no call
// wrote keep kUntouched.
struct StreamRun {
    int status = 0;
    size_t failed_call = 0; /* 0: starts, 1...: the updates, then finish */
    Bytes text;
    Bytes tag;
};

StreamRun Stream(const Vector& v, int mode, const std::vector<size_t>& pieces) {
    const Bytes key = Hex(v.key);
    const Bytes iv = Hex(v.iv);
    const Bytes aad = Hex(v.aad);
    const Bytes in = Hex(mode == MBEDTLS_GCM_DECRYPT ? v.cipher : v.plain);
    StreamRun run;
    run.text.assign(in.size(), kUntouched);
    run.tag.assign(kTagBytes, kUntouched);
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    EXPECT_EQ(mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key.data(), 128), 0);
    run.status = mbedtls_gcm_starts(&gcm, mode, iv.data(), iv.size(), aad.data(), aad.size());
    size_t at = 0;
    for (size_t piece : pieces) {
        if (run.status != 0) break;
        ++run.failed_call;
        run.status = mbedtls_gcm_update(&gcm, piece, in.data() + at, run.text.data() + at);
        at += piece;
    }
    if (run.status == 0) {
        ++run.failed_call;
        run.status = mbedtls_gcm_finish(&gcm, run.tag.data(), kTagBytes);
    }
    mbedtls_gcm_free(&gcm);
    return run;
}

std::string Pieces(const std::vector<size_t>& pieces) {
    std::string text;
    for (size_t piece : pieces) text += std::to_string(piece) + " ";
    return text;
}

struct Split {
    const Vector* vector;
    std::vector<size_t> pieces;
};

TEST(GcmStreaming, WholeBlocksThenAPartialOneGiveTheOneCallBytesAndTag) {
    const Split splits[] = {
        {&kCase1, {}},     {&kCase1, {0}},
        {&kCase2, {16}},   {&kCase2, {0, 16, 0}},
        {&kCase3, {64}},   {&kCase3, {16, 48}},   {&kCase3, {32, 16, 16}},
        {&kCase4, {60}},   {&kCase4, {16, 44}},   {&kCase4, {48, 12}},
        // An empty update after the partial block changes nothing and is let
        // through: the cipher layer passes empty updates on.
        {&kCase4, {48, 12, 0}},
    };
    for (const Split& s : splits) {
        for (int mode : {MBEDTLS_GCM_ENCRYPT, MBEDTLS_GCM_DECRYPT}) {
            SCOPED_TRACE(std::string(s.vector->name) + ", pieces " + Pieces(s.pieces) +
                         (mode == MBEDTLS_GCM_ENCRYPT ? "enciphered" : "deciphered"));
            const StreamRun run = Stream(*s.vector, mode, s.pieces);
            ASSERT_EQ(run.status, 0);
            EXPECT_EQ(ToHex(run.text), mode == MBEDTLS_GCM_ENCRYPT ? s.vector->cipher : s.vector->plain);
            EXPECT_EQ(ToHex(run.tag), s.vector->tag);
        }
    }
}

// An update after one that ended inside a block would start a new block of
// the key stream and of the hash where the one-call text goes on within the
// old one: other bytes and another tag. It is refused and writes nothing; the
// bytes before it are the published ones.
TEST(GcmStreaming, AnUpdateAfterAPartialBlockIsRefused) {
    const Split splits[] = {
        {&kCase2, {1, 1}},   {&kCase2, {1, 15}},
        {&kCase3, {15, 49}}, {&kCase3, {16, 1, 47}}, {&kCase3, {33, 31}},
        {&kCase4, {20, 40}}, {&kCase4, {59, 1}},
    };
    for (const Split& s : splits) {
        for (int mode : {MBEDTLS_GCM_ENCRYPT, MBEDTLS_GCM_DECRYPT}) {
            SCOPED_TRACE(std::string(s.vector->name) + ", pieces " + Pieces(s.pieces) +
                         (mode == MBEDTLS_GCM_ENCRYPT ? "enciphered" : "deciphered"));
            const StreamRun run = Stream(*s.vector, mode, s.pieces);
            EXPECT_EQ(run.status, MBEDTLS_ERR_GCM_BAD_INPUT);
            const size_t refused = s.pieces.size() - 1;
            EXPECT_EQ(run.failed_call, refused + 1);
            size_t written = 0;
            for (size_t i = 0; i < refused; ++i) written += s.pieces[i];
            const std::string want = mode == MBEDTLS_GCM_ENCRYPT ? s.vector->cipher : s.vector->plain;
            EXPECT_EQ(ToHex(run.text.data(), written), want.substr(0, 2 * written));
            EXPECT_EQ(run.text[written], kUntouched);
        }
    }
}

// Under any other mode the text would be enciphered and hashed by neither
// rule: a tag that covers nothing. Refused by starts, and by the one-call
// form before it writes a byte.
TEST(GcmStreaming, OnlyEncryptAndDecryptAreModes) {
    const Bytes iv = Hex(kCase4.iv);
    const Bytes key = Hex(kCase4.key);
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    ASSERT_EQ(mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key.data(), 128), 0);
    struct Mode {
        int mode;
        int answer;
    } modes[] = {
        {MBEDTLS_GCM_ENCRYPT, 0},
        {MBEDTLS_GCM_DECRYPT, 0},
        {2, MBEDTLS_ERR_GCM_BAD_INPUT},
        {-1, MBEDTLS_ERR_GCM_BAD_INPUT},
        {0x100, MBEDTLS_ERR_GCM_BAD_INPUT},
    };
    for (const Mode& m : modes) {
        EXPECT_EQ(mbedtls_gcm_starts(&gcm, m.mode, iv.data(), iv.size(), nullptr, 0), m.answer) << m.mode;
        Bytes out(16, kUntouched);
        const Bytes in(16, 0);
        uint8_t tag[kTagBytes];
        EXPECT_EQ(mbedtls_gcm_crypt_and_tag(&gcm, m.mode, in.size(), iv.data(), iv.size(), nullptr, 0, in.data(),
                                            out.data(), sizeof tag, tag),
                  m.answer)
            << m.mode;
        if (m.answer != 0) {
            EXPECT_EQ(out, Bytes(16, kUntouched)) << m.mode;
        }
    }
    mbedtls_gcm_free(&gcm);
}

// The tag length is checked before a byte of plaintext is written; a length
// from 4 to 16 checks that many of the published tag's first bytes.
TEST(GcmAuthDecrypt, TagLengthIsCheckedBeforeAnyPlaintext) {
    const Bytes key = Hex(kCase4.key);
    const Bytes iv = Hex(kCase4.iv);
    const Bytes aad = Hex(kCase4.aad);
    const Bytes cipher = Hex(kCase4.cipher);
    Bytes tag = Hex(kCase4.tag);
    tag.resize(32, 0);
    struct Length {
        size_t tag_len;
        int answer;
    } lengths[] = {
        {0, MBEDTLS_ERR_GCM_BAD_INPUT},  {1, MBEDTLS_ERR_GCM_BAD_INPUT},  {3, MBEDTLS_ERR_GCM_BAD_INPUT},
        {17, MBEDTLS_ERR_GCM_BAD_INPUT}, {32, MBEDTLS_ERR_GCM_BAD_INPUT},
        {4, 0},                          {8, 0},                          {15, 0},                         {16, 0},
    };
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    ASSERT_EQ(mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key.data(), 128), 0);
    for (const Length& l : lengths) {
        Bytes plain(cipher.size(), kUntouched);
        EXPECT_EQ(mbedtls_gcm_auth_decrypt(&gcm, cipher.size(), iv.data(), iv.size(), aad.data(), aad.size(),
                                           tag.data(), l.tag_len, cipher.data(), plain.data()),
                  l.answer)
            << l.tag_len;
        EXPECT_EQ(ToHex(plain), l.answer == 0 ? kCase4.plain : ToHex(Bytes(cipher.size(), kUntouched)))
            << l.tag_len;
    }
    mbedtls_gcm_free(&gcm);
}

// A context that holds no key, never given one, given only a size or a
// cipher that setkey refuses, or cleared by free, has no key stream and no
// hash key: each call refuses it before writing a byte.
TEST(GcmWithoutAKey, EveryCallIsRefusedAndWritesNothing) {
    const Bytes key = Hex(kCase4.key);
    const Bytes long_key(64, 0x5C);
    struct Context {
        const char* name;
        mbedtls_cipher_id_t cipher; /* MBEDTLS_CIPHER_ID_NONE: no setkey */
        unsigned int keybits;
        bool freed;
    } contexts[] = {
        {"never keyed", MBEDTLS_CIPHER_ID_NONE, 0, false},
        {"refused 0 bits", MBEDTLS_CIPHER_ID_AES, 0, false},
        {"refused 8 bits", MBEDTLS_CIPHER_ID_AES, 8, false},
        {"refused 136 bits", MBEDTLS_CIPHER_ID_AES, 136, false},
        {"refused 255 bits", MBEDTLS_CIPHER_ID_AES, 255, false},
        {"refused 512 bits", MBEDTLS_CIPHER_ID_AES, 512, false},
        {"refused cipher", MBEDTLS_CIPHER_ID_CAMELLIA, 128, false},
        {"freed", MBEDTLS_CIPHER_ID_AES, 128, true},
    };
    const Bytes iv = Hex(kCase4.iv);
    const Bytes aad = Hex(kCase4.aad);
    const Bytes in = Hex(kCase4.plain);
    const Bytes published_tag = Hex(kCase4.tag);
    const Bytes untouched(in.size(), kUntouched);
    const Bytes untouched_tag(kTagBytes, kUntouched);
    for (const Context& c : contexts) {
        SCOPED_TRACE(c.name);
        mbedtls_gcm_context gcm;
        mbedtls_gcm_init(&gcm);
        if (c.cipher != MBEDTLS_CIPHER_ID_NONE) {
            const unsigned char* bytes = c.keybits == 128 ? key.data() : long_key.data();
            EXPECT_EQ(mbedtls_gcm_setkey(&gcm, c.cipher, bytes, c.keybits), c.freed ? 0 : MBEDTLS_ERR_GCM_BAD_INPUT);
        }
        if (c.freed) mbedtls_gcm_free(&gcm);
        Bytes out = untouched;
        Bytes tag = untouched_tag;
        EXPECT_EQ(mbedtls_gcm_starts(&gcm, MBEDTLS_GCM_ENCRYPT, iv.data(), iv.size(), aad.data(), aad.size()),
                  MBEDTLS_ERR_GCM_BAD_INPUT);
        EXPECT_EQ(mbedtls_gcm_update(&gcm, in.size(), in.data(), out.data()), MBEDTLS_ERR_GCM_BAD_INPUT);
        EXPECT_EQ(out, untouched) << "update";
        EXPECT_EQ(mbedtls_gcm_finish(&gcm, tag.data(), kTagBytes), MBEDTLS_ERR_GCM_BAD_INPUT);
        EXPECT_EQ(tag, untouched_tag) << "finish";
        for (int mode : {MBEDTLS_GCM_ENCRYPT, MBEDTLS_GCM_DECRYPT}) {
            EXPECT_EQ(mbedtls_gcm_crypt_and_tag(&gcm, mode, in.size(), iv.data(), iv.size(), aad.data(), aad.size(),
                                                in.data(), out.data(), kTagBytes, tag.data()),
                      MBEDTLS_ERR_GCM_BAD_INPUT)
                << mode;
            EXPECT_EQ(out, untouched) << "crypt_and_tag " << mode;
            EXPECT_EQ(tag, untouched_tag) << "crypt_and_tag " << mode;
        }
        EXPECT_EQ(mbedtls_gcm_auth_decrypt(&gcm, in.size(), iv.data(), iv.size(), aad.data(), aad.size(),
                                           published_tag.data(), kTagBytes, in.data(), out.data()),
                  MBEDTLS_ERR_GCM_BAD_INPUT);
        EXPECT_EQ(out, untouched) << "auth_decrypt";
        mbedtls_gcm_free(&gcm);
    }
}

// A setkey refused on a keyed context changes nothing: the published bytes
// and tag under the key it had, as the library's own GCM gives.
TEST(GcmWithoutAKey, ARefusedSetkeyLeavesTheKeyBefore) {
    const Bytes key = Hex(kCase4.key);
    const Bytes other_key(64, 0x5C);
    const Bytes iv = Hex(kCase4.iv);
    const Bytes aad = Hex(kCase4.aad);
    const Bytes plain = Hex(kCase4.plain);
    struct Refusal {
        mbedtls_cipher_id_t cipher;
        unsigned int keybits;
    } refusals[] = {
        {MBEDTLS_CIPHER_ID_AES, 0},   {MBEDTLS_CIPHER_ID_AES, 8},   {MBEDTLS_CIPHER_ID_AES, 136},
        {MBEDTLS_CIPHER_ID_AES, 255}, {MBEDTLS_CIPHER_ID_AES, 512}, {MBEDTLS_CIPHER_ID_CAMELLIA, 128},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(std::to_string(r.keybits) + " bits, cipher " + std::to_string(r.cipher));
        mbedtls_gcm_context gcm;
        mbedtls_gcm_init(&gcm);
        ASSERT_EQ(mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key.data(), 128), 0);
        EXPECT_EQ(mbedtls_gcm_setkey(&gcm, r.cipher, other_key.data(), r.keybits), MBEDTLS_ERR_GCM_BAD_INPUT);
        Bytes cipher(plain.size(), kUntouched);
        Bytes tag(kTagBytes, kUntouched);
        EXPECT_EQ(mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, plain.size(), iv.data(), iv.size(),
                                            aad.data(), aad.size(), plain.data(), cipher.data(), kTagBytes,
                                            tag.data()),
                  0);
        EXPECT_EQ(ToHex(cipher), kCase4.cipher);
        EXPECT_EQ(ToHex(tag), kCase4.tag);
        mbedtls_gcm_free(&gcm);
    }
}

}  // namespace
