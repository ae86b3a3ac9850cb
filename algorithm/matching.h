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

/* The Hamming distance of two keypoints' descriptors over their first words. */
uint32_t hamming_distance(const keypoint* a, const keypoint* b, int32_t words);
/* |a − b| of two angles, replaced by 360 minus it when above 180. */
int32_t circular_angle_difference(int32_t a, int32_t b);
/* The position of a keypoint in its feature's keypoint order. */
int32_t keypoint_index(const feature_record* feature, const keypoint* kp);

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
