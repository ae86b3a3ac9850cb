/*
 * The matcher: how well one feature agrees with another, and with an
 * enrolled template.
 *
 * Keypoints are paired by the Hamming distance of their descriptors with a
 * ratio test; the pairs are verified geometrically (a voted rotation, then a
 * voted translation, outliers dropped), the probe is brought into the
 * reference's frame, further pairs are found (from the probe's attached
 * image, or among spatial neighbours), and the pairs become an integer score.
 *
 * Fine mode compares whole descriptors and scores 128 − distance a pair;
 * coarse mode (template against template) skips every fourth reference
 * keypoint, compares one or two descriptor words and scores four times
 * 32 − distance. Everything is integer: Q16 sine and cosine, Q10 positions
 * while rotating, population counts for distances.
 *
 * The matcher keeps no state. A probe handed to match_features is rotated
 * and translated in place, so callers pass a copy (or save and restore it).
 */
#ifndef YV_ALGORITHM_MATCHING_H
#define YV_ALGORITHM_MATCHING_H

#include <cstdint>

#include "algorithm/int_image.h"
#include "algorithm/record_types.h"

/* Bit 15 of a pair's distance marks an outlier during geometric verification. */
constexpr uint32_t PAIR_OUTLIER = 0x8000;
/* Start value of the best and second-best distance: above any distance of
 * three rings of 162 bits. */
constexpr uint32_t DISTANCE_NONE = 488;
constexpr int32_t FINE_PAIR_BASE = 128;
constexpr int32_t COARSE_PAIR_BASE = 32;
constexpr int32_t COARSE_PAIR_FACTOR = 4;
constexpr int32_t COARSE_SKIP_EVERY = 4;       /* coarse mode skips reference indices 0, 4, 8, ... */
constexpr int32_t NEIGHBOUR_RADIUS_SQUARED = 9;
constexpr int32_t NEIGHBOUR_FLAG_PENALTY = 2;
constexpr uint32_t NEIGHBOUR_DISTANCE_PENALISED = 256; /* neighbours farther apart lower the base */
constexpr int8_t LIFE_SWIPE_TEMPLATE = -5;             /* 0xFB: every keypoint of a swipe template */
constexpr int8_t LIFE_MAX = 127;

/* The three images of a probe's attached image: Q13 intensity and its first
 * derivatives along x and y. A holder starts empty (all null). */
struct descriptor_images {
    int_image* intensity;
    int_image* dx;
    int_image* dy;
};

/* Descriptor distances use the population count instruction: every
 * processor that runs the enclave has it, but the build's baseline
 * instruction set does not name it. */
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ALGO_POPCNT_TARGET __attribute__((target("popcnt")))
#else
#define ALGO_POPCNT_TARGET
#endif

/* The Hamming distance of two keypoints' descriptors over their first words. */
uint32_t hamming_distance(const keypoint* a, const keypoint* b, int32_t words);
/* |a − b| of two angles, replaced by 360 minus it when above 180. */
int32_t circular_angle_difference(int32_t a, int32_t b);
/* The position of a keypoint in its feature's keypoint order. */
int32_t keypoint_index(const feature_record* feature, const keypoint* kp);
/* The position of kp among the feature's keypoints, or -1 when it is not
 * one of them (compared as addresses: kp may belong to another record). */
inline int32_t keypoint_index_within(const feature_record* feature, const keypoint* kp) {
    if (feature->count <= 0) return -1;
    const uintptr_t first = reinterpret_cast<uintptr_t>(feature->keypoints[0]);
    const uintptr_t at = reinterpret_cast<uintptr_t>(kp);
    if (at < first || (at - first) % sizeof(keypoint) != 0) return -1;
    const uintptr_t i = (at - first) / sizeof(keypoint);
    return i < static_cast<uintptr_t>(feature->count) ? static_cast<int32_t>(i) : -1;
}

/* ---- Features against features ------------------------------------------- */

/* The score of probe b against reference a (0 or more), or ALGO_ERR_NO_MEMORY
 * when a pair list cannot be allocated. b is rotated and translated in place
 * into a's frame once verification gets that far. result (zeroed or released
 * by the caller, may be null) receives the pairs and the transform;
 * repeat_flags (one byte per keypoint of b, may be null) and images (may be
 * null) as the callers of this file use them. */
int32_t match_features(const feature_record* a, feature_record* b, const int32_t* params, match_result* result,
                       int32_t coarse, uint8_t* repeat_flags, descriptor_images* images);
/* Fine mode without repeat flags, with descriptor images when b has an
 * attached image (made and released here). */
int32_t match_features_fine(const feature_record* a, feature_record* b, const int32_t* params,
                            match_result* result);

/* What pairing found, for each keypoint of one feature, among the keypoints
 * of another: kept by a match so that the match the other way round (the
 * same keypoints, descriptors and flags, the same mode) takes it instead of
 * searching again; descriptor distances are symmetric. By keypoint index:
 * the nearest keypoint of the other feature (-1 for none), its distance and
 * the second-best distance, exact wherever they decide anything. */
struct pairing_memo {
    int32_t* nearest;
    int32_t* d1;
    int32_t* d2;
    int32_t room;      /* entries of the three arrays */
    int32_t count;     /* keypoints noted; -1 while nothing is noted */
    int32_t words;     /* descriptor words the distances cover */
};

/* Three arrays of n entries in one block (count -1); ALGO_ERR_NO_MEMORY
 * leaves the memo empty. */
int32_t pairing_memo_init(pairing_memo* memo, int32_t n);
void pairing_memo_release(pairing_memo* memo);
/* match_features_fine that also notes in `note` (room for b's count) what
 * pairing b's keypoints against a's would find; an empty match notes
 * nothing (count -1). */
int32_t match_features_fine_noting(const feature_record* a, feature_record* b, const int32_t* params,
                                   match_result* result, pairing_memo* note);
/* match_features_fine taking a's nearest keypoints among b's from a note of
 * the match the other way round (b's keypoints as a then), instead of
 * searching; a note that does not fit a (another count or other descriptor
 * words) is not used. */
int32_t match_features_fine_given(const feature_record* a, feature_record* b, const int32_t* params,
                                  match_result* result, const pairing_memo* given);

/* The pairing step of match_features on its own (for tests of the
 * descriptor search): the considered keypoints of a offer their nearest
 * probe keypoints to primary, and to secondary when it is given (both made
 * by the caller with match_result_init for min(a, b) pairs). 0, or
 * ALGO_ERR_NO_MEMORY when its work memory cannot be had. */
int32_t match_pair_keypoints(const feature_record* a, const feature_record* b, const int32_t* params, int32_t coarse,
                             match_result* primary, match_result* secondary);

/* ---- Features against templates ------------------------------------------ */

/* The total score of a probe against every sub-template, or ALGO_ERR_NO_MEMORY
 * when the repeat flags cannot be had. result (made for the template's
 * sub-template count, may be null) receives per matched sub-template its
 * pairs and the aligned probe copy, the matched pairs and the coverage. In
 * fine mode the lives of the matched template keypoints grow by one. The
 * probe is not modified. */
int32_t match_feature_template(enroll_template* enrolled, const feature_record* probe,
                               template_match_result* result, const int32_t* params, int32_t coarse);
/* The sum over the probe template's sub-templates of their coarse totals
 * against the reference template. */
int32_t match_templates(const enroll_template* reference, const enroll_template* probe,
                        template_match_result* result, const int32_t* params);
/* Percentage of the feature's covered grid cells that its repeat-flagged
 * keypoints cover. */
int32_t match_coverage(const feature_record* feature, const uint8_t* repeat_flags);
/* Raises the life of both keypoints of every pair by one, up to 127. */
void match_result_bump_life(match_result* result);

/* ---- Pair lists ------------------------------------------------------------ */

/* Puts (a, b, distance) into the list: nothing when b is already paired at a
 * distance at most this one, the reference side and distance replaced when
 * b is paired at a larger one, else appended. */
void match_list_add(match_result* list, keypoint* a, keypoint* b, uint32_t distance);
/* Appends a pair (nothing when the list is full). */
void match_list_append(match_result* list, keypoint* a, keypoint* b, uint32_t distance);
/* Drops the pairs marked as outliers, keeping the order of the rest. */
void match_list_compact(match_result* list);
/* Index of the pair whose probe (reference) side is kp, or -1. */
int32_t match_list_find_probe(const match_result* list, const keypoint* kp);
int32_t match_list_find_reference(const match_result* list, const keypoint* kp);

/* ---- Geometric verification ------------------------------------------------ */

/* The rotation voted by the pairs' angle differences in a window of
 * params[19] degrees, weights (128 − distance) / 16 + 1. */
int32_t vote_rotation(const match_result* list, int32_t window);
/* Marks every pair whose angle difference lies farther than the window from
 * the voted rotation, stores the rotation, answers the unmarked count. */
int32_t filter_rotation_outliers(match_result* list, int32_t window);
enum vote_axis : int32_t { VOTE_AXIS_X = 0, VOTE_AXIS_Y = 1 };
/* The translation voted by the unmarked pairs' offsets (b − a) on one axis
 * in a window of the given width; 0 when there is no weight or no memory. */
int32_t vote_translation(const match_result* list, vote_axis axis, int32_t window);

/* ---- Moving features -------------------------------------------------------- */

/* Rotates the keypoints by θ degrees into the box of the image rotated by
 * 360 − θ, in Q10 fixed point; angles turn with them. */
void feature_rotate(feature_record* feature, int32_t theta);
/* The same in Q16 about the image centre (used to align stored images). */
void feature_rotate_pixels(feature_record* feature, int32_t theta);
/* Every keypoint's x −= dx and y −= dy. */
void feature_translate(feature_record* feature, int32_t dx, int32_t dy);
/* The inverse of feature_rotate (θ, width, height) followed by
 * feature_translate (dx, dy): where (px, py) lay before. */
void aligned_to_source_point(int32_t px, int32_t py, int32_t dx, int32_t dy, int32_t theta, int32_t width,
                             int32_t height, int32_t* sx, int32_t* sy);
/* The live keypoint of the feature nearest to kp within the squared radius
 * (on a tie the smaller angle difference, then the later one), or null;
 * *distance_out (may be null) receives the squared distance found (the
 * radius when none). */
keypoint* nearest_keypoint(const feature_record* feature, const keypoint* kp, int32_t radius_squared,
                           int32_t* distance_out);

/* ---- Searching by place ----------------------------------------------------- */

/* The keypoints of a feature listed cell by cell, on a grid of square cells
 * taken row by row, so that a search within a box visits only the cells the
 * box overlaps instead of every keypoint. Cells are as small as keeps their
 * number near the keypoints' (a power of two pixels on a side). The searches answer
 * exactly what searches over the whole feature answer, as long as every
 * keypoint that changes place is moved in the grid. Features spread over too
 * many cells (or a keypoint moved off the grid) are not indexed: rows is 0
 * and the callers search every keypoint. */
struct keypoint_grid {
    const feature_record* feature;
    int32_t* order;       /* keypoint indices, cell by cell */
    int32_t* place;       /* by keypoint index: its place in order, -1 when not indexed */
    int32_t* cell_start;  /* cells + 1 entries: where each cell begins in order */
    int32_t first_x;
    int32_t first_y;
    int32_t cell_shift;   /* a cell is 2^cell_shift pixels on a side */
    int32_t columns;      /* cells in a row of the grid */
    int32_t rows;         /* rows of cells; 0: no index */
    bool live_only;       /* only the live keypoints are indexed */
};

/* The cells a box overlaps, clamped to the grid (no row when it misses). */
struct keypoint_grid_box {
    int32_t first_row;
    int32_t last_row;
    int32_t first_column;
    int32_t last_column;
};

/* Plans the grid of the feature's keypoints (the live ones only, or all)
 * and answers the int32 room it takes, 0 when the feature is not to be
 * indexed. */
uint32_t keypoint_grid_plan(keypoint_grid* grid, const feature_record* feature, bool live_only);
/* Builds the planned grid into room (null: no index). */
void keypoint_grid_build(keypoint_grid* grid, int32_t* room);
/* The cells overlapping x0 .. x1 × y0 .. y1. */
keypoint_grid_box keypoint_grid_box_of(const keypoint_grid* grid, int64_t x0, int64_t y0, int64_t x1, int64_t y1);
/* The places in order of the keypoints in one row of cells of the box:
 * begin .. end - 1. */
struct keypoint_grid_span {
    int32_t begin;
    int32_t end;
};
keypoint_grid_span keypoint_grid_row_span(const keypoint_grid* grid, const keypoint_grid_box& box, int32_t row);
/* Moves keypoint `index` from (old_x, old_y) to the place it holds now. */
void keypoint_grid_move(keypoint_grid* grid, int32_t index, int32_t old_x, int32_t old_y);
/* nearest_keypoint: the same keypoint and the same distance; over the grid
 * when there is one (every live keypoint must be in it). */
keypoint* nearest_keypoint_in_grid(const keypoint_grid* grid, const keypoint* kp, int32_t radius_squared,
                                   int32_t* distance_out);

/* ---- Pairs from the probe's image -------------------------------------------- */

/* Fills an empty holder from 8-bit pixels: the Q13 image and, by params[10],
 * its derivatives (differences or Sobel; zero otherwise). ALGO_ERR_NO_MEMORY
 * leaves it empty. */
int32_t prepare_descriptor_images(descriptor_images* holder, const uint8_t* pixels, int32_t width, int32_t height,
                                  const int32_t* params);
/* Releases the three images and empties the holder. */
void descriptor_images_release(descriptor_images* holder);
/* Further pairs for the reference keypoints that found none: a near probe
 * keypoint, or a spare probe keypoint described afresh at the reference
 * keypoint's place in the probe's image. Always 0. */
int32_t extend_matches_from_image(const feature_record* a, feature_record* b, const descriptor_images* images,
                                  match_result* list, int32_t second_limit, int32_t words,
                                  const uint8_t* repeat_flags, const int32_t* params);
/* The first live, unflagged, unpaired keypoint of b with the smallest
 * strength below 8192, or null. */
keypoint* weakest_unpaired_keypoint(const feature_record* b, const match_result* list,
                                    const uint8_t* repeat_flags);

#endif
