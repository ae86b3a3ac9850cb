// Plain references of the finger-presence metrics, written straight from
// their definitions and kept independent of the driver's code paths (row-major
// images, one pixel at a time, window sums through summed-area tables): the
// fast code is held to them over many images.
#ifndef YV_TESTS_SENSOR_METRICS_REFERENCE_H
#define YV_TESTS_SENSOR_METRICS_REFERENCE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace sensor_reference {

using Image = std::vector<uint8_t>;

// Uniformly random pixels in lo..hi, the same for the same seed.
inline Image RandomImage(int w, int h, uint32_t seed, int lo = 0, int hi = 255) {
    // Both ends of lo..hi can occur, and each pixel draws once from the generator in row-major
    // order, so a seed fixes the whole image for a given standard library.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(lo, hi);
    // size_t(w) * h keeps the pixel count out of int arithmetic.
    Image image(size_t(w) * h);
    for (uint8_t& p : image) p = static_cast<uint8_t>(value(rng));
    return image;
}

// Area resampling: every output sample the overlap-weighted mean of the
// source samples under its span (1024 units a pixel), each pass rounded.
inline Image Resample(const Image& in, uint32_t wi, uint32_t hi, uint32_t wo, uint32_t ho) {
    // One pass resamples each of `lines` lines from n_in to n_out samples. With rows true, k steps
    // across rows, so each column of an image `lines` wide is resampled; with rows false, each row
    // is. step is one output span in 1/1024-pixel units, truncated. For 70 to 35, step is 2048 and
    // sample 1 spans 2048..4096, covering source samples 2 and 3 fully. So sum is 1024·(p2 + p3),
    // and the value is their mean rounded half up.
    auto pass = [](const Image& src, uint32_t lines, uint32_t n_in, uint32_t n_out, bool rows) {
        const uint64_t step = (uint64_t{n_in} * 1024) / n_out;
        Image out(size_t{lines} * n_out);
        for (uint32_t line = 0; line < lines; ++line) {
            for (uint32_t j = 0; j < n_out; ++j) {
                const uint64_t a = j * step, b = a + step;
                uint64_t sum = 0;
                // k starts at the source sample holding a and stops at the first one starting at
                // or past b, or at the end of the input. lo..hi is that sample's overlap with the
                // span, so partly covered edge samples count by their share.
                for (uint64_t k = a / 1024; k * 1024 < b && k < n_in; ++k) {
                    const uint64_t lo = std::max<uint64_t>(a, k * 1024), hi = std::min<uint64_t>(b, (k + 1) * 1024);
                    sum += (hi - lo) * (rows ? src[k * lines + line] : src[line * n_in + k]);
                }
                // Adding step / 2 rounds the weighted mean half up. Since the overlaps never total
                // more than step, the value stays within 0..255.
                const uint8_t v = static_cast<uint8_t>((sum + step / 2) / step);
                if (rows) out[j * lines + line] = v;
                else out[line * n_out + j] = v;
            }
        }
        return out;
    };
    // Columns go first, from hi rows to ho, into an image still wi wide; then its ho rows go from
    // wi to wo. Each pass rounds, so this order is part of the result.
    return pass(pass(in, wi, hi, ho, true), ho, wi, wo, false);
}

// Sums over clipped windows through a summed-area table.
class WindowSums {
public:
    // table_ has a zero top row and left column, so At(y + 1, x + 1) holds the sum of rows 0..y
    // and columns 0..x by inclusion–exclusion. For values 1 2 / 3 4 the last entry is 4 + 3 + 4 −
    // 1 = 10. values must hold w·h entries in row-major order.
    WindowSums(const std::vector<int64_t>& values, int w, int h) : w_(w), h_(h), table_(size_t(w + 1) * (h + 1), 0) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                At(y + 1, x + 1) = values[size_t(y) * w + x] + At(y, x + 1) + At(y + 1, x) - At(y, x);
            }
        }
    }
    // Sum and pixel count of the (2r + 1)² window at (x, y) clipped to the
    // image; r may reach far beyond it.
    void Window(int x, int y, int64_t r, int64_t* sum, int64_t* count) const {
        // The bounds are clipped in int64_t so x ± r cannot overflow for a huge r. With (x, y)
        // inside the image the window keeps at least its centre, so count is at least 1, and the
        // sum is the four-corner difference of the table.
        const int top = int(std::max<int64_t>(0, y - r)), bottom = int(std::min<int64_t>(h_ - 1, y + r));
        const int left = int(std::max<int64_t>(0, x - r)), right = int(std::min<int64_t>(w_ - 1, x + r));
        *sum = Get(bottom + 1, right + 1) - Get(top, right + 1) - Get(bottom + 1, left) + Get(top, left);
        *count = int64_t(bottom - top + 1) * (right - left + 1);
    }

private:
    // At gives write access while the table is built; Get reads it from the const Window queries.
    int64_t& At(int y, int x) { return table_[size_t(y) * (w_ + 1) + x]; }
    int64_t Get(int y, int x) const { return table_[size_t(y) * (w_ + 1) + x]; }
    int w_, h_;
    std::vector<int64_t> table_;
};

// Widening lets pixels and the int64_t differences built by LocalNormalize share one WindowSums.
inline std::vector<int64_t> Widen(const Image& image) { return std::vector<int64_t>(image.begin(), image.end()); }

// Each output pixel is the truncated mean of its window clipped to the image. A corner pixel with
// r = 1 averages only the 4 pixels inside, not 9.
inline Image BoxMean(const Image& in, int w, int h, int64_t r) {
    const WindowSums sums(Widen(in), w, h);
    Image out(in.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int64_t sum = 0, count = 0;
            sums.Window(x, y, r, &sum, &count);
            out[size_t(y) * w + x] = static_cast<uint8_t>(sum / count);
        }
    }
    return out;
}

// spread is the mean absolute difference between a and m over the clipped window of radius r. Each
// pixel is stretched linearly from mu − spread..mu + spread (clipped to 0..255) onto 0..255. For
// mu = 100, spread = 20 and p = 90: lo = 80, hi = 120, v = 10·255/40 = 63.
inline Image LocalNormalize(const Image& a, const Image& m, int w, int h, int r) {
    std::vector<int64_t> d(a.size());
    for (size_t i = 0; i < a.size(); ++i) d[i] = std::abs(int(m[i]) - int(a[i]));
    const WindowSums sums(d, w, h);
    Image out(a.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int64_t sum = 0, count = 0;
            sums.Window(x, y, r, &sum, &count);
            const int spread = int(sum / count), p = a[size_t(y) * w + x], mu = m[size_t(y) * w + x];
            const int lo = mu < spread ? 0 : mu - spread, hi = mu > 255 - spread ? 255 : mu + spread;
            int v;
            // hi equals lo only when spread is 0, and then the pixel keeps its value. A pixel at
            // lo goes to 0 before the hi test is reached.
            if (hi == lo) v = p;
            else if (p <= lo) v = 0;
            else if (p >= hi) v = 255;
            else v = (p - lo) * 255 / (hi - lo);
            out[size_t(y) * w + x] = static_cast<uint8_t>(v);
        }
    }
    return out;
}

// Returns (60 + atan2(dy, dx)/3°) mod 120, rounded: an orientation in 1.5-degree steps over 180
// degrees for a doubled-angle vector. dx = 0 is taken first so nothing divides by it: dy > 0 gives
// 90, while dy < 0 and dy = 0 both give 30.
inline int Angle(int64_t dx, int64_t dy) {
    if (dx == 0) return dy > 0 ? 90 : 30;
    // The arctangent of the octant's ratio from its rounded table, in
    // 1.5-degree steps by quadrant.
    static const auto table = [] {
        // Entry i is atan(i/128) in units of π/960, so 240 is 45 degrees and 480 a right angle.
        std::vector<int> t(129);
        for (int i = 0; i <= 128; ++i) t[i] = int(std::lround(std::atan(i / 128.0) * 960.0 / M_PI));
        return t;
    }();
    const int64_t ax = std::llabs(dx), ay = std::llabs(dy);
    // The smaller component over the larger is rounded to 128ths. Above the diagonal the angle is
    // the right angle less the table value. For dx = dy = 100: table[128] = 240, s = 248/16 = 15,
    // and the result is 75.
    const int q = ay > ax ? 480 - table[(128 * ax + ay / 2) / ay] : table[(128 * ay + ax / 2) / ax];
    // s counts 16 table units, which is 3 degrees of the doubled angle, rounded. Each quadrant
    // then maps s onto its part of 0..119, and 120 itself wraps to 0.
    const int s = (q + 8) / 16;
    if (dx > 0) return dy >= 0 ? 60 + s : 60 - s;
    if (dy >= 0) return s == 0 ? 0 : 120 - s;
    return s;
}

// The block orientation and coherence field straight from its definition.
inline void Field(const Image& a, int w, int h, Image* orientation, Image* coherence) {
    // Only whole 16×16 blocks count: a width of 70 gives bw = 4, and columns 64..69 never reach a
    // block.
    const int bw = w / 16, bh = h / 16;
    std::vector<int64_t> sxx(size_t(bw) * bh), syy(sxx.size()), sxy(sxx.size());
    auto px = [&](int x, int y) { return int64_t(a[size_t(y) * w + x]); };
    for (int y = 1; y < h - 1; ++y) {
        for (int x = 1; x < w - 1; ++x) {
            // Pixels past the last whole block are dropped here. The loop bounds already skip the
            // outer ring, where the 3×3 operator has no neighbours.
            if (y >= 16 * bh || x >= 16 * bw) continue;
            // Each difference weighs the middle row or column by 4 and its two neighbours by 1.
            // Each block gathers Σgx², Σgy² and Σgx·gy.
            const int64_t gx = px(x + 1, y - 1) + 4 * px(x + 1, y) + px(x + 1, y + 1) - px(x - 1, y - 1) -
                               4 * px(x - 1, y) - px(x - 1, y + 1);
            const int64_t gy = px(x - 1, y + 1) + 4 * px(x, y + 1) + px(x + 1, y + 1) - px(x - 1, y - 1) -
                               4 * px(x, y - 1) - px(x + 1, y - 1);
            const size_t b = size_t(y / 16) * bw + x / 16;
            sxx[b] += gx * gx;
            syy[b] += gy * gy;
            sxy[b] += gx * gy;
        }
    }
    orientation->assign(sxx.size(), 0);
    coherence->assign(sxx.size(), 0);
    for (int r = 0; r < bh; ++r) {
        for (int c = 0; c < bw; ++c) {
            // Each block sums the tensors of its 3×3 block neighbourhood, clipped to the map.
            int64_t xx = 0, yy = 0, xy = 0;
            for (int rr = std::max(0, r - 1); rr <= std::min(bh - 1, r + 1); ++rr) {
                for (int cc = std::max(0, c - 1); cc <= std::min(bw - 1, c + 1); ++cc) {
                    xx += sxx[size_t(rr) * bw + cc];
                    yy += syy[size_t(rr) * bw + cc];
                    xy += sxy[size_t(rr) * bw + cc];
                }
            }
            // 2304 is 9 blocks of 256 pixels, so this is a per-pixel mean rounded half up. Edge
            // blocks with fewer neighbours are still divided by 2304.
            const int64_t mxx = (xx + 1152) / 2304, myy = (yy + 1152) / 2304, mxy = (xy + 1152) / 2304;
            (*orientation)[size_t(r) * bw + c] = static_cast<uint8_t>(Angle(mxx - myy, 2 * mxy));
            // floor4 rounds a negative mxy/36 downward, where integer division would truncate
            // toward zero.
            const auto floor4 = [](int64_t v) { return int64_t(std::floor(v / 4.0)); };
            const int64_t nxx = floor4(mxx / 36), nyy = floor4(myy / 36), nxy = floor4(mxy / 36);
            // This is 255·√((xx − yy)² + 4xy²)/(xx + yy) in integers: n is (xx + yy)²/255², so √v
            // falls in 0..255. Pure vertical ridges give only gx, so v is about 255² and the
            // coherence is 255.
            const int64_t n = (nxx + nyy) * (nxx + nyy) / 65025;
            // Blocks with too little gradient energy, or with n = 0, keep coherence 0; orientation
            // was already written for every block.
            if (mxx / 36 + myy / 36 < 2500 || n == 0) continue;
            const int64_t v = ((nxx - nyy) * (nxx - nyy) + 4 * nxy * nxy) / n;
            (*coherence)[size_t(r) * bw + c] = v >= 65025 ? 255 : static_cast<uint8_t>(std::lround(std::sqrt(double(v))));
        }
    }
}

// The Otsu split straight from its definition: for every level present, the
// two classes counted from the pixels themselves; pixels of 240 and above
// stay out when unsaturated.
struct OtsuSplit {
    // threshold is the top level of the lower class, and lower and upper are the truncated means
    // at or below it and above it. All three stay 0 when no split exists.
    uint8_t threshold = 0, upper = 0, lower = 0;
    // Comparing all three fields lets a test check a fast split against this one in one assertion.
    bool operator==(const OtsuSplit& o) const {
        return threshold == o.threshold && upper == o.upper && lower == o.lower;
    }
};

inline OtsuSplit Otsu(const Image& image, bool unsaturated = false) {
    OtsuSplit best;
    bool found = false;
    uint64_t best_value = 0;
    for (int k = 0; k < 256; ++k) {
        uint64_t c0 = 0, s0 = 0, c1 = 0, s1 = 0;
        bool present = false;
        for (const uint8_t p : image) {
            if (unsaturated && p >= 240) continue;
            present = present || p == k;
            if (p <= k) {
                ++c0;
                s0 += p;
            } else {
                ++c1;
                s1 += p;
            }
        }
        // Levels absent from the image, and splits that leave a class empty, are skipped. An empty
        // image or one of a single level returns the zero split.
        if (!present || c0 == 0 || c1 == 0) continue;
        // v is c0·c1·(μ0 − μ1)², the between-class variance times the squared pixel count, built
        // from sums; each quotient truncates. For {10, 10, 200} at k = 10: 400·1/2 + 40000·2/1 −
        // 2·20·200 = 72200 = 2·1·190².
        const uint64_t v = uint64_t(int64_t(s0 * s0 * c1 / c0) + int64_t(s1 * s1 * c0 / c1) - int64_t(2 * s0 * s1));
        // Strict > keeps the lowest level among equal values.
        if (!found || v > best_value) {
            found = true;
            best_value = v;
            best.threshold = uint8_t(k);
            best.upper = uint8_t(s1 / c1);
            best.lower = uint8_t(s0 / c0);
        }
    }
    return best;
}

// qty runs 0..256; corner and cover count edge blocks judged covered; mean is the truncated mean
// of the whole image. All of them stay 0 on the early returns, where map_written also stays false.
struct Quality {
    int32_t qty = 0, corner = 0, cover = 0;
    bool map_written = false;
    Image coherence;  // the block coherence map, when written
    uint32_t mean = 0;
};

// block_quality (with_cover false) and block_quality_with_cover.
inline Quality BlockQuality(const Image& image, int w, int h, bool with_cover) {
    Quality q;
    const int bw = w / 16, bh = h / 16, blocks = bw * bh;
    // An image under 16 pixels in either direction has no block and returns before its mean is
    // taken.
    if (bw <= 0 || bh <= 0) return q;
    uint64_t total = 0;
    for (const uint8_t p : image) total += p;
    q.mean = uint32_t(total / image.size());
    // A near-white image, with a mean of 245 or more, returns before any map is made.
    if (q.mean >= 245) return q;

    // Edge blocks of the image with its brightest eighth raised to white.
    bool counted[8] = {};
    int means[8] = {};
    // Eight edge blocks are measured when the image is at least 4 blocks wide, only the four
    // corners otherwise. None are measured without cover or when either side is 16 pixels or less.
    const int measured = with_cover && w > 16 && h > 16 ? (bw >= 4 ? 8 : 4) : 0;
    if (with_cover) {
        Image sorted = image;
        std::sort(sorted.rbegin(), sorted.rend());
        const size_t quota = image.size() / 8;
        // level is the quota-th brightest value, so every pixel at least that bright goes to 255;
        // ties can raise more than an eighth.
        const int level = quota == 0 ? 255 : sorted[quota - 1];
        Image s = image;
        for (uint8_t& p : s) p = p >= level ? 255 : p;
        const OtsuSplit split = Otsu(s);
        const int t = split.threshold, u = split.upper;
        // The bar lies an eighth of the way down from upper toward the threshold, but never below
        // 245. t = 100 and u = 255 give 255 − 19 = 236, which is raised to 245.
        const int threshold = std::max(245, u - (u - t) / 8);
        // Blocks 0..3 are the corners clockwise from top left, and 4..7 sit k blocks in on the top
        // and bottom edges. The bottom and right blocks start 17 pixels from the end, so the last
        // row and column are not read.
        const int k = (bw - 4) / 3, bottom = h - 17, right = w - 17;
        const int rows[8] = {0, 0, bottom, bottom, 0, 0, bottom, bottom};
        const int columns[8] = {0, right, right, 0, 16 * k + 15, w - 16 * k - 33, w - 16 * k - 33, 16 * k + 15};
        for (int i = 0; i < measured; ++i) {
            int sum = 0;
            for (int y = rows[i]; y < rows[i] + 16; ++y) {
                for (int x = columns[i]; x < columns[i] + 16; ++x) sum += s[size_t(y) * w + x];
            }
            // A block counts while its mean in the brightened image stays below the bar.
            means[i] = sum / 256;
            counted[i] = means[i] < threshold;
        }
    }

    // The chain runs a 3×3 mean, then a 9×9 mean of that as the local level, then normalisation
    // against a radius-64 spread, then another 3×3 mean, and finally the field.
    const Image a = BoxMean(image, w, h, 1);
    const Image m = BoxMean(a, w, h, 4);
    const Image n = BoxMean(LocalNormalize(a, m, w, h, 64), w, h, 1);
    Image orientation;
    Field(n, w, h, &orientation, &q.coherence);
    q.map_written = true;
    int horizontal = 0, bad = 0;
    // horizontal counts blocks within 3 steps either side of the wrap point: orientations 117..119
    // and 0..3.
    for (int i = 0; i < blocks; ++i) horizontal += orientation[i] <= 3 || orientation[i] >= 117 ? 1 : 0;
    for (int r = 0; r < bh; ++r) {
        for (int c = 0; c < bw; ++c) {
            int all = 0, coherent = 0;
            for (int rr = std::max(0, r - 1); rr <= std::min(bh - 1, r + 1); ++rr) {
                for (int cc = std::max(0, c - 1); cc <= std::min(bw - 1, c + 1); ++cc) {
                    ++all;
                    coherent += q.coherence[size_t(rr) * bw + cc] > 80 ? 1 : 0;
                }
            }
            // A block is bad when at most half of its clipped neighbourhood has coherence above
            // 80: 4 of 9 inside, 2 of 4 in a corner.
            bad += coherent <= all / 2 ? 1 : 0;
        }
    }
    if (measured > 0) {
        const int k = (bw - 4) / 3;
        const int map_rows[8] = {0, 0, bh - 1, bh - 1, 0, 0, bh - 1, bh - 1};
        const int map_columns[8] = {0, bw - 1, bw - 1, 0, k + 1, bw - k - 2, bw - k - 2, k + 1};
        for (int i = 0; i < 8; ++i) {
            // A counted block is dropped when it is at least as bright as the image mean and its
            // map block's coherence is under 80.
            if (counted[i] && means[i] >= int(q.mean) &&
                q.coherence[size_t(map_rows[i]) * bw + map_columns[i]] < 80) {
                counted[i] = false;
            }
        }
        // corner counts blocks 0..3; cover counts all eight and stays 0 when the image is under 4
        // blocks wide.
        for (int i = 0; i < 4; ++i) q.corner += counted[i] ? 1 : 0;
        if (bw >= 4) {
            for (int i = 0; i < 8; ++i) q.cover += counted[i] ? 1 : 0;
        }
    }
    // qty = 256 − 256·bad/blocks: 3 bad of 12 gives 192, none gives 256, all gives 0.
    q.qty = 256 - (bad * 256) / blocks;
    // With cover, two thirds or more horizontal blocks zero the quality; with 12 blocks, 8 are
    // enough.
    if (with_cover && horizontal >= (2 * blocks) / 3) q.qty = 0;
    return q;
}

}  // namespace sensor_reference

#endif
