// Random bytes from the operating system for the parties outside the
// enclave (the simulated bridge, the tools, the tests), in the shape mbed
// TLS takes for an entropy or random source.
#ifndef YV_SIM_SYSTEM_RANDOM_H
#define YV_SIM_SYSTEM_RANDOM_H

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace sim {

inline int SystemRandom(void*, unsigned char* out, size_t length) {
    while (length != 0) {
        const ssize_t got = getrandom(out, length, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        out += got;
        length -= static_cast<size_t>(got);
    }
    return 0;
}

}  // namespace sim

#endif
