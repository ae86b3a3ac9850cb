/*
 * Initialisation, uninitialisation and feature extraction of the interface.
 */
#include <cstring>

#include "algorithm/algo_errors.h"
#include "algorithm/algo_memory.h"
#include "algorithm/algo_params.h"
#include "algorithm/feature_extraction.h"
#include "algorithm/feature_record.h"
#include "algorithm/n5api.h"
#include "algorithm/n5api_state.h"
#include "algorithm/record_format.h"
#include "algorithm/sealed_record.h"
#include "enclave/host_calls.h"

namespace {

// Trace levels passed to debug_log: 0 for failures, 1 for the platform note, 2 for entry and exit.
constexpr int TRACE_FAILURE = 0;
constexpr int TRACE_PLATFORM = 1;
constexpr int TRACE_INFO = 2;

/* An 8-bit copy of the caller's image as a row image, or null (also for an
 * image without rows or columns: it has no row 0 to copy into). */
row_image copy_image(const uint8_t* pixels, uint32_t width, uint32_t height) {
    // The INT32_MAX limits keep both casts to int32_t non-negative for image_alloc.
    if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX) return nullptr;
    row_image image = image_alloc(static_cast<int32_t>(width), static_cast<int32_t>(height));
    // One copy reads width × height bytes from pixels, starting at row 0 of the new image.
    if (image != nullptr) std::memcpy(image[0], pixels, static_cast<size_t>(width) * height);
    return image;
}

}  // namespace

// The image is copied, extraction runs under the current parameter block, and the copy is freed.
// Every extraction failure becomes ALGO_ERR_NO_PROBE. The returned feature may be non-null even
// then, and callers pass it to feature_free on failure.
feature_record* n5_extract_from_pixels(const uint8_t* pixels, uint32_t width, uint32_t height, int32_t* status) {
    row_image image = copy_image(pixels, width, height);
    if (image == nullptr) {
        *status = ALGO_ERR_IMAGE_COPY;
        return nullptr;
    }
    feature_record* feature = nullptr;
    // The image is passed by address, so the pointer freed afterwards is whatever the extraction
    // left in it.
    const int32_t extracted = extract_feature_from_image(&image, static_cast<int32_t>(width),
                                                         static_cast<int32_t>(height), &feature, algo_params);
    algo_free(image);
    *status = extracted == ALGO_OK ? ALGO_OK : ALGO_ERR_NO_PROBE;
    return feature;
}

// Initialisation runs only from ALGO_STATE_UNINITIALISED. A parameter block still held is reused;
// otherwise a default one is made. The sensor type fills the block before the decision data loads,
// because fallback thresholds are read from that block.
int32_t n5api_algorithm_initialization_by_sensor(uint8_t* decision_data, uint32_t length, uint32_t sensor_type) {
    debug_log(TRACE_INFO, "[%s] 990701==>", __func__);
    debug_log(TRACE_PLATFORM, "[%s] 990701==>non-neon", __func__);
    if (n5_state != ALGO_STATE_UNINITIALISED) {
        debug_log(TRACE_FAILURE, "[%s] 9907FE==>state %d", __func__, n5_state);
        return ALGO_ERR_STATE;
    }
    if (algo_params == nullptr) algo_params = params_alloc_default();
    if (algo_params == nullptr) {
        debug_log(TRACE_FAILURE, "[%s] 9907FE==>no parameter block", __func__);
        return ALGO_ERR_WORK_MEMORY;
    }
    n5_state = ALGO_STATE_READY;
    // Neither result is checked. A missing or unreadable decision record falls back to defaults,
    // and initialisation still answers ALGO_OK.
    n5_algoAPI_set_sensor_type(sensor_type);
    n5_decrypt_decision_data(decision_data, length);
    debug_log(TRACE_INFO, "[%s] 9907FF==>", __func__);
    return ALGO_OK;
}

// There is no state check, so this runs from any state. The decision fields and template order
// survive in globals, and they are written back into the caller's buffer after the block is freed.
void n5api_algorithm_uninitialization(uint8_t* decision_data, uint32_t length) {
    debug_log(TRACE_INFO, "[%s] 990801==>", __func__);
    params_free(algo_params);
    algo_params = nullptr;
    n5_state = ALGO_STATE_UNINITIALISED;
    /* A sealed template left from an enrolment never reaches a later one. */
    n5_release_cached_template();
    n5_encrypt_decision_data(decision_data, length);
    debug_log(TRACE_INFO, "[%s] 9908FF==>", __func__);
}

// Writes the sealed, serialised feature into output. *size holds the capacity on entry and the
// sealed length on exit, or 0 after any failure.
int32_t n5api_extract_feature(const uint8_t* image, uint32_t width, uint32_t height, uint8_t* output,
                              uint32_t* size, void* cookie) {
    debug_log(TRACE_INFO, "[%s] 990101==>", __func__);
    if (image == nullptr || output == nullptr || size == nullptr || cookie == nullptr) {
        debug_log(TRACE_FAILURE, "[%s] 9901FE==>missing argument", __func__);
        return ALGO_ERR_MISSING_INPUT;
    }
    /* An image without rows or columns is no image. */
    if (width == 0 || height == 0) {
        debug_log(TRACE_FAILURE, "[%s] 9901FE==>empty image", __func__);
        return ALGO_ERR_MISSING_INPUT;
    }
    if (algo_params == nullptr) {
        debug_log(TRACE_FAILURE, "[%s] 9901FE==>not initialised", __func__);
        return ALGO_ERR_STATE;
    }
    int32_t status = ALGO_OK;
    feature_record* feature = n5_extract_from_pixels(image, width, height, &status);
    if (status != ALGO_OK) {
        feature_free(feature);
        debug_log(TRACE_FAILURE, "[%s] 9901FE==>extraction %d", __func__, status);
        return status;
    }
    uint8_t* record = nullptr;
    uint32_t record_size = 0;
    const int32_t serialized = feature_serialize(feature, &record, &record_size);
    feature_free(feature);
    // The first failing check sets the status. The buffer must hold the record plus
    // SEALED_HEAD_SIZE, and the record must be 1 to SEALED_FEATURE_LIMIT bytes.
    const uint32_t capacity = *size;
    if (serialized != ALGO_OK) status = ALGO_ERR_BAD_WRAPPER;
    else if (capacity < record_size + SEALED_HEAD_SIZE) status = ALGO_ERR_CAPACITY;
    else if (record_size == 0 || record_size > SEALED_FEATURE_LIMIT) status = ALGO_ERR_SIZE;
    uint32_t sealed_size = record_size;
    // Sealing works inside record. sealed_size becomes the sealed length, and that many bytes are
    // copied out.
    if (status == ALGO_OK && n5api_encrypt_feature(record, &sealed_size, SEAL_FEATURE) != ALGO_OK)
        status = ALGO_ERR_WORK_MEMORY;
    if (status == ALGO_OK) {
        std::memcpy(output, record, sealed_size);
        *size = sealed_size;
    } else {
        *size = 0;
        debug_log(TRACE_FAILURE, "[%s] 9901FE==>%d", __func__, status);
    }
    // The serialised record is freed on every path after serialisation.
    algo_free(record);
    if (status == ALGO_OK) debug_log(TRACE_INFO, "[%s] 9901FF==>", __func__);
    return status;
}
