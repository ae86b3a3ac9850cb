// Runs one of the command-line programs as a person would, for the tests of
// what it prints and the status it exits with.
#ifndef YV_TESTS_SUPPORT_RUN_PROGRAM_H
#define YV_TESTS_SUPPORT_RUN_PROGRAM_H

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace test {

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The longest line of a text, in characters: help fits 80 columns.
inline size_t WidestLine(const std::string& text) {
    size_t widest = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        widest = std::max(widest, end - start);
        start = end + 1;
    }
    return widest;
}
constexpr size_t kTerminalColumns = 80;

// A file's bytes, or "(none)" when it cannot be read: what a test compares
// to see that a file was left as it was.
inline std::string FileContent(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "(none)";
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file under a folder, by its path there, with its bytes: what a test
// compares to see that a failed run changed nothing.
using Files = std::map<std::string, std::string>;
inline Files Snapshot(const std::string& folder) {
    Files files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_directory()) {
            files[entry.path().lexically_relative(folder).string()] = FileContent(entry.path().string());
        }
    }
    return files;
}

// A fresh folder under /tmp for one test's files, removed with all it holds
// when the test ends. `prefix` names it ("yv-dump" gives /tmp/yv-dump-XXXXXX);
// the path is empty when no folder could be made.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A folder name with what a command line built carelessly breaks on: a
// space, a quote, a dollar, a leading dash and letters beyond ASCII. The
// tests of programs run through a shell, and of the scripts, keep their
// files (and the scripts themselves) under it. No double quote and no
// backslash: CMake cannot build under a path with either (the scripts
// refuse such a checkout).
constexpr char kAwkwardName[] = "-a folder 'with' $HOME \u00fc";

// A word the shell reads back as exactly `word`: in single quotes, each
// single quote in it closed, escaped and opened again.
inline std::string ShellQuoted(const std::string& word) {
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// `program` as started from a folder of kAwkwardName (through a link there,
// made once and removed at exit), as from a checkout under such a path: for
// the tests that start it through a shell. Every user may start it from
// there, as from the build.
inline std::string AwkwardlyPlaced(const std::string& program) {
    namespace fs = std::filesystem;
    static const TempFolder folder("yv-programs");
    if (folder.path().empty()) return program;
    const fs::path link = fs::path(folder.path()) / kAwkwardName / fs::path(program).filename();
    std::error_code ignored;
    fs::create_directories(link.parent_path(), ignored);
    fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, ignored);
    fs::create_symlink(program, link, ignored);  // made already by an earlier call
    return link.string();
}

struct ProgramRun {
    int status = -1;  // the exit status; -1 when the program did not exit by itself
    std::string out;  // standard output
    std::string err;  // standard error
};

inline ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args) {
    ProgramRun run;
    char out_name[] = "/tmp/yv-program-out-XXXXXX";
    char err_name[] = "/tmp/yv-program-err-XXXXXX";
    const int out = mkstemp(out_name);
    const int err = mkstemp(err_name);
    if (out < 0 || err < 0) return run;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        dup2(out, 1);
        dup2(err, 2);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out);
    close(err);
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    auto slurp = [](const char* name) {
        std::ifstream in(name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    run.out = slurp(out_name);
    run.err = slurp(err_name);
    std::remove(out_name);
    std::remove(err_name);
    return run;
}

// A shell command line's run: its exit status (-1 when it did not exit by
// itself) and what it wrote to standard output and error, together.
struct ShellRun {
    int exit_code = -1;
    std::string output;
};

inline ShellRun RunShell(const std::string& command_line) {
    ShellRun run;
    FILE* pipe = popen((command_line + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    const int status = pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace test

#endif
