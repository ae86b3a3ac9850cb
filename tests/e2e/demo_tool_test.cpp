// The demonstration host program as a person runs it: enrol, list, verify
// and delete in a fresh state folder; a damaged and a foreign template file
// next to good ones; a state folder that is not there; an enrolment cut off
// in the middle; and mistakes on the command line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

struct ProgramRun {
    int exit_code = -1;
    std::string output;  // standard output and standard error together
};

ProgramRun Demo(const std::string& state, const std::string& arguments, const std::string& environment = "") {
    const std::string command =
        environment + " " + YV_DEMO_PATH + " --state '" + state + "' " + arguments + " 2>&1";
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

}  // namespace
