// yv-provision as a person runs it: the folder is made when missing, a pair
// is never written over, and it never leaves half a pair behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/run_program.h"

namespace {

using test::Contains;

class ProvisionProgram : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    static unsigned Mode(const std::string& path) {
        struct stat s;
        return stat(path.c_str(), &s) == 0 ? s.st_mode & 0777 : ~0u;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    const test::TempFolder folder_{"yv-provision"};
    const std::string dir_ = folder_.path();
};

TEST_F(ProvisionProgram, AMissingFolderIsMadeForItsOwnerAlone) {
    const std::string folder = dir_ + "/keys/fresh";
    const test::ProgramRun run = test::RunProgram(YV_PROVISION_TOOL, {folder});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Mode(folder), 0700u);
    EXPECT_EQ(Mode(folder + "/enclave.provisioning"), 0600u);
    EXPECT_EQ(Mode(folder + "/outside.provisioning"), 0600u);

    // Run again: refused, and the pair is the one written first.
    const std::string enclave = Read(folder + "/enclave.provisioning");
    const test::ProgramRun again = test::RunProgram(YV_PROVISION_TOOL, {folder});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(Contains(again.err, folder + "/enclave.provisioning: cannot write: the file exists (a provisioning "
                                             "file is never written over)"))
        << again.err;
    EXPECT_EQ(Read(folder + "/enclave.provisioning"), enclave);
}

TEST_F(ProvisionProgram, NoHalfPairIsLeftBehind) {
    std::ofstream(dir_ + "/outside.provisioning") << "someone else's\n";
    const test::ProgramRun run = test::RunProgram(YV_PROVISION_TOOL, {dir_});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.err, dir_ + "/outside.provisioning: cannot write: the file exists")) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/enclave.provisioning"));
    EXPECT_EQ(Read(dir_ + "/outside.provisioning"), "someone else's\n");

    std::ofstream(dir_ + "/afile") << "x";
    const test::ProgramRun file = test::RunProgram(YV_PROVISION_TOOL, {dir_ + "/afile"});
    EXPECT_EQ(file.status, 1);
    EXPECT_TRUE(Contains(file.err, dir_ + "/afile is not a folder")) << file.err;

    // A folder where a record goes is named as one.
    ASSERT_EQ(mkdir((dir_ + "/pair").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir_ + "/pair/enclave.provisioning").c_str(), 0700), 0);
    const test::ProgramRun folder = test::RunProgram(YV_PROVISION_TOOL, {dir_ + "/pair"});
    EXPECT_EQ(folder.status, 1);
    EXPECT_TRUE(Contains(folder.err, dir_ + "/pair/enclave.provisioning: cannot write: Is a directory")) << folder.err;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/pair/outside.provisioning"));
}

TEST_F(ProvisionProgram, HelpExitsZeroAndBadArgumentsAreNamed) {
    const test::ProgramRun help = test::RunProgram(YV_PROVISION_TOOL, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(Contains(help.out, "--test-only")) << help.out;
    EXPECT_TRUE(Contains(help.out, "FOLDER is made when it does not exist")) << help.out;
    const test::ProgramRun unknown = test::RunProgram(YV_PROVISION_TOOL, {"--frob", dir_});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_TRUE(Contains(unknown.err, "unknown option '--frob'")) << unknown.err;
    const test::ProgramRun two = test::RunProgram(YV_PROVISION_TOOL, {dir_, dir_ + "/b"});
    EXPECT_EQ(two.status, 2);
    EXPECT_TRUE(Contains(two.err, "one FOLDER only")) << two.err;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/enclave.provisioning"));
}

}  // namespace
