/*
 * The image-quality classifier: what kind of image a capture holds, as a
 * class 0 to 5 (the device accepts only class 3).
 *
 * The capture is scaled to the classifier size of the sensor type and its
 * contrast stretched about its Otsu threshold; eight integer features are
 * measured over 16 × 16 blocks (block quality from the ridge orientation
 * field, dark and bright block shares, amplitude, orientation concentration,
 * coherence, coherent corners, mean grey); fifteen pairwise linear decision
 * functions vote between the six classes, and fixed rules on the same
 * features correct the winner.
 *
 * The classifier keeps its own copies of the block orientation field, the
 * block vote and the box means of the sensor driver (the library calls
 * nothing outside itself). Everything is integer arithmetic on heap buffers
 * released before a call returns; any allocation that fails makes the check
 * answer -1 (or -1009 for the adapter's working images).
 */
#ifndef YV_ALGORITHM_QUALITY_CLASSIFIER_H
#define YV_ALGORITHM_QUALITY_CLASSIFIER_H

#include <cstdint>

#include "algorithm/row_image.h"

constexpr int32_t QUALITY_CLASS_ACCEPTED = 3;
constexpr int32_t QUALITY_ERR_NO_MEMORY = -1;
constexpr int32_t QUALITY_ERR_NO_CONTRAST = -2;
constexpr int32_t QUALITY_ERR_WORK_IMAGE = -1009;

constexpr int32_t QUALITY_FEATURES = 8;
constexpr int32_t QUALITY_CLASSES = 6;
constexpr int32_t QUALITY_PAIRS = QUALITY_CLASSES * (QUALITY_CLASSES - 1) / 2;
constexpr int32_t QUALITY_BLOCK = 16;
constexpr int32_t ORIENTATION_STEPS = 120;       /* 1.5-degree steps of a block orientation */
constexpr uint8_t ORIENTATION_BAD_BLOCK = 255;
constexpr int32_t QUALITY_ATAN_TABLE_SIZE = 129;

/* The arctangent table of the block orientation: entry i = the nearest
 * integer to atan(i / 128) · 960 / π, 0 .. 240. */
extern const uint8_t quality_atan_table[QUALITY_ATAN_TABLE_SIZE];

/* The linear classifier: per pair (i, j) of classes, in the order (0,1),
 * (0,2), ..., (4,5), a row of weights on the shifted features and a bias. */
struct svm_context {
    uint32_t feature_count;
    uint32_t class_count;
    int32_t* decision_values;   /* one per pair; owned */
    uint32_t pair_count;
    int32_t* features;          /* owned */
    int32_t* shifts;            /* owned: left shift when positive, right when negative */
    const int32_t* weights;     /* pair_count rows × feature_count columns; constant data */
    const int32_t* biases;      /* constant data */
};

/* ---- The device's entry ----------------------------------------------------- */

/* The class of a w × h capture (the device passes 70 × 57 and type 7); amp
 * and score receive the amplitude and block quality features. */
int32_t count_image_type_identifier(const uint8_t* pixels, int32_t w, int32_t h, uint32_t* amp, uint32_t* score,
                                    uint32_t sensor_type);

/* The tables of a sensor type; every type without tables of its own gets
 * type 5's. */
void quality_tables_for(uint32_t sensor_type, const int32_t** weights, const int32_t** biases);

/* ---- Classification ----------------------------------------------------------- */

/* The class of w × h pixels; amp and score (each may be null) receive f3 and
 * f0; weights and biases (each may be null: type 5's) the tables. Class 0 to
 * 5, QUALITY_ERR_NO_MEMORY or QUALITY_ERR_NO_CONTRAST. */
int32_t quality_classify_image(const uint8_t* pixels, int32_t w, int32_t h, uint32_t* amp, uint32_t* score,
                               const int32_t* weights, const int32_t* biases);
/* Maps the lower Otsu class mean to about low and the upper to about
 * low + range; 1 done, 0 refused (image unchanged). */
int32_t quality_contrast_stretch(uint8_t* pixels, int32_t w, int32_t h, uint8_t range, uint8_t low, int32_t exclusion);
/* The Otsu threshold and the class means (pixels of 240 and above left out
 * when exclusion is 1 or more); 0 and zero means when none is found. */
int32_t quality_otsu_means(const uint8_t* pixels, int32_t w, int32_t h, uint8_t* upper, uint8_t* lower,
                           int32_t exclusion);
int32_t quality_otsu_threshold(const uint8_t* pixels, int32_t w, int32_t h);

/* ---- Block features ------------------------------------------------------------- */

/* f0 (the block quality 0 .. 256) as the answer, f1 .. f6 into the outputs
 * that are given; QUALITY_ERR_NO_MEMORY when a work image cannot be had. */
int32_t quality_block_features(const uint8_t* pixels, int32_t w, int32_t h, int32_t* f1, int32_t* f2, int32_t* f3,
                               int32_t* f4, int32_t* f5, int32_t* f6);
/* Shares in percent of the n × n blocks (at a step) that are dark or bright
 * about the Otsu threshold; nothing written when no block fits. */
void block_dark_bright_shares(const row_image image, int32_t w, int32_t h, int32_t* dark, int32_t* bright, int32_t n,
                              int32_t step);
/* In place: the clipped 3 × 3 mean, a full window's sum S giving
 * (S >> 3) − (S >> 6) + (S >> 10). 0, or QUALITY_ERR_NO_MEMORY (image
 * unchanged). */
int32_t quality_box_mean_3x3(int32_t w, int32_t h, row_image image);
/* In place: the clipped (2r + 1)² mean. */
int32_t quality_box_mean(int32_t w, int32_t h, row_image image, int32_t r);
/* m := each pixel of a stretched between μ ∓ D (μ from m, D the mean
 * absolute deviation of radius R); flat pixels (range at most g) take the
 * mean output of their grey level. range receives hi − lo per pixel. */
int32_t quality_local_normalize(int32_t w, int32_t h, const row_image a, row_image m, int32_t R, uint8_t g,
                                row_image range);
/* Orientation (0 .. 119) and coherence (0 .. 255) of each 16 × 16 block from
 * the gradient moments of its 3 × 3 block neighbourhood. */
void quality_orientation_field(int32_t w, int32_t h, const row_image a, int32_t bw, int32_t bh, row_image orientation,
                               row_image coherence, uint8_t energy_threshold);
int32_t quality_orientation_angle(int32_t dx, int32_t dy);
/* Marks (255) and counts the blocks whose neighbourhood is mostly incoherent. */
int32_t quality_vote_blocks(int32_t bw, int32_t bh, row_image orientation, const row_image coherence,
                            uint8_t threshold);
/* The mean over the blocks whose map value is not 255 of the range map's
 * block sums; 0 when there is no such block. */
int32_t block_amplitude(const row_image range, int32_t w, int32_t h, const row_image map);
/* The largest sum of k consecutive bins of a circular 120-bin histogram. */
uint32_t orientation_peak_window(const uint32_t histogram[ORIENTATION_STEPS], int32_t k);
void quality_block_grid(int32_t w, int32_t h, int32_t* bw, int32_t* bh);

/* ---- Memory ----------------------------------------------------------------------- */

/* A zeroed row-pointer buffer: height pointers, then the rows. */
row_image quality_alloc_2d(int32_t width, int32_t height);
row_image quality_alloc_2d_elems(int32_t width, int32_t height, int32_t element_size);
void* quality_malloc(uint32_t size);
void* quality_calloc(uint32_t count, uint32_t size);

/* ---- The classifier --------------------------------------------------------------- */

svm_context* svm_context_create(uint32_t feature_count, uint32_t class_count);
void svm_context_free(svm_context* context);
int32_t svm_dot(const int32_t* weights, const int32_t* values, int32_t n);
/* Stores the decision values and answers the class with the most votes
 * (the lowest of equals). */
int32_t svm_classify(svm_context* context);
/* The class after the correction rules of the voted class. */
int32_t refine_quality_class(int32_t quality_class, const svm_context* context);

#endif
