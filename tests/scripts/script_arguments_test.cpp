// scripts/fuzz.sh and scripts/test.sh check their arguments before they
// set anything up: a wrong one is named, with what is taken instead, and
// the script exits with status 2. They run here as copies beside a set-up
// stand-in that says it ran, so that an argument let through shows, and
// nothing is ever built. Where a script has to go further (fuzz.sh's run,
// demo.sh's look at its state folder), the set-up, the build and the
// programs they make are stand-ins too. The copies sit under a path that a
// script must quote in full, and each script also runs through a link.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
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
        ASSERT_FALSE(folder_.path().empty());
        namespace fs = std::filesystem;
        const fs::path source = YV_SOURCE_DIR;
        fs::create_directories(root_ + "/scripts");
        for (const char* script : {"fuzz.sh", "test.sh", "demo.sh", "build.sh"})
            fs::copy_file(source / "scripts" / script, root_ + "/scripts/" + script);
        fs::create_directories(root_ + "/.ci");
        fs::copy_file(source / ".ci" / "run", root_ + "/.ci/run");
        // test.sh reads the labels from the test folders' CMakeLists.txt.
        for (const auto& area : fs::directory_iterator(source / "tests")) {
            if (!fs::exists(area.path() / "CMakeLists.txt") || !area.is_directory()) continue;
            fs::create_directories(root_ + "/tests/" + area.path().filename().string());
            fs::copy_file(area.path() / "CMakeLists.txt",
                          root_ + "/tests/" + area.path().filename().string() + "/CMakeLists.txt");
        }
        StandIn("scripts/setup.sh", std::string("printf '") + kSetUpSaid + "'\nexit " + std::to_string(kSetUpReached));
    }
    test::ProgramRun Run(const std::string& script, const std::vector<std::string>& args) const {
        return test::RunProgram(root_ + "/scripts/" + script, args);
    }
    // An executable shell script at `path` under the copy's root.
    void StandIn(const std::string& path, const std::string& body) const {
        const std::filesystem::path file = root_ + "/" + path;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << "#!/bin/bash\n" << body << "\n";
        ASSERT_EQ(chmod(file.c_str(), 0755), 0);
    }
    // The set-up and the build pass without doing anything.
    void LetTheSetUpAndBuildPass() const {
        StandIn("scripts/setup.sh", "exit 0");
        StandIn("scripts/build.sh", "exit 0");
    }

    const test::TempFolder folder_{"yv-scripts"};
    // The copy's root: a checkout under a path that a script must quote in
    // full wherever it names it.
    const std::string root_ = folder_.path() + "/" + test::kAwkwardName;
};

TEST_F(ScriptArguments, AWrongArgumentIsRefusedBeforeAnythingIsSetUp) {
    const std::string labels =
        "the labels are: algorithm bridge e2e enclave platform scripts security sensor sim unoptimised";
    struct Case {
        std::string script;
        std::vector<std::string> args;
        std::string message;
    } const cases[] = {
        {"fuzz.sh", {"abc"}, "fuzz.sh: 'abc' is neither a number of seconds (1 to 86400) nor a fuzz target"},
        {"fuzz.sh", {"0"}, "fuzz.sh: SECONDS: '0' is not a whole number from 1 to 86400"},
        {"fuzz.sh", {"000"}, "fuzz.sh: SECONDS: '000' is not a whole number from 1 to 86400"},
        {"fuzz.sh", {"99999999999999999999"}, "fuzz.sh: SECONDS: '99999999999999999999' is not a whole number"},
        {"fuzz.sh", {"86401"}, "fuzz.sh: SECONDS: '86401' is not a whole number from 1 to 86400"},
        {"fuzz.sh", {"5s"}, "fuzz.sh: SECONDS: '5s' is not a whole number"},
        {"fuzz.sh", {"5", "fuzz_nothing"}, "fuzz.sh: unknown target 'fuzz_nothing'"},
        {"fuzz.sh", {"fuzz_trace_format", "fuzz_sealed_blobs"}, "fuzz.sh: unknown target 'fuzz_sealed_blobs'"},
        {"test.sh", {"-L", "securty"}, "test.sh: -L 'securty': no test carries such a label; " + labels},
        {"test.sh", {"--label-regex=securty"}, "test.sh: --label-regex 'securty': no test carries such a label"},
        {"test.sh", {"-LE", "e2f"}, "test.sh: -LE 'e2f': no test carries such a label"},
        {"test.sh", {"-L"}, "test.sh: -L needs a label; " + labels},
        {"test.sh", {"--lable", "security"}, "test.sh: unknown option '--lable'"},
        {"test.sh", {"foo"}, "test.sh: unexpected argument 'foo'"},
        {"test.sh", {"-L", "security", "foo"}, "test.sh: unexpected argument 'foo'"},
        {"test.sh", {"-R"}, "test.sh: -R needs a regular expression"},
        {"test.sh", {"--tests-regex="}, "test.sh: --tests-regex needs a regular expression"},
        {"test.sh", {"-E", ""}, "test.sh: -E needs a regular expression"},
        {"test.sh", {"-j"}, "test.sh: -j needs a number"},
        {"test.sh", {"-j", "0"}, "test.sh: -j '0' is not a whole number from 1 to 1024"},
        {"test.sh", {"--parallel=3x"}, "test.sh: --parallel '3x' is not a whole number from 1 to 1024"},
        {"test.sh", {"-j3"}, "test.sh: unknown option '-j3'"},
        {"test.sh", {"-L", "security", "--label-regex=e2e"}, "test.sh: --label-regex is given twice"},
        {"test.sh", {"-R", "Demo", "-R", "Dump"}, "test.sh: -R is given twice"},
    };
    for (const Case& c : cases) {
        const test::ProgramRun run = Run(c.script, c.args);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_TRUE(Contains(run.err, c.message)) << c.message << "\n" << run.err;
        // With what it takes instead.
        EXPECT_TRUE(Contains(run.err, "usage: scripts/" + c.script)) << c.message << "\n" << run.err;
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

// test.sh's --help lists every option it takes, and builds nothing.
TEST_F(ScriptArguments, TestHelpListsTheOptionsWithoutBuilding) {
    for (const char* help : {"--help", "-h"}) {
        const test::ProgramRun run = Run("test.sh", {help});
        EXPECT_EQ(run.status, 0) << help << "\n" << run.out << run.err;
        EXPECT_FALSE(Contains(run.out, kSetUpSaid)) << help;
        for (const char* option : {"-L, --label-regex REGEX", "-LE, --label-exclude REGEX", "-R, --tests-regex REGEX",
                                   "-E, --exclude-regex REGEX", "-j, --parallel N", "-h, --help",
                                   "algorithm bridge e2e enclave platform scripts security sensor sim unoptimised"})
            EXPECT_TRUE(Contains(run.out, option)) << help << ": " << option << "\n" << run.out;
        EXPECT_LE(test::WidestLine(run.out), test::kTerminalColumns) << run.out;
    }
}

TEST_F(ScriptArguments, RightArgumentsGoOnToTheSetUp) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
        {"fuzz.sh", {}},
        {"fuzz.sh", {"5"}},
        {"fuzz.sh", {"fuzz_trace_format"}},
        {"fuzz.sh", {"86400", "fuzz_trace_format", "fuzz_sealed_blob"}},
        {"fuzz.sh", {"010"}},
        {"fuzz.sh", {"000000000000000000000086400", "fuzz_trace_format"}},
        {"test.sh", {}},
        {"test.sh", {"-L", "security"}},
        {"test.sh", {"-L", "secu"}},
        {"test.sh", {"-L", "unoptimised"}},
        {"test.sh", {"--label-regex=e2e|sim", "-R", "Demo"}},
        {"test.sh", {"-j", "3"}},
        {"test.sh", {"--parallel", "2", "-LE", "e2e", "--tests-regex=Dump", "-E", "Fault"}},
        {"test.sh", {"--label-exclude=security", "--exclude-regex", "Sweep", "--parallel=010"}},
    };
    for (const auto& [script, args] : runs) {
        const test::ProgramRun run = Run(script, args);
        EXPECT_EQ(run.status, kSetUpReached) << script << " " << (args.empty() ? "" : args[0]) << "\n" << run.err;
        EXPECT_TRUE(Contains(run.out, kSetUpSaid)) << script;
    }
}

// Every label that a test of this build carries, as ctest itself lists
// them, is one test.sh takes: beside the areas, the labels that an option
// of yv_test adds (the unoptimised phase's) and those set on tests alone.
TEST_F(ScriptArguments, TestTakesEveryLabelATestCarries) {
    const test::ProgramRun listed = test::RunProgram(YV_CTEST, {"--test-dir", YV_BINARY_DIR, "--print-labels"});
    ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
    // "All Labels:", then a label a line, indented.
    const size_t list = listed.out.find("All Labels:");
    ASSERT_NE(list, std::string::npos) << listed.out;
    std::vector<std::string> labels;
    std::istringstream lines(listed.out.substr(list));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  ", 0) == 0) labels.push_back(line.substr(line.find_first_not_of(' ')));
    }
    EXPECT_FALSE(labels.empty()) << listed.out;
    for (const std::string& label : labels) {
        const test::ProgramRun run = Run("test.sh", {"-L", "^" + label + "$"});
        EXPECT_EQ(run.status, kSetUpReached) << label << "\n" << run.err;
    }
}

// A script started through a symbolic link (from a folder of commands, say)
// finds the repository from its own file, the link followed: one link or a
// chain of them, absolute or relative.
TEST_F(ScriptArguments, AScriptStartedThroughALinkFindsItsRepository) {
    namespace fs = std::filesystem;
    StandIn("bin/cmake", "echo \"cmake $*\"");
    const std::string links = folder_.path() + "/commands";
    fs::create_directories(links);
    struct Case {
        std::string script;
        std::vector<std::string> args;
        int status;
        std::string said;
    } const cases[] = {
        {"scripts/demo.sh", {}, kSetUpReached, kSetUpSaid},
        {"scripts/test.sh", {"-L", "sim"}, kSetUpReached, kSetUpSaid},
        {"scripts/fuzz.sh", {"5"}, kSetUpReached, kSetUpSaid},
        {"scripts/build.sh", {}, 0, "cmake --build " + root_ + "/build\n"},
        {".ci/run", {}, kSetUpReached, kSetUpSaid},
    };
    for (const Case& c : cases) {
        const std::string name = fs::path(c.script).filename().string();
        fs::create_symlink(root_ + "/" + c.script, links + "/" + name);
        fs::create_symlink(name, links + "/again-" + name);
        for (const std::string& link : {links + "/" + name, links + "/again-" + name}) {
            std::vector<std::string> line = {"PATH=" + root_ + "/bin:" + std::getenv("PATH"), link};
            line.insert(line.end(), c.args.begin(), c.args.end());
            const test::ProgramRun run = test::RunProgram("/usr/bin/env", line);
            EXPECT_EQ(run.status, c.status) << link << "\n" << run.out << run.err;
            EXPECT_TRUE(Contains(run.out, c.said)) << link << "\n" << run.out;
        }
    }
}

// setup.sh builds mbed TLS with the enclave's configuration from a checkout
// whose path the compile lines must quote in full, started through a link.
// The source is a stand-in whose one file compiles only where the
// configuration and the GCM context of the checkout's platform/ are found.
TEST_F(ScriptArguments, TheSetUpBuildsMbedTlsWhereverTheCheckoutIs) {
    namespace fs = std::filesystem;
    fs::copy_file(fs::path(YV_SOURCE_DIR) / "scripts" / "setup.sh", root_ + "/scripts/setup.sh",
                  fs::copy_options::overwrite_existing);
    StandIn("bin/dpkg-query", "printf 'install ok installed'");  // every package is there
    const std::string source = root_ + "/.cache/mbedtls-src";
    fs::create_directories(source + "/include/mbedtls");
    std::ofstream(source + "/include/mbedtls/version.h") << "#define MBEDTLS_VERSION_STRING \"2.28.0\"\n";
    std::ofstream(source + "/CMakeLists.txt") << "cmake_minimum_required(VERSION 3.13)\n"
                                                 "project(standin C)\n"
                                                 "add_library(mbedcrypto STATIC crypto.c)\n"
                                                 "install(TARGETS mbedcrypto ARCHIVE DESTINATION lib)\n";
    std::ofstream(source + "/crypto.c") << "#include MBEDTLS_CONFIG_FILE\n"
                                           "#include \"gcm_alt.h\"\n"
                                           "int standin_configured = STANDIN_CONFIGURATION + STANDIN_GCM_CONTEXT;\n";
    fs::create_directories(root_ + "/platform");
    std::ofstream(root_ + "/platform/yv_mbedtls_config.h") << "#define STANDIN_CONFIGURATION 1\n";
    std::ofstream(root_ + "/platform/gcm_alt.h") << "#define STANDIN_GCM_CONTEXT 1\n";
    const std::string link = folder_.path() + "/setup.sh";
    fs::create_symlink(root_ + "/scripts/setup.sh", link);

    const test::ProgramRun run =
        test::RunProgram("/usr/bin/env", {"-u", "YV_CACHE_DIR", "PATH=" + root_ + "/bin:" + std::getenv("PATH"), link});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, "setup: building mbed TLS with the enclave's configuration")) << run.out;
    EXPECT_TRUE(fs::exists(root_ + "/.cache/mbedtls-current/lib/libmbedcrypto.a")) << run.out << run.err;
}

// CMake cannot build under a path with a double quote or a backslash: the
// set-up and the build say so, naming the place, before anything is done.
TEST_F(ScriptArguments, ACheckoutWhosePathCMakeCannotTakeIsNamed) {
    namespace fs = std::filesystem;
    for (const char* name : {"a \"quoted\" name", "a back\\slash"}) {
        const std::string checkout = folder_.path() + "/" + name;
        fs::create_directories(checkout + "/scripts");
        for (const char* script : {"setup.sh", "build.sh"}) {
            fs::copy_file(fs::path(YV_SOURCE_DIR) / "scripts" / script, checkout + "/scripts/" + script);
            const test::ProgramRun run = test::RunProgram(checkout + "/scripts/" + script, {});
            EXPECT_EQ(run.status, 1) << script << " in " << name << "\n" << run.out << run.err;
            EXPECT_TRUE(Contains(run.err, "cannot build under " + checkout +
                                              ": CMake takes no path with a double quote or a backslash"))
                << run.err;
            EXPECT_EQ(run.out, "") << script << " in " << name;
        }
    }
}

// fuzz.sh with a stand-in build whose one fuzz target writes down what it
// was asked: the seconds are decimal, and an interruption during the build
// ends with the script's verdict line.
class FuzzRun : public ScriptArguments {
protected:
    void SetUp() override {
        ScriptArguments::SetUp();
        LetTheSetUpAndBuildPass();
        // As ninja does when Ctrl-C reaches it, or its build is ended.
        StandIn("bin/cmake",
                "[ \"$1\" = --build ] || exit 0\n"
                "echo '[1/2] Building CXX object fuzz/fuzz_trace_format.cpp.o'\n"
                "[ -n \"${STAND_IN_CTRL_C-}\" ] || exit 0\n"
                "trap 'echo \"ninja: build stopped: interrupted by user.\"; exit 1' INT TERM\n"
                "# Ctrl-C on a terminal: every process of the script's process group.\n"
                "kill -INT -- -\"$(ps -o pgid= -p \"$PPID\" | tr -d ' ')\"\n"
                "for i in $(seq 100); do sleep 0.1; done");
        StandIn("build-fuzz/fuzz/fuzz_trace_format",
                "[ -z \"${YV_FUZZ_SEED_DIR-}\" ] || exit 0\n"
                "echo \"$@\" >>\"$(dirname \"$0\")/asked\"\n"
                "echo 'stat::number_of_executed_units: 7'");
    }
    // In a session of its own, as from a terminal, with the stand-ins first
    // on the path and Ctrl-C's signal taken as by default.
    test::ProgramRun Fuzz(const std::vector<std::string>& args, bool interrupt = false) const {
        std::vector<std::string> line = {"/usr/bin/env", "--default-signal=INT",
                                          "PATH=" + root_ + "/bin:" + std::getenv("PATH"),
                                          "YV_FUZZ_BUILD_DIR=" + root_ + "/build-fuzz",
                                          std::string("STAND_IN_CTRL_C=") + (interrupt ? "1" : ""),
                                          root_ + "/scripts/fuzz.sh"};
        line.insert(line.end(), args.begin(), args.end());
        return test::RunProgram("/usr/bin/setsid", line);
    }
};

TEST_F(FuzzRun, SecondsAreDecimalWithLeadingZeros) {
    for (const char* seconds : {"010", "10", "0000000000000000000010"}) {
        std::filesystem::remove(root_ + "/build-fuzz/fuzz/asked");
        const test::ProgramRun run = Fuzz({seconds, "fuzz_trace_format"});
        EXPECT_EQ(run.status, 0) << seconds << "\n" << run.out << run.err;
        EXPECT_TRUE(Contains(run.out, "fuzz_trace_format: 7 executions, no finding")) << run.out;
        EXPECT_TRUE(Contains(test::FileContent(root_ + "/build-fuzz/fuzz/asked"), "-max_total_time=10 "))
            << seconds << ": " << test::FileContent(root_ + "/build-fuzz/fuzz/asked");
    }
}

// Each target runs once, however often it is named: two runs of one target
// would share its work folder.
TEST_F(FuzzRun, ATargetNamedTwiceRunsOnce) {
    const test::ProgramRun run = Fuzz({"3", "fuzz_trace_format", "fuzz_trace_format"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::string asked = test::FileContent(root_ + "/build-fuzz/fuzz/asked");
    EXPECT_EQ(std::count(asked.begin(), asked.end(), '\n'), 1) << asked;
    EXPECT_TRUE(Contains(run.out, "fuzz_trace_format: 7 executions, no finding\nfuzz: 1 passed, 0 failed\n"))
        << run.out;
}

TEST_F(FuzzRun, CtrlCDuringTheBuildEndsWithTheVerdictLine) {
    const test::ProgramRun run = Fuzz({"5", "fuzz_trace_format"}, true);
    EXPECT_EQ(run.status, 130) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, "ninja: build stopped: interrupted by user.\n")) << run.out;
    const std::string verdict = "fuzz: interrupted during the set-up or the build; no verdict\n";
    ASSERT_GE(run.out.size(), verdict.size()) << run.out;
    EXPECT_EQ(run.out.substr(run.out.size() - verdict.size()), verdict) << run.out;
    // No target ran, and none is said to have.
    EXPECT_EQ(test::FileContent(root_ + "/build-fuzz/fuzz/asked"), "(none)");
    EXPECT_FALSE(Contains(run.out, "fuzz_trace_format:")) << run.out;
}

// test.sh with stand-ins for the builds, ctest and fuzz.sh, which write down
// what they were asked: the options reach ctest as it takes them, and the
// number of jobs reaches every build, ctest and the fuzzing.
class TestRun : public ScriptArguments {
protected:
    void SetUp() override {
        ScriptArguments::SetUp();
        const std::string record = " >>" + test::ShellQuoted(root_ + "/asked");
        StandIn("scripts/setup.sh", "exit 0");
        StandIn("scripts/build.sh", "echo \"build $1 level=$CMAKE_BUILD_PARALLEL_LEVEL\"" + record);
        StandIn("scripts/fuzz.sh",
                "echo \"fuzz $1 jobs=$YV_FUZZ_JOBS level=$CMAKE_BUILD_PARALLEL_LEVEL\"" + record);
        StandIn("bin/cmake", "exit 0");
        StandIn("build-fuzz/tests/algorithm/algorithm_tests", "exit 0");
        StandIn("bin/ctest",
                "dir=$(basename \"$2\"); shift 2\n"
                "[ \"$1\" = -N ] && { echo 'Total Tests: 1'; exit 0; }\n"
                "shift\n"
                "echo \"ctest $dir $*\"" + record);
    }
    // What the stand-ins were asked, a line each.
    test::ProgramRun Test(const std::vector<std::string>& environment, const std::vector<std::string>& args) const {
        std::filesystem::remove(root_ + "/asked");
        std::vector<std::string> line = {"-u", "CMAKE_BUILD_PARALLEL_LEVEL", "-u", "YV_FUZZ_JOBS",
                                          "PATH=" + root_ + "/bin:" + std::getenv("PATH"),
                                          "YV_FUZZ_BUILD_DIR=" + root_ + "/build-fuzz"};
        line.insert(line.end(), environment.begin(), environment.end());
        line.push_back(root_ + "/scripts/test.sh");
        line.insert(line.end(), args.begin(), args.end());
        return test::RunProgram("/usr/bin/env", line);
    }
};

TEST_F(TestRun, TheOptionsAndTheJobsReachEveryPhase) {
    struct Case {
        std::vector<std::string> environment;
        std::vector<std::string> args;
        std::vector<std::string> asked;  // lines, each as it should be
        const char* verdict;
        bool fuzzed;  // the run was not narrowed
    } const cases[] = {
        {{},
         {"-j", "3", "-L", "security", "--exclude-regex=Slow"},
         {"build normal level=3", "ctest build -j 3 -L security -E Slow", "build sanitize level=3",
          "ctest build-sanitize -j 3 -L security -E Slow", "build thread level=3",
          "ctest build-thread -j 3 -L security -E _NOT_BUILT$|(Slow)\n"},
         "test.sh: passed (-L security -E Slow)", false},
        {{},
         {"--tests-regex", "Demo", "-j", "5", "-LE", "e2e"},
         {"ctest build -j 5 -LE e2e -R Demo\n", "ctest build-thread -j 5 -LE e2e -R Demo -E _NOT_BUILT$\n"},
         "test.sh: passed (-LE e2e -R Demo)", false},
        {{},
         {"--parallel=02"},
         {"build normal level=2", "ctest build -j 2\n", "fuzz 30 jobs=2 level=2", "ctest build-thread -j 2 -E _NOT_BUILT$\n"},
         "test.sh: passed (every test in every build, and the fuzzing)", true},
        {{"CMAKE_BUILD_PARALLEL_LEVEL=3"},
         {},
         {"build normal level=3", "ctest build -j 3\n", "fuzz 30 jobs=3 level=3", "build thread level=3"},
         "test.sh: passed (every test in every build, and the fuzzing)", true},
        {{"YV_FUZZ_SECONDS=5"}, {"-j", "8"}, {"ctest build -j 8\n", "fuzz 5 jobs=4 level=8"}, "test.sh: passed", true},
    };
    for (const Case& c : cases) {
        const std::string what = c.args.empty() ? c.environment.front() : c.args.front() + " " + c.args.back();
        const test::ProgramRun run = Test(c.environment, c.args);
        EXPECT_EQ(run.status, 0) << what << "\n" << run.out << run.err;
        EXPECT_TRUE(Contains(run.out, c.verdict)) << what << "\n" << run.out;
        const std::string asked = test::FileContent(root_ + "/asked");
        // The fuzzing runs beside the thread phase: the lines' order is not
        // the phases' order.
        for (const std::string& line : c.asked) EXPECT_TRUE(Contains(asked, line)) << what << ": " << line << "\n" << asked;
        EXPECT_EQ(Contains(asked, "fuzz "), c.fuzzed) << what << "\n" << asked;
    }
    const test::ProgramRun wrong = Test({"CMAKE_BUILD_PARALLEL_LEVEL=lots"}, {});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_TRUE(Contains(wrong.err, "test.sh: CMAKE_BUILD_PARALLEL_LEVEL 'lots' is not a whole number from 1 to 1024"))
        << wrong.err;
    EXPECT_EQ(test::FileContent(root_ + "/asked"), "(none)");
}

// demo.sh clears its state folder only of the templates its own
// demonstration left there. The demonstration is the real yv-demo, behind a
// stand-in that runs it as it is or, when STAND_IN_KILL says "MOMENT SIGNAL
// WHOM", sends SIGNAL at that moment of its run to the script (WHOM is
// script) or to the script's whole process group (group).
class DemoState : public ScriptArguments {
protected:
    void SetUp() override {
        ScriptArguments::SetUp();
        LetTheSetUpAndBuildPass();
        StandIn("build/tools/demo/yv-demo", R"sh(
[ -n "${STAND_IN_KILL-}" ] || exec "$STAND_IN_DEMO" "$@"
read -r moment signal whom <<<"$STAND_IN_KILL"
state=$2
template=$state/templates/finger-1.tpl
target=$PPID
[ "$whom" = group ] && target=-$(ps -o pgid= -p "$PPID" | tr -d ' ')
if [ "$moment" = ended ]; then
    "$STAND_IN_DEMO" "$@"
    kill -s "$signal" -- "$target"
    exit
fi
(
    case $moment in
    enrolling) until [ -s "$state/touches" ]; do sleep 0.01; done ;;
    stored) until [ -e "$template" ]; do sleep 0.01; done ;;
    verifying)
        until [ -e "$template" ]; do sleep 0.01; done
        enrolled=$(cat "$state/touches")
        until [ "$(cat "$state/touches")" != "$enrolled" ]; do sleep 0.01; done ;;
    esac
    kill -s "$signal" -- "$target"
) &
exec "$STAND_IN_DEMO" "$@")sh");
        // The clearing of the last run's state folder, cut off after the
        // first path: find lists the folder in no set order, and the mark
        // first, when it is among them, is the worst.
        StandIn("bin/rm", R"sh(
read -r moment signal whom <<<"${STAND_IN_KILL-}"
state=()
for path; do [[ $path == */build/demo/state/* ]] && state+=("$path"); done
[ "$moment" = clearing ] && [ ${#state[@]} -gt 0 ] || exec /bin/rm "$@"
first=${state[0]}
for path in "${state[@]}"; do [[ $path == */demo-templates.sha256 ]] && first=$path; done
/bin/rm -rf -- "$first"
target=$(ps -o ppid= -p "$PPID" | tr -d ' ')
[ "$whom" = group ] && target=-$(ps -o pgid= -p $$ | tr -d ' ')
kill -s "$signal" -- "$target")sh");
    }
    // demo.sh in a session of its own, as from a terminal, with the signals
    // taken as by default; a death by a signal is said as a shell says it,
    // 128 + its number. Returns once no run holds the state folder: the
    // yv-demo of a script killed alone finishes its run.
    test::ProgramRun Demo(const std::string& kill = "") const {
        const test::ProgramRun run = test::RunProgram(
            "/bin/bash", {"-c",
                          "PATH=$3:$PATH STAND_IN_KILL=$1 STAND_IN_DEMO=$2 "
                          "/usr/bin/env --default-signal=HUP,INT,TERM /usr/bin/setsid \"$0\"; exit $?",
                          root_ + "/scripts/demo.sh", kill, YV_DEMO_PATH, root_ + "/bin"});
        const int lock = open((State() + "/lock").c_str(), O_RDONLY | O_CLOEXEC);
        if (lock >= 0) {
            flock(lock, LOCK_EX);
            close(lock);
        }
        return run;
    }
    // yv-demo on the demonstration's state folder, as a person runs it.
    test::ProgramRun ByHand(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--state", State()});
        return test::RunProgram(YV_DEMO_PATH, args);
    }
    std::string State() const { return root_ + "/build/demo/state"; }
    std::string Template(const std::string& name) const { return State() + "/templates/" + name + ".tpl"; }
};

constexpr char kEnrolled[] = "Enrolled 'finger-1'";
constexpr char kThrough[] = "Finger 1: MATCH with 'finger-1'";
constexpr char kRefused[] = "demo: build/demo/state holds templates the demonstration did not leave there";

TEST_F(DemoState, OnlyTheDemonstrationsOwnTemplatesAreCleared) {
    struct Case {
        const char* what;
        bool demo_ran_before;                    // the state folder is the last run's
        std::vector<std::string> hand_made;      // then these are written as by hand
        int status;
        const char* message;
    } const cases[] = {
        {"a fresh state folder", false, {}, 0, ""},
        {"the demonstration's own folder", true, {}, 0, ""},
        {"finger-1 enrolled by hand", false, {"finger-1"}, 1, "(finger-1) and no mark of its own"},
        {"finger-1 of the demonstration replaced by hand", true, {"finger-1"}, 1,
         "(finger-1): fingers enrolled, or verified, there by hand"},
        {"alice beside the demonstration's finger-1", true, {"alice"}, 1, "(alice): fingers enrolled"},
    };
    namespace fs = std::filesystem;
    for (const Case& c : cases) {
        fs::remove_all(root_ + "/build/demo");
        if (c.demo_ran_before) {
            ASSERT_EQ(Demo().status, 0) << c.what;
        }
        for (const std::string& name : c.hand_made) {
            fs::create_directories(State() + "/templates");
            std::ofstream(Template(name)) << "sealed by hand: " << name;
        }
        const test::ProgramRun run = Demo();
        EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.out << run.err;
        EXPECT_TRUE(Contains(run.err, c.message)) << c.what << "\n" << run.err;
        if (c.status != 0) {
            EXPECT_TRUE(Contains(run.err, kRefused)) << c.what << "\n" << run.err;
            for (const std::string& name : c.hand_made)
                EXPECT_EQ(test::FileContent(Template(name)), "sealed by hand: " + name) << c.what;
            EXPECT_FALSE(Contains(run.out, kEnrolled)) << c.what;
        } else {
            EXPECT_TRUE(Contains(run.out, kThrough)) << c.what << "\n" << run.out;
        }
    }
}

// demo.sh killed at any moment of its demonstration, by any signal, to the
// script alone or to its process group as a closed terminal or Ctrl-C
// sends it: it ends with the shell's status for the signal, and the next
// run takes what the killed run enrolled as its own and goes through.
struct Kill {
    const char* signal;
    const char* whom;
    int status;  // of the killed run
};

void PrintTo(const Kill& kill, std::ostream* out) { *out << "SIG" << kill.signal << " to the " << kill.whom; }

class DemoKilled : public DemoState, public ::testing::WithParamInterface<Kill> {};

TEST_P(DemoKilled, TheNextRunGoesThrough) {
    const Kill kill = GetParam();
    // From the clearing of the last run's folder, through the first touch
    // of the enrolment, to the end of yv-demo's run, before the script goes
    // on.
    for (const char* moment : {"clearing", "enrolling", "stored", "verifying", "ended"}) {
        const std::string what = std::string(moment) + " " + kill.signal + " " + kill.whom;
        std::filesystem::remove_all(root_ + "/build/demo");
        if (what.rfind("clearing", 0) == 0) {
            ASSERT_EQ(Demo().status, 0);
        }
        const test::ProgramRun killed = Demo(what);
        EXPECT_EQ(killed.status, kill.status) << what << "\n" << killed.out << killed.err;
        const test::ProgramRun next = Demo();
        EXPECT_EQ(next.status, 0) << what << "\n" << next.out << next.err;
        EXPECT_TRUE(Contains(next.out, kThrough)) << what << "\n" << next.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, DemoKilled,
                         ::testing::Values(Kill{"HUP", "group", 129}, Kill{"INT", "group", 130},
                                           Kill{"TERM", "group", 143}, Kill{"KILL", "script", 137},
                                           Kill{"KILL", "group", 137}),
                         [](const ::testing::TestParamInfo<Kill>& info) {
                             return std::string(info.param.signal) + "To" +
                                    (info.param.whom == std::string("group") ? "Group" : "Script");
                         });

// A finger enrolled, or enrolled again, by hand under the demonstration's
// own name after a killed run is a person's: the next run refuses the
// folder and leaves that template as it was.
TEST_F(DemoState, AFingerEnrolledByHandAfterAKilledRunIsKept) {
    struct Case {
        const char* kill;
        std::vector<std::string> by_hand;
    } const cases[] = {
        {"enrolling KILL group", {"enroll", "finger-1", "--finger", "1"}},
        {"stored KILL group", {"enroll", "finger-1", "--finger", "1", "--replace"}},
        {"stored KILL script", {"enroll", "finger-1", "--finger", "1", "--replace"}},
        {"verifying HUP group", {"enroll", "finger-1", "--finger", "1", "--replace"}},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(root_ + "/build/demo");
        Demo(c.kill);
        const test::ProgramRun hand = ByHand(c.by_hand);
        ASSERT_EQ(hand.status, 0) << c.kill << "\n" << hand.out << hand.err;
        const std::string enrolled = test::FileContent(Template("finger-1"));
        const test::ProgramRun next = Demo();
        EXPECT_EQ(next.status, 1) << c.kill << "\n" << next.out << next.err;
        EXPECT_TRUE(Contains(next.err, kRefused)) << c.kill << "\n" << next.err;
        EXPECT_TRUE(test::FileContent(Template("finger-1")) == enrolled) << c.kill << ": the template was changed";
    }
}

}  // namespace
