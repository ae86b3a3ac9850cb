/*
 * Builds the largest template used by the benchmarks. ExtractFeatures turns one kImageWidth x
 * kImageHeight impression into a feature record. FullSizeTemplate fills every one of
 * MAX_SUB_TEMPLATES slots with such a record and prunes the result to size. PackedTemplate turns a
 * template into the byte record the algorithm seals. All three read the global algo_params, so the
 * library must be initialised for the sensor first.
 */
#include "bench/full_size_template.h"

#include <cstring>

#include "algorithm/algo_memory.h"
#include "algorithm/algo_params.h"
#include "algorithm/enroll_engine.h"
#include "algorithm/feature_extraction.h"
#include "algorithm/feature_record.h"
#include "algorithm/n5api_state.h"
#include "algorithm/row_image.h"
#include "algorithm/sealed_record.h"

namespace bench {

feature_record* ExtractFeatures(const std::vector<uint8_t>& pixels) {
    row_image image = image_alloc(kImageWidth, kImageHeight);
    std::memcpy(image[0], pixels.data(), kImageWidth * kImageHeight);
    feature_record* feature = nullptr;
    extract_feature_from_image(&image, kImageWidth, kImageHeight, &feature, algo_params);
    algo_free(image);
    return feature;
}

enroll_template* FullSizeTemplate(const std::vector<std::vector<uint8_t>>& impressions) {
    enroll_template* enrolled = template_alloc(MAX_SUB_TEMPLATES);
    for (int32_t s = 0; s < MAX_SUB_TEMPLATES; ++s) {
        // impressions needs at least MAX_SUB_TEMPLATES entries; the index is not checked.
        enrolled->sub_templates[s] = ExtractFeatures(impressions[static_cast<size_t>(s)]);
    }
    template_prune_to_size(enrolled, algo_params);
    return enrolled;
}

std::vector<uint8_t> PackedTemplate(const enroll_template* enrolled) {
    uint8_t* packed = nullptr;
    uint32_t size = 0;
    n5_pack_enroll_template(enrolled, &packed, &size, 0, algo_params);
    std::vector<uint8_t> bytes(packed, packed + size);
    algo_free(packed);
    return bytes;
}

}  // namespace bench
