/*
 * Image files for the untrusted side: the simulator, the tools and the tests
 * read grey images as PGM (binary P5) or PNG, write 8-bit grey images, and
 * write colour PNG for pictures with marks drawn on them.
 */
#ifndef YV_SIM_IMAGE_FILE_H
#define YV_SIM_IMAGE_FILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct GrayImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels; /* row-major, width × height */
};

struct RgbImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels; /* row-major, 3 bytes a pixel */
};

/* Reads a binary PGM (P5) with a largest value of 1 to 65535 (its header's
 * words apart by any whitespace or '#' comments, one whitespace byte before
 * the pixels), or a grey PNG of 1 to 16 bits a pixel, its values taken as
 * they are stored, with no gamma or colour conversion. Both are scaled to 8
 * bits: v × 255 / largest, rounded, the largest value of a PNG being
 * 2^bits − 1 (so a 16-bit copy of an 8-bit image reads back the same).
 * Colour, palette and alpha PNG are refused. False with a one-line reason
 * that names the file in *error. */
bool ReadGrayImage(const std::string& path, GrayImage* image, std::string* error);

/* The bytes of the image file, for writers that open the file themselves;
 * false with the reason. */
bool EncodePng(const GrayImage& image, std::vector<uint8_t>* bytes, std::string* error);
bool EncodePng(const RgbImage& image, std::vector<uint8_t>* bytes, std::string* error);
bool EncodePgm(const GrayImage& image, std::vector<uint8_t>* bytes, std::string* error);

/* The image written to `path`, over any file there. */
bool WriteGrayPng(const std::string& path, const GrayImage& image, std::string* error);
bool WritePgm(const std::string& path, const GrayImage& image, std::string* error);

}  // namespace sim

#endif
