/*
 * Enclave mutexes and condition variables, over the standard library's mutex
 * and the system's condition variable (platform/standin_threads.cpp).
 *
 * Like the enclave's own, a mutex is plain or recursive and can be
 * initialised statically; errors come back as errno values (EDEADLK when a
 * thread locks a plain mutex it holds, EPERM when it unlocks one it does not,
 * EBUSY from trylock and from destroying a held mutex). Both are set up by
 * constant initialisation, as the runtime's are, so that enclave code that
 * holds one calls no constructor or destructor of the system's.
 */
#ifndef YV_PLATFORM_SGX_THREAD_H
#define YV_PLATFORM_SGX_THREAD_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

constexpr uint32_t SGX_THREAD_MUTEX_NONRECURSIVE = 0x1;
constexpr uint32_t SGX_THREAD_MUTEX_RECURSIVE = 0x2;

struct sgx_thread_mutex_t {
    uint32_t m_control;
    uint32_t m_refcount = 0;
    std::atomic<uintptr_t> m_owner{0}; /* token of the holding thread, 0 when free */
    std::mutex m_lock;
};

struct sgx_thread_cond_t {
    pthread_cond_t m_cond = PTHREAD_COND_INITIALIZER;
};

struct sgx_thread_mutexattr_t {
    uint32_t m_dummy;
};
struct sgx_thread_condattr_t {
    uint32_t m_dummy;
};

#define SGX_THREAD_MUTEX_INITIALIZER {SGX_THREAD_MUTEX_NONRECURSIVE, 0, {0}, {}}
#define SGX_THREAD_NONRECURSIVE_MUTEX_INITIALIZER SGX_THREAD_MUTEX_INITIALIZER
#define SGX_THREAD_RECURSIVE_MUTEX_INITIALIZER {SGX_THREAD_MUTEX_RECURSIVE, 0, {0}, {}}
#define SGX_THREAD_COND_INITIALIZER {}

/* Makes the mutex a free plain mutex (the attribute is not used). */
int sgx_thread_mutex_init(sgx_thread_mutex_t* mutex, const sgx_thread_mutexattr_t* attr);
int sgx_thread_mutex_destroy(sgx_thread_mutex_t* mutex);
int sgx_thread_mutex_lock(sgx_thread_mutex_t* mutex);
int sgx_thread_mutex_trylock(sgx_thread_mutex_t* mutex);
int sgx_thread_mutex_unlock(sgx_thread_mutex_t* mutex);

/* Holds a mutex for one scope. */
class SgxMutexLock {
public:
    explicit SgxMutexLock(sgx_thread_mutex_t* mutex) : mutex_(mutex) { sgx_thread_mutex_lock(mutex_); }
    ~SgxMutexLock() { sgx_thread_mutex_unlock(mutex_); }
    SgxMutexLock(const SgxMutexLock&) = delete;
    SgxMutexLock& operator=(const SgxMutexLock&) = delete;

private:
    sgx_thread_mutex_t* mutex_;
};

int sgx_thread_cond_init(sgx_thread_cond_t* cond, const sgx_thread_condattr_t* attr);
int sgx_thread_cond_destroy(sgx_thread_cond_t* cond);
/* The caller must hold the mutex exactly once (EPERM otherwise). */
int sgx_thread_cond_wait(sgx_thread_cond_t* cond, sgx_thread_mutex_t* mutex);
int sgx_thread_cond_signal(sgx_thread_cond_t* cond);
int sgx_thread_cond_broadcast(sgx_thread_cond_t* cond);

#endif
