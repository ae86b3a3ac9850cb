// The demonstration host program as a person runs it: enrol, list, verify
// and delete in a fresh state folder; a damaged and a foreign template file
// next to good ones; a state folder that is not there or is held by another
// run; an enrolment cut off in the middle; a name enrolled twice; keys and
// secrets lost or changed; files that cannot be written; the files kept for
// the dump tool; and mistakes on the command line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "sim/image_file.h"

namespace {

struct ProgramRun {
    int exit_code = -1;
    std::string output;  // standard output and standard error together
};

ProgramRun RunProgram(const std::string& command_line) {
    const std::string command = command_line + " 2>&1";
    ProgramRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    const int status = pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

ProgramRun Demo(const std::string& state, const std::string& arguments, const std::string& environment = "") {
    return RunProgram(environment + " " + YV_DEMO_PATH + " --state '" + state + "' " + arguments);
}

std::string TempFolder() {
    char pattern[] = "/tmp/yv-demo-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    return made != nullptr ? std::string(made) : std::string();
}

bool Contains(const ProgramRun& run, const std::string& text) { return run.output.find(text) != std::string::npos; }

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class DemoTool : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = TempFolder();
        ASSERT_FALSE(root_.empty());
        state_ = root_ + "/state";
    }
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }
    std::string root_;
    std::string state_;
};

TEST_F(DemoTool, EnrolListVerifyAndDelete) {
    const ProgramRun enrolled = Demo(state_, "enroll alice --finger 1");
    ASSERT_EQ(enrolled.exit_code, 0) << enrolled.output;
    EXPECT_TRUE(Contains(enrolled, "calibrated it")) << enrolled.output;  // a new sensor
    EXPECT_TRUE(Contains(enrolled, "100%"));
    EXPECT_TRUE(Contains(enrolled, "Enrolled 'alice'"));

    const ProgramRun listed = Demo(state_, "list");
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(listed.output, "alice\n");

    const ProgramRun same = Demo(state_, "verify --finger 1");
    EXPECT_EQ(same.exit_code, 0) << same.output;
    EXPECT_TRUE(Contains(same, "MATCH with 'alice'. Authentication value checked")) << same.output;
    EXPECT_FALSE(Contains(same, "calibrated it"));  // the calibration was kept
    const ProgramRun other = Demo(state_, "verify --finger 2");
    EXPECT_EQ(other.exit_code, 0) << other.output;
    EXPECT_TRUE(Contains(other, "no match")) << other.output;

    const ProgramRun info = Demo(state_, "info");
    EXPECT_EQ(info.exit_code, 0);
    EXPECT_TRUE(Contains(info, "Fingerprint YV947 SGX"));
    EXPECT_TRUE(Contains(info, "70 x 57"));

    EXPECT_EQ(Demo(state_, "delete alice").exit_code, 0);
    EXPECT_EQ(Demo(state_, "list").output, "No finger is enrolled.\n");
    const ProgramRun gone = Demo(state_, "delete alice");
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_EQ(gone.output, "yv-demo: no enrolled finger named 'alice'\n");
}

TEST_F(DemoTool, DamagedAndForeignTemplatesAreSkippedAndTheOthersStillWork) {
    ASSERT_EQ(Demo(state_, "enroll alice --finger 1").exit_code, 0);
    const std::string alice = ReadFile(state_ + "/templates/alice.tpl");
    ASSERT_GT(alice.size(), 600u);

    // A copy with one byte flipped, and a template of another machine.
    std::string damaged = alice;
    damaged[damaged.size() / 2] ^= 0x40;
    WriteFile(state_ + "/templates/aaa-damaged.tpl", damaged);
    WriteFile(state_ + "/templates/aab-short.tpl", alice.substr(0, 100));
    const std::string elsewhere = root_ + "/elsewhere";
    ASSERT_EQ(Demo(elsewhere, "enroll bob --finger 1").exit_code, 0);
    WriteFile(state_ + "/templates/aac-foreign.tpl", ReadFile(elsewhere + "/templates/bob.tpl"));

    const ProgramRun run = Demo(state_, "verify --finger 1");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    for (const char* name : {"aaa-damaged", "aab-short", "aac-foreign"}) {
        EXPECT_TRUE(Contains(run, std::string("template '") + name + "' is damaged or from another machine: skipped"))
            << run.output;
    }
    EXPECT_TRUE(Contains(run, "MATCH with 'alice'")) << run.output;
}

TEST_F(DemoTool, AMissingStateFolderIsSaidPlainly) {
    const std::string missing = root_ + "/not-there";
    for (const char* command : {"list", "verify"}) {
        const ProgramRun run = Demo(missing, command);
        EXPECT_EQ(run.exit_code, 1) << command;
        EXPECT_EQ(run.output, "yv-demo: no state folder at " + missing + " (nothing enrolled yet)\n");
    }
    const ProgramRun unwritable = Demo("/proc/yv-demo-state", "info");
    EXPECT_EQ(unwritable.exit_code, 1);
    EXPECT_TRUE(Contains(unwritable, "yv-demo: cannot create /proc/yv-demo-state")) << unwritable.output;
    WriteFile(root_ + "/a-file", "");
    const ProgramRun on_a_file = Demo(root_ + "/a-file", "info");
    EXPECT_EQ(on_a_file.exit_code, 1);
    EXPECT_TRUE(Contains(on_a_file, "yv-demo: cannot create " + root_ + "/a-file: Not a directory")) << on_a_file.output;
    for (const char* command : {"list", "verify", "delete alice"}) {
        const ProgramRun run = Demo(root_ + "/a-file", command);
        EXPECT_EQ(run.exit_code, 1) << command;
        EXPECT_EQ(run.output, "yv-demo: " + root_ + "/a-file is a file, not a state folder: give --state a folder\n")
            << command;
    }
}

// As scripts/demo.sh runs it: the state and picture folders several levels
// below folders that do not exist yet.
TEST_F(DemoTool, StateAndPictureFoldersAreMadeWithTheirParents) {
    const std::string state = root_ + "/new/deeper/state";
    const ProgramRun run = Demo(state + "/", "--pictures '" + root_ + "/new/pictures' info");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(Contains(run, "Image: 70 x 57 pixels")) << run.output;
    EXPECT_FALSE(ReadFile(state + "/machine.secret").empty());
    struct stat info;
    ASSERT_EQ(stat(state.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);  // it holds the machine's secret
}

TEST_F(DemoTool, AnEnrolmentCutOffLeavesNothingBehindAndCanBeRedone) {
    const ProgramRun cut = Demo(state_, "enroll carol", "YV_DEMO_STOP_AFTER_TOUCHES=5");
    EXPECT_EQ(cut.exit_code, 3) << cut.output;
    EXPECT_FALSE(Contains(cut, "Enrolled"));
    EXPECT_EQ(Demo(state_, "list").output, "No finger is enrolled.\n");
    const ProgramRun again = Demo(state_, "enroll carol");
    EXPECT_EQ(again.exit_code, 0) << again.output;
    EXPECT_FALSE(Contains(again, "calibrated it"));  // what was saved before the cut survived
    EXPECT_EQ(Demo(state_, "list").output, "carol\n");
}

TEST_F(DemoTool, CommandLineMistakesGetAOneLineAnswer) {
    struct Case {
        const char* arguments;
        const char* message;
    };
    const Case cases[] = {
        {"", "no command given"},
        {"dance", "unknown command 'dance'"},
        {"enroll ../escape", "a finger's name is 1 to 32 letters, digits, '-' or '_'"},
        {"enroll", "wrong arguments for 'enroll'"},
        {"verify --finger zero", "--finger needs a finger number from 1 to 1000000"},
    };
    for (const Case& c : cases) {
        const ProgramRun run = Demo(state_, c.arguments);
        EXPECT_EQ(run.exit_code, 2) << c.arguments;
        EXPECT_EQ(run.output, std::string("yv-demo: ") + c.message + " (see yv-demo --help)\n") << c.arguments;
    }
    const ProgramRun help = Demo(state_, "--help");
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(Contains(help, "usage: yv-demo"));
}

TEST_F(DemoTool, AnEnrolledNameIsRefusedUnlessReplacingIsAskedFor) {
    ASSERT_EQ(Demo(state_, "enroll alice --finger 3").exit_code, 0);
    const std::string alice = ReadFile(state_ + "/templates/alice.tpl");

    const ProgramRun again = Demo(state_, "enroll alice --finger 7");
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.output,
              "yv-demo: 'alice' is enrolled already; enrol under another name, or add --replace to put this finger "
              "in its place\n");
    EXPECT_EQ(ReadFile(state_ + "/templates/alice.tpl"), alice);

    const ProgramRun replaced = Demo(state_, "enroll alice --finger 7 --replace");
    EXPECT_EQ(replaced.exit_code, 0) << replaced.output;
    const ProgramRun seven = Demo(state_, "verify --finger 7");
    EXPECT_TRUE(Contains(seven, "MATCH with 'alice'")) << seven.output;
}

// A verification the relying party rejects (its key is not the one the
// enclave was given) leaves the stored template as it was.
TEST_F(DemoTool, ARejectedVerificationStoresNothing) {
    ASSERT_EQ(Demo(state_, "enroll alice").exit_code, 0);
    const ProgramRun first = Demo(state_, "verify");
    ASSERT_TRUE(Contains(first, "checked by the relying party. The template was improved.")) << first.output;
    std::string key = ReadFile(state_ + "/relying-party.key");
    ASSERT_EQ(key.size(), 32u);
    key[5] ^= 1;
    WriteFile(state_ + "/relying-party.key", key);
    const std::string stored = ReadFile(state_ + "/templates/alice.tpl");

    const ProgramRun rejected = Demo(state_, "verify");
    EXPECT_EQ(rejected.exit_code, 1);
    EXPECT_TRUE(Contains(rejected, "MATCH with 'alice', but the authentication value DOES NOT CHECK OUT"))
        << rejected.output;
    EXPECT_TRUE(Contains(rejected, "rejects this verification, and nothing was stored.")) << rejected.output;
    EXPECT_FALSE(Contains(rejected, "improved"));
    EXPECT_EQ(ReadFile(state_ + "/templates/alice.tpl"), stored);
}

// The machine's secret moved away for one run and put back: the run without
// it says why nothing opens, and the relying party's key, sealed afresh in
// that run, is sealed again once the old secret is back.
TEST_F(DemoTool, AMachineSecretLostAndPutBack) {
    ASSERT_EQ(Demo(state_, "enroll alice").exit_code, 0);
    ASSERT_EQ(Demo(state_, "verify").exit_code, 0);
    const std::string secret = state_ + "/machine.secret";
    ASSERT_EQ(std::rename(secret.c_str(), (root_ + "/secret").c_str()), 0);

    const ProgramRun lost = Demo(state_, "verify");
    EXPECT_EQ(lost.exit_code, 0) << lost.output;
    EXPECT_TRUE(Contains(lost, "yv-demo: " + secret + " was missing: a new machine secret was made, and what was "
                                   "sealed under the old one (the templates) cannot be opened with it"))
        << lost.output;
    EXPECT_TRUE(Contains(lost, "template 'alice' is damaged or from another machine: skipped")) << lost.output;
    EXPECT_TRUE(Contains(lost, "no match")) << lost.output;

    ASSERT_EQ(std::rename((root_ + "/secret").c_str(), secret.c_str()), 0);
    const ProgramRun back = Demo(state_, "verify");
    EXPECT_EQ(back.exit_code, 0) << back.output;
    EXPECT_TRUE(Contains(back, "relying-party.sealed did not open on this machine")) << back.output;
    EXPECT_TRUE(Contains(back, "MATCH with 'alice'. Authentication value checked")) << back.output;
    EXPECT_FALSE(Contains(back, "a new machine secret"));
}

TEST_F(DemoTool, TheStateFolderServesOneRunAtATime) {
    ASSERT_EQ(Demo(state_, "info").exit_code, 0);
    const int held = open((state_ + "/lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

    const ProgramRun refused = Demo(state_, "enroll bob");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.output, "yv-demo: another yv-demo run is using the state folder " + state_ + " (it holds " +
                                  state_ + "/lock); try again when that run has finished\n");
    EXPECT_EQ(Demo(state_, "delete bob").output, refused.output);
    EXPECT_EQ(Demo(state_, "list").output, "No finger is enrolled.\n");  // a listing changes nothing

    close(held);
    const ProgramRun free_again = Demo(state_, "info");
    EXPECT_EQ(free_again.exit_code, 0) << free_again.output;
}

// Every picture the run could not write is named with the reason, the
// enrolment itself still counts, and the run ends in failure.
TEST_F(DemoTool, PicturesThatCannotBeWrittenAreSaid) {
    const ProgramRun run = Demo(state_, "--pictures /proc enroll alice");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(Contains(run, "yv-demo: cannot write the picture /proc/001-enrol-touch1.png: ")) << run.output;
    EXPECT_TRUE(Contains(run, "yv-demo: cannot write the contact sheet /proc/contact-sheet.png: ")) << run.output;
    EXPECT_TRUE(Contains(run, "files of this run could not be written (said above)")) << run.output;
    EXPECT_EQ(Demo(state_, "list").output, "alice\n");
}

// What yv-dump reads, kept by the run: the request it checks, the accept it
// could have made, and image-dump records it deciphers into the very images
// the run pictured.
TEST_F(DemoTool, TheDumpFilesServeTheDumpTool) {
    const std::string dumps = root_ + "/dumps";
    const std::string pictures = root_ + "/pictures";
    const ProgramRun run = Demo(state_, "--dump-files '" + dumps + "' --pictures '" + pictures + "' enroll alice");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(Contains(run, "image-dump records of this run are in " + dumps)) << run.output;

    const std::string tool = YV_DUMP_PATH;
    const ProgramRun request = RunProgram(tool + " request '" + dumps + "/request.bin'");
    EXPECT_EQ(request.exit_code, 0) << request.output;
    EXPECT_TRUE(std::regex_search(request.output, std::regex("device [0-9a-f]{64}"))) << request.output;
    const ProgramRun accept =
        RunProgram(tool + " accept '" + dumps + "/request.bin' '" + dumps + "/dump-tool.key' '" + root_ +
                   "/accept.bin'");
    EXPECT_EQ(accept.exit_code, 0) << accept.output;

    for (const char* touch : {"001-enrol-touch1", "016-enrol-touch16"}) {
        const std::string image = root_ + "/" + touch + ".pgm";
        const ProgramRun decrypted =
            RunProgram(tool + " decrypt '" + dumps + "/" + touch + ".dump' '" + dumps + "/dump-tool.key' '" +
                       image + "'");
        ASSERT_EQ(decrypted.exit_code, 0) << touch << ": " << decrypted.output;
        sim::GrayImage dumped, pictured;
        std::string error;
        ASSERT_TRUE(sim::ReadGrayImage(image, &dumped, &error)) << error;
        ASSERT_TRUE(sim::ReadGrayImage(pictures + "/" + touch + ".png", &pictured, &error)) << error;
        ASSERT_EQ(dumped.width, 70u);
        ASSERT_EQ(dumped.height, 57u);
        ASSERT_EQ(pictured.width, 4 * dumped.width);
        size_t differing = 0;
        for (uint32_t y = 0; y < dumped.height; ++y) {
            for (uint32_t x = 0; x < dumped.width; ++x) {
                // Any pixel of the picture's 4 x 4 block is the image's pixel.
                const uint8_t enlarged = pictured.pixels[(4 * y + 3) * pictured.width + 4 * x + 1];
                differing += dumped.pixels[y * dumped.width + x] != enlarged;
            }
        }
        EXPECT_EQ(differing, 0u) << touch;
    }
}

// The main job, as scripts/demo.sh runs it: every touch is named on the
// console and on the sheet, the timing touches as such; and a folder where a
// finger is enrolled already is refused, since the demonstration's verdicts
// would mean nothing there.
TEST_F(DemoTool, TheDemonstrationNamesEveryTouchAndNeedsAFolderOfItsOwn) {
    const std::string pictures = root_ + "/pictures";
    const ProgramRun run = Demo(state_, "--pictures '" + pictures + "' demo");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(Contains(run, "Finger 1 was\nthen recognised, and finger 2 was rejected.")) << run.output;
    EXPECT_TRUE(std::regex_search(run.output, std::regex("  touch 17, [0-9]+ sensor frames? read: enclave ")))
        << run.output;
    for (int touch = 19; touch <= 23; ++touch) {
        const std::string n = std::to_string(touch);
        EXPECT_TRUE(std::regex_search(run.output, std::regex("  timing touch " + n + ", [0-9]+ sensor frames? read: ")))
            << n << "\n" << run.output;
        EXPECT_FALSE(ReadFile(pictures + "/0" + n + "-timing-touch" + n + ".png").empty()) << n;
    }

    const ProgramRun again = Demo(state_, "demo");
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.output, "yv-demo: the demonstration needs a state folder where no finger is enrolled, for its "
                            "result to mean anything, and " + state_ + " holds 'finger-1'; give it a new folder "
                            "with --state\n");
}

TEST_F(DemoTool, CalibratingAFreshSensorCalibratesOnce) {
    const ProgramRun run = Demo(state_, "calibrate");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, "Calibrated the sensor.\n");
}

}  // namespace
