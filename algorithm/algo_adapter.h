/*
 * The algorithm as the device service sees it: a thin adapter whose every
 * entry forwards its arguments unchanged to the n5api_ function of the same
 * role. The image-quality check the device also calls is in
 * quality_classifier.h.
 */
#ifndef YV_ALGORITHM_ALGO_ADAPTER_H
#define YV_ALGORITHM_ALGO_ADAPTER_H

#include <cstdint>

#include "algorithm/n5api.h"

/* Sets the classifier sizes of the sensor type, then initialises the
 * library with the decision data kept from the last uninitialisation. */
int32_t algo_initialization_by_sensor(uint8_t* decision_data, uint32_t length, uint32_t sensor_type);
/* Uninitialises the library and stores the decision data in the buffer. */
void algo_uninitialization(uint8_t* decision_data, uint32_t length);
int32_t algo_extract_feature(const uint8_t* image, uint32_t width, uint32_t height, uint8_t* output, uint32_t* size,
                             void* cookie);
enroll_context* algo_enroll_init();
int32_t algo_set_enroll_context(enroll_context* context, int32_t key, uint32_t value);
int32_t algo_enroll(const uint8_t* image, uint32_t width, uint32_t height, enroll_context* context, int32_t* progress);
/* The sealed template, owned by the library until algo_enroll_uninit. */
const uint8_t* algo_get_enroll_template(enroll_context* context, uint32_t* size);
int32_t algo_enroll_uninit(enroll_context* context);
int32_t algo_enroll_duplicate_check(const uint8_t* template_a, const uint8_t* template_b, int32_t size_a,
                                    int32_t size_b, const int32_t* threshold);
int32_t algo_verify_init(const verify_init_request* request);
int32_t algo_verify(verify_request* request);
int32_t algo_verify_uninit();

#endif
