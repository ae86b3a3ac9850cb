/*
 * Stateless integer operations on 8-bit images for the sensor driver and its
 * finger-presence metrics: contrast stretching about the Otsu threshold,
 * directional repair of bad pixels, region mean, 3 × 3 median, the Otsu
 * family, area resampling, brightness offsets and percentile shifts.
 *
 * Images are width × height bytes, row-major, width bytes a row; every
 * operation works in place unless it says otherwise. No floating point, no
 * state, no sensor access.
 */
#ifndef YV_SENSOR_IMAGE_HELPERS_H
#define YV_SENSOR_IMAGE_HELPERS_H

#include <cstddef>
#include <cstdint>

/* Arctangent table: entry i (0..128) is the nearest integer to
 * atan(i / 128) · 960 / π, so 960 units make 180 degrees. */
constexpr uint32_t ATAN_TABLE_SIZE = 129;
extern const uint8_t ATAN_TABLE[ATAN_TABLE_SIZE];

/* Orientations run 0..119 in 1.5-degree steps; this marks "none". */
constexpr uint8_t NO_ORIENTATION = 255;

/* Bad-pixel mask bytes: bit 0 asks for repair, a repaired pixel becomes 2. */
constexpr uint8_t MASK_BAD = 0x01;
constexpr uint8_t MASK_REPAIRED = 2;

/* Pixels from this level up are left out of the unsaturated Otsu split. */
constexpr uint8_t OTSU_SATURATED = 240;

/* Directions of the neighbour weight table (0 = along a row). */
constexpr int32_t DIRECTION_COUNT = 8;

/* Window of the orientation estimate used by the repair. */
constexpr int32_t REPAIR_ORIENTATION_WINDOW = 16;

/* Pulls the Otsu threshold to about `target` while white stays white. */
void contrast_stretch(uint8_t* image, uint32_t width, uint32_t height, uint8_t target);

/* Repairs the pixels whose mask bit 0 is set by interpolating along the local
 * ridge orientation. Answers the pixels left unrepaired in the last pass, or
 * -1 for a negative pass count or an absent image or mask. */
int32_t repair_bad_pixels(uint8_t* image, int32_t width, int32_t height, uint8_t* mask,
                          int32_t passes);

/* Ridge orientation 0..119 at (x, y) from the Prewitt gradients of a
 * window × window neighbourhood, leaving out points near masked pixels;
 * NO_ORIENTATION when no point is usable. */
uint8_t local_orientation(const uint8_t* image, const uint8_t* mask, int32_t x, int32_t y,
                          int32_t width, int32_t height, int32_t window);

/* Orientation 0..119 of the doubled-angle vector (dx, dy). */
int32_t orientation_angle(int32_t dx, int32_t dy);

/* Weighted mean of the usable neighbours of (x, y) in one of the eight
 * directions; -1 when none carries weight or the direction is not 0..7. */
int32_t directional_interpolate(const uint8_t* image, const uint8_t* mask, int32_t width,
                                int32_t height, int32_t x, int32_t y, int32_t direction);

/* Mean of width × height pixels whose rows lie stride bytes apart. */
uint32_t region_mean(const uint8_t* image, uint32_t width, uint32_t height, uint32_t stride);

/* 3 × 3 median of every inner pixel; the border keeps its values. Leaves the
 * image unchanged when its three-row work ring cannot be had. Answers 0. */
int32_t median_filter_3x3(uint8_t* image, uint32_t width, uint32_t height);

/* Adds the count of each level among `count` pixels to `histogram`. */
void add_to_histogram(const uint8_t* pixels, size_t count, uint32_t histogram[256]);
/* otsu_class_means of the pixels counted in a histogram. */
uint8_t otsu_class_means_of_histogram(const uint32_t histogram[256], uint8_t* upper, uint8_t* lower);
/* The highest level L such that at least count / k of the counted pixels
 * lie at L or above (0 when none is). */
int32_t percentile_level_of(const uint32_t histogram[256], uint32_t count, int32_t k);

/* Otsu threshold of the pixels below OTSU_SATURATED. */
uint8_t otsu_threshold(const uint8_t* image, uint32_t width, uint32_t height);
/* Otsu threshold over every pixel, with the class means at it. */
uint8_t otsu_class_means(const uint8_t* image, uint32_t width, uint32_t height, uint8_t* upper,
                         uint8_t* lower);
/* The same over the pixels below OTSU_SATURATED. */
uint8_t otsu_class_means_unsaturated(const uint8_t* image, uint32_t width, uint32_t height,
                                     uint8_t* upper, uint8_t* lower);
/* Upper minus lower class mean (modulo 256), pixels below OTSU_SATURATED. */
uint8_t otsu_contrast(const uint8_t* image, uint32_t width, uint32_t height);

/* Area resampling from wi × hi to wo × ho in place; the buffer must hold the
 * larger of the two. Unchanged when the work image cannot be had (or the
 * sizes give no spans): the answer is then false, and a caller that sized
 * its buffer for the output must not read past the input's bytes. */
bool resample_area(uint8_t* image, uint32_t wi, uint32_t hi, uint32_t wo, uint32_t ho);
/* The same resampling of a wi × hi image into `columns`, stored by columns
 * (output pixel (row j, column i) at columns[i · ho + j]: the form in which
 * the metrics take it), with `work` of resample_columns_work bytes beside
 * it. The image is only read. False when the sizes give no spans. */
size_t resample_columns_work(uint32_t wi, uint32_t hi, uint32_t wo, uint32_t ho);
bool resample_columns(const uint8_t* image, uint32_t wi, uint32_t hi, uint32_t wo, uint32_t ho, uint8_t* columns,
                      uint8_t* work);

/* Every pixel raised by offset, clamped to 0..255. */
void add_offset(uint8_t* image, uint32_t width, uint32_t height, int32_t offset);

/* Brings the brightest 1/k of the pixels to white: every pixel is raised by
 * 255 - L, L the level at which that fraction is reached. */
void shift_to_percentile(uint8_t* image, uint32_t width, uint32_t height, int32_t k);
/* The same, raising only the pixels at L or above. */
void shift_upper_to_percentile(uint8_t* image, uint32_t width, uint32_t height, int32_t k);

#endif
