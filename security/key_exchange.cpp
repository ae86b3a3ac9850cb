/*
 * Builds the device's request container and opens the accept container of the dump-authorisation
 * exchange. A request carries three sections: a device id keyed from the SNBase key, a fresh P-256
 * private key sealed and then enciphered under material derived from SNBase, and the matching
 * public key. The request is signed with an ECDSA key derived from provisioned values and
 * enciphered with AES-CTR. An accept is deciphered, its signature is checked against the context's
 * signer, and its sections yield the wrapped private key, the peer public key and an
 * ECDH-enciphered payload holding the host tool's RSA key. That RSA key ends up in the
 * accept_context.
 */
#include "security/key_exchange.h"

#include <cstdlib>
#include <cstring>

#include "platform/provisioned_settings.h"
#include "platform/same_bytes.h"
#include "platform/secure_wipe.h"
#include "security/byte_order.h"
#include "security/crypto_helpers.h"
#include "security/secure_container.h"
#include "security/sn_base_key.h"

using namespace win32;

namespace {

// The public-key section is exactly one P-256 public key long.
constexpr uint32_t kPublicKeySectionSize = P256_PUBLIC_KEY_SIZE;
// The first four header fields are magic, bit length, exponent size and modulus size.
constexpr uint32_t kRsaBlobHeaderFields = 6;
/* Key tag: 'R', size code, 'P', 'B', then twelve bytes not tested. */
constexpr uint8_t kKeyTagR = 'R';
constexpr uint8_t kKeyTagP = 'P';
constexpr uint8_t kKeyTagB = 'B';
// Index within the key tag of the size-code byte.
constexpr uint32_t kKeyTagSizeCode = 1;

/* 32 bytes of key material for AES-128-CTR: the initial counter block, then
 * the key. */
struct ctr_material {
    uint8_t bytes[SHA256_DIGEST_SIZE];
    // Both halves come from one HMAC-SHA256 output: the first 16 bytes are the counter, the last
    // 16 the key.
    uint8_t* counter() { return bytes; }
    const uint8_t* key() const { return bytes + 16; }
};

bool derive_material(const uint8_t* hmac_key, uint32_t key_length, const uint8_t* message,
                     uint32_t message_length, ctr_material* material) {
    // hmac_sha256 reports success with 1; its digest fills the whole material.
    return hmac_sha256(hmac_key, key_length, message, message_length, material->bytes) == 1;
}

/* Key material under the SNBase key, for the wrapped private key. */
bool wrapping_material(const uint8_t sn_base[32], ctr_material* material) {
    const provisioned_settings& p = provisioned();
    // Wrap and unwrap derive the same material from SNBase, so a wrapped key opens only with the
    // same SNBase key.
    return derive_material(p.wrapping_hmac_key, sizeof p.wrapping_hmac_key, sn_base,
                           SN_BASE_KEY_SIZE, material);
}

bool check_value(const uint8_t sn_base[32], uint8_t value[32]) {
    const provisioned_settings& p = provisioned();
    // Stored beside the private key when wrapping; the unwrap recomputes it to reject a blob made
    // under another SNBase key.
    return hmac_sha256(p.check_value_hmac_key, sizeof p.check_value_hmac_key, sn_base,
                       SN_BASE_KEY_SIZE, value) == 1;
}

/* The key size a key tag's size code stands for: (code >> 4) << (code & 15). */
uint32_t key_bits_of_size_code(uint8_t code) { return uint32_t{code} >> 4 << (code & 15); }

}  // namespace

/* ---- the request ---------------------------------------------------------- */

uint32_t key_exchange_request_sections(uint8_t** sections, uint32_t* sizes, uint32_t* count,
                                       void*) {
    // Two-call size protocol: a short count reports the number of sections needed, null sections
    // report each section's size, and a second call fills the sections.
    if (sizes == nullptr || count == nullptr) return ERROR_INVALID_PARAMETER;
    if (*count < KX_REQUEST_CONTENT_SECTIONS) {
        *count = KX_REQUEST_CONTENT_SECTIONS;
        // The error differs with the call: a size query answers ERROR_INVALID_PARAMETER, a fill
        // ERROR_INVALID_FUNCTION.
        return sections == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_FUNCTION;
    }
    if (sections == nullptr) {
        uint32_t wrapped_size = 0;
        // With null output, the wrapper answers its size without needing any key.
        key_exchange_wrap_private_key(nullptr, nullptr, nullptr, &wrapped_size, nullptr);
        *count = KX_REQUEST_CONTENT_SECTIONS;
        sizes[0] = KX_DEVICE_ID_SIZE;
        sizes[1] = wrapped_size;
        sizes[2] = kPublicKeySectionSize;
        return ERROR_SUCCESS;
    }

    *count = 0;
    // The count was set to 0 above and is restored only after all three sections are filled, so a
    // failure at any step reports no sections.
    if (sizes[0] < KX_DEVICE_ID_SIZE) return ERROR_INVALID_PARAMETER;
    uint8_t sn_base[SN_BASE_KEY_SIZE];
    uint8_t private_key[P256_PRIVATE_KEY_SIZE];
    uint8_t public_key[P256_PUBLIC_KEY_SIZE];
    const provisioned_settings& p = provisioned();
    uint32_t result = ERROR_SUCCESS;
    // The device id is an HMAC of SNBase under a provisioned key, written directly into the first
    // section, whose capacity was checked above.
    if (!derive_sn_base_key(sn_base, sizeof sn_base) ||
        !hmac_sha256(p.device_id_hmac_key, sizeof p.device_id_hmac_key, sn_base, sizeof sn_base,
                     sections[0])) {
        result = ERROR_INVALID_FUNCTION;
    }
    if (result == ERROR_SUCCESS) {
        sizes[0] = KX_DEVICE_ID_SIZE;
        // A new key pair is made for each request; the private half leaves this function only in
        // wrapped form.
        if (!ecc256_create_key_pair(private_key, nullptr, public_key, nullptr)) {
            result = ERROR_INVALID_FUNCTION;
        }
    }
    if (result == ERROR_SUCCESS) {
        // sizes[1] goes in as the caller's capacity and comes back as the wrapped length.
        result = key_exchange_wrap_private_key(sn_base, private_key, sections[1], &sizes[1],
                                               nullptr);
    }
    if (result == ERROR_SUCCESS && sizes[2] < kPublicKeySectionSize) {
        result = ERROR_INVALID_PARAMETER;
    }
    if (result == ERROR_SUCCESS) {
        std::memcpy(sections[2], public_key, sizeof public_key);
        sizes[2] = kPublicKeySectionSize;
        *count = KX_REQUEST_CONTENT_SECTIONS;
    }
    // Wiped on every path, failures included.
    secure_wipe(sn_base, sizeof sn_base);
    secure_wipe(private_key, sizeof private_key);
    return result;
}

uint32_t key_exchange_wrap_private_key(const uint8_t sn_base[32], const uint8_t private_key[32],
                                       uint8_t* output, uint32_t* size, void*) {
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    // The wrapped size is the sealed size of the plain block; CTR adds no bytes.
    const uint32_t wrapped_size = sealed_data_size(0, KX_WRAPPED_PLAIN_SIZE);
    if (output == nullptr) {
        *size = wrapped_size;
        return ERROR_SUCCESS;
    }
    if (*size < wrapped_size) return ERROR_INSUFFICIENT_BUFFER;
    if (sn_base == nullptr || private_key == nullptr) return ERROR_INVALID_PARAMETER;

    uint8_t plain[KX_WRAPPED_PLAIN_SIZE];
    ctr_material material;
    uint32_t sealed_size = *size;
    // Layout of the plain block: random filler up to the check-value offset, then the check value,
    // then the private key at its own offset.
    bool ok = generate_random(plain, KX_CHECK_VALUE_OFFSET) == 1 &&
              check_value(sn_base, plain + KX_CHECK_VALUE_OFFSET);
    std::memcpy(plain + KX_PRIVATE_KEY_OFFSET, private_key, P256_PRIVATE_KEY_SIZE);
    // sealed_size goes in as the caller's capacity.
    ok = ok && seal_data(nullptr, 0, plain, sizeof plain, output, &sealed_size) == 1;
    ok = ok && wrapping_material(sn_base, &material) &&
         aes128_ctr_encrypt(material.key(), material.counter(), output, output, wrapped_size) == 1;
    // Wiped before the success test, so a failure leaves no key material on the stack.
    secure_wipe(plain, sizeof plain);
    secure_wipe(&material, sizeof material);
    if (!ok) return ERROR_INVALID_FUNCTION;
    *size = wrapped_size;
    return ERROR_SUCCESS;
}

uint32_t key_exchange_sign_request(const uint8_t* signed_bytes, uint32_t length,
                                   uint8_t* signature, uint32_t* signature_size, void*) {
    if (signature_size == nullptr) return ERROR_INVALID_PARAMETER;
    *signature_size = KX_SIGNATURE_SECTION_SIZE;
    if (signature == nullptr) return ERROR_SUCCESS;

    const provisioned_settings& p = provisioned();
    uint8_t signing_key[P256_PRIVATE_KEY_SIZE];
    // The signing key is derived anew on each call, as an HMAC of a provisioned message under a
    // provisioned key, used as a P-256 private key and then wiped.
    const bool ok = hmac_sha256(p.signing_hmac_key, sizeof p.signing_hmac_key,
                                p.signing_hmac_message, sizeof p.signing_hmac_message,
                                signing_key) == 1 &&
                    ecdsa256_sign(signing_key, signed_bytes, length,
                                  signature + KX_SIGNER_ID_SIZE) == 1;
    secure_wipe(signing_key, sizeof signing_key);
    if (!ok) return ERROR_INVALID_FUNCTION;
    // The section is the signer id followed by the ECDSA signature at KX_SIGNER_ID_SIZE; the id is
    // written only after signing succeeds.
    std::memcpy(signature, p.request_signing_key_id, KX_SIGNER_ID_SIZE);
    return ERROR_SUCCESS;
}

uint32_t key_exchange_encrypt_request(uint8_t* bytes, uint32_t length, void*) {
    const provisioned_settings& p = provisioned();
    ctr_material material;
    // The material depends only on provisioned values, not on the request, so every call with the
    // same provisioning uses the same key and counter.
    const bool ok = derive_material(p.request_encryption_hmac_key,
                                    sizeof p.request_encryption_hmac_key,
                                    p.request_encryption_hmac_message,
                                    sizeof p.request_encryption_hmac_message, &material) &&
                    aes128_ctr_encrypt(material.key(), material.counter(), bytes, bytes,
                                       length) == 1;
    secure_wipe(&material, sizeof material);
    return ok ? ERROR_SUCCESS : ERROR_INVALID_FUNCTION;
}

uint32_t CreateRequest(uint8_t** container, uint32_t* size, void* context) {
    // pack_secure_container drives the three callbacks and passes the context through to each one.
    return pack_secure_container(CONTAINER_TYPE_REQUEST, container, size,
                                 key_exchange_request_sections, key_exchange_sign_request,
                                 key_exchange_encrypt_request, context);
}

/* ---- the accept ----------------------------------------------------------- */

uint32_t key_exchange_decrypt_accept(uint8_t* bytes, uint32_t length, void*) {
    const provisioned_settings& p = provisioned();
    ctr_material material;
    // Deciphering mirrors the request side, with its own pair of provisioned values.
    const bool ok = derive_material(p.accept_decryption_hmac_key,
                                    sizeof p.accept_decryption_hmac_key,
                                    p.accept_decryption_hmac_message,
                                    sizeof p.accept_decryption_hmac_message, &material) &&
                    aes128_ctr_decrypt(material.key(), material.counter(), bytes, bytes,
                                       length) == 1;
    secure_wipe(&material, sizeof material);
    return ok ? ERROR_SUCCESS : ERROR_INVALID_FUNCTION;
}

uint32_t verify_accept_signature(const uint8_t* signed_bytes, uint32_t length,
                                 const uint8_t* signature, uint32_t signature_size,
                                 void* context) {
    const auto* accept = static_cast<const accept_context*>(context);
    if (accept == nullptr) return ERROR_INVALID_PARAMETER;
    // The section must be exactly a signer id plus a signature.
    if (signature_size != KX_SIGNATURE_SECTION_SIZE) return ERROR_INVALID_DATA;

    /* The signer of the context, or, with none (after a reset of the image
     * log), the second built-in dump-authorisation key. */
    const provisioned_settings& p = provisioned();
    const uint8_t* signer = accept->signer_public_key;
    uint8_t signer_id[KX_SIGNER_ID_SIZE];
    if (signer != nullptr) {
        // A signer given as a public key is identified by its SHA-256 hash; the built-in second
        // key comes with a provisioned id instead.
        if (!sha256_hash(signer, P256_PUBLIC_KEY_SIZE, signer_id)) return ERROR_INVALID_FUNCTION;
    } else {
        signer = p.dump_auth_public_key_2;
        std::memcpy(signer_id, p.dump_auth_key_2_id, sizeof signer_id);
    }
    // The section must name the expected signer before the ECDSA check runs. A wrong signer or a
    // bad signature gives ERROR_INVALID_DATA; a failing verify call gives ERROR_INVALID_FUNCTION.
    if (std::memcmp(signer_id, signature, KX_SIGNER_ID_SIZE) != 0) return ERROR_INVALID_DATA;

    uint32_t valid = 0;
    if (!ecdsa256_verify(signer, signed_bytes, length, signature + KX_SIGNER_ID_SIZE, &valid)) {
        return ERROR_INVALID_FUNCTION;
    }
    return valid == 1 ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

uint32_t key_exchange_process_accept(uint8_t* const* sections, const uint32_t* sizes,
                                     uint32_t count, void* context) {
    // Section 0 is the wrapped device private key, section 1 the peer public key, section 2 the
    // RSA payload.
    if (count < KX_ACCEPT_CONTENT_SECTIONS) return ERROR_INVALID_PARAMETER;
    uint8_t sn_base[SN_BASE_KEY_SIZE];
    uint8_t private_key[P256_PRIVATE_KEY_SIZE];
    uint32_t result = derive_sn_base_key(sn_base, sizeof sn_base) ? ERROR_SUCCESS
                                                                  : ERROR_INVALID_FUNCTION;
    if (result == ERROR_SUCCESS) {
        // The private key comes back only if the blob unseals under this device's SNBase key and
        // its check value matches.
        result = key_exchange_unwrap_private_key(sn_base, sections[0], sizes[0], private_key,
                                                 nullptr);
    }
    // The peer key is passed on as a raw P-256 public key, so its length must match exactly.
    if (result == ERROR_SUCCESS && sizes[1] != P256_PUBLIC_KEY_SIZE) result = ERROR_INVALID_DATA;
    if (result == ERROR_SUCCESS) {
        result = key_exchange_import_rsa_key(sections[2], sizes[2], private_key, sections[1],
                                             static_cast<accept_context*>(context));
    }
    secure_wipe(sn_base, sizeof sn_base);
    secure_wipe(private_key, sizeof private_key);
    return result;
}

uint32_t key_exchange_unwrap_private_key(const uint8_t sn_base[32], const uint8_t* wrapped,
                                         uint32_t length, uint8_t private_key[32], void*) {
    // The wrapped key must have exactly the expected length; any other length is rejected before
    // allocating.
    if (length != KX_WRAPPED_KEY_SIZE || wrapped == nullptr) return ERROR_INVALID_DATA;
    auto* sealed = static_cast<uint8_t*>(std::malloc(KX_WRAPPED_KEY_SIZE));
    if (sealed == nullptr) return ERROR_OUTOFMEMORY;

    ctr_material material;
    uint8_t plain[KX_WRAPPED_PLAIN_SIZE];
    uint8_t expected[SHA256_DIGEST_SIZE];
    uint32_t plain_length = sizeof plain;
    uint32_t result = ERROR_SUCCESS;
    // Steps: CTR-decipher into the heap copy, then unseal it into plain; any step that fails gives
    // ERROR_INVALID_FUNCTION.
    if (!wrapping_material(sn_base, &material) ||
        !aes128_ctr_decrypt(material.key(), material.counter(), wrapped, sealed,
                            KX_WRAPPED_KEY_SIZE) ||
        !unseal_data(sealed, KX_WRAPPED_KEY_SIZE, nullptr, nullptr, plain, &plain_length)) {
        result = ERROR_INVALID_FUNCTION;
    } else if (plain_length != KX_WRAPPED_PLAIN_SIZE) {
        result = ERROR_BAD_FORMAT;
    } else if (!check_value(sn_base, expected)) {
        result = ERROR_INVALID_FUNCTION;
    } else if (!same_bytes(expected, plain + KX_CHECK_VALUE_OFFSET, sizeof expected)) {
        result = ERROR_INVALID_DATA;
    } else {
        std::memcpy(private_key, plain + KX_PRIVATE_KEY_OFFSET, P256_PRIVATE_KEY_SIZE);
    }
    secure_wipe(&material, sizeof material);
    secure_wipe(plain, sizeof plain);
    secure_wipe(expected, sizeof expected);
    // The deciphered sealed copy is cleared before it is freed.
    free_wiped(sealed, KX_WRAPPED_KEY_SIZE);
    return result;
}

uint32_t key_exchange_import_rsa_key(uint8_t* payload, uint32_t length,
                                     const uint8_t own_private_key[32],
                                     const uint8_t peer_public_key[64], accept_context* context) {
    if (context == nullptr || payload == nullptr) return ERROR_INVALID_PARAMETER;
    /* Nothing is read from a payload that cannot hold its tag and header. */
    if (length < KX_PAYLOAD_EXPONENT_OFFSET) return ERROR_INVALID_DATA;

    /* 1 to 3. The payload key from ECDH, the IV from its halves; only whole
     * 32-byte multiples are enciphered, the tail stands as it is. */
    const provisioned_settings& p = provisioned();
    uint8_t key[SHA256_DIGEST_SIZE];
    uint8_t iv[16];
    // ECDH between the device's unwrapped private key and the peer key, passed through a
    // provisioned HMAC key, gives 32 bytes that serve whole as the AES key.
    bool ok = ecc256_derive_key(own_private_key, P256_PRIVATE_KEY_SIZE, peer_public_key,
                                P256_PUBLIC_KEY_SIZE, p.payload_hmac_key,
                                sizeof p.payload_hmac_key, key, sizeof key) == 1;
    // The IV is the XOR of the key's halves, for example iv[0] = key[0] ^ key[16].
    for (uint32_t i = 0; ok && i < sizeof iv; ++i) iv[i] = key[i] ^ key[16 + i];
    // Deciphered in place, so from here on the payload holds plaintext, and the tag and blob are
    // read from it.
    ok = ok && aes_cbc_decrypt(key, sizeof key, iv, payload, length, payload, length, nullptr) == 1;
    secure_wipe(key, sizeof key);
    secure_wipe(iv, sizeof iv);
    if (!ok) return ERROR_INVALID_FUNCTION;

    /* 4. The key tag goes into the context at once. */
    const uint8_t* tag = payload + KX_PAYLOAD_KEY_TAG_OFFSET;
    // Copied before any of the checks below, so the context's tag changes even when this call then
    // fails.
    std::memcpy(context->key_tag, tag, KX_KEY_TAG_SIZE);

    /* 5, 6. The blob header, and the key the tag announces. */
    uint32_t header[kRsaBlobHeaderFields];
    for (uint32_t i = 0; i < kRsaBlobHeaderFields; ++i) {
        // The header fields are little-endian u32 values starting at the blob offset.
        header[i] = load_le32(payload + KX_PAYLOAD_BLOB_OFFSET + 4 * i);
    }
    const uint32_t magic = header[0];
    const uint32_t bit_length = header[1];
    const uint32_t exponent_size = header[2];
    const uint32_t modulus_size = header[3];
    // Only RSA public and full-private blob magics are accepted.
    if (magic != BCRYPT_RSAPUBLIC_MAGIC && magic != BCRYPT_RSAFULLPRIVATE_MAGIC) {
        return ERROR_INVALID_DATA;
    }
    // For example, size code 0x1B gives 1 << 11 = 2048 bits, which must equal the header's bit
    // length; that length, rounded down to a multiple of 8, must reach KX_MIN_RSA_KEY_BITS.
    if (tag[0] != kKeyTagR || tag[2] != kKeyTagP || tag[3] != kKeyTagB ||
        bit_length != key_bits_of_size_code(tag[kKeyTagSizeCode]) ||
        (bit_length & ~7u) < KX_MIN_RSA_KEY_BITS) {
        return ERROR_UNSUPPORTED_TYPE;
    }
    /* The exponent and the modulus must lie within the payload. */
    if (uint64_t{KX_PAYLOAD_EXPONENT_OFFSET} + exponent_size + modulus_size > length) {
        // The sum is taken in 64 bits, so large exponent and modulus sizes cannot wrap past this
        // test.
        return ERROR_INVALID_DATA;
    }

    /* 7, 8. Import; the key held before gives way only to a new one. */
    const uint8_t* exponent = payload + KX_PAYLOAD_EXPONENT_OFFSET;
    rsa_key_descriptor* descriptor = nullptr;
    uint32_t descriptor_size = 0;
    // The exponent comes first and the modulus directly after it; a failure here leaves the
    // context's key untouched.
    if (!rsa_import_public_key(modulus_size, exponent_size, exponent, exponent + exponent_size,
                               &descriptor, &descriptor_size)) {
        return ERROR_INVALID_FUNCTION;
    }
    // The old descriptor is freed only now, after the import has succeeded; the context owns the
    // new one.
    rsa_free_key_descriptor(context->descriptor);
    context->descriptor = descriptor;
    context->descriptor_size = descriptor_size;
    return ERROR_SUCCESS;
}

uint32_t VerifyAccept(uint8_t* container, uint32_t length, accept_context* context) {
    // The three callbacks run with the same context, which must be an accept_context.
    return unpack_secure_container(CONTAINER_TYPE_ACCEPT, container, length,
                                   key_exchange_decrypt_accept, verify_accept_signature,
                                   key_exchange_process_accept, context);
}
