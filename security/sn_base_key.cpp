#include "security/sn_base_key.h"

#include <cstring>

#include "platform/provisioned_settings.h"
#include "platform/secure_wipe.h"
#include "platform/sgx_key.h"
#include "security/crypto_helpers.h"

namespace {

constexpr char kSnBaseLabel[] = "SNBase";

/* The seal-key request: seal key, bound to the signer, security versions 0,
 * the fixed masks and the provisioned key identifier; all else zero. */
void build_key_request(sgx_key_request_t* request) {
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

int derive_sn_base_key(uint8_t* output, uint32_t output_length) {
    sgx_key_request_t request;
    build_key_request(&request);
    sgx_key_128bit_t seal_key;
    if (sgx_get_key(&request, &seal_key) != SGX_SUCCESS) return 0;
    const int ok = kdf_hmac_sha256(seal_key, sizeof seal_key, kSnBaseLabel, nullptr, 0, output,
                                   output_length);
    secure_wipe(seal_key, sizeof seal_key);
    return ok;
}
