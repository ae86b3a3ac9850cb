/*
 * Passes each algorithm call straight to its n5api counterpart and returns the library's result
 * unchanged. Only initialisation adds a step: the sensor type selects a row of the classifier size
 * table, and that row is copied into the shared n5_classifier_sizes before the library itself is
 * initialised. A type missing from the table leaves whatever sizes an earlier call set.
 */
#include "algorithm/algo_adapter.h"

#include "algorithm/n5api_state.h"

namespace {

/* The image-quality classifier's sizes by sensor type: the capture, then the
 * size it is scaled to before classifying. */
struct sensor_classifier_size {
    uint32_t sensor_type;
    classifier_sizes sizes;
};

// The types are distinct, so at most one row matches. Type 7, for example, is a 70 × 57 capture
// scaled to 128 × 104.
constexpr sensor_classifier_size kClassifierSizes[] = {
    {5, {103, 52, 176, 88}},
    {7, {70, 57, 128, 104}},
    {9, {137, 40, 240, 70}},
    {19, {57, 46, 107, 86}},
    {21, {120, 28, 210, 49}},
};

/* Any other type keeps the current sizes. */
void set_classifier_sizes(uint32_t sensor_type) {
    // There is no break, so the whole table is scanned each time; an unmatched type writes
    // nothing.
    for (const sensor_classifier_size& entry : kClassifierSizes)
        if (entry.sensor_type == sensor_type) n5_classifier_sizes = entry.sizes;
}

}  // namespace

int32_t algo_initialization_by_sensor(uint8_t* decision_data, uint32_t length, uint32_t sensor_type) {
    // The sizes change before the library runs and stay changed even when its initialisation
    // returns an error.
    set_classifier_sizes(sensor_type);
    return n5api_algorithm_initialization_by_sensor(decision_data, length, sensor_type);
}

void algo_uninitialization(uint8_t* decision_data, uint32_t length) {
    n5api_algorithm_uninitialization(decision_data, length);
}

int32_t algo_extract_feature(const uint8_t* image, uint32_t width, uint32_t height, uint8_t* output, uint32_t* size,
                             void* cookie) {
    return n5api_extract_feature(image, width, height, output, size, cookie);
}

enroll_context* algo_enroll_init() { return n5api_enroll_init(); }

int32_t algo_set_enroll_context(enroll_context* context, int32_t key, uint32_t value) {
    return n5api_set_enroll_context(context, key, value);
}

int32_t algo_enroll(const uint8_t* image, uint32_t width, uint32_t height, enroll_context* context,
                    int32_t* progress) {
    return n5api_enroll(image, width, height, context, progress);
}

const uint8_t* algo_get_enroll_template(enroll_context* context, uint32_t* size) {
    return n5api_get_enroll_template(context, size);
}

int32_t algo_enroll_uninit(enroll_context* context) { return n5api_enroll_uninit(context); }

int32_t algo_enroll_duplicate_check(const uint8_t* template_a, const uint8_t* template_b, int32_t size_a,
                                    int32_t size_b, const int32_t* threshold) {
    return n5api_algo_enroll_duplicate_check(template_a, template_b, size_a, size_b, threshold);
}

int32_t algo_verify_init(const verify_init_request* request) { return n5api_verify_init(request); }

int32_t algo_verify(verify_request* request) { return n5api_verify(request); }

int32_t algo_verify_uninit() { return n5api_verify_uninit(); }
