// yv-provision as a person runs it: the folder is made when missing, a pair
// is never written over, and it never leaves half a pair behind; and the
// build takes only a whole pair, each half as what it is.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace {

using test::Contains;

// Each test gets its own temporary folder, and every path the tests build lies under dir_. folder_
// is declared before dir_ so that it is already made when dir_ reads its path; swapping the two
// members would make dir_ read a folder not yet built.
class ProvisionProgram : public ::testing::Test {
protected:
    // With an empty dir_, every path below, such as dir_ + "/keys/fresh", would begin at the root
    // of the file system, so the test stops before running anything.
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    // Gives the nine permission bits, or ~0u when stat fails; a missing file then never equals
    // 0700 or 0600 by accident.
    static unsigned Mode(const std::string& path) {
        struct stat s;
        return stat(path.c_str(), &s) == 0 ? s.st_mode & 0777 : ~0u;
    }
    // Reads the whole file as text; a file that cannot be opened reads as an empty string.
    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    const test::TempFolder folder_{"yv-provision"};
    const std::string dir_ = folder_.path();
};

// Two levels of the folder are missing, so the tool must make both before it writes the pair into
// the last one.
TEST_F(ProvisionProgram, AMissingFolderIsMadeForItsOwnerAlone) {
    const std::string folder = dir_ + "/keys/fresh";
    const test::ProgramRun run = test::RunProgram(YV_PROVISION_TOOL, {folder});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Mode(folder), 0700u);
    EXPECT_EQ(Mode(folder + "/enclave.provisioning"), 0600u);
    EXPECT_EQ(Mode(folder + "/outside.provisioning"), 0600u);

    // Run again: refused, and the pair is the one written first.
    const std::string enclave = Read(folder + "/enclave.provisioning");
    // Same folder as the first run, which now holds both records.
    const test::ProgramRun again = test::RunProgram(YV_PROVISION_TOOL, {folder});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(Contains(again.err, folder + "/enclave.provisioning: cannot write: the file exists (a provisioning "
                                             "file is never written over)"))
        << again.err;
    // The enclave record still holds the text read before the second run, so the refused run wrote
    // nothing into it.
    EXPECT_EQ(Read(folder + "/enclave.provisioning"), enclave);
}

TEST_F(ProvisionProgram, NoHalfPairIsLeftBehind) {
    // Only the outside half exists beforehand, so a tool that wrote the enclave half first and
    // then stopped would leave a half pair.
    std::ofstream(dir_ + "/outside.provisioning") << "someone else's\n";
    const test::ProgramRun run = test::RunProgram(YV_PROVISION_TOOL, {dir_});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.err, dir_ + "/outside.provisioning: cannot write: the file exists")) << run.err;
    // The enclave record is absent even though only the other half blocked the run.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/enclave.provisioning"));
    EXPECT_EQ(Read(dir_ + "/outside.provisioning"), "someone else's\n");

    // A plain file given as FOLDER.
    std::ofstream(dir_ + "/afile") << "x";
    const test::ProgramRun file = test::RunProgram(YV_PROVISION_TOOL, {dir_ + "/afile"});
    EXPECT_EQ(file.status, 1);
    EXPECT_TRUE(Contains(file.err, dir_ + "/afile is not a folder")) << file.err;

    // A folder where a record goes is named as one.
    ASSERT_EQ(mkdir((dir_ + "/pair").c_str(), 0700), 0);
    // A folder sitting at the enclave record's path makes its write fail with the system's "Is a
    // directory" error text.
    ASSERT_EQ(mkdir((dir_ + "/pair/enclave.provisioning").c_str(), 0700), 0);
    const test::ProgramRun folder = test::RunProgram(YV_PROVISION_TOOL, {dir_ + "/pair"});
    EXPECT_EQ(folder.status, 1);
    EXPECT_TRUE(Contains(folder.err, dir_ + "/pair/enclave.provisioning: cannot write: Is a directory")) << folder.err;
    // Once the enclave half fails, the outside half is not written either.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/pair/outside.provisioning"));
}

// The build's configure step refuses a provisioning pair that is not one,
// naming the mistake, before it looks for anything or builds anything.
TEST_F(ProvisionProgram, TheBuildRefusesAPairThatIsNotOne) {
    // Two separate pairs from two runs of the tool, so the cases can mix halves of different
    // pairs.
    for (const char* pair : {"/one", "/two"}) ASSERT_EQ(test::RunProgram(YV_PROVISION_TOOL, {dir_ + pair}).status, 0);
    // Prefix of the committed test-only pair, completed with "enclave.provisioning" or
    // "outside.provisioning".
    const std::string test_only = std::string(YV_SOURCE_DIR) + "/platform/provisioning/test-only.";
    const std::string one = dir_ + "/one/", two = dir_ + "/two/";
    struct Case {
        std::string enclave, outside;  // empty: not given
        std::string message;
    } const cases[] = {
        {test_only + "outside.provisioning", test_only + "enclave.provisioning",
         "the provisioning pair is swapped: YV_PROVISIONING_ENCLAVE (" + test_only +
             "outside.provisioning) is the outside record and YV_PROVISIONING_OUTSIDE (" + test_only +
             "enclave.provisioning) the enclave record"},
        {one + "enclave.provisioning", "",
         "YV_PROVISIONING_ENCLAVE is given (" + one + "enclave.provisioning) without YV_PROVISIONING_OUTSIDE, which "
         "is still the test-only record"},
        {"", one + "outside.provisioning",
         "YV_PROVISIONING_OUTSIDE is given (" + one + "outside.provisioning) without YV_PROVISIONING_ENCLAVE"},
        {one + "outside.provisioning", one + "outside.provisioning",
         "YV_PROVISIONING_ENCLAVE (" + one + "outside.provisioning) is the outside record; it takes the enclave "
         "record"},
        {one + "enclave.provisioning", two + "outside.provisioning",
         "YV_PROVISIONING_ENCLAVE (" + one + "enclave.provisioning) and YV_PROVISIONING_OUTSIDE (" + two +
             "outside.provisioning) are halves of different pairs"},
        {dir_ + "/none", "", "YV_PROVISIONING_ENCLAVE: " + dir_ + "/none is not a file"},
    };
    // Each case configures a fresh build folder with only the options that case gives.
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-S", YV_SOURCE_DIR, "-B", dir_ + "/build"};
        if (!c.enclave.empty()) args.push_back("-DYV_PROVISIONING_ENCLAVE=" + c.enclave);
        if (!c.outside.empty()) args.push_back("-DYV_PROVISIONING_OUTSIDE=" + c.outside);
        // CMake keeps -D values in the build folder's cache, so a leftover folder would carry the
        // last case's pair into this one.
        std::filesystem::remove_all(dir_ + "/build");
        const test::ProgramRun run = test::RunProgram(YV_CMAKE, args);
        EXPECT_NE(run.status, 0) << c.message;
        // CMake wraps its messages: read them with every run of blanks as one.
        std::string said;
        // Each blank is kept as one space only after a character that is not a space, and leading
        // blanks are dropped: "a\n  b" becomes "a b", as 'a' is kept, '\n' becomes ' ' and both
        // spaces are dropped.
        for (char ch : run.err) {
            const bool blank = ch == ' ' || ch == '\n';
            if (!blank || (!said.empty() && said.back() != ' ')) said += blank ? ' ' : ch;
        }
        EXPECT_TRUE(Contains(said, c.message)) << c.message << "\n" << said;
        // The compiler identification line appears once CMake starts probing compilers; its
        // absence shows the pair was refused first.
        EXPECT_FALSE(Contains(run.out, "The C compiler identification")) << "looked for a compiler first";
    }
}

// Usage mistakes exit with 2, apart from the 1 the tests above see for a folder or record that
// cannot be written.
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
    // Given two folders, the tool writes no record into the first one either.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/enclave.provisioning"));
}

}  // namespace
