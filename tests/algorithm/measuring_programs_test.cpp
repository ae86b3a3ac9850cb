// The measuring programs as a person runs them: yv-accuracy, yv-road and
// algorithm_heap refuse what they cannot measure with a message that names
// the argument and what it takes, and answer --help with what they are for.
// yv-accuracy's options and its folder of captures are checked through its
// library too, where a table of cases is cheap.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/accuracy/accuracy_eval.h"
#include "bench/accuracy/accuracy_options.h"
#include "sim/image_file.h"
#include "tests/support/run_program.h"

namespace {

using test::Contains;

struct Refusal {
    std::vector<std::string> args;
    std::string message;
};

TEST(AccuracyOptions, NumbersOutOfRangeAreRefusedWithTheRange) {
    const Refusal cases[] = {
        {{"--fingers", "-5"}, "--fingers: '-5' is not a whole number from 2 to 1000"},
        {{"--fingers", "0"}, "from 2 to 1000"},
        {{"--fingers", "1"}, "from 2 to 1000"},
        {{"--fingers", "1001"}, "from 2 to 1000"},
        {{"--fingers", "12abc"}, "--fingers: '12abc'"},
        {{"--fingers", " 7"}, "--fingers: ' 7'"},
        {{"--probes", "-1"}, "--probes: '-1' is not a whole number from 1 to 100"},
        {{"--probes", "0"}, "from 1 to 100"},
        {{"--touches", "0"}, "--touches: '0' is not a whole number from 1 to 100"},
        {{"--touches", "101"}, "from 1 to 100"},
        {{"--touches", "100"}, "--touches 100 is more than --enrol-offers 32"},
        {{"--enrol-offers", "15"}, "--touches 16 is more than --enrol-offers 15"},
        {{"--enrol-offers", "201"}, "--enrol-offers: '201' is not a whole number from 1 to 200"},
        {{"--impostor-probes", "0"}, "from 1 to 100"},
        {{"--impostor-probes", "9"}, "--impostor-probes 9 is more than --probes 8"},
        {{"--adaptive", "101"}, "--adaptive: '101' is not a whole number from 0 to 100"},
        {{"--first-seed", "18446744073709551615"}, "leaves no room for 100 fingers"},
        {{"--first-seed", "-1"}, "--first-seed: '-1'"},
        {{"--placement", "-1"}, "--placement: '-1' is not a number from 0 to 50"},
        {{"--placement", "51"}, "from 0 to 50"},
        {{"--placement", "inf"}, "from 0 to 50"},
        {{"--period-range", "2:7"}, "two numbers from 3 to 20"},
        {{"--period-range", "7:21"}, "two numbers from 3 to 20"},
        {{"--period-range", "8:7"}, "MIN at most MAX"},
        {{"--period-range", "7"}, "is not MIN:MAX"},
        {{"--folder", "x", "--fingers", "5"}, "--fingers shapes the synthetic fingers"},
        {{"--folder", "x", "--adaptive", "5"}, "--adaptive shapes the synthetic fingers"},
        {{"--fingers"}, "--fingers needs a value"},
        {{"--finger", "5"}, "unknown argument '--finger'"},
    };
    for (const Refusal& c : cases) {
        accuracy::Options options;
        std::string error;
        EXPECT_FALSE(accuracy::ParseOptions(c.args, &options, &error)) << c.args[0];
        EXPECT_TRUE(Contains(error, c.message)) << c.args[0] << ": " << error;
    }
}

TEST(AccuracyOptions, TheEdgesOfEachRangeAreTaken) {
    const std::vector<std::vector<std::string>> taken = {
        {"--fingers", "2", "--probes", "1", "--touches", "1", "--enrol-offers", "1"},
        {"--fingers", "1000", "--probes", "100", "--impostor-probes", "100", "--adaptive", "0"},
        {"--touches", "100", "--enrol-offers", "100"},
        {"--enrol-offers", "200", "--adaptive", "100"},
        {"--first-seed", "18446744073709551614", "--fingers", "2"},
        {"--first-seed", "0x10", "--placement", "50", "--period-range", "3:20"},
        {"--period-range", "6.5:6.5", "--placement", "0"},
    };
    for (const auto& args : taken) {
        accuracy::Options options;
        std::string error;
        EXPECT_TRUE(accuracy::ParseOptions(args, &options, &error)) << args[0] << " " << args[1] << ": " << error;
    }
    accuracy::Options options;
    std::string error;
    ASSERT_TRUE(accuracy::ParseOptions({"--first-seed", "0x10", "--touches", "1", "--enrol-offers", "1",
                                        "--period-range", "3:20"},
                                       &options, &error));
    EXPECT_EQ(options.set.first_seed, 16u);
    EXPECT_EQ(options.settings.touches, 1u);
    EXPECT_EQ(options.set.enrol_offers, 1u);
    EXPECT_EQ(options.set.period_min, 3.0);
    EXPECT_EQ(options.set.period_max, 20.0);
}

// A folder of captures: FINGER_TOUCH.pgm images of the sensor's size.
class AccuracyFolder : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    // Images 0 .. count - 1 of a finger, each a flat grey of its touch
    // number so that the split can be read back.
    void Finger(const std::string& name, uint32_t count, uint32_t width = 70) {
        for (uint32_t t = 0; t < count; ++t) {
            sim::GrayImage image;
            image.width = width;
            image.height = 57;
            image.pixels.assign(width * 57, static_cast<uint8_t>(t));
            const std::string path = dir_ + "/" + name + "_" + std::to_string(t) + ".pgm";
            std::string error;
            ASSERT_TRUE(sim::WritePgm(path, image, &error)) << error;
        }
    }
    bool Read(uint32_t enrol_offers, uint32_t probes, uint32_t touches) {
        fingers_.clear();
        return accuracy::FolderFingers(dir_, enrol_offers, probes, touches, &fingers_, &error_);
    }

    const test::TempFolder folder_{"yv-accuracy"};
    const std::string dir_ = folder_.path();
    std::vector<accuracy::Finger> fingers_;
    std::string error_;
};

TEST_F(AccuracyFolder, TooFewImagesAFingerAreRefusedWithWhatIsNeeded) {
    Finger("a", 24);
    Finger("b", 20);
    Finger("c", 23);
    ASSERT_FALSE(Read(32, 8, 16));
    EXPECT_TRUE(Contains(error_, "finger 'b' has 20 images, and 1 more fingers have too few")) << error_;
    EXPECT_TRUE(Contains(error_, "each finger needs at least 24: 16 to complete an enrolment (--touches) and 8 "
                                 "probes (--probes)"))
        << error_;
    // Fewer probes, and 20 images are enough.
    ASSERT_TRUE(Read(32, 4, 16)) << error_;
    ASSERT_EQ(fingers_.size(), 3u);
    EXPECT_EQ(fingers_[1].enrol.size(), 16u);
    EXPECT_EQ(fingers_[1].probes.size(), 4u);
    EXPECT_EQ(fingers_[1].probes.front().pixels[0], 16);
}

TEST_F(AccuracyFolder, MoreImagesThanOffersLeaveTheRestAsProbes) {
    Finger("a", 18);
    Finger("b", 17);
    // 17 images: the first 16 offered, 1 probe; 16 would leave none.
    ASSERT_TRUE(Read(16, 8, 16)) << error_;
    EXPECT_EQ(fingers_[1].enrol.size(), 16u);
    EXPECT_EQ(fingers_[1].probes.size(), 1u);
    Finger("c", 16);
    ASSERT_FALSE(Read(16, 8, 16));
    EXPECT_TRUE(Contains(error_, "finger 'c' has 16 images; each finger needs at least 17: 16 to complete an "
                                 "enrolment (--touches) and 1 probe after the first 16 (--enrol-offers)"))
        << error_;
}

TEST_F(AccuracyFolder, OneFingerOrAWrongSizeIsRefused) {
    Finger("a", 24);
    ASSERT_FALSE(Read(32, 8, 16));
    EXPECT_TRUE(Contains(error_, "impressions of 1 finger; at least 2 are needed")) << error_;
    Finger("b", 24, 71);
    ASSERT_FALSE(Read(32, 8, 16));
    EXPECT_TRUE(Contains(error_, "b_0.pgm: 71 x 57 pixels; the sensor's images are 70 x 57")) << error_;
}

TEST_F(AccuracyFolder, OutputsThatCannotBeKeptAreFoundBeforeTheRun) {
    Finger("a", 1);
    accuracy::Options options;
    std::string error;
    options.out = dir_;
    options.csv = dir_ + "/scores.csv";
    EXPECT_TRUE(accuracy::CheckOutputs(options, &error)) << error;
    options.out = dir_ + "/a_0.pgm";
    EXPECT_FALSE(accuracy::CheckOutputs(options, &error));
    EXPECT_EQ(error, "--out " + options.out + ": not a folder (the plots go into an existing folder)");
    options.out = dir_;
    options.csv = dir_ + "/no/such/folder.csv";
    EXPECT_FALSE(accuracy::CheckOutputs(options, &error));
    EXPECT_EQ(error, "--csv " + options.csv + ": cannot write it: No such file or directory");
    // The program stops there, before it measures anything.
    const test::ProgramRun run =
        test::RunProgram(YV_ACCURACY_TOOL, {"--fingers", "2", "--probes", "1", "--out", dir_ + "/a_0.pgm"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_TRUE(Contains(run.err, "yv-accuracy: --out " + dir_ + "/a_0.pgm: not a folder")) << run.err;
}

TEST(MeasuringPrograms, HelpSaysWhatTheyAreForAndExitsZero) {
    const test::ProgramRun accuracy = test::RunProgram(YV_ACCURACY_TOOL, {"--help"});
    EXPECT_EQ(accuracy.status, 0);
    for (const char* part : {"--fingers N", "(default 100)", "--touches N", "(default 16", "70 x 57", "FINGER_TOUCH"})
        EXPECT_TRUE(Contains(accuracy.out, part)) << part;
    const test::ProgramRun road = test::RunProgram(YV_ROAD_TOOL, {"--help"});
    EXPECT_EQ(road.status, 0);
    for (const char* part : {"--runs N", "(default 7)", "--instructions"}) EXPECT_TRUE(Contains(road.out, part)) << part;
    const test::ProgramRun heap = test::RunProgram(YV_HEAP_TOOL, {"--help"});
    EXPECT_EQ(heap.status, 0);
    EXPECT_TRUE(Contains(heap.out, "peak heap")) << heap.out;
    EXPECT_TRUE(heap.err.empty()) << heap.err;
}

TEST(MeasuringPrograms, BadArgumentsAreNamedAndExitTwo) {
    const Refusal cases[] = {
        {{YV_ACCURACY_TOOL, "--fingers", "-5"}, "yv-accuracy: --fingers: '-5' is not a whole number from 2 to 1000"},
        {{YV_ROAD_TOOL, "--runs", "0"}, "yv-road: --runs: '0' is not a whole number from 1 to 1000"},
        {{YV_ROAD_TOOL, "--runs", "-1"}, "yv-road: --runs: '-1' is not a whole number"},
        {{YV_ROAD_TOOL, "--runs", "abc"}, "yv-road: --runs: 'abc' is not a whole number"},
        {{YV_ROAD_TOOL, "--runs"}, "yv-road: --runs needs a value"},
        {{YV_ROAD_TOOL, "--run", "3"}, "yv-road: unknown argument '--run'"},
        {{YV_HEAP_TOOL, "--frob"}, "algorithm_heap: unknown argument '--frob'"},
    };
    for (const Refusal& c : cases) {
        const test::ProgramRun run =
            test::RunProgram(c.args[0], std::vector<std::string>(c.args.begin() + 1, c.args.end()));
        EXPECT_EQ(run.status, 2) << c.args[1];
        EXPECT_TRUE(Contains(run.err, c.message)) << c.args[1] << ": " << run.err;
        EXPECT_TRUE(run.out.empty()) << c.args[1] << ": " << run.out;
    }
}

}  // namespace
