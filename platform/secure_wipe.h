/*
 * Wipes secrets (keys, unsealed data, identifiers) in a way the compiler
 * cannot drop as a dead store.
 */
#ifndef YV_PLATFORM_SECURE_WIPE_H
#define YV_PLATFORM_SECURE_WIPE_H

#include <cstddef>

void secure_wipe(void* buffer, size_t length);

#endif
