/*
 * CByteBuffer: an owned heap buffer of the device object. Every byte it held
 * is zeroed before the buffer is emptied, released, or moved to another
 * block: the device's buffers hold images, templates, keys and identifiers.
 * The wipes cover the whole block, not the length: the device's writers fill
 * blocks through data() without moving the length, and the recorded
 * capacity may be smaller than the block.
 */
#ifndef YV_ENCLAVE_BYTE_BUFFER_H
#define YV_ENCLAVE_BYTE_BUFFER_H

#include <cstdint>

#include "enclave/win_types.h"

class CByteBuffer {
public:
    CByteBuffer() = default;
    ~CByteBuffer() { Release(); }
    CByteBuffer(const CByteBuffer&) = delete;

    /* Makes room for max(length, minimum) bytes and sets the length. With
     * keep, a block that is large enough stays where it is (only the
     * recorded capacity changes); otherwise the block becomes exactly that
     * size. Bytes added by growth are not zeroed. TRUE when the capacity
     * reaches the target; a failed allocation changes nothing. */
    BOOL Resize(uint32_t length, uint32_t minimum, BOOL keep);
    /* The bytes, growing the block when needed; null (nothing copied) when
     * it cannot grow. The rest of the block is zeroed. */
    CByteBuffer* CopyFrom(const uint8_t* bytes, uint32_t n);
    CByteBuffer* operator=(const CByteBuffer& other);

    /* Zeroes the whole block and sets the length to 0, keeping the block. */
    void Empty();
    /* Empties, then frees the block. */
    void Release();
    /* A block of `capacity` zero bytes, length 0 (construction of the
     * device's buffers). FALSE, with no block, when it cannot be had. */
    BOOL Allocate(uint32_t capacity);

    uint8_t* data() const { return m_data; }
    uint32_t capacity() const { return m_capacity; }
    uint32_t length() const { return m_length; }
    void set_length(uint32_t length) { m_length = length <= m_capacity ? length : m_capacity; }

private:
    /* Moves the bytes to a block of exactly `size` bytes, wiping the old
     * block; FALSE (nothing changed) when no block can be had. */
    bool Reallocate(uint32_t size);

    uint8_t* m_data = nullptr;
    uint32_t m_block = 0;  /* bytes allocated at m_data: what every wipe covers */
    uint32_t m_capacity = 0;
    uint32_t m_length = 0;
};

#endif
