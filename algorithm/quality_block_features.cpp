/*
 * The classifier's block features: box means, the local normalisation with
 * its range map, the ridge orientation field of 16 × 16 blocks with its
 * coherence, the vote that marks incoherent neighbourhoods, and the features
 * measured on them.
 *
 * These are the library's own copies of the sensor driver's box_mean_3x3,
 * box_mean, local_normalize, block_orientation_field,
 * block_orientation_angle and vote_blocks (the library calls nothing
 * outside itself). They compute the same, except the full-window rounding of
 * the 3 × 3 mean and the range map and flat-pixel fallback of the
 * normalisation. Gradient moments are summed in 64 bits: nine blocks of
 * squared 3 × 3 gradients exceed 32 bits on strong ridges.
 */
#include <cstring>
#include <initializer_list>

#include "algorithm/algo_errors.h"
#include "algorithm/algo_memory.h"
#include "algorithm/preprocessing.h"
#include "algorithm/quality_classifier.h"

namespace {

// Compared with the truncated mean of the raw input pixels, before any smoothing.
constexpr int32_t BLANK_MEAN = 245;          /* a stretched image this bright holds no finger */
// Dark/bright share windows are 12 × 12 and start every 6 pixels, so neighbours overlap by half; a
// 24-pixel width gives windows at x = 0, 6 and 12.
constexpr int32_t SHARE_BLOCK = 12;
constexpr int32_t SHARE_STEP = 6;
constexpr int32_t BOX_MEAN_RADIUS = 4;       /* 9 × 9 */
constexpr int32_t NORMALIZE_RADIUS = 8;      /* 17 × 17 */
// A pixel whose normalisation window hi - lo is 3 or less counts as flat and gets the bin
// fallback.
constexpr uint8_t NORMALIZE_MIN_RANGE = 3;
// A block whose gradient energy is below 50² = 2500 gets coherence 0.
constexpr uint8_t ENERGY_THRESHOLD = 50;
// Coherence must exceed 80 to count in the vote and among the corners.
constexpr uint8_t COHERENCE_THRESHOLD = 80;
constexpr int32_t PEAK_WINDOW = 10;          /* orientation steps of the concentration window */
constexpr int32_t PERCENT = 100;
// The quality answered when no block is voted bad.
constexpr int32_t QUALITY_FULL = 256;
constexpr uint8_t COHERENCE_FULL = 255;
constexpr int32_t GREY_MAX = 255;
// 64 bins of 4 grey levels cover 0..255 by raw pixel value.
constexpr int32_t GREY_BIN = 4;              /* grey levels per bin of the flat-pixel fallback */
constexpr int32_t GREY_BINS = 64;

/* The block field's fixed-point constants. */
constexpr int64_t MOMENT_ROUND = 1152;       /* half of 2304 = 9 blocks × 256 pixels */
constexpr int64_t MOMENT_DIVISOR = 2304;
// The moments are divided by 36 and then shifted by 2, 144 in all, for the coherence; the energy
// uses only the division by 36.
constexpr int32_t COHERENCE_DIVISOR = 36;
constexpr int64_t COHERENCE_SCALE = 65025;   /* 255² */
constexpr int32_t ANGLE_FULL = 480;          /* the arctangent in units of 90/480 degrees */
constexpr int32_t ANGLE_ROUND = 8;
// One orientation step is 16 arctangent units, 3 degrees, so a quarter turn of 480 units has 30
// steps.
constexpr int32_t ANGLE_STEP = 16;

/* The nearest integer to √v for 0 <= v < 65025. */
int32_t nearest_sqrt(int64_t v) {
    int32_t lo = 0;
    int32_t hi = COHERENCE_FULL;
    // Invariant: lo² <= v and the answer lies in lo..hi; mid rounds up so that lo = mid always
    // moves.
    while (lo < hi) {  /* the largest t with t² <= v */
        const int32_t mid = (lo + hi + 1) / 2;
        if (int64_t{mid} * mid <= v) lo = mid;
        else hi = mid - 1;
    }
    const int64_t t = lo;
    return (t + 1) * (t + 1) - v < v - t * t ? lo + 1 : lo;
}

/* Block moments of one block: Σgx², Σgy², Σgx·gy over its pixels that carry
 * a gradient (the outermost pixel rows and columns do not). */
struct moments {
    int64_t xx, yy, xy;
};

// Rows and columns are clipped to 1..h-2 and 1..w-2 so the y±1 and x±1 reads stay inside the
// image. Each gradient is a difference across the pixel weighted 1, 4, 1 along the other axis.
moments block_moments(const row_image a, int32_t w, int32_t h, int32_t r, int32_t c) {
    moments m{0, 0, 0};
    const int32_t y0 = r * QUALITY_BLOCK > 1 ? r * QUALITY_BLOCK : 1;
    const int32_t x0 = c * QUALITY_BLOCK > 1 ? c * QUALITY_BLOCK : 1;
    const int32_t y1 = r * QUALITY_BLOCK + QUALITY_BLOCK - 1 < h - 2 ? r * QUALITY_BLOCK + QUALITY_BLOCK - 1 : h - 2;
    const int32_t x1 = c * QUALITY_BLOCK + QUALITY_BLOCK - 1 < w - 2 ? c * QUALITY_BLOCK + QUALITY_BLOCK - 1 : w - 2;
    for (int32_t y = y0; y <= y1; ++y) {
        const uint8_t* u = a[y - 1];
        const uint8_t* p = a[y];
        const uint8_t* d = a[y + 1];
        for (int32_t x = x0; x <= x1; ++x) {
            // At most 6 × 255 = 1530 in magnitude, so one squared gradient stays below 2.4
            // million.
            const int64_t gx = (u[x + 1] + 4 * p[x + 1] + d[x + 1]) - (u[x - 1] + 4 * p[x - 1] + d[x - 1]);
            const int64_t gy = (d[x - 1] + 4 * d[x] + d[x + 1]) - (u[x - 1] + 4 * u[x] + u[x + 1]);
            m.xx += gx * gx;
            m.yy += gy * gy;
            m.xy += gx * gy;
        }
    }
    return m;
}

// Coherence scaled to 0..255: with n = (nxx + nyy)² / 255², v = ((nxx - nyy)² + (2nxy)²) / n, so
// √v is 255 times the ratio of the eigenvalue difference to the eigenvalue sum of the moment
// matrix.
uint8_t block_coherence(int64_t mxx, int64_t myy, int64_t mxy, uint8_t energy_threshold) {
    const int64_t nxx = (mxx / COHERENCE_DIVISOR) >> 2;
    const int64_t nyy = (myy / COHERENCE_DIVISOR) >> 2;
    const int64_t nxy = (mxy / COHERENCE_DIVISOR) >> 2;
    const int64_t energy = mxx / COHERENCE_DIVISOR + myy / COHERENCE_DIVISOR;
    // Example with threshold 50: an energy of 2499 gives 0 before any further division.
    if (energy < int64_t{energy_threshold} * energy_threshold) return 0;
    const int64_t n = (nxx + nyy) * (nxx + nyy) / COHERENCE_SCALE;
    // n is 0 when nxx + nyy is below 255; such a block gets 0 instead of a division by zero.
    if (n == 0) return 0;
    const int64_t v = ((nxx - nyy) * (nxx - nyy) + (2 * nxy) * (2 * nxy)) / n;
    // nearest_sqrt covers only values below 255², so anything at or above it is capped at 255.
    return v >= COHERENCE_SCALE ? COHERENCE_FULL : static_cast<uint8_t>(nearest_sqrt(v));
}

// Null outputs are skipped, so a caller may ask for only some features.
void set_if(int32_t* out, int32_t value) {
    if (out != nullptr) *out = value;
}

}  // namespace

// Truncating: the partial blocks at the right and bottom edges are left out of the grid.
void quality_block_grid(int32_t w, int32_t h, int32_t* bw, int32_t* bh) {
    *bw = w / QUALITY_BLOCK;
    *bh = h / QUALITY_BLOCK;
}

// Each window reads a copy of the input, so smoothed pixels do not feed their neighbours. Edge
// windows divide exactly by their 4 or 6 pixels; a full window approximates /9 as /8 - /64 +
// /1024, so nine pixels of 200 (sum 1800) give 225 - 28 + 1 = 198.
int32_t quality_box_mean_3x3(int32_t w, int32_t h, row_image image) {
    const uint32_t count = static_cast<uint32_t>(w) * static_cast<uint32_t>(h);
    uint8_t* input = static_cast<uint8_t*>(quality_malloc(count));
    if (input == nullptr) return QUALITY_ERR_NO_MEMORY;
    // The copy reads w × h bytes from image[0], so the rows must lie back to back.
    std::memcpy(input, image[0], count);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            int32_t sum = 0;
            int32_t pixels = 0;
            for (int32_t yy = y - 1; yy <= y + 1; ++yy) {
                if (yy < 0 || yy >= h) continue;
                for (int32_t xx = x - 1; xx <= x + 1; ++xx) {
                    if (xx < 0 || xx >= w) continue;
                    sum += input[yy * w + xx];
                    ++pixels;
                }
            }
            /* A full window divides by about 9 with shifts. */
            image[y][x] = static_cast<uint8_t>(pixels == 9 ? (sum >> 3) - (sum >> 6) + (sum >> 10) : sum / pixels);
        }
    }
    algo_free(input);
    return 0;
}

// Maps the filter's status to 0 or QUALITY_ERR_NO_MEMORY.
int32_t quality_box_mean(int32_t w, int32_t h, row_image image, int32_t r) {
    return mean_filter(w, h, image, r) == ALGO_OK ? 0 : QUALITY_ERR_NO_MEMORY;
}

// m holds the local mean on entry and the normalised image on return; range receives each pixel's
// window width hi - lo.
int32_t quality_local_normalize(int32_t w, int32_t h, const row_image a, row_image m, int32_t R, uint8_t g,
                                row_image range) {
    const uint32_t count = static_cast<uint32_t>(w) * static_cast<uint32_t>(h);
    row_image deviation = image_alloc(w, h);
    uint8_t* flat = static_cast<uint8_t*>(quality_calloc(count, 1));
    if (deviation == nullptr || flat == nullptr) {
        algo_free(deviation);
        algo_free(flat);
        return QUALITY_ERR_NO_MEMORY;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // The absolute deviation from the mean, averaged over radius R below, becomes d: each
        // pixel's window is mean ∓ d, clipped to 0..255.
        const int32_t d = m[0][i] - a[0][i];
        deviation[0][i] = static_cast<uint8_t>(d < 0 ? -d : d);
    }
    if (mean_filter(w, h, deviation, R) != ALGO_OK) {
        algo_free(deviation);
        algo_free(flat);
        return QUALITY_ERR_NO_MEMORY;
    }
    int32_t bin_sum[GREY_BINS] = {};
    int32_t bin_count[GREY_BINS] = {};
    int64_t flat_sum = 0;
    int32_t flat_count = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t mu = m[0][i];
        const int32_t p = a[0][i];
        const int32_t d = deviation[0][i];
        const int32_t lo = mu < d ? 0 : mu - d;
        // Example: mean 100, d 20 gives lo 80, hi 120, range 40; a pixel of 90 maps to 10 × 255 /
        // 40 = 63.
        const int32_t hi = mu > GREY_MAX - d ? GREY_MAX : mu + d;
        range[0][i] = static_cast<uint8_t>(hi - lo);
        if (hi - lo > g) {
            const int32_t out = p <= lo ? 0 : p >= hi ? GREY_MAX : (p - lo) * GREY_MAX / (hi - lo);
            m[0][i] = static_cast<uint8_t>(out);
            // Bins are keyed by the raw pixel value and collect the normalised outputs for the
            // flat-pixel fallback.
            bin_sum[p / GREY_BIN] += out;
            ++bin_count[p / GREY_BIN];
        } else {
            // A flat pixel keeps its raw value for now so the pass below can find its bin.
            m[0][i] = static_cast<uint8_t>(p);
            flat[i] = 1;
            flat_sum += p;
            ++flat_count;
        }
    }
    int32_t bin_value[GREY_BINS];
    // A bin with one pixel or none keeps its sum, which is that pixel's value or 0.
    for (int32_t b = 0; b < GREY_BINS; ++b) bin_value[b] = bin_count[b] > 1 ? bin_sum[b] / bin_count[b] : bin_sum[b];
    const int64_t fallback = flat_count > 1 ? flat_sum / flat_count : flat_sum;
    for (uint32_t i = 0; i < count; ++i) {
        if (flat[i] == 0) continue;
        const int32_t bin = m[0][i] / GREY_BIN;
        // A flat pixel takes the mean normalised output of non-flat pixels in the same raw bin,
        // else the mean raw value of all flat pixels. Example: raw 90 is bin 22; if non-flat
        // pixels of 88..91 averaged 70, it becomes 70.
        m[0][i] = static_cast<uint8_t>(bin_count[bin] > 0 ? bin_value[bin] : fallback);
    }
    algo_free(deviation);
    algo_free(flat);
    return 0;
}

// dx and dy are the doubled-angle components mxx - myy and 2·mxy. The smaller magnitude over the
// larger indexes the table in rounded 1/128 steps: ax = 100, ay = 50 gives (6400 + 50) / 100 = 64.
// When ay exceeds ax the angle is 480 minus that of the inverse ratio.
int32_t quality_orientation_angle(int32_t dx, int32_t dy) {
    // A zero dx answers 90 for positive dy and 30 otherwise, zero dy included.
    if (dx == 0) return dy > 0 ? 90 : 30;
    const int64_t ax = dx < 0 ? -int64_t{dx} : dx;
    const int64_t ay = dy < 0 ? -int64_t{dy} : dy;
    const int32_t q = ay > ax ? ANGLE_FULL - quality_atan_table[(128 * ax + ay / 2) / ay]
                              : quality_atan_table[(128 * ay + ax / 2) / ax];
    const int32_t s = (q + ANGLE_ROUND) / ANGLE_STEP;
    // The signs pick the quadrant: positive dx gives 60 ∓ s, negative dx with non-negative dy
    // counts back from ORIENTATION_STEPS with 0 kept at 0, and both negative give s.
    if (dx > 0) return dy >= 0 ? 60 + s : 60 - s;
    if (dy >= 0) return s == 0 ? 0 : ORIENTATION_STEPS - s;
    return s;
}

// Each block's orientation and coherence come from the summed moments of its 3 × 3 block
// neighbourhood, clipped at the grid edge; a block's moments are recomputed for every
// neighbourhood that includes it.
void quality_orientation_field(int32_t w, int32_t h, const row_image a, int32_t bw, int32_t bh, row_image orientation,
                               row_image coherence, uint8_t energy_threshold) {
    for (int32_t r = 0; r < bh; ++r) {
        for (int32_t c = 0; c < bw; ++c) {
            moments sum{0, 0, 0};
            for (int32_t rr = r - 1; rr <= r + 1; ++rr) {
                if (rr < 0 || rr >= bh) continue;
                for (int32_t cc = c - 1; cc <= c + 1; ++cc) {
                    if (cc < 0 || cc >= bw) continue;
                    const moments m = block_moments(a, w, h, rr, cc);
                    sum.xx += m.xx;
                    sum.yy += m.yy;
                    sum.xy += m.xy;
                }
            }
            // Adding half the divisor before dividing rounds each averaged moment to nearest.
            const int64_t mxx = (sum.xx + MOMENT_ROUND) / MOMENT_DIVISOR;
            const int64_t myy = (sum.yy + MOMENT_ROUND) / MOMENT_DIVISOR;
            const int64_t mxy = (sum.xy + MOMENT_ROUND) / MOMENT_DIVISOR;
            orientation[r][c] =
                static_cast<uint8_t>(quality_orientation_angle(static_cast<int32_t>(mxx - myy), static_cast<int32_t>(2 * mxy)));
            coherence[r][c] = block_coherence(mxx, myy, mxy, energy_threshold);
        }
    }
}

// A block is voted bad when at most half of its present 3 × 3 neighbourhood, itself included, is
// coherent above threshold: 4 of 9 inside the grid, 2 of 4 in a corner. Bad blocks are marked in
// orientation in place; coherence is left as it was, so every block votes on the original values.
int32_t quality_vote_blocks(int32_t bw, int32_t bh, row_image orientation, const row_image coherence,
                            uint8_t threshold) {
    int32_t bad = 0;
    for (int32_t r = 0; r < bh; ++r) {
        for (int32_t c = 0; c < bw; ++c) {
            int32_t n = 0;
            int32_t coherent = 0;
            for (int32_t rr = r - 1; rr <= r + 1; ++rr) {
                if (rr < 0 || rr >= bh) continue;
                for (int32_t cc = c - 1; cc <= c + 1; ++cc) {
                    if (cc < 0 || cc >= bw) continue;
                    ++n;
                    if (coherence[rr][cc] > threshold) ++coherent;
                }
            }
            if (coherent <= n / 2) {
                orientation[r][c] = ORIENTATION_BAD_BLOCK;
                ++bad;
            }
        }
    }
    return bad;
}

// Averages, over the blocks whose coherence is below 255, the sum of range over each block's
// pixels, so the result is a per-block total, not a per-pixel mean.
int32_t block_amplitude(const row_image range, int32_t w, int32_t h, const row_image map) {
    int32_t bw = 0;
    int32_t bh = 0;
    quality_block_grid(w, h, &bw, &bh);
    int64_t total = 0;
    int32_t blocks = 0;
    for (int32_t r = 0; r < bh; ++r) {
        for (int32_t c = 0; c < bw; ++c) {
            if (map[r][c] == COHERENCE_FULL) continue;
            for (int32_t y = r * QUALITY_BLOCK; y < (r + 1) * QUALITY_BLOCK; ++y)
                for (int32_t x = c * QUALITY_BLOCK; x < (c + 1) * QUALITY_BLOCK; ++x) total += range[y][x];
            ++blocks;
        }
    }
    /* Every block fully coherent leaves nothing to average: as blank. */
    return blocks == 0 ? 0 : static_cast<int32_t>(total / blocks);
}

// The largest sum over k consecutive orientation steps, wrapping from the last step to the first,
// since orientation is circular.
uint32_t orientation_peak_window(const uint32_t histogram[ORIENTATION_STEPS], int32_t k) {
    uint32_t best = 0;
    for (int32_t start = 0; start < ORIENTATION_STEPS; ++start) {
        uint32_t sum = 0;
        for (int32_t j = 0; j < k; ++j) sum += histogram[(start + j) % ORIENTATION_STEPS];
        if (sum > best) best = sum;
    }
    return best;
}

void block_dark_bright_shares(const row_image image, int32_t w, int32_t h, int32_t* dark, int32_t* bright, int32_t n,
                              int32_t step) {
    if (n < 1 || step < 1) return;
    // Dark and bright are judged against the image's Otsu threshold.
    const int32_t threshold = quality_otsu_threshold(image[0], w, h);
    // A window needs 15/16 of its pixels on one side: 135 of 144 for n = 12.
    const int32_t need = 15 * n * n / 16;
    int32_t blocks = 0;
    int32_t dark_blocks = 0;
    int32_t bright_blocks = 0;
    for (int32_t y0 = 0; y0 <= h - n; y0 += step) {
        for (int32_t x0 = 0; x0 <= w - n; x0 += step) {
            int32_t below = 0;
            for (int32_t y = y0; y < y0 + n; ++y)
                for (int32_t x = x0; x < x0 + n; ++x)
                    if (image[y][x] < threshold) ++below;
            ++blocks;
            if (below >= need) ++dark_blocks;
            else if (n * n - below >= need) ++bright_blocks;
        }
    }
    // With no whole window inside the image the outputs keep whatever the caller put there.
    if (blocks == 0) return;
    *dark = dark_blocks * PERCENT / blocks;
    *bright = bright_blocks * PERCENT / blocks;
}

// Answers a quality 0..256 from the share of blocks voted bad, and fills f1, f2 with the dark and
// bright window shares, f3 with the block amplitude, f4 with the orientation concentration, f5
// with the mean coherence of good blocks and f6 with the count of coherent corners.
int32_t quality_block_features(const uint8_t* pixels, int32_t w, int32_t h, int32_t* f1, int32_t* f2, int32_t* f3,
                               int32_t* f4, int32_t* f5, int32_t* f6) {
    int32_t bw = 0;
    int32_t bh = 0;
    quality_block_grid(w, h, &bw, &bh);
    row_image a = quality_alloc_2d(w, h);
    row_image b = quality_alloc_2d(w, h);
    row_image v = quality_alloc_2d(w, h);
    row_image orientation = quality_alloc_2d(bw, bh);
    row_image coherence = quality_alloc_2d(bw, bh);
    // Stays the no-memory error unless a later branch sets it, which includes a failed smoothing
    // or normalisation step.
    int32_t result = QUALITY_ERR_NO_MEMORY;
    const uint32_t count = static_cast<uint32_t>(w) * static_cast<uint32_t>(h);
    int64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) sum += pixels[i];
    if (a == nullptr || b == nullptr || v == nullptr || orientation == nullptr || coherence == nullptr) {
        /* result stays QUALITY_ERR_NO_MEMORY */
    } else if (bw == 0 || bh == 0 || sum / count >= BLANK_MEAN) {
        /* No finger (or no block to measure one in): every block counts bad. */
        for (int32_t* out : {f1, f2, f3, f4, f5, f6}) set_if(out, 0);
        // A blank image answers quality 0.
        result = 0;
    } else {
        std::memcpy(a[0], pixels, count);
        // a becomes the 3 × 3 smoothing of the input.
        bool ok = quality_box_mean_3x3(w, h, a) == 0;
        if (ok) {
            image_copy(b, a, w, h);
            // The dark and bright shares are measured on this smoothed copy before it is replaced
            // by the 9 × 9 mean.
            if (f1 != nullptr && f2 != nullptr) block_dark_bright_shares(b, w, h, f1, f2, SHARE_BLOCK, SHARE_STEP);
            // Order matters: b must hold the 9 × 9 mean of a before the normalisation overwrites
            // it with the normalised image, which the last step smooths again; v receives the
            // range map.
            ok = quality_box_mean(w, h, b, BOX_MEAN_RADIUS) == 0 &&
                 quality_local_normalize(w, h, a, b, NORMALIZE_RADIUS, NORMALIZE_MIN_RANGE, v) == 0 &&
                 quality_box_mean_3x3(w, h, b) == 0;
        }
        if (ok) {
            // The orientation field is measured on the normalised, smoothed image.
            quality_orientation_field(w, h, b, bw, bh, orientation, coherence, ENERGY_THRESHOLD);
            const int32_t bad = quality_vote_blocks(bw, bh, orientation, coherence, COHERENCE_THRESHOLD);
            uint32_t histogram[ORIENTATION_STEPS] = {};
            int32_t good = 0;
            int32_t coherence_sum = 0;
            for (int32_t r = 0; r < bh; ++r) {
                for (int32_t c = 0; c < bw; ++c) {
                    // Only blocks that survive the vote feed the histogram and the mean coherence.
                    if (orientation[r][c] == ORIENTATION_BAD_BLOCK) continue;
                    ++good;
                    coherence_sum += coherence[r][c];
                    ++histogram[orientation[r][c]];
                }
            }
            set_if(f5, good > 0 ? coherence_sum / good : 0);
            int32_t corners = 0;
            // The four corner blocks of the grid; a single-block grid counts that block four
            // times.
            for (const uint8_t corner : {coherence[0][0], coherence[0][bw - 1], coherence[bh - 1][0], coherence[bh - 1][bw - 1]})
                if (corner > COHERENCE_THRESHOLD) ++corners;
            set_if(f6, corners);
            // Block amplitude over the range map, skipping blocks of full coherence.
            set_if(f3, block_amplitude(v, w, h, coherence));
            // Percent of good blocks within the densest 10-step orientation window; -1 when no
            // block is good.
            set_if(f4, good > 0 ? static_cast<int32_t>(orientation_peak_window(histogram, PEAK_WINDOW)) * PERCENT / good : -1);
            // Example: 5 bad blocks of 20 give 256 - 5 × 256 / 20 = 192.
            result = QUALITY_FULL - bad * QUALITY_FULL / (bw * bh);
        }
    }
    // Every buffer is released on every path, the failure paths included.
    for (row_image image : {a, b, v}) algo_free(image);
    algo_free(orientation);
    algo_free(coherence);
    return result;
}
