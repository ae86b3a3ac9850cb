/*
 * The driver's release of heap blocks that held a frame, an image or
 * anything worked out from one (copies, resampled or filtered images, maps,
 * sums, moments): the block is wiped first, so that no finger image stays
 * behind in freed heap. The caller passes the size it allocated, so the
 * wipe costs one pass over the block and nothing is kept beside it.
 */
#ifndef YV_SENSOR_WIPED_HEAP_H
#define YV_SENSOR_WIPED_HEAP_H

#include <cstddef>
#include <cstdlib>

#include "platform/secure_wipe.h"

/* Wipes the `size` bytes the block was allocated with, then frees it; null
 * is allowed. */
inline void free_wiped(void* block, size_t size) {
    if (block == nullptr) return;
    secure_wipe(block, size);
    free(block);
}

#endif
