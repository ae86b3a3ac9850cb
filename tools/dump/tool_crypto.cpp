/*
 * Implements the tool's hashing, AES and P-256 helpers over mbed TLS. Every failed library call
 * goes through Check and becomes a std::runtime_error, except where a function's result reports
 * it: ReadPoint, EcdsaVerify and EcdhShared answer a peer point off the curve with false or an
 * empty result. Each elliptic-curve function loads its own P-256 group and wraps the mbed TLS
 * structures in small RAII holders, so calls share no state and every path, returned or thrown,
 * frees them. Numbers leave as 32-byte big-endian blocks and points as x || y.
 */
#include "tools/dump/tool_crypto.h"

#include <mbedtls/aes.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include <cstring>
#include <stdexcept>

namespace dump_tool {

namespace {

constexpr size_t kBlock = 16;
constexpr size_t kCoordinate = 32;

// Turns an mbed TLS error code into an exception named after the step; yv-dump's main catches it
// and reports that name as the failure.
void Check(int ret, const char* what) {
    if (ret != 0) throw std::runtime_error(what);
}

// These holders free their mbed TLS object in the destructor, so a Check that throws midway still
// releases the group, point or number.
struct Group {
    mbedtls_ecp_group grp;
    Group() {
        mbedtls_ecp_group_init(&grp);
        Check(mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1), "P-256 group");
    }
    ~Group() { mbedtls_ecp_group_free(&grp); }
};

struct Point {
    mbedtls_ecp_point p;
    Point() { mbedtls_ecp_point_init(&p); }
    ~Point() { mbedtls_ecp_point_free(&p); }
};

struct Mpi {
    mbedtls_mpi m;
    Mpi() { mbedtls_mpi_init(&m); }
    ~Mpi() { mbedtls_mpi_free(&m); }
};

// x || y into a point; false when it is not on the curve.
bool ReadPoint(const Group& g, const uint8_t* xy, Point* point) {
    // Prefixing 0x04 turns the raw 64 bytes into the uncompressed encoding the library reads;
    // check_pubkey then rejects a point that parses but is not a valid point of the curve.
    uint8_t encoded[1 + 2 * kCoordinate];
    encoded[0] = 0x04;  // uncompressed
    std::memcpy(encoded + 1, xy, 2 * kCoordinate);
    return mbedtls_ecp_point_read_binary(&g.grp, &point->p, encoded, sizeof encoded) == 0 &&
           mbedtls_ecp_check_pubkey(&g.grp, &point->p) == 0;
}

// Left-pads to exactly 32 bytes, so a coordinate or scalar with leading zero bytes keeps its fixed
// width; a number longer than 32 bytes makes the write fail and throw.
Bytes WriteNumber(const mbedtls_mpi& m) {
    Bytes out(kCoordinate);
    Check(mbedtls_mpi_write_binary(&m, out.data(), out.size()), "number");
    return out;
}

void Cbc(int mode, const uint8_t* key, size_t key_length, const uint8_t iv[16], uint8_t* bytes,
         size_t length) {
    if (key_length != 16 && key_length != 24 && key_length != 32) {
        throw std::invalid_argument("AES key length");
    }
    // Example: 40 bytes under a 32-byte key keep 32, two blocks, and the last 8 bytes stay as they
    // are; 100 bytes under a 16-byte key keep 96.
    const size_t processed = length - length % key_length;
    // With a 24-byte key the span need not be whole blocks; nobody uses one.
    const size_t whole = processed - processed % kBlock;
    // Shorter than one whole span: nothing is enciphered and no AES context is made.
    if (whole == 0) return;
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    const unsigned bits = static_cast<unsigned>(key_length * 8);
    Check(mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&aes, key, bits)
                                      : mbedtls_aes_setkey_dec(&aes, key, bits),
          "AES key");
    // The library advances the IV buffer as it goes; working on a local copy leaves the caller's
    // iv unchanged.
    uint8_t chain[kBlock];
    std::memcpy(chain, iv, kBlock);
    // Enciphers in place; the context is freed before Check so a failure does not leave it
    // allocated.
    const int ret = mbedtls_aes_crypt_cbc(&aes, mode, whole, chain, bytes, bytes);
    mbedtls_aes_free(&aes);
    Check(ret, "AES-CBC");
}

}  // namespace

std::string Hex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

Bytes RandomBytes(size_t count) {
    Bytes out(count);
    Check(SystemRandom(nullptr, out.data(), out.size()), "random bytes");
    return out;
}

Bytes Sha256(const uint8_t* data, size_t length) {
    Bytes digest(32);
    Check(mbedtls_sha256_ret(data, length, digest.data(), 0), "SHA-256");
    return digest;
}

Bytes HmacSha256(const uint8_t* key, size_t key_length, const uint8_t* data, size_t length) {
    Bytes mac(32);
    Check(mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key, key_length, data,
                          length, mac.data()),
          "HMAC-SHA256");
    return mac;
}

void CtrWithMaterial(const Bytes& material, uint8_t* bytes, size_t length) {
    if (material.size() != 32) throw std::invalid_argument("key material");
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    // The key comes from bytes 16 to 31 and the counter from 0 to 15; offset starts at zero, so
    // every call begins a fresh keystream, which is why running it twice restores the input.
    Check(mbedtls_aes_setkey_enc(&aes, material.data() + kBlock, 128), "AES key");
    uint8_t counter[kBlock];
    uint8_t stream[kBlock];
    size_t offset = 0;
    std::memcpy(counter, material.data(), kBlock);
    const int ret = mbedtls_aes_crypt_ctr(&aes, length, &offset, counter, stream, bytes, bytes);
    mbedtls_aes_free(&aes);
    // Otherwise the last keystream block would stay behind on the stack.
    mbedtls_platform_zeroize(stream, sizeof stream);
    Check(ret, "AES-CTR");
}

void CbcEncrypt(const uint8_t* key, size_t key_length, const uint8_t iv[16], uint8_t* bytes,
                size_t length) {
    Cbc(MBEDTLS_AES_ENCRYPT, key, key_length, iv, bytes, length);
}

void CbcDecrypt(const uint8_t* key, size_t key_length, const uint8_t iv[16], uint8_t* bytes,
                size_t length) {
    Cbc(MBEDTLS_AES_DECRYPT, key, key_length, iv, bytes, length);
}

EcKeyPair GenerateEcKeyPair() {
    Group g;
    Mpi d;
    Point q;
    // The scalar is drawn from the operating system's random source through SystemRandom.
    Check(mbedtls_ecp_gen_keypair(&g.grp, &d.m, &q.p, SystemRandom, nullptr), "P-256 key pair");
    EcKeyPair pair;
    pair.private_key = WriteNumber(d.m);
    // x then y, 32 bytes each, make the 64-byte public key.
    pair.public_key = WriteNumber(q.p.X);
    const Bytes y = WriteNumber(q.p.Y);
    pair.public_key.insert(pair.public_key.end(), y.begin(), y.end());
    return pair;
}

Bytes EcdsaSign(const Bytes& private_key, const uint8_t* data, size_t length) {
    Group g;
    Mpi d, r, s;
    // The private key is read at whatever length it has; the SHA-256 digest of the data is what
    // gets signed, and r and s each come out as 32 bytes.
    Check(mbedtls_mpi_read_binary(&d.m, private_key.data(), private_key.size()), "private key");
    const Bytes hash = Sha256(data, length);
    Check(mbedtls_ecdsa_sign(&g.grp, &r.m, &s.m, &d.m, hash.data(), hash.size(), SystemRandom,
                             nullptr),
          "ECDSA signature");
    Bytes signature = WriteNumber(r.m);
    const Bytes s_bytes = WriteNumber(s.m);
    signature.insert(signature.end(), s_bytes.begin(), s_bytes.end());
    return signature;
}

bool EcdsaVerify(const uint8_t* public_key, const uint8_t* data, size_t length,
                 const uint8_t* signature) {
    Group g;
    Point q;
    Mpi r, s;
    // A bad public key gives false rather than an exception; r and s are read as two 32-byte
    // halves, so signature must hold 64 bytes, as must public_key.
    if (!ReadPoint(g, public_key, &q)) return false;
    Check(mbedtls_mpi_read_binary(&r.m, signature, kCoordinate), "signature");
    Check(mbedtls_mpi_read_binary(&s.m, signature + kCoordinate, kCoordinate), "signature");
    const Bytes hash = Sha256(data, length);
    return mbedtls_ecdsa_verify(&g.grp, hash.data(), hash.size(), &q.p, &r.m, &s.m) == 0;
}

Bytes EcdhShared(const Bytes& private_key, const uint8_t* peer_public_key) {
    Group g;
    Point peer;
    Mpi d, z;
    // A bad peer point and a failed computation both give an empty result, while an unreadable
    // private key throws instead.
    if (!ReadPoint(g, peer_public_key, &peer)) return {};
    Check(mbedtls_mpi_read_binary(&d.m, private_key.data(), private_key.size()), "private key");
    if (mbedtls_ecdh_compute_shared(&g.grp, &z.m, &peer.p, &d.m, SystemRandom, nullptr) != 0) {
        return {};
    }
    return WriteNumber(z.m);
}

uint32_t LoadLe32(const uint8_t* p) {
    // Example: the bytes 01 02 03 04 give 0x04030201.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void StoreLe32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t LoadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace dump_tool
