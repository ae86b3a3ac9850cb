/*
 * Stand-in for the processor's key derivation (EGETKEY, reached through
 * sgx_get_key) and for the secret fused into the processor that every key
 * derives from. The secret of a fresh simulated machine comes from the
 * processor's random instruction (platform/standin_random.cpp).
 */
#include "platform/sgx_key.h"

#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include <cstring>
#include <mutex>

#include "platform/sgx_random.h"

namespace {

constexpr uint16_t kKnownPolicies = SGX_KEYPOLICY_MRENCLAVE | SGX_KEYPOLICY_MRSIGNER;
/* Attributes of the simulated enclave: initialised, 64-bit, not a debug
 * enclave; x87 and SSE state. */
constexpr uint64_t kAttributeFlags = 0x5;
constexpr uint64_t kAttributeXfrm = 0x3;

struct Machine {
    uint8_t platform_secret[32];
    /* False until the secret is drawn or set: a draw that fails (the random
     * instruction gave nothing after its retries) is tried again at the
     * next key request. */
    bool secret_ready;
    sgx_sim_identity identity;
};

std::mutex g_mutex;
bool g_ready = false;
Machine g_machine;

void sha256_text(const char* text, uint8_t out[32]) {
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(text), std::strlen(text), out, 0);
}

bool draw_secret_locked() {
    g_machine.secret_ready = sgx_sim_hardware_rand(g_machine.platform_secret,
                                                   sizeof g_machine.platform_secret) == SGX_SUCCESS;
    return g_machine.secret_ready;
}

void reset_locked() {
    /* A fresh machine: its fused secret is new random bytes. */
    draw_secret_locked();
    sgx_sim_identity& id = g_machine.identity;
    std::memset(&id, 0, sizeof id);
    /* Public measurements, not secrets: the names of the simulated signer
     * and enclave. */
    sha256_text("yv9xx simulated enclave signer", id.mr_signer);
    sha256_text("yv9xx simulated enclave", id.mr_enclave);
    id.isv_prod_id = 0;
    id.isv_svn = 1;
    std::memset(id.cpu_svn, 0x02, sizeof id.cpu_svn);
    id.attributes.flags = kAttributeFlags;
    id.attributes.xfrm = kAttributeXfrm;
    id.misc_select = 0;
    g_ready = true;
}

Machine& machine_locked() {
    if (!g_ready) reset_locked();
    return g_machine;
}

}  // namespace

sgx_sim_identity sgx_sim_self_identity() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return machine_locked().identity;
}

void sgx_sim_set_platform_secret(const uint8_t secret[32]) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Machine& m = machine_locked();
    std::memcpy(m.platform_secret, secret, sizeof m.platform_secret);
    m.secret_ready = true;
}

void sgx_sim_set_signer(const uint8_t mr_signer[SGX_HASH_SIZE]) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::memcpy(machine_locked().identity.mr_signer, mr_signer, SGX_HASH_SIZE);
}

void sgx_sim_reset_identity() {
    std::lock_guard<std::mutex> lock(g_mutex);
    reset_locked();
}

sgx_status_t sgx_get_key(const sgx_key_request_t* key_request, sgx_key_128bit_t* key) {
    if (key_request == nullptr || key == nullptr) return SGX_ERROR_INVALID_PARAMETER;
    sgx_key_request_t request;
    std::memcpy(&request, key_request, sizeof request);
    if (request.key_name != SGX_KEYSELECT_SEAL) return SGX_ERROR_INVALID_KEYNAME;
    if ((request.key_policy & ~kKnownPolicies) != 0) return SGX_ERROR_INVALID_PARAMETER;

    std::lock_guard<std::mutex> lock(g_mutex);
    const Machine& m = machine_locked();
    if (!m.secret_ready && !draw_secret_locked()) return SGX_ERROR_UNEXPECTED;
    const sgx_sim_identity& id = m.identity;
    if (request.isv_svn > id.isv_svn) return SGX_ERROR_INVALID_ISVSVN;
    if (std::memcmp(request.cpu_svn, id.cpu_svn, SGX_CPUSVN_SIZE) > 0) {
        return SGX_ERROR_INVALID_CPUSVN;
    }

    /* Derivation input: label, the whole request, then what the request
     * binds the key to. */
    static const char kLabel[] = "yv9xx simulated key derivation";
    const uint64_t masked[2] = {id.attributes.flags & request.attribute_mask.flags,
                                id.attributes.xfrm & request.attribute_mask.xfrm};
    const uint32_t masked_misc = id.misc_select & request.misc_mask;
    uint8_t none[SGX_HASH_SIZE] = {0};
    const bool by_signer = (request.key_policy & SGX_KEYPOLICY_MRSIGNER) != 0;
    const bool by_enclave = (request.key_policy & SGX_KEYPOLICY_MRENCLAVE) != 0;

    const mbedtls_md_info_t* md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    mbedtls_md_context_t ctx;
    mbedtls_md_init(&ctx);
    uint8_t mac[32];
    int ret = mbedtls_md_setup(&ctx, md, 1);
    if (ret == 0) ret = mbedtls_md_hmac_starts(&ctx, m.platform_secret, sizeof m.platform_secret);
    if (ret == 0) ret = mbedtls_md_hmac_update(&ctx, reinterpret_cast<const uint8_t*>(kLabel), sizeof kLabel);
    if (ret == 0) ret = mbedtls_md_hmac_update(&ctx, reinterpret_cast<const uint8_t*>(&request), sizeof request);
    if (ret == 0) ret = mbedtls_md_hmac_update(&ctx, reinterpret_cast<const uint8_t*>(masked), sizeof masked);
    if (ret == 0) ret = mbedtls_md_hmac_update(&ctx, reinterpret_cast<const uint8_t*>(&masked_misc), sizeof masked_misc);
    if (ret == 0) ret = mbedtls_md_hmac_update(&ctx, by_signer ? id.mr_signer : none, SGX_HASH_SIZE);
    if (ret == 0) ret = mbedtls_md_hmac_update(&ctx, by_enclave ? id.mr_enclave : none, SGX_HASH_SIZE);
    if (ret == 0) ret = mbedtls_md_hmac_update(&ctx, reinterpret_cast<const uint8_t*>(&id.isv_prod_id), sizeof id.isv_prod_id);
    if (ret == 0) ret = mbedtls_md_hmac_finish(&ctx, mac);
    mbedtls_md_free(&ctx);
    if (ret == 0) std::memcpy(*key, mac, sizeof(sgx_key_128bit_t));
    mbedtls_platform_zeroize(mac, sizeof mac);
    return ret == 0 ? SGX_SUCCESS : SGX_ERROR_UNEXPECTED;
}
