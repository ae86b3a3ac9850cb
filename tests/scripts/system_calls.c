/* Calls into the system from an object that is not a stand-in, as the
 * enclave's random source and host-memory window once made them. Never
 * linked into anything. */
#include <sys/mman.h>
#include <sys/random.h>

void* yv_probe_map(unsigned long size) {
    return mmap(0, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

long yv_probe_random(void* buffer, unsigned long length) { return getrandom(buffer, length, 0); }
