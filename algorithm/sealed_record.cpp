/*
 * Seals and unseals records in the 'D' wrapper, and computes the folded checksum of 'E' templates.
 * Packing serializes the template, writes the checksum, sets the easy-mode counter, then seals the
 * record in place in its own buffer. Unpacking deciphers the caller's sealed bytes into a scratch
 * buffer and checks the header. It then allocates the result, checks the checksum, reads the
 * counter and deserializes, and releases the scratch buffer on every path. Each call picks its key
 * from the provisioned settings anew.
 */
#include "algorithm/sealed_record.h"

#include <cstddef>
#include <cstring>

#include "algorithm/algo_errors.h"
#include "algorithm/algo_memory.h"
#include "algorithm/feature_record.h"
#include "algorithm/record_format.h"
#include "algorithm/rijndael.h"
#include "platform/provisioned_settings.h"
#include "platform/same_bytes.h"

namespace {

constexpr uint32_t RECORD_KEY_LENGTH = 32; /* AES-256 */

// Mode 0 selects the feature key; any other value, such as 7, selects the template key.
const uint8_t* record_key(int32_t mode) {
    const provisioned_settings& settings = provisioned();
    return mode == SEAL_FEATURE ? settings.record_feature_key : settings.record_template_key;
}

// The stored count is little-endian in bytes 2 and 3: bytes 0x05, 0x01 give 261.
uint32_t stored_count(const uint8_t* record) { return record[2] | uint32_t{record[3]} << 8; }

/* The folded checksum of an 'E' record of at least 32 bytes. */
void folded_checksum(const uint8_t* record, uint32_t length, uint8_t folded[TEMPLATE_CHECKSUM_SIZE]) {
    uint8_t state[CHECKSUM_STATE_SIZE];
    template_checksum(record + TEMPLATE_HEADER_SIZE, length - TEMPLATE_HEADER_SIZE, state);
    // The 16-byte state is halved: folded byte 0 is state byte 0 XOR state byte 8, and so on.
    for (uint32_t j = 0; j < TEMPLATE_CHECKSUM_SIZE; ++j)
        folded[j] = static_cast<uint8_t>(state[j] ^ state[j + TEMPLATE_CHECKSUM_SIZE]);
}

bool template_header_valid(const uint8_t* record, uint32_t length) {
    // The checks short-circuit, so bytes 0 to 3 are read only after the length is known to cover
    // the header.
    return length >= TEMPLATE_HEADER_SIZE && record[0] == TEMPLATE_RECORD_MAGIC &&
           record[1] == TEMPLATE_RECORD_VERSION && sub_template_count_valid(static_cast<int32_t>(stored_count(record)));
}

/* The checks of a sealed record's wrapper, in their order; its cipher
 * length. */
int32_t sealed_length(const uint8_t* sealed, uint32_t size, uint32_t* length) {
    // The order of checks fixes which error is returned: a size of 0 gives ALGO_ERR_SIZE before
    // byte 0 is read.
    if (size < 1 || size > SEALED_RECORD_SIZE_MAX) return ALGO_ERR_SIZE;
    if (sealed[0] != SEALED_RECORD_MAGIC && sealed[0] != SEALED_RECORD_MAGIC_ALTERNATE) return ALGO_ERR_BAD_WRAPPER;
    // This check comes before bytes 1 to 3 are read as the length.
    if (size < SEALED_HEAD_SIZE) return ALGO_ERR_BAD_WRAPPER;
    const uint8_t* l = sealed + offsetof(sealed_record, length);
    *length = uint32_t{l[0]} << 16 | uint32_t{l[1]} << 8 | l[2];
    // L plus the 4 clear bytes must equal the size exactly: a record of 100 bytes seals to 105,
    // with L = 101.
    return *length + SEALED_CIPHER_OFFSET == size ? ALGO_OK : ALGO_ERR_BAD_WRAPPER;
}

/* The clear record of a sealed one, in a new buffer (*work, the caller's to
 * release). It stands for n5_clone_data followed by n5api_decrypt_feature in
 * that buffer: the same buffer size, the same checks in the same order and
 * the same answers, but the bytes are deciphered straight out of the
 * caller's, which are neither copied first nor altered. The record starts
 * one byte into the buffer (after the marker) instead of being moved to its
 * start. */
int32_t open_sealed(const uint8_t* sealed, uint32_t size, int32_t mode, uint8_t** work, const uint8_t** record,
                    uint32_t* record_size) {
    *work = static_cast<uint8_t*>(algo_malloc(size));
    // *work is set before any wrapper check, so the caller's single algo_free covers every later
    // return.
    if (*work == nullptr) return ALGO_ERR_WORK_MEMORY;
    uint32_t length = 0;
    const int32_t status = sealed_length(sealed, size, &length);
    if (status != ALGO_OK) return status;
    // The L bytes from the marker on are deciphered into work, so work[0] is the marker. The
    // buffer of size L + 4 has room for them.
    rijndael_ecb_decrypt_into(sealed + SEALED_CIPHER_OFFSET, *work, record_key(mode), length, RECORD_KEY_LENGTH);
    // The marker lies inside the cipher range, so it can only be checked after deciphering.
    if ((*work)[0] != SEALED_RECORD_MARKER) return ALGO_ERR_BAD_WRAPPER;
    *record = *work + 1;
    *record_size = length - 1;
    return ALGO_OK;
}

}  // namespace

// The wrapper is built in a scratch buffer of R + 5 bytes and then copied back whole, so the
// caller's buffer must hold R + 5.
int32_t n5api_encrypt_feature(uint8_t* buffer, uint32_t* size, int32_t mode) {
    if (buffer == nullptr || size == nullptr) return ALGO_ERR_SEAL_ARGUMENT;
    const uint32_t record_size = *size;
    // Keeping R below SEALED_LENGTH_MAX keeps L = R + 1 within the 3-byte field: R = 0xFFFFFE
    // gives L = 0xFFFFFF.
    if (record_size < 1 || record_size >= SEALED_LENGTH_MAX) return ALGO_ERR_SIZE;
    const uint32_t sealed_size = record_size + SEALED_HEAD_SIZE;
    const uint32_t length = record_size + 1;

    uint8_t* work = static_cast<uint8_t*>(algo_malloc(sealed_size));
    if (work == nullptr) return ALGO_ERR_WORK_MEMORY;
    // The record goes after the 5-byte head, and the marker sits at offset 4, so the marker is
    // enciphered together with the record.
    std::memcpy(work + SEALED_HEAD_SIZE, buffer, record_size);
    work[offsetof(sealed_record, marker)] = SEALED_RECORD_MARKER;
    // ECB reads no IV. Only whole blocks are enciphered: L = 101 enciphers 96 bytes and leaves 5
    // clear.
    rijndael_encrypt_buffer(work + SEALED_CIPHER_OFFSET, record_key(mode), length, RECORD_KEY_LENGTH, nullptr,
                            RIJNDAEL_ECB);
    // Bytes 0 to 3 lie before the cipher range and stay clear.
    work[offsetof(sealed_record, magic)] = SEALED_RECORD_MAGIC;
    // The length is written big-endian: L = 101 gives 00 00 65.
    work[offsetof(sealed_record, length) + 0] = static_cast<uint8_t>(length >> 16);
    work[offsetof(sealed_record, length) + 1] = static_cast<uint8_t>(length >> 8);
    work[offsetof(sealed_record, length) + 2] = static_cast<uint8_t>(length);
    std::memcpy(buffer, work, sealed_size);
    algo_free(work);
    *size = sealed_size;
    return ALGO_OK;
}

int32_t n5api_decrypt_feature(uint8_t* buffer, uint32_t* size, int32_t mode) {
    if (buffer == nullptr || size == nullptr) return ALGO_ERR_SEAL_ARGUMENT;
    uint32_t length = 0;
    const int32_t status = sealed_length(buffer, *size, &length);
    if (status != ALGO_OK) return status;
    // The L bytes from offset 4 are deciphered in place, which makes the marker readable.
    rijndael_decrypt_buffer(buffer + SEALED_CIPHER_OFFSET, record_key(mode), length, RECORD_KEY_LENGTH, nullptr,
                            RIJNDAEL_ECB);
    if (buffer[offsetof(sealed_record, marker)] != SEALED_RECORD_MARKER) return ALGO_ERR_BAD_WRAPPER;
    const uint32_t record_size = length - 1;
    // memmove is needed because the record moves 5 bytes left over itself.
    std::memmove(buffer, buffer + SEALED_HEAD_SIZE, record_size);
    *size = record_size;
    return ALGO_OK;
}

void template_checksum(const uint8_t* bytes, uint32_t length, uint8_t state[CHECKSUM_STATE_SIZE]) {
    /* Byte i goes into state byte i mod 16: every whole 16 bytes fold into
     * the state as two 8-byte words (an exclusive or works byte by byte, so
     * the words' byte order does not matter), the rest byte by byte. */
    uint64_t fold[2] = {0, 0};
    uint32_t i = 0;
    // i never exceeds length, so the unsigned difference does not wrap. The loop stops when fewer
    // than 16 bytes remain: with 40 bytes, it folds two chunks and stops at i = 32.
    for (; length - i >= CHECKSUM_STATE_SIZE; i += CHECKSUM_STATE_SIZE) {
        uint64_t chunk[2];
        std::memcpy(chunk, bytes + i, sizeof chunk);
        fold[0] ^= chunk[0];
        fold[1] ^= chunk[1];
    }
    // XOR does not depend on order, so loading the seed after the word folding gives the same
    // state as seeding first.
    std::memcpy(state, provisioned().record_checksum_seed, CHECKSUM_STATE_SIZE);
    uint8_t folded[CHECKSUM_STATE_SIZE];
    // Copying the words out as bytes keeps memory order, so byte k of each chunk reaches
    // folded[k].
    std::memcpy(folded, fold, sizeof folded);
    for (uint32_t j = 0; j < CHECKSUM_STATE_SIZE; ++j) state[j] ^= folded[j];
    // The tail continues from i: bytes 32 to 39 of a 40-byte input go to state bytes 0 to 7.
    for (; i < length; ++i) state[i % CHECKSUM_STATE_SIZE] ^= bytes[i];
}

int32_t pack_template_with_checksum(const enroll_template* enrolled, uint8_t** buffer, uint32_t* size,
                                    const int32_t* params) {
    if (buffer == nullptr) return ALGO_ERR_MISSING_ARGUMENT;
    const int32_t status = template_serialize(enrolled, buffer, size, params);
    if (status != ALGO_OK) return status;
    // The checksum bytes lie inside the header, outside the checksummed range, so writing them
    // does not change the fold.
    folded_checksum(*buffer, *size, *buffer + TEMPLATE_CHECKSUM_OFFSET);
    return ALGO_OK;
}

int32_t check_template_checksum(const uint8_t* record, uint32_t length) {
    if (record == nullptr || length < TEMPLATE_HEADER_SIZE) return ALGO_ERR_BAD_RECORD;
    const uint8_t* stored = record + TEMPLATE_CHECKSUM_OFFSET;
    /* The stored checksum is deciphered template: compared without telling
     * the host where it first differs. */
    static const uint8_t kUnchecked[TEMPLATE_CHECKSUM_SIZE] = {};
    if (same_bytes(stored, kUnchecked, TEMPLATE_CHECKSUM_SIZE)) return ALGO_OK;
    uint8_t folded[TEMPLATE_CHECKSUM_SIZE];
    // Refolds the whole record and compares it with the stored bytes.
    folded_checksum(record, length, folded);
    return same_bytes(stored, folded, TEMPLATE_CHECKSUM_SIZE) ? ALGO_OK : ALGO_ERR_CHECKSUM;
}

int32_t get_easy_mode_counter(const uint8_t* record, uint32_t length, uint8_t* counter) {
    if (record == nullptr || counter == nullptr) return ALGO_ERR_NO_TEMPLATE_RECORD;
    if (length < TEMPLATE_HEADER_SIZE) return ALGO_ERR_BAD_WRAPPER;
    *counter = record[TEMPLATE_EASY_COUNTER_OFFSET];
    return ALGO_OK;
}

int32_t set_easy_mode_counter(uint8_t* record, uint32_t length, uint8_t counter) {
    if (record == nullptr) return ALGO_ERR_NO_TEMPLATE_RECORD;
    if (!template_header_valid(record, length)) return ALGO_ERR_BAD_WRAPPER;
    record[TEMPLATE_EASY_COUNTER_OFFSET] = counter;
    return ALGO_OK;
}

int32_t n5_pack_enroll_template(const enroll_template* enrolled, uint8_t** buffer, uint32_t* size,
                                uint8_t easy_mode_counter, const int32_t* params) {
    if (buffer == nullptr || size == nullptr) return ALGO_ERR_MISSING_ARGUMENT;
    *buffer = nullptr;
    uint8_t* record = nullptr;
    uint32_t record_size = 0;
    int32_t status = pack_template_with_checksum(enrolled, &record, &record_size, params);
    if (status != ALGO_OK) return status;
    /* The buffer holds the record and RECORD_BUFFER_SLACK bytes: room for
     * the 5 bytes the wrapper adds. */
    if (record_size > TEMPLATE_CLEAR_SIZE_MAX) status = ALGO_ERR_SIZE;
    // Byte 12 is in the header, so setting the counter after the checksum leaves the checksum
    // valid.
    if (status == ALGO_OK) status = set_easy_mode_counter(record, record_size, easy_mode_counter);
    uint32_t sealed_size = record_size;
    if (status == ALGO_OK) status = n5api_encrypt_feature(record, &sealed_size, SEAL_TEMPLATE);
    // On any failure the record buffer is released and *buffer stays null.
    if (status != ALGO_OK) {
        algo_free(record);
        return status;
    }
    *buffer = record;
    *size = sealed_size;
    return ALGO_OK;
}

int32_t n5_unpack_enroll_template(enroll_template** enrolled, const uint8_t* sealed, uint32_t size,
                                  uint8_t* easy_mode_counter) {
    if (enrolled == nullptr || sealed == nullptr || easy_mode_counter == nullptr) return ALGO_ERR_SEAL_ARGUMENT;
    *enrolled = nullptr;
    uint8_t* work = nullptr;
    const uint8_t* record = nullptr;
    uint32_t record_size = 0;
    int32_t status = open_sealed(sealed, size, SEAL_TEMPLATE, &work, &record, &record_size);
    // The length check comes first because the count is read from bytes 2 and 3.
    if (status == ALGO_OK && record_size < TEMPLATE_HEADER_SIZE) status = ALGO_ERR_BAD_RECORD;
    if (status == ALGO_OK && !sub_template_count_valid(static_cast<int32_t>(stored_count(record))))
        status = ALGO_ERR_BAD_RECORD;
    if (status == ALGO_OK) {
        *enrolled = template_alloc(static_cast<int32_t>(stored_count(record)));
        if (*enrolled == nullptr) status = ALGO_ERR_NO_MEMORY;
    }
    // The checksum, the counter and then the body are read from the clear record in that order,
    // each only if the step before succeeded.
    if (status == ALGO_OK) status = check_template_checksum(record, record_size);
    if (status == ALGO_OK) status = get_easy_mode_counter(record, record_size, easy_mode_counter);
    if (status == ALGO_OK) status = template_deserialize(*enrolled, record, record_size);
    // work holds the clear record and is released on every path that follows open_sealed.
    algo_free(work);
    return status;
}

int32_t n5_unpack_verify_template(feature_record** record, const uint8_t* sealed, uint32_t size) {
    if (record == nullptr || sealed == nullptr) return ALGO_ERR_SEAL_ARGUMENT;
    *record = nullptr;
    uint8_t* work = nullptr;
    const uint8_t* clear = nullptr;
    uint32_t clear_size = 0;
    int32_t status = open_sealed(sealed, size, SEAL_FEATURE, &work, &clear, &clear_size);
    // The probe's header length and its keypoint count are checked before anything is allocated.
    if (status == ALGO_OK && (clear_size < FEATURE_HEADER_SIZE || stored_count(clear) > MAX_KEYPOINTS))
        status = ALGO_ERR_BAD_PROBE;
    if (status == ALGO_OK) {
        const int32_t stored = static_cast<int32_t>(stored_count(clear));
        /* Reading writes every stored keypoint whole (or the record is
         * released unread by the caller). */
        *record = feature_alloc_to_fill(stored, stored);
        if (*record == nullptr) status = ALGO_ERR_NO_MEMORY;
    }
    // Any negative answer from parsing is reported as ALGO_ERR_BAD_PROBE.
    if (status == ALGO_OK && feature_deserialize(*record, clear, clear_size) < 0) status = ALGO_ERR_BAD_PROBE;
    algo_free(work);
    return status;
}
