// The table-driven AES of FIPS-197 as the crypto helper layer's and the
// record cipher's text formulates it, kept as the tests' reference: four
// round tables per direction made from the S-box and the MixColumns
// matrices, the key expansion through the S-box, the equivalent inverse
// cipher's schedule through InvMixColumns, two rounds per loop pass. The
// enclave computes the same bytes on the processor's AES instructions, whose
// addresses no key or data byte selects; these tables are what it no longer
// reads.
#ifndef YV_TESTS_SUPPORT_AES_REFERENCE_H
#define YV_TESTS_SUPPORT_AES_REFERENCE_H

#include <array>
#include <cstdint>

namespace test {

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1 (the record
// cipher's gf256_mul, from which its InvMixColumns was formulated).
constexpr uint8_t gf256_mul(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    for (; b != 0; b >>= 1) {
        if ((b & 1) != 0) product ^= a;
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? 0x1B : 0x00));
    }
    return product;
}

struct AesTables {
    std::array<uint8_t, 256> sbox;
    std::array<uint8_t, 256> inv_sbox;
    std::array<std::array<uint32_t, 256>, 4> te;  // te[0][x] = (2S, S, S, 3S), te[k] = te[0] rotated right 8k
    std::array<std::array<uint32_t, 256>, 4> td;  // td[0][x] = (14Si, 9Si, 13Si, 11Si), the same rotations
    std::array<uint32_t, 10> rcon;                // in the top byte
};
const AesTables& ReferenceAesTables();

constexpr uint32_t kReferenceMaxScheduleWords = 60;

// The schedule as 4 × (Nr + 1) words, first byte most significant; answers
// Nr, or 0 for a key length other than 16, 24 or 32.
uint32_t ReferenceExpandKey(const uint8_t* key, uint32_t key_length, uint32_t* schedule);
// The equivalent inverse cipher's schedule of an encryption schedule.
void ReferenceInvertSchedule(const uint32_t* schedule, uint32_t rounds, uint32_t* inverse);
void ReferenceEncryptBlock(const uint32_t* schedule, uint32_t rounds, const uint8_t in[16], uint8_t out[16]);
void ReferenceDecryptBlock(const uint32_t* inverse, uint32_t rounds, const uint8_t in[16], uint8_t out[16]);

}  // namespace test

#endif
