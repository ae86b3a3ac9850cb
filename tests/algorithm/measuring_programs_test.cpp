// The measuring programs as a person runs them: yv-accuracy, yv-road and
// algorithm_heap refuse what they cannot measure with a message that names
// the argument and what it takes, yv-accuracy's outputs never replace an
// input or (unless --force) a file that exists, and each answers --help
// with what it is for, within 80 columns.
// yv-accuracy's options and its folder of captures are checked through its
// library too, where a table of cases is cheap.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/accuracy/accuracy_eval.h"
#include "bench/accuracy/accuracy_options.h"
#include "sim/image_file.h"
#include "tests/support/run_program.h"
#include "tools/cli/run_files.h"

namespace {

using test::Contains;

// A set of arguments and the text its refusal must contain; the library table gives only the
// options, while the programs' table puts the program to run first, so that there args[0] is the
// program and args[1] the option.
struct Refusal {
    std::vector<std::string> args;
    std::string message;
};

// Each case changes only the options it names, so the refusals that cite another option show its
// default: touches 16, enrol-offers 32, probes 8, fingers 100. For example, --touches 100 is
// within 1 to 100 but is refused against the default --enrol-offers 32.
TEST(AccuracyOptions, NumbersOutOfRangeAreRefusedWithTheRange) {
    // A number is refused whole: trailing letters ('12abc'), a leading space (' 7') and 'inf' fail
    // like out-of-range values. Options that only shape synthetic fingers are refused next to
    // --folder. A name that is close to a real option, such as '--finger', is still unknown.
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
    // A fresh Options and error for every case, so a value left over from an earlier case can
    // neither cause a refusal nor hide one; args[0] names the failing case in the test's output.
    for (const Refusal& c : cases) {
        accuracy::Options options;
        std::string error;
        EXPECT_FALSE(accuracy::ParseOptions(c.args, &options, &error)) << c.args[0];
        EXPECT_TRUE(Contains(error, c.message)) << c.args[0] << ": " << error;
    }
}

// Each line pairs range edges that are also consistent with each other, such as touches 100 with
// enrol-offers 100, because a lone edge would trip a cross-check against a default. The largest
// seed with 2 fingers is one below the largest 64-bit value, while the largest value itself is
// refused with the default 100 fingers.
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
    // After the ranges, one parse shows where the values land in Options: hexadecimal 0x10 is
    // stored as 16, and MIN:MAX as two doubles in options.set.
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

// --first-seed is decimal, or hexadecimal after 0x, as the help says: a
// leading 0 is still decimal, never octal.
TEST(AccuracyOptions, SeedsReadAsTheHelpSays) {
    // Leading zeros never switch the base: "010" is 10, not octal 8, and "08", which octal would
    // refuse, is 8. Only a 0x or 0X prefix means hexadecimal, in either case of letters ("0XfF" is
    // 255).
    struct Case {
        std::string text;
        uint64_t seed;
    } const cases[] = {{"010", 10}, {"08", 8}, {"0x10", 16}, {"0XfF", 255}, {"0", 0}, {"007", 7}};
    for (const Case& c : cases) {
        accuracy::Options options;
        std::string error;
        ASSERT_TRUE(accuracy::ParseOptions({"--first-seed", c.text}, &options, &error)) << c.text << ": " << error;
        EXPECT_EQ(options.set.first_seed, c.seed) << c.text;
    }
    // An 0x prefix with no digits, a sign after 0x, an exponent and 0b or 0o prefixes are each
    // refused. The whole error must equal the text for the full 64-bit range, not merely contain
    // it.
    for (const char* wrong : {"0x", "0x-1", "1e3", "0b1", "0o7"}) {
        accuracy::Options options;
        std::string error;
        EXPECT_FALSE(accuracy::ParseOptions({"--first-seed", wrong}, &options, &error)) << wrong;
        EXPECT_EQ(error, std::string("--first-seed: '") + wrong + "' is not a whole number from 0 to 18446744073709551615");
    }
}

// A folder of captures: FINGER_TOUCH.pgm images of the sensor's size.
class AccuracyFolder : public ::testing::Test {
protected:
    // An empty path would put every file written by Finger at the filesystem root as
    // "/NAME_TOUCH.pgm"; this assertion stops the test before anything is written.
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    // Images 0 .. count - 1 of a finger, each a flat grey of its touch
    // number so that the split can be read back; named FINGER_TOUCH.pgm,
    // or as `joint` puts it between finger and touch.
    void Finger(const std::string& name, uint32_t count, uint32_t width = 70, const std::string& joint = "_") {
        // Touch t is filled with the grey value t, so a pixel read back names its touch. For
        // example, a first probe whose pixel is 16 is touch 16. The height is always 57; the width
        // defaults to the sensor's 70, and a 71 is passed to provoke the size refusal.
        for (uint32_t t = 0; t < count; ++t) {
            sim::GrayImage image;
            image.width = width;
            image.height = 57;
            image.pixels.assign(width * 57, static_cast<uint8_t>(t));
            const std::string path = dir_ + "/" + name + joint + std::to_string(t) + ".pgm";
            std::string error;
            // An ASSERT inside this void helper only returns from the helper; the calling test
            // goes on with the images written so far.
            ASSERT_TRUE(sim::WritePgm(path, image, &error)) << error;
        }
    }
    // Clears fingers_ first, so that after a refused or repeated read no finger from an earlier
    // call remains. Note the argument order: enrol offers, then probes, then touches.
    bool Read(uint32_t enrol_offers, uint32_t probes, uint32_t touches) {
        fingers_.clear();
        return accuracy::FolderFingers(dir_, enrol_offers, probes, touches, &fingers_, &error_);
    }

    // folder_ is declared before dir_ so that it is constructed first; dir_ is initialised from
    // folder_.path(), so swapping the two declarations would read a folder that does not yet
    // exist.
    const test::TempFolder folder_{"yv-accuracy"};
    const std::string dir_ = folder_.path();
    // Kept from the last Read, so that CheckOutputs can be given the fingers that were actually
    // found.
    std::vector<accuracy::Finger> fingers_;
    std::string error_;
};

// With 16 touches and 8 probes, each finger needs 16 + 8 = 24 images, even though 32 offers are
// allowed. 'a' passes with 24. 'b' (20) and 'c' (23) fail: the message names the first short
// finger and counts the rest as "1 more". With 4 probes the need drops to 20 and all three pass.
TEST_F(AccuracyFolder, TooFewImagesAFingerAreRefusedWithWhatIsNeeded) {
    Finger("a", 24);
    Finger("b", 20);
    Finger("c", 23);
    ASSERT_FALSE(Read(32, 8, 16));
    EXPECT_TRUE(Contains(error_, "finger 'b' has 20 images, and 1 more finger has too few")) << error_;
    EXPECT_TRUE(Contains(error_, "each finger needs at least 24: 16 to complete an enrolment (--touches) and 8 "
                                 "probes (--probes)"))
        << error_;
    // Fewer probes, and 20 images are enough.
    ASSERT_TRUE(Read(32, 4, 16)) << error_;
    ASSERT_EQ(fingers_.size(), 3u);
    EXPECT_EQ(fingers_[1].enrol.size(), 16u);
    EXPECT_EQ(fingers_[1].probes.size(), 4u);
    // Grey value 16 shows that the probes start right after the 16 enrolment images, so the split
    // is in touch order.
    EXPECT_EQ(fingers_[1].probes.front().pixels[0], 16);
}

// Here enrol-offers equals touches, so each finger needs one image beyond the 16 offered to have
// any probe, whatever --probes asks.
TEST_F(AccuracyFolder, MoreImagesThanOffersLeaveTheRestAsProbes) {
    Finger("a", 18);
    Finger("b", 17);
    // 17 images: the first 16 offered, 1 probe; 16 would leave none.
    ASSERT_TRUE(Read(16, 8, 16)) << error_;
    EXPECT_EQ(fingers_[1].enrol.size(), 16u);
    EXPECT_EQ(fingers_[1].probes.size(), 1u);
    // 'c' has exactly 16 images, which are all offered and leave no probe. The stated need is 17,
    // explained by --enrol-offers rather than by touches plus probes as in the test above.
    Finger("c", 16);
    ASSERT_FALSE(Read(16, 8, 16));
    EXPECT_TRUE(Contains(error_, "finger 'c' has 16 images; each finger needs at least 17: 16 to complete an "
                                 "enrolment (--touches) and 1 probe after the first 16 (--enrol-offers)"))
        << error_;
}

// First a lone finger is refused for the count of fingers. Then 'b', 71 pixels wide, makes a
// second finger, and the refusal changes to the size check, which names the first wrong file with
// both sizes.
TEST_F(AccuracyFolder, OneFingerOrAWrongSizeIsRefused) {
    Finger("a", 24);
    ASSERT_FALSE(Read(32, 8, 16));
    EXPECT_TRUE(Contains(error_, "impressions of 1 finger ('a'); at least 2 are needed")) << error_;
    Finger("b", 24, 71);
    ASSERT_FALSE(Read(32, 8, 16));
    EXPECT_TRUE(Contains(error_, "b_0.pgm: 71 x 57 pixels; the sensor's images are 70 x 57")) << error_;
}

// yv-fingers names a finger's images FINGER-touch-TOUCH.png: the finger is
// FINGER, and its master picture is no touch of it.
TEST_F(AccuracyFolder, YvFingersNamesReadAsTheirFingers) {
    // Three joints beside "_": "-touch-", "_touch_" and a plain "-". finger-8-master.png has no
    // touch number and is not counted, so finger-8 still has 3 images, as Read(2, 1, 2) needs.
    Finger("finger-8", 3, 70, "-touch-");
    Finger("finger-9", 3, 70, "-touch-");
    Finger("left_thumb", 3, 70, "_touch_");
    Finger("plain", 3, 70, "-");
    std::ofstream(dir_ + "/finger-8-master.png") << "a master picture, not a touch";
    ASSERT_TRUE(Read(2, 1, 2)) << error_;
    std::vector<std::string> names;
    for (const accuracy::Finger& f : fingers_) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"finger-8", "finger-9", "left_thumb", "plain"}));
    EXPECT_EQ(fingers_[0].enrol.size() + fingers_[0].probes.size(), 3u);
    // The joint "-touch-1" plus t = 0 writes finger-9-touch-10.pgm, which holds grey 0. As text,
    // "10" would sort before "2", but it comes out as the last probe, so touches are ordered by
    // number.
    Finger("finger-9", 1, 70, "-touch-1");  // finger-9-touch-10: touch 10 of finger-9
    ASSERT_TRUE(Read(2, 1, 2)) << error_;
    EXPECT_EQ(fingers_[1].probes.back().pixels[0], 0) << "touch 10 is the last";
}

// A folder with too few fingers says what names an impression has, and
// which of its files were skipped for their names.
TEST_F(AccuracyFolder, FewerThanTwoFingersSayWhatNamesAreTakenAndWhatWasSkipped) {
    // The naming rules are repeated in every refusal below, whether or not any files were skipped.
    const std::string names =
        "impressions are named FINGER_TOUCH or FINGER-TOUCH (.pgm or .png; yv-fingers' "
        "FINGER-touch-TOUCH.png too) or FINGER/TOUCH, TOUCH a decimal number such as 0, 7 or 017";
    struct Case {
        std::vector<std::string> files;
        std::string message;
    } const cases[] = {
        {{}, "no file is named as an impression of a finger, and at least 2 fingers are needed: " + names +
                 "; the folder holds no files"},
        {{"f000_t00.pgm", "f000_t01.pgm", "f001_t00.pgm"},
         "no file is named as an impression of a finger, and at least 2 fingers are needed: " + names +
             "; skipped 3 files named otherwise: f000_t00.pgm, f000_t01.pgm, f001_t00.pgm"},
        {{"a_1.pgm", "a_2.pgm", "notes.txt", "a/x.pgm", "b/y.png"},
         "impressions of 1 finger ('a'); at least 2 are needed: " + names +
             "; skipped 3 files named otherwise: a/x.pgm, b/y.png, notes.txt"},
        {{"1.png", "2.png", "3.png", "4.png", "5.png", "6.png", "7.png"},
         "no file is named as an impression of a finger, and at least 2 fingers are needed: " + names +
             "; skipped 7 files named otherwise: 1.png, 2.png, 3.png, 4.png, 5.png and 2 more"},
    };
    // Each case gets its own folder, so files from one case cannot count as fingers in the next.
    for (const Case& c : cases) {
        const test::TempFolder case_folder("yv-accuracy-names");
        const std::string dir = case_folder.path();
        for (const std::string& file : c.files) {
            const size_t slash = file.find('/');
            // Names with a slash need their sub-folder first. "a/x.pgm" and "b/y.png" are skipped
            // because x and y are not decimal touch numbers, and "f000_t00.pgm" is skipped because
            // "t00" is not one either. Skipped names are listed in sorted order, at most 5, then
            // "and N more".
            if (slash != std::string::npos) mkdir((dir + "/" + file.substr(0, slash)).c_str(), 0700);
            std::ofstream(dir + "/" + file) << "not read";
        }
        fingers_.clear();
        EXPECT_FALSE(accuracy::FolderFingers(dir, 32, 8, 16, &fingers_, &error_));
        // The whole error is compared: the folder path first, and a pointer to --help at the end.
        EXPECT_EQ(error_, dir + ": " + c.message + " (yv-accuracy --help)");
    }
}

// The single image gives a path that exists but is a file. A missing path carries the system's
// reason, a file carries "not a folder", and both are prefixed with the option.
TEST_F(AccuracyFolder, AFolderThatIsNoneIsNamedWithTheReason) {
    Finger("a", 1);
    struct Case {
        std::string folder;
        std::string message;
    } const cases[] = {
        {dir_ + "/missing", "--folder " + dir_ + "/missing: No such file or directory"},
        {dir_ + "/a_0.pgm", "--folder " + dir_ + "/a_0.pgm: not a folder"},
    };
    for (const Case& c : cases) {
        fingers_.clear();
        EXPECT_FALSE(accuracy::FolderFingers(c.folder, 32, 8, 16, &fingers_, &error_));
        EXPECT_EQ(error_, c.message);
    }
}

// a-master.png and b/notes.pgm are images in --folder that are not impressions. det.png and
// old.csv stand for an earlier run's outputs. Read(1, 1, 1) finds 'a' and 'b' with two touches
// each.
TEST_F(AccuracyFolder, OutputsThatCannotBeKeptAreFoundBeforeTheRun) {
    Finger("a", 2);
    Finger("b", 2);
    std::ofstream(dir_ + "/a-master.png") << "a picture, no impression";
    ASSERT_EQ(mkdir((dir_ + "/b").c_str(), 0700), 0);
    std::ofstream(dir_ + "/b/notes.pgm") << "a picture, no impression";
    ASSERT_TRUE(Read(1, 1, 1)) << error_;
    std::ofstream(dir_ + "/det.png") << "an earlier run's";
    std::ofstream(dir_ + "/old.csv") << "an earlier run's";
    // The plots' folder, beside the fingers' (a folder in it is a finger's).
    const test::TempFolder plots("yv-accuracy-out");
    const std::string out = plots.path();
    const std::string earlier = out + "/earlier";
    // A separate output folder that already holds det.png, so that the existing-file refusal and
    // --force can be seen away from the inputs.
    ASSERT_EQ(mkdir(earlier.c_str(), 0700), 0);
    std::ofstream(earlier + "/det.png") << "an earlier run's";
    struct Case {
        std::string out;
        std::string csv;
        bool force;
        std::string message;  // empty: taken
    } const cases[] = {
        {out, dir_ + "/scores.csv", false, ""},
        {out, "", false, ""},
        {dir_ + "/a_0.pgm", "", false, "--out " + dir_ + "/a_0.pgm: not a folder (the plots go into an existing folder)"},
        {dir_ + "/gone", "", false,
         "--out " + dir_ + "/gone: No such file or directory (the plots go into an existing folder)"},
        {out, dir_ + "/no/such/folder.csv", false,
         dir_ + "/no/such/folder.csv: cannot write: No such file or directory"},
        {earlier, "", false, earlier + "/det.png: cannot write: the file exists (--force writes over it)"},
        {earlier, "", true, ""},
        // Every image of --folder is an input, an impression or not, but
        // for the plots of an earlier run there, whatever the spelling.
        {dir_, "", false, dir_ + "/det.png: cannot write: the file exists (--force writes over it)"},
        {dir_, "", true, ""},
        {dir_ + "/b/..", "", true, ""},
        {out, dir_ + "/a-master.png", true, dir_ + "/a-master.png: cannot write: it is the input"},
        {out, dir_ + "/b/notes.pgm", true, dir_ + "/b/notes.pgm: cannot write: it is the input"},
        {out, dir_ + "/old.csv", false, dir_ + "/old.csv: cannot write: the file exists (--force"},
        {out, dir_ + "/old.csv", true, ""},
        {out, dir_ + "/a_1.pgm", true,
         dir_ + "/a_1.pgm: cannot write: it is the input " + dir_ + "/a_1.pgm (an output never replaces an input)"},
        {out, out + "/scores.png", false,
         out + "/scores.png: cannot write: it is " + out + "/scores.png, another output of this command"},
    };
    // RunFiles is given the same force as the options. CheckOutputs must succeed exactly when the
    // case expects no message. Among the taken cases, "dir_/b/.." is the fingers' folder spelled
    // otherwise, and a CSV named like a plot in --out is refused as another output.
    for (const Case& c : cases) {
        accuracy::Options options;
        options.folder = dir_;
        options.out = c.out;
        options.csv = c.csv;
        options.force = c.force;
        cli::RunFiles files(c.force);
        std::string error;
        EXPECT_EQ(accuracy::CheckOutputs(options, fingers_, &files, &error), c.message.empty()) << c.csv << error;
        EXPECT_TRUE(Contains(error, c.message)) << c.message << "\n" << error;
    }
    // The program stops there, before it measures anything, and the images
    // are as they were.
    const std::string image = test::FileContent(dir_ + "/a_0.pgm");
    const std::string master = test::FileContent(dir_ + "/a-master.png");
    const std::string folder_run[] = {"--folder", dir_, "--touches", "1", "--enrol-offers", "1", "--probes", "1",
                                      "--out", out, "--force", "--csv"};
    // Builds a folder run whose last argument is the CSV path. Since --force is always given, a
    // refusal here comes from the path being an input, not from the file existing.
    const auto in_folder = [&](const std::string& csv) {
        std::vector<std::string> args(std::begin(folder_run), std::end(folder_run));
        args.push_back(csv);
        return test::RunProgram(YV_ACCURACY_TOOL, args);
    };
    const struct {
        test::ProgramRun run;
        std::string named;
    } runs[] = {
        {test::RunProgram(YV_ACCURACY_TOOL, {"--fingers", "2", "--probes", "1", "--out", dir_ + "/a_0.pgm"}),
         dir_ + "/a_0.pgm"},
        {in_folder(dir_ + "/a_0.pgm"), dir_ + "/a_0.pgm"},
        {in_folder(dir_ + "/a-master.png"), dir_ + "/a-master.png"},
    };
    // Refused outputs end with status 1, unlike the status 2 for bad arguments, with nothing on
    // stdout and an error that starts with the program's name and names the path.
    for (const auto& [run, named] : runs) {
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_TRUE(Contains(run.err, "yv-accuracy: ")) << run.err;
        EXPECT_TRUE(Contains(run.err, named + ": ")) << run.err;
    }
    EXPECT_EQ(test::FileContent(dir_ + "/a_0.pgm"), image);
    EXPECT_EQ(test::FileContent(dir_ + "/a-master.png"), master);
}

// A run in the folder of its fingers leaves its plots there; they are no
// impressions, so a second run says they exist, and with --force replaces
// them. An impression linked in under a plot's name is still an input.
TEST_F(AccuracyFolder, ARunAgainInTheFolderOfItsFingersReplacesItsOwnPlots) {
    Finger("a", 2);
    Finger("b", 2);
    // Started through a folder whose name a shell must be given quoted.
    const std::string run = "cd " + test::ShellQuoted(dir_) + " && " +
                            test::ShellQuoted(test::AwkwardlyPlaced(YV_ACCURACY_TOOL)) +
                            " --folder . --touches 1 --enrol-offers 1 --probes 1";
    const test::ShellRun first = test::RunShell(run);
    ASSERT_EQ(first.exit_code, 0) << first.output;
    const std::string plot = test::FileContent(dir_ + "/scores.png");
    // Bytes 1 to 3 of a PNG file's signature spell "PNG", so the first run wrote a real PNG plot.
    ASSERT_EQ(plot.compare(1, 3, "PNG"), 0);
    const test::ShellRun again = test::RunShell(run);
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.output, "yv-accuracy: ./scores.png: cannot write: the file exists (--force writes over it)\n");
    // scores.png is spoiled first, so the forced run must really rewrite it. Getting back the same
    // bytes also shows that two identical runs produce identical plots.
    std::ofstream(dir_ + "/scores.png") << "an earlier run's";
    const test::ShellRun forced = test::RunShell(run + " --force");
    EXPECT_EQ(forced.exit_code, 0) << forced.output;
    EXPECT_TRUE(Contains(forced.output, "plots: ./scores.png, ./det.png\n")) << forced.output;
    EXPECT_EQ(test::FileContent(dir_ + "/scores.png"), plot);

    const std::string impression = test::FileContent(dir_ + "/a_0.pgm");
    // det.png becomes a hard link to a_0.pgm, the same file under a plot's name. Even with --force
    // it is refused, naming the input ./a_0.pgm, so inputs are recognised as files, whatever their
    // name.
    ASSERT_EQ(std::remove((dir_ + "/det.png").c_str()), 0);
    ASSERT_EQ(link((dir_ + "/a_0.pgm").c_str(), (dir_ + "/det.png").c_str()), 0);
    const test::ShellRun linked = test::RunShell(run + " --force");
    EXPECT_EQ(linked.exit_code, 1);
    EXPECT_TRUE(Contains(linked.output, "./det.png: cannot write: it is the input ./a_0.pgm")) << linked.output;
    EXPECT_EQ(test::FileContent(dir_ + "/a_0.pgm"), impression);
}

// Counts in the report agree with their nouns, and the DET title gives its
// three rates to one precision.
TEST(AccuracyReport, CountsAndRatesAreSaidAlike) {
    // One of each kind of count, so the report must use the singular noun everywhere, for example
    // "1 impression offered" and "1 template".
    accuracy::Results results;
    results.threshold = 620;
    results.enrolments.resize(1);
    results.enrolments[0].enrolled = true;
    results.enrolments[0].offered = 1;
    // As Scored builds them, the fourth field is the score and the fifth whether it reaches the
    // threshold of 620.
    results.genuine.push_back({0, 0, 0, 700, true});
    results.impostor.push_back({0, 1, 0, 10, false});
    results.adaptive.push_back({0, 100, 120, 1, 1, 1});
    const std::string report = accuracy::Report(results, accuracy::Summarise(results));
    for (const char* said : {"enrolment: 1 impression offered", "genuine: 1 score: min 700", "impostor: 1 score: min 10",
                             "adaptive run: 1 template, 1 genuine verification, 1 matched, 1 update;"})
        EXPECT_TRUE(Contains(report, said)) << said << "\n" << report;

    // Rates are fractions printed as percentages to three places: 0.0123 gives 1.230%, 0.000456
    // gives 0.046% after rounding, and 0.005 gives 0.500%. The threshold 620 comes from results,
    // not from the summary.
    accuracy::Summary summary;
    summary.frr.rate = 0.0123;
    summary.far.rate = 0.000456;
    summary.eer.rate = 0.005;
    EXPECT_EQ(accuracy::DetTitle(results, summary), "DET: FRR 1.230% FAR 0.046% AT 620 (BLUE), EER 0.500%");
}

// Results of one genuine and one impostor comparison per score given.
accuracy::Results Scored(const std::vector<int32_t>& genuine, const std::vector<int32_t>& impostor) {
    // The threshold matches the score >= 620 used below, so each comparison's matched flag agrees
    // with it.
    accuracy::Results results;
    results.threshold = 620;
    for (int32_t score : genuine) results.genuine.push_back({0, 0, 0, score, score >= 620});
    for (int32_t score : impostor) results.impostor.push_back({0, 1, 0, score, score >= 620});
    return results;
}

// A DET plot with no curve to show (scores that separate completely, so
// every rate lies on an axis, or no scores of a kind) says so in words on
// the plot; one with a curve carries no such words.
TEST(AccuracyReport, ADetPlotWithoutACurveSaysWhy) {
    // Adjacent scores (311 against 310) still separate completely. Overlapping scores draw a
    // curve, and so do equal scores (310 against 310): a tie is not a separation.
    struct Case {
        std::vector<int32_t> genuine, impostor;
        std::vector<std::string> note;
    } const cases[] = {
        {{812, 900}, {10, 310},
         {"NO CURVE: THE SCORES SEPARATE COMPLETELY", "EVERY GENUINE SCORE (LOWEST 812) IS ABOVE",
          "EVERY IMPOSTOR SCORE (HIGHEST 310): ANY THRESHOLD", "ABOVE 310 AND UP TO 812 MAKES NO ERROR ON THESE",
          "SCORES, SO EVERY POINT LIES ON AN AXIS"}},
        {{311}, {310},
         {"NO CURVE: THE SCORES SEPARATE COMPLETELY", "EVERY GENUINE SCORE (LOWEST 311) IS ABOVE",
          "EVERY IMPOSTOR SCORE (HIGHEST 310): ANY THRESHOLD", "ABOVE 310 AND UP TO 311 MAKES NO ERROR ON THESE",
          "SCORES, SO EVERY POINT LIES ON AN AXIS"}},
        {{}, {10, 310}, {"NO CURVE: THERE ARE NO GENUINE SCORES"}},
        {{812}, {}, {"NO CURVE: THERE ARE NO IMPOSTOR SCORES"}},
        {{700, 300}, {10, 310}, {}},
        {{310}, {310}, {}},
    };
    // Inside the plot's frame only the note is drawn in black (the grid is
    // grey, the curve red, the operating point blue).
    const auto black_inside = [](const sim::RgbImage& plot) {
        // Counts pure black pixels in the window x 115 to 864, y 75 to 514 of a row-major RGB
        // image with three bytes per pixel.
        size_t black = 0;
        for (uint32_t y = 75; y < 515; ++y)
            for (uint32_t x = 115; x < 865; ++x) {
                // size_t{y} widens the row index before the multiply, so the offset is computed in
                // size_t.
                const uint8_t* p = &plot.pixels[(size_t{y} * plot.width + x) * 3];
                if (p[0] == 0 && p[1] == 0 && p[2] == 0) ++black;
            }
        return black;
    };
    for (const Case& c : cases) {
        const accuracy::Results results = Scored(c.genuine, c.impostor);
        const accuracy::Summary summary = accuracy::Summarise(results);
        EXPECT_EQ(accuracy::DetNote(summary), c.note) << c.genuine.size() << " genuine";
        const sim::RgbImage plot = accuracy::DetPlot(results, summary);
        ASSERT_EQ(plot.width, 900u);
        ASSERT_EQ(plot.height, 600u);
        // Black inside the frame must appear exactly when DetNote returned words, so the note is
        // both returned and drawn.
        EXPECT_EQ(black_inside(plot) > 0, !c.note.empty()) << c.genuine.size() << " genuine";
    }
}

// For each program, --help must exit 0 with nothing on stderr, contain every listed phrase, and
// keep its widest line within test::kTerminalColumns.
TEST(MeasuringPrograms, HelpSaysWhatTheyAreForAndExitsZero) {
    struct Case {
        const char* program;
        std::vector<std::string> parts;
    } const cases[] = {
        {YV_ACCURACY_TOOL,
         {"--fingers N", "(default 100)", "--touches N", "(default 16", "70 x 57", "FINGER_TOUCH", "--force",
          "FINGER-touch-TOUCH.png", "(010 is ten)", "grey PNG of 1 to 16 bits"}},
        {YV_ROAD_TOOL, {"--runs N", "(default 7)", "--instructions", "or it exits with status 1"}},
        {YV_HEAP_TOOL, {"peak heap"}},
    };
    // "(010 is ten)" in yv-accuracy's help is the decimal reading checked in the seed test.
    for (const Case& c : cases) {
        const test::ProgramRun help = test::RunProgram(c.program, {"--help"});
        EXPECT_EQ(help.status, 0) << c.program;
        EXPECT_TRUE(help.err.empty()) << help.err;
        for (const std::string& part : c.parts) EXPECT_TRUE(Contains(help.out, part)) << part;
        EXPECT_LE(test::WidestLine(help.out), test::kTerminalColumns) << c.program << "\n" << help.out;
    }
}

// Counting instructions needs valgrind: without it yv-road says so and
// fails, before it measures anything.
TEST(MeasuringPrograms, RoadInstructionsWithoutValgrindFail) {
    // env runs yv-road with a PATH that holds nothing, so no valgrind can be found. The exact
    // message, status 1 and an empty stdout show that it stops before measuring.
    const test::ProgramRun run =
        test::RunProgram("/usr/bin/env", {"PATH=/nonexistent", YV_ROAD_TOOL, "--runs", "1", "--instructions"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "yv-road: --instructions needs valgrind, whose callgrind counts the instructions, and there "
                       "is none on the PATH (scripts/setup.sh installs it)\n");
    EXPECT_TRUE(run.out.empty()) << run.out;
}

TEST(MeasuringPrograms, BadArgumentsAreNamedAndExitTwo) {
    // The first string is the program and the rest its arguments. Every bad argument, whether out
    // of range, not a number, missing its value or unknown, must exit with status 2, have the
    // program's name before the message, and print nothing on stdout.
    const Refusal cases[] = {
        {{YV_ACCURACY_TOOL, "--fingers", "-5"}, "yv-accuracy: --fingers: '-5' is not a whole number from 2 to 1000"},
        {{YV_ROAD_TOOL, "--runs", "0"}, "yv-road: --runs: '0' is not a whole number from 1 to 1000"},
        {{YV_ROAD_TOOL, "--runs", "-1"}, "yv-road: --runs: '-1' is not a whole number"},
        {{YV_ROAD_TOOL, "--runs", "abc"}, "yv-road: --runs: 'abc' is not a whole number"},
        {{YV_ROAD_TOOL, "--runs"}, "yv-road: --runs needs a value"},
        {{YV_ROAD_TOOL, "--run", "3"}, "yv-road: unknown argument '--run'"},
        {{YV_HEAP_TOOL, "--frob"}, "algorithm_heap: unknown argument '--frob'"},
    };
    // The program is run with the arguments after the first, and args[1] names the failing case in
    // the test's output.
    for (const Refusal& c : cases) {
        const test::ProgramRun run =
            test::RunProgram(c.args[0], std::vector<std::string>(c.args.begin() + 1, c.args.end()));
        EXPECT_EQ(run.status, 2) << c.args[1];
        EXPECT_TRUE(Contains(run.err, c.message)) << c.args[1] << ": " << run.err;
        EXPECT_TRUE(run.out.empty()) << c.args[1] << ": " << run.out;
    }
}

}  // namespace
