// The files of every command-line program, as a person meets them: an
// output replaced with --force (or a state file) survives a write that fails
// part way, and an input that never ends, is no file at all, or is larger
// than its kind can be is refused with what it is, never waited on or read
// without end. Each class is one table over the programs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace {

using ProgramRun = test::ShellRun;

// A program that would wait for ever (on a named pipe, say) is ended, and fails.
constexpr char kTimeLimit[] = "timeout 60 ";

ProgramRun Shell(const std::string& command_line) { return test::RunShell(command_line); }

bool Contains(const ProgramRun& run, const std::string& text) { return run.output.find(text) != std::string::npos; }

// A word of a shell command line, and the space after it.
std::string Quoted(const std::string& word) { return test::ShellQuoted(word) + " "; }

// A program, as a shell command line's first word: started from a folder
// whose path a careless command line breaks on, as from such a checkout.
std::string Program(const char* path) { return Quoted(test::AwkwardlyPlaced(path)); }

// One set of inputs for every case, made once: a sensor image, a state
// folder with an enrolled finger, and the dump files of its exchange. They
// are made by the first test's SetUp, where a failure fails the test: one in
// SetUpTestSuite would have the suite's tests skipped, which ctest passes.
class ProgramFiles : public ::testing::Test {
protected:
    static void MakeInputs() {
        // In a folder of a name that shell command lines must quote in full.
        char pattern[] = "/tmp/yv-program-files-XXXXXX";
        const char* made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        parent_ = made;
        root_ = parent_ + "/" + test::kAwkwardName;
        ASSERT_TRUE(std::filesystem::create_directory(root_));
        ASSERT_EQ(Shell(Program(YV_FINGERS_PATH) + "impressions 7 1 " + Quoted(root_ + "/images")).exit_code, 0);
        ASSERT_EQ(Shell(Program(YV_DEMO_PATH) + "--state " + Quoted(root_ + "/state") + "--dump-files " +
                        Quoted(root_ + "/dumps") + "enroll alice --finger 3")
                      .exit_code,
                  0);
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        std::filesystem::remove_all(parent_, ignored);
    }

    void SetUp() override {
        if (!inputs_made_) {
            MakeInputs();
            ASSERT_FALSE(HasFatalFailure()) << "the inputs could not be made";
            inputs_made_ = true;
        }
        out_ = root_ + "/out-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(out_);
    }

    static std::string Image() { return root_ + "/images/finger-7-touch-0.png"; }
    static std::string Record() { return root_ + "/dumps/001-enrol-touch1.dump"; }
    static std::string Request() { return root_ + "/dumps/request.bin"; }
    static std::string Key() { return root_ + "/dumps/dump-tool.key"; }

    static bool inputs_made_;
    static std::string parent_;
    static std::string root_;
    std::string out_;
};

bool ProgramFiles::inputs_made_ = false;
std::string ProgramFiles::parent_;
std::string ProgramFiles::root_;

// Each program replaces a file that exists (--force) or a state file, with
// writes that fail part way: the file size limit (in blocks of at most 1 KiB,
// below every file written here) makes each write past it fail, as a full
// disk does. The old file stays as it was, and no temporary is left beside
// it: the folder holds exactly what it held.
TEST_F(ProgramFiles, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    const std::string old_content = "old-content";
    struct Case {
        const char* what;
        std::string replaced;  // the file written over (empty: none but the state folder's)
        std::string folder;    // where nothing may change
        std::string command;
    };
    const std::string state = out_ + "/state";
    std::vector<Case> cases = {
        {"yv-features", out_ + "/rec.bin", out_,
         Program(YV_FEATURES_PATH) + "--force " + Quoted(Image()) + Quoted(out_ + "/rec.bin")},
        {"yv-fingers sheet", out_ + "/sheet.png", out_,
         Program(YV_FINGERS_PATH) + "sheet --force 1 2 2 " + Quoted(out_ + "/sheet.png")},
        {"yv-dump decrypt", out_ + "/image.png", out_,
         Program(YV_DUMP_PATH) + "decrypt --force " + Quoted(Record()) + Quoted(Key()) + Quoted(out_ + "/image.png")},
        {"yv-dump accept", out_ + "/accept.bin", out_,
         Program(YV_DUMP_PATH) + "accept --force " + Quoted(Request()) + Quoted(Key()) + Quoted(out_ + "/accept.bin")},
        {"yv-demo verify", "", state, Program(YV_DEMO_PATH) + "--state " + Quoted(state) + "verify --finger 3"},
    };
#ifdef YV_ACCURACY_PATH
    cases.push_back({"yv-accuracy", out_ + "/scores.png", out_,
                     Program(YV_ACCURACY_PATH) + "--fingers 2 --probes 2 --force --out " + Quoted(out_)});
#endif
    for (const Case& c : cases) {
        ASSERT_EQ(Shell("rm -rf " + Quoted(out_) + "&& mkdir " + Quoted(out_) + "&& cp -a " + Quoted(root_ + "/state") +
                        Quoted(state))
                      .exit_code,
                  0);
        if (!c.replaced.empty()) std::ofstream(c.replaced) << old_content;
        auto before = test::Snapshot(c.folder);
        const ProgramRun run = Shell(std::string("trap '' XFSZ; ulimit -f 1; ") + kTimeLimit + c.command);
        EXPECT_EQ(run.exit_code, 1) << c.what << ": " << run.output;
        EXPECT_TRUE(Contains(run, "File too large")) << c.what << ": " << run.output;
        if (!c.replaced.empty()) {
            EXPECT_EQ(test::FileContent(c.replaced), old_content) << c.what;
        }
        auto after = test::Snapshot(c.folder);
        // The touch counter is a few bytes, written whole before the write
        // that fails.
        before.erase("touches");
        after.erase("touches");
        EXPECT_EQ(after, before) << c.what << ": " << run.output;
    }
}

// An input that never ends, that is no file (a device, a named pipe), or
// that is larger than any file of its kind is refused with what it is,
// naming the file: never waited on, never read without end.
TEST_F(ProgramFiles, EndlessOrOversizedInputsAreRefusedWithWhatTheyAre) {
    const std::string fifo = out_ + "/pipe.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A folder of impressions of two fingers, one of them a named pipe.
    const std::string folder = out_ + "/impressions";
    ASSERT_EQ(Shell(Program(YV_FINGERS_PATH) + "impressions 1 4 " + Quoted(folder) + "&& " + Program(YV_FINGERS_PATH) +
                    "impressions 2 4 " + Quoted(folder) + "&& rm " + Quoted(folder + "/finger-2-touch-3.png") +
                    "&& mkfifo " + Quoted(folder + "/finger-2-touch-3.png"))
                  .exit_code,
              0);
    const auto oversized = [this](const std::string& name, size_t size) {
        const std::string path = out_ + "/" + name;
        std::ofstream(path) << std::string(size, 'x');
        return path;
    };
    const std::string big_request = oversized("request.bin", 924 + 1);
    const std::string big_record = oversized("record.dump", 64 + 512 + 12 + 70 * 57 + 1);
    const std::string big_key = oversized("tool.key", 4 * 3151 + 1);
    const std::string big_image = oversized("big.pgm", (1 << 20) + 1);
    const std::string device = ": cannot read: it is a device, not a file";
    const std::string pipe = ": cannot read: it is a named pipe, not a file";
    struct Case {
        std::string command;
        std::string said;
    };
    const std::string dump = Program(YV_DUMP_PATH);
    std::vector<Case> cases = {
        {dump + "request /dev/zero", "/dev/zero" + device},
        {dump + "decrypt /dev/urandom " + Quoted(Key()) + Quoted(out_ + "/out.png"), "/dev/urandom" + device},
        {dump + "request " + Quoted(fifo), fifo + pipe},
        {Program(YV_FEATURES_PATH) + Quoted(fifo) + Quoted(out_ + "/r.bin"), fifo + pipe},
        {dump + "request " + Quoted(big_request),
         big_request + ": cannot read: it is larger than a request container can be (more than 924 bytes)"},
        {dump + "decrypt " + Quoted(big_record) + Quoted(Key()) + Quoted(out_ + "/out.png"),
         big_record + ": cannot read: it is larger than an image-dump record can be (more than 4578 bytes)"},
        {dump + "accept " + Quoted(Request()) + Quoted(big_key) + Quoted(out_ + "/accept.bin"),
         big_key + ": cannot read: it is larger than a key file can be (more than 12604 bytes)"},
        {Program(YV_FEATURES_PATH) + Quoted(big_image) + Quoted(out_ + "/r.bin"),
         big_image + ": cannot read: it is larger than an image file can be (more than 1048576 bytes)"},
    };
#ifdef YV_ACCURACY_PATH
    cases.push_back(
        {Program(YV_ACCURACY_PATH) + "--touches 2 --probes 1 --out " + Quoted(out_) + "--folder " + Quoted(folder),
         folder + "/finger-2-touch-3.png" + pipe});
#endif
    for (const Case& c : cases) {
        const ProgramRun run = Shell(kTimeLimit + c.command);
        EXPECT_EQ(run.exit_code, 1) << c.command << ": " << run.output;
        EXPECT_TRUE(Contains(run, c.said)) << c.command << ": " << run.output;
    }
    EXPECT_FALSE(std::filesystem::exists(out_ + "/out.png"));
    EXPECT_FALSE(std::filesystem::exists(out_ + "/r.bin"));
}

// --force replaces a file: an output that is a link (which a rename would
// replace, keeping what it leads to) or no file at all (a named pipe that
// would wait for a reader) is refused with what it is, and left as it is.
TEST_F(ProgramFiles, ForceReplacesOnlyAFile) {
    const std::string other = out_ + "/someone-else.png";
    std::ofstream(other) << "someone else's file";
    const std::string link = out_ + "/link.png";
    const std::string fifo = out_ + "/pipe.png";
    ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string is_link = ": cannot write: it is a symbolic link; --force replaces only a file: name the file "
                                "it leads to";
    const std::string is_pipe = ": cannot write: it is a named pipe, not a file";
    struct Case {
        std::string command;
        std::string said;
    };
    const Case cases[] = {
        {Program(YV_FEATURES_PATH) + "--force " + Quoted(Image()) + Quoted(link), link + is_link},
        {Program(YV_FINGERS_PATH) + "sheet --force 1 1 1 " + Quoted(link), link + is_link},
        {Program(YV_DUMP_PATH) + "decrypt --force " + Quoted(Record()) + Quoted(Key()) + Quoted(link), link + is_link},
        {Program(YV_FEATURES_PATH) + "--force " + Quoted(Image()) + Quoted(fifo), fifo + is_pipe},
        {Program(YV_DUMP_PATH) + "accept --force " + Quoted(Request()) + Quoted(Key()) + Quoted(fifo), fifo + is_pipe},
    };
    for (const Case& c : cases) {
        const ProgramRun run = Shell(kTimeLimit + c.command);
        EXPECT_EQ(run.exit_code, 1) << c.command << ": " << run.output;
        EXPECT_TRUE(Contains(run, c.said)) << c.command << ": " << run.output;
        EXPECT_EQ(test::FileContent(other), "someone else's file") << c.command;
        struct stat s;
        EXPECT_TRUE(lstat(link.c_str(), &s) == 0 && S_ISLNK(s.st_mode)) << c.command;
        EXPECT_TRUE(lstat(fifo.c_str(), &s) == 0 && S_ISFIFO(s.st_mode)) << c.command;
    }
}

}  // namespace
