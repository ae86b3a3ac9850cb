/*
 * Stand-in for the trusted runtime's thread primitives: the sgx_thread_mutex_*
 * and sgx_thread_cond_* calls. The real ones park a waiting thread through
 * the host; these wait on the system's mutex and condition variable.
 */
#include "platform/sgx_thread.h"

#include <cerrno>

namespace {

/* A non-zero value unique to the calling thread while it lives. */
uintptr_t self_token() {
    // The address of a thread_local object differs between live threads and is never null, which
    // gives each thread its token.
    thread_local char marker;
    return reinterpret_cast<uintptr_t>(&marker);
}

}  // namespace

// The attribute argument is ignored: every mutex starts non-recursive, unowned, with a count of 0.
int sgx_thread_mutex_init(sgx_thread_mutex_t* mutex, const sgx_thread_mutexattr_t*) {
    if (mutex == nullptr) return EINVAL;
    mutex->m_control = SGX_THREAD_MUTEX_NONRECURSIVE;
    mutex->m_refcount = 0;
    mutex->m_owner.store(0);
    return 0;
}

// Refuses a mutex some thread still owns; otherwise nothing is released.
int sgx_thread_mutex_destroy(sgx_thread_mutex_t* mutex) {
    if (mutex == nullptr) return EINVAL;
    return mutex->m_owner.load() != 0 ? EBUSY : 0;
}

int sgx_thread_mutex_lock(sgx_thread_mutex_t* mutex) {
    if (mutex == nullptr) return EINVAL;
    const uintptr_t self = self_token();
    // Only the calling thread ever stores its own token, so an unordered read is enough to tell
    // whether the caller already holds the lock.
    if (mutex->m_owner.load(std::memory_order_relaxed) == self) {
        if ((mutex->m_control & SGX_THREAD_MUTEX_RECURSIVE) == 0) return EDEADLK;
        ++mutex->m_refcount;
        return 0;
    }
    // Other threads block here; owner and count are set only once the lock is held.
    mutex->m_lock.lock();
    mutex->m_owner.store(self, std::memory_order_relaxed);
    mutex->m_refcount = 1;
    return 0;
}

int sgx_thread_mutex_trylock(sgx_thread_mutex_t* mutex) {
    if (mutex == nullptr) return EINVAL;
    const uintptr_t self = self_token();
    if (mutex->m_owner.load(std::memory_order_relaxed) == self) {
        // A non-recursive relock answers EBUSY here, where lock answers EDEADLK.
        if ((mutex->m_control & SGX_THREAD_MUTEX_RECURSIVE) == 0) return EBUSY;
        ++mutex->m_refcount;
        return 0;
    }
    if (!mutex->m_lock.try_lock()) return EBUSY;
    mutex->m_owner.store(self, std::memory_order_relaxed);
    mutex->m_refcount = 1;
    return 0;
}

int sgx_thread_mutex_unlock(sgx_thread_mutex_t* mutex) {
    if (mutex == nullptr) return EINVAL;
    if (mutex->m_owner.load(std::memory_order_relaxed) != self_token()) return EPERM;
    // The lock is released only when the last recursive hold is undone; owner is cleared first so
    // the next owner never finds a stale token.
    if (--mutex->m_refcount == 0) {
        mutex->m_owner.store(0, std::memory_order_relaxed);
        mutex->m_lock.unlock();
    }
    return 0;
}

int sgx_thread_cond_init(sgx_thread_cond_t* cond, const sgx_thread_condattr_t*) {
    return cond == nullptr ? EINVAL : 0;
}

int sgx_thread_cond_destroy(sgx_thread_cond_t* cond) { return cond == nullptr ? EINVAL : 0; }

int sgx_thread_cond_wait(sgx_thread_cond_t* cond, sgx_thread_mutex_t* mutex) {
    if (cond == nullptr || mutex == nullptr) return EINVAL;
    const uintptr_t self = self_token();
    // A lock held more than once cannot be waited on, since the wait releases the system mutex a
    // single time.
    if (mutex->m_owner.load(std::memory_order_relaxed) != self || mutex->m_refcount != 1) {
        return EPERM;
    }
    // Ownership is given up before the wait releases m_lock and taken back after it is reacquired,
    // so other threads see the mutex free while this one sleeps.
    mutex->m_owner.store(0, std::memory_order_relaxed);
    mutex->m_refcount = 0;
    pthread_cond_wait(&cond->m_cond, mutex->m_lock.native_handle());
    mutex->m_owner.store(self, std::memory_order_relaxed);
    mutex->m_refcount = 1;
    return 0;
}

int sgx_thread_cond_signal(sgx_thread_cond_t* cond) {
    if (cond == nullptr) return EINVAL;
    return pthread_cond_signal(&cond->m_cond);
}

int sgx_thread_cond_broadcast(sgx_thread_cond_t* cond) {
    if (cond == nullptr) return EINVAL;
    return pthread_cond_broadcast(&cond->m_cond);
}
