#include "sim/image_file.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string TempPath(const char* name) {
    return (std::filesystem::temp_directory_path() / name).string();
}

sim::GrayImage Ramp() {
    sim::GrayImage image;
    image.width = 70;
    image.height = 57;
    for (uint32_t i = 0; i < 70 * 57; ++i) image.pixels.push_back(static_cast<uint8_t>(i * 13));
    return image;
}

TEST(ImageFile, PngAndPgmRoundTripExactly) {
    const sim::GrayImage image = Ramp();
    std::string error;
    for (const char* name : {"yv_image_test.png", "yv_image_test.pgm"}) {
        const std::string path = TempPath(name);
        const bool png = std::string(name).find(".png") != std::string::npos;
        ASSERT_TRUE(png ? sim::WriteGrayPng(path, image, &error) : sim::WritePgm(path, image, &error))
            << error;
        sim::GrayImage back;
        ASSERT_TRUE(sim::ReadGrayImage(path, &back, &error)) << error;
        EXPECT_EQ(back.width, 70u);
        EXPECT_EQ(back.height, 57u);
        EXPECT_EQ(back.pixels, image.pixels);
        std::remove(path.c_str());
    }
}

// A PNG as libpng's own writer stores it: `samples` are the stored values,
// row-major, as many a pixel as the colour type has channels.
void WriteStoredPng(const std::string& path, uint32_t width, uint32_t height, int depth, int colour,
                    const std::vector<uint16_t>& samples) {
    const uint32_t channels = colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_PALETTE ? 1
                              : colour == PNG_COLOR_TYPE_GRAY_ALPHA                             ? 2
                              : colour == PNG_COLOR_TYPE_RGB                                    ? 3
                                                                                                : 4;
    ASSERT_EQ(samples.size(), size_t{width} * height * channels);
    const size_t row_bytes = (size_t{width} * channels * depth + 7) / 8;
    std::vector<uint8_t> packed(row_bytes * height, 0);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t i = 0; i < width * channels; ++i) {
            const uint16_t v = samples[size_t{y} * width * channels + i];
            uint8_t* row = &packed[y * row_bytes];
            if (depth == 16) {
                row[2 * i] = static_cast<uint8_t>(v >> 8);
                row[2 * i + 1] = static_cast<uint8_t>(v);
            } else {
                const size_t bit = size_t{i} * depth;  // first sample in the high bits
                row[bit / 8] |= static_cast<uint8_t>(v << (8 - depth - bit % 8));
            }
        }
    }
    std::vector<png_bytep> rows(height);
    for (uint32_t y = 0; y < height; ++y) rows[y] = &packed[y * row_bytes];
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_color palette[2] = {{0, 0, 0}, {255, 255, 255}};
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, width, height, depth, colour, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        if (colour == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, 2);
        png_write_info(png, info);
        png_write_image(png, rows.data());
        png_write_end(png, nullptr);
    } else {
        ADD_FAILURE() << "libpng could not write " << path;
    }
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

// Grey PNG of every depth: the stored values, scaled to 8 bits and rounded
// (v × 255 / (2^depth − 1)), with no gamma conversion; a 16-bit copy of an
// 8-bit image (each value × 257) reads back exactly.
TEST(ImageFile, GreyPngIsReadAsStoredAtEveryDepth) {
    struct Case {
        int depth;
        std::vector<uint16_t> stored;
        std::vector<uint8_t> read;
    } const cases[] = {
        {1, {0, 1}, {0, 255}},
        {2, {0, 1, 2, 3}, {0, 85, 170, 255}},
        {4, {0, 1, 7, 15}, {0, 17, 119, 255}},
        {8, {0, 1, 127, 255}, {0, 1, 127, 255}},
        // 1000 · 255 / 65535 = 3.89; 32767 · 255 / 65535 = 127.498.
        {16, {0, 1000, 32767, 65535}, {0, 4, 127, 255}},
        {16, {1 * 257, 100 * 257, 128 * 257, 254 * 257}, {1, 100, 128, 254}},
    };
    const std::string path = TempPath(("yv_depth_" + std::to_string(getpid()) + ".png").c_str());
    for (const Case& c : cases) {
        WriteStoredPng(path, static_cast<uint32_t>(c.stored.size()), 1, c.depth, PNG_COLOR_TYPE_GRAY, c.stored);
        sim::GrayImage image;
        std::string error;
        ASSERT_TRUE(sim::ReadGrayImage(path, &image, &error)) << c.depth << ": " << error;
        EXPECT_EQ(image.pixels, c.read) << c.depth << " bits";
    }
    std::remove(path.c_str());
}

TEST(ImageFile, ColourPaletteAndAlphaPngAreRefused) {
    struct Case {
        int colour;
        uint32_t channels;
        std::string reason;
    } const cases[] = {
        {PNG_COLOR_TYPE_RGB, 3, "a colour PNG; only grey PNG is read"},
        {PNG_COLOR_TYPE_RGB_ALPHA, 4, "a colour PNG with an alpha channel; only grey PNG is read"},
        {PNG_COLOR_TYPE_GRAY_ALPHA, 2, "a grey PNG with an alpha channel; only grey PNG is read"},
        {PNG_COLOR_TYPE_PALETTE, 1, "a palette PNG; only grey PNG is read"},
    };
    const std::string path = TempPath(("yv_colour_" + std::to_string(getpid()) + ".png").c_str());
    for (const Case& c : cases) {
        WriteStoredPng(path, 2, 1, 8, c.colour, std::vector<uint16_t>(2 * c.channels, 1));
        sim::GrayImage image;
        std::string error;
        EXPECT_FALSE(sim::ReadGrayImage(path, &image, &error)) << c.reason;
        EXPECT_EQ(error, path + ": " + c.reason + " (the sensor's images are grey)");
    }
    std::remove(path.c_str());
}

TEST(ImageFile, BadFilesGiveAReason) {
    std::string error;
    sim::GrayImage image;
    EXPECT_FALSE(sim::ReadGrayImage(TempPath("yv_no_such_file.png"), &image, &error));
    EXPECT_EQ(error, TempPath("yv_no_such_file.png") + ": cannot read: No such file or directory");
    EXPECT_FALSE(sim::ReadGrayImage(TempPath(""), &image, &error));
    EXPECT_EQ(error, TempPath("") + ": cannot read: Is a directory");
    const std::string path = TempPath("yv_not_an_image.pgm");
    std::ofstream(path) << "P5 70 57 255\nshort";
    EXPECT_FALSE(sim::ReadGrayImage(path, &image, &error));
    EXPECT_NE(error.find("short"), std::string::npos);
    std::remove(path.c_str());
    sim::GrayImage wrong = Ramp();
    wrong.pixels.pop_back();
    EXPECT_FALSE(sim::WriteGrayPng(TempPath("yv_wrong.png"), wrong, &error));
    // A PGM that cannot be written says why, also when the bytes fail only
    // as they are flushed.
    const std::string nowhere = TempPath("yv_no_such_folder/x.pgm");
    EXPECT_FALSE(sim::WritePgm(nowhere, Ramp(), &error));
    EXPECT_EQ(error, nowhere + ": cannot create: No such file or directory");
    EXPECT_FALSE(sim::WritePgm("/dev/full", Ramp(), &error));
    EXPECT_EQ(error, "/dev/full: cannot write: No space left on device");
}

// What is wrong with a file that is not read, so that a person can mend it.
TEST(ImageFile, AnUnreadFileSaysWhatIsWrongWithIt) {
    const std::string png = TempPath(("yv_whole_" + std::to_string(getpid()) + ".png").c_str());
    std::string error;
    ASSERT_TRUE(sim::WriteGrayPng(png, Ramp(), &error)) << error;
    std::ifstream in(png, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), {});
    std::remove(png.c_str());
    struct Case {
        std::string content;
        std::string reason;
    };
    const Case cases[] = {
        {whole.substr(0, whole.size() / 2), "a PNG that cannot be read, damaged or cut short"},
        {whole.substr(0, 40), "a PNG that cannot be read, damaged or cut short"},
        {"P2\n70 57\n255\n1 2 3\n", "an ASCII (P2) PGM; only binary PGM (P5) and PNG are read"},
        {"P6\n70 57\n255\n", "a binary (P6) colour PPM; only binary PGM (P5) and PNG are read"},
        {"P5\n70 57\n65535\n", "a PGM with 65535 as its largest value; only 8-bit PGM (255) is read"},
        {"P5\n70 x\n", "a PGM whose header is damaged"},
        {"P5 2 2 255\nabc", "the PGM is cut short (3 of its 4 pixels)"},
        {"GIF89a", "neither a PGM nor a PNG (only binary PGM, P5, and PNG are read)"},
    };
    const std::string path = TempPath(("yv_bad_image_" + std::to_string(getpid())).c_str());
    for (const Case& c : cases) {
        std::ofstream(path, std::ios::binary) << c.content;
        sim::GrayImage image;
        EXPECT_FALSE(sim::ReadGrayImage(path, &image, &error)) << c.reason;
        EXPECT_EQ(error.rfind(path + ": " + c.reason, 0), 0u) << error;
    }
    std::remove(path.c_str());
}

}  // namespace
