// Runs a command-line program without a shell, in the surroundings a test
// sets up for it in the child alone: standard output led to a file or a
// device (/dev/full) or closed, a file size limit, another user, a folder
// mounted read-only. What it says on standard error and how it ended are
// kept.
#ifndef YV_TESTS_SUPPORT_LAUNCH_PROGRAM_H
#define YV_TESTS_SUPPORT_LAUNCH_PROGRAM_H

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace test {

struct Launch {
    std::string out = "/dev/null";  // standard output, opened for writing; empty: closed
    long long file_size_limit = -1;  // RLIMIT_FSIZE in bytes; -1: none
    long long user = -1;             // run as this user (and its group id the same number); -1: as the test
    std::string read_only;           // a folder the child sees mounted read-only; empty: none
};

struct Launched {
    int status = -1;  // the exit status; -1 when a signal ended the program
    int signal = 0;   // the signal that ended it, or 0
    std::string err;  // standard error
};

// Status 126 in the child: the surroundings could not be set up.
constexpr int kCannotSetUp = 126;

namespace launch_detail {

// In the forked child: only system calls from here to the exec.
[[noreturn]] inline void Child(const std::string& program, char* const* argv, const Launch& launch, int err) {
    if (dup2(err, STDERR_FILENO) < 0) _exit(kCannotSetUp);
    if (!launch.read_only.empty()) {
        const char* folder = launch.read_only.c_str();
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(folder, folder, nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, folder, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            _exit(kCannotSetUp);
        }
    }
    if (launch.user >= 0) {
        const auto id = static_cast<uid_t>(launch.user);
        if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(kCannotSetUp);
    }
    if (launch.file_size_limit >= 0) {
        const rlimit limit{static_cast<rlim_t>(launch.file_size_limit), static_cast<rlim_t>(launch.file_size_limit)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(kCannotSetUp);
    }
    // As a shell leaves it: a write past the limit ends a program that
    // does not see to it.
    signal(SIGXFSZ, SIG_DFL);
    close(STDOUT_FILENO);
    if (!launch.out.empty() && open(launch.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) != STDOUT_FILENO) {
        _exit(kCannotSetUp);
    }
    execv(program.c_str(), argv);
    _exit(kCannotSetUp);
}

}  // namespace launch_detail

inline Launched LaunchProgram(const std::string& program, const std::vector<std::string>& args,
                              const Launch& launch = {}) {
    Launched run;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return run;
    const pid_t child = fork();
    if (child == 0) launch_detail::Child(program, argv.data(), launch, pipe_ends[1]);
    close(pipe_ends[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_ends[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) run.err.append(buffer, static_cast<size_t>(n));
    }
    close(pipe_ends[0]);
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child) {
        if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    }
    return run;
}

}  // namespace test

#endif
