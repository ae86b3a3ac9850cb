/*
 * Windows-style event objects for code inside the enclave, which has none of
 * its own. An event is signalled or clear; an auto-reset event clears itself
 * when it satisfies a wait, a manual-reset event stays signalled until it is
 * reset. A thread waits for one event, or for any or all of up to 64.
 *
 * All events share one global enclave mutex and one condition variable: a
 * set broadcasts to every waiter, and each re-tests its own events. Waits
 * take a timeout of 0 (test and return) or EVENT_INFINITE; any other is
 * refused.
 */
#ifndef YV_BRIDGE_EVENT_OBJECTS_H
#define YV_BRIDGE_EVENT_OBJECTS_H

#include <cstdint>

constexpr uint32_t EVENT_OK = 0;
constexpr uint32_t EVENT_EINVAL = 22;
constexpr uint32_t EVENT_ENOMEM = 12;
constexpr uint32_t EVENT_WAIT_TIMEOUT = 0xFFFFFFFFu; /* a wait with timeout 0 not satisfied */
constexpr uint32_t EVENT_INFINITE = 0xFFFFFFFFu;
constexpr uint32_t EVENT_MAX_WAIT_OBJECTS = 64;
constexpr uint32_t EVENT_HANDLE_KIND = 1;

struct event_object;
struct wait_block;

/* A waiter node: one blocking wait that concerns an event. */
struct event_waiter {
    wait_block* block;
    event_waiter* prev;
    event_waiter* next;
};

struct event_object {
    uint32_t auto_reset; /* 1: cleared by the wait it satisfies */
    uint32_t signalled;
    event_waiter* waiters;
};

/* One per blocking wait, alive for its length. */
struct wait_block {
    uint32_t count;
    uint32_t wait_all;
    event_object* events[EVENT_MAX_WAIT_OBJECTS];
};

struct event_handle_record {
    uint32_t kind; /* EVENT_HANDLE_KIND; anything else is not a handle */
    event_object* event;
};
typedef event_handle_record* event_handle;

uint32_t event_create(event_handle* out, uint32_t manual_reset, uint32_t initial_state);
uint32_t event_close(event_handle handle);
uint32_t event_set(event_handle handle);
uint32_t event_reset(event_handle handle);
uint32_t event_wait_multiple(uint32_t count, const event_handle* handles, uint32_t wait_all,
                             uint32_t timeout);
uint32_t event_wait(event_handle handle, uint32_t timeout);
/* How many blocking waits are registered on the event, read under the lock:
 * each has found its events unsatisfied and sleeps, or re-tests after a
 * wake-up. 0, 22 for a bad handle or a null count, or the lock error. */
uint32_t event_waiter_count(event_handle handle, uint32_t* count);

/* Waiter lists; called with the global mutex held. */
uint32_t event_add_waiter(event_waiter** list, wait_block* block);
uint32_t event_remove_waiter(event_waiter** list, wait_block* block);
uint32_t event_free_waiters(event_waiter** list);

#endif
