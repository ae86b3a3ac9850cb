// Building feature records and templates for the record tests.
#ifndef YV_TESTS_ALGORITHM_RECORD_TEST_UTIL_H
#define YV_TESTS_ALGORITHM_RECORD_TEST_UTIL_H

#include <cstring>
#include <memory>
#include <random>

#include "algorithm/algo_memory.h"
#include "algorithm/feature_record.h"

namespace test {

// Each deleter hands its object back through the matching free call, so records, templates and
// buffers are released when their unique_ptr goes.
struct FeatureDeleter {
    void operator()(feature_record* f) const { feature_free(f); }
};
using Feature = std::unique_ptr<feature_record, FeatureDeleter>;

struct TemplateDeleter {
    void operator()(enroll_template* t) const { template_free(t); }
};
using Template = std::unique_ptr<enroll_template, TemplateDeleter>;

struct BufferDeleter {
    void operator()(uint8_t* b) const { algo_free(b); }
};
using Buffer = std::unique_ptr<uint8_t, BufferDeleter>;

// A record of n live keypoints with random fields in their full ranges and
// random descriptor bits in the ring's bytes; an attached image when asked.
inline Feature RandomFeature(std::mt19937& random, int n, uint8_t rings, bool image) {
    Feature f(feature_alloc(n));
    // Every allocated slot is counted.
    f->count = n;
    f->width = static_cast<uint16_t>(20 + random() % 100);
    f->height = static_cast<uint16_t>(20 + random() % 100);
    f->rings = rings;
    f->foreground_share = static_cast<uint8_t>(random() % 129);
    f->flags = static_cast<uint8_t>(random());
    const int bytes = descriptor_bytes(rings);
    for (int i = 0; i < n; ++i) {
        keypoint* kp = f->keypoints[i];
        // x and y span -2048 .. 2047 and strength 0 .. 8191, ranges the writer accepts; angle 0 ..
        // 360 keeps every keypoint live.
        kp->x = static_cast<int32_t>(random() % 4096) - 2048;
        kp->y = static_cast<int32_t>(random() % 4096) - 2048;
        kp->strength = random() % 8192;
        kp->flag = static_cast<uint8_t>(random() % 2);
        kp->life = static_cast<int8_t>(random());
        kp->angle = static_cast<int16_t>(random() % 361);
        uint8_t* d = keypoint_descriptor_bytes(kp);
        for (int b = 0; b < bytes; ++b) d[b] = static_cast<uint8_t>(random());
        // Only rings × 162 bits are kept. With 3 rings, 486 bits fill 61 bytes and 486 % 8 = 6
        // masks the last byte with 0x3F, so whole descriptors still match after a round trip.
        if (rings * 162 % 8 != 0) d[bytes - 1] &= static_cast<uint8_t>((1u << (rings * 162 % 8)) - 1);
    }
    if (image) {
        // One byte per pixel, with width and height 20 .. 119.
        f->image = static_cast<uint8_t*>(algo_malloc(uint32_t{f->width} * f->height));
        for (int i = 0; i < f->width * f->height; ++i) f->image[i] = static_cast<uint8_t>(random());
    }
    return f;
}

}  // namespace test

#endif
