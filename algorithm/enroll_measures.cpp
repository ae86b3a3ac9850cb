/*
 * Measurements of the enrolment engine: the area a template covers, the
 * extent of a feature's keypoints, and the overlap of a feature with the one
 * before it.
 */
#include <cstdlib>

#include "algorithm/algo_memory.h"
#include "algorithm/algo_params.h"
#include "algorithm/enroll_engine.h"
#include "algorithm/matching.h"
#include "algorithm/preprocessing.h"

namespace {

// One cell covers AREA_CELL pixels on each side, so the grids below count area in cells rather
// than in pixels.
constexpr int32_t AREA_CELL = 4;              /* pixels per cell side */
constexpr uint8_t CELL_COVERED = 255;
constexpr int32_t EXTENT_START_MIN = 1024;    /* the bounding box starts inverted */
constexpr int32_t EXTENT_START_MAX = -1024;
constexpr int32_t OVERLAP_SHARE_ONE = 128;
constexpr int32_t OVERLAP_WORDS_ONE_RING = 3;
constexpr int32_t OVERLAP_WORDS_TWO_RINGS = 6;
constexpr int32_t OVERLAP_WORDS_THREE_RINGS = 8;

struct bounds {
    int32_t min_x, min_y, max_x, max_y;
};

bounds keypoint_bounds(const feature_record* f) {
    // The box starts inverted, so the first keypoint sets all four sides. With no keypoints it
    // stays inverted: feature_extent then reports -2048 for both sides, and sub_template_cells
    // gets a negative grid size and answers 0.
    bounds b{EXTENT_START_MIN, EXTENT_START_MIN, EXTENT_START_MAX, EXTENT_START_MAX};
    for (int32_t i = 0; i < f->count; ++i) {
        const keypoint* kp = f->keypoints[i];
        if (kp->x < b.min_x) b.min_x = kp->x;
        if (kp->y < b.min_y) b.min_y = kp->y;
        if (kp->x > b.max_x) b.max_x = kp->x;
        if (kp->y > b.max_y) b.max_y = kp->y;
    }
    return b;
}

/* The cells of one sub-template: each keypoint's cell, dilated by one. */
int32_t sub_template_cells(const feature_record* f) {
    const bounds b = keypoint_bounds(f);
    // Both ends are counted. Keypoints spanning x 10 to 21 give (21 − 10) / 4 + 1 = 3 columns, and
    // a keypoint at x 21 lands in column (21 − 10) / 4 = 2, the last one.
    const int32_t gw = (b.max_x - b.min_x) / AREA_CELL + 1;
    const int32_t gh = (b.max_y - b.min_y) / AREA_CELL + 1;
    if (gw <= 0 || gh <= 0) return 0;
    row_image grid = image_alloc_zeroed(gw, gh);
    if (grid == nullptr) return 0;
    // Several keypoints in one cell mark it only once, so the count measures covered area, not the
    // number of keypoints.
    for (int32_t i = 0; i < f->count; ++i)
        grid[(f->keypoints[i]->y - b.min_y) / AREA_CELL][(f->keypoints[i]->x - b.min_x) / AREA_CELL] = CELL_COVERED;
    dilate_value(grid, gw, gh, CELL_COVERED);
    int32_t cells = 0;
    // Reads the grid as one run of gw · gh bytes from its first row. This comes after the
    // dilation, so the neighbours of marked cells are counted too.
    for (int32_t c = 0; c < gw * gh; ++c)
        if (grid[0][c] == CELL_COVERED) ++cells;
    algo_free(grid);
    return cells;
}

}  // namespace

int32_t template_area_cells(const enroll_template* enrolled) {
    int32_t cells = 0;
    // Null slots are skipped. Area that two sub-templates share is counted once in each of them.
    for (int32_t s = 0; s < enrolled->count; ++s)
        if (enrolled->sub_templates[s] != nullptr) cells += sub_template_cells(enrolled->sub_templates[s]);
    return cells;
}

void feature_extent(const feature_record* feature, int32_t* width, int32_t* height) {
    const bounds b = keypoint_bounds(feature);
    *width = b.max_x - b.min_x;
    *height = b.max_y - b.min_y;
}

void verify_overlap_with_previous(const feature_record* previous, feature_record* feature, const int32_t* params,
                                  int32_t* share) {
    if (previous == nullptr || feature == nullptr || params == nullptr || share == nullptr) return;
    const int32_t tolerance = params[PARAM_OVERLAP_TOLERANCE];
    // The descriptor length compared follows the feature's ring count: one ring or fewer compares
    // 3 words, two rings 6, and three or more 8.
    const int32_t words = feature->rings <= 1   ? OVERLAP_WORDS_ONE_RING
                          : feature->rings == 2 ? OVERLAP_WORDS_TWO_RINGS
                                                : OVERLAP_WORDS_THREE_RINGS;
    // repeated counts every pair that passes. share is in 128ths of the feature's keypoint count:
    // 10 pairs over 40 keypoints give 10 · 128 / 40 = 32, and an empty feature gives 0.
    int32_t repeated = 0;
    for (int32_t i = 0; i < previous->count; ++i) {
        const keypoint* p = previous->keypoints[i];
        if (!keypoint_live(p)) continue;
        for (int32_t j = 0; j < feature->count; ++j) {
            keypoint* q = feature->keypoints[j];
            if (!keypoint_live(q) || q->flag != p->flag) continue;
            // A pair must agree in flag and lie within the tolerance on each axis separately,
            // which is a square window, before the descriptors are compared.
            if (std::abs(p->x - q->x) > tolerance || std::abs(p->y - q->y) > tolerance) continue;
            if (static_cast<int32_t>(hamming_distance(p, q, words)) > params[PARAM_HAMMING_LIMIT]) continue;
            // The keypoint of the newer feature is the one marked deleted, so the feature loses
            // the keypoints it repeats; previous is left as it was.
            q->angle = KEYPOINT_DELETED;
            ++repeated;
        }
    }
    *share = feature->count > 0 ? repeated * OVERLAP_SHARE_ONE / feature->count : 0;
}
