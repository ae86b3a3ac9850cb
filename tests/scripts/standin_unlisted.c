/* A file named like a stand-in that the check does not name: its call into
 * the system is listed like any other. Never linked into anything. */
#include <sys/mman.h>

int yv_probe_unmap(void* address, unsigned long size) { return munmap(address, size); }
