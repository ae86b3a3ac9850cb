/*
 * Making, copying and releasing the shared records of record_types.h.
 *
 * A feature record for n keypoints is one zeroed allocation: the record, its
 * n keypoint slots, then the n keypoints in slot order. Readers may walk the
 * keypoints from the first by stride, so they stay contiguous and in slot
 * order. Records hold fingerprint data: releasing one wipes it first.
 */
#ifndef YV_ALGORITHM_FEATURE_RECORD_H
#define YV_ALGORITHM_FEATURE_RECORD_H

#include <cstdint>

#include "algorithm/record_types.h"

/* A zeroed record with capacity n and its slots set; null on failure. */
feature_record* feature_alloc(int32_t n);
/* A record laid out as feature_alloc lays it out, zeroed but for keypoints
 * 0 .. written - 1, which the caller writes whole straight away (zeroing
 * them first would only be overwritten); null on failure. */
feature_record* feature_alloc_to_fill(int32_t n, int32_t written);
/* A zeroed template with n empty sub-template slots (its count is n); null on
 * failure. */
enroll_template* template_alloc(int32_t n);
/* A new record whose capacity is the source's count, with everything copied
 * but the attached image (the clone has none); null on failure. */
feature_record* feature_clone(const feature_record* record);
/* Copies count, size, rings, share, flag byte and count keypoints; the
 * attached image when both records have one of the same size (an attached
 * image of another size no longer fits the destination and is released).
 * ALGO_ERR_BAD_RECORD, and nothing copied, when the destination's capacity
 * cannot hold the source's count. */
int32_t feature_copy_into(feature_record* destination, const feature_record* source);
/* The record itself when its capacity is n; otherwise a new record of
 * capacity n with the contents copied and the old record released (the
 * attached image does not carry over). Null on failure (also when n cannot
 * hold the keypoints), the record then unchanged. */
feature_record* feature_resize(feature_record* record, int32_t n);
/* Wipes and releases the attached image and the record; null is allowed. */
void feature_free(feature_record* record);
/* Releases every sub-template and the template; null is allowed. */
void template_free(enroll_template* enrolled);

/* The container of one feature-against-template match for n sub-templates. */
template_match_result* template_match_result_alloc(int32_t n);
/* Releases, per sub-template, the aligned probe copy and the match result
 * (its arrays, then itself), then the container; null is allowed. */
void template_match_result_free(template_match_result* result);
/* Zeroes the count and summary fields and allocates the three arrays for
 * capacity entries; ALGO_ERR_NO_MEMORY (all three released) on failure. */
int32_t match_result_init(match_result* result, int32_t capacity);
/* Frees the three arrays and clears their pointers. */
void match_result_release(match_result* result);

/* 1 when 1 <= n <= 40, else 0. */
int32_t sub_template_count_valid(int32_t n);
/* The smallest whole number not below v / 16384, for a signed Q14 value. */
int32_t q14_ceil(int32_t v);

#endif
