// scripts/fuzz.sh and scripts/test.sh check their arguments before they
// set anything up: a wrong one is named, with what is taken instead, and
// the script exits with status 2. They run here as copies beside a set-up
// stand-in that says it ran, so that an argument let through shows, and
// nothing is ever built.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace {

using test::Contains;

constexpr int kSetUpReached = 99;
constexpr char kSetUpSaid[] = "set-up stand-in ran\n";

class ScriptArguments : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.empty());
        namespace fs = std::filesystem;
        const fs::path source = YV_SOURCE_DIR;
        fs::create_directories(root_ + "/scripts");
        for (const char* script : {"fuzz.sh", "test.sh"})
            fs::copy_file(source / "scripts" / script, root_ + "/scripts/" + script);
        // test.sh reads the labels from the test folders' CMakeLists.txt.
        for (const auto& area : fs::directory_iterator(source / "tests")) {
            if (!fs::exists(area.path() / "CMakeLists.txt") || !area.is_directory()) continue;
            fs::create_directories(root_ + "/tests/" + area.path().filename().string());
            fs::copy_file(area.path() / "CMakeLists.txt",
                          root_ + "/tests/" + area.path().filename().string() + "/CMakeLists.txt");
        }
        const std::string stand_in = root_ + "/scripts/setup.sh";
        std::ofstream(stand_in) << "#!/bin/sh\nprintf '" << kSetUpSaid << "'\nexit " << kSetUpReached << "\n";
        ASSERT_EQ(chmod(stand_in.c_str(), 0755), 0);
    }
    test::ProgramRun Run(const std::string& script, const std::vector<std::string>& args) const {
        return test::RunProgram(root_ + "/scripts/" + script, args);
    }

    const test::TempFolder folder_{"yv-scripts"};
    const std::string root_ = folder_.path();
};

TEST_F(ScriptArguments, AWrongArgumentIsRefusedBeforeAnythingIsSetUp) {
    const std::string labels = "the labels are: algorithm bridge e2e enclave platform scripts security sensor sim";
    struct Case {
        std::string script;
        std::vector<std::string> args;
        std::string message;
    } const cases[] = {
        {"fuzz.sh", {"abc"}, "fuzz.sh: 'abc' is neither a number of seconds (1 to 86400) nor a fuzz target"},
        {"fuzz.sh", {"0"}, "fuzz.sh: SECONDS: '0' is not a whole number from 1 to 86400"},
        {"fuzz.sh", {"030"}, "fuzz.sh: SECONDS: '030' is not a whole number from 1 to 86400"},
        {"fuzz.sh", {"86401"}, "fuzz.sh: SECONDS: '86401' is not a whole number from 1 to 86400"},
        {"fuzz.sh", {"5s"}, "fuzz.sh: SECONDS: '5s' is not a whole number"},
        {"fuzz.sh", {"5", "fuzz_nothing"}, "fuzz.sh: unknown target 'fuzz_nothing'"},
        {"fuzz.sh", {"fuzz_trace_format", "fuzz_sealed_blobs"}, "fuzz.sh: unknown target 'fuzz_sealed_blobs'"},
        {"test.sh", {"-L", "securty"}, "test.sh: -L 'securty': no test carries such a label; " + labels},
        {"test.sh", {"--label-regex=securty"}, "test.sh: --label-regex 'securty': no test carries such a label"},
        {"test.sh", {"-LE", "e2f"}, "test.sh: -LE 'e2f': no test carries such a label"},
        {"test.sh", {"-L"}, "test.sh: -L needs a label; " + labels},
    };
    for (const Case& c : cases) {
        const test::ProgramRun run = Run(c.script, c.args);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_TRUE(Contains(run.err, c.message)) << c.message << "\n" << run.err;
        EXPECT_FALSE(Contains(run.out, kSetUpSaid)) << c.message;
    }
    // The usage lists every target.
    const test::ProgramRun usage = Run("fuzz.sh", {"--help"});
    EXPECT_EQ(usage.status, 0);
    for (const char* target : {"fuzz_ecall_boundary", "fuzz_sealed_blob", "fuzz_algorithm_records", "fuzz_dump_exchange",
                               "fuzz_bridge_replies", "fuzz_named_data", "fuzz_trace_format"})
        EXPECT_TRUE(Contains(usage.out, target)) << target;
    EXPECT_LE(test::WidestLine(usage.out), test::kTerminalColumns) << usage.out;
}

TEST_F(ScriptArguments, RightArgumentsGoOnToTheSetUp) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
        {"fuzz.sh", {}},
        {"fuzz.sh", {"5"}},
        {"fuzz.sh", {"fuzz_trace_format"}},
        {"fuzz.sh", {"86400", "fuzz_trace_format", "fuzz_sealed_blob"}},
        {"test.sh", {}},
        {"test.sh", {"-L", "security"}},
        {"test.sh", {"-L", "secu"}},
        {"test.sh", {"--label-regex=e2e|sim", "-R", "Demo"}},
    };
    for (const auto& [script, args] : runs) {
        const test::ProgramRun run = Run(script, args);
        EXPECT_EQ(run.status, kSetUpReached) << script << " " << (args.empty() ? "" : args[0]) << "\n" << run.err;
        EXPECT_TRUE(Contains(run.out, kSetUpSaid)) << script;
    }
}

}  // namespace
