// Every command-line program takes each option once: a second one would
// otherwise stand silently in place of the first (`--zoom 2 --zoom 3`
// zooming 3 times), so it is a mistake of the command line, exit status 2,
// said before anything is read or written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace {

using test::Contains;

TEST(CommandLine, AnOptionGivenTwiceIsRefusedByEveryProgram) {
    const test::TempFolder folder("yv-options");
    ASSERT_FALSE(folder.path().empty());
    const std::string dir = folder.path();
    struct Case {
        const char* program;
        const char* name;
        std::vector<std::string> args;
        std::string option;
    };
    std::vector<Case> cases = {
        {YV_DUMP_TOOL, "yv-dump", {"decrypt", "--force", "--force", dir + "/r", dir + "/k", dir + "/i.png"}, "--force"},
        {YV_DUMP_TOOL, "yv-dump", {"accept", "--force", dir + "/q", "--force", dir + "/k", dir + "/a"}, "--force"},
        {YV_DUMP_TOOL, "yv-dump", {"accept", "--signer", "1", "--signer", "2", dir + "/q", dir + "/k", dir + "/a"},
         "--signer"},
        {YV_FEATURES_TOOL, "yv-features", {"--zoom", "2", "--zoom", "3", dir + "/i.png", dir + "/r.bin"}, "--zoom"},
        {YV_FEATURES_TOOL, "yv-features", {"--png", dir + "/a.png", "--png", dir + "/b.png", "i", "r"}, "--png"},
        {YV_FEATURES_TOOL, "yv-features", {"--force", "i", "r", "--force"}, "--force"},
        {YV_PROVISION_TOOL, "yv-provision", {"--test-only", "--test-only", dir + "/keys"}, "--test-only"},
        {YV_FINGERS_TOOL, "yv-fingers", {"sheet", "--force", "--force", dir + "/s.png"}, "--force"},
    };
#ifdef YV_ACCURACY_TOOL  // the measuring programs, which the sanitizer builds leave out
    const std::vector<Case> measuring = {
        {YV_ACCURACY_TOOL, "yv-accuracy", {"--fingers", "2", "--out", dir, "--fingers", "3"}, "--fingers"},
        {YV_ACCURACY_TOOL, "yv-accuracy", {"--force", "--out", dir, "--force"}, "--force"},
        {YV_ACCURACY_TOOL, "yv-accuracy", {"--folder", dir, "--folder", dir}, "--folder"},
        {YV_ACCURACY_TOOL, "yv-accuracy", {"--out", dir, "--csv", dir + "/a.csv", "--csv", dir + "/b.csv"}, "--csv"},
        {YV_ROAD_TOOL, "yv-road", {"--runs", "1", "--runs", "2"}, "--runs"},
        {YV_ROAD_TOOL, "yv-road", {"--dumps", "--dumps"}, "--dumps"},
    };
    cases.insert(cases.end(), measuring.begin(), measuring.end());
#endif
    for (const Case& c : cases) {
        const test::ProgramRun run = test::RunProgram(c.program, c.args);
        const std::string said = c.args[0] + " ... " + c.option;
        EXPECT_EQ(run.status, 2) << c.name << " " << said << "\n" << run.err;
        EXPECT_TRUE(Contains(run.err, std::string(c.name) + ": " + c.option + " is given twice")) << run.err;
        EXPECT_TRUE(run.out.empty()) << c.name << " " << said << "\n" << run.out;
    }
    // Refused before anything was made.
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << dir;
}

}  // namespace
