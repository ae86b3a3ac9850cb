// A hostile host's hold on an ocall: the first ocall that a test picks, made
// on a thread the test marked, stays inside the host until the test lets it
// go, with the enclave's thread waiting in it as long as the host likes.
#ifndef YV_TESTS_SUPPORT_OCALL_HOLD_H
#define YV_TESTS_SUPPORT_OCALL_HOLD_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "sim/host/sim_host.h"

namespace test {

class OcallHold {
public:
    using Match = std::function<bool(uint32_t index, const std::string& line)>;

    OcallHold(sim::SimHost* host, Match match) : host_(host), match_(std::move(match)) {
        host_->SetOcallGate([this](uint32_t index, const std::string& line) { Gate(index, line); });
    }
    ~OcallHold() {
        Release();
        host_->SetOcallGate(nullptr);
    }
    OcallHold(const OcallHold&) = delete;
    OcallHold& operator=(const OcallHold&) = delete;

    // Only ocalls of threads that called this are held.
    static void MarkThisThread() { marked_ = true; }

    bool WaitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::seconds(20), [this] { return held_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cond_.notify_all();
    }

private:
    void Gate(uint32_t index, const std::string& line) {
        if (!marked_ || !match_(index, line)) return;
        std::unique_lock<std::mutex> lock(mutex_);
        if (held_) return;
        held_ = true;
        cond_.notify_all();
        cond_.wait(lock, [this] { return released_; });
    }

    static inline thread_local bool marked_ = false;
    sim::SimHost* host_;
    Match match_;
    std::mutex mutex_;
    std::condition_variable cond_;
    bool held_ = false;
    bool released_ = false;
};

// A flag a thread raises when it is done, and a wait for it with a bound:
// how a test tells a call that waits from one that has come back.
class Done {
public:
    void Set() {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        cond_.notify_all();
    }
    bool WaitFor(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, bound, [this] { return done_; });
    }
    bool IsSet() {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool done_ = false;
};

}  // namespace test

#endif
