#include "security/image_dump_record.h"

#include <cstdlib>
#include <cstring>

#include "platform/provisioned_settings.h"
#include "platform/secure_wipe.h"
#include "security/byte_order.h"
#include "security/crypto_helpers.h"

namespace {

constexpr uint32_t kAesBlockSize = 16;
constexpr uint32_t kAes256KeySize = 32;
constexpr uint32_t kFixedIvWords = 4;

/* Where K1, IV1, K2 and IV2 lie in the key material. */
constexpr uint32_t kK1 = 0;
constexpr uint32_t kIv1 = 32;
constexpr uint32_t kK2 = 48;
constexpr uint32_t kIv2 = 80;

/* The fixed IV, built afresh for each use from its four provisioned words
 * (so that no pass sees the IV another pass left behind). */
void build_fixed_iv(uint8_t iv[kAesBlockSize]) {
    const uint8_t* setting = provisioned().dump_fixed_iv;
    uint32_t words[kFixedIvWords];
    for (uint32_t i = 0; i < kFixedIvWords; ++i) words[i] = load_le32(setting + 4 * i);
    for (uint32_t i = 0; i < kFixedIvWords; ++i) store_le32(iv + 4 * i, words[i]);
}

/* An AES-256-CBC pass in place, with a copy of the IV. */
bool encipher_in_place(const uint8_t* key, const uint8_t* iv, uint8_t* bytes, uint32_t length) {
    uint8_t chain[kAesBlockSize];
    std::memcpy(chain, iv, sizeof chain);
    const bool ok = aes_cbc_encrypt(key, kAes256KeySize, chain, bytes, length, bytes, length,
                                    nullptr) == 1;
    secure_wipe(chain, sizeof chain);
    return ok;
}

}  // namespace

BOOL image_dump_write_record(const image_dump_callbacks* callbacks, const char16_t* name,
                             uint32_t type, const uint8_t* const* pieces, const uint32_t* lengths,
                             int32_t count) {
    if (callbacks == nullptr || callbacks->wrap_key == nullptr ||
        callbacks->write_record == nullptr || callbacks->key_tag == nullptr || count < 0 ||
        (count > 0 && (pieces == nullptr || lengths == nullptr))) {
        return FALSE;
    }
    /* 1. P, refusing pieces that are not there. */
    uint64_t payload_length = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (pieces[i] == nullptr && lengths[i] != 0) return FALSE;
        payload_length += lengths[i];
    }

    /* 2. W: it must hold the key material it is written over, and the
     * record's size must fit its u32 fields. */
    uint32_t wrapped_size = 0;
    if (!callbacks->wrap_key(callbacks->context, nullptr, IMAGE_DUMP_KEY_MATERIAL_SIZE, nullptr, 0,
                             &wrapped_size) ||
        wrapped_size < IMAGE_DUMP_KEY_MATERIAL_SIZE) {
        return FALSE;
    }
    const uint64_t total64 = uint64_t{IMAGE_DUMP_HEADER_SIZE} + wrapped_size + payload_length;
    if (total64 > UINT32_MAX) return FALSE;
    const uint32_t total = static_cast<uint32_t>(total64);
    const uint32_t payload_offset = IMAGE_DUMP_HEADER_SIZE + wrapped_size;
    const uint32_t payload_size = static_cast<uint32_t>(payload_length);

    /* 3, 4. The record, with fresh key material where the wrapped key goes.
     * Zeroed, so that no byte of it can carry stale heap to the host. */
    auto* record = static_cast<uint8_t*>(std::calloc(total, 1));
    if (record == nullptr) return FALSE;
    uint8_t* material = record + IMAGE_DUMP_HEADER_SIZE;
    if (!generate_random(material, IMAGE_DUMP_KEY_MATERIAL_SIZE)) {
        free_wiped(record, total);
        return FALSE;
    }

    /* 5 to 7. Header fields and the payload. */
    uint8_t* header = record + IMAGE_DUMP_SEALED_HEADER_OFFSET;
    store_le32(header + IMAGE_DUMP_FIELD_MARK, IMAGE_DUMP_HEADER_MARK);
    store_le32(header + IMAGE_DUMP_FIELD_RESERVED0, 0);
    store_le32(header + IMAGE_DUMP_FIELD_KEY_OFFSET, IMAGE_DUMP_HEADER_SIZE);
    store_le32(header + IMAGE_DUMP_FIELD_KEY_SIZE, wrapped_size);
    uint8_t* payload = record + payload_offset;
    uint32_t at = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (lengths[i] == 0) continue;
        std::memcpy(payload + at, pieces[i], lengths[i]);
        at += lengths[i];
    }
    store_le32(header + IMAGE_DUMP_FIELD_TYPE, type);
    store_le32(header + IMAGE_DUMP_FIELD_RESERVED1, 0);
    store_le32(header + IMAGE_DUMP_FIELD_PAYLOAD_OFFSET, payload_offset);
    store_le32(header + IMAGE_DUMP_FIELD_PAYLOAD_SIZE, payload_size);

    /* 8 to 10. Payload twice, key material wrapped, then enciphered. A
     * wrap that fills less than the W bytes it announced would leave the
     * clear key material behind its output, so it counts as failed. */
    uint8_t iv[kAesBlockSize];
    uint32_t wrapped_length = 0;
    build_fixed_iv(iv);
    const bool ok =
        encipher_in_place(material + kK1, material + kIv1, payload, payload_size) &&
        encipher_in_place(material + kK2, material + kIv2, payload, payload_size) &&
        callbacks->wrap_key(callbacks->context, material, IMAGE_DUMP_KEY_MATERIAL_SIZE, material,
                            wrapped_size, &wrapped_length) &&
        wrapped_length == wrapped_size &&
        encipher_in_place(provisioned().dump_key_material_key, iv, material, wrapped_size);
    if (!ok) {
        free_wiped(record, total);
        return FALSE;
    }

    /* 11, 12. The clear head, then the two header blocks. */
    store_le32(record + 0, IMAGE_DUMP_MAGIC);
    std::memset(record + 4, 0, IMAGE_DUMP_KEY_TAG_OFFSET - 4);
    std::memcpy(record + IMAGE_DUMP_KEY_TAG_OFFSET, callbacks->key_tag, IMAGE_DUMP_KEY_TAG_SIZE);
    build_fixed_iv(iv);
    const provisioned_settings& p = provisioned();
    aes_cbc_encrypt(p.dump_header_key, sizeof p.dump_header_key, iv, header, 2 * kAesBlockSize,
                    header, 2 * kAesBlockSize, nullptr);

    /* 13. Hand it to the writer. */
    const BOOL written = callbacks->write_record(callbacks->context, name, record, total);
    free_wiped(record, total);
    return written ? TRUE : FALSE;
}

BOOL image_dump_write_image(const image_dump_callbacks* callbacks, const char16_t* name,
                            const uint8_t* pixels, uint32_t width, uint32_t height) {
    const uint64_t pixel_count = uint64_t{width} * height;
    if (pixel_count > UINT32_MAX) return FALSE;
    uint8_t image_header[IMAGE_DUMP_IMAGE_HEADER_SIZE];
    store_le32(image_header + 0, IMAGE_DUMP_IMAGE_HEADER_SIZE);
    store_le16(image_header + 4, static_cast<uint16_t>(width));
    store_le16(image_header + 6, static_cast<uint16_t>(height));
    store_le16(image_header + 8, IMAGE_DUMP_IMAGE_PLANES);
    store_le16(image_header + 10, IMAGE_DUMP_BITS_PER_PIXEL);
    const uint8_t* pieces[2] = {image_header, pixels};
    const uint32_t lengths[2] = {IMAGE_DUMP_IMAGE_HEADER_SIZE, static_cast<uint32_t>(pixel_count)};
    return image_dump_write_record(callbacks, name, IMAGE_DUMP_TYPE_IMAGE, pieces, lengths, 2);
}
