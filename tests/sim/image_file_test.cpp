#include "sim/image_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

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

TEST(ImageFile, ColourPngReadsBackAsGrey) {
    sim::RgbImage rgb;
    rgb.width = 2;
    rgb.height = 1;
    rgb.pixels = {255, 255, 255, 0, 0, 0};
    const std::string path = TempPath("yv_image_rgb.png");
    std::string error;
    ASSERT_TRUE(sim::WriteRgbPng(path, rgb, &error)) << error;
    sim::GrayImage grey;
    ASSERT_TRUE(sim::ReadGrayImage(path, &grey, &error)) << error;
    EXPECT_EQ(grey.pixels, (std::vector<uint8_t>{255, 0}));
    std::remove(path.c_str());
}

TEST(ImageFile, BadFilesGiveAReason) {
    std::string error;
    sim::GrayImage image;
    EXPECT_FALSE(sim::ReadGrayImage(TempPath("yv_no_such_file.png"), &image, &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos);
    const std::string path = TempPath("yv_not_an_image.pgm");
    std::ofstream(path) << "P5 70 57 255\nshort";
    EXPECT_FALSE(sim::ReadGrayImage(path, &image, &error));
    EXPECT_NE(error.find("short"), std::string::npos);
    std::remove(path.c_str());
    sim::GrayImage wrong = Ramp();
    wrong.pixels.pop_back();
    EXPECT_FALSE(sim::WriteGrayPng(TempPath("yv_wrong.png"), wrong, &error));
}

}  // namespace
