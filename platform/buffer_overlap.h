/*
 * Whether a cipher's output overlaps its input in a way that would feed bytes
 * already written back in as input. The ciphers work front to back; an
 * output that is the input (in place) or shares no byte with it is sound.
 */
#ifndef YV_PLATFORM_BUFFER_OVERLAP_H
#define YV_PLATFORM_BUFFER_OVERLAP_H

#include <cstddef>
#include <cstdint>

/* Whether [output, output + length) starts inside the input and past its
 * start: the one overlap that a front-to-back cipher reads back. */
inline bool output_trails_input(const void* input, const void* output, size_t length) {
    const uintptr_t in = reinterpret_cast<uintptr_t>(input);
    const uintptr_t out = reinterpret_cast<uintptr_t>(output);
    return out > in && out - in < length;
}

/* Whether two buffers of the same length share bytes without being the same
 * buffer, whichever comes first. */
inline bool buffers_partly_overlap(const void* a, const void* b, size_t length) {
    return output_trails_input(a, b, length) || output_trails_input(b, a, length);
}

#endif
