// The driver's measurements of 60 frames pinned to the values they had when
// the filters underneath were last rewritten for speed: every rewrite of the
// box means, the local normalisation, the resampler, the median or the
// corner normalisation must leave each of them bit for bit as it was. (The
// filters themselves are held to naive references in image_helpers_test and
// finger_metrics_test; this holds the whole chain on realistic frames.)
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
    0xd80182f4cba6872bull, 0x9871816f1ebd13fdull, 0x999dda5908012992ull,
    0xc0fa17e36a8194daull, 0xf894067748d3860dull, 0x31cbfea150d27541ull,
    0x1af85e4210cb9835ull, 0xa468a1930951373full, 0xdeec9e87f241b546ull,
    0x47e7ea60cdc18014ull, 0x3b94468a5bd6a6faull, 0x4f7688e3eb7981adull,
    0x090fcc2d4bcde3dfull, 0x45250f3ec303ed93ull, 0xbd8285e94af4beb9ull,
    0x773f98d3c557e2dcull, 0x82d4a98f3f6f08d7ull, 0x967091051d86964bull,
    0xdc8abbdb2a8a3f08ull, 0x33ab51ed5bc475abull, 0xb18d8832db8ab5aaull,
    0x4a1c6371982ac8beull, 0xedf6c877060ede33ull, 0x8b899b913748983full,
    0x3d760423bd22a9f2ull, 0x6acccaab5997362eull, 0xcabe8b79c547e446ull,
    0xfc4dd5c808d56538ull, 0x2bb0b35914c2833dull, 0xe0c60fa6d687f7fcull,
    0x97e453e1de169f29ull, 0x862e414cc0f51374ull, 0xa4bd29ebc15a2698ull,
    0x236d6abad36fe600ull, 0xc5a8a198b031c433ull, 0x60191a8312de2960ull,
    0xa255192cf82200e2ull, 0x253955550a310f57ull, 0x7eb8d73b41d42723ull,
    0x6a7bbc61b860b50eull, 0xcb161dba001ffabfull, 0xa516eeeedaf83ea5ull,
    0x97185ec2a478221aull, 0x68287c769b9d420cull, 0xf3675f9da7dc8024ull,
    0xe4c6af39b390df98ull, 0x2b02da4e2929ef8bull, 0x4c952963c7496fb9ull,
    0x944aefae71599a53ull, 0x24cd9f7fdbf09735ull, 0xcab14c0903ef80bdull,
    0x0cf42b2d037f2657ull, 0x6034693c9e3f2570ull, 0xbf3b5287cb7045a6ull,
    0x6f9019d78227a503ull, 0xe465cefb1ac982b5ull, 0xddf134adaeefcb3bull,
    0x76294e3e86b0a1c4ull, 0x0edc738557fd5e98ull, 0x7b9f4bc811417246ull,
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
