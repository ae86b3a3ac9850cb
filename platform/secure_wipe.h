/*
 * Wipes secrets (keys, unsealed data, identifiers) in a way the compiler
 * cannot drop as a dead store.
 */
#ifndef YV_PLATFORM_SECURE_WIPE_H
#define YV_PLATFORM_SECURE_WIPE_H

#include <cstddef>

void secure_wipe(void* buffer, size_t length);

/* Test support: called with every range wiped, before it is wiped. */
typedef void (*secure_wipe_observer)(const void* buffer, size_t length);
void secure_wipe_set_observer(secure_wipe_observer observer);

#endif
