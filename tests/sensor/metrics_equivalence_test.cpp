// The metrics as the driver computes them (whole lane groups, images stored by
// columns, rows and blocks skipped where nothing reads them, windows sliding)
// against plain references of their definitions, over many images: random
// pixels, narrow and extreme ranges, stripes, curved ridges, synthetic
// fingers, blank and half-blank frames, at every size the driver uses and at
// odd ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "UMDF/UMDFSource/YV9XX/finger_metrics.h"
#include "UMDF/UMDFSource/YV9XX/image_helpers.h"
#include "UMDF/UMDFSource/YV9XX/karo_fp_get_image.h"
#include "UMDF/UMDFSource/YV9XX/pixel_lanes.h"
#include "sim/fingers/synthetic_finger.h"
#include "tests/sensor/metrics_reference.h"

namespace {

namespace ref = sensor_reference;
using Image = std::vector<uint8_t>;

// Images of every kind the metrics meet, and some they should not.
std::vector<Image> Images(int w, int h, uint32_t seed) {
    std::vector<Image> out;
    out.push_back(ref::RandomImage(w, h, seed));
    out.push_back(ref::RandomImage(w, h, seed + 1, 250, 255));
    out.push_back(ref::RandomImage(w, h, seed + 2, 0, 3));
    out.push_back(Image(size_t(w) * h, 0));
    out.push_back(Image(size_t(w) * h, 244));
    for (const int period : {5, 8, 13}) {
        for (const int direction : {0, 1, 2}) {
            Image stripes(size_t(w) * h);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const int along = direction == 0 ? x : direction == 1 ? y : x + y;
                    stripes[size_t(y) * w + x] = (along % period) < period / 2 ? 30 : 220;
                }
            }
            out.push_back(stripes);
        }
    }
    // Curved ridges under noise, with a bright region (no finger) on one side.
    Image curved = ref::RandomImage(w, h, seed + 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double ridge = std::sin((x * x + 3.0 * y * y) / 50.0);
            const int noisy = int(128 + ridge * 100 + (curved[size_t(y) * w + x] - 128) * 0.3);
            curved[size_t(y) * w + x] = static_cast<uint8_t>(x > 2 * w / 3 ? 250 : std::clamp(noisy, 0, 255));
        }
    }
    out.push_back(curved);
    return out;
}

// Raw sensor frames (ridges bright over a dark floor, minimum 0) of synthetic
// fingers, full and partial, at several signal levels, and empty ones.
std::vector<Image> RawFrames() {
    std::vector<Image> out;
    for (uint64_t seed = 300; seed < 303; ++seed) {
        const auto finger = sim::fingers::MakeMasterFinger(seed);
        for (uint32_t touch = 0; touch < 3; ++touch) {
            const auto impression = sim::fingers::MakeImpression(finger, touch);
            const int scale = 2 + int((seed + touch) % 6);
            Image raw(SENSOR_FRAME_SIZE);
            for (uint32_t i = 0; i < SENSOR_FRAME_SIZE; ++i) {
                raw[i] = static_cast<uint8_t>(std::min(255, (255 - impression.pixels[i]) * scale / 4));
            }
            out.push_back(raw);
        }
    }
    out.push_back(Image(SENSOR_FRAME_SIZE, 0));
    out.push_back(ref::RandomImage(70, 57, 7, 0, 20));
    out.push_back(ref::RandomImage(70, 57, 8));
    return out;
}

TEST(MetricsEquivalence, BlockQualityFollowsItsDefinition) {
    const int sizes[][2] = {{112, 80}, {160, 80}, {16, 16}, {17, 33}, {47, 18}, {64, 49}, {33, 16}, {80, 48}};
    uint32_t seed = 1;
    for (const auto& s : sizes) {
        const int w = s[0], h = s[1];
        for (const Image& image : Images(w, h, seed += 10)) {
            const ref::Quality plain = ref::BlockQuality(image, w, h, false);
            Image mapped = image;
            EXPECT_EQ(block_quality(mapped.data(), w, h, BLOCK_OUTPUT_COHERENCE), plain.qty) << w << "x" << h;
            Image expected = image;
            if (plain.map_written) std::copy(plain.coherence.begin(), plain.coherence.end(), expected.begin());
            EXPECT_EQ(mapped, expected) << w << "x" << h;

            const ref::Quality covered = ref::BlockQuality(image, w, h, true);
            Image untouched = image;
            int32_t corner = -1, cover = -1;
            EXPECT_EQ(block_quality_with_cover(untouched.data(), w, h, &corner, &cover, BLOCK_OUTPUT_NONE), covered.qty)
                << w << "x" << h;
            EXPECT_EQ(corner, covered.corner) << w << "x" << h;
            EXPECT_EQ(cover, covered.cover) << w << "x" << h;
            EXPECT_EQ(untouched, image);
        }
    }
}

TEST(MetricsEquivalence, FrameQualityAndCornerNormalisationFollowTheirDefinitions) {
    std::vector<Image> frames;
    for (const Image& raw : RawFrames()) {
        Image gain2 = raw, plain = raw;
        for (uint8_t& p : gain2) p = static_cast<uint8_t>(255 - std::min(2 * p, 255));
        for (uint8_t& p : plain) p = static_cast<uint8_t>(255 - p);
        frames.push_back(gain2);
        frames.push_back(plain);
    }
    for (const Image& extra : Images(70, 57, 500)) frames.push_back(extra);
    for (const Image& frame : frames) {
        // The quality of the frame resampled to 112 × 80.
        const Image wide = ref::Resample(frame, 70, 57, 112, 80);
        const ref::Quality q = ref::BlockQuality(wide, 112, 80, true);
        int32_t corner = -1, cover = -1, intensity = -1;
        EXPECT_EQ(get_finger_quality(frame.data(), &corner, &cover, &intensity), q.qty);
        EXPECT_EQ(corner, q.corner);
        EXPECT_EQ(cover, q.cover);
        EXPECT_EQ(intensity, int32_t(q.mean));

        // The corners of the frame resampled to 160 × 80: coherences below 60
        // are background, above 120 finger; the background goes white unless
        // the finger corners are brighter.
        const Image wider = ref::Resample(frame, 70, 57, 160, 80);
        const ref::Quality map = ref::BlockQuality(wider, 160, 80, false);
        const size_t at[4] = {0, 9, 40, 49};
        const int rows[4] = {0, 0, 49, 49}, columns[4] = {0, 62, 0, 62};
        uint8_t corners[4] = {};
        ASSERT_TRUE(frame_corner_coherence(frame.data(), 70, 57, 160, 80, corners));
        int low_sum = 0, low_count = 0, high_sum = 0, high_count = 0;
        for (int i = 0; i < 4; ++i) {
            const int coherence = map.map_written ? map.coherence[at[i]] : wider[at[i]];
            EXPECT_EQ(corners[i], coherence) << "corner " << i;
            int sum = 0;
            for (int y = rows[i]; y < rows[i] + 8; ++y) {
                for (int x = columns[i]; x < columns[i] + 8; ++x) sum += frame[size_t(y) * 70 + x];
            }
            if (coherence < 60) low_sum += sum, low_count += 64;
            else if (coherence > 120) high_sum += sum, high_count += 64;
        }
        int offset = 0;
        if (low_count > 0) {
            const int high_mean = high_count == 0 ? 0 : high_sum / high_count;
            offset = 255 - low_sum / low_count;
            if (offset > 255 - high_mean) offset = 0;
        }
        Image expected = frame;
        for (uint8_t& p : expected) p = static_cast<uint8_t>(std::min(p + offset, 255));
        Image normalised = frame;
        EXPECT_EQ(normalize_by_corners(normalised.data(), 70, 57), offset);
        EXPECT_EQ(normalised, expected);
    }
}

// The dark-region growth as one raster pass over the pixels.
void GrowByRaster(Image& image, int w, int h, uint8_t threshold, uint8_t amount) {
    std::vector<uint8_t> mark(image.size(), 0);
    for (int y = 0; y + 1 < h; ++y) {
        for (int x = 0; x + 1 < w; ++x) {
            const size_t at = size_t(y) * w + x;
            if (mark[at] > 1 || image[at] >= threshold) continue;
            const uint8_t rise = mark[at] == 0 ? 1 : 2;
            for (const size_t next : {at + size_t(w), at + 1}) {
                if (image[next] > threshold) {
                    image[next] = static_cast<uint8_t>(image[next] - amount);
                    mark[next] = static_cast<uint8_t>(mark[next] + rise);
                }
            }
        }
    }
}

TEST(MetricsEquivalence, DarkRegionsGrowAsTheRasterPass) {
    // Thresholds and amounts equal (as the coverage uses them) and unequal,
    // with lowered pixels that stay above, land on or go below the
    // threshold, wrap, and the extremes; widths on and off lane groups.
    const int sizes[][2] = {{70, 57}, {1, 1}, {1, 9}, {9, 1}, {16, 3}, {17, 5}, {33, 4}};
    const int pairs[][2] = {{100, 100}, {128, 64}, {60, 200}, {0, 0}, {255, 255}, {255, 1}, {1, 255}, {140, 30}};
    uint32_t seed = 70;
    for (const auto& s : sizes) {
        for (const auto& pair : pairs) {
            for (const int range : {255, 3}) {
                const int lo = std::max(0, pair[0] - range), hi = std::min(255, pair[0] + range);
                Image image = ref::RandomImage(s[0], s[1], seed++, lo, hi);
                Image expected = image;
                GrowByRaster(expected, s[0], s[1], uint8_t(pair[0]), uint8_t(pair[1]));
                grow_dark_regions(image.data(), s[0], s[1], uint8_t(pair[0]), uint8_t(pair[1]));
                ASSERT_EQ(image, expected) << s[0] << "x" << s[1] << " threshold " << pair[0] << " amount " << pair[1];
            }
        }
    }
}

// The ridge transitions of a line, window by window.
bool LineHasRidges(const uint8_t* first, int step, int length, int t) {
    int transitions = 0;
    int p = 2;
    while (p < length - 8) {
        int min = 256, max = -1, min_at = 0, max_at = 0;
        for (int i = p; i < p + 8; ++i) {
            const int v = first[i * step];
            if (v < min) min = v, min_at = i;
            if (v > max) max = v, max_at = i;
        }
        const int distance = std::abs(max_at - min_at);
        if (max > min && distance >= 2 && distance <= 5 && max - min > t) {
            ++transitions;
            p += 9;
        } else {
            ++p;
        }
    }
    return transitions >= 5;
}

int BandHasRidges(const Image& image, int w, int h, bool rows, int centre, int n, int t) {
    const int half = (n - 1) / 2, lines = rows ? h : w;
    if (centre - half < 0 || centre + half >= lines) return 0;
    int with_ridges = 0;
    for (int line = centre - half; line <= centre + half; ++line) {
        const uint8_t* first = rows ? &image[size_t(line) * w] : &image[size_t(line)];
        with_ridges += LineHasRidges(first, rows ? 1 : w, rows ? w : h, t) ? 1 : 0;
    }
    return with_ridges >= n / 2 ? 1 : 0;
}

TEST(MetricsEquivalence, RidgeProbesFollowTheirDefinition) {
    std::vector<Image> images = Images(70, 57, 900);
    for (const Image& raw : RawFrames()) images.push_back(raw);
    for (const Image& image : images) {
        for (const int t : {-5, 0, 18, 40, 100, 254, 255, 300}) {
            for (const int n : {0, 1, 2, 5, 6}) {
                for (const int centre : {0, 2, 5, 28, 35, 52, 54, 56, 67, 69}) {
                    ASSERT_EQ(has_horizontal_ridges(image.data(), 70, 57, centre, n, t),
                              BandHasRidges(image, 70, 57, true, centre, n, t))
                        << "row " << centre << " n " << n << " t " << t;
                    ASSERT_EQ(has_vertical_ridges(image.data(), 70, 57, centre, n, t),
                              BandHasRidges(image, 70, 57, false, centre, n, t))
                        << "column " << centre << " n " << n << " t " << t;
                }
            }
        }
        // The level: twelve probes at two thresholds from the contrast.
        const ref::OtsuSplit split = ref::Otsu(image, true);
        const int c = static_cast<uint8_t>(split.upper - split.lower);
        const int t1 = std::max(c / 2, 18), t2 = 3 * t1 / 2;
        int level = 0;
        for (const int t : {t1, t2}) {
            for (const int row : {5, 28, 52}) level += BandHasRidges(image, 70, 57, true, row, 5, t);
            for (const int column : {17, 35, 52}) level += BandHasRidges(image, 70, 57, false, column, 5, t);
        }
        EXPECT_EQ(ridge_level(image.data(), 70, 57, 5), level);
    }
}

TEST(MetricsEquivalence, WindowDivisorIsExact) {
    // Every count up to 128 and every sum up to 255 · n + n / 2.
    for (uint32_t n = 1; n <= LANE_DIVISOR_LAST; ++n) {
        const lane_divisor d = LANE_DIVISORS.of[n];
        for (uint32_t sum = 0; sum <= 255 * n + n / 2; ++sum) {
            ASSERT_EQ(lane_divide(static_cast<uint16_t>(sum), d.scale, d.magic), sum / n) << sum << " / " << n;
        }
    }
}

TEST(MetricsEquivalence, TwoPixelSpansOfEveryEnlargement) {
    // A span's mean is b + (the rounded share of a − b), so every difference
    // a − b from −255 to 255 under every weight that a step gives proves the
    // step for all pixel pairs. Lines of those 511 pairs, enlarged by every
    // step from 1024 (no change) down to the metrics' 448 and past it, once
    // across the rows and once along them.
    Image pairs(511);
    for (int t = -255; t <= 255; ++t) pairs[size_t(t + 255)] = static_cast<uint8_t>(std::max(t, 0));
    Image others(511);
    for (int t = -255; t <= 255; ++t) others[size_t(t + 255)] = static_cast<uint8_t>(std::max(-t, 0));
    for (uint32_t out = 57; out <= 140; ++out) {
        // Across the rows: rows alternate between the two members of each
        // pair.
        Image columns(511 * 57);
        for (uint32_t y = 0; y < 57; ++y) {
            std::copy_n((y % 2 ? others : pairs).begin(), 511, columns.begin() + y * 511);
        }
        Image buffer(511 * std::max<uint32_t>(57, out));
        std::copy(columns.begin(), columns.end(), buffer.begin());
        ASSERT_TRUE(resample_area(buffer.data(), 511, 57, 511, out));
        ASSERT_EQ(Image(buffer.begin(), buffer.begin() + 511 * out), ref::Resample(columns, 511, 57, 511, out)) << out;
    }
    for (uint32_t wide = 70; wide <= 170; ++wide) {
        // Along the rows: the same in columns of 511 pairs.
        Image rows(70 * 511);
        for (uint32_t y = 0; y < 511; ++y) {
            for (uint32_t x = 0; x < 70; ++x) rows[y * 70 + x] = (x % 2 ? others : pairs)[y];
        }
        Image across(511 * std::max<uint32_t>(70, wide));
        std::copy(rows.begin(), rows.end(), across.begin());
        ASSERT_TRUE(resample_area(across.data(), 70, 511, wide, 511));
        ASSERT_EQ(Image(across.begin(), across.begin() + wide * 511), ref::Resample(rows, 70, 511, wide, 511)) << wide;
    }
}

}  // namespace
