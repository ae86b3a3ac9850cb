/*
 * Geometric verification of a pair list: the rotation and the translation
 * that most pairs agree on, each voted in a sliding window over a histogram
 * weighted by how close the pairs' descriptors are.
 */
#include "algorithm/algo_memory.h"
#include "algorithm/matching.h"
#include "algorithm/trig_tables.h"

namespace {

constexpr int32_t WEIGHT_BASE = 128;
constexpr int32_t WEIGHT_STEP = 16;
/* Histograms wider than this are refused like a failed allocation. */
constexpr int64_t TRANSLATION_BINS_MAX = 1 << 20;

/* A pair votes with (128 − distance) / 16 + 1 (truncating). */
int32_t pair_weight(uint32_t distance) {
    return (WEIGHT_BASE - static_cast<int32_t>(distance)) / WEIGHT_STEP + 1;
}

/* b angle − a angle, plus 360 when negative. */
int32_t angle_difference(const match_result* list, int32_t i) {
    const int32_t delta = list->probe[i]->angle - list->reference[i]->angle;
    return delta < 0 ? delta + DEGREES : delta;
}

int32_t pair_offset(const match_result* list, int32_t i, vote_axis axis) {
    return axis == VOTE_AXIS_X ? list->probe[i]->x - list->reference[i]->x
                               : list->probe[i]->y - list->reference[i]->y;
}

bool marked(const match_result* list, int32_t i) { return (list->distances[i] & PAIR_OUTLIER) != 0; }

/* The first window of `window` bins with the strictly largest weight (from
 * 0) over counters whose bin k stands for the value k + origin; its sum and
 * its weighted sum of values. */
struct window_vote {
    int64_t sum;
    int64_t weighted;
};

window_vote best_window(const int32_t* counters, int32_t bins, int32_t window, int32_t origin) {
    window_vote best{0, 0};
    int64_t sum = 0;
    int64_t weighted = 0;
    for (int32_t k = 0; k < bins; ++k) {
        /* Most bins are empty: when none enters or leaves the window, the
         * sums stay as they were, and the best (at least the sum so far)
         * cannot change. */
        if (counters[k] == 0 && (k < window || counters[k - window] == 0)) continue;
        if (k >= window) {
            sum -= counters[k - window];
            weighted -= int64_t{counters[k - window]} * (k - window + origin);
        }
        sum += counters[k];
        weighted += int64_t{counters[k]} * (k + origin);
        if (sum > best.sum) best = {sum, weighted};
    }
    return best;
}

/* The weighted mean of the best window, rounded: (S / 2 + T) / S, the
 * division taken downwards. A truncating division would round a negative
 * mean towards zero: the rotation window reaches below angle 0, and a
 * unanimous vote for 359 degrees (seen there as -1) would come out as 0. */
int64_t window_mean(const window_vote& vote) {
    const int64_t n = vote.sum / 2 + vote.weighted;
    const int64_t q = n / vote.sum;
    return n % vote.sum != 0 && n < 0 ? q - 1 : q;
}

}  // namespace

int32_t vote_rotation(const match_result* list, int32_t window) {
    if (window < 0) return 0;
    const int32_t half = window / 2;
    const int32_t size = window + DEGREES;
    int32_t* counters = static_cast<int32_t*>(algo_calloc(static_cast<uint32_t>(size), sizeof(int32_t)));
    if (counters == nullptr) return 0;
    for (int32_t i = 0; i < list->count; ++i) {
        const int32_t position = angle_difference(list, i) + half;
        if (position < size) counters[position] += pair_weight(list->distances[i]);
    }
    /* The circle closes: angles 360 − half .. 359 again before angle 0, and
     * angles 0 .. half − 1 again after 359 (an odd window leaves its last
     * position 0). */
    for (int32_t p = 0; p < half; ++p) {
        counters[p] = counters[p + DEGREES];
        counters[DEGREES + half + p] = counters[half + p];
    }
    const window_vote vote = best_window(counters, size, window, -half);
    algo_free(counters);
    if (vote.sum == 0) return 0;
    /* Rounded downwards on purpose (window_mean): a unanimous vote for 359
     * sits at -1 in the window before angle 0 and must stay 359; a
     * truncating division would turn it into 0. */
    int32_t rho = static_cast<int32_t>(window_mean(vote));
    if (rho >= DEGREES) rho -= DEGREES;
    else if (rho < 0) rho += DEGREES;
    return rho;
}

int32_t filter_rotation_outliers(match_result* list, int32_t window) {
    const int32_t rho = vote_rotation(list, window);
    int32_t unmarked = 0;
    for (int32_t i = 0; i < list->count; ++i) {
        if (circular_angle_difference(angle_difference(list, i), rho) > window) list->distances[i] |= PAIR_OUTLIER;
        else ++unmarked;
    }
    list->rotation = static_cast<int16_t>(rho);
    return unmarked;
}

int32_t vote_translation(const match_result* list, vote_axis axis, int32_t window) {
    if (window < 0) return 0;
    bool any = false;
    int32_t lo = 0;
    int32_t hi = 0;
    for (int32_t i = 0; i < list->count; ++i) {
        if (marked(list, i)) continue;
        const int32_t o = pair_offset(list, i, axis);
        if (!any || o < lo) lo = o;
        if (!any || o > hi) hi = o;
        any = true;
    }
    if (!any) return 0;
    const int64_t bins = int64_t{hi} - lo + 1;
    if (bins > TRANSLATION_BINS_MAX) return 0;
    int32_t* histogram = static_cast<int32_t*>(algo_calloc(static_cast<uint32_t>(bins), sizeof(int32_t)));
    if (histogram == nullptr) return 0;
    for (int32_t i = 0; i < list->count; ++i)
        if (!marked(list, i)) histogram[pair_offset(list, i, axis) - lo] += pair_weight(list->distances[i]);
    const window_vote vote = best_window(histogram, static_cast<int32_t>(bins), window, 0);
    algo_free(histogram);
    if (vote.sum == 0) return 0;
    return static_cast<int32_t>(lo + window_mean(vote));
}
