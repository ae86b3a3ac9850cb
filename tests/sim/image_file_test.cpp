/*
 * Tests sim's grey image reading and writing: PNG and PGM round trips, grey PNG at every bit
 * depth, refusal of colour, palette and alpha PNG, and the exact wording of errors for missing,
 * damaged, short or unwritable files. Files are made in the temporary directory. WriteStoredPng
 * calls libpng directly so that a test can choose the depth and colour type, and ReadBytes puts
 * raw bytes into a file before reading them back. Most paths carry the process id, so concurrent
 * runs do not share files, and each test removes what it wrote.
 */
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

// An empty name gives the temporary directory itself, which BadFilesGiveAReason uses to get a
// "directory" failure.
std::string TempPath(const char* name) {
    return (std::filesystem::temp_directory_path() / name).string();
}

// 70 × 57 = 3990 pixels, each i × 13 kept to its low 8 bits (i = 20 gives 260, stored as 4).
// Because 13 is odd, every run of 256 pixels holds every byte value once. Neither side is a
// multiple of 8.
sim::GrayImage Ramp() {
    sim::GrayImage image;
    image.width = 70;
    image.height = 57;
    for (uint32_t i = 0; i < 70 * 57; ++i) image.pixels.push_back(static_cast<uint8_t>(i * 13));
    return image;
}

// The writer is chosen by extension, but both files go back through the one reader, so it must
// tell the two formats apart.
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
    // A palette pixel is one index, so it counts as one channel.
    const uint32_t channels = colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_PALETTE ? 1
                              : colour == PNG_COLOR_TYPE_GRAY_ALPHA                             ? 2
                              : colour == PNG_COLOR_TYPE_RGB                                    ? 3
                                                                                                : 4;
    // A fatal assertion here returns only from this helper; the calling test goes on and then
    // fails on reading.
    ASSERT_EQ(samples.size(), size_t{width} * height * channels);
    // Bits per row, rounded up to whole bytes: 2 one-bit samples take 1 byte, and 4 four-bit
    // samples take 2.
    const size_t row_bytes = (size_t{width} * channels * depth + 7) / 8;
    std::vector<uint8_t> packed(row_bytes * height, 0);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t i = 0; i < width * channels; ++i) {
            const uint16_t v = samples[size_t{y} * width * channels + i];
            uint8_t* row = &packed[y * row_bytes];
            // PNG stores 16-bit samples most significant byte first.
            if (depth == 16) {
                row[2 * i] = static_cast<uint8_t>(v >> 8);
                row[2 * i + 1] = static_cast<uint8_t>(v);
            } else {
                // Sub-byte samples are ORed into the zeroed buffer. At depth 2, sample 0 shifts
                // left by 6 and sample 3 (bit 6) by 0.
                const size_t bit = size_t{i} * depth;  // first sample in the high bits
                row[bit / 8] |= static_cast<uint8_t>(v << (8 - depth - bit % 8));
            }
        }
    }
    std::vector<png_bytep> rows(height);
    for (uint32_t y = 0; y < height; ++y) rows[y] = &packed[y * row_bytes];
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // With no error handlers given, a libpng error longjmps back to the setjmp below, where setjmp
    // returns non-zero.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_color palette[2] = {{0, 0, 0}, {255, 255, 255}};
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, width, height, depth, colour, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        // PNG requires a PLTE chunk for palette images; index 1 here is white.
        if (colour == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, 2);
        png_write_info(png, info);
        png_write_image(png, rows.data());
        png_write_end(png, nullptr);
    } else {
        ADD_FAILURE() << "libpng could not write " << path;
    }
    // The structs are freed and the file closed on both the success and the error path.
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
    // One file serves every case and is overwritten each time.
    const std::string path = TempPath(("yv_depth_" + std::to_string(getpid()) + ".png").c_str());
    for (const Case& c : cases) {
        // Each case is a single row with one pixel per stored sample.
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
        // A 2 × 1 image at 8 bits with every sample 1; channels sizes the sample vector to what
        // the colour type needs.
        WriteStoredPng(path, 2, 1, 8, c.colour, std::vector<uint16_t>(2 * c.channels, 1));
        sim::GrayImage image;
        std::string error;
        EXPECT_FALSE(sim::ReadGrayImage(path, &image, &error)) << c.reason;
        // The message is checked whole: path, reason, and the closing remark about grey images.
        EXPECT_EQ(error, path + ": " + c.reason + " (the sensor's images are grey)");
    }
    std::remove(path.c_str());
}

TEST(ImageFile, BadFilesGiveAReason) {
    std::string error;
    sim::GrayImage image;
    // The text after "cannot read:" is the system's description of the open failure.
    EXPECT_FALSE(sim::ReadGrayImage(TempPath("yv_no_such_file.png"), &image, &error));
    EXPECT_EQ(error, TempPath("yv_no_such_file.png") + ": cannot read: No such file or directory");
    EXPECT_FALSE(sim::ReadGrayImage(TempPath(""), &image, &error));
    EXPECT_EQ(error, TempPath("") + ": cannot read: Is a directory");
    const std::string path = TempPath("yv_not_an_image.pgm");
    // The header promises 70 × 57 = 3990 pixels, but only the five bytes of "short" follow.
    std::ofstream(path) << "P5 70 57 255\nshort";
    EXPECT_FALSE(sim::ReadGrayImage(path, &image, &error));
    EXPECT_NE(error.find("short"), std::string::npos);
    std::remove(path.c_str());
    sim::GrayImage wrong = Ramp();
    // 3989 pixels for a 70 × 57 image, so the writer must refuse; only the result is checked here.
    wrong.pixels.pop_back();
    EXPECT_FALSE(sim::WriteGrayPng(TempPath("yv_wrong.png"), wrong, &error));
    // A PGM that cannot be written says why, also when the bytes fail only
    // as they are flushed.
    const std::string nowhere = TempPath("yv_no_such_folder/x.pgm");
    // The folder does not exist, so the file cannot be created at all.
    EXPECT_FALSE(sim::WritePgm(nowhere, Ramp(), &error));
    EXPECT_EQ(error, nowhere + ": cannot create: No such file or directory");
    // On Linux /dev/full opens without complaint, but every write to it fails with "No space left
    // on device".
    EXPECT_FALSE(sim::WritePgm("/dev/full", Ramp(), &error));
    EXPECT_EQ(error, "/dev/full: cannot write: No space left on device");
}

// What is wrong with a file that is not read, so that a person can mend it.
TEST(ImageFile, AnUnreadFileSaysWhatIsWrongWithIt) {
    // A valid PNG from the module's own writer supplies the bytes that are cut into damaged copies
    // below.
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
    // 40 bytes keep the 8-byte signature and the 25-byte IHDR chunk but cut the next chunk short,
    // so the header is readable while the data is not.
    const Case cases[] = {
        {whole.substr(0, whole.size() / 2), "a PNG that cannot be read, damaged or cut short"},
        {whole.substr(0, 40), "a PNG that cannot be read, damaged or cut short"},
        {"P2\n70 57\n255\n1 2 3\n", "an ASCII (P2) PGM; only binary PGM (P5) and PNG are read"},
        {"P6\n70 57\n255\n", "a binary (P6) colour PPM; only binary PGM (P5) and PNG are read"},
        {"P5\n70 x\n", "a PGM whose header is damaged"},
        {"P5 2 2 255\nabc", "the PGM is cut short (3 of its 4 pixels)"},
        {"GIF89a", "neither a PGM nor a PNG (only binary PGM, P5, and PNG are read)"},
    };
    // The file has no extension, so each reason must come from the bytes alone.
    const std::string path = TempPath(("yv_bad_image_" + std::to_string(getpid())).c_str());
    for (const Case& c : cases) {
        std::ofstream(path, std::ios::binary) << c.content;
        sim::GrayImage image;
        EXPECT_FALSE(sim::ReadGrayImage(path, &image, &error)) << c.reason;
        // rfind at 0 tests for a prefix. The reader may add detail after the reason, such as
        // libpng's own message.
        EXPECT_EQ(error.rfind(path + ": " + c.reason, 0), 0u) << error;
    }
    std::remove(path.c_str());
}

// Writes `bytes` to a file of its own and reads it back as an image.
bool ReadBytes(const std::string& bytes, sim::GrayImage* image, std::string* error, std::string* path_out = nullptr) {
    // Every call uses the same path. The file is removed before returning, and the path is handed
    // back so the caller can build the expected message.
    const std::string path = TempPath(("yv_pgm_" + std::to_string(getpid()) + ".pgm").c_str());
    std::ofstream(path, std::ios::binary) << bytes;
    const bool read = sim::ReadGrayImage(path, image, error);
    std::remove(path.c_str());
    if (path_out != nullptr) *path_out = path;
    return read;
}

// A PGM header as the format has it: the magic number, the width, the
// height and the largest value, decimal, each after whitespace (space, tab,
// CR, LF, VT, FF) or comments, '#' through the end of its line; then exactly
// one whitespace byte before the pixels, of one byte each up to a largest
// value of 255 and two (most significant first) above it. The values are
// scaled to 8 bits as PNG's are, v × 255 / largest, rounded; the expected
// pixels here are worked out by hand.
TEST(ImageFile, PgmHeadersAreReadAsTheFormatHasThem) {
    struct Case {
        const char* what;
        std::string bytes;
        uint32_t width, height;
        std::vector<uint8_t> pixels;
    };
    // Built with an explicit length because the leading NUL would end a plain C string; the same
    // holds for the sized strings below.
    const std::string two("\x00\xff", 2);
    const Case cases[] = {
        {"plain", "P5\n2 1\n255\n" + two, 2, 1, {0, 255}},
        {"a comment line", "P5\n# made by hand\n2 1\n255\n" + two, 2, 1, {0, 255}},
        {"comments everywhere", "P5#a\n2#b\n#c\r1 #d\n255#e\n\n" + two, 2, 1, {0, 255}},
        {"a comment at once after the magic", "P5# no space before it\n2 1 255 " + two, 2, 1, {0, 255}},
        {"every kind of whitespace", "P5 \t2\r\n1\v\f255\r" + two, 2, 1, {0, 255}},
        {"one space after the largest value", "P5 2 1 255 " + two, 2, 1, {0, 255}},
        // A pixel that is a whitespace byte is a pixel: one byte ends the header.
        {"a first pixel that looks like whitespace", "P5 2 1 255\n\n\t", 2, 1, {10, 9}},
        {"leading zeros are decimal", "P5 002 01 0255\n" + two, 2, 1, {0, 255}},
        {"a 1-bit largest value", std::string("P5 2 1 1\n\x00\x01", 12), 2, 1, {0, 255}},
        {"a 4-bit largest value", std::string("P5 4 1 15\n\x00\x01\x07\x0f", 14), 4, 1, {0, 17, 119, 255}},
        // 1 × 255 / 100 = 2.55; 50 × 255 / 100 = 127.5, rounded up.
        {"a largest value of 100", std::string("P5 3 1 100\n\x01\x32\x64", 14), 3, 1, {3, 128, 255}},
        // Two bytes a sample from 256 on: 0x0080 × 255 / 256 = 127.5.
        {"a largest value of 256", std::string("P5 2 1 256\n\x00\x80\x01\x00", 15), 2, 1, {128, 255}},
        // 1000 × 255 / 65535 = 3.89; 32767 × 255 / 65535 = 127.498.
        {"16 bits", std::string("P5 3 1 65535\n\x03\xe8\x7f\xff\xff\xff", 19), 3, 1, {4, 127, 255}},
        {"16 bits of an 8-bit image (each value × 257)", std::string("P5 2 1 65535\n\x01\x01\x64\x64", 17),
         2, 1, {1, 100}},
        {"two rows", std::string("P5 1 2 255\n\x07\x08", 13), 1, 2, {7, 8}},
    };
    for (const Case& c : cases) {
        sim::GrayImage image;
        std::string error;
        // A failed read is reported and the case skipped, since comparing an unread image would
        // only add noise.
        if (!ReadBytes(c.bytes, &image, &error)) {
            ADD_FAILURE() << c.what << ": " << error;
            continue;
        }
        EXPECT_EQ(image.width, c.width) << c.what;
        EXPECT_EQ(image.height, c.height) << c.what;
        EXPECT_EQ(image.pixels, c.pixels) << c.what;
    }
}

// What is wrong with a PGM header, said so that a person can mend it.
TEST(ImageFile, DamagedPgmHeadersSayWhatIsWrong) {
    struct Case {
        std::string bytes;
        std::string reason;
    };
    // The header is read field by field and the first fault is named. Numbers that overflow even
    // 64 bits, such as 99999999999999999999, must still read as above 65535. Pixel positions are
    // counted from 1: in the first bad-pixel case the second byte, 0x65 = 101, is at column 2.
    // With a largest value of 256 or more each pixel takes two bytes, so three bytes after "65535"
    // hold one whole pixel of the two.
    const Case cases[] = {
        {"P5", "a PGM whose header is damaged (no width)"},
        {"P52 1 255 ab", "a PGM whose header is damaged (no whitespace or comment after P5)"},
        {"P5 x 1 255 ab", "a PGM whose header is damaged (the width is not a decimal number)"},
        {"P5 -2 1 255 ab", "a PGM whose header is damaged (the width is not a decimal number)"},
        {"P5 +2 1 255 ab", "a PGM whose header is damaged (the width is not a decimal number)"},
        {"P5 2x 1 255 ab", "a PGM whose header is damaged (no whitespace or comment after the width)"},
        {"P5 2 1x 255 ab", "a PGM whose header is damaged (no whitespace or comment after the height)"},
        {"P5 2", "a PGM whose header is damaged (no height)"},
        {"P5 2 1", "a PGM whose header is damaged (no largest value)"},
        {"P5 2 1 255", "a PGM whose header is damaged (no whitespace byte between the largest value and the pixels)"},
        {"P5 2 1 255x", "a PGM whose header is damaged (no whitespace byte between the largest value and the pixels)"},
        {"P5 2 1 255#c", "a PGM whose header is damaged (a comment runs to the end of the file)"},
        {"P5 # a comment without its end", "a PGM whose header is damaged (a comment runs to the end of the file)"},
        {"P5 0 1 255 ", "a PGM whose header is damaged (the width is 0; it is 1 to 65535)"},
        {"P5 2 0 255 ", "a PGM whose header is damaged (the height is 0; it is 1 to 65535)"},
        {"P5 65536 1 255 ", "a PGM whose header is damaged (the width is above 65535)"},
        {"P5 2 99999999999999999999 255 ", "a PGM whose header is damaged (the height is above 65535)"},
        {"P5 2 1 0 ", "a PGM whose header is damaged (the largest value is 0; it is 1 to 65535)"},
        {"P5 2 1 65536 ", "a PGM whose header is damaged (the largest value is above 65535)"},
        {std::string("P5 2 1 100\n\x01\x65", 13),
         "a PGM with a pixel above its largest value (101 at row 1, column 2; the largest is 100)"},
        {std::string("P5 1 1 300\n\x01\x2d", 13),
         "a PGM with a pixel above its largest value (301 at row 1, column 1; the largest is 300)"},
        {"P5 2 2 255\nabc", "the PGM is cut short (3 of its 4 pixels)"},
        {"P5 2 1 65535\nabc", "the PGM is cut short (1 of its 2 pixels)"},
    };
    for (const Case& c : cases) {
        sim::GrayImage image;
        std::string error, path;
        EXPECT_FALSE(ReadBytes(c.bytes, &image, &error, &path)) << c.reason;
        // The whole message must match: the path ReadBytes used, then the reason.
        EXPECT_EQ(error, path + ": " + c.reason) << c.bytes;
    }
}

}  // namespace
