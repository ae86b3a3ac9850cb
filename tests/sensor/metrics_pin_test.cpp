// The driver's measurements of 60 frames pinned to the values they had when
// the filters underneath were last rewritten for speed: every rewrite of the
// box means, the local normalisation, the resampler, the median or the
// corner normalisation must leave each of them bit for bit as it was. (The
// filters themselves are held to naive references in image_helpers_test and
// finger_metrics_test; this holds the whole chain on realistic frames.)
// The frames come from the synthetic fingers: when the generator changes,
// the digests are taken anew with the filters left as they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "UMDF/UMDFSource/YV9XX/finger_metrics.h"
#include "UMDF/UMDFSource/YV9XX/image_helpers.h"
#include "UMDF/UMDFSource/YV9XX/karo_fp_common_9XX.h"
#include "UMDF/UMDFSource/YV9XX/karo_fp_get_image.h"
#include "sim/fingers/synthetic_finger.h"

namespace {

using Image = std::vector<uint8_t>;

// FNV-1a over everything measured.
struct Digest {
    uint64_t value = 0xcbf29ce484222325ull;
    void Add(const uint8_t* bytes, size_t n) {
        for (size_t i = 0; i < n; ++i) value = (value ^ bytes[i]) * 0x100000001b3ull;
    }
    void Add(const Image& image) { Add(image.data(), image.size()); }
    void Add(int32_t v) {
        uint8_t b[4];
        std::memcpy(b, &v, sizeof b);
        Add(b, sizeof b);
    }
};

// Raw frames as the sensor gives them (ridges bright over a dark floor),
// with noise: full and partial touches at several signal levels, and empty
// sensors.
Image RawFrame(uint32_t index) {
    std::mt19937 rng(index);
    std::uniform_int_distribution<int> noise(-3, 3);
    Image raw(SENSOR_FRAME_SIZE);
    const int floor = 4 + static_cast<int>(index % 7) * 3;
    if (index % 6 == 5) {
        // An empty sensor whose background was never taken out: a gradient
        // and a fixed pattern.
        std::uniform_int_distribution<int> pattern(0, 12);
        for (uint32_t i = 0; i < SENSOR_FRAME_SIZE; ++i) {
            const int x = static_cast<int>(i % SENSOR_WIDTH), y = static_cast<int>(i / SENSOR_WIDTH);
            raw[i] = static_cast<uint8_t>(floor + (x + y) * static_cast<int>(index % 4) / 4 + pattern(rng) + noise(rng));
        }
        return raw;
    }
    static const std::vector<sim::fingers::MasterFinger> fingers = [] {
        std::vector<sim::fingers::MasterFinger> out;
        for (uint64_t seed = 2000; seed < 2005; ++seed) out.push_back(sim::fingers::MakeMasterFinger(seed));
        return out;
    }();
    const auto impression = sim::fingers::MakeImpression(fingers[index % 5], index / 5);
    const int scale = 2 + static_cast<int>(index % 4);  // signal (255 - p) · scale / 8
    for (uint32_t i = 0; i < SENSOR_FRAME_SIZE; ++i) {
        const int v = floor + (255 - impression.pixels[i]) * scale / 8 + noise(rng);
        raw[i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
    return raw;
}

// Digest of each frame's measurements.
constexpr uint64_t kPinned[60] = {
    0x2f3ac874117f2752ull, 0x01800f891932d1fcull, 0x9a549c2391547c01ull,
    0x36bae5b2ac652ddcull, 0x71022b035a9927cfull, 0x31cbfea150d27541ull,
    0xe4939f014d754d86ull, 0x8449cb45c8c69c5full, 0xe388d9827db82737ull,
    0x83e14b01e1d2e824ull, 0xbeae33349bef3d45ull, 0x4f7688e3eb7981adull,
    0x1aad9e3d5c2bae90ull, 0x682d8f21beed1acdull, 0x5f42d1407bc4065cull,
    0x5222f98803be21d4ull, 0xa0bdc4e5cbe31592ull, 0x967091051d86964bull,
    0xf1e50ed77fe176afull, 0xe4c02c39dede26c3ull, 0xc3206f112e0236a9ull,
    0xe35ef1c4efc53aafull, 0xbee5802789d16eaaull, 0x8b899b913748983full,
    0x7247278ac57361c2ull, 0xdeb49e7414586d3bull, 0x38494bd8fc7c06e2ull,
    0x560fb2cc1761cddaull, 0x7e8af562300d82d7ull, 0xe0c60fa6d687f7fcull,
    0xee471a5e34e57118ull, 0xb6bc517438d5d950ull, 0x0c6a8b661ea392ecull,
    0x9b169fe3967eaea7ull, 0x58e2b731a8de481aull, 0x60191a8312de2960ull,
    0xa298dd3981e2834bull, 0xfab01a9b2ab0ba93ull, 0xd8dfa9ea58bb079bull,
    0x65e074e425006a53ull, 0x5865009e96eb3677ull, 0xa516eeeedaf83ea5ull,
    0xe7c4523d19294329ull, 0xd9da94587dbe070cull, 0x55ffaef4683b6756ull,
    0x71f439c0a522602full, 0xc42e31e00fd9a8bdull, 0x4c952963c7496fb9ull,
    0x7fba6c87b590585full, 0xbbb028d6d5395f4full, 0x96f62a709366ca82ull,
    0x3230cba8b0adee24ull, 0xe541f6bfc024e0acull, 0xbf3b5287cb7045a6ull,
    0x3fb1cc2b63591690ull, 0xad60fc1c3251f473ull, 0xc7e0bcf9d6926bcbull,
    0x500babf39270a4f5ull, 0x9653e926f15a89eeull, 0x7b9f4bc811417246ull,
};

TEST(PinnedMeasurements, SixtyFramesMeasureAsBefore) {
    int32_t touches = 0;
    for (uint32_t index = 0; index < 60; ++index) {
        const Image raw = RawFrame(index);
        Digest one;

        // What a finger check measures.
        Image frame = raw;
        invert_gain2_normalize(frame.data(), SENSOR_WIDTH, SENSOR_HEIGHT);
        one.Add(frame);
        finger_measure m = {};
        m.qty = get_finger_quality(frame.data(), &m.corner, &m.cover, &m.intensity);
        m.level = finger_level(frame.data(), SENSOR_WIDTH, SENSOR_HEIGHT, &m.percentage);
        const int32_t raw_level = finger_level(raw.data(), SENSOR_WIDTH, SENSOR_HEIGHT, nullptr);
        for (int32_t v : {m.qty, m.corner, m.cover, m.intensity, m.level, m.percentage, raw_level}) one.Add(v);
        touches += finger_touches(m, raw_level) ? 1 : 0;

        // The result image: plain inversion, stretch, repair.
        Image result = raw;
        invert_plain_normalize(result.data(), SENSOR_WIDTH, SENSOR_HEIGHT);
        contrast_stretch(result.data(), SENSOR_WIDTH, SENSOR_HEIGHT, CAPTURE_CONTRAST_TARGET);
        Image map(SENSOR_FRAME_SIZE, 0);
        for (uint32_t i = index; i < SENSOR_FRAME_SIZE; i += 97 + index) map[i] = 1;
        fix_bad_pixels_with_map(result.data(), SENSOR_WIDTH, SENSOR_HEIGHT, map.data(), BAD_PIXEL_REPAIR_PASSES);
        one.Add(result);

        // The coherence map the corner normalisation reads.
        Image wide(CORNER_WIDTH * CORNER_HEIGHT);
        std::memcpy(wide.data(), frame.data(), SENSOR_FRAME_SIZE);
        resample_area(wide.data(), SENSOR_WIDTH, SENSOR_HEIGHT, CORNER_WIDTH, CORNER_HEIGHT);
        one.Add(block_quality(wide.data(), CORNER_WIDTH, CORNER_HEIGHT, BLOCK_OUTPUT_COHERENCE));
        one.Add(wide);

        EXPECT_EQ(one.value, kPinned[index]) << "frame " << index << ": qty " << m.qty << " corner " << m.corner
                                             << " cover " << m.cover << " level " << m.level << " coverage "
                                             << m.percentage << " raw level " << raw_level;
    }
    // Most frames hold a touch; the empty ones and the faint partial ones do
    // not.
    EXPECT_EQ(touches, 48);
}

}  // namespace
