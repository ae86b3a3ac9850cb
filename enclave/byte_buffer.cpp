#include "enclave/byte_buffer.h"

#include <cstdlib>
#include <cstring>

#include "platform/secure_wipe.h"

bool CByteBuffer::Reallocate(uint32_t size) {
    /* A reallocation in place of realloc: the old block is wiped whole
     * before it is freed, so no copy of the bytes stays behind in the heap. */
    uint8_t* block = size != 0 ? static_cast<uint8_t*>(std::malloc(size)) : nullptr;
    if (size != 0 && block == nullptr) return false;
    const uint32_t kept = size < m_capacity ? size : m_capacity;
    if (kept != 0) std::memcpy(block, m_data, kept);
    if (m_data != nullptr) {
        secure_wipe(m_data, m_block);
        std::free(m_data);
    }
    m_data = block;
    m_block = size;
    m_capacity = size;
    if (m_length > size) m_length = size;
    return true;
}

BOOL CByteBuffer::Resize(uint32_t length, uint32_t minimum, BOOL keep) {
    const uint32_t target = length > minimum ? length : minimum;
    if (m_data != nullptr) {
        if (keep == FALSE || target > m_capacity) {
            if (!Reallocate(target) && target != 0) return m_capacity >= target ? TRUE : FALSE;
        } else {
            m_capacity = target;
        }
        m_length = length <= m_capacity ? length : m_capacity;
    } else if (target != 0) {
        auto* block = static_cast<uint8_t*>(std::calloc(target, 1));
        if (block == nullptr) return FALSE;
        m_data = block;
        m_block = target;
        m_capacity = target;
        m_length = length;
    }
    return m_capacity >= target ? TRUE : FALSE;
}

CByteBuffer* CByteBuffer::CopyFrom(const uint8_t* bytes, uint32_t n) {
    if (m_data == nullptr || m_capacity < n) {
        if (m_data != nullptr) {
            if (!Reallocate(n) && n != 0) return nullptr;
            m_length = n;
        } else if (n != 0) {
            auto* block = static_cast<uint8_t*>(std::calloc(n, 1));
            if (block == nullptr) return nullptr;
            m_data = block;
            m_block = n;
            m_capacity = n;
            m_length = n;
        }
    }
    if (m_capacity < n) return nullptr;
    m_length = n;
    if (n != 0) std::memcpy(m_data, bytes, n);
    /* Whatever the block held beyond the new bytes goes now: a shorter copy
     * must not keep the tail of a longer one. */
    if (m_data != nullptr && m_block > n) secure_wipe(m_data + n, m_block - n);
    return this;
}

CByteBuffer* CByteBuffer::operator=(const CByteBuffer& other) {
    if (other.m_data == nullptr) {
        Empty();
        return this;
    }
    return CopyFrom(other.m_data, other.m_length);
}

void CByteBuffer::Empty() {
    /* The whole block, not the length: writers fill the block through data()
     * without moving the length (a read that fails part way, a seal), and a
     * shorter copy may sit over a longer one. */
    if (m_data != nullptr) secure_wipe(m_data, m_block);
    m_length = 0;
}

void CByteBuffer::Release() {
    Empty();
    std::free(m_data);
    m_data = nullptr;
    m_block = 0;
    m_capacity = 0;
}

BOOL CByteBuffer::Allocate(uint32_t capacity) {
    Release();
    if (capacity == 0) return TRUE;
    m_data = static_cast<uint8_t*>(std::calloc(capacity, 1));
    if (m_data == nullptr) return FALSE;
    m_block = capacity;
    m_capacity = capacity;
    return TRUE;
}
