/*
 * Provides Rijndael with 16-byte blocks; key expansion, schedule inversion and single-block
 * encryption and decryption are forwarded to the aes_hardware layer. On top of these, the file
 * builds ECB, CBC, OFB, CFB and CTR modes that work in place over whole blocks. The buffer entry
 * points expand the key on every call, and they invert the schedule only for ECB and CBC
 * decryption, since the other modes run the forward cipher in both directions. Afterwards they
 * wipe the schedule and the stack. Bytes past the last whole block are left untouched, except in
 * rijndael_ecb_decrypt_into, which copies them across.
 */
#include "algorithm/rijndael.h"

#include <cstring>

#include "platform/aes_hardware.h"
#include "platform/secure_wipe.h"

// Local schedules of RIJNDAEL_MAX_ROUND_KEY_WORDS must hold whatever the hardware expansion
// writes.
static_assert(RIJNDAEL_MAX_ROUND_KEY_WORDS == AES_HARDWARE_MAX_SCHEDULE_WORDS, "a schedule of up to 14 rounds");

namespace {

/* The Rijndael rounds table by key size and block size (16, 24, 32 bytes). */
constexpr int32_t kRounds[3][3] = {{10, 12, 14}, {12, 12, 14}, {14, 14, 14}};

void xor_block(uint8_t* data, const uint8_t* with) {
    for (uint32_t i = 0; i < RIJNDAEL_BLOCK_SIZE; ++i) data[i] ^= with[i];
}

// Treats the 16 bytes as one big-endian counter: ...00 FF becomes ...01 00, and all-FF wraps to
// all zero.
void increment_counter(uint8_t counter[16]) {
    for (int i = 15; i >= 0; --i)
        if (++counter[i] != 0) break;
}

bool key_length_valid(uint32_t key_length) { return key_length == 16 || key_length == 24 || key_length == 32; }

/* Runs one call: expands the key into a cleared local schedule, inverts it
 * when the mode deciphers with the inverse cipher, runs the mode, wipes the
 * schedule and the stack the rounds used (their temporaries hold round
 * keys). */
void run_buffer(uint8_t* data, const uint8_t* key, uint32_t length, uint32_t key_length, const uint8_t* iv,
                int32_t mode, bool encrypt) {
    // Invalid arguments return silently, leaving data unchanged.
    if (data == nullptr || key == nullptr || !key_length_valid(key_length)) return;
    if (mode < RIJNDAEL_ECB || mode > RIJNDAEL_CTR) return;
    if (mode != RIJNDAEL_ECB && iv == nullptr) return;
    // Only whole blocks are processed: 40 bytes give 2 blocks, with the last 8 bytes unchanged,
    // and fewer than 16 bytes do nothing.
    const uint32_t blocks = length / RIJNDAEL_BLOCK_SIZE;
    if (blocks == 0) return;

    // Cleared so that words past the expanded schedule hold no earlier stack contents.
    uint32_t schedule[RIJNDAEL_MAX_ROUND_KEY_WORDS] = {};
    const int32_t rounds = rijndael_key_expand(key, key_length, schedule);
    // OFB, CFB and CTR decrypt by XORing the forward cipher's keystream, so only ECB and CBC need
    // the inverse schedule.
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
    secure_wipe_stack();
}

}  // namespace

// Answers 0 for any unsupported size, which rijndael_key_expand uses as its failure value.
int32_t rijndael_rounds(uint32_t key_length, uint32_t block_length) {
    if (!key_length_valid(key_length) || !key_length_valid(block_length)) return 0;
    return kRounds[(key_length - 16) / 8][(block_length - 16) / 8];
}

int32_t rijndael_key_expand(const uint8_t* key, uint32_t key_length, uint32_t* round_keys) {
    // An invalid key length gives 0 rounds and leaves round_keys unwritten.
    if (rijndael_rounds(key_length, RIJNDAEL_BLOCK_SIZE) == 0) return 0;
    return static_cast<int32_t>(aes_hardware_expand_key(key, key_length, round_keys));
}

// Works in place; afterwards the schedule suits only rijndael_decrypt_block.
void rijndael_key_invert(uint32_t* round_keys, int32_t rounds) {
    aes_hardware_invert_schedule(round_keys, static_cast<uint32_t>(rounds));
}

void rijndael_encrypt_block(const uint32_t* round_keys, int32_t rounds, const uint8_t in[16], uint8_t out[16]) {
    aes_hardware_encrypt_block(round_keys, static_cast<uint32_t>(rounds), in, out);
}

void rijndael_decrypt_block(const uint32_t* inverse_keys, int32_t rounds, const uint8_t in[16], uint8_t out[16]) {
    aes_hardware_decrypt_block(inverse_keys, static_cast<uint32_t>(rounds), in, out);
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
    // previous points at the ciphertext block just written into data, so chaining needs no copy.
    const uint8_t* previous = iv;
    for (uint32_t b = 0; b < blocks; ++b, data += RIJNDAEL_BLOCK_SIZE) {
        xor_block(data, previous);
        rijndael_encrypt_block(round_keys, rounds, data, data);
        previous = data;
    }
}

void rijndael_cbc_decrypt(const uint32_t* inverse_keys, int32_t rounds, uint8_t* data, uint32_t blocks,
                          const uint8_t iv[16]) {
    // Decryption overwrites the ciphertext in place, so each block is saved in cipher first to
    // become the next block's chaining value.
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
    // The keystream is the IV encrypted repeatedly and never depends on data, so the same routine
    // serves both directions.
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
    // feedback points at the ciphertext just produced in data, which feeds the next block.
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
        // The ciphertext must be copied into feedback before the XOR overwrites it in place.
        std::memcpy(feedback, data, sizeof feedback);
        xor_block(data, stream);
    }
    secure_wipe(stream, sizeof stream);
}

void rijndael_ctr_crypt(const uint32_t* round_keys, int32_t rounds, uint8_t* data, uint32_t blocks,
                        const uint8_t iv[16]) {
    uint8_t counter[16], stream[16];
    // The counter is a local copy, so the caller's iv is never advanced.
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

// Decrypts out of place: the partial tail is copied verbatim, and an invalid key length copies the
// whole input unchanged. For example, 20 bytes with a 16-byte key decrypt 16 bytes and copy 4.
void rijndael_ecb_decrypt_into(const uint8_t* in, uint8_t* out, const uint8_t* key, uint32_t length,
                               uint32_t key_length) {
    if (in == nullptr || out == nullptr || key == nullptr) return;
    const uint32_t blocks = key_length_valid(key_length) ? length / RIJNDAEL_BLOCK_SIZE : 0;
    const uint32_t whole = blocks * RIJNDAEL_BLOCK_SIZE;
    std::memcpy(out + whole, in + whole, length - whole);
    if (blocks == 0) return;
    uint32_t schedule[RIJNDAEL_MAX_ROUND_KEY_WORDS] = {};
    const int32_t rounds = rijndael_key_expand(key, key_length, schedule);
    // ECB decryption always needs the inverse schedule.
    rijndael_key_invert(schedule, rounds);
    for (uint32_t b = 0; b < whole; b += RIJNDAEL_BLOCK_SIZE) rijndael_decrypt_block(schedule, rounds, in + b, out + b);
    secure_wipe(schedule, sizeof schedule);
    secure_wipe_stack();
}
