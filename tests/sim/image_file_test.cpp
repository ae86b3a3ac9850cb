#include "sim/image_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
