/*
 * Turns SIGINT and SIGTERM into an orderly end. Start blocks them, and a detached thread takes
 * them with sigwait. End then takes the writing mutex, prints what Doing last recorded and exits
 * with 128 plus the signal number. Writing holds that same mutex around file writes, so End waits
 * until no write is in progress. Only threads started after Start inherit the blocked signals.
 */
#include "tools/demo/interruption.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace demo {
namespace interruption {
namespace {

// SIGINT (2) ends the run with 130.
constexpr int kShellSignalBase = 128;  // a shell's status for a process a signal ended
constexpr int kSignals[] = {SIGINT, SIGTERM};

// Made once and never destroyed: the waiting thread may use it while the
// program is ending.
struct Shared {
    // Recursive, so one thread can nest Writing scopes.
    std::recursive_mutex writing;
    // Separate from `writing`, so Doing never waits for a write to finish.
    std::mutex doing_lock;
    std::string doing = "while the run was starting: the state folder keeps what the runs before it stored";
};

Shared& State() {
    static Shared* shared = new Shared;
    return *shared;
}

[[noreturn]] void End(int signal_number) {
    Shared& shared = State();
    shared.writing.lock();  // never let go: the process ends here
    std::string doing;
    {
        std::lock_guard<std::mutex> lock(shared.doing_lock);
        doing = shared.doing;
    }
    // Flushes stdout so the run's own output comes before the message.
    std::fflush(stdout);
    std::fprintf(stderr, "\nyv-demo: interrupted (%s) %s\n", signal_number == SIGINT ? "SIGINT" : "SIGTERM",
                 doing.c_str());
    std::fflush(stderr);
    // _exit runs no atexit handlers or static destructors while other threads may still be
    // working.
    _exit(kShellSignalBase + signal_number);
}

}  // namespace

void Start() {
    sigset_t set;
    sigemptyset(&set);
    bool any = false;
    for (int signal_number : kSignals) {
        struct sigaction now;
        // A signal ignored at start, as under nohup, is left alone and stays ignored.
        if (sigaction(signal_number, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        sigaddset(&set, signal_number);
        any = true;
    }
    // With neither signal to take, or blocking failed, no thread starts and the signals keep their
    // current handling.
    if (!any || pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    State();
    std::thread([set] {
        int signal_number = 0;
        // sigwait is retried until it reports a signal.
        while (sigwait(&set, &signal_number) != 0) {
        }
        End(signal_number);
    }).detach();
}

void Doing(const std::string& what) {
    Shared& shared = State();
    std::lock_guard<std::mutex> lock(shared.doing_lock);
    shared.doing = what;
}

Writing::Writing() { State().writing.lock(); }
Writing::~Writing() { State().writing.unlock(); }

}  // namespace interruption
}  // namespace demo
