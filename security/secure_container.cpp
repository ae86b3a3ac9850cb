#include "security/secure_container.h"

#include <cstdlib>
#include <cstring>

#include "platform/secure_wipe.h"
#include "security/byte_order.h"
#include "security/crypto_helpers.h"

using namespace win32;

namespace {

/* The random section, the content sections, the signature section. */
constexpr uint32_t kMaxPackedSections = CONTAINER_MAX_CONTENT_SECTIONS + 2;

constexpr uint32_t kTotalOffset = 0;
constexpr uint32_t kTypeOffset = 4;
constexpr uint32_t kVersionOffset = 8;
constexpr uint32_t kCountOffset = 12;
constexpr uint32_t kSizeTableOffset = 16;

}  // namespace

uint64_t secure_container_total(uint64_t section_count, uint64_t sections_size) {
    /* total - 12 is a multiple of 16: round 16 + 4n + S up to the next such size. */
    const uint64_t used = CONTAINER_HEAD_SIZE + 4 * section_count + sections_size;
    return ((used + 3) & ~uint64_t{15}) + CONTAINER_CLEAR_SIZE;
}

uint32_t pack_secure_container(uint32_t type, uint8_t** container, uint32_t* size,
                               container_sections_callback sections,
                               container_signature_callback signature,
                               container_crypt_callback encrypt, void* context) {
    if (container == nullptr || size == nullptr || sections == nullptr || signature == nullptr ||
        encrypt == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    /* 1. How many content sections, and how large. */
    uint32_t sizes[kMaxPackedSections] = {0};
    uint32_t content_count = CONTAINER_MAX_CONTENT_SECTIONS;
    uint32_t result = sections(nullptr, sizes + 1, &content_count, context);
    if (result != ERROR_SUCCESS) return result;
    if (content_count > CONTAINER_MAX_CONTENT_SECTIONS) return ERROR_INVALID_PARAMETER;
    const uint32_t n = content_count + 2;
    sizes[0] = CONTAINER_RANDOM_SECTION_SIZE;

    /* 2. The signature section's size. */
    uint32_t signature_size = 0;
    result = signature(nullptr, 0, nullptr, &signature_size, context);
    if (result != ERROR_SUCCESS) return result;
    sizes[n - 1] = signature_size;

    /* 3. The total. */
    uint64_t sections_size = 0;
    for (uint32_t i = 0; i < n; ++i) sections_size += sizes[i];
    const uint64_t total64 = secure_container_total(n, sections_size);
    if (total64 > UINT32_MAX) return ERROR_INVALID_PARAMETER;
    const uint32_t total = static_cast<uint32_t>(total64);

    /* 4. Room for it. */
    uint8_t* out = *container;
    const bool allocated = out == nullptr;
    if (!allocated && *size < total) {
        *size = total;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    if (allocated) {
        out = static_cast<uint8_t*>(std::malloc(total));
        if (out == nullptr) return ERROR_OUTOFMEMORY;
    }

    /* 5. Head, size table, and where each section lies. */
    std::memset(out, 0, total);
    store_le32(out + kTotalOffset, total);
    store_le32(out + kTypeOffset, type);
    store_le32(out + kVersionOffset, CONTAINER_VERSION);
    store_le32(out + kCountOffset, n);
    uint8_t* section[kMaxPackedSections];
    uint8_t* at = out + kSizeTableOffset + 4 * n;
    for (uint32_t i = 0; i < n; ++i) {
        store_le32(out + kSizeTableOffset + 4 * i, sizes[i]);
        section[i] = at;
        at += sizes[i];
    }

    /* 6 to 9. Random section, content, signature, encryption. The table
     * keeps the sizes of the query; the callback gets a copy to write to. */
    uint32_t content_sizes[CONTAINER_MAX_CONTENT_SECTIONS];
    std::memcpy(content_sizes, sizes + 1, sizeof content_sizes);
    if (!generate_random(section[0], CONTAINER_RANDOM_SECTION_SIZE)) {
        result = ERROR_INVALID_FUNCTION;
    }
    if (result == ERROR_SUCCESS) {
        result = sections(section + 1, content_sizes, &content_count, context);
    }
    if (result == ERROR_SUCCESS) {
        const uint32_t signed_length = static_cast<uint32_t>(sections_size) - signature_size;
        result = signature(section[0], signed_length, section[n - 1], &signature_size, context);
    }
    if (result == ERROR_SUCCESS) {
        result = encrypt(out + CONTAINER_CLEAR_SIZE, total - CONTAINER_CLEAR_SIZE, context);
    }

    /* 10, 11. Hand it over, or drop what was allocated here. */
    if (result != ERROR_SUCCESS) {
        if (allocated) free_wiped(out, total);
        return result;
    }
    *container = out;
    *size = total;
    return ERROR_SUCCESS;
}

uint32_t unpack_secure_container(uint32_t expected_type, uint8_t* container, uint32_t length,
                                 container_crypt_callback decrypt,
                                 container_verify_callback verify,
                                 container_content_callback content, void* context) {
    if (decrypt == nullptr || verify == nullptr || content == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    /* 1. The clear head. */
    if (container == nullptr || length < CONTAINER_HEAD_SIZE) return ERROR_BAD_FORMAT;
    const uint32_t total = load_le32(container + kTotalOffset);
    if (length < total) return ERROR_INVALID_DATA;
    if (load_le32(container + kTypeOffset) != expected_type) return ERROR_UNSUPPORTED_TYPE;
    if (load_le32(container + kVersionOffset) != CONTAINER_VERSION) return ERROR_CONTAINER_VERSION;
    if (total < CONTAINER_HEAD_SIZE) return ERROR_BAD_FORMAT;

    /* 2. Everything after the clear fields, in place. */
    uint32_t result = decrypt(container + CONTAINER_CLEAR_SIZE, total - CONTAINER_CLEAR_SIZE,
                              context);
    if (result != ERROR_SUCCESS) return result;

    /* 3. The section count and the size table must fit the total. */
    const uint32_t n = load_le32(container + kCountOffset);
    if (n > CONTAINER_MAX_SECTIONS || total < kSizeTableOffset + 4 * n) return ERROR_BAD_FORMAT;
    if (n == 0) return ERROR_BAD_FORMAT;

    /* 4. Every section must end within the total; the sum is kept in 64
     * bits, so sizes that wrap a u32 cannot sneak past. */
    const uint64_t room = total - kSizeTableOffset - 4 * n;
    uint8_t* section[CONTAINER_MAX_SECTIONS];
    uint32_t sizes[CONTAINER_MAX_SECTIONS];
    uint64_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) {
        sizes[i] = load_le32(container + kSizeTableOffset + 4 * i);
        section[i] = container + kSizeTableOffset + 4 * n + sum;
        sum += sizes[i];
        if (sum > room) return ERROR_BAD_FORMAT;
    }

    /* 5 to 7. Signature over sections 0 to n - 2, then the content. */
    if (n < CONTAINER_MIN_SECTIONS) return ERROR_BAD_FORMAT;
    const uint32_t signed_length = static_cast<uint32_t>(sum) - sizes[n - 1];
    result = verify(section[0], signed_length, section[n - 1], sizes[n - 1], context);
    if (result != ERROR_SUCCESS) return result;
    return content(section + 1, sizes + 1, n - 2, context);
}
