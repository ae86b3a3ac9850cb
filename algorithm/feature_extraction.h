/*
 * Feature extraction: one 8-bit fingerprint image becomes a feature record of
 * keypoints, each with a position, a strength, a polarity, an orientation in
 * whole degrees and a bit-string descriptor.
 *
 * The pipeline is a blob detector on the determinant of the Hessian of a
 * smoothed image, in integer fixed point throughout: preprocessing of the
 * 8-bit image, conversion to Q13, smoothing, first and second derivatives, a
 * 3 × 3 maximum search with a minimum spacing, sub-pixel refinement, a
 * gradient-orientation histogram per keypoint, and a descriptor of pairwise
 * comparisons of cell means on three rotated grids. Every stage is selected
 * and tuned by the parameter block; nothing else is read.
 */
#ifndef YV_ALGORITHM_FEATURE_EXTRACTION_H
#define YV_ALGORITHM_FEATURE_EXTRACTION_H

#include <cstdint>

#include "algorithm/int_image.h"
#include "algorithm/record_types.h"
#include "algorithm/row_image.h"

/* The work context of one extraction. */
struct extract_context {
    int_image* lx;        /* first derivative along x of the smoothed image */
    int_image* ly;        /* first derivative along y */
    int_image* lxx;       /* second derivatives; Lxx and Lyy live until the response is made */
    int_image* lxy;
    int_image* lyy;
    int_image* smoothed;  /* Q13 */
    int_image* response;  /* the Lxy image once the response is made */
    row_image mask;       /* 255 background; after the response the polarity (1 or 0) elsewhere */
    uint32_t width;       /* of the working image */
    uint32_t height;
    int32_t* refined_x;   /* Q16 refined positions, one per keypoint */
    int32_t* refined_y;
};

/* Derivative methods of params[10]; any other value convolves the
 * derivative kernels. */
enum derivative_method : int32_t { DERIVATIVE_DIFFERENCES = 1, DERIVATIVE_SOBEL = 2 };

/* The pixel border that detection never scans. */
constexpr int32_t DETECTION_BORDER = 11;

/* Extracts the features of *image (width × height pixels, changed in place
 * by denoising). When params[39] is non-zero the image is released once it
 * has been resized, and *image is set to null, so a caller that releases
 * *image afterwards releases it exactly once. *feature (may be null)
 * receives the new record or null. Answers 0 when a record was made (it may
 * hold no keypoints), ALGO_ERR_NO_MEMORY when none was (memory, or a
 * parameter outside what the filters and the descriptor accept), and
 * ALGO_ERR_MISSING_ARGUMENT for a missing image or parameter block. */
int32_t extract_feature_from_image(row_image* image, int32_t width, int32_t height, feature_record** feature,
                                   const int32_t* params);

/* Sets the bits of the keypoint's descriptor (zero beforehand) for the Q16
 * position (x, y) and the keypoint's own angle, from images = {smoothed,
 * Lx, Ly}. On failure (a cell with fewer than 12 samples inside the image,
 * or a ring count or spacing outside what the grids allow) it sets the angle
 * to -1 and answers -1; else 0. */
int32_t describe_keypoint(keypoint* kp, const int_image* const images[3], int32_t x, int32_t y,
                          const int32_t* params);

/* True when params[3] (1 to 3 rings) and params[4] (a spacing whose three
 * grids come out at 2, 3 and 4 cells per side) suit the descriptor. */
bool descriptor_params_valid(const int32_t* params);

/* ---- Inner operations, in calling order ---------------------------------- */

/* The record from the smoothed image: response, detection, refinement,
 * orientation and description. */
int32_t detect_and_describe(extract_context* ctx, const int32_t* params, feature_record** feature);
/* Allocates and fills Lx and Ly, then the response and the polarity in the
 * mask; Lxx, Lxy and Lyy are made only as far as the response needs them
 * (whole images for the derivative kernels, over whose Lxy the response is
 * written; a row at a time for the other operators) and are released. */
int32_t hessian_response(extract_context* ctx, const int32_t* params);
int32_t compute_derivatives(extract_context* ctx, const int32_t* params);
/* The local maxima of the response above the threshold, spaced apart, into a
 * new record; releases the mask. */
int32_t detect_keypoints(extract_context* ctx, const int32_t* params, feature_record** feature);
/* Sub-pixel positions; drops keypoints whose fit fails; releases the response. */
int32_t refine_keypoints(extract_context* ctx, feature_record* feature);
/* The Q16 offsets of the quadratic fit around (x, y); false when it fails. */
bool subpixel_offset(const int_image* response, int32_t x, int32_t y, int32_t* offset_x, int32_t* offset_y);
/* Orientation and descriptor of every keypoint, the extra orientations, and
 * compaction; releases the refined positions. */
int32_t orient_and_describe(extract_context* ctx, feature_record* feature, const int32_t* params);
/* Removes every keypoint with a negative angle, keeping the order of the rest. */
void compact_keypoints(feature_record* feature);
/* Releases the context and every image it holds; null is allowed. */
void extract_context_free(extract_context* ctx);

/* The 11 × 11 weights of the orientation histogram, row-major. */
constexpr int32_t ORIENTATION_WINDOW_SIZE = 11;
extern const int32_t orientation_window[ORIENTATION_WINDOW_SIZE * ORIENTATION_WINDOW_SIZE];

/* The orientation histogram's settings from params[4] and params[15]. */
struct orientation_setup {
    int32_t step;        /* sample spacing: 1 when params[4] <= 6, else 2 */
    int32_t bin_width;   /* q degrees, a power of two */
    int32_t shift;       /* halvings from q to 1 */
    int32_t bins;        /* 360 >> shift */
    int32_t window_bins; /* the window in bins */
};
/* False when params[15] or params[4] lie outside the design. */
bool orientation_setup_from(const int32_t* params, orientation_setup* setup);

/* The sum of one window of the orientation histogram. */
struct orientation_peak {
    int32_t sx;
    int32_t sy;
    uint32_t magnitude;
};
/* The orientation of the keypoint at pixel (x, y) from the Lx and Ly images:
 * answers the angle in degrees, or -1 (deleted). x_sums and y_sums hold
 * bins + window_bins entries; windows, when not null, receives the bins + 1
 * window sums, and *best the index of the best window (-1: none). */
int32_t keypoint_orientation(const int_image* lx, const int_image* ly, int32_t x, int32_t y,
                             const orientation_setup& setup, const int32_t* params, int32_t* x_sums,
                             int32_t* y_sums, orientation_peak* windows, int32_t* best);

#endif
