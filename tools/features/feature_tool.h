/*
 * yv-features: runs the algorithm's feature extraction on one 70 × 57 sensor
 * image (PGM, or grey PNG read as stored) with the sensor's own settings
 * (type 7), writes the clear 'G' feature record, and on request a PNG of the
 * image enlarged with the keypoints drawn on it, never over the image and
 * never over a file that exists unless --force allows it.
 */
#ifndef YV_TOOLS_FEATURES_FEATURE_TOOL_H
#define YV_TOOLS_FEATURES_FEATURE_TOOL_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "algorithm/record_types.h"
#include "sim/image_file.h"

namespace features_tool {

constexpr uint32_t kSensorWidth = 70;
constexpr uint32_t kSensorHeight = 57;
constexpr uint32_t kSensorType = 7;
constexpr uint32_t kDefaultZoom = 4;

/* One extraction's outcome: the clear 'G' record and the keypoints as the
 * record holds them (positions in the working image). */
struct Extraction {
    uint32_t working_width = 0;
    uint32_t working_height = 0;
    uint32_t foreground_share = 0;
    std::vector<keypoint> keypoints;
    std::vector<uint8_t> record;
};

/* Extracts with the type-7 settings; false with a reason in *error. */
bool ExtractFeatures(const sim::GrayImage& image, Extraction* extraction, std::string* error);

/* The image enlarged to zoom × the working size, with each keypoint as a
 * circle (red for polarity 1, blue for 0) and a line in its direction. */
sim::RgbImage DrawKeypoints(const sim::GrayImage& image, const Extraction& extraction, uint32_t zoom);

/* Where the centre of working-image pixel `position` lies in a picture of
 * `picture` pixels that shows the `source` pixels of the sensor image
 * enlarged (the working image has `working` pixels along the same axis), in
 * picture pixel coordinates: pixel i covers i - 1/2 .. i + 1/2. */
double PictureCoordinate(int32_t position, uint32_t source, uint32_t working, uint32_t picture);

/* The command line; answers the process exit status. */
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace features_tool

#endif
