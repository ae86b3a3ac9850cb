// What every command-line program prints reaches where its standard output
// leads, or the run fails saying why: a full device, a closed descriptor or
// a file size limit is a failed write like any other (exit status 1, a
// sentence), never an exit status 0 with nothing written. The programs run
// without a shell, in surroundings set up for the child alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/launch_program.h"
#include "tests/support/run_program.h"

namespace {

struct Program {
    const char* name;
    const char* path;
};

// The eight programs a person runs (the measuring ones where they are
// built: the sanitizer builds leave bench/ out).
std::vector<Program> Programs() {
    std::vector<Program> programs = {
        {"yv-demo", YV_DEMO_PATH},         {"yv-dump", YV_DUMP_PATH},
        {"yv-fingers", YV_FINGERS_PATH},   {"yv-features", YV_FEATURES_PATH},
        {"yv-provision", YV_PROVISION_PATH},
    };
#ifdef YV_ACCURACY_PATH
    programs.push_back({"yv-accuracy", YV_ACCURACY_PATH});
    programs.push_back({"yv-road", YV_ROAD_PATH});
    programs.push_back({"algorithm_heap", YV_ALGORITHM_HEAP_PATH});
#endif
    return programs;
}

using test::Files;
using test::Snapshot;

// The paths of the files, for a message that a test fails with.
std::string Names(const Files& files) {
    std::string names;
    for (const auto& [name, bytes] : files) names += name + " ";
    return names;
}

// One state folder with an enrolled finger and the dump files of its
// exchange, made once for the suite.
class StandardStreams : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new test::TempFolder("yv-standard-streams");
        ASSERT_FALSE(Root().empty());
        const test::Launched enrol = test::LaunchProgram(
            YV_DEMO_PATH, {"--state", State(), "--dump-files", Dumps(), "enroll", "alice", "--finger", "3"});
        ASSERT_EQ(enrol.status, 0) << enrol.err;
        ASSERT_EQ(test::LaunchProgram(YV_FINGERS_PATH, {"impressions", "7", "1", Root() + "/images"}).status, 0);
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    void SetUp() override {
        out_ = Root() + "/out-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(out_);
    }

    static const std::string& Root() { return folder_->path(); }
    static std::string State() { return Root() + "/state"; }
    static std::string Dumps() { return Root() + "/dumps"; }
    static std::string Image() { return Root() + "/images/finger-7-touch-0.png"; }

    static test::TempFolder* folder_;
    std::string out_;
};

test::TempFolder* StandardStreams::folder_ = nullptr;

test::Launch To(const std::string& out) {
    test::Launch launch;
    launch.out = out;
    return launch;
}

// --help of every program, with standard output on a full device or
// closed: the help is lost, so the run fails and says why. Into a file it
// is written whole, exit status 0.
TEST_F(StandardStreams, HelpThatCannotBeWrittenFailsSayingWhy) {
    struct Case {
        const char* out;  // empty: closed
        int status;
        const char* said;
    };
    const std::string help_file = out_ + "/help.txt";
    const Case cases[] = {
        {"/dev/full", 1, ": write error: No space left on device\n"},
        {"", 1, ": write error: Bad file descriptor\n"},
        {help_file.c_str(), 0, nullptr},
    };
    for (const Program& program : Programs()) {
        for (const Case& c : cases) {
            const test::Launched run = test::LaunchProgram(program.path, {"--help"}, To(c.out));
            const std::string where = std::string(program.name) + " --help > '" + c.out + "'";
            EXPECT_EQ(run.signal, 0) << where;
            EXPECT_EQ(run.status, c.status) << where << ": " << run.err;
            EXPECT_EQ(run.err, c.said == nullptr ? "" : program.name + std::string(c.said)) << where;
        }
        EXPECT_TRUE(test::Contains(test::FileContent(help_file), "usage")) << program.name;
    }
}

// Ordinary commands whose answer goes to standard output, onto a full
// device or a closed descriptor: each fails, saying why, after doing its
// work.
TEST_F(StandardStreams, AnAnswerThatCannotBeWrittenFails) {
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> args;
    };
    std::vector<Case> cases = {
        {"yv-demo", YV_DEMO_PATH, {"--state", State(), "list"}},
        {"yv-demo", YV_DEMO_PATH, {"--state", State(), "verify", "--finger", "3"}},
        {"yv-dump", YV_DUMP_PATH, {"request", Dumps() + "/request.bin"}},
    };
#ifdef YV_ACCURACY_PATH
    cases.push_back({"yv-road", YV_ROAD_PATH, {"--runs", "1"}});
    cases.push_back({"yv-accuracy", YV_ACCURACY_PATH, {"--fingers", "2", "--probes", "2", "--force", "--out", out_}});
#endif
    const std::pair<const char*, const char*> outputs[] = {{"/dev/full", "No space left on device"},
                                                           {"", "Bad file descriptor"}};
    for (const Case& c : cases) {
        for (const auto& [out, reason] : outputs) {
            const test::Launched run = test::LaunchProgram(c.path, c.args, To(out));
            const std::string where = c.name + std::string(" > '") + out + "'";
            EXPECT_EQ(run.status, 1) << where << ": " << run.err;
            EXPECT_TRUE(test::Contains(run.err, c.name + std::string(": write error: ") + reason + "\n"))
                << where << ": " << run.err;
        }
    }
}

// A file size limit makes a write past it fail, as a full disk does: each
// program says so (never ended by SIGXFSZ), the old file stays as it was
// and no temporary is left; the folder holds exactly what it held.
TEST_F(StandardStreams, AFileSizeLimitIsAFailedWriteLikeAnyOther) {
    constexpr long long kLimit = 1024;  // below every file written here
    const std::string old_content = "old-content";
    const std::string replaced = out_ + "/files/replaced";
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> args;
        bool replaces;  // writes over `replaced`; otherwise over a state folder's files
    };
    const std::string state = out_ + "/files/state";
    std::vector<Case> cases = {
        {"yv-features", YV_FEATURES_PATH, {"--force", Image(), replaced}, true},
        {"yv-fingers sheet", YV_FINGERS_PATH, {"sheet", "--force", "1", "2", "2", replaced}, true},
        {"yv-dump decrypt", YV_DUMP_PATH,
         {"decrypt", "--force", Dumps() + "/001-enrol-touch1.dump", Dumps() + "/dump-tool.key", replaced}, true},
        {"yv-demo verify", YV_DEMO_PATH, {"--state", state, "verify", "--finger", "3"}, false},
        {"yv-demo calibrate", YV_DEMO_PATH, {"--state", state, "calibrate"}, false},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(out_ + "/files");
        std::filesystem::create_directories(out_ + "/files");
        std::filesystem::copy(State(), state, std::filesystem::copy_options::recursive);
        if (c.replaces) std::ofstream(replaced) << old_content;
        auto before = Snapshot(out_ + "/files");
        test::Launch launch;
        launch.file_size_limit = kLimit;
        const test::Launched run = test::LaunchProgram(c.path, c.args, launch);
        EXPECT_EQ(run.signal, 0) << c.name;
        EXPECT_EQ(run.status, 1) << c.name << ": " << run.err;
        EXPECT_TRUE(test::Contains(run.err, ": File too large\n")) << c.name << ": " << run.err;
        auto after = Snapshot(out_ + "/files");
        // The touch counter is a few bytes, written whole before the write
        // that fails.
        before.erase("state/touches");
        after.erase("state/touches");
        EXPECT_EQ(Names(after), Names(before)) << c.name << ": " << run.err;
        EXPECT_TRUE(after == before) << c.name << ": a file has changed";
    }
}

// A state folder made under a limit that its 64 KiB bridge flash image
// is past: the run stops there, naming the file, and leaves no temporary
// of it behind.
TEST_F(StandardStreams, AStateFolderMadeUnderALimitKeepsNoTemporary) {
    constexpr long long kLimit = 20 * 1024;  // room for every state file but the flash image
    const std::string state = out_ + "/fresh";
    test::Launch launch;
    launch.file_size_limit = kLimit;
    const test::Launched run = test::LaunchProgram(YV_DEMO_PATH, {"--state", state, "info"}, launch);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "yv-demo: cannot write " + state + "/bridge-flash.bin: File too large\n");
    const std::string names = Names(Snapshot(state));
    EXPECT_FALSE(test::Contains(names, ".new")) << names;
}

// What a program prints into a file under a size limit: the answer past
// the limit is lost, and said.
TEST_F(StandardStreams, AnAnswerPastTheFileSizeLimitFails) {
    test::Launch launch = To(out_ + "/help.txt");
    launch.file_size_limit = 16;  // less than any help
    const test::Launched run = test::LaunchProgram(YV_DEMO_PATH, {"--help"}, launch);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "yv-demo: write error: File too large\n");
}

}  // namespace
