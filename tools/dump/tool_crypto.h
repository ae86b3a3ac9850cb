// The dump tool's cryptography, on mbed TLS alone: it shares no code with the
// enclave, so that the exchange and the records are checked by a second,
// independent reading of their formats.
#ifndef YV_TOOLS_DUMP_TOOL_CRYPTO_H
#define YV_TOOLS_DUMP_TOOL_CRYPTO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/system_random.h"

namespace dump_tool {

using Bytes = std::vector<uint8_t>;

// Random bytes from the operating system; the f_rng form for mbed TLS.
// Lower-case hexadecimal, two digits a byte.
std::string Hex(const Bytes& bytes);

Bytes RandomBytes(size_t count);
using sim::SystemRandom;

Bytes Sha256(const uint8_t* data, size_t length);
Bytes HmacSha256(const uint8_t* key, size_t key_length, const uint8_t* data, size_t length);

// AES-128-CTR keyed by 32 bytes of key material: the initial counter block
// (bytes 0 to 15), then the key (16 to 31). Its own inverse.
void CtrWithMaterial(const Bytes& material, uint8_t* bytes, size_t length);

// AES-CBC over the whole blocks within the largest multiple of the key
// length, the trailing bytes left as they are: the rule the enclave's
// ciphers follow.
void CbcEncrypt(const uint8_t* key, size_t key_length, const uint8_t iv[16], uint8_t* bytes,
                size_t length);
void CbcDecrypt(const uint8_t* key, size_t key_length, const uint8_t iv[16], uint8_t* bytes,
                size_t length);

// P-256, numbers big-endian, public keys x || y, signatures r || s over
// SHA-256 of the data.
struct EcKeyPair {
    Bytes private_key;  // 32
    Bytes public_key;   // 64
};
EcKeyPair GenerateEcKeyPair();
Bytes EcdsaSign(const Bytes& private_key, const uint8_t* data, size_t length);
bool EcdsaVerify(const uint8_t* public_key, const uint8_t* data, size_t length,
                 const uint8_t* signature);
// The ECDH shared x-coordinate, big-endian; empty when the peer key is not
// a point of the curve.
Bytes EcdhShared(const Bytes& private_key, const uint8_t* peer_public_key);

uint32_t LoadLe32(const uint8_t* p);
void StoreLe32(uint8_t* p, uint32_t value);
uint16_t LoadLe16(const uint8_t* p);

}  // namespace dump_tool

#endif
