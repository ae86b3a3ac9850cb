#include "platform/secure_wipe.h"

#include <atomic>

namespace {

std::atomic<secure_wipe_observer> g_observer{nullptr};

}  // namespace

void secure_wipe(void* buffer, size_t length) {
    if (buffer == nullptr) return;
    if (secure_wipe_observer observer = g_observer.load(std::memory_order_relaxed)) {
        observer(buffer, length);
    }
    volatile unsigned char* p = static_cast<volatile unsigned char*>(buffer);
    while (length-- != 0) *p++ = 0;
}

void secure_wipe_set_observer(secure_wipe_observer observer) { g_observer.store(observer); }
