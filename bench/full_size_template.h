// The largest template a finger's enrolment grows to: 40 sub-templates made
// from its impressions, pruned to the record size limit. The benchmarks
// measure verification and the duplicate check against it. The library must
// be initialised for the sensor type (its parameter block is used).
#ifndef YV_BENCH_FULL_SIZE_TEMPLATE_H
#define YV_BENCH_FULL_SIZE_TEMPLATE_H

#include <cstdint>
#include <vector>

#include "algorithm/record_types.h"

namespace bench {

constexpr uint32_t kImageWidth = 70;
constexpr uint32_t kImageHeight = 57;

// The features of one 70 x 57 impression; the caller frees them.
feature_record* ExtractFeatures(const std::vector<uint8_t>& pixels);
// The template of the first 40 impressions; the caller frees it.
enroll_template* FullSizeTemplate(const std::vector<std::vector<uint8_t>>& impressions);
// The template as the algorithm packs it (its sealed record).
std::vector<uint8_t> PackedTemplate(const enroll_template* enrolled);

}  // namespace bench

#endif
