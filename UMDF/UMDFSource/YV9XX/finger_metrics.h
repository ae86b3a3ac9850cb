/*
 * Finger-presence metrics: the integer image measures from which the capture
 * code decides whether a finger touches the sensor, lies still and has left.
 *
 *  - the ridge level (0..12): how many of twelve row and column probes see a
 *    ridge pattern;
 *  - the finger coverage percentage (0..100): the share of finger pixels
 *    after thresholding and growth of dark regions;
 *  - the block quality (0..256): the share of 16 × 16 blocks whose
 *    neighbourhood shows a coherent ridge orientation, with counts of the
 *    finger-covered corner and border blocks;
 *  - the operations under them: clipped box means, local contrast
 *    normalisation, the block orientation and coherence field, the block
 *    vote and the row-pointer image.
 *
 * Images have the finger dark and the background bright (the capture code
 * inverts raw frames first). Pure functions: no globals, no logging, no
 * floating point; work buffers come from the heap and go back wiped before
 * return.
 */
#ifndef YV_SENSOR_FINGER_METRICS_H
#define YV_SENSOR_FINGER_METRICS_H

#include <cstdint>

/* Side of a block of the orientation field. */
constexpr int32_t BLOCK_SIZE = 16;
/* Band of the ridge-level probes, box-mean radius, normalisation radius,
 * gradient energy threshold, coherence threshold of the vote and the
 * percentile fraction of the edge-block counts. */
constexpr int32_t RIDGE_BAND = 5;
constexpr int32_t BOX_MEAN_RADIUS = 4;
constexpr int32_t NORMALIZE_RADIUS = 64;
constexpr uint8_t ENERGY_THRESHOLD = 50;
constexpr uint8_t COHERENCE_THRESHOLD = 80;
constexpr int32_t PERCENTILE_FRACTION = 8;
/* A whole image at this mean or brighter holds no finger. */
constexpr uint32_t BLANK_IMAGE_MEAN = 245;
/* Block qualities run 0..BLOCK_QUALITY_FULL. */
constexpr int32_t BLOCK_QUALITY_FULL = 256;

/* Output modes of the block-quality functions. */
constexpr int32_t BLOCK_OUTPUT_NONE = 0;
constexpr int32_t BLOCK_OUTPUT_COHERENCE = 3; /* coherence map over the image's first bytes */

/* The frame that get_finger_quality resamples before measuring. */
constexpr uint32_t QUALITY_WIDTH = 112;
constexpr uint32_t QUALITY_HEIGHT = 80;

/* Answers of finger_coverage_percent besides 0..100. */
constexpr int32_t COVERAGE_BAD_ARGUMENT = -1;
constexpr int32_t COVERAGE_NO_THRESHOLD = -2;
constexpr int32_t COVERAGE_NO_MEMORY = -3;

/* Ridge level 0..12; `percentage` (may be null) first receives
 * finger_coverage_percent of the same image. */
int32_t finger_level(const uint8_t* image, int32_t w, int32_t h, int32_t* percentage);
int32_t ridge_level(const uint8_t* image, int32_t w, int32_t h, int32_t n);
/* 1 when at least n / 2 lines of the band centred at `centre` hold five
 * ridge transitions of more than t; 0 otherwise or when the band does not
 * fit. */
int32_t has_horizontal_ridges(const uint8_t* image, int32_t w, int32_t h, int32_t centre,
                              int32_t n, int32_t t);
int32_t has_vertical_ridges(const uint8_t* image, int32_t w, int32_t h, int32_t centre, int32_t n,
                            int32_t t);
int32_t finger_coverage_percent(const uint8_t* image, int32_t w, int32_t h);
void darken_below(uint8_t* image, int32_t w, int32_t h, uint8_t threshold, uint8_t amount);
void grow_dark_regions(uint8_t* image, int32_t w, int32_t h, uint8_t threshold, uint8_t amount);

/* Block quality of a 70 × 57 frame resampled to 112 × 80, with the corner
 * and border counts and the resampled mean (each output may be null). */
int32_t get_finger_quality(const uint8_t* frame, int32_t* corner, int32_t* cover,
                           int32_t* intensity);
int32_t block_quality(uint8_t* image, int32_t w, int32_t h, int32_t output_mode);
int32_t block_quality_with_cover(uint8_t* image, int32_t w, int32_t h, int32_t* corner,
                                 int32_t* cover, int32_t output_mode);

/* The measurements of the capture code on a frame_w × frame_h frame
 * resampled to w × h (h a whole number of lane groups), without the
 * resampled image ever leaving the pipeline: */
/* block_quality_with_cover (output mode 0) of the resampled frame, and its
 * region mean in `intensity`; every output 0 without memory. */
int32_t frame_quality(const uint8_t* frame, uint32_t frame_w, uint32_t frame_h, int32_t w, int32_t h,
                      int32_t* corner, int32_t* cover, int32_t* intensity);
/* The ridge coherence of each block of the resampled frame, row-major
 * ((w / 16) × (h / 16) bytes), before any neighbourhood vote: 0 where the
 * block's gradient energy stays below the floor, and everywhere on a blank
 * frame. False (the map all 0) without memory. */
bool frame_coherence_map(const uint8_t* frame, uint32_t frame_w, uint32_t frame_h, int32_t w, int32_t h,
                         uint8_t* map);
/* The bytes that block_quality in output mode 3 leaves at the map places of
 * the four corner blocks (top left, top right, bottom left, bottom right):
 * their coherences, or on a blank image the resampled pixels there. False
 * without memory. */
bool frame_corner_coherence(const uint8_t* frame, uint32_t frame_w, uint32_t frame_h, int32_t w, int32_t h,
                            uint8_t corners[4]);

/* The blocks of a 70 × 57 frame resampled to 112 × 80 whose own ridge
 * orientation is coherent (above COHERENCE_THRESHOLD), each judged alone:
 * where get_finger_quality asks for a finger over most of the frame, these
 * show a part of one. False (count 0) without memory. */
bool get_coherent_blocks(const uint8_t* frame, int32_t* count);

/* Row-pointer image: h row pointers followed by the h rows of w bytes, one
 * allocation (released with free_2d). Contents not initialised; null when
 * memory is exhausted. */
uint8_t** alloc_2d(int32_t width, int32_t height);
/* Wipes and frees a row-pointer image of that size; null is allowed. */
void free_2d(uint8_t** rows, int32_t width, int32_t height);
void box_mean_3x3(int32_t w, int32_t h, uint8_t** image);
void box_mean(int32_t w, int32_t h, uint8_t** image, int32_t r);
void local_normalize(int32_t w, int32_t h, uint8_t** a, uint8_t** m, int32_t radius);
void block_orientation_field(int32_t w, int32_t h, uint8_t** a, int32_t bw, int32_t bh,
                             uint8_t** orientation, uint8_t** coherence, uint8_t energy);
int32_t block_orientation_angle(int32_t dx, int32_t dy);
int32_t vote_blocks(int32_t bw, int32_t bh, uint8_t** orientation, uint8_t** coherence,
                    uint8_t threshold);

/* The nearest integer to √v, for 0 ≤ v < 65025. */
uint32_t nearest_sqrt(uint32_t v);

#endif
