/*
 * Seals and opens a calibration set with AES-128-GCM under a key made for that set alone.
 * calibration_seal draws 32 random bytes into the front of the seal, derives the set's key from
 * them and writes the tag behind them. calibration_open reads those same 32 bytes back from the
 * seal to derive the same key, then checks the tag while deciphering. Both keep the key only in a
 * local and wipe it before they return.
 */
#include "security/calibration_seal.h"

#include <cstring>

#include "platform/secure_wipe.h"
#include "platform/sgx_key.h"
#include "platform/sgx_random.h"
#include "platform/sgx_tcrypto.h"
#include "platform/sgx_tseal.h"
#include "security/sn_base_key.h"

namespace {

constexpr char kCalibrationLabel[] = "CalibrationSet";
/* One key per set: the nonce may be fixed. */
constexpr uint8_t kGcmNonce[12] = {};

/* The set's key: the signer's seal key for this key identifier (security
 * versions 0, sealing's masks), then the label. */
bool derive_set_key(const uint8_t key_id[CALIBRATION_SEAL_NONCE_SIZE], sgx_aes_gcm_128bit_key_t* key) {
    static_assert(CALIBRATION_SEAL_NONCE_SIZE == SGX_KEYID_SIZE, "the nonce is the key identifier");
    // Zeroed so that every field not set below, the security versions among them, is 0 both when
    // sealing and when opening; otherwise the two derivations could differ.
    sgx_key_request_t request;
    std::memset(&request, 0, sizeof request);
    request.key_name = SGX_KEYSELECT_SEAL;
    request.key_policy = SGX_KEYPOLICY_MRSIGNER;
    request.attribute_mask.flags = SGX_SEAL_FLAGS_MASK;
    request.misc_mask = SGX_SEAL_MISC_MASK;
    std::memcpy(request.key_id, key_id, SGX_KEYID_SIZE);
    // A non-zero answer from the labelled derivation counts as success; the key is written through
    // the caller's buffer.
    return derive_labelled_platform_key(&request, kCalibrationLabel, *key, sizeof *key) != 0;
}

}  // namespace

bool calibration_seal(const uint8_t* clear, uint32_t clear_length, const uint8_t* secret,
                      uint32_t secret_length, uint8_t* enciphered, uint8_t seal[CALIBRATION_SEAL_SIZE]) {
    uint8_t* const nonce = seal;
    auto* const tag = reinterpret_cast<sgx_aes_gcm_128bit_tag_t*>(seal + CALIBRATION_SEAL_NONCE_SIZE);
    // The nonce is drawn into the seal first, because the key is derived from it.
    if (sgx_read_rand(nonce, CALIBRATION_SEAL_NONCE_SIZE) != SGX_SUCCESS) return false;
    sgx_aes_gcm_128bit_key_t key;
    const bool sealed = derive_set_key(nonce, &key) &&
                  sgx_rijndael128GCM_encrypt(&key, secret, secret_length, enciphered, kGcmNonce,
                                             sizeof kGcmNonce, clear, clear_length, tag) == SGX_SUCCESS;
    // The key is wiped on both outcomes; only the nonce and the tag in seal outlive the call.
    secure_wipe(key, sizeof key);
    return sealed;
}

bool calibration_open(const uint8_t* clear, uint32_t clear_length, const uint8_t* enciphered,
                      uint32_t secret_length, const uint8_t seal[CALIBRATION_SEAL_SIZE], uint8_t* secret) {
    const auto* const tag = reinterpret_cast<const sgx_aes_gcm_128bit_tag_t*>(seal + CALIBRATION_SEAL_NONCE_SIZE);
    sgx_aes_gcm_128bit_key_t key;
    const bool opened = derive_set_key(seal, &key) &&
                        sgx_rijndael128GCM_decrypt(&key, enciphered, secret_length, secret, kGcmNonce,
                                                   sizeof kGcmNonce, clear, clear_length, tag) == SGX_SUCCESS;
    secure_wipe(key, sizeof key);
    // Wiped also when key derivation failed and the decrypt never ran, so a failed open always
    // leaves secret zeroed.
    if (!opened) secure_wipe(secret, secret_length);
    return opened;
}
