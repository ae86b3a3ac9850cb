#include "sim/image_file.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace sim {
namespace {

struct FileCloser {
    void operator()(FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool Fail(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
}

bool ReadPgm(FILE* file, const std::string& path, GrayImage* image, std::string* error) {
    unsigned width = 0, height = 0, maxval = 0;
    if (std::fscanf(file, "P5 %u %u %u", &width, &height, &maxval) != 3 || width == 0 || height == 0 ||
        width > 65535 || height > 65535 || std::fgetc(file) == EOF) {
        return Fail(error, path + ": a PGM whose header is damaged (expected P5, width, height and 255)");
    }
    if (maxval != 255) {
        return Fail(error, path + ": a PGM with " + std::to_string(maxval) +
                               " as its largest value; only 8-bit PGM (255) is read");
    }
    image->width = width;
    image->height = height;
    image->pixels.assign(size_t{width} * height, 0);
    const size_t got = std::fread(image->pixels.data(), 1, image->pixels.size(), file);
    if (got != image->pixels.size()) {
        return Fail(error, path + ": the PGM is cut short (" + std::to_string(got) + " of its " +
                               std::to_string(image->pixels.size()) + " pixels)");
    }
    return true;
}

bool ReadPng(FILE* file, const std::string& path, GrayImage* image, std::string* error) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_stdio(&png, file)) {
        return Fail(error, path + ": a PNG that cannot be read, damaged or cut short (" + png.message + ")");
    }
    png.format = PNG_FORMAT_GRAY;
    image->width = png.width;
    image->height = png.height;
    image->pixels.assign(PNG_IMAGE_SIZE(png), 0);
    if (!png_image_finish_read(&png, nullptr, image->pixels.data(), 0, nullptr)) {
        const std::string message = png.message;
        png_image_free(&png);
        return Fail(error, path + ": a PNG that cannot be read, damaged or cut short (" + message + ")");
    }
    return true;
}

bool WritePng(const std::string& path, uint32_t width, uint32_t height, uint32_t format,
              uint32_t channels, const std::vector<uint8_t>& pixels, std::string* error) {
    if (width == 0 || height == 0 || pixels.size() != size_t{width} * height * channels) {
        return Fail(error, path + ": image size does not match its pixels");
    }
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = width;
    png.height = height;
    png.format = format;
    if (!png_image_write_to_file(&png, path.c_str(), 0, pixels.data(), 0, nullptr)) {
        return Fail(error, path + ": " + png.message);
    }
    return true;
}

}  // namespace

bool ReadGrayImage(const std::string& path, GrayImage* image, std::string* error) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return Fail(error, path + ": cannot open");
    unsigned char magic[8] = {};
    const size_t got = std::fread(magic, 1, sizeof magic, file.get());
    std::rewind(file.get());
    if (got >= 2 && magic[0] == 'P' && magic[1] == '5') return ReadPgm(file.get(), path, image, error);
    if (got == 8 && png_sig_cmp(magic, 0, 8) == 0) return ReadPng(file.get(), path, image, error);
    // The other Netpbm kinds: say which one it is and what is read instead.
    static const char* const kNetpbm[] = {"an ASCII (P1) bitmap", "an ASCII (P2) PGM", "an ASCII (P3) PPM",
                                          "a binary (P4) bitmap", nullptr, "a binary (P6) colour PPM"};
    if (got >= 2 && magic[0] == 'P' && magic[1] >= '1' && magic[1] <= '6') {
        return Fail(error, path + ": " + kNetpbm[magic[1] - '1'] +
                               "; only binary PGM (P5) and PNG are read");
    }
    return Fail(error, path + ": neither a PGM nor a PNG (only binary PGM, P5, and PNG are read)");
}

bool WriteGrayPng(const std::string& path, const GrayImage& image, std::string* error) {
    return WritePng(path, image.width, image.height, PNG_FORMAT_GRAY, 1, image.pixels, error);
}

bool WriteRgbPng(const std::string& path, const RgbImage& image, std::string* error) {
    return WritePng(path, image.width, image.height, PNG_FORMAT_RGB, 3, image.pixels, error);
}

bool WritePgm(const std::string& path, const GrayImage& image, std::string* error) {
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() != size_t{image.width} * image.height) {
        return Fail(error, path + ": image size does not match its pixels");
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return Fail(error, path + ": cannot create: " + std::strerror(errno));
    std::fprintf(file, "P5\n%u %u\n255\n", image.width, image.height);
    const bool written = std::fwrite(image.pixels.data(), 1, image.pixels.size(), file) == image.pixels.size();
    const int why = errno;
    // A full disk may show only when the buffered bytes are flushed.
    if (std::fclose(file) != 0 || !written) {
        return Fail(error, path + ": cannot write: " + std::strerror(written ? errno : why));
    }
    return true;
}

}  // namespace sim
