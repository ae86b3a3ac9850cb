/*
 * The encrypted image-dump record ("IMDR"): a self-contained file that only
 * the holder of the host tool's RSA private key can read.
 *
 *   0    "IMDR", 4 zero bytes, 8 zero bytes                     clear
 *   16   16-byte key tag of the wrapping key                    clear
 *   32   0xC0000002, 0, 64, W                                   AES-128-CBC, header key
 *   48   record type, 0, 64 + W, P                              (the same two blocks)
 *   64   the 96 bytes of key material wrapped (W bytes)         AES-256-CBC, key-material key
 *   64+W the payload (P bytes)                                  AES-256-CBC under K1, IV1,
 *                                                               then under K2, IV2
 *
 * The key material, new for every record, is K1 (32), IV1 (16), K2 (32),
 * IV2 (16). Every AES-256-CBC pass enciphers only whole multiples of 32
 * bytes (the rule of aes_cbc_encrypt): the last W mod 32 and P mod 32 bytes
 * stand in the clear, and a reader undoes exactly the same spans. The header
 * key, the key-material key and the fixed IV are provisioned settings.
 */
#ifndef YV_SECURITY_IMAGE_DUMP_RECORD_H
#define YV_SECURITY_IMAGE_DUMP_RECORD_H

#include <cstdint>

#include "enclave/win_types.h"

constexpr uint32_t IMAGE_DUMP_MAGIC = 0x52444D49; /* "IMDR" */
constexpr uint32_t IMAGE_DUMP_HEADER_MARK = 0xC0000002;
constexpr uint32_t IMAGE_DUMP_HEADER_SIZE = 64;
constexpr uint32_t IMAGE_DUMP_KEY_TAG_OFFSET = 16;
constexpr uint32_t IMAGE_DUMP_KEY_TAG_SIZE = 16;
constexpr uint32_t IMAGE_DUMP_SEALED_HEADER_OFFSET = 32; /* the two enciphered header blocks */
/* Fields of the enciphered header, from its start. */
constexpr uint32_t IMAGE_DUMP_FIELD_MARK = 0;
constexpr uint32_t IMAGE_DUMP_FIELD_RESERVED0 = 4;
constexpr uint32_t IMAGE_DUMP_FIELD_KEY_OFFSET = 8;
constexpr uint32_t IMAGE_DUMP_FIELD_KEY_SIZE = 12;
constexpr uint32_t IMAGE_DUMP_FIELD_TYPE = 16;
constexpr uint32_t IMAGE_DUMP_FIELD_RESERVED1 = 20;
constexpr uint32_t IMAGE_DUMP_FIELD_PAYLOAD_OFFSET = 24;
constexpr uint32_t IMAGE_DUMP_FIELD_PAYLOAD_SIZE = 28;
constexpr uint32_t IMAGE_DUMP_KEY_MATERIAL_SIZE = 96;
constexpr uint32_t IMAGE_DUMP_TYPE_IMAGE = 2003;
/* The image payload's own header: u32 12, u16 width, u16 height, u16 1,
 * u16 bits per pixel (8). */
constexpr uint32_t IMAGE_DUMP_IMAGE_HEADER_SIZE = 12;
constexpr uint16_t IMAGE_DUMP_IMAGE_PLANES = 1;
constexpr uint16_t IMAGE_DUMP_BITS_PER_PIXEL = 8;

/* Wraps the input into the output. With no output and capacity 0 a size
 * query: the wrapped size of the input goes to *output_length. */
typedef BOOL (*image_dump_key_wrap_callback)(void* context, const uint8_t* input,
                                             uint32_t input_length, uint8_t* output,
                                             uint32_t output_capacity, uint32_t* output_length);
/* Stores a finished record under its name. */
typedef BOOL (*image_dump_writer_callback)(void* context, const char16_t* name,
                                           const uint8_t* record, uint32_t length);

struct image_dump_callbacks {
    image_dump_key_wrap_callback wrap_key;
    image_dump_writer_callback write_record;
    const uint8_t* key_tag; /* 16 bytes naming the wrapping key */
    void* context;          /* first argument of both callbacks */
};

/* One record of `type` whose payload is the pieces in order; 1 when the
 * writer callback took it, else 0 (and the writer is never called). */
BOOL image_dump_write_record(const image_dump_callbacks* callbacks, const char16_t* name,
                             uint32_t type, const uint8_t* const* pieces, const uint32_t* lengths,
                             int32_t count);

/* The image record (type 2003): the 12-byte image header and the pixels,
 * row-major; width and height are stored as u16. */
BOOL image_dump_write_image(const image_dump_callbacks* callbacks, const char16_t* name,
                            const uint8_t* pixels, uint32_t width, uint32_t height);

#endif
