// The event objects: argument checks, auto- and manual-reset semantics,
// wait-any and wait-all, and a wait released by another thread.
#include "bridge/event_objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

struct Events {
    explicit Events(uint32_t manual_reset, uint32_t initial, int n = 2) {
        for (int i = 0; i < n; ++i) EXPECT_EQ(event_create(&handles[i], manual_reset, initial), EVENT_OK);
        count = n;
    }
    ~Events() {
        for (int i = 0; i < count; ++i) event_close(handles[i]);
    }
    event_handle handles[4] = {};
    int count = 0;
};

TEST(EventObjects, BadArgumentsAnswerEinvalWithoutWaiting) {
    Events e(0, 1, 1);
    event_handle h = e.handles[0];
    event_handle out = nullptr;
    EXPECT_EQ(event_create(nullptr, 0, 0), EVENT_EINVAL);
    EXPECT_EQ(event_create(&out, 2, 0), EVENT_EINVAL);
    EXPECT_EQ(event_create(&out, 0, 2), EVENT_EINVAL);
    EXPECT_EQ(event_wait_multiple(0, &h, 0, 0), EVENT_EINVAL);
    event_handle many[65];
    for (auto& m : many) m = h;
    EXPECT_EQ(event_wait_multiple(65, many, 0, 0), EVENT_EINVAL);
    EXPECT_EQ(event_wait_multiple(1, &h, 2, 0), EVENT_EINVAL);
    EXPECT_EQ(event_wait_multiple(1, nullptr, 0, 0), EVENT_EINVAL);
    EXPECT_EQ(event_wait(h, 1000), EVENT_EINVAL);  // only 0 and infinite
    EXPECT_EQ(event_set(nullptr), EVENT_EINVAL);
    EXPECT_EQ(event_reset(nullptr), EVENT_EINVAL);
    event_handle_record wrong_kind = {2, h->event};
    EXPECT_EQ(event_set(&wrong_kind), EVENT_EINVAL);
    EXPECT_EQ(event_wait(&wrong_kind, 0), EVENT_EINVAL);
    event_handle_record no_event = {1, nullptr};
    EXPECT_EQ(event_reset(&no_event), EVENT_EINVAL);
    uint32_t count = 0;
    EXPECT_EQ(event_waiter_count(&wrong_kind, &count), EVENT_EINVAL);
    EXPECT_EQ(event_waiter_count(h, nullptr), EVENT_EINVAL);
    // The refused waits consumed nothing.
    EXPECT_EQ(event_wait(h, 0), EVENT_OK);
}

TEST(EventObjects, ManualResetStaysSignalledAutoResetClears) {
    Events manual(1, 1, 1);
    EXPECT_EQ(event_wait(manual.handles[0], 0), EVENT_OK);
    EXPECT_EQ(event_wait(manual.handles[0], EVENT_INFINITE), EVENT_OK);
    EXPECT_EQ(event_reset(manual.handles[0]), EVENT_OK);
    EXPECT_EQ(event_wait(manual.handles[0], 0), EVENT_WAIT_TIMEOUT);

    Events automatic(0, 1, 1);
    EXPECT_EQ(event_wait(automatic.handles[0], 0), EVENT_OK);
    EXPECT_EQ(event_wait(automatic.handles[0], 0), EVENT_WAIT_TIMEOUT);
    EXPECT_EQ(event_set(automatic.handles[0]), EVENT_OK);
    EXPECT_EQ(event_wait(automatic.handles[0], 0), EVENT_OK);
}

TEST(EventObjects, WaitAnyClearsOnlyTheFirstSignalledEvent) {
    Events e(0, 1, 2);
    EXPECT_EQ(event_wait_multiple(2, e.handles, 0, 0), EVENT_OK);
    EXPECT_EQ(event_wait(e.handles[0], 0), EVENT_WAIT_TIMEOUT);
    EXPECT_EQ(event_wait(e.handles[1], 0), EVENT_OK);
}

TEST(EventObjects, WaitAllNeedsEveryEventAndClearsNothingWhenItFails) {
    Events e(0, 0, 2);
    event_set(e.handles[0]);
    EXPECT_EQ(event_wait_multiple(2, e.handles, 1, 0), EVENT_WAIT_TIMEOUT);
    EXPECT_EQ(event_wait(e.handles[0], 0), EVENT_OK);  // still signalled until now
    event_set(e.handles[0]);
    event_set(e.handles[1]);
    EXPECT_EQ(event_wait_multiple(2, e.handles, 1, 0), EVENT_OK);
    EXPECT_EQ(event_wait(e.handles[0], 0), EVENT_WAIT_TIMEOUT);
    EXPECT_EQ(event_wait(e.handles[1], 0), EVENT_WAIT_TIMEOUT);
}

TEST(EventObjects, AnInfiniteWaitEndsWhenAnotherThreadSetsTheEvent) {
    Events e(0, 0, 2);
    Events other(0, 0, 1);
    std::atomic<bool> done{false};
    uint32_t result = 99;
    std::thread waiter([&]() {
        result = event_wait_multiple(2, e.handles, 0, EVENT_INFINITE);
        done = true;
    });
    // Setting an event it does not wait for wakes it for nothing (once it
    // waits): it re-tests and sleeps on.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    event_set(other.handles[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load());
    event_set(e.handles[1]);
    waiter.join();
    EXPECT_EQ(result, EVENT_OK);
    EXPECT_EQ(event_wait(e.handles[1], 0), EVENT_WAIT_TIMEOUT);  // auto-reset: consumed
    EXPECT_EQ(e.handles[1]->event->waiters, nullptr);
}

// Returns once `want` blocking waits are registered on the event, that is
// once they have found it unsatisfied and gone to sleep.
void WaitForWaiters(event_handle handle, uint32_t want) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    uint32_t count = 0;
    while (event_waiter_count(handle, &count) == EVENT_OK && count < want) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << count << " of " << want << " waits";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(count, want);
}

uint32_t Waiters(event_handle handle) {
    uint32_t count = 99;
    EXPECT_EQ(event_waiter_count(handle, &count), EVENT_OK);
    return count;
}

TEST(EventObjects, WaitAllOnTwoThreadsWithManualEvents) {
    Events e(1, 0, 2);
    std::atomic<uint32_t> first{99}, second{99};
    std::thread a([&]() { first = event_wait_multiple(2, e.handles, 1, EVENT_INFINITE); });
    std::thread b([&]() { second = event_wait(e.handles[0], EVENT_INFINITE); });
    // Both sleep before anything is set: the wait-all on both events, the
    // wait-any on the first.
    WaitForWaiters(e.handles[0], 2);
    WaitForWaiters(e.handles[1], 1);

    // The first event wakes both; only the wait-any is satisfied, the
    // wait-all re-tests and sleeps on.
    event_set(e.handles[0]);
    b.join();
    EXPECT_EQ(second.load(), EVENT_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for a wrong release
    EXPECT_EQ(first.load(), 99u);
    EXPECT_EQ(Waiters(e.handles[0]), 1u);
    EXPECT_EQ(Waiters(e.handles[1]), 1u);

    event_set(e.handles[1]);
    a.join();
    EXPECT_EQ(first.load(), EVENT_OK);
    // Manual-reset: both stay signalled, and no wait is left registered.
    EXPECT_EQ(event_wait_multiple(2, e.handles, 1, 0), EVENT_OK);
    EXPECT_EQ(Waiters(e.handles[0]), 0u);
    EXPECT_EQ(Waiters(e.handles[1]), 0u);
}

TEST(EventObjects, WaiterLists) {
    event_waiter* list = nullptr;
    wait_block a = {}, b = {};
    EXPECT_EQ(event_add_waiter(nullptr, &a), EVENT_EINVAL);
    EXPECT_EQ(event_add_waiter(&list, nullptr), EVENT_EINVAL);
    ASSERT_EQ(event_add_waiter(&list, &a), EVENT_OK);
    ASSERT_EQ(event_add_waiter(&list, &b), EVENT_OK);
    EXPECT_EQ(list->block, &b);  // new nodes go to the front
    EXPECT_EQ(event_remove_waiter(&list, &a), EVENT_OK);
    EXPECT_EQ(list->block, &b);
    EXPECT_EQ(list->next, nullptr);
    EXPECT_EQ(event_remove_waiter(&list, &a), EVENT_OK);  // not there: fine
    EXPECT_EQ(event_free_waiters(&list), EVENT_OK);
    EXPECT_EQ(list, nullptr);
}

}  // namespace
