// The demonstration host program as a person runs it: enrol, list, verify
// and delete in a fresh state folder; a damaged and a foreign template file
// next to good ones; a state folder that is not there or is held by another
// run; an enrolment cut off in the middle; a name enrolled twice; keys and
// secrets lost or changed; files that cannot be written; the files kept for
// the dump tool; and mistakes on the command line. Each class of fault has
// one table: state files of the wrong kind, output folders that are never
// written over, verdicts that say what was compared, a finger enrolled
// under one name alone, and the command line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "sim/image_file.h"
#include "tests/support/run_program.h"
#include "tools/demo/demo_session.h"
#include "tools/demo/demo_store.h"

namespace {

using ProgramRun = test::ShellRun;

ProgramRun RunProgram(const std::string& command_line) { return test::RunShell(command_line); }

// A run that would wait for ever (on a named pipe, say) is ended, and fails.
constexpr char kTimeLimit[] = "timeout 60 ";

std::string Quoted(const std::string& word) { return test::ShellQuoted(word); }

// The programs, for a shell command line: each started from a folder whose
// path a careless command line breaks on, as from such a checkout.
std::string DemoProgram() { return Quoted(test::AwkwardlyPlaced(YV_DEMO_PATH)); }
std::string DumpProgram() { return Quoted(test::AwkwardlyPlaced(YV_DUMP_PATH)); }

ProgramRun Demo(const std::string& state, const std::string& arguments, const std::string& environment = "") {
    return RunProgram(environment + " " + kTimeLimit + DemoProgram() + " --state " + Quoted(state) + " " + arguments);
}

bool Contains(const ProgramRun& run, const std::string& text) { return run.output.find(text) != std::string::npos; }

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every file of a folder, by name, with its bytes (a folder in it as such).
std::map<std::string, std::string> Snapshot(const std::string& folder) {
    std::map<std::string, std::string> files;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return files;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat info;
        if (name == "." || name == ".." || lstat((folder + "/" + name).c_str(), &info) != 0) continue;
        files[name] = S_ISDIR(info.st_mode) ? "(a folder)" : ReadFile(folder + "/" + name);
    }
    closedir(dir);
    return files;
}

// The files of `before` are all in `after`, unchanged.
bool Kept(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
    for (const auto& [name, bytes] : before) {
        const auto found = after.find(name);
        if (found == after.end() || found->second != bytes) return false;
    }
    return true;
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// `first` comes before `second` in the output.
bool InOrder(const ProgramRun& run, const std::string& first, const std::string& second) {
    const size_t at = run.output.find(first);
    return at != std::string::npos && run.output.find(second, at) != std::string::npos;
}

class DemoTool : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        ASSERT_TRUE(std::filesystem::create_directory(root_));
    }
    // The test's files, in a folder of a name that shell command lines must
    // quote in full.
    const test::TempFolder folder_{"yv-demo-test"};
    const std::string root_ = folder_.path() + "/" + test::kAwkwardName;
    const std::string state_ = root_ + "/state";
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
        EXPECT_TRUE(Contains(run, std::string("(template '") + name +
                                      "' could not be compared: it is damaged, or sealed on another machine)"))
            << run.output;
    }
    EXPECT_TRUE(Contains(run, "MATCH with 'alice'")) << run.output;
}

TEST_F(DemoTool, AMissingStateFolderIsSaidPlainly) {
    const std::string missing = root_ + "/not-there";
    const ProgramRun listed = Demo(missing, "list");  // nothing enrolled is an answer, not a failure
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(listed.output, "No finger is enrolled (there is no state folder at " + missing + " yet).\n");
    for (const char* command : {"verify", "delete alice"}) {
        const ProgramRun run = Demo(missing, command);
        EXPECT_EQ(run.exit_code, 1) << command;
        EXPECT_EQ(run.output, "yv-demo: no state folder at " + missing + " (nothing enrolled yet)\n") << command;
    }
    const ProgramRun unwritable = Demo("/proc/yv-demo-state", "info");
    EXPECT_EQ(unwritable.exit_code, 1);
    EXPECT_TRUE(Contains(unwritable, "yv-demo: cannot create /proc/yv-demo-state")) << unwritable.output;
    WriteFile(root_ + "/a-file", "");
    for (const char* command : {"list", "verify", "delete alice", "info"}) {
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
    const ProgramRun run = Demo(state + "/", "--pictures " + Quoted(root_ + "/new/pictures") + " info");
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
        // A word that looks like an option is one, wherever it stands.
        {"--bogus list", "unknown option '--bogus'"},
        {"verify -x", "unknown option '-x'"},
        {"enroll ../escape", "a finger's name is 1 to 32 letters, digits, '-' or '_'"},
        {"enroll", "wrong arguments for 'enroll'"},
        {"verify --finger zero", "--finger needs a finger number from 1 to 1000000"},
        // An option given twice is refused, not silently the last.
        {"verify --finger 5 --finger 6", "--finger is given twice"},
        {"enroll ann --replace --replace", "--replace is given twice"},
        {"--state other list", "--state is given twice"},
        {"--pictures a --pictures b info", "--pictures is given twice"},
        {"--dump-files a info --dump-files b", "--dump-files is given twice"},
        // An empty folder name is no folder.
        {"--pictures '' info", "--pictures needs a folder, and '' names none"},
        {"--dump-files '' info", "--dump-files needs a folder, and '' names none"},
        // An option the command does not take is refused, not ignored.
        {"info --finger 3", "--finger goes with 'enroll' and 'verify' alone"},
        {"verify --replace", "--replace goes with 'enroll' alone"},
    };
    for (const Case& c : cases) {
        // In the test's own folder, where a folder named by a case would go.
        const ProgramRun run = Demo(state_, c.arguments, "cd " + Quoted(root_) + " &&");
        EXPECT_EQ(run.exit_code, 2) << c.arguments;
        EXPECT_EQ(run.output, std::string("yv-demo: ") + c.message + " (see yv-demo --help)\n") << c.arguments;
    }
    const ProgramRun no_state = RunProgram(DemoProgram() + " --state '' list");
    EXPECT_EQ(no_state.exit_code, 2);
    EXPECT_EQ(no_state.output, "yv-demo: --state needs a folder, and '' names none (see yv-demo --help)\n");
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
    EXPECT_FALSE(Contains(rejected, "another name"));  // the template is where it belongs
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
    EXPECT_EQ(lost.exit_code, 1) << lost.output;
    EXPECT_TRUE(Contains(lost, "yv-demo: " + secret + " was missing: a new machine secret was made, and what was "
                                   "sealed under the old one (the templates) cannot be opened with it"))
        << lost.output;
    EXPECT_TRUE(Contains(lost, "(template 'alice' could not be compared: it is damaged, or sealed on another "
                               "machine)"))
        << lost.output;
    EXPECT_TRUE(Contains(lost, "Finger 1: no verdict: no enrolled template could be compared (said above).\n"))
        << lost.output;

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
    EXPECT_TRUE(Contains(run, "yv-demo: cannot write the contact sheet /proc/contact-sheet-touch1-16.png: "))
        << run.output;
    EXPECT_TRUE(Contains(run, "files of this run could not be written (said above)")) << run.output;
    EXPECT_EQ(Demo(state_, "list").output, "alice\n");
}

// What yv-dump reads, kept by the run: the request it checks, the accept it
// could have made, and image-dump records it deciphers into the very images
// the run pictured.
TEST_F(DemoTool, TheDumpFilesServeTheDumpTool) {
    const std::string dumps = root_ + "/dumps";
    const std::string pictures = root_ + "/pictures";
    const ProgramRun run =
        Demo(state_, "--dump-files " + Quoted(dumps) + " --pictures " + Quoted(pictures) + " enroll alice");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(Contains(run, "image-dump records of this run are in " + dumps)) << run.output;

    const std::string tool = DumpProgram();
    const ProgramRun request = RunProgram(tool + " request " + Quoted(dumps + "/request.bin"));
    EXPECT_EQ(request.exit_code, 0) << request.output;
    EXPECT_TRUE(std::regex_search(request.output, std::regex("device [0-9a-f]{64}"))) << request.output;
    const ProgramRun accept = RunProgram(tool + " accept " + Quoted(dumps + "/request.bin") + " " +
                                         Quoted(dumps + "/dump-tool.key") + " " + Quoted(root_ + "/accept.bin"));
    EXPECT_EQ(accept.exit_code, 0) << accept.output;

    for (const char* touch : {"001-enrol-touch1", "016-enrol-touch16"}) {
        const std::string image = root_ + "/" + touch + ".pgm";
        const ProgramRun decrypted = RunProgram(tool + " decrypt " + Quoted(dumps + "/" + touch + ".dump") + " " +
                                                Quoted(dumps + "/dump-tool.key") + " " + Quoted(image));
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
    const ProgramRun run = Demo(state_, "--pictures " + Quoted(pictures) + " demo");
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

// The demonstration lists every template it stores in the state folder's
// demo-templates.sha256, as sha256sum prints it, before it stores it: a
// run ended at any moment, even killed, leaves no template of its own
// unlisted, and one it cannot list it does not store. Other commands list
// nothing.
TEST_F(DemoTool, TheDemonstrationListsItsTemplatesBeforeStoringThem) {
    const std::string listing = "/demo-templates.sha256";
    const std::regex lines("([0-9a-f]{64}  templates/finger-1\\.tpl\n)+");
    ASSERT_EQ(Demo(state_, "demo").exit_code, 0);
    const std::string listed = ReadFile(state_ + listing);
    EXPECT_TRUE(std::regex_match(listed, lines)) << listed;
    // The enrolled template, then each improved one: the last is the one kept.
    const ProgramRun stored = RunProgram("cd " + Quoted(state_) + " && sha256sum templates/finger-1.tpl");
    ASSERT_EQ(stored.exit_code, 0);
    EXPECT_EQ(listed.substr(listed.size() - std::min(listed.size(), stored.output.size())), stored.output) << listed;

    struct Case {
        const char* in_the_way;  // a folder where the new file is written first
        size_t listed;           // lines
    } const cases[] = {
        {"templates/finger-1.tpl.new", 1},
        {"demo-templates.sha256.new", 0},
    };
    for (const Case& c : cases) {
        const std::string state = root_ + "/" + std::to_string(c.listed);
        ASSERT_TRUE(Shell("mkdir -p " + Quoted(state + "/templates") + " " + Quoted(state + "/" + c.in_the_way)));
        const ProgramRun run = Demo(state, "demo");
        EXPECT_EQ(run.exit_code, 1) << c.in_the_way << "\n" << run.output;
        EXPECT_TRUE(Contains(run, state + "/" + c.in_the_way + " is a folder")) << run.output;
        EXPECT_FALSE(Shell("test -e " + Quoted(state + "/templates/finger-1.tpl"))) << c.in_the_way;
        const std::string marked = ReadFile(state + listing);
        EXPECT_EQ(static_cast<size_t>(std::count(marked.begin(), marked.end(), '\n')), c.listed) << c.in_the_way;
        if (c.listed > 0) {
            EXPECT_TRUE(std::regex_match(marked, lines)) << marked;
        }
    }

    ASSERT_EQ(Demo(root_ + "/by-hand", "enroll alice").exit_code, 0);
    EXPECT_FALSE(Shell("test -e " + Quoted(root_ + "/by-hand" + listing)));
}

TEST_F(DemoTool, CalibratingAFreshSensorCalibratesOnce) {
    const ProgramRun run = Demo(state_, "calibrate");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, "Calibrated the sensor.\n");
}

// Every path of the state folder that is not of its kind (a folder or a
// named pipe where a file belongs, a file where the templates folder
// belongs) is named with what it should be, and the run ends there with
// status 1: never an uncaught exception, never a wait on a pipe. Listing,
// enrolling and verifying all meet it.
TEST_F(DemoTool, StateFilesOfTheWrongKindAreNamed) {
    const std::string base = root_ + "/base";
    ASSERT_EQ(Demo(base, "enroll alice").exit_code, 0);
    ASSERT_EQ(Demo(base, "--pictures " + Quoted(root_ + "/p") + " verify").exit_code, 0);  // every state file made
    struct Case {
        const char* path;
        const char* make;  // the shell command that puts the wrong kind there, given the path
        const char* kind;
        const char* should;
    };
    const Case cases[] = {
        {"machine.secret", "mkdir", "a folder", "a file (the simulated machine's secret)"},
        {"named-data.bin", "mkdir", "a folder", "a file (the device's named data)"},
        {"relying-party.key", "mkdir", "a folder", "a file (the relying party's key)"},
        {"relying-party.sealed", "mkdir", "a folder", "a file (the relying party's key, sealed by the enclave)"},
        {"bridge-flash.bin", "mkdir", "a folder", "a file (the simulated bridge's flash)"},
        {"dump-tool.key", "mkdir", "a folder", "a file (the dump tool's key)"},
        {"touches", "mkdir", "a folder", "a file (the touch counter)"},
        {"lock", "mkdir", "a folder", "a file (the lock of the state folder)"},
        {"provisioning.id", "mkdir", "a folder", "a file (the fingerprint of the provisioned keys)"},
        {"demo-templates.sha256", "mkdir", "a folder", "a file (the digests of the demonstration's templates)"},
        {"templates/alice.tpl", "mkdir", "a folder", "a file (the sealed template of 'alice')"},
        {"templates", "touch", "a file", "a folder (the sealed templates)"},
        {"machine.secret", "mkfifo", "a named pipe", "a file (the simulated machine's secret)"},
        {"touches", "mkfifo", "a named pipe", "a file (the touch counter)"},
        {"lock", "mkfifo", "a named pipe", "a file (the lock of the state folder)"},
        {"templates/alice.tpl", "mkfifo", "a named pipe", "a file (the sealed template of 'alice')"},
        // A link is never followed, to a file outside the folder or to
        // nothing, and is named as one.
        {"named-data.bin", "ln -s ../victim.txt", "a symbolic link", "a file (the device's named data)"},
        {"touches", "ln -s ../victim.txt", "a symbolic link", "a file (the touch counter)"},
        {"relying-party.sealed", "ln -s ../victim.txt", "a symbolic link",
         "a file (the relying party's key, sealed by the enclave)"},
        {"bridge-flash.bin", "ln -s ../victim.txt", "a symbolic link", "a file (the simulated bridge's flash)"},
        {"provisioning.id", "ln -s ../victim.txt", "a symbolic link",
         "a file (the fingerprint of the provisioned keys)"},
        {"demo-templates.sha256", "ln -s ../victim.txt", "a symbolic link",
         "a file (the digests of the demonstration's templates)"},
        {"lock", "ln -s ../nowhere", "a broken symbolic link", "a file (the lock of the state folder)"},
        {"templates/alice.tpl", "ln -s ../nowhere", "a broken symbolic link",
         "a file (the sealed template of 'alice')"},
        {"templates", "ln -s ../elsewhere", "a symbolic link", "a folder (the sealed templates)"},
    };
    const std::string victim = root_ + "/victim.txt";
    WriteFile(victim, "someone else's file\n");
    ASSERT_TRUE(Shell("mkdir " + Quoted(root_ + "/elsewhere") + " && cp -a " + Quoted(base + "/templates/.") + " " +
                      Quoted(root_ + "/elsewhere")));
    int n = 0;
    for (const Case& c : cases) {
        const std::string state = root_ + "/state" + std::to_string(++n);
        const std::string path = state + "/" + c.path;
        ASSERT_TRUE(Shell("cp -a " + Quoted(base) + " " + Quoted(state) + " && rm -rf " + Quoted(path) + " && " +
                          c.make + " " + Quoted(path)));
        const std::string expected = "yv-demo: " + path + " is " + c.kind + "; it should be " + c.should + ": " +
                                     (std::string(c.make).rfind("ln -s", 0) == 0 ? "remove it" : "move it away") +
                                     "\n";
        const std::string commands[] = {"list", "verify", "enroll bob", "--pictures " + Quoted(root_ + "/p") + " info"};
        for (const std::string& command : commands) {
            const ProgramRun run = Demo(state, command);
            EXPECT_EQ(run.exit_code, 1) << c.path << " " << c.make << ", " << command << ": " << run.output;
            EXPECT_EQ(run.output, expected) << c.path << " " << c.make << ", " << command;
        }
    }
    EXPECT_EQ(ReadFile(victim), "someone else's file\n");
}

// A state folder this user may read but not write is named, with what to
// do, not the temporary file that could not be made in it. (Root writes
// anywhere: as root the run is made as the user nobody.)
TEST_F(DemoTool, AStateFolderClosedToWritingIsNamedWithWhatToDo) {
    ASSERT_EQ(Demo(state_, "enroll alice --finger 3").exit_code, 0);
    std::string as_user;
    if (geteuid() == 0) {
        constexpr int kNobody = 65534;
        ASSERT_TRUE(Shell("chown -R " + std::to_string(kNobody) + " " + Quoted(state_) + " && chmod 711 " +
                          Quoted(root_) + " " + Quoted(folder_.path())));
        as_user = "setpriv --reuid=" + std::to_string(kNobody) + " --regid=" + std::to_string(kNobody) +
                  " --clear-groups";
    }
    ASSERT_TRUE(Shell("chmod 500 " + Quoted(state_)));
    const ProgramRun run = Demo(state_, "verify --finger 3", as_user);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_EQ(run.output, "yv-demo: cannot write in the state folder " + state_ + " (Permission denied): let this "
                          "user write there (chmod u+w " + Quoted(state_) + "), or give --state another folder\n");
    Shell("chmod 700 " + Quoted(state_));
}

// A run writes a state file under a new temporary name beside it, then
// renames it: a temporary that a killed run left is removed, and a link
// or anything else in its place is named and left as it is, and so is
// what it leads to.
TEST_F(DemoTool, TheTemporaryOfAStateFileIsNeverReachedThroughALink) {
    const std::string base = root_ + "/base";
    ASSERT_EQ(Demo(base, "enroll alice --finger 3").exit_code, 0);
    const std::string victim = root_ + "/victim.txt";
    WriteFile(victim, "someone else's file\n");
    struct Case {
        const char* temporary;
        const char* make;  // the shell command that puts it there, given the path
        int exit_code;
        const char* said;  // after the path, when the run is refused
    };
    const Case cases[] = {
        {"named-data.bin.new", "ln -s ../victim.txt", 1,
         " is a symbolic link, where the new named-data.bin is written before it takes its name: remove it\n"},
        {"touches.new", "ln -s ../victim.txt", 1,
         " is a symbolic link, where the new touches is written before it takes its name: remove it\n"},
        {"templates/alice.tpl.new", "ln -s ../../victim.txt", 1,
         " is a symbolic link, where the new alice.tpl is written before it takes its name: remove it\n"},
        {"named-data.bin.new", "mkfifo", 1,
         " is a named pipe, where the new named-data.bin is written before it takes its name: move it away\n"},
        {"named-data.bin.new", "echo left by a killed run >", 0, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string state = root_ + "/state" + std::to_string(++n);
        const std::string path = state + "/" + c.temporary;
        ASSERT_TRUE(Shell("cp -a " + Quoted(base) + " " + Quoted(state) + " && " + c.make + " " + Quoted(path)));
        const ProgramRun run = Demo(state, "verify --finger 3");
        EXPECT_EQ(run.exit_code, c.exit_code) << c.temporary << " " << c.make << ": " << run.output;
        if (c.said != nullptr) {
            EXPECT_TRUE(Contains(run, path + c.said)) << c.temporary << " " << c.make << ": " << run.output;
        } else {
            EXPECT_TRUE(Contains(run, "MATCH with 'alice'")) << run.output;
            EXPECT_FALSE(Shell("test -e " + Quoted(path))) << c.temporary << " was left";
        }
        EXPECT_EQ(ReadFile(victim), "someone else's file\n") << c.temporary << " " << c.make;
    }
}

// An output folder is never written over. A dump folder holds the exchange
// of one state folder (the records open only with its key), and a
// pictures folder the touches of one: another state folder's run is
// refused and leaves them as they were. A later run of the same state
// folder adds its own files beside the earlier ones, and the earlier
// records still open.
TEST_F(DemoTool, OutputFoldersAreNeverWrittenOver) {
    const std::string dumps = root_ + "/dumps";
    const std::string pictures = root_ + "/pictures";
    const std::string outputs = "--dump-files " + Quoted(dumps) + " --pictures " + Quoted(pictures) + " ";
    ASSERT_EQ(Demo(state_, outputs + "enroll alice").exit_code, 0);
    const auto first_dumps = Snapshot(dumps);
    const auto first_pictures = Snapshot(pictures);
    ASSERT_EQ(first_dumps.count("001-enrol-touch1.dump"), 1u);
    ASSERT_EQ(first_pictures.count("contact-sheet-touch1-16.png"), 1u);

    const std::string other = root_ + "/other";
    const ProgramRun dump_refused = Demo(other, "--dump-files " + Quoted(dumps) + " enroll bob");
    EXPECT_EQ(dump_refused.exit_code, 1);
    EXPECT_EQ(dump_refused.output,
              "yv-demo: " + dumps + " holds the image-dump files of another state folder (" + dumps +
                  "/dump-tool.key is not the dump tool's key of " + other + "): its records open only with that "
                  "key, so this run leaves the folder alone; give --dump-files a folder of its own\n");
    const ProgramRun pictures_refused = Demo(other, "--pictures " + Quoted(pictures) + " enroll bob");
    EXPECT_EQ(pictures_refused.exit_code, 1);
    EXPECT_EQ(pictures_refused.output,
              "yv-demo: " + pictures + " holds the pictures of another state folder (its state-folder.id is not the "
                  "mark of " + other + "): this run's pictures would sit among theirs; give --pictures a folder of "
                  "its own\n");
    EXPECT_EQ(Snapshot(dumps), first_dumps);
    EXPECT_EQ(Snapshot(pictures), first_pictures);

    const ProgramRun again = Demo(state_, outputs + "verify");
    EXPECT_EQ(again.exit_code, 0) << again.output;
    EXPECT_TRUE(Contains(again, "1 image-dump record of this run is in " + dumps +
                                    ", beside the image-dump exchange of an earlier run (for yv-dump).\n"))
        << again.output;
    EXPECT_TRUE(Kept(first_dumps, Snapshot(dumps)));
    EXPECT_TRUE(Kept(first_pictures, Snapshot(pictures)));
    EXPECT_FALSE(ReadFile(dumps + "/001-verify-touch17.dump").empty());
    // A verify is one touch: it leaves that touch's picture, and no sheet
    // of one tile.
    EXPECT_FALSE(ReadFile(pictures + "/001-verify-touch17.png").empty());
    EXPECT_EQ(Snapshot(pictures).size(), first_pictures.size() + 1);
    const ProgramRun opened = RunProgram(DumpProgram() + " decrypt " + Quoted(dumps + "/016-enrol-touch16.dump") + " " +
                                         Quoted(dumps + "/dump-tool.key") + " " + Quoted(root_ + "/touch16.pgm"));
    EXPECT_EQ(opened.exit_code, 0) << opened.output;
}

// What a run says of the dump files it kept: the records counted as
// written, one record said as one, and a folder where nothing could be
// written said as such.
TEST_F(DemoTool, TheDumpFilesAreCountedAsWritten) {
    ASSERT_EQ(Demo(state_, "enroll alice").exit_code, 0);
    const ProgramRun one = Demo(state_, "--dump-files " + Quoted(root_ + "/dumps") + " verify");
    EXPECT_EQ(one.exit_code, 0) << one.output;
    EXPECT_TRUE(Contains(one, "The image-dump exchange and 1 image-dump record of this run are in " + root_ +
                                  "/dumps (for yv-dump).\n"))
        << one.output;
    const ProgramRun none = Demo(state_, "--dump-files /proc verify");
    EXPECT_EQ(none.exit_code, 1) << none.output;
    EXPECT_TRUE(Contains(none, "yv-demo: cannot write /proc/dump-tool.key: ")) << none.output;
    EXPECT_TRUE(Contains(none, "No image-dump file of this run could be written in /proc (said above).\n"))
        << none.output;
    EXPECT_FALSE(Contains(none, "are in /proc")) << none.output;
}

// A verdict says what it rests on, and comes before any failure to store
// what followed from it. Each case starts from 'alice' (finger 1) enrolled.
TEST_F(DemoTool, EveryVerdictSaysWhatWasCompared) {
    const std::string base = root_ + "/base";
    ASSERT_EQ(Demo(base, "enroll alice --finger 1").exit_code, 0);
    struct Case {
        const char* what;
        std::function<void(const std::string& state)> setup;
        const char* command;
        int exit_code;
        std::vector<std::string> said;  // in this order
    };
    const auto damage = [](const std::string& state, const std::string& name) {
        std::string bytes = ReadFile(state + "/templates/alice.tpl");
        bytes[bytes.size() / 2] ^= 0x40;
        WriteFile(state + "/templates/" + name + ".tpl", bytes);
    };
    const Case cases[] = {
        {"every template skipped", [&](const std::string& s) { damage(s, "alice"); }, "verify --finger 1", 1,
         {"(template 'alice' could not be compared: it is damaged, or sealed on another machine)",
          "Finger 1: no verdict: no enrolled template could be compared (said above).\n"}},
        {"some skipped, the others compared", [&](const std::string& s) { damage(s, "aaa"); }, "verify --finger 9",
         0,
         {"(template 'aaa' could not be compared: it is damaged, or sealed on another machine)",
          "Finger 9: no match with 'alice'; 'aaa' could not be compared (said above).\n"}},
        {"an improved template that cannot be stored",
         [](const std::string& s) { Shell("mkdir " + Quoted(s + "/templates/alice.tpl.new")); }, "verify --finger 1", 1,
         {"Finger 1: MATCH with 'alice'. Authentication value checked by the relying party.\n",
          "yv-demo: the improved template of 'alice' could not be stored (the stored one stays as it was): " + root_ +
              "/state3/templates/alice.tpl.new is a folder, where the new alice.tpl is written before it takes its "
              "name: move it away\n"}},
        {"a new template that cannot be stored",
         [](const std::string& s) { Shell("mkdir " + Quoted(s + "/templates/carol.tpl.new")); },
         "enroll carol --finger 5", 1,
         {"Enrolling finger 5 as 'carol'",
          "yv-demo: the enrolment of 'carol' completed, but its template could not be stored, so 'carol' is not "
          "enrolled: " + root_ + "/state4/templates/carol.tpl.new is a folder, where the new carol.tpl is "
          "written before it takes its name: move it away\n"}},
        {"a state folder of another build's keys",
         [](const std::string& s) { WriteFile(s + "/provisioning.id", std::string(64, '0') + "\n"); },
         "verify --finger 1", 1,
         {"yv-demo: " + root_ + "/state5 was made by a build with other provisioned keys (its provisioning.id is "
          "not this build's): the templates sealed there do not open with this build's keys; use it with the "
          "build that made it, or give --state a folder of its own\n"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string state = root_ + "/state" + std::to_string(++n);
        ASSERT_TRUE(Shell("cp -a " + Quoted(base) + " " + Quoted(state)));
        c.setup(state);
        const std::string stored = ReadFile(state + "/templates/alice.tpl");
        const ProgramRun run = Demo(state, c.command);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.what << ": " << run.output;
        for (size_t i = 0; i < c.said.size(); ++i) {
            EXPECT_TRUE(Contains(run, c.said[i])) << c.what << ": " << run.output;
            if (i > 0) {
                EXPECT_TRUE(InOrder(run, c.said[i - 1], c.said[i])) << c.what << ": " << run.output;
            }
        }
        EXPECT_EQ(ReadFile(state + "/templates/alice.tpl"), stored) << c.what;
    }
}

// The enclave's duplicate check runs against every enrolled template before
// a new one is committed: a finger is enrolled under one name alone, and
// replacing a name with its own finger is no duplicate.
TEST_F(DemoTool, AFingerIsEnrolledUnderOneNameAlone) {
    ASSERT_EQ(Demo(state_, "enroll a --finger 1").exit_code, 0);
    ASSERT_EQ(Demo(state_, "enroll b --finger 2").exit_code, 0);
    struct Case {
        const char* arguments;
        int exit_code;
        const char* said;  // the last line
    };
    const Case cases[] = {
        {"enroll c --finger 1", 1,
         "yv-demo: finger 1 is enrolled already, as 'a' (the enclave found the new template a duplicate of it): "
         "nothing was enrolled; 'enroll a --replace' enrols it again\n"},
        {"enroll b --finger 1 --replace", 1,
         "yv-demo: finger 1 is enrolled already, as 'a' (the enclave found the new template a duplicate of it): "
         "nothing was enrolled; 'enroll a --replace' enrols it again\n"},
        {"enroll a --finger 1 --replace", 0,
         "Enrolled 'a': its template is sealed by the enclave and kept by the host.\n"},
        {"enroll d --finger 3", 0, "Enrolled 'd': its template is sealed by the enclave and kept by the host.\n"},
    };
    for (const Case& c : cases) {
        const ProgramRun run = Demo(state_, c.arguments);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.arguments << ": " << run.output;
        const std::string said = c.said;
        EXPECT_TRUE(run.output.size() >= said.size() &&
                    run.output.compare(run.output.size() - said.size(), said.size(), said) == 0)
            << c.arguments << ": " << run.output;
    }
    EXPECT_EQ(Demo(state_, "list").output, "a\nb\nd\n");
    EXPECT_TRUE(Contains(Demo(state_, "verify --finger 2"), "MATCH with 'b'"));  // b kept its own finger
}

// A template belongs to the name it was enrolled under, whatever its file
// is called: the enclave seals that name with it. A copied or renamed file
// is named as such (the name it carries is read only from a template the
// enclave opened, so a forged one is damaged, not misnamed), and the
// search goes on, so that the owner's finger still matches under its own
// name; a template held under another file's name alone verifies for the
// name it was enrolled under. The duplicate check of an enrolment names
// that name too.
TEST_F(DemoTool, ATemplateUnderAnotherFileNameIsNamedAndItsOwnerStillMatches) {
    const std::string base = root_ + "/base";
    ASSERT_EQ(Demo(base, "enroll alice --finger 1").exit_code, 0);
    ASSERT_EQ(Demo(base, "enroll bob --finger 2").exit_code, 0);
    const auto holds = [](const std::string& state, const std::string& file, const std::string& name) {
        return state + "/templates/" + file + ".tpl holds a template enrolled under another name, '" + name +
               "': a copied or renamed file";
    };
    struct Case {
        const char* what;
        const char* setup;  // shell commands in the templates folder
        const char* command;
        int exit_code;
        std::vector<std::string> said;  // in this order; STATE stands for the state folder
        std::vector<std::string> not_said;
    };
    const Case cases[] = {
        {"copied", "cp bob.tpl backup-bob.tpl", "verify --finger 2", 0,
         {"@backup-bob@bob", "Finger 2: MATCH with 'bob'. Authentication value checked by the relying party."},
         {"DOES NOT CHECK OUT"}},
        {"renamed, another finger", "mv bob.tpl aaa.tpl", "verify --finger 1", 0,
         {"@aaa@bob", "Finger 1: MATCH with 'alice'. Authentication value checked"}, {"MATCH with 'bob'"}},
        {"renamed over another", "mv bob.tpl alice.tpl", "verify --finger 2", 0,
         {"@alice@bob", "Finger 2: MATCH with 'bob' (its template is in STATE/templates/alice.tpl). Authentication "
                        "value checked by the relying party."},
         {"DOES NOT CHECK OUT"}},
        {"renamed over another, no match", "mv bob.tpl alice.tpl && head -c 100 alice.tpl > aaa.tpl",
         "verify --finger 1", 0,
         {"@alice@bob", "Finger 1: no match with 'bob'; 'aaa' could not be compared (said above)."},
         {"with 'alice'"}},
        {"renamed", "mv bob.tpl aaa.tpl", "verify --finger 2", 0,
         {"@aaa@bob", "Finger 2: MATCH with 'bob' (its template is in STATE/templates/aaa.tpl)"}, {}},
        // The name in the clear changed: the seal no longer opens, and the
        // name it claims is not taken for the one it was enrolled under.
        {"forged name", "head -c -3 bob.tpl > aaa-forged.tpl && printf bib >> aaa-forged.tpl", "verify --finger 2", 0,
         {"(template 'aaa-forged' could not be compared: it is damaged, or sealed on another machine)",
          "Finger 2: MATCH with 'bob'. Authentication value checked"},
         {"another name"}},
        {"copied, a duplicate enrolled", "cp bob.tpl backup-bob.tpl", "enroll carol --finger 2", 1,
         {"yv-demo: finger 2 is enrolled already, as 'bob' (the enclave found the new template a duplicate of it): "
          "nothing was enrolled; 'enroll bob --replace' enrols it again\n"},
         {}},
        {"copied, the owner enrolled again", "cp bob.tpl backup-bob.tpl", "enroll bob --finger 2 --replace", 0,
         {"@backup-bob@bob", "Enrolled 'bob'"}, {"is enrolled already"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string state = root_ + "/state" + std::to_string(++n);
        ASSERT_TRUE(Shell("cp -a " + Quoted(base) + " " + Quoted(state) + " && cd " + Quoted(state + "/templates") + " && " + c.setup))
            << c.what;
        const ProgramRun run = Demo(state, c.command);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.what << ": " << run.output;
        std::string previous;
        for (std::string said : c.said) {
            if (said[0] == '@') {
                const size_t at = said.find('@', 1);
                said = holds(state, said.substr(1, at - 1), said.substr(at + 1));
            }
            for (size_t at; (at = said.find("STATE")) != std::string::npos;) said.replace(at, 5, state);
            EXPECT_TRUE(Contains(run, said)) << c.what << ": " << said << "\n" << run.output;
            if (!previous.empty()) {
                EXPECT_TRUE(InOrder(run, previous, said)) << c.what << ": " << run.output;
            }
            previous = said;
        }
        for (const std::string& said : c.not_said) EXPECT_FALSE(Contains(run, said)) << c.what << ": " << run.output;
    }
    // The listing says it from the name a template carries, which only the
    // enclave can vouch for.
    const ProgramRun listed = Demo(root_ + "/state1", "list");
    EXPECT_EQ(listed.exit_code, 0) << listed.output;
    EXPECT_TRUE(Contains(listed, "alice\nbackup-bob\nbob\n")) << listed.output;
    EXPECT_TRUE(Contains(listed, "yv-demo: " + root_ + "/state1/templates/backup-bob.tpl carries the name 'bob': a "
                                 "copied or renamed file (or a damaged one), which never verifies as 'backup-bob'\n"))
        << listed.output;
    EXPECT_EQ(Demo(base, "list").output, "alice\nbob\n");
}

// A full disk while the new template of a replacement is stored: a small
// file system over the templates folder (in a mount namespace of the
// test's own), full but for the old template. The enrolment says that the
// new template was not stored, why, and that the old one is kept; the old
// one still verifies.
TEST_F(DemoTool, AReplacementThatCannotBeStoredKeepsTheOldTemplate) {
    ASSERT_EQ(Demo(state_, "enroll alice --finger 1").exit_code, 0);
    if (!Shell("unshare -rm true 2>/dev/null")) GTEST_SKIP() << "no mount namespace for a small file system here";
    // The paths reach the inner shell through its environment, so that no
    // character of theirs is read as shell syntax.
    ASSERT_TRUE(Shell("cp " + Quoted(state_ + "/templates/alice.tpl") + " " + Quoted(root_ + "/alice.tpl")));
    const ProgramRun run = RunProgram(
        "T=" + Quoted(state_ + "/templates") + " O=" + Quoted(root_ + "/alice.tpl") + " S=" + Quoted(state_) +
        " D=" + Quoted(YV_DEMO_PATH) + " unshare -rm sh -c '" +
        "mount -t tmpfs -o size=256k tmpfs \"$T\" && cp \"$O\" \"$T\" && "
        "{ dd if=/dev/zero of=\"$T/filler\" bs=4k 2>/dev/null; true; } && { " + kTimeLimit +
        "\"$D\" --state \"$S\" enroll alice --finger 3 --replace; echo status $?; "
        "cmp -s \"$O\" \"$T/alice.tpl\" && echo old template kept; ls \"$T\"; rm \"$T/filler\"; " +
        kTimeLimit + "\"$D\" --state \"$S\" verify --finger 1; echo status $?; }'");
    EXPECT_TRUE(Contains(run, "yv-demo: the enrolment of 'alice' completed, but its new template could not be "
                              "stored: "))
        << run.output;
    EXPECT_TRUE(Contains(run, "No space left on device; the old template of 'alice' is kept as it was, and "
                              "'alice' stays enrolled with it\nstatus 1\nold template kept\nalice.tpl\nfiller\n"))
        << run.output;
    EXPECT_FALSE(Contains(run, "is not enrolled")) << run.output;
    EXPECT_TRUE(Contains(run, "Finger 1: MATCH with 'alice'. Authentication value checked")) << run.output;
    EXPECT_TRUE(Contains(run, "status 0\n")) << run.output;
}

// The contact sheet's tiles, as the session lays them out: a match names
// the finger it matched, and a tile without a picture says why. Finger 8's
// ninth touch in a fresh state folder gives no image (the capture times
// out).
TEST_F(DemoTool, TheContactSheetSaysWhoMatchedAndWhyNoImage) {
    demo::StateStore store(state_);
    demo::Session session(&store, demo::SessionOptions{root_ + "/pictures", "", {}});
    bool calibrated = false;
    std::string error;
    ASSERT_TRUE(session.Open(&calibrated, &error)) << error;
    ASSERT_TRUE(session.Enroll("alice", 8, [](const demo::EnrollStep&) {}, &error)) << error;
    demo::VerifyResult result;
    ASSERT_TRUE(session.Verify(8, &result, &error)) << error;
    ASSERT_TRUE(result.matched);
    const auto& sheet = session.sheet();
    ASSERT_GT(sheet.size(), 9u);
    EXPECT_EQ(sheet[8].caption, "enrol 9");
    EXPECT_EQ(sheet[8].outcome, "no image");
    EXPECT_TRUE(sheet[8].image.pixels.empty());
    EXPECT_EQ(sheet[8].no_picture, "capture timed out");
    EXPECT_EQ(sheet.back().outcome, "match");
    EXPECT_EQ(sheet.back().detail, "as alice");
    // An enrolment touch counted although it lay on an earlier one is
    // taken, and says so in plain words.
    size_t alike = 0;
    for (const auto& tile : sheet) {
        EXPECT_EQ(tile.finger, 8u) << tile.caption;
        if (tile.image.pixels.empty()) {
            EXPECT_FALSE(tile.no_picture.empty()) << tile.caption;
        }
        if (tile.detail == "much like an earlier touch") {
            EXPECT_EQ(tile.outcome, "taken") << tile.caption;
            ++alike;
        }
    }
    EXPECT_GT(alike, 0u);
    EXPECT_FALSE(session.WriteContactSheet().empty());
    ASSERT_TRUE(session.Close(&error)) << error;
}

// A damaged state file is named, with what the run did about it, and the
// folder goes on working: nothing is reset or replaced without a word. Each
// case starts from a copy of a folder where 'alice' was enrolled and
// verified with pictures (touches 1 to 17), damages one file, and runs the
// commands in turn.
TEST_F(DemoTool, DamagedStateFilesAreNamedWithWhatWasDone) {
    const std::string base = root_ + "/base";
    const std::string pictures = root_ + "/pictures";
    ASSERT_EQ(Demo(base, "--pictures " + Quoted(pictures) + " enroll alice").exit_code, 0);
    ASSERT_EQ(Demo(base, "--pictures " + Quoted(pictures) + " verify").exit_code, 0);
    const std::string mark = ReadFile(base + "/provisioning.id");
    struct Step {
        std::string command;
        int exit_code;
        std::vector<std::string> said;
        std::vector<std::string> not_said;
    };
    struct Case {
        const char* file;
        const char* damage;  // the shell command that damages it, given the path
        std::vector<Step> steps;
    };
    const std::string touches_reset =
        "touches is damaged (it should hold the number of touches made so far): the count was reset to 0, so "
        "touch numbers start again from 1";
    const std::string moved_on = "the count goes on from touch 17";
    // Each case's own copy of the pictures, with the state folder's mark.
    const std::string copy = root_ + "/pictures-copy";
    const std::vector<Step> touch_steps = {
        {"verify", 0, {touches_reset, "  touch 1, "}, {}},
        {"verify", 0, {"  touch 2, "}, {"damaged"}},
        {"--pictures " + Quoted(copy) + " verify", 0, {moved_on, "001-verify-touch18.png"}, {"has made"}},
    };
    const std::string rp_note =
        "relying-party.sealed is empty (damaged): the relying party's key from relying-party.key was sealed again";
    const std::string flash_note = "bridge-flash.bin is damaged (the simulated bridge's flash is 65536 bytes, and it "
                                   "holds ";
    const std::string mark_note = "provisioning.id is damaged (it should hold the fingerprint of the provisioned "
                                  "keys that made the folder)";
    const Case cases[] = {
        {"relying-party.sealed", ": >",
         {{"verify", 0, {rp_note, "MATCH with 'alice'. Authentication value checked"}, {}},
          {"verify", 0, {"MATCH with 'alice'. Authentication value checked"}, {"damaged"}}}},
        {"relying-party.sealed", ": >",
         {{"calibrate", 0, {"Calibrated the sensor."}, {}},
          {"verify", 0, {rp_note, "MATCH with 'alice'. Authentication value checked"}, {}}}},
        {"touches", ": >", touch_steps},
        {"touches", "echo garbage >", touch_steps},
        {"touches", "echo -17 >", touch_steps},
        {"touches", "echo 99999999999 >", touch_steps},
        {"touches", "head -c 100000000 /dev/zero | tr '\\0' 7 >", touch_steps},
        {"bridge-flash.bin", ": >",
         {{"info", 0, {flash_note + "0): the bridge starts with an erased flash, as a new bridge does"}, {}},
          {"info", 0, {"Image: 70 x 57 pixels"}, {"damaged"}}}},
        {"bridge-flash.bin", "echo garbage >",
         {{"verify", 0, {flash_note + "8): the bridge starts with an erased flash", "MATCH with 'alice'"}, {}}}},
        {"provisioning.id", ": >",
         {{"list", 0, {mark_note + ": the next run that uses the folder marks it as this build's", "alice\n"}, {}},
          {"verify", 0, {mark_note + ": the folder is marked as this build's", "MATCH with 'alice'"},
           {"other provisioned keys"}},
          {"list", 0, {"alice\n"}, {"damaged"}}}},
        {"provisioning.id", "echo garbage >",
         {{"verify", 0, {mark_note + ": the folder is marked as this build's", "MATCH with 'alice'"},
           {"other provisioned keys"}}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string state = root_ + "/state" + std::to_string(++n);
        const std::string path = state + "/" + c.file;
        ASSERT_TRUE(Shell("cp -a " + Quoted(base) + " " + Quoted(state) + " && " + c.damage + " " + Quoted(path) +
                          " && rm -rf " + Quoted(copy) + " && cp -a " + Quoted(pictures) + " " + Quoted(copy)));
        for (const Step& step : c.steps) {
            const ProgramRun run = Demo(state, step.command);
            const std::string what = std::string(c.file) + " (" + c.damage + "), " + step.command + ": ";
            EXPECT_EQ(run.exit_code, step.exit_code) << what << run.output;
            for (const std::string& text : step.said) {
                EXPECT_TRUE(Contains(run, text)) << what << run.output;
            }
            for (const std::string& text : step.not_said) {
                EXPECT_FALSE(Contains(run, text)) << what << run.output;
            }
        }
        if (std::string(c.file) == "provisioning.id") {
            EXPECT_EQ(ReadFile(path), mark);
        }
    }
}

// A pictures or dump-files folder is the state folder, or lies inside it
// (by any path: through a link, or not made yet), or belongs to another
// state folder: the run is refused before it makes or changes anything.
TEST_F(DemoTool, OutputFoldersInTheStateFolderOrAnothersAreRefused) {
    const std::string pictures = root_ + "/pictures";
    ASSERT_EQ(Demo(state_, "--pictures " + Quoted(pictures) + " enroll alice").exit_code, 0);
    ASSERT_TRUE(
        Shell("ln -s " + Quoted(state_) + " " + Quoted(root_ + "/link") + " && : > " + Quoted(root_ + "/afile")));
    const std::string other = root_ + "/other";
    ASSERT_EQ(Demo(other, "info").exit_code, 0);
    WriteFile(other + "/touches", "40");  // beyond the pictures' touches
    // Pictures from before folders were marked: taken only while their
    // touch numbers can be this state folder's.
    const std::string unmarked = root_ + "/unmarked";
    ASSERT_TRUE(Shell("cp -a " + Quoted(pictures) + " " + Quoted(unmarked) + " && rm -f " +
                      Quoted(unmarked + "/state-folder.id")));
    const std::string fresh = root_ + "/fresh";
    const std::string inside = " lies inside the state folder ";
    struct Case {
        std::string state;
        std::string arguments;
        std::string said;  // the whole output, after "yv-demo: "
    };
    const std::string own = ": give it a folder of its own, outside the state folder\n";
    const Case cases[] = {
        {state_, "--pictures " + Quoted(state_) + " verify", "--pictures " + state_ + " is the state folder" + own},
        {state_, "--pictures " + Quoted(state_ + "/templates") + " verify",
         "--pictures " + state_ + "/templates" + inside + state_ + own},
        {state_, "--dump-files " + Quoted(state_ + "/templates") + " verify",
         "--dump-files " + state_ + "/templates" + inside + state_ + own},
        {state_, "--dump-files " + Quoted(root_ + "/link/new/deeper") + " info",
         "--dump-files " + root_ + "/link/new/deeper" + inside + state_ + own},
        {state_, "--pictures " + Quoted(root_ + "/link/../state/./templates") + " info",
         "--pictures " + root_ + "/link/../state/./templates" + inside + state_ + own},
        {fresh, "--pictures " + Quoted(fresh + "/pictures") + " enroll bob",
         "--pictures " + fresh + "/pictures" + inside + fresh + own},
        {fresh, "--dump-files " + Quoted(fresh) + " enroll bob",
         "--dump-files " + fresh + " is the state folder" + own},
        {state_, "--pictures " + Quoted(root_ + "/afile") + " info",
         root_ + "/afile is a file, not a folder: give --pictures a folder\n"},
        {state_, "--dump-files " + Quoted(root_ + "/afile/sub") + " info",
         "cannot make " + root_ + "/afile/sub: " + root_ + "/afile is a file, not a folder\n"},
        {other, "--pictures " + Quoted(pictures) + " verify",
         pictures + " holds the pictures of another state folder (its state-folder.id is not the mark of " + other +
             "): this run's pictures would sit among theirs; give --pictures a folder of its own\n"},
        {fresh, "--pictures " + Quoted(pictures) + " enroll bob",
         pictures + " holds the pictures of another state folder (its state-folder.id is not the mark of " + fresh +
             "): this run's pictures would sit among theirs; give --pictures a folder of its own\n"},
        {fresh, "--pictures " + Quoted(unmarked) + " enroll bob",
         unmarked + " holds pictures up to touch 16, and " + fresh +
             " has made 0 touches so far: they are another "
             "state folder's (or its touch counter went back), and this run's pictures would take their names; give "
             "--pictures a folder of its own\n"},
    };
    for (const Case& c : cases) {
        const auto state_before = Snapshot(c.state);
        const auto pictures_before = Snapshot(pictures);
        const ProgramRun run = Demo(c.state, c.arguments);
        EXPECT_EQ(run.exit_code, 1) << c.arguments << ": " << run.output;
        EXPECT_EQ(run.output, "yv-demo: " + c.said) << c.arguments;
        EXPECT_EQ(Snapshot(c.state), state_before) << c.arguments;
        EXPECT_EQ(Snapshot(pictures), pictures_before) << c.arguments;
        EXPECT_EQ(Snapshot(state_ + "/templates"), (std::map<std::string, std::string>{
                                                       {"alice.tpl", ReadFile(state_ + "/templates/alice.tpl")}}))
            << c.arguments;
    }
    struct stat info;
    EXPECT_NE(stat(fresh.c_str(), &info), 0);  // a refused run made no state folder
    // The owner's pictures folder is still taken.
    const ProgramRun own_run = Demo(state_, "--pictures " + Quoted(pictures) + " verify");
    EXPECT_EQ(own_run.exit_code, 0) << own_run.output;
    EXPECT_FALSE(ReadFile(pictures + "/001-verify-touch17.png").empty());
}

// Listing checks the folder's provisioning mark as every other command does.
TEST_F(DemoTool, ListingRefusesAFolderOfOtherProvisionedKeys) {
    ASSERT_EQ(Demo(state_, "enroll alice").exit_code, 0);
    WriteFile(state_ + "/provisioning.id", std::string(64, '0') + "\n");
    const ProgramRun run = Demo(state_, "list");
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_EQ(run.output, "yv-demo: " + state_ + " was made by a build with other provisioned keys (its "
                          "provisioning.id is not this build's): the templates sealed there do not open with this "
                          "build's keys; use it with the build that made it, or give --state a folder of its own\n");
}

// yv-demo run as a child whose output is read as it comes: signalled once
// `cue` has been said, then waited for.
ProgramRun SignalledDemo(const std::string& state, const std::vector<std::string>& arguments, const std::string& cue,
                         int signal_number) {
    ProgramRun run;
    int out[2];
    if (pipe(out) != 0) return run;
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGINT, SIG_DFL);  // as from a terminal, whatever the test runner ignores
        signal(SIGTERM, SIG_DFL);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        std::vector<std::string> words = {test::AwkwardlyPlaced(YV_DEMO_PATH), "--state", state};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    bool signalled = false;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) {
        run.output.append(buffer, static_cast<size_t>(n));
        if (!signalled && run.output.find(cue) != std::string::npos) {
            kill(child, signal_number);
            signalled = true;
        }
    }
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// SIGINT or SIGTERM ends a run with a sentence of what was kept and the
// shell's status for the signal; the run cut off loses nothing earlier.
TEST_F(DemoTool, AnInterruptedRunSaysWhatWasKept) {
    ASSERT_EQ(Demo(state_, "enroll alice --finger 1").exit_code, 0);
    struct Case {
        std::vector<std::string> arguments;
        std::string cue;
        int signal_number;
        int exit_code;
        std::string said;
    };
    const Case cases[] = {
        {{"enroll", "bob", "--finger", "2"}, "  touch 20 ", SIGINT, 130,
         "yv-demo: interrupted (SIGINT) during the enrolment of 'bob': that enrolment is not kept; what was "
         "enrolled before it is kept\n"},
        {{"enroll", "alice", "--finger", "3", "--replace"}, "  touch 26 ", SIGTERM, 143,
         "yv-demo: interrupted (SIGTERM) during the enrolment of 'alice': that enrolment is not kept; what was "
         "enrolled before it is kept ('alice' as it was)\n"},
        {{"demo"}, "  touch 5 ", SIGINT, 130,
         "yv-demo: interrupted (SIGINT) during the enrolment of 'finger-1': that enrolment is not kept; what was "
         "enrolled before it is kept\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string state = c.arguments[0] == "demo" ? root_ + "/demo" + std::to_string(++n) : state_;
        const ProgramRun run = SignalledDemo(state, c.arguments, c.cue, c.signal_number);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.cue << ": " << run.output;
        EXPECT_TRUE(Contains(run, c.said)) << c.cue << ": " << run.output;
    }
    EXPECT_EQ(Demo(state_, "list").output, "alice\n");
    const ProgramRun verified = Demo(state_, "verify --finger 1");
    EXPECT_EQ(verified.exit_code, 0) << verified.output;
    EXPECT_TRUE(Contains(verified, "MATCH with 'alice'")) << verified.output;
}

}  // namespace
