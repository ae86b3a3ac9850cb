// yv-features, through its functions and as the program a user runs: it
// writes the same record as the library and draws the keypoints.
#include "tools/features/feature_tool.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "algorithm/algo_params.h"
#include "algorithm/feature_extraction.h"
#include "algorithm/record_format.h"
#include "tests/algorithm/record_test_util.h"
#include "tests/algorithm/ridge_pattern.h"
#include "tests/support/run_program.h"

namespace {

// Each test gets its own temporary folder in which SetUp writes finger.pgm, a 70 x 57 grey ridge
// pattern. LibraryRecord serializes what the library itself extracts from the same pixels, and
// every record the tool writes is compared byte for byte against it.
class FeatureTool : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty path means the temporary folder was not made, so every file the test names
        // would land somewhere else.
        ASSERT_FALSE(dir_.empty());
        // 70 x 57 is the only size the tool accepts; the refusal of a 30 x 20 image below reports
        // that size as the sensor's.
        image_.width = 70;
        image_.height = 57;
        image_.pixels = test::RidgePattern(11);
        std::string error;
        ASSERT_TRUE(sim::WritePgm(dir_ + "/finger.pgm", image_, &error)) << error;
    }
    static std::vector<uint8_t> ReadFile(const std::string& path) {
        // A missing file gives an empty vector rather than an error, so a comparison against the
        // library record then fails instead of crashing.
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    // The clear 'G' record the library makes for the image, directly.
    std::vector<uint8_t> LibraryRecord() const {
        // The array is zeroed, then overwritten by the library defaults, then adjusted by
        // set_sensor_params. The tool's record can only match byte for byte if it extracts with
        // this same parameter set.
        int32_t params[ALGO_PARAM_COUNT];
        for (int k = 0; k < ALGO_PARAM_COUNT; ++k) params[k] = 0;
        // The defaults come from the library's own allocation and are released once copied, so
        // params keeps an independent copy.
        int32_t* defaults = params_alloc_default();
        std::copy(defaults, defaults + ALGO_PARAM_COUNT, params);
        params_free(defaults);
        set_sensor_params(7, params);
        row_image image = image_alloc(70, 57);
        // All 70 × 57 pixels are copied in one run starting at the first row, which relies on
        // image_alloc placing its rows end to end.
        std::copy(image_.pixels.begin(), image_.pixels.end(), image[0]);
        feature_record* raw = nullptr;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function and
        // can only be used in one returning void.
        EXPECT_EQ(extract_feature_from_image(&image, 70, 57, &raw, params), 0);
        algo_free(image);
        test::Feature feature(raw);
        uint8_t* bytes = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(feature_serialize(feature.get(), &bytes, &size), 0);
        test::Buffer owned(bytes);
        // The bytes are copied into the vector while the serialized buffer is still held by owned.
        return std::vector<uint8_t>(bytes, bytes + size);
    }

    // folder_ is declared before dir_, and members are initialized in declaration order, so dir_
    // can read the folder's path.
    const test::TempFolder folder_{"yv-features"};
    const std::string dir_ = folder_.path();
    sim::GrayImage image_;
};

TEST_F(FeatureTool, WritesTheLibrarysRecordAndAPicture) {
    std::ostringstream out, err;
    // Zoom 3 scales the working image, not the source: 123 × 3 by 100 × 3 gives the 369 x 300
    // checked below.
    ASSERT_EQ(features_tool::Run({"--png", dir_ + "/finger.png", "--zoom", "3", dir_ + "/finger.pgm", dir_ + "/finger.g"},
                                 out, err),
              0)
        << err.str();
    const std::vector<uint8_t> record = ReadFile(dir_ + "/finger.g");
    EXPECT_EQ(record, LibraryRecord());
    // The working image is 123 x 100, larger than the 70 x 57 input; keypoint coordinates refer to
    // it.
    EXPECT_NE(out.str().find("keypoints in the 123 x 100 working image"), std::string::npos) << out.str();

    // A colour picture: its size from its header.
    png_image picture;
    // libpng's simplified API requires a zeroed struct with version set before any read. Reading
    // only the header gives the size and format without decoding pixels.
    std::memset(&picture, 0, sizeof picture);
    picture.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&picture, (dir_ + "/finger.png").c_str())) << picture.message;
    EXPECT_EQ(picture.width, 369u);
    EXPECT_EQ(picture.height, 300u);
    // The source is grey, but the picture must carry the colour flag because keypoints are drawn
    // in red or blue.
    EXPECT_NE(picture.format & PNG_FORMAT_FLAG_COLOR, 0u);
    png_image_free(&picture);
}

TEST_F(FeatureTool, DrawsEachKeypointInItsPolarityColour) {
    features_tool::Extraction extraction;
    std::string error;
    ASSERT_TRUE(features_tool::ExtractFeatures(image_, &extraction, &error)) << error;
    ASSERT_FALSE(extraction.keypoints.empty());
    const sim::RgbImage picture = features_tool::DrawKeypoints(image_, extraction, 4);
    // At zoom 4 each keypoint's centre pixel must carry its polarity colour: red for a nonzero
    // flag, blue for zero.
    for (const keypoint& kp : extraction.keypoints) {
        // The direction line starts at the keypoint's centre pixel.
        const long cx = std::lround(features_tool::PictureCoordinate(kp.x, 70, extraction.working_width, picture.width));
        const long cy =
            std::lround(features_tool::PictureCoordinate(kp.y, 57, extraction.working_height, picture.height));
        // Pixels are stored row by row, three bytes (R, G, B) each, so the offset is (row × width
        // + column) × 3.
        const size_t at = (static_cast<size_t>(cy) * picture.width + static_cast<size_t>(cx)) * 3;
        // Two channels per colour are enough to tell red from blue, and neither pair can match the
        // grey of the image beneath.
        const bool red = picture.pixels[at] == 255 && picture.pixels[at + 1] == 48;
        const bool blue = picture.pixels[at + 2] == 255 && picture.pixels[at] == 40;
        EXPECT_TRUE(kp.flag ? red : blue) << kp.x << "," << kp.y;
    }
}

TEST(FeatureToolPicture, KeypointsSitWhereTheResizeSampledThem) {
    // Working pixel p is the source position (p - 1/2) · step with the Q10
    // step truncated: 70 → 123 columns step 582/1024, 57 → 100 rows step
    // 583/1024. Worked by hand: column 60 at 4× lies at source 33.8174,
    // picture (33.8174 + 0.5) · 492/70 - 0.5 = 240.7022. The first working
    // pixel (source -0.28) shows source pixel 0, picture 0.5 · 492/70 - 0.5;
    // the last (source 69.06) shows source pixel 69.
    struct Case {
        // p is a working coordinate; source, working and picture are the sizes of that axis in the
        // three images.
        int32_t p;
        uint32_t source, working, picture;
        double want;
    } const cases[] = {{0, 70, 123, 492, 3.0142857}, {60, 70, 123, 492, 240.7021763}, {122, 70, 123, 492, 487.9857143},
                       {50, 57, 100, 400, 200.7780976}, {0, 57, 100, 300, 2.1315789}};
    // Row case: (50 − 0.5) · 583/1024 = 28.1821, then (28.1821 + 0.5) · 400/57 − 0.5 = 200.7781.
    // The last case is the first row at zoom 3: 0.5 · 300/57 − 0.5 = 2.1316.
    for (const Case& c : cases)
        EXPECT_NEAR(features_tool::PictureCoordinate(c.p, c.source, c.working, c.picture), c.want, 1e-6) << c.p;

    // One keypoint of polarity 1 at working (60, 50), angle 0, on a flat
    // image: its circle of radius 8 spans columns from round(240.70 - 8) and
    // rows round(200.78 ± 7.99), the line runs to the right.
    sim::GrayImage flat;
    flat.width = 70;
    flat.height = 57;
    // A uniform grey of 128 gives no red pixels of its own, so every pixel with red 255 belongs to
    // the single keypoint drawn.
    flat.pixels.assign(70 * 57, 128);
    features_tool::Extraction extraction;
    extraction.working_width = 123;
    extraction.working_height = 100;
    // Value-initialization zeroes every other field, which gives the angle 0 the comment above
    // relies on.
    keypoint kp{};
    kp.x = 60;
    kp.y = 50;
    kp.flag = 1;
    extraction.keypoints.push_back(kp);
    const sim::RgbImage picture = features_tool::DrawKeypoints(flat, extraction, 4);
    // left and top start past the picture and bottom at 0, so the first red pixel found sets all
    // three.
    uint32_t left = picture.width, top = picture.height, bottom = 0;
    for (uint32_t y = 0; y < picture.height; ++y)
        for (uint32_t x = 0; x < picture.width; ++x)
            if (picture.pixels[(static_cast<size_t>(y) * picture.width + x) * 3] == 255) {
                left = std::min(left, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    // round(240.70 − 8) = round(232.70) = 233. The right edge is not checked because the direction
    // line extends past the circle on that side.
    EXPECT_EQ(left, 233u);
    // round(200.78 − 7.99) = 193 and round(200.78 + 7.99) = 209.
    EXPECT_EQ(top, 193u);
    EXPECT_EQ(bottom, 209u);
}

TEST_F(FeatureTool, RefusesWrongSizesAndBadArguments) {
    sim::GrayImage small;
    small.width = 30;
    small.height = 20;
    small.pixels.assign(600, 128);
    std::string error;
    ASSERT_TRUE(sim::WritePgm(dir_ + "/small.pgm", small, &error));
    std::ostringstream out, err;
    // Exit code 1 is for a file the tool cannot use; usage errors below return 2.
    EXPECT_EQ(features_tool::Run({dir_ + "/small.pgm", dir_ + "/out.g"}, out, err), 1);
    EXPECT_EQ(err.str(), "yv-features: " + dir_ + "/small.pgm: the image is 30 x 20 pixels, not the sensor's 70 x 57\n");
    struct Misuse {
        std::vector<std::string> args;
        std::string message;
    };
    // The options must match exactly: "--forced" is not taken as "--force", and an option at the
    // end with no value is refused.
    const Misuse misuses[] = {
        {{dir_ + "/finger.pgm"}, "takes two files, IMAGE and RECORD, not 1"},
        {{"--zoom", "0", dir_ + "/finger.pgm", dir_ + "/out.g"}, "--zoom takes a whole number from 1 to 32"},
        {{"--frobnicate", dir_ + "/finger.pgm", dir_ + "/out.g"}, "unknown option '--frobnicate'"},
        {{dir_ + "/finger.pgm", dir_ + "/out.g", "--png"}, "--png needs a value"},
        {{"--forced", dir_ + "/finger.pgm", dir_ + "/out.g"}, "unknown option '--forced'"},
    };
    for (const Misuse& m : misuses) {
        // err is cleared for each case so the search finds this case's message and not one left by
        // an earlier case.
        err.str("");
        EXPECT_EQ(features_tool::Run(m.args, out, err), 2) << m.message;
        EXPECT_NE(err.str().find("yv-features: " + m.message), std::string::npos) << err.str();
    }
    EXPECT_EQ(features_tool::Run({dir_ + "/missing.pgm", dir_ + "/out.g"}, out, err), 1);
    // An ASCII PGM: the user is told that only the binary kind is read.
    std::ofstream(dir_ + "/small.pgm") << "P2\n70 57\n255\n0 1 2\n";
    err.str("");
    EXPECT_EQ(features_tool::Run({dir_ + "/small.pgm", dir_ + "/out.g"}, out, err), 1);
    EXPECT_EQ(err.str(), "yv-features: " + dir_ + "/small.pgm: an ASCII (P2) PGM; only binary PGM (P5) and PNG are read\n");
}

// Every file the tool cannot use is named with the reason.
TEST_F(FeatureTool, AFileIsNamedWithTheReason) {
    std::ofstream(dir_ + "/notes.md") << "# not an image\n";
    ASSERT_EQ(mkdir((dir_ + "/folder").c_str(), 0700), 0);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string image = dir_ + "/finger.pgm";
    // Each case fails on a different path; the operating system's reason is passed on in the
    // message.
    const Case cases[] = {
        {{dir_ + "/notes.md", dir_ + "/a.g"},
         dir_ + "/notes.md: neither a PGM nor a PNG (only binary PGM, P5, and PNG are read)"},
        {{dir_ + "/missing.png", dir_ + "/a.g"}, dir_ + "/missing.png: cannot read: No such file or directory"},
        {{dir_ + "/folder", dir_ + "/a.g"}, dir_ + "/folder: cannot read: Is a directory"},
        {{image, dir_ + "/folder"}, dir_ + "/folder: cannot write: Is a directory"},
        {{image, dir_ + "/no/a.g"}, dir_ + "/no/a.g: cannot write: No such file or directory"},
        {{"--png", dir_ + "/folder", image, dir_ + "/a.g"}, dir_ + "/folder: cannot write: Is a directory"},
        {{image, image + "/a.g"}, image + "/a.g: cannot write: Not a directory"},
    };
    for (const Case& c : cases) {
        // Fresh streams for each case, so err must equal exactly one line.
        std::ostringstream out, err;
        EXPECT_EQ(features_tool::Run(c.args, out, err), 1) << c.message;
        EXPECT_EQ(err.str(), "yv-features: " + c.message + "\n");
    }
    // a.g is named as an output in several cases, yet none of them leaves it behind. Every output
    // is therefore checked before any file is written, including when the record is fine and only
    // the --png path fails.
    EXPECT_EQ(test::FileContent(dir_ + "/a.g"), "(none)");
}

// An output that is the image, however it is named, another output or a
// file that exists: refused before anything is written.
TEST_F(FeatureTool, NoOutputIsTheImageOrAFileThatExists) {
    const std::string image = dir_ + "/finger.pgm";
    std::ofstream(dir_ + "/other.png") << "someone's picture";
    // link.g points at the image, so writing it would replace the input under another name.
    ASSERT_EQ(symlink(image.c_str(), (dir_ + "/link.g").c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        std::string kept;
        std::string message;
    };
    const std::string input = ": cannot write: it is the input " + image + " (an output never replaces an input)";
    const Case cases[] = {
        {{image, image}, image, image + input},
        {{"--force", image, image}, image, image + input},
        {{"--force", image, dir_ + "/link.g"}, image, dir_ + "/link.g" + input},
        {{"--force", "--png", dir_ + "/./finger.pgm", image, dir_ + "/a.g"}, image, dir_ + "/./finger.pgm" + input},
        {{image, dir_ + "/other.png"}, dir_ + "/other.png",
         dir_ + "/other.png: cannot write: the file exists (--force writes over it)"},
        {{"--png", dir_ + "/a.g", image, dir_ + "/a.g"}, dir_ + "/a.g",
         dir_ + "/a.g: cannot write: it is " + dir_ + "/a.g, another output of this command"},
    };
    for (const Case& c : cases) {
        // The kept file is read before each run and compared after, to prove that the refusal left
        // it untouched.
        const std::string before = test::FileContent(c.kept);
        std::ostringstream out, err;
        EXPECT_EQ(features_tool::Run(c.args, out, err), 1) << c.message;
        EXPECT_EQ(err.str(), "yv-features: " + c.message + "\n");
        EXPECT_EQ(test::FileContent(c.kept), before) << c.kept;
    }
    // Allowed, --force writes over the file that exists.
    std::ostringstream out, err;
    // The record goes into other.png despite its extension: --force decides whether an existing
    // file is replaced, and the name does not decide the format.
    EXPECT_EQ(features_tool::Run({"--force", image, dir_ + "/other.png"}, out, err), 0) << err.str();
    const std::string record = test::FileContent(dir_ + "/other.png");
    EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.end()), LibraryRecord());
}

// The same picture stored with 16 bits a pixel (each value × 257) gives the
// same record as at 8 bits.
TEST_F(FeatureTool, ASixteenBitCopyGivesTheSameRecord) {
    std::vector<uint16_t> wide(image_.pixels.begin(), image_.pixels.end());
    // × 257 maps 0..255 onto 0..65535 exactly (255 × 257 = 65535) and puts the original value in
    // both bytes. Reducing to 8 bits must therefore give back the original pixels.
    for (uint16_t& v : wide) v = static_cast<uint16_t>(v * 257);
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = 70;
    png.height = 57;
    png.format = PNG_FORMAT_LINEAR_Y;  // 16-bit grey, stored as given
    // A row stride of 0 tells libpng the rows are packed with no padding.
    ASSERT_TRUE(png_image_write_to_file(&png, (dir_ + "/wide.png").c_str(), 0, wide.data(), 0, nullptr));
    std::ostringstream out, err;
    ASSERT_EQ(features_tool::Run({dir_ + "/wide.png", dir_ + "/wide.g"}, out, err), 0) << err.str();
    const std::string record = test::FileContent(dir_ + "/wide.g");
    EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.end()), LibraryRecord());
}

TEST_F(FeatureTool, HelpSaysWhichImagesAreReadWithin80Columns) {
    std::ostringstream out, err;
    EXPECT_EQ(features_tool::Run({"--help"}, out, err), 0);
    for (const char* part : {"--force", "grey PNG of 1 to 16 bits", "colour, palette and alpha PNG are refused"})
        EXPECT_TRUE(test::Contains(out.str(), part)) << part;
    // Every line of the help must fit in a terminal of the standard width.
    EXPECT_LE(test::WidestLine(out.str()), test::kTerminalColumns) << out.str();
}

TEST_F(FeatureTool, TheProgramWritesTheSameRecord) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string in = dir_ + "/finger.pgm", out = dir_ + "/finger.g";
        // The child discards the program's normal output so it does not mix with the test log.
        std::freopen("/dev/null", "w", stdout);
        execl(YV_FEATURES_TOOL, YV_FEATURES_TOOL, in.c_str(), out.c_str(), static_cast<char*>(nullptr));
        // This is reached only if execl fails. _exit leaves without running the test process's
        // exit handlers or flushing its buffers a second time, and 127 marks the failed start.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to check, so a normal exit is required first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The separately built program must write the same bytes as the library, just as Run did
    // inside the test process.
    EXPECT_EQ(ReadFile(dir_ + "/finger.g"), LibraryRecord());
}

}  // namespace
