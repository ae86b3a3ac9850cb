/*
 * The enrolment engine: the features of a finger's enrolment touches become
 * an enrolled template of at most 40 sub-templates, and enrolled templates
 * grow during verification.
 *
 * Phase 1: each image is stored and linked pairwise to every stored image by
 * a fine match. Once more than params[27] images are stored, the linked
 * images are clustered into sub-templates: each cluster aligns the images
 * linked to a seed image onto it and merges their keypoints. Phase 2: every
 * further image is matched against the template and merged into the
 * sub-templates it matched, or added as a sub-template of its own.
 * Finishing sets the keypoints' life bytes and prunes the template to the
 * record size limit params[34]. update_template grows a template the same
 * way after a strong verification.
 *
 * Keypoint life (a signed byte) records how often a keypoint was confirmed:
 * life and strength decide which keypoints survive merging and pruning.
 */
#ifndef YV_ALGORITHM_ENROLL_ENGINE_H
#define YV_ALGORITHM_ENROLL_ENGINE_H

#include <cstdint>

#include "algorithm/record_types.h"

/* Results of enroll_add_feature. */
constexpr int32_t ENROLL_ACCEPTED = 0;
constexpr int32_t ENROLL_REDUNDANT = 3;
/* update_template: no sub-template scored high enough to be updated. */
constexpr int32_t ALGO_ERR_NOT_UPDATED = -1003;

/* Cluster marks of the stored images. */
enum cluster_mark : uint8_t { MARK_FREE = 0, MARK_SEED = 1, MARK_MERGED = 2 };

/* Merge modes: 0 clustering (a near keypoint wins), 1 update (life and
 * strength decide). */
enum merge_mode : int32_t { MERGE_CLUSTER = 0, MERGE_UPDATE = 1 };

constexpr int8_t LIFE_INCREMENT_LIMIT = 127;   /* +1 stops here */
constexpr int8_t LIFE_MERGED_LIMIT = 123;      /* +4 is applied only below this */
constexpr int32_t LIFE_MERGED_INCREMENT = 4;
constexpr int32_t FINAL_LIFE_FACTOR = 4;

/* The working state of one enrolment. Matrices are one zeroed block each:
 * row pointers, then the rows. */
struct enroll_working_context {
    int32_t count;                 /* images stored so far: every image handed over in phase 1, redundant
                                    * ones included (also those the interface then refuses) */
    uint32_t capacity;             /* N: params[28] when made */
    int32_t area;                  /* template area in cells at the last measurement */
    int32_t baseline_height;       /* swipe progress baseline */
    uint8_t* marks;                /* N cluster marks */
    uint8_t** links;               /* N × N: pairs (at most 255) of a strong match of image i against j */
    feature_record** images;       /* N stored images */
    int8_t*** pair_lives;          /* N × N: image j's life bytes as link (i, j) left them (inside the
                                    * block of pair record (i, j)) */
    feature_record* previous;      /* the last image that was not redundant */
    enroll_template* building;     /* the template, none until the clustering */
    match_result*** pair_records;  /* N × N: the record of link (i, j), one block with its arrays and
                                    * the pair lives (enroll_keep_link) */
};

/* A zeroed context for params[28] images; none when memory fails. */
enroll_working_context* enroll_context_create(const int32_t* params);
/* Adds one image: ENROLL_ACCEPTED, ENROLL_REDUNDANT (taken all the same), or
 * ALGO_ERR_NO_MEMORY when it cannot be stored. The feature stays the
 * caller's (it is matched and restored; the engine keeps copies). */
int32_t enroll_add_feature(feature_record* feature, enroll_working_context* ctx, const int32_t* params);
/* The final template, or none. Consumes the context in every case. */
enroll_template* enroll_finalize_template(enroll_working_context* ctx, const int32_t* params);
/* Frees the stored images, the pair records, the pair life arrays, the
 * marks and the link matrix (a second call does nothing). */
void enroll_context_release_pairs(enroll_working_context* ctx);
/* Frees the previous image and the context; not the template or the pairs. */
void enroll_context_destroy(enroll_working_context* ctx);

/* ---- Phase 1 ---------------------------------------------------------------- */

/* Links stored image i (reference) to a copy of feature (stored image j). */
void enroll_link_pair(enroll_working_context* ctx, int32_t i, int32_t j, const feature_record* feature,
                      const int32_t* params);
/* Keeps link (i, j): a copy of the pair record (its pairs and transform) and
 * room for `lives` life bytes, in one block that becomes pair record (i, j)
 * (freeing it frees both) and whose life bytes become pair life array
 * (i, j). Answers the life bytes for the caller to fill, or null (nothing
 * kept) when memory fails. */
int8_t* enroll_keep_link(enroll_working_context* ctx, int32_t i, int32_t j, const match_result* record,
                         int32_t lives);
/* 1 when the new feature lies on top of the stored one (a strong match with
 * a small shift and turn), else 0. The new feature is restored afterwards. */
int32_t is_redundant_image(const feature_record* stored, feature_record* feature, const int32_t* params);
/* Fills the template (made for 40, count 0) with clusters of linked images
 * and the unlinked images. */
void enroll_cluster_images(enroll_working_context* ctx, enroll_template* enrolled, const int32_t* params);
/* The stored image with mark `mark` linked to most images of that mark, or
 * -1 when it has fewer than 2 (3 with six or more images stored). */
int32_t pick_cluster_seed(const enroll_working_context* ctx, uint8_t* const* links, uint8_t mark);
/* Aligns and merges every free image linked to the seed into the cluster;
 * answers the grown cluster. */
feature_record* enroll_merge_linked_images(feature_record* cluster, int32_t seed, uint8_t** links,
                                           enroll_working_context* ctx, const int32_t* params);

/* ---- Merging and growth ------------------------------------------------------- */

/* Merges the aligned source into the destination: paired keypoints replace
 * their partner when they are older (or as old and stronger), keypoints near
 * a destination keypoint are dropped or settled by mode; the rest stay in
 * the source. */
void merge_keypoints(feature_record* destination, feature_record* source, const match_result* record,
                     int32_t mode, const int32_t* params);
/* merge_keypoints, then the source's remaining keypoints appended to the
 * destination (at most 4096 in all). Answers the grown destination (the same
 * record when nothing is appended), or none when it cannot be made (the
 * destination then unchanged). */
feature_record* merge_and_append(feature_record* destination, feature_record* source, const match_result* record,
                                 int32_t mode, const int32_t* params);
/* Merges the aligned probe copies into the sub-templates that scored at least
 * 2 × params[30], merges well matched sub-templates into the first strongly
 * matched one, and prunes. 0, ALGO_ERR_NOT_UPDATED, ALGO_ERR_MISSING_ARGUMENT
 * or a template_serialize error. */
int32_t update_template(enroll_template* enrolled, template_match_result* result, const int32_t* params);
/* Appends a copy of the feature (when there is room) and prunes; none when
 * pruning fails (the template is not freed). */
enroll_template* template_add_sub_template(enroll_template* enrolled, const feature_record* feature,
                                           const int32_t* params);
/* Deletes the weakest young keypoints until the 'E' record fits params[34]
 * bytes: 0, or the error of template_serialize. */
int32_t template_prune_to_size(enroll_template* enrolled, const int32_t* params);
/* The smallest strength among the live keypoints, 8192 when there is none. */
uint32_t template_min_strength(const enroll_template* enrolled);

/* ---- Measurements --------------------------------------------------------------- */

/* Sum over the sub-templates of the 4 × 4-pixel cells near their keypoints. */
int32_t template_area_cells(const enroll_template* enrolled);
/* Width and height of the keypoints' bounding box. */
void feature_extent(const feature_record* feature, int32_t* width, int32_t* height);
/* Deletes the keypoints of the feature that repeat a keypoint of the previous
 * one and answers their share in 1/128 through *share. */
void verify_overlap_with_previous(const feature_record* previous, feature_record* feature, const int32_t* params,
                                  int32_t* share);

#endif
