// The finger quality and the corner normalisation when their work memory
// cannot be had: each allocation they make is failed in turn, with the heap
// filled with different junk, so that no answer may come from bytes nobody
// wrote. The resampler alone leaves its buffer as it was.
#include <gtest/gtest.h>

#include <vector>

#include "UMDF/UMDFSource/YV9XX/finger_metrics.h"
#include "UMDF/UMDFSource/YV9XX/image_helpers.h"
#include "UMDF/UMDFSource/YV9XX/karo_fp_get_image.h"
#include "tests/support/heap_seam.h"

namespace {

using test::AllocationFailed;
using test::ScopedHeap;
using Image = std::vector<uint8_t>;

const int kJunk[] = {0x00, 0xFF};

TEST(ResamplerWithoutMemory, TheImageStaysAsItWas) {
    Image image(CORNER_WIDTH * CORNER_HEIGHT, 7);
    for (uint32_t i = 0; i < SENSOR_FRAME_SIZE; ++i) image[i] = static_cast<uint8_t>(i);
    const Image before = image;
    {
        ScopedHeap heap(1, 0x55);
        EXPECT_FALSE(resample_area(image.data(), 70, 57, CORNER_WIDTH, CORNER_HEIGHT));
        EXPECT_TRUE(AllocationFailed());
    }
    EXPECT_EQ(image, before);
    EXPECT_TRUE(resample_area(image.data(), 70, 57, CORNER_WIDTH, CORNER_HEIGHT));
    EXPECT_NE(image, before);
}

TEST(ResamplerWithoutMemory, NoQualityIsMeasured) {
    // An inverted frame with a finger: vertical ridges (period 6) on the
    // left two thirds, background on the right.
    Image frame(SENSOR_FRAME_SIZE, 250);
    for (uint32_t i = 0; i < SENSOR_FRAME_SIZE; ++i) {
        if (i % 70 < 46) frame[i] = (i % 70) % 6 < 3 ? 40 : 200;
    }
    int32_t corner = 0, cover = 0, intensity = 0;
    ASSERT_GT(get_finger_quality(frame.data(), &corner, &cover, &intensity), 0);

    // Without the resampled image there is nothing to judge: the answer of
    // a measurement without memory, quality and counts 0 (no finger).
    for (const int junk : kJunk) {
        uint32_t failed = 0;
        for (uint32_t n = 1;; ++n) {
            corner = cover = intensity = -1;
            int32_t qty = -1;
            {
                ScopedHeap heap(n, junk);
                qty = get_finger_quality(frame.data(), &corner, &cover, &intensity);
                if (!AllocationFailed()) break;
            }
            ++failed;
            EXPECT_EQ(qty, 0) << "junk " << junk << ", allocation " << n;
            EXPECT_EQ(corner, 0) << "junk " << junk << ", allocation " << n;
            EXPECT_EQ(cover, 0) << "junk " << junk << ", allocation " << n;
            EXPECT_EQ(intensity, 0) << "junk " << junk << ", allocation " << n;
        }
        EXPECT_GT(failed, 0u);
    }
}

TEST(ResamplerWithoutMemory, CornersAreLeftAlone) {
    // A blank frame (an empty sensor, inverted): with memory its corners
    // read as bright resampled pixels and nothing is added. Without the
    // resampled image no corner is judged: answer 0, image unchanged.
    const Image blank(SENSOR_FRAME_SIZE, 250);
    for (const int junk : kJunk) {
        uint32_t failed = 0;
        for (uint32_t n = 1;; ++n) {
            Image image = blank;
            int32_t offset = -1;
            {
                ScopedHeap heap(n, junk);
                offset = normalize_by_corners(image.data(), 70, 57);
                if (!AllocationFailed()) break;
            }
            ++failed;
            EXPECT_EQ(offset, 0) << "junk " << junk << ", allocation " << n;
            EXPECT_EQ(image, blank) << "junk " << junk << ", allocation " << n;
        }
        EXPECT_GT(failed, 0u);
    }
}

}  // namespace
