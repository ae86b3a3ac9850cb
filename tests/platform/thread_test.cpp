/*
 * Tests the mutex and condition-variable calls in sgx_thread.h through their error codes rather
 * than through contention. A plain mutex refuses a second lock, a trylock and a destroy while it
 * is held, and refuses an unlock from a thread that does not own it. A recursive mutex counts its
 * acquisitions. A condition wait requires that the caller hold the mutex exactly once.
 */
#include "platform/sgx_thread.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

TEST(SgxMutex, PlainMutexRefusesRelockAndForeignUnlock) {
    sgx_thread_mutex_t mutex = SGX_THREAD_MUTEX_INITIALIZER;
    ASSERT_EQ(sgx_thread_mutex_lock(&mutex), 0);
    EXPECT_EQ(sgx_thread_mutex_lock(&mutex), EDEADLK);
    EXPECT_EQ(sgx_thread_mutex_trylock(&mutex), EBUSY);
    // Destroying a held mutex fails with EBUSY and leaves it usable, so the unlock further down
    // still succeeds.
    EXPECT_EQ(sgx_thread_mutex_destroy(&mutex), EBUSY);
    int foreign_unlock = 0;
    int foreign_trylock = 0;
    std::thread other([&]() {
        foreign_unlock = sgx_thread_mutex_unlock(&mutex);
        // The unlock just refused must not have released the lock, so a trylock from the other
        // thread still sees it held.
        foreign_trylock = sgx_thread_mutex_trylock(&mutex);
    });
    other.join();
    EXPECT_EQ(foreign_unlock, EPERM);
    EXPECT_EQ(foreign_trylock, EBUSY);
    EXPECT_EQ(sgx_thread_mutex_unlock(&mutex), 0);
    // Once released, the mutex has no owner, so even the thread that last held it gets EPERM.
    EXPECT_EQ(sgx_thread_mutex_unlock(&mutex), EPERM);
    EXPECT_EQ(sgx_thread_mutex_destroy(&mutex), 0);
}

TEST(SgxMutex, RecursiveMutexCountsItsLocks) {
    sgx_thread_mutex_t mutex = SGX_THREAD_RECURSIVE_MUTEX_INITIALIZER;
    ASSERT_EQ(sgx_thread_mutex_lock(&mutex), 0);
    ASSERT_EQ(sgx_thread_mutex_lock(&mutex), 0);
    // The lock, the second lock and this trylock make three acquisitions, so it takes three
    // unlocks to release the mutex.
    ASSERT_EQ(sgx_thread_mutex_trylock(&mutex), 0);
    int taken_while_held = -1;
    std::thread probe([&]() { taken_while_held = sgx_thread_mutex_trylock(&mutex); });
    probe.join();
    EXPECT_EQ(taken_while_held, EBUSY);
    EXPECT_EQ(sgx_thread_mutex_unlock(&mutex), 0);
    EXPECT_EQ(sgx_thread_mutex_unlock(&mutex), 0);
    EXPECT_EQ(sgx_thread_mutex_unlock(&mutex), 0);
    EXPECT_EQ(sgx_thread_mutex_unlock(&mutex), EPERM);
    int taken_after = -1;
    std::thread after([&]() {
        taken_after = sgx_thread_mutex_trylock(&mutex);
        // Released by the same thread that took it, since an unlock from any other thread is
        // refused with EPERM.
        sgx_thread_mutex_unlock(&mutex);
    });
    after.join();
    EXPECT_EQ(taken_after, 0);
}

TEST(SgxCond, BroadcastWakesAWaiterThatRetestsItsCondition) {
    static sgx_thread_mutex_t mutex = SGX_THREAD_MUTEX_INITIALIZER;
    static sgx_thread_cond_t cond = SGX_THREAD_COND_INITIALIZER;
    bool ready = false;
    int wait_result = -1;
    std::thread waiter([&]() {
        sgx_thread_mutex_lock(&mutex);
        while (!ready) wait_result = sgx_thread_cond_wait(&cond, &mutex);
        sgx_thread_mutex_unlock(&mutex);
    });
    sgx_thread_mutex_lock(&mutex);
    ready = true;
    sgx_thread_mutex_unlock(&mutex);
    // The broadcast comes after the unlock, so the waiter is either already blocked in the wait or
    // will find ready true when it takes the lock.
    EXPECT_EQ(sgx_thread_cond_broadcast(&cond), 0);
    waiter.join();
    EXPECT_TRUE(wait_result == 0 || wait_result == -1);  // -1: ready before the first wait
}

TEST(SgxCond, WaitingWithoutHoldingTheMutexIsRefused) {
    sgx_thread_mutex_t mutex = SGX_THREAD_MUTEX_INITIALIZER;
    sgx_thread_cond_t cond = SGX_THREAD_COND_INITIALIZER;
    // This mutex was never locked, so the wait is refused before it blocks.
    EXPECT_EQ(sgx_thread_cond_wait(&cond, &mutex), EPERM);
    sgx_thread_mutex_t recursive = SGX_THREAD_RECURSIVE_MUTEX_INITIALIZER;
    sgx_thread_mutex_lock(&recursive);
    sgx_thread_mutex_lock(&recursive);
    EXPECT_EQ(sgx_thread_cond_wait(&cond, &recursive), EPERM);  // held twice
    sgx_thread_mutex_unlock(&recursive);
    sgx_thread_mutex_unlock(&recursive);
    // EINVAL comes back even though the mutex is not held, so the null condition is rejected
    // before ownership is checked.
    EXPECT_EQ(sgx_thread_cond_wait(nullptr, &mutex), EINVAL);
}

}  // namespace
