#include "tools/cli/standard_streams.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace cli {
namespace {

constexpr int kFailed = 1;  // the exit status of a failed run

const char* g_program = "";
// The reason the first failed flush gave: a stream forgets it (and the
// bytes it held) once the flush has failed.
int g_first_failure = 0;

// Opens /dev/null in place of a standard descriptor that is closed: for
// writing in place of standard input and for reading in place of the
// other two, so that a program using it fails as it would have (EBADF).
bool OccupyIfClosed(int fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) return true;
    const int opened = open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_NOCTTY);
    // The lowest free number: the lower ones are open already.
    return opened == fd;
}

void CheckStandardOutputAtExit() {
    // Standard output first, keeping the reason should it fail: std::cout
    // is synchronised with it and holds nothing of its own, but flushing it
    // first would lose that reason.
    FlushStandardOutput();
    std::cout.flush();
    const bool failed = std::ferror(stdout) != 0;
    errno = 0;
    if (std::fclose(stdout) != 0 && g_first_failure == 0) g_first_failure = errno;
    if (!failed && g_first_failure == 0) return;
    if (g_first_failure != 0) {
        std::fprintf(stderr, "%s: write error: %s\n", g_program, std::strerror(g_first_failure));
    } else {
        // Only a flush of a full buffer on the way failed, and the stream
        // kept no reason for it.
        std::fprintf(stderr, "%s: write error\n", g_program);
    }
    // The exit is under way: its status can be set only by ending here.
    _exit(kFailed);
}

}  // namespace

void GuardStandardStreams(const char* program) {
    g_program = program;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (!OccupyIfClosed(fd)) {
            // Without /dev/null a file opened later could take a standard
            // descriptor's number: nothing is done at all.
            std::fprintf(stderr, "%s: cannot open /dev/null: %s\n", program, std::strerror(errno));
            _exit(kFailed);
        }
    }
    signal(SIGXFSZ, SIG_IGN);
    std::atexit(CheckStandardOutputAtExit);
}

void FlushStandardOutput() {
    if (std::fflush(stdout) != 0 && g_first_failure == 0) g_first_failure = errno;
}

}  // namespace cli
