/*
 * Runs one of the enclave's AES paths, or its compare of secret bytes, once,
 * on 64 bytes, with its key and its data marked undefined for valgrind's
 * memcheck. Memcheck then reports
 * every branch taken and every address computed from them: the cache lines
 * a host that shares the processor sees the enclave touch. Under memcheck
 * (tests/security/CMakeLists.txt) a path passes when nothing is reported.
 *
 *   secret_address_probe PATH     (run without one for the list)
 */
#include <valgrind/memcheck.h>

#include <mbedtls/aes.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "algorithm/rijndael.h"
#include "platform/same_bytes.h"
#include "platform/sgx_tcrypto.h"
#include "security/aes_block.h"

namespace {

constexpr size_t kDataBytes = 64;

/* The secrets of one run, filled with distinct bytes and then made unknown
 * to memcheck. The IV and counter are public in the callers but derived
 * from key material in the key exchange, so the counter counts as secret. */
struct Secrets {
    uint8_t key[32];
    uint8_t data[kDataBytes];
    uint8_t out[kDataBytes];
    uint8_t iv[16];

    Secrets() {
        for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(0x11 * i + 3);
        for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(0x35 * i + 7);
        std::memset(out, 0, sizeof out);
        for (size_t i = 0; i < sizeof iv; ++i) iv[i] = static_cast<uint8_t>(0xF0 + i);
        VALGRIND_MAKE_MEM_UNDEFINED(key, sizeof key);
        VALGRIND_MAKE_MEM_UNDEFINED(data, sizeof data);
    }
};

bool mbedtls_cbc(int mode) {
    Secrets s;
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    const int set = mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&aes, s.key, 128)
                                                : mbedtls_aes_setkey_dec(&aes, s.key, 128);
    const int run = mbedtls_aes_crypt_cbc(&aes, mode, sizeof s.data, s.iv, s.data, s.out);
    mbedtls_aes_free(&aes);
    return set == 0 && run == 0;
}

bool mbedtls_cbc_encrypt() { return mbedtls_cbc(MBEDTLS_AES_ENCRYPT); }
bool mbedtls_cbc_decrypt() { return mbedtls_cbc(MBEDTLS_AES_DECRYPT); }

bool seal_gcm() {
    Secrets s;
    const uint8_t nonce[12] = {0};
    sgx_aes_gcm_128bit_tag_t tag;
    const sgx_aes_gcm_128bit_key_t* key = reinterpret_cast<const sgx_aes_gcm_128bit_key_t*>(s.key);
    return sgx_rijndael128GCM_encrypt(key, s.data, sizeof s.data, s.out, nonce, sizeof nonce,
                                      nullptr, 0, &tag) == SGX_SUCCESS;
}

bool tcrypto_ctr() {
    Secrets s;
    VALGRIND_MAKE_MEM_UNDEFINED(s.iv, sizeof s.iv);
    const sgx_aes_ctr_128bit_key_t* key = reinterpret_cast<const sgx_aes_ctr_128bit_key_t*>(s.key);
    return sgx_aes_ctr_encrypt(key, s.data, sizeof s.data, s.iv, 128, s.out) == SGX_SUCCESS;
}

bool helper_block() {
    Secrets s;
    aes_context ctx{};
    ctx.key_bits = 256;
    std::memcpy(ctx.key, s.key, sizeof ctx.key);
    if (aes_set_key(&ctx) != 14) return false;
    for (size_t b = 0; b < sizeof s.data; b += AES_BLOCK_SIZE) {
        aes_encrypt_block(&ctx, s.data + b, s.out + b);
        aes_decrypt_block(&ctx, s.out + b, s.data + b);
    }
    return true;
}

bool record_cipher() {
    Secrets s;
    rijndael_encrypt_buffer(s.data, s.key, sizeof s.data, 32, nullptr, RIJNDAEL_ECB);
    rijndael_decrypt_buffer(s.data, s.key, sizeof s.data, 32, nullptr, RIJNDAEL_ECB);
    return true;
}

/* The compare of check values and checksums, on two texts that differ in
 * their last byte. Its answer is public (the caller acts on it), so it is
 * made known before the program branches on it; the bytes are not. */
bool compare() {
    Secrets s;
    std::memcpy(s.out, s.data, sizeof s.out);
    s.out[kDataBytes - 1] ^= 1;
    bool same = same_bytes(s.data, s.out, kDataBytes);
    VALGRIND_MAKE_MEM_DEFINED(&same, sizeof same);
    return !same;
}

struct Path {
    const char* name;
    bool (*run)();
};

const Path kPaths[] = {
    {"mbedtls-cbc-encrypt", mbedtls_cbc_encrypt},
    {"mbedtls-cbc-decrypt", mbedtls_cbc_decrypt},
    {"seal-gcm", seal_gcm},
    {"tcrypto-ctr", tcrypto_ctr},
    {"helper-block", helper_block},
    {"record-cipher", record_cipher},
    {"compare", compare},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2) {
        for (const Path& path : kPaths) {
            if (argv[1] == std::string(path.name)) return path.run() ? 0 : 1;
        }
    }
    std::fprintf(stderr, "usage: secret_address_probe PATH, PATH one of:");
    for (const Path& path : kPaths) std::fprintf(stderr, " %s", path.name);
    std::fprintf(stderr, "\n");
    return 2;
}
