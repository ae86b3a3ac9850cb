/*
 * Seals a buffer into a self-describing blob and opens it again. sgx_seal_data builds a key
 * request with a random key id, derives the seal key through sgx_get_key, encrypts the text with
 * AES-128-GCM into the payload and then writes the request, lengths and tag into the header.
 * sgx_unseal_data reads that same request back out of the blob to derive the same key, then
 * decrypts and verifies. The two length helpers read the header's counters, which every other
 * function uses to size the payload, and each key is wiped right after its cipher call.
 */
#include "platform/sgx_tseal.h"

#include <mbedtls/platform_util.h>

#include <cstddef>
#include <cstring>

#include "platform/sgx_random.h"
#include "platform/sgx_tcrypto.h"
#include "platform/sgx_trts.h"

// These asserts tie the struct layout to the raw byte offsets that the code reads and writes, so
// the struct view and the memcpy view of a blob always agree; a change to either side stops the
// build.
static_assert(offsetof(sgx_sealed_data_t, plain_text_offset) == SGX_SEALED_TEXT_LENGTH_OFFSET, "");
static_assert(offsetof(sgx_sealed_data_t, aes_data) + offsetof(sgx_aes_gcm_data_t, payload_size) ==
                  SGX_SEALED_PAYLOAD_SIZE_OFFSET, "");
static_assert(offsetof(sgx_sealed_data_t, aes_data) + offsetof(sgx_aes_gcm_data_t, payload_tag) ==
                  SGX_SEALED_TAG_OFFSET, "");
static_assert(sizeof(sgx_sealed_data_t) == SGX_SEALED_HEADER_SIZE, "");

namespace {

/* The GCM nonce is fixed: every blob has a fresh key id, hence a fresh key. */
const uint8_t kSealIv[12] = {0};

// Copies rather than casts, because a blob pointer need not be aligned for a uint32_t; the value
// is in native byte order, the order in which sgx_seal_data wrote it.
uint32_t read_u32(const uint8_t* blob, size_t offset) {
    uint32_t value;
    std::memcpy(&value, blob + offset, sizeof value);
    return value;
}

const uint8_t* bytes_of(const sgx_sealed_data_t* sealed) {
    return reinterpret_cast<const uint8_t*>(sealed);
}

/* The header's reserved bytes are written as zero and not covered by the
 * tag; a blob with any of them set has been altered. */
bool reserved_bytes_clear(const uint8_t* blob) {
    // ORs the bytes together so the result is zero only when every byte is zero: the first loop
    // covers offsets 516 to 527 and the second covers 532 to 543.
    uint8_t any = 0;
    for (size_t i = SGX_SEALED_TEXT_LENGTH_OFFSET + 4; i < SGX_SEALED_PAYLOAD_SIZE_OFFSET; ++i) {
        any |= blob[i];
    }
    for (size_t i = SGX_SEALED_PAYLOAD_SIZE_OFFSET + 4; i < SGX_SEALED_TAG_OFFSET; ++i) any |= blob[i];
    return any == 0;
}

}  // namespace

// Each addition is tested against UINT32_MAX before it is made, so nothing wraps. For example,
// (10, 100) gives 560 + 110 = 670, while (UINT32_MAX, 1) returns UINT32_MAX at the first test.
// UINT32_MAX is also the error value, so a true size of exactly UINT32_MAX reads as failure.
uint32_t sgx_calc_sealed_data_size(uint32_t add_mac_txt_size, uint32_t txt_encrypt_size) {
    if (add_mac_txt_size > UINT32_MAX - txt_encrypt_size) return UINT32_MAX;
    const uint32_t payload = add_mac_txt_size + txt_encrypt_size;
    if (payload > UINT32_MAX - SGX_SEALED_HEADER_SIZE) return UINT32_MAX;
    return SGX_SEALED_HEADER_SIZE + payload;
}

// The payload size counts both texts, so a text length above it comes only from a corrupt header;
// with text 100 and payload 110 this returns 100.
uint32_t sgx_get_encrypt_txt_len(const sgx_sealed_data_t* sealed) {
    if (sealed == nullptr) return UINT32_MAX;
    const uint32_t text = read_u32(bytes_of(sealed), SGX_SEALED_TEXT_LENGTH_OFFSET);
    const uint32_t payload = read_u32(bytes_of(sealed), SGX_SEALED_PAYLOAD_SIZE_OFFSET);
    return text > payload ? UINT32_MAX : text;
}

// The MAC text length is not stored; it is payload minus text, so 110 - 100 = 10, and the same
// guard keeps the subtraction from wrapping.
uint32_t sgx_get_add_mac_txt_len(const sgx_sealed_data_t* sealed) {
    if (sealed == nullptr) return UINT32_MAX;
    const uint32_t text = read_u32(bytes_of(sealed), SGX_SEALED_TEXT_LENGTH_OFFSET);
    const uint32_t payload = read_u32(bytes_of(sealed), SGX_SEALED_PAYLOAD_SIZE_OFFSET);
    return text > payload ? UINT32_MAX : payload - text;
}

sgx_status_t sgx_seal_data(uint32_t additional_MACtext_length, const uint8_t* p_additional_MACtext,
                           uint32_t text2encrypt_length, const uint8_t* p_text2encrypt,
                           uint32_t sealed_data_size, sgx_sealed_data_t* p_sealed_data) {
    // The size must match exactly, larger or smaller, so the caller must pass the value from
    // sgx_calc_sealed_data_size; the UINT32_MAX test also catches lengths whose sum overflows.
    const uint32_t needed = sgx_calc_sealed_data_size(additional_MACtext_length, text2encrypt_length);
    if (needed == UINT32_MAX || needed != sealed_data_size || p_sealed_data == nullptr ||
        text2encrypt_length == 0 || p_text2encrypt == nullptr ||
        (additional_MACtext_length != 0 && p_additional_MACtext == nullptr) ||
        !sgx_is_within_enclave(p_text2encrypt, text2encrypt_length) ||
        (additional_MACtext_length != 0 &&
         !sgx_is_within_enclave(p_additional_MACtext, additional_MACtext_length)) ||
        !sgx_is_within_enclave(p_sealed_data, sealed_data_size)) {
        return SGX_ERROR_INVALID_PARAMETER;
    }

    const sgx_sim_identity self = sgx_sim_self_identity();
    sgx_key_request_t request;
    // The whole request, including its reserved fields, feeds the key derivation and is stored
    // as-is in the header, so every field left unset must be a known zero.
    std::memset(&request, 0, sizeof request);
    request.key_name = SGX_KEYSELECT_SEAL;
    request.key_policy = SGX_KEYPOLICY_MRSIGNER;
    request.isv_svn = self.isv_svn;
    std::memcpy(request.cpu_svn, self.cpu_svn, sizeof request.cpu_svn);
    request.attribute_mask.flags = SGX_SEAL_FLAGS_MASK;
    request.attribute_mask.xfrm = 0;
    request.misc_mask = SGX_SEAL_MISC_MASK;
    // A fresh random key id gives each blob its own key, and that is what allows the nonce to stay
    // fixed.
    sgx_status_t status = sgx_read_rand(request.key_id, sizeof request.key_id);
    if (status != SGX_SUCCESS) return status;

    sgx_key_128bit_t key;
    status = sgx_get_key(&request, &key);
    if (status != SGX_SUCCESS) return status;

    uint8_t* blob = reinterpret_cast<uint8_t*>(p_sealed_data);
    uint8_t tag[SGX_AESGCM_MAC_SIZE];
    // The ciphertext goes straight into the blob after the header, and the tag goes into a local
    // buffer; the header is written only once encryption has succeeded.
    status = sgx_rijndael128GCM_encrypt(&key, p_text2encrypt, text2encrypt_length,
                                        blob + SGX_SEALED_HEADER_SIZE, kSealIv, sizeof kSealIv,
                                        p_additional_MACtext, additional_MACtext_length, &tag);
    // The key is wiped before the status is checked, so it is also cleared on the failure path.
    mbedtls_platform_zeroize(key, sizeof key);
    if (status != SGX_SUCCESS) return status;

    // Clearing the whole header first leaves both reserved gaps zero, which reserved_bytes_clear
    // requires at unseal time.
    std::memset(blob, 0, SGX_SEALED_HEADER_SIZE);
    std::memcpy(blob, &request, sizeof request);
    // This cannot overflow, because the size check above already proved that the sum plus the
    // header fits in 32 bits.
    const uint32_t payload = text2encrypt_length + additional_MACtext_length;
    std::memcpy(blob + SGX_SEALED_TEXT_LENGTH_OFFSET, &text2encrypt_length, 4);
    std::memcpy(blob + SGX_SEALED_PAYLOAD_SIZE_OFFSET, &payload, 4);
    std::memcpy(blob + SGX_SEALED_TAG_OFFSET, tag, sizeof tag);
    // The MAC text is stored in the clear after the ciphertext; the GCM tag covers it as
    // additional data.
    if (additional_MACtext_length != 0) {
        std::memcpy(blob + SGX_SEALED_HEADER_SIZE + text2encrypt_length, p_additional_MACtext,
                    additional_MACtext_length);
    }
    return SGX_SUCCESS;
}

sgx_status_t sgx_unseal_data(const sgx_sealed_data_t* p_sealed_data, uint8_t* p_additional_MACtext,
                             uint32_t* p_additional_MACtext_length, uint8_t* p_decrypted_text,
                             uint32_t* p_decrypted_text_length) {
    // The MAC outputs are checked further down, and only when the blob carries MAC text.
    if (p_sealed_data == nullptr || p_decrypted_text == nullptr ||
        p_decrypted_text_length == nullptr) {
        return SGX_ERROR_INVALID_PARAMETER;
    }
    const uint32_t text_length = sgx_get_encrypt_txt_len(p_sealed_data);
    const uint32_t mac_length = sgx_get_add_mac_txt_len(p_sealed_data);
    if (text_length == UINT32_MAX || mac_length == UINT32_MAX) return SGX_ERROR_INVALID_PARAMETER;
    // The blob size is recomputed from the header so that the whole claimed blob, header plus
    // payload, is tested for enclave residence before any payload byte is read.
    const uint32_t blob_size = sgx_calc_sealed_data_size(mac_length, text_length);
    if (blob_size == UINT32_MAX || !sgx_is_within_enclave(p_sealed_data, blob_size)) {
        return SGX_ERROR_INVALID_PARAMETER;
    }
    // The capacity is read here before it is overwritten with the length found; a buffer that is
    // too small is refused rather than truncated.
    if (*p_decrypted_text_length < text_length ||
        !sgx_is_within_enclave(p_decrypted_text, text_length)) {
        return SGX_ERROR_INVALID_PARAMETER;
    }
    // With no MAC text, both MAC pointers may be null; otherwise both must be present and the
    // capacity must hold the stored length.
    if (mac_length != 0 &&
        (p_additional_MACtext == nullptr || p_additional_MACtext_length == nullptr ||
         *p_additional_MACtext_length < mac_length ||
         !sgx_is_within_enclave(p_additional_MACtext, mac_length))) {
        return SGX_ERROR_INVALID_PARAMETER;
    }

    const uint8_t* blob = bytes_of(p_sealed_data);
    // The reserved bytes are outside the tag, so they are checked separately and reported the same
    // way as a tag failure.
    if (!reserved_bytes_clear(blob)) return SGX_ERROR_MAC_MISMATCH;
    sgx_key_request_t request;
    // The request is taken from the blob itself, so the derived key equals the sealer's key only
    // if the request is unchanged and the machine and signer match.
    std::memcpy(&request, blob, sizeof request);
    sgx_key_128bit_t key;
    sgx_status_t status = sgx_get_key(&request, &key);
    if (status != SGX_SUCCESS) {
        /* Whatever was changed in the request, the blob does not open. */
        return status == SGX_ERROR_OUT_OF_MEMORY ? status : SGX_ERROR_MAC_MISMATCH;
    }
    uint8_t tag[SGX_AESGCM_MAC_SIZE];
    std::memcpy(tag, blob + SGX_SEALED_TAG_OFFSET, sizeof tag);
    // The MAC text follows the ciphertext and is passed as additional data, so any change to it
    // fails the tag.
    const uint8_t* mac_text = blob + SGX_SEALED_HEADER_SIZE + text_length;
    status = sgx_rijndael128GCM_decrypt(&key, blob + SGX_SEALED_HEADER_SIZE, text_length,
                                        p_decrypted_text, kSealIv, sizeof kSealIv,
                                        mac_length != 0 ? mac_text : nullptr, mac_length, &tag);
    mbedtls_platform_zeroize(key, sizeof key);
    if (status != SGX_SUCCESS) {
        // On failure the output may hold unauthenticated plaintext, so it is wiped; a zero-length
        // text leaves nothing to clear.
        if (text_length != 0) mbedtls_platform_zeroize(p_decrypted_text, text_length);
        return status;
    }
    // The outputs are written only after the tag has verified; the MAC length is stored whenever
    // its pointer exists, which yields 0 for a blob without MAC text.
    if (mac_length != 0) std::memcpy(p_additional_MACtext, mac_text, mac_length);
    if (p_additional_MACtext_length != nullptr) *p_additional_MACtext_length = mac_length;
    *p_decrypted_text_length = text_length;
    return SGX_SUCCESS;
}
