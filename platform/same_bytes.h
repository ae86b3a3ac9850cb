/*
 * Compares secret bytes (check values, checksums) without telling where the
 * first difference lies: every byte is read whatever the others hold, and no
 * branch or address depends on their values.
 */
#ifndef YV_PLATFORM_SAME_BYTES_H
#define YV_PLATFORM_SAME_BYTES_H

#include <cstdint>

bool same_bytes(const uint8_t* a, const uint8_t* b, uint32_t length);

#endif
