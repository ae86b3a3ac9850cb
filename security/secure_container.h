/*
 * The secure container of the device key exchange: a signed and encrypted
 * list of sections, packed and unpacked by generic code that callbacks
 * drive.
 *
 *   0        u32 total size        clear
 *   4        u32 type              clear
 *   8        u32 version (1)       clear
 *   12       u32 section count n   enciphered from here to total
 *   16       u32 size of each section
 *   16 + 4n  the sections, back to back, then zero bytes up to total
 *
 * Section 0 is 32 random bytes; sections 1 to n - 2 are the content of the
 * container type; section n - 1 is the signature over sections 0 to n - 2.
 * total is the smallest size that holds it all and leaves total - 12 a
 * multiple of 16. Every number is little-endian.
 *
 * Results are Win32 error numbers (win32:: below); every callback answers
 * one too, 0 for success, and receives the context given to the packer or
 * unpacker.
 */
#ifndef YV_SECURITY_SECURE_CONTAINER_H
#define YV_SECURITY_SECURE_CONTAINER_H

#include <cstdint>

namespace win32 {
constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_INVALID_FUNCTION = 1;     /* a cryptographic or platform step failed */
constexpr uint32_t ERROR_BAD_FORMAT = 11;          /* bad layout or unsealed length */
constexpr uint32_t ERROR_INVALID_DATA = 13;        /* truncated, or a check that failed */
constexpr uint32_t ERROR_OUTOFMEMORY = 14;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;   /* too few sections, a section too small */
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_CONTAINER_VERSION = 777;  /* a container version other than 1 */
constexpr uint32_t ERROR_UNSUPPORTED_TYPE = 1630;  /* wrong container type, key not accepted */
}  // namespace win32

constexpr uint32_t CONTAINER_TYPE_REQUEST = 1;
constexpr uint32_t CONTAINER_TYPE_ACCEPT = 2;
constexpr uint32_t CONTAINER_VERSION = 1;
/* total, type and version stay clear; the rest is enciphered. */
constexpr uint32_t CONTAINER_CLEAR_SIZE = 12;
/* The clear fields and the section count. */
constexpr uint32_t CONTAINER_HEAD_SIZE = 16;
constexpr uint32_t CONTAINER_RANDOM_SECTION_SIZE = 32;
/* Content sections the packer offers its sections callback. */
constexpr uint32_t CONTAINER_MAX_CONTENT_SECTIONS = 6;
/* Section counts a reader takes. */
constexpr uint32_t CONTAINER_MIN_SECTIONS = 2;
constexpr uint32_t CONTAINER_MAX_SECTIONS = 8;

/* Without buffers a size query: sets the count of content sections (at most
 * the count offered) and their sizes. With buffers it fills them, and sets
 * the sizes written and the count. */
typedef uint32_t (*container_sections_callback)(uint8_t** sections, uint32_t* sizes,
                                                uint32_t* count, void* context);
/* Without a section a size query for the signature section. */
typedef uint32_t (*container_signature_callback)(const uint8_t* signed_bytes, uint32_t length,
                                                 uint8_t* signature, uint32_t* signature_size,
                                                 void* context);
/* Enciphers or deciphers the bytes in place. */
typedef uint32_t (*container_crypt_callback)(uint8_t* bytes, uint32_t length, void* context);
typedef uint32_t (*container_verify_callback)(const uint8_t* signed_bytes, uint32_t length,
                                              const uint8_t* signature, uint32_t signature_size,
                                              void* context);
typedef uint32_t (*container_content_callback)(uint8_t* const* sections, const uint32_t* sizes,
                                               uint32_t count, void* context);

/* The total size of a container of n sections whose sizes add up to S;
 * above 0xFFFFFFFF when no u32 can hold it. */
uint64_t secure_container_total(uint64_t section_count, uint64_t sections_size);

/* Packs a container of `type`. *container null: one is allocated (free()
 * it) and handed out; otherwise *size is the capacity of the caller's
 * buffer, and a buffer that is too small gets 122 with the size needed in
 * *size. On success *size is the total. */
uint32_t pack_secure_container(uint32_t type, uint8_t** container, uint32_t* size,
                               container_sections_callback sections,
                               container_signature_callback signature,
                               container_crypt_callback encrypt, void* context);

/* Checks and opens a container of the expected type. It is deciphered in
 * place, even when a later check fails. */
uint32_t unpack_secure_container(uint32_t expected_type, uint8_t* container, uint32_t length,
                                 container_crypt_callback decrypt,
                                 container_verify_callback verify,
                                 container_content_callback content, void* context);

#endif
