/*
 * Allocates, copies, resizes and frees feature records, enrolment templates and match results,
 * each one allocation with its arrays placed after the header. A feature record's block holds the
 * header, then capacity keypoint pointers, then capacity keypoint bodies that the pointers are set
 * to. Copies write keypoints through those pointers and keep that layout; only the optional 8-bit
 * image is a separate allocation. Templates and template match results own the records and results
 * in their pointer arrays, which start null and are freed with them. Block sizes are computed in
 * 64 bits and checked against ALGO_MAX_BLOCK before narrowing to a 32-bit size.
 */
#include "algorithm/feature_record.h"

#include <cstring>

#include "algorithm/algo_errors.h"
#include "algorithm/algo_memory.h"

namespace {

uint64_t feature_bytes(int32_t capacity) {
    return sizeof(feature_record) + static_cast<uint64_t>(capacity) * (sizeof(keypoint*) + sizeof(keypoint));
}

size_t image_bytes(const feature_record* record) { return static_cast<size_t>(record->width) * record->height; }

void release_image(feature_record* record) {
    if (record->image == nullptr) return;
    algo_free(record->image);
    record->image = nullptr;
}

}  // namespace

feature_record* feature_alloc_to_fill(int32_t n, int32_t written) {
    // The first written bodies are left unset because the caller overwrites them; the rest are
    // zeroed. Zeroing the header leaves count 0 and image null.
    if (n < 0 || written < 0 || written > n || feature_bytes(n) > ALGO_MAX_BLOCK) return nullptr;
    feature_record* record = static_cast<feature_record*>(algo_malloc(static_cast<uint32_t>(feature_bytes(n))));
    if (record == nullptr) return nullptr;
    std::memset(record, 0, sizeof *record);
    record->capacity = n;
    record->keypoints = reinterpret_cast<keypoint**>(record + 1);
    keypoint* bodies = reinterpret_cast<keypoint*>(record->keypoints + n);
    for (int32_t i = 0; i < n; ++i) record->keypoints[i] = bodies + i;
    std::memset(bodies + written, 0, static_cast<size_t>(n - written) * sizeof(keypoint));
    return record;
}

feature_record* feature_alloc(int32_t n) { return feature_alloc_to_fill(n, 0); }

enroll_template* template_alloc(int32_t n) {
    if (n < 0) return nullptr;
    const uint64_t size = sizeof(enroll_template) + static_cast<uint64_t>(n) * sizeof(feature_record*);
    if (size > ALGO_MAX_BLOCK) return nullptr;
    // The block is zeroed, so every sub-template starts null. count is n from the start, so
    // template_free can run before every slot is filled.
    enroll_template* enrolled = static_cast<enroll_template*>(algo_calloc(1, static_cast<uint32_t>(size)));
    if (enrolled == nullptr) return nullptr;
    enrolled->count = n;
    enrolled->capacity = n;
    enrolled->sub_templates = reinterpret_cast<feature_record**>(enrolled + 1);
    return enrolled;
}

int32_t feature_copy_into(feature_record* destination, const feature_record* source) {
    // A negative count, or one above the destination's capacity, is refused before any field
    // changes.
    if (source->count > destination->capacity || source->count < 0) return ALGO_ERR_BAD_RECORD;
    const bool same_size = destination->width == source->width && destination->height == source->height;
    // The image follows four cases. Both present and the same size copies the pixels. A
    // destination image of a different size is released. A destination without an image stays
    // without. Same size with no source image leaves the destination's pixels as they were.
    if (destination->image != nullptr && source->image != nullptr && same_size) {
        std::memcpy(destination->image, source->image, image_bytes(source));
    } else if (destination->image != nullptr && !same_size) {
        release_image(destination);
    }
    destination->count = source->count;
    destination->width = source->width;
    destination->height = source->height;
    destination->rings = source->rings;
    destination->foreground_share = source->foreground_share;
    destination->flags = source->flags;
    // Keypoints are copied by value into the destination's own bodies, and its pointer array stays
    // as it is.
    for (int32_t i = 0; i < source->count; ++i) *destination->keypoints[i] = *source->keypoints[i];
    return ALGO_OK;
}

feature_record* feature_clone(const feature_record* record) {
    /* The copy writes every keypoint whole. */
    feature_record* clone = feature_alloc_to_fill(record->count, record->count);
    if (clone != nullptr) feature_copy_into(clone, record);
    return clone;
}

feature_record* feature_resize(feature_record* record, int32_t n) {
    // An equal capacity returns the record itself. A capacity below count returns null, and the
    // caller still owns the record.
    if (record->capacity == n) return record;
    if (n < record->count) return nullptr;
    /* The copy writes every keypoint up to the count whole. */
    feature_record* resized = feature_alloc_to_fill(n, record->count);
    if (resized == nullptr) return nullptr;
    feature_copy_into(resized, record);
    // After success the old record is freed along with any image, so callers must use the returned
    // pointer; the new record has no image.
    feature_free(record);
    return resized;
}

void feature_free(feature_record* record) {
    if (record == nullptr) return;
    release_image(record);
    algo_free(record);
}

void template_free(enroll_template* enrolled) {
    if (enrolled == nullptr) return;
    for (int32_t i = 0; i < enrolled->count; ++i) feature_free(enrolled->sub_templates[i]);
    algo_free(enrolled);
}

template_match_result* template_match_result_alloc(int32_t n) {
    if (n < 0) return nullptr;
    // The block holds the header, then n result pointers, then n aligned-probe pointers, all
    // zeroed by the allocation.
    const uint64_t size = sizeof(template_match_result) +
                          static_cast<uint64_t>(n) * (sizeof(match_result*) + sizeof(feature_record*));
    if (size > ALGO_MAX_BLOCK) return nullptr;
    auto* result = static_cast<template_match_result*>(algo_calloc(1, static_cast<uint32_t>(size)));
    if (result == nullptr) return nullptr;
    result->count = n;
    result->results = reinterpret_cast<match_result**>(result + 1);
    result->aligned_probes = reinterpret_cast<feature_record**>(result->results + n);
    return result;
}

void template_match_result_free(template_match_result* result) {
    if (result == nullptr) return;
    for (int32_t i = 0; i < result->count; ++i) {
        feature_free(result->aligned_probes[i]);
        if (result->results[i] != nullptr) {
            // Each result's own arrays are released before the result itself is freed.
            match_result_release(result->results[i]);
            algo_free(result->results[i]);
        }
    }
    algo_free(result);
}

int32_t match_result_init(match_result* result, int32_t capacity) {
    // Every field is reset first, so match_result_release can run on any path, including a
    // negative capacity.
    result->count = 0;
    result->score = 0;
    result->rotation = 0;
    result->dx = 0;
    result->dy = 0;
    result->repeat_score = 0;
    result->repeat_count = 0;
    result->distances = nullptr;
    result->reference = nullptr;
    result->probe = nullptr;
    result->capacity = 0;
    if (capacity < 0) return ALGO_ERR_NO_MEMORY;
    const uint32_t n = static_cast<uint32_t>(capacity);
    result->distances = static_cast<uint32_t*>(algo_calloc(n, sizeof(uint32_t)));
    result->reference = static_cast<keypoint**>(algo_calloc(n, sizeof(keypoint*)));
    result->probe = static_cast<keypoint**>(algo_calloc(n, sizeof(keypoint*)));
    // On a partial failure the release frees whatever was obtained, clears the pointers and leaves
    // capacity 0.
    if (result->distances == nullptr || result->reference == nullptr || result->probe == nullptr) {
        match_result_release(result);
        return ALGO_ERR_NO_MEMORY;
    }
    result->capacity = capacity;
    return ALGO_OK;
}

void match_result_release(match_result* result) {
    algo_free(result->distances);
    algo_free(result->reference);
    algo_free(result->probe);
    result->distances = nullptr;
    result->reference = nullptr;
    result->probe = nullptr;
    result->capacity = 0;
}

int32_t sub_template_count_valid(int32_t n) { return n >= 1 && n <= MAX_SUB_TEMPLATES ? 1 : 0; }

// For example, 16385 gives -(-16385 >> 14) = -(-2) = 2, 16384 gives 1, and -1 gives 0. Widening to
// 64 bits keeps the negation of INT32_MIN in range.
int32_t q14_ceil(int32_t v) {
    /* ceil(v / 2^14) = -floor(-v / 2^14), the floor by arithmetic shift. */
    return static_cast<int32_t>(-((-static_cast<int64_t>(v)) >> 14));
}
