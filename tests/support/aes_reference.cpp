/*
 * Computes the AES S-box, its inverse, four encryption and four decryption round tables, and the
 * round constants at compile time from GF(2^8) arithmetic, then uses them for a table-driven key
 * expansion and block cipher. Callers call ReferenceExpandKey first to get the schedule and Nr,
 * pass that schedule to ReferenceEncryptBlock, or first turn it into the equivalent inverse
 * cipher's schedule with ReferenceInvertSchedule and pass that to ReferenceDecryptBlock. Schedule
 * buffers must hold 4 × (Nr + 1) words: 44, 52 or 60 for 16-, 24- or 32-byte keys.
 */
#include "tests/support/aes_reference.h"

namespace test {
namespace {

// ---- Tables, computed by the compiler from the field arithmetic ----------

// Multiplicative inverse in GF(2^8): x^254 (0 maps to 0).
constexpr uint8_t gf_inverse(uint8_t x) {
    uint8_t result = 1;
    uint8_t base = x;
    // Square-and-multiply over the bits of 254; the nonzero elements form a group of order 255, so
    // x^254 is x^-1.
    for (int e = 254; e != 0; e >>= 1, base = gf256_mul(base, base)) {
        if ((e & 1) != 0) result = gf256_mul(result, base);
    }
    return x == 0 ? 0 : result;
}

constexpr uint8_t rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

constexpr uint32_t pack(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | uint32_t{d};
}

constexpr uint32_t rotr32(uint32_t x, int n) { return n == 0 ? x : (x >> n) | (x << (32 - n)); }

constexpr AesTables MakeTables() {
    AesTables t{};
    for (int x = 0; x < 256; ++x) {
        const uint8_t b = gf_inverse(static_cast<uint8_t>(x));
        const uint8_t s =
            static_cast<uint8_t>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
        t.sbox[x] = s;
        // Filling the inverse while building the forward box relies on the S-box being a
        // permutation, so each slot is written exactly once.
        t.inv_sbox[s] = static_cast<uint8_t>(x);
    }
    for (int x = 0; x < 256; ++x) {
        const uint8_t s = t.sbox[x];
        const uint8_t si = t.inv_sbox[x];
        // One MixColumns column for byte s in the top row; rotating it by 8k gives the table for
        // the byte arriving from row k.
        const uint32_t e = pack(gf256_mul(s, 2), s, s, gf256_mul(s, 3));
        const uint32_t d = pack(gf256_mul(si, 14), gf256_mul(si, 9), gf256_mul(si, 13), gf256_mul(si, 11));
        for (int k = 0; k < 4; ++k) {
            // k = 0 asks for a rotation by 0, which rotr32 returns unchanged because a 32-bit
            // shift by 32 is undefined.
            t.te[k][x] = rotr32(e, 8 * k);
            t.td[k][x] = rotr32(d, 8 * k);
        }
    }
    uint8_t r = 1;
    // Doubling in the field gives 1, 2, 4 … 0x80, then 0x80 × 2 reduces to 0x1B and then 0x36, ten
    // constants in all.
    for (int i = 0; i < 10; ++i, r = gf256_mul(r, 2)) t.rcon[i] = uint32_t{r} << 24;
    return t;
}

constexpr AesTables kTables = MakeTables();
// Short names for the tables so that the round code reads one lookup per byte.
constexpr const auto& Te0 = kTables.te[0];
constexpr const auto& Te1 = kTables.te[1];
constexpr const auto& Te2 = kTables.te[2];
constexpr const auto& Te3 = kTables.te[3];
constexpr const auto& Td0 = kTables.td[0];
constexpr const auto& Td1 = kTables.td[1];
constexpr const auto& Td2 = kTables.td[2];
constexpr const auto& Td3 = kTables.td[3];
constexpr const auto& S = kTables.sbox;
constexpr const auto& Si = kTables.inv_sbox;

uint32_t load_be(const uint8_t* p) { return pack(p[0], p[1], p[2], p[3]); }

void store_be(uint32_t v, uint8_t* p) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t sub_word(uint32_t w) { return pack(S[w >> 24], S[(w >> 16) & 0xFF], S[(w >> 8) & 0xFF], S[w & 0xFF]); }

// InvMixColumns of one round-key word, through the decryption tables.
uint32_t inv_mix_column(uint32_t w) {
    // Each Td entry is InvMixColumns applied after the inverse S-box, so passing the byte through
    // S first cancels Si and leaves InvMixColumns of the plain word.
    return Td0[S[w >> 24]] ^ Td1[S[(w >> 16) & 0xFF]] ^ Td2[S[(w >> 8) & 0xFF]] ^ Td3[S[w & 0xFF]];
}

// Byte n counted from the most significant: n = 0 is bits 24 to 31.
uint8_t byte(uint32_t w, int n) { return static_cast<uint8_t>(w >> (24 - 8 * n)); }

}  // namespace

const AesTables& ReferenceAesTables() { return kTables; }

uint32_t ReferenceExpandKey(const uint8_t* key, uint32_t key_length, uint32_t* w) {
    // Returns 0 without writing to w.
    if (key_length != 16 && key_length != 24 && key_length != 32) return 0;
    const uint32_t nk = key_length / 4;
    // Key words nk are 4, 6 or 8, giving 10, 12 or 14 rounds.
    const uint32_t rounds = nk + 6;
    for (uint32_t i = 0; i < nk; ++i) w[i] = load_be(key + 4 * i);
    for (uint32_t i = nk; i < 4 * (rounds + 1); ++i) {
        uint32_t temp = w[i - 1];
        if (i % nk == 0) {
            // rotr32 by 24 is a left rotation by one byte (RotWord); the largest constant index
            // used is 9, for a 16-byte key at i = 40.
            temp = sub_word(rotr32(temp, 24)) ^ kTables.rcon[i / nk - 1];
        } else if (nk > 6 && i % nk == 4) {
            temp = sub_word(temp);
        }
        w[i] = w[i - nk] ^ temp;
    }
    return rounds;
}

void ReferenceInvertSchedule(const uint32_t* schedule, uint32_t rounds, uint32_t* inverse) {
    // Round keys in reverse round order; InvMixColumns on all but the first
    // and the last.
    for (uint32_t r = 0; r <= rounds; ++r) {
        for (uint32_t c = 0; c < 4; ++c) {
            // Inverse round r takes the encryption round key rounds − r.
            const uint32_t k = schedule[4 * (rounds - r) + c];
            // The first and the last round keys are only added to the state, with no column
            // mixing, so they stay as they are.
            inverse[4 * r + c] = (r == 0 || r == rounds) ? k : inv_mix_column(k);
        }
    }
}

void ReferenceEncryptBlock(const uint32_t* schedule, uint32_t rounds, const uint8_t in[16], uint8_t out[16]) {
    const uint32_t* rk = schedule;
    // The initial AddRoundKey with words 0 to 3.
    uint32_t s0 = load_be(in) ^ rk[0];
    uint32_t s1 = load_be(in + 4) ^ rk[1];
    uint32_t s2 = load_be(in + 8) ^ rk[2];
    uint32_t s3 = load_be(in + 12) ^ rk[3];
    uint32_t t0, t1, t2, t3;
    // rounds − 1 full rounds, two per pass.
    for (uint32_t r = rounds >> 1;;) {
        // Taking row k from column i + k is ShiftRows folded into the lookups.
        t0 = Te0[byte(s0, 0)] ^ Te1[byte(s1, 1)] ^ Te2[byte(s2, 2)] ^ Te3[byte(s3, 3)] ^ rk[4];
        t1 = Te0[byte(s1, 0)] ^ Te1[byte(s2, 1)] ^ Te2[byte(s3, 2)] ^ Te3[byte(s0, 3)] ^ rk[5];
        t2 = Te0[byte(s2, 0)] ^ Te1[byte(s3, 1)] ^ Te2[byte(s0, 2)] ^ Te3[byte(s1, 3)] ^ rk[6];
        t3 = Te0[byte(s3, 0)] ^ Te1[byte(s0, 1)] ^ Te2[byte(s1, 2)] ^ Te3[byte(s2, 3)] ^ rk[7];
        rk += 8;
        if (--r == 0) break;
        s0 = Te0[byte(t0, 0)] ^ Te1[byte(t1, 1)] ^ Te2[byte(t2, 2)] ^ Te3[byte(t3, 3)] ^ rk[0];
        s1 = Te0[byte(t1, 0)] ^ Te1[byte(t2, 1)] ^ Te2[byte(t3, 2)] ^ Te3[byte(t0, 3)] ^ rk[1];
        s2 = Te0[byte(t2, 0)] ^ Te1[byte(t3, 1)] ^ Te2[byte(t0, 2)] ^ Te3[byte(t1, 3)] ^ rk[2];
        s3 = Te0[byte(t3, 0)] ^ Te1[byte(t0, 1)] ^ Te2[byte(t1, 2)] ^ Te3[byte(t2, 3)] ^ rk[3];
    }
    // Final round: SubBytes and ShiftRows, no MixColumns.
    store_be(pack(S[byte(t0, 0)], S[byte(t1, 1)], S[byte(t2, 2)], S[byte(t3, 3)]) ^ rk[0], out);
    store_be(pack(S[byte(t1, 0)], S[byte(t2, 1)], S[byte(t3, 2)], S[byte(t0, 3)]) ^ rk[1], out + 4);
    store_be(pack(S[byte(t2, 0)], S[byte(t3, 1)], S[byte(t0, 2)], S[byte(t1, 3)]) ^ rk[2], out + 8);
    store_be(pack(S[byte(t3, 0)], S[byte(t0, 1)], S[byte(t1, 2)], S[byte(t2, 3)]) ^ rk[3], out + 12);
}

void ReferenceDecryptBlock(const uint32_t* inverse, uint32_t rounds, const uint8_t in[16], uint8_t out[16]) {
    const uint32_t* rk = inverse;
    uint32_t s0 = load_be(in) ^ rk[0];
    uint32_t s1 = load_be(in + 4) ^ rk[1];
    uint32_t s2 = load_be(in + 8) ^ rk[2];
    uint32_t s3 = load_be(in + 12) ^ rk[3];
    uint32_t t0, t1, t2, t3;
    for (uint32_t r = rounds >> 1;;) {
        // Rows come from column i − k, the InvShiftRows direction.
        t0 = Td0[byte(s0, 0)] ^ Td1[byte(s3, 1)] ^ Td2[byte(s2, 2)] ^ Td3[byte(s1, 3)] ^ rk[4];
        t1 = Td0[byte(s1, 0)] ^ Td1[byte(s0, 1)] ^ Td2[byte(s3, 2)] ^ Td3[byte(s2, 3)] ^ rk[5];
        t2 = Td0[byte(s2, 0)] ^ Td1[byte(s1, 1)] ^ Td2[byte(s0, 2)] ^ Td3[byte(s3, 3)] ^ rk[6];
        t3 = Td0[byte(s3, 0)] ^ Td1[byte(s2, 1)] ^ Td2[byte(s1, 2)] ^ Td3[byte(s0, 3)] ^ rk[7];
        rk += 8;
        if (--r == 0) break;
        s0 = Td0[byte(t0, 0)] ^ Td1[byte(t3, 1)] ^ Td2[byte(t2, 2)] ^ Td3[byte(t1, 3)] ^ rk[0];
        s1 = Td0[byte(t1, 0)] ^ Td1[byte(t0, 1)] ^ Td2[byte(t3, 2)] ^ Td3[byte(t2, 3)] ^ rk[1];
        s2 = Td0[byte(t2, 0)] ^ Td1[byte(t1, 1)] ^ Td2[byte(t0, 2)] ^ Td3[byte(t3, 3)] ^ rk[2];
        s3 = Td0[byte(t3, 0)] ^ Td1[byte(t2, 1)] ^ Td2[byte(t1, 2)] ^ Td3[byte(t0, 3)] ^ rk[3];
    }
    // Final round: InvSubBytes and InvShiftRows.
    store_be(pack(Si[byte(t0, 0)], Si[byte(t3, 1)], Si[byte(t2, 2)], Si[byte(t1, 3)]) ^ rk[0], out);
    store_be(pack(Si[byte(t1, 0)], Si[byte(t0, 1)], Si[byte(t3, 2)], Si[byte(t2, 3)]) ^ rk[1], out + 4);
    store_be(pack(Si[byte(t2, 0)], Si[byte(t1, 1)], Si[byte(t0, 2)], Si[byte(t3, 3)]) ^ rk[2], out + 8);
    store_be(pack(Si[byte(t3, 0)], Si[byte(t2, 1)], Si[byte(t1, 2)], Si[byte(t0, 3)]) ^ rk[3], out + 12);
}

}  // namespace test
