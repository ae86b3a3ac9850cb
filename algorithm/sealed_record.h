/*
 * Sealed records, the template checksum, and the packing and unpacking of
 * sealed templates and probes.
 *
 * The 'D' wrapper around a 'G' or 'E' record of R bytes: 'D', L = R + 1 as a
 * 3-byte big-endian length, the marker 'E', then the record; R + 5 bytes in
 * all. The L bytes from offset 4 are enciphered with the record cipher
 * (AES-256, ECB, whole blocks only: the last L mod 16 bytes stay clear) under
 * the provisioned feature key (mode 0, feature records) or template key
 * (other modes, enrol templates).
 *
 * The checksum of an 'E' record: a 16-byte state starts as the provisioned
 * seed, byte i of the record from offset 32 on is XORed into state byte
 * i mod 16, and the 8-byte folded checksum (state byte j XOR state byte j + 8)
 * sits at bytes 4 to 11; all zero there means unchecked. It only detects
 * damage: the 32 header bytes are outside it.
 */
#ifndef YV_ALGORITHM_SEALED_RECORD_H
#define YV_ALGORITHM_SEALED_RECORD_H

#include <cstdint>

#include "algorithm/record_types.h"

/* Head of the wrapper; the record follows it. */
struct sealed_record {
    uint8_t magic;     /* 'D' */
    uint8_t length[3]; /* L = R + 1, big-endian */
    uint8_t marker;    /* 'E' */
};

constexpr uint8_t SEALED_RECORD_MAGIC = 'D';
constexpr uint8_t SEALED_RECORD_MAGIC_ALTERNATE = 'E'; /* also taken as the first byte on reading */
constexpr uint8_t SEALED_RECORD_MARKER = 'E';
constexpr uint32_t SEALED_HEAD_SIZE = sizeof(sealed_record);
constexpr uint32_t SEALED_CIPHER_OFFSET = 4;          /* the L enciphered bytes start at the marker */
constexpr uint32_t SEALED_LENGTH_MAX = 0xFFFFFF;      /* L is 3 bytes */
constexpr uint32_t SEALED_RECORD_SIZE_MAX = 245765;   /* largest sealed record a reader takes */
constexpr uint32_t TEMPLATE_SEALED_SIZE_MAX = 0x3C000;/* 245760: every template buffer of the device */
constexpr uint32_t TEMPLATE_CLEAR_SIZE_MAX = TEMPLATE_SEALED_SIZE_MAX - SEALED_HEAD_SIZE;
constexpr uint32_t CHECKSUM_STATE_SIZE = 16;

enum seal_mode : int32_t {
    SEAL_FEATURE = 0,  /* feature key */
    SEAL_TEMPLATE = 1, /* template key (any mode but 0) */
};

/* Seals the clear record of *size bytes in place; the buffer must hold
 * *size + 5 bytes. *size := R + 5. ALGO_ERR_SEAL_ARGUMENT (missing argument),
 * ALGO_ERR_SIZE (size below 1, or too large for the 3-byte length),
 * ALGO_ERR_WORK_MEMORY. */
int32_t n5api_encrypt_feature(uint8_t* buffer, uint32_t* size, int32_t mode);
/* Unseals in place, the clear record left at the start, *size := R.
 * ALGO_ERR_SEAL_ARGUMENT, ALGO_ERR_SIZE (size outside 1 .. 245765),
 * ALGO_ERR_BAD_WRAPPER (magic, length or marker; the buffer is deciphered
 * already when the marker is wrong). */
int32_t n5api_decrypt_feature(uint8_t* buffer, uint32_t* size, int32_t mode);

/* The 16-byte checksum state of bytes. */
void template_checksum(const uint8_t* bytes, uint32_t length, uint8_t state[CHECKSUM_STATE_SIZE]);
/* template_serialize (live minimum params[22]) into a new buffer, then the
 * folded checksum into bytes 4 to 11. */
int32_t pack_template_with_checksum(const enroll_template* enrolled, uint8_t** buffer, uint32_t* size,
                                    const int32_t* params);
/* 0 when the stored checksum is zero or agrees, ALGO_ERR_CHECKSUM otherwise;
 * ALGO_ERR_BAD_RECORD for a record shorter than its header. */
int32_t check_template_checksum(const uint8_t* record, uint32_t length);
/* Byte 12 of a clear 'E' record; ALGO_ERR_NO_TEMPLATE_RECORD without record,
 * ALGO_ERR_BAD_WRAPPER for a record shorter than its header. */
int32_t get_easy_mode_counter(const uint8_t* record, uint32_t length, uint8_t* counter);
/* Writes byte 12 after checking the header ('E', 0x01, a valid sub-template
 * count); ALGO_ERR_NO_TEMPLATE_RECORD without record, ALGO_ERR_BAD_WRAPPER
 * for a bad header. */
int32_t set_easy_mode_counter(uint8_t* record, uint32_t length, uint8_t counter);

/* The sealed template in a new buffer (*buffer, *size), carrying the
 * easy-mode counter. A clear record above 245,755 bytes (sealed above
 * 0x3C000) is refused with ALGO_ERR_SIZE. On failure *buffer is null (a
 * buffer already made is wiped and released). */
int32_t n5_pack_enroll_template(const enroll_template* enrolled, uint8_t** buffer, uint32_t* size,
                                uint8_t easy_mode_counter, const int32_t* params);
/* A new template (*enrolled, the caller's to release also on failure) and its
 * easy-mode counter from a sealed template; the sealed bytes are not altered. */
int32_t n5_unpack_enroll_template(enroll_template** enrolled, const uint8_t* sealed, uint32_t size,
                                  uint8_t* easy_mode_counter);
/* A new feature record (*record, the caller's to release also on failure)
 * from a sealed feature record; ALGO_ERR_BAD_PROBE when it does not parse. */
int32_t n5_unpack_verify_template(feature_record** record, const uint8_t* sealed, uint32_t size);

#endif
