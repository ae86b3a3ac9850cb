#include "algorithm/rijndael.h"

#include <array>
#include <cstring>

#include "platform/secure_wipe.h"

namespace {

/* ---- Constant tables, computed by the compiler from GF(2^8) ------------- */

constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    while (b != 0) {
        if ((b & 1) != 0) product ^= a;
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? 0x1B : 0x00));
        b >>= 1;
    }
    return product;
}

constexpr uint8_t gf_inverse(uint8_t x) { /* x^254 by squaring; 0 has none and maps to 0 */
    uint8_t result = 1;
    uint8_t power = x;
    for (int e = 254; e != 0; e >>= 1, power = gf_mul(power, power))
        if ((e & 1) != 0) result = gf_mul(result, power);
    return x == 0 ? 0 : result;
}

constexpr uint8_t rotate_left(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

constexpr uint32_t word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return uint32_t{b0} << 24 | uint32_t{b1} << 16 | uint32_t{b2} << 8 | uint32_t{b3};
}

constexpr uint32_t rotate_right(uint32_t x, int n) { return n == 0 ? x : (x >> n) | (x << (32 - n)); }

struct cipher_tables {
    std::array<uint8_t, 256> sbox{};
    std::array<uint8_t, 256> inverse_sbox{};
    std::array<std::array<uint32_t, 256>, 4> encrypt{};  /* Te[k][x] = (2S, S, S, 3S) rotated right by 8k */
    std::array<std::array<uint32_t, 256>, 4> decrypt{};  /* Td[k][x] = (14Si, 9Si, 13Si, 11Si) rotated */
    std::array<uint32_t, 10> round_constants{};
};

constexpr cipher_tables make_tables() {
    cipher_tables t{};
    for (int x = 0; x < 256; ++x) {
        const uint8_t b = gf_inverse(static_cast<uint8_t>(x));
        const uint8_t s = static_cast<uint8_t>(b ^ rotate_left(b, 1) ^ rotate_left(b, 2) ^ rotate_left(b, 3) ^
                                               rotate_left(b, 4) ^ 0x63);
        t.sbox[x] = s;
        t.inverse_sbox[s] = static_cast<uint8_t>(x);
    }
    for (int x = 0; x < 256; ++x) {
        const uint8_t s = t.sbox[x];
        const uint8_t si = t.inverse_sbox[x];
        const uint32_t e = word(gf_mul(s, 2), s, s, gf_mul(s, 3));
        const uint32_t d = word(gf_mul(si, 14), gf_mul(si, 9), gf_mul(si, 13), gf_mul(si, 11));
        for (int k = 0; k < 4; ++k) {
            t.encrypt[k][x] = rotate_right(e, 8 * k);
            t.decrypt[k][x] = rotate_right(d, 8 * k);
        }
    }
    uint8_t rc = 1;
    for (uint32_t& constant : t.round_constants) {
        constant = uint32_t{rc} << 24;
        rc = gf_mul(rc, 2);
    }
    return t;
}

constexpr cipher_tables kTables = make_tables();
constexpr const auto& S = kTables.sbox;
constexpr const auto& Si = kTables.inverse_sbox;
constexpr const auto& Te = kTables.encrypt;
constexpr const auto& Td = kTables.decrypt;

/* The Rijndael rounds table by key size and block size (16, 24, 32 bytes). */
constexpr int32_t kRounds[3][3] = {{10, 12, 14}, {12, 12, 14}, {14, 14, 14}};

uint32_t load_be(const uint8_t* p) { return word(p[0], p[1], p[2], p[3]); }

void store_be(uint32_t v, uint8_t* p) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t sub_word(uint32_t w) {
    return word(S[w >> 24], S[(w >> 16) & 0xFF], S[(w >> 8) & 0xFF], S[w & 0xFF]);
}

void xor_block(uint8_t* data, const uint8_t* with) {
    for (uint32_t i = 0; i < RIJNDAEL_BLOCK_SIZE; ++i) data[i] ^= with[i];
}

/* One column of the final round: SubBytes (or its inverse) of the bytes that
 * the row shift brings into it (row 0 from a, row 1 from b, row 2 from c,
 * row 3 from d), then the last round key. */
uint32_t final_column(const std::array<uint8_t, 256>& box, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                      uint32_t round_key) {
    return word(box[a >> 24], box[(b >> 16) & 0xFF], box[(c >> 8) & 0xFF], box[d & 0xFF]) ^ round_key;
}

void increment_counter(uint8_t counter[16]) {
    for (int i = 15; i >= 0; --i)
        if (++counter[i] != 0) break;
}

bool key_length_valid(uint32_t key_length) { return key_length == 16 || key_length == 24 || key_length == 32; }

/* Runs one call: expands the key into a cleared local schedule, inverts it
 * when the mode deciphers with the inverse cipher, runs the mode, wipes. */
void run_buffer(uint8_t* data, const uint8_t* key, uint32_t length, uint32_t key_length, const uint8_t* iv,
                int32_t mode, bool encrypt) {
    if (data == nullptr || key == nullptr || !key_length_valid(key_length)) return;
    if (mode < RIJNDAEL_ECB || mode > RIJNDAEL_CTR) return;
    if (mode != RIJNDAEL_ECB && iv == nullptr) return;
    const uint32_t blocks = length / RIJNDAEL_BLOCK_SIZE;
    if (blocks == 0) return;

    uint32_t schedule[RIJNDAEL_MAX_ROUND_KEY_WORDS] = {};
    const int32_t rounds = rijndael_key_expand(key, key_length, schedule);
    const bool inverse_cipher = !encrypt && (mode == RIJNDAEL_ECB || mode == RIJNDAEL_CBC);
    if (inverse_cipher) rijndael_key_invert(schedule, rounds);
    switch (mode) {
        case RIJNDAEL_ECB:
            if (encrypt) rijndael_ecb_encrypt(schedule, rounds, data, blocks);
            else rijndael_ecb_decrypt(schedule, rounds, data, blocks);
            break;
        case RIJNDAEL_CBC:
            if (encrypt) rijndael_cbc_encrypt(schedule, rounds, data, blocks, iv);
            else rijndael_cbc_decrypt(schedule, rounds, data, blocks, iv);
            break;
        case RIJNDAEL_OFB:
            rijndael_ofb_crypt(schedule, rounds, data, blocks, iv);
            break;
        case RIJNDAEL_CFB:
            if (encrypt) rijndael_cfb_encrypt(schedule, rounds, data, blocks, iv);
            else rijndael_cfb_decrypt(schedule, rounds, data, blocks, iv);
            break;
        case RIJNDAEL_CTR:
            rijndael_ctr_crypt(schedule, rounds, data, blocks, iv);
            break;
    }
    secure_wipe(schedule, sizeof schedule);
}

}  // namespace

uint8_t gf256_mul(uint8_t a, uint8_t b) { return gf_mul(a, b); }

const uint8_t* rijndael_sbox() { return S.data(); }

int32_t rijndael_rounds(uint32_t key_length, uint32_t block_length) {
    if (!key_length_valid(key_length) || !key_length_valid(block_length)) return 0;
    return kRounds[(key_length - 16) / 8][(block_length - 16) / 8];
}

int32_t rijndael_key_expand(const uint8_t* key, uint32_t key_length, uint32_t* round_keys) {
    const int32_t rounds = rijndael_rounds(key_length, RIJNDAEL_BLOCK_SIZE);
    if (rounds == 0) return 0;
    const uint32_t nk = key_length / 4;
    const uint32_t total = 4 * (static_cast<uint32_t>(rounds) + 1);
    for (uint32_t i = 0; i < nk; ++i) round_keys[i] = load_be(key + 4 * i);
    for (uint32_t i = nk; i < total; ++i) {
        uint32_t temp = round_keys[i - 1];
        if (i % nk == 0) temp = sub_word(rotate_right(temp, 24)) ^ kTables.round_constants[i / nk - 1];
        else if (nk == 8 && i % nk == 4) temp = sub_word(temp);
        round_keys[i] = round_keys[i - nk] ^ temp;
    }
    return rounds;
}

void rijndael_key_invert(uint32_t* round_keys, int32_t rounds) {
    uint8_t b[4]; /* the bytes of one round key word */
    for (int32_t i = 0, j = rounds; i < j; ++i, --j)
        for (int c = 0; c < 4; ++c) {
            const uint32_t t = round_keys[4 * i + c];
            round_keys[4 * i + c] = round_keys[4 * j + c];
            round_keys[4 * j + c] = t;
        }
    for (int32_t r = 1; r < rounds; ++r)
        for (int c = 0; c < 4; ++c) {
            store_be(round_keys[4 * r + c], b);
            round_keys[4 * r + c] =
                word(gf256_mul(b[0], 14) ^ gf256_mul(b[1], 11) ^ gf256_mul(b[2], 13) ^ gf256_mul(b[3], 9),
                     gf256_mul(b[0], 9) ^ gf256_mul(b[1], 14) ^ gf256_mul(b[2], 11) ^ gf256_mul(b[3], 13),
                     gf256_mul(b[0], 13) ^ gf256_mul(b[1], 9) ^ gf256_mul(b[2], 14) ^ gf256_mul(b[3], 11),
                     gf256_mul(b[0], 11) ^ gf256_mul(b[1], 13) ^ gf256_mul(b[2], 9) ^ gf256_mul(b[3], 14));
        }
    secure_wipe(b, sizeof b);
}

void rijndael_encrypt_block(const uint32_t* round_keys, int32_t rounds, const uint8_t in[16], uint8_t out[16]) {
    const uint32_t* rk = round_keys;
    uint32_t s0 = load_be(in) ^ rk[0];
    uint32_t s1 = load_be(in + 4) ^ rk[1];
    uint32_t s2 = load_be(in + 8) ^ rk[2];
    uint32_t s3 = load_be(in + 12) ^ rk[3];
    for (int32_t r = 1; r < rounds; ++r) {
        rk += 4;
        /* SubBytes, ShiftRows (column c takes row k from column c + k) and
         * MixColumns through the round tables. */
        const uint32_t t0 = Te[0][s0 >> 24] ^ Te[1][(s1 >> 16) & 0xFF] ^ Te[2][(s2 >> 8) & 0xFF] ^ Te[3][s3 & 0xFF] ^ rk[0];
        const uint32_t t1 = Te[0][s1 >> 24] ^ Te[1][(s2 >> 16) & 0xFF] ^ Te[2][(s3 >> 8) & 0xFF] ^ Te[3][s0 & 0xFF] ^ rk[1];
        const uint32_t t2 = Te[0][s2 >> 24] ^ Te[1][(s3 >> 16) & 0xFF] ^ Te[2][(s0 >> 8) & 0xFF] ^ Te[3][s1 & 0xFF] ^ rk[2];
        const uint32_t t3 = Te[0][s3 >> 24] ^ Te[1][(s0 >> 16) & 0xFF] ^ Te[2][(s1 >> 8) & 0xFF] ^ Te[3][s2 & 0xFF] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    /* The final round has no MixColumns. */
    store_be(final_column(S, s0, s1, s2, s3, rk[0]), out);
    store_be(final_column(S, s1, s2, s3, s0, rk[1]), out + 4);
    store_be(final_column(S, s2, s3, s0, s1, rk[2]), out + 8);
    store_be(final_column(S, s3, s0, s1, s2, rk[3]), out + 12);
}

void rijndael_decrypt_block(const uint32_t* inverse_keys, int32_t rounds, const uint8_t in[16], uint8_t out[16]) {
    const uint32_t* rk = inverse_keys;
    uint32_t s0 = load_be(in) ^ rk[0];
    uint32_t s1 = load_be(in + 4) ^ rk[1];
    uint32_t s2 = load_be(in + 8) ^ rk[2];
    uint32_t s3 = load_be(in + 12) ^ rk[3];
    for (int32_t r = 1; r < rounds; ++r) {
        rk += 4;
        /* The inverse round: column c takes row k from column c - k. */
        const uint32_t t0 = Td[0][s0 >> 24] ^ Td[1][(s3 >> 16) & 0xFF] ^ Td[2][(s2 >> 8) & 0xFF] ^ Td[3][s1 & 0xFF] ^ rk[0];
        const uint32_t t1 = Td[0][s1 >> 24] ^ Td[1][(s0 >> 16) & 0xFF] ^ Td[2][(s3 >> 8) & 0xFF] ^ Td[3][s2 & 0xFF] ^ rk[1];
        const uint32_t t2 = Td[0][s2 >> 24] ^ Td[1][(s1 >> 16) & 0xFF] ^ Td[2][(s0 >> 8) & 0xFF] ^ Td[3][s3 & 0xFF] ^ rk[2];
        const uint32_t t3 = Td[0][s3 >> 24] ^ Td[1][(s2 >> 16) & 0xFF] ^ Td[2][(s1 >> 8) & 0xFF] ^ Td[3][s0 & 0xFF] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    /* The final round: InvSubBytes and InvShiftRows, then the last round key. */
    store_be(final_column(Si, s0, s3, s2, s1, rk[0]), out);
    store_be(final_column(Si, s1, s0, s3, s2, rk[1]), out + 4);
    store_be(final_column(Si, s2, s1, s0, s3, rk[2]), out + 8);
    store_be(final_column(Si, s3, s2, s1, s0, rk[3]), out + 12);
}

void rijndael_ecb_encrypt(const uint32_t* round_keys, int32_t rounds, uint8_t* data, uint32_t blocks) {
    for (uint32_t b = 0; b < blocks; ++b, data += RIJNDAEL_BLOCK_SIZE)
        rijndael_encrypt_block(round_keys, rounds, data, data);
}

void rijndael_ecb_decrypt(const uint32_t* inverse_keys, int32_t rounds, uint8_t* data, uint32_t blocks) {
    for (uint32_t b = 0; b < blocks; ++b, data += RIJNDAEL_BLOCK_SIZE)
        rijndael_decrypt_block(inverse_keys, rounds, data, data);
}

void rijndael_cbc_encrypt(const uint32_t* round_keys, int32_t rounds, uint8_t* data, uint32_t blocks,
                          const uint8_t iv[16]) {
    const uint8_t* previous = iv;
    for (uint32_t b = 0; b < blocks; ++b, data += RIJNDAEL_BLOCK_SIZE) {
        xor_block(data, previous);
        rijndael_encrypt_block(round_keys, rounds, data, data);
        previous = data;
    }
}

void rijndael_cbc_decrypt(const uint32_t* inverse_keys, int32_t rounds, uint8_t* data, uint32_t blocks,
                          const uint8_t iv[16]) {
    uint8_t previous[16], cipher[16];
    std::memcpy(previous, iv, sizeof previous);
    for (uint32_t b = 0; b < blocks; ++b, data += RIJNDAEL_BLOCK_SIZE) {
        std::memcpy(cipher, data, sizeof cipher);
        rijndael_decrypt_block(inverse_keys, rounds, data, data);
        xor_block(data, previous);
        std::memcpy(previous, cipher, sizeof previous);
    }
}

void rijndael_ofb_crypt(const uint32_t* round_keys, int32_t rounds, uint8_t* data, uint32_t blocks,
                        const uint8_t iv[16]) {
    uint8_t stream[16];
    std::memcpy(stream, iv, sizeof stream);
    for (uint32_t b = 0; b < blocks; ++b, data += RIJNDAEL_BLOCK_SIZE) {
        rijndael_encrypt_block(round_keys, rounds, stream, stream);
        xor_block(data, stream);
    }
    secure_wipe(stream, sizeof stream);
}

void rijndael_cfb_encrypt(const uint32_t* round_keys, int32_t rounds, uint8_t* data, uint32_t blocks,
                          const uint8_t iv[16]) {
    uint8_t stream[16];
    const uint8_t* feedback = iv;
    for (uint32_t b = 0; b < blocks; ++b, data += RIJNDAEL_BLOCK_SIZE) {
        rijndael_encrypt_block(round_keys, rounds, feedback, stream);
        xor_block(data, stream);
        feedback = data;
    }
    secure_wipe(stream, sizeof stream);
}

void rijndael_cfb_decrypt(const uint32_t* round_keys, int32_t rounds, uint8_t* data, uint32_t blocks,
                          const uint8_t iv[16]) {
    uint8_t stream[16], feedback[16];
    std::memcpy(feedback, iv, sizeof feedback);
    for (uint32_t b = 0; b < blocks; ++b, data += RIJNDAEL_BLOCK_SIZE) {
        rijndael_encrypt_block(round_keys, rounds, feedback, stream);
        std::memcpy(feedback, data, sizeof feedback);
        xor_block(data, stream);
    }
    secure_wipe(stream, sizeof stream);
}

void rijndael_ctr_crypt(const uint32_t* round_keys, int32_t rounds, uint8_t* data, uint32_t blocks,
                        const uint8_t iv[16]) {
    uint8_t counter[16], stream[16];
    std::memcpy(counter, iv, sizeof counter);
    for (uint32_t b = 0; b < blocks; ++b, data += RIJNDAEL_BLOCK_SIZE) {
        rijndael_encrypt_block(round_keys, rounds, counter, stream);
        xor_block(data, stream);
        increment_counter(counter);
    }
    secure_wipe(stream, sizeof stream);
    secure_wipe(counter, sizeof counter);
}

void rijndael_encrypt_buffer(uint8_t* data, const uint8_t* key, uint32_t length, uint32_t key_length,
                             const uint8_t* iv, int32_t mode) {
    run_buffer(data, key, length, key_length, iv, mode, true);
}

void rijndael_decrypt_buffer(uint8_t* data, const uint8_t* key, uint32_t length, uint32_t key_length,
                             const uint8_t* iv, int32_t mode) {
    run_buffer(data, key, length, key_length, iv, mode, false);
}

void rijndael_ecb_decrypt_into(const uint8_t* in, uint8_t* out, const uint8_t* key, uint32_t length,
                               uint32_t key_length) {
    if (in == nullptr || out == nullptr || key == nullptr) return;
    const uint32_t blocks = key_length_valid(key_length) ? length / RIJNDAEL_BLOCK_SIZE : 0;
    const uint32_t whole = blocks * RIJNDAEL_BLOCK_SIZE;
    std::memcpy(out + whole, in + whole, length - whole);
    if (blocks == 0) return;
    uint32_t schedule[RIJNDAEL_MAX_ROUND_KEY_WORDS] = {};
    const int32_t rounds = rijndael_key_expand(key, key_length, schedule);
    rijndael_key_invert(schedule, rounds);
    for (uint32_t b = 0; b < whole; b += RIJNDAEL_BLOCK_SIZE) rijndael_decrypt_block(schedule, rounds, in + b, out + b);
    secure_wipe(schedule, sizeof schedule);
}
