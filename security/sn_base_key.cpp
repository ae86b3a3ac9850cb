/*
 * derive_sn_base_key builds a seal-key request in which every field is fixed and hands it, with
 * the label "SNBase", to derive_labelled_platform_key. That function asks the platform for the
 * 128-bit key the request names and runs the HMAC-SHA256 KDF over it into the caller's buffer,
 * answering 1 or 0.
 */
#include "security/sn_base_key.h"

#include <cstring>

#include "platform/provisioned_settings.h"
#include "platform/secure_wipe.h"
#include "security/crypto_helpers.h"

namespace {

constexpr char kSnBaseLabel[] = "SNBase";

/* The seal-key request: seal key, bound to the signer, security versions 0,
 * the fixed masks and the provisioned key identifier; all else zero. */
void build_key_request(sgx_key_request_t* request) {
    // Zeroing first means every field not set below is zero, which the fixed request depends on.
    std::memset(request, 0, sizeof *request);
    request->key_name = SGX_KEYSELECT_SEAL;
    request->key_policy = SGX_KEYPOLICY_MRSIGNER;
    request->isv_svn = 0;
    request->attribute_mask.flags = SN_BASE_ATTRIBUTE_MASK_FLAGS;
    request->attribute_mask.xfrm = SN_BASE_ATTRIBUTE_MASK_XFRM;
    std::memcpy(request->key_id, provisioned().sn_base_key_id, SGX_KEYID_SIZE);
    request->misc_mask = 0;
}

}  // namespace

int derive_labelled_platform_key(const sgx_key_request_t* request, const char* label, uint8_t* output,
                                 uint32_t output_length) {
    sgx_key_128bit_t platform_key;
    // A refused key request returns 0 before output is touched.
    if (sgx_get_key(request, &platform_key) != SGX_SUCCESS) return 0;
    const int ok = kdf_hmac_sha256(platform_key, sizeof platform_key, label, nullptr, 0, output, output_length);
    // The platform key is wiped whether the KDF succeeded or not.
    secure_wipe(platform_key, sizeof platform_key);
    return ok;
}

int derive_sn_base_key(uint8_t* output, uint32_t output_length) {
    sgx_key_request_t request;
    build_key_request(&request);
    return derive_labelled_platform_key(&request, kSnBaseLabel, output, output_length);
}
