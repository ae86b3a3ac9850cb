/*
 * Image files for the untrusted side: the simulator, the tools and the tests
 * read and write 8-bit grey images as PGM (binary P5) or PNG, and write
 * colour PNG for pictures with marks drawn on them.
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

/* Reads a PGM (P5, maxval 255) or a PNG (any colour type, turned grey with
 * 8 bits a pixel); false with a one-line reason in *error. */
bool ReadGrayImage(const std::string& path, GrayImage* image, std::string* error);

bool WriteGrayPng(const std::string& path, const GrayImage& image, std::string* error);
bool WriteRgbPng(const std::string& path, const RgbImage& image, std::string* error);
bool WritePgm(const std::string& path, const GrayImage& image, std::string* error);

}  // namespace sim

#endif
