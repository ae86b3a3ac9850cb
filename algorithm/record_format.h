/*
 * The byte formats in which features and enrol templates leave the library
 * (all multi-byte fields little-endian):
 *
 * 'G' feature record: 'G', flags (1, or 3 when the attached image follows),
 * u16 live keypoint count (at most 4096), u16 width, u16 height, u8 rings
 * (at most 3), u8 foreground share (at most 128), u8 flag byte; then each
 * live keypoint in 8 + D bytes (D = (rings × 162 + 7) / 8): x bits 0-7,
 * y bits 0-7, angle bits 0-7, a packed u32 word, life, and the first D
 * descriptor bytes; then the image, row by row, when flags bit 1 is set.
 *
 * 'E' enrol template record: 'E', 0x01, u16 sub-template count (1 to 40), the
 * 8-byte folded checksum (zero: unchecked), the easy-mode counter, 19 zero
 * bytes; then the sub-templates' 'G' records one after another.
 *
 * Readers check a record's length before reading any field and never read
 * past the bytes they were given.
 */
#ifndef YV_ALGORITHM_RECORD_FORMAT_H
#define YV_ALGORITHM_RECORD_FORMAT_H

#include <cstdint>

#include "algorithm/record_types.h"

constexpr uint8_t FEATURE_RECORD_MAGIC = 'G';
constexpr uint8_t FEATURE_FLAGS_BASE = 0x01;
constexpr uint8_t FEATURE_FLAG_IMAGE = 0x02;
constexpr uint32_t FEATURE_HEADER_SIZE = 11;
constexpr uint32_t KEYPOINT_HEADER_SIZE = 8;
constexpr int32_t FEATURE_POSITION_MIN = -2048; /* positions are 12-bit two's complement */
constexpr int32_t FEATURE_POSITION_MAX = 2047;
constexpr int32_t FOREGROUND_SHARE_MAX = 128;

constexpr uint8_t TEMPLATE_RECORD_MAGIC = 'E';
constexpr uint8_t TEMPLATE_RECORD_VERSION = 0x01;
constexpr uint32_t TEMPLATE_HEADER_SIZE = 32;
constexpr uint32_t TEMPLATE_CHECKSUM_OFFSET = 4;
constexpr uint32_t TEMPLATE_CHECKSUM_SIZE = 8;
constexpr uint32_t TEMPLATE_EASY_COUNTER_OFFSET = 12;

/* Serialised buffers carry this many bytes beyond the record, so that the
 * record can be sealed in place (the sealed form is 5 bytes longer). */
constexpr uint32_t RECORD_BUFFER_SLACK = 8;

/* Keypoints with an angle of 0 or more. */
int32_t feature_live_count(const feature_record* record);

/* The 'G' length: 11 + live × (8 + D), plus width × height with an attached
 * image; ALGO_ERR_BAD_RECORD for more than 3 rings or 4096 live keypoints. */
int32_t feature_record_size(const feature_record* record);
/* ALGO_ERR_MISSING_ARGUMENT without record or size. size := the 'G' length;
 * with buffer given, *buffer := a new buffer of size + 8 bytes holding the
 * record (ALGO_ERR_NO_MEMORY, or ALGO_ERR_BAD_RECORD when writing fails). */
int32_t feature_serialize(const feature_record* record, uint8_t** buffer, uint32_t* size);
/* Writes the 11-byte header for live keypoints; ALGO_ERR_BAD_RECORD for
 * rings above 3 or a share above 128. */
int32_t feature_header_write(const feature_record* record, int32_t live, uint8_t* destination);
/* Writes one keypoint in 8 + D bytes; ALGO_ERR_BAD_RECORD for a flag above 1,
 * an angle above 360 or a position outside -2048 .. 2047. */
int32_t keypoint_write(const keypoint* kp, int32_t descriptor_length, uint8_t* destination);
/* Writes the 'G' record (feature_record_size bytes); answers the bytes
 * written or ALGO_ERR_BAD_RECORD. */
int32_t feature_write(const feature_record* record, uint8_t* destination);
/* Reads a 'G' record from length bytes into a record whose capacity holds the
 * stored count; answers the bytes consumed, ALGO_ERR_BAD_RECORD or
 * ALGO_ERR_MISSING_ARGUMENT. */
int32_t feature_deserialize(feature_record* record, const uint8_t* bytes, uint32_t length);

/* Sum of the 'G' lengths of the sub-templates with at least live_minimum
 * live keypoints, and their number in *kept; ALGO_ERR_BAD_RECORD when a
 * sub-template is missing or holds more than 4096 keypoints. */
int32_t template_record_size(const enroll_template* enrolled, int32_t* kept, int32_t live_minimum);
/* ALGO_ERR_MISSING_ARGUMENT without template or size; ALGO_ERR_BAD_RECORD for
 * a count outside 1 to 40 or a failing sizing. size := 32 + body; with buffer
 * given, *buffer := a new buffer of size + 8 bytes holding the 'E' record.
 * Sub-templates are written when they hold at least params[22] live
 * keypoints. */
int32_t template_serialize(const enroll_template* enrolled, uint8_t** buffer, uint32_t* size,
                           const int32_t* params);
/* Reads an 'E' record into a template made by template_alloc with the stored
 * count; 0, ALGO_ERR_BAD_RECORD, ALGO_ERR_NO_MEMORY or
 * ALGO_ERR_MISSING_ARGUMENT. On failure every sub-template made is released. */
int32_t template_deserialize(enroll_template* enrolled, const uint8_t* bytes, uint32_t length);

#endif
