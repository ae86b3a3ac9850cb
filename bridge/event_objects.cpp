/*
 * Manual- and auto-reset events built on one global mutex and one shared condition variable. A
 * handle record carries a kind tag and points to an event holding its signalled flag, reset mode
 * and waiter list. Setting an event raises its flag and wakes every sleeper; each re-tests its own
 * events and, once satisfied, clears the auto-reset ones it consumed. A blocking wait links one
 * wait block into the list of each event it waits on, for as long as it sleeps.
 */
#include "bridge/event_objects.h"

#include <cstdlib>
#include <new>

#include "platform/sgx_thread.h"

namespace {

/* Guards every signalled flag and every waiter list. */
sgx_thread_mutex_t g_event_mutex = SGX_THREAD_MUTEX_INITIALIZER;
// This condition variable is shared by all events, so one set also wakes waiters of unrelated
// events, which just re-test and sleep again.
sgx_thread_cond_t g_event_cond = SGX_THREAD_COND_INITIALIZER;

bool valid(event_handle handle) {
    return handle != nullptr && handle->kind == EVENT_HANDLE_KIND && handle->event != nullptr;
}

/* Step 3 of a wait: is it satisfied, and if so clear the auto-reset events
 * it consumes. Called with the mutex held. */
bool try_satisfy(uint32_t count, event_object* const* events, uint32_t wait_all) {
    // Wait-all consumes nothing until every event is signalled: with A set and B not, A stays set
    // for other waiters.
    if (wait_all != 0) {
        for (uint32_t i = 0; i < count; ++i) {
            if (events[i]->signalled == 0) return false;
        }
        for (uint32_t i = 0; i < count; ++i) {
            if (events[i]->auto_reset != 0) events[i]->signalled = 0;
        }
        return true;
    }
    // Wait-any takes the first signalled event in array order and clears only that one, and only
    // if it is auto-reset.
    for (uint32_t i = 0; i < count; ++i) {
        if (events[i]->signalled != 0) {
            if (events[i]->auto_reset != 0) events[i]->signalled = 0;
            return true;
        }
    }
    return false;
}

// Also used for a block linked into only some lists, because removing a block that is not in a
// list changes nothing.
void unregister(wait_block* block) {
    for (uint32_t i = 0; i < block->count; ++i) {
        event_remove_waiter(&block->events[i]->waiters, block);
    }
}

}  // namespace

uint32_t event_create(event_handle* out, uint32_t manual_reset, uint32_t initial_state) {
    if (out == nullptr || manual_reset > 1 || initial_state > 1) return EVENT_EINVAL;
    auto* event = static_cast<event_object*>(std::calloc(1, sizeof(event_object)));
    auto* handle = static_cast<event_handle_record*>(std::calloc(1, sizeof(event_handle_record)));
    if (event == nullptr || handle == nullptr) {
        std::free(event);
        std::free(handle);
        return EVENT_ENOMEM;
    }
    // manual_reset 1 makes a manual-reset event; 0 makes an auto-reset event, which is cleared by
    // the wait it satisfies.
    event->auto_reset = manual_reset == 1 ? 0 : 1;
    event->signalled = initial_state;
    event->waiters = nullptr;
    handle->kind = EVENT_HANDLE_KIND;
    handle->event = event;
    *out = handle;
    return EVENT_OK;
}

uint32_t event_close(event_handle handle) {
    if (!valid(handle)) return EVENT_EINVAL;
    const int locked = sgx_thread_mutex_lock(&g_event_mutex);
    if (locked != 0) return static_cast<uint32_t>(locked);
    // The nodes are freed, but not the wait blocks they point to, which belong to the waiting
    // calls.
    event_free_waiters(&handle->event->waiters);
    std::free(handle->event);
    std::free(handle);
    sgx_thread_mutex_unlock(&g_event_mutex);
    return EVENT_OK;
}

uint32_t event_set(event_handle handle) {
    if (!valid(handle)) return EVENT_EINVAL;
    int error = sgx_thread_mutex_lock(&g_event_mutex);
    if (error != 0) return static_cast<uint32_t>(error);
    handle->event->signalled = 1;
    error = sgx_thread_mutex_unlock(&g_event_mutex);
    if (error != 0) return static_cast<uint32_t>(error);
    /* Broadcast after the unlock: the woken re-test at once. */
    return static_cast<uint32_t>(sgx_thread_cond_broadcast(&g_event_cond));
}

uint32_t event_reset(event_handle handle) {
    if (!valid(handle)) return EVENT_EINVAL;
    int error = sgx_thread_mutex_lock(&g_event_mutex);
    if (error != 0) return static_cast<uint32_t>(error);
    handle->event->signalled = 0;
    error = sgx_thread_mutex_unlock(&g_event_mutex);
    return static_cast<uint32_t>(error);
}

uint32_t event_wait_multiple(uint32_t count, const event_handle* handles, uint32_t wait_all,
                             uint32_t timeout) {
    // Only 0 (a poll) and EVENT_INFINITE are accepted as timeouts; any other value is refused.
    if (handles == nullptr || count == 0 || count > EVENT_MAX_WAIT_OBJECTS || wait_all > 1 ||
        (timeout != 0 && timeout != EVENT_INFINITE)) {
        return EVENT_EINVAL;
    }
    event_object* events[EVENT_MAX_WAIT_OBJECTS];
    for (uint32_t i = 0; i < count; ++i) {
        // Every handle is checked before the lock is taken, so one bad handle fails the whole call
        // with nothing registered.
        if (!valid(handles[i])) return EVENT_EINVAL;
        events[i] = handles[i]->event;
    }

    int error = sgx_thread_mutex_lock(&g_event_mutex);
    if (error != 0) return static_cast<uint32_t>(error);
    // Events that are already satisfied are consumed here without allocating a wait block.
    if (try_satisfy(count, events, wait_all)) {
        sgx_thread_mutex_unlock(&g_event_mutex);
        return EVENT_OK;
    }
    if (timeout == 0) {
        sgx_thread_mutex_unlock(&g_event_mutex);
        return EVENT_WAIT_TIMEOUT;
    }

    auto* block = static_cast<wait_block*>(std::calloc(1, sizeof(wait_block)));
    if (block == nullptr) {
        sgx_thread_mutex_unlock(&g_event_mutex);
        return EVENT_ENOMEM;
    }
    block->count = count;
    block->wait_all = wait_all;
    for (uint32_t i = 0; i < count; ++i) {
        block->events[i] = events[i];
        if (event_add_waiter(&events[i]->waiters, block) != EVENT_OK) {
            // Removes only the nodes added for the events before i.
            unregister(block);
            std::free(block);
            sgx_thread_mutex_unlock(&g_event_mutex);
            return EVENT_ENOMEM;
        }
    }
    for (;;) {
        // cond_wait releases the mutex while sleeping and holds it again on return; the loop
        // re-tests because a wake may come from another event or be spurious.
        error = sgx_thread_cond_wait(&g_event_cond, &g_event_mutex);
        if (error != 0) {
            unregister(block);
            std::free(block);
            sgx_thread_mutex_unlock(&g_event_mutex);
            return static_cast<uint32_t>(error);
        }
        if (try_satisfy(count, events, wait_all)) break;
    }
    unregister(block);
    std::free(block);
    sgx_thread_mutex_unlock(&g_event_mutex);
    return EVENT_OK;
}

uint32_t event_wait(event_handle handle, uint32_t timeout) {
    // A single event is a wait-any over one handle.
    return event_wait_multiple(1, &handle, 0, timeout);
}

uint32_t event_waiter_count(event_handle handle, uint32_t* count) {
    if (!valid(handle) || count == nullptr) return EVENT_EINVAL;
    const int locked = sgx_thread_mutex_lock(&g_event_mutex);
    if (locked != 0) return static_cast<uint32_t>(locked);
    uint32_t n = 0;
    // There is one node per blocked wait, so this counts the calls currently sleeping on the
    // event.
    for (const event_waiter* node = handle->event->waiters; node != nullptr; node = node->next) ++n;
    *count = n;
    sgx_thread_mutex_unlock(&g_event_mutex);
    return EVENT_OK;
}

uint32_t event_add_waiter(event_waiter** list, wait_block* block) {
    if (list == nullptr || block == nullptr) return EVENT_EINVAL;
    auto* node = static_cast<event_waiter*>(std::malloc(sizeof(event_waiter)));
    if (node == nullptr) return EVENT_ENOMEM;
    node->block = block;
    node->prev = nullptr;
    // Pushes the node at the head of the doubly linked list.
    node->next = *list;
    if (*list != nullptr) (*list)->prev = node;
    *list = node;
    return EVENT_OK;
}

uint32_t event_remove_waiter(event_waiter** list, wait_block* block) {
    if (list == nullptr || block == nullptr) return EVENT_EINVAL;
    for (event_waiter* node = *list; node != nullptr; node = node->next) {
        // Only the first node for this block is removed, and a block not found in the list still
        // yields EVENT_OK.
        if (node->block != block) continue;
        if (node->prev != nullptr) node->prev->next = node->next;
        else *list = node->next;
        if (node->next != nullptr) node->next->prev = node->prev;
        std::free(node);
        break;
    }
    return EVENT_OK;
}

uint32_t event_free_waiters(event_waiter** list) {
    if (list == nullptr) return EVENT_OK;
    // Frees each node and leaves *list null; a null list pointer is accepted.
    while (*list != nullptr) {
        event_waiter* next = (*list)->next;
        std::free(*list);
        *list = next;
    }
    return EVENT_OK;
}
