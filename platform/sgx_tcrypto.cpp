/*
 * Implements the platform's trusted crypto calls over mbed TLS: SHA-256, AES-CTR, AES-GCM, P-256
 * key pairs, ECDH and ECDSA, and RSA-OAEP public encryption. Stateful operations hand out heap
 * objects (ShaState, EccState, RsaKey) behind opaque handles, which the matching init/open/create
 * call makes and the close/free call destroys; the other calls cast the handle back and check only
 * that it is not null. P-256 numbers cross the boundary little-endian. Every randomised library
 * call draws from sgx_read_rand through random_source, so that file's seed and failure hooks reach
 * key generation, signing, ECDH and OAEP padding.
 */
#include "platform/sgx_tcrypto.h"

#include <mbedtls/aes.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/gcm.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <mutex>
#include <new>

#include "platform/buffer_overlap.h"
#include "platform/sgx_random.h"

namespace {

// Adapts sgx_read_rand to mbed TLS's generator callback, where 0 means success. A zero-length
// request returns 0 at once, because sgx_read_rand rejects a length of 0.
int random_source(void*, unsigned char* output, size_t length) {
    if (length == 0) return 0;
    return sgx_read_rand(output, length) == SGX_SUCCESS ? 0 : -1;
}

/* ---- SHA-256 ---------------------------------------------------------- */

struct ShaState {
    // Wrapped so that a handle is a single heap pointer, live from sgx_sha256_init until
    // sgx_sha256_close.
    mbedtls_sha256_context ctx;
};

/* ---- AES-CTR ---------------------------------------------------------- */

/* Adds one to the low `bits` bits of the big-endian block, wrapping within
 * them; the bits above are left alone. The carry runs through every counted
 * byte as arithmetic, never as a branch: the key exchange's counter blocks
 * are key material. */
void increment_counter(uint8_t ctr[16], uint32_t bits) {
    uint32_t carry = 1;
    for (int i = 15; i >= 0 && bits != 0; --i) {
        // Worked example with bits = 12, ctr[14] = 0xAF, ctr[15] = 0xFF. First ctr[15] uses width
        // 8, sum 0x100, so it becomes 0x00 with carry 1. Then ctr[14] uses width 4, mask 0x0F, sum
        // 0x10, so it becomes 0xA0 with carry 1. The loop stops there, so the carry is dropped:
        // the low 12 bits wrap to zero and the high nibble A stays.
        const uint32_t width = bits >= 8 ? 8 : bits;
        const uint32_t mask = (1u << width) - 1u;
        const uint32_t sum = (ctr[i] & mask) + carry;
        carry = sum >> width;
        ctr[i] = static_cast<uint8_t>((ctr[i] & ~mask) | (sum & mask));
        bits -= width;
    }
}

/* The byte count runs in 32 bits, a block at a time: after the last block of
 * a length above 2^32 - 16 it would carry past 2^32, back to the start of the
 * output, for ever. */
constexpr uint32_t kMaxCtrBytes = 0xFFFFFFF0u;

// Serves both directions: CTR XORs the same keystream, AES(counter) block by block, for encryption
// and decryption. The counter advances once for each block used, including a final partial block.
// So 20 bytes use two blocks and leave ctr two steps ahead, ready for a following call.
sgx_status_t aes_ctr(const sgx_aes_ctr_128bit_key_t* key, const uint8_t* src, uint32_t src_len,
                     uint8_t* ctr, uint32_t ctr_inc_bits, uint8_t* dst) {
    // A width of 0 would count nothing, and above 128 it would run past the 16-byte block.
    if (key == nullptr || ctr == nullptr || ctr_inc_bits == 0 || ctr_inc_bits > 128 ||
        src_len > kMaxCtrBytes) {
        return SGX_ERROR_INVALID_PARAMETER;
    }
    // A zero length allows null buffers: the loop never runs and ctr is left as it was.
    if (src_len != 0 && (src == nullptr || dst == nullptr)) return SGX_ERROR_INVALID_PARAMETER;
    /* In place, or apart: under a partial overlap, whichever buffer comes
     * first, the answer would rest on the order the bytes are worked in. */
    if (buffers_partly_overlap(src, dst, src_len)) return SGX_ERROR_INVALID_PARAMETER;
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    sgx_status_t status = SGX_SUCCESS;
    // When the key cannot be set, the loop is skipped but the cleanup below still runs.
    if (mbedtls_aes_setkey_enc(&aes, *key, 128) != 0) status = SGX_ERROR_UNEXPECTED;
    uint8_t stream[16];
    // With src_len at most 0xFFFFFFF0, done stops at src_len rounded up to 16 and never wraps. At
    // the limit, the last block starts at 0xFFFFFFE0 and done ends at 0xFFFFFFF0.
    for (uint32_t done = 0; status == SGX_SUCCESS && done < src_len; done += 16) {
        if (mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, ctr, stream) != 0) {
            status = SGX_ERROR_UNEXPECTED;
            break;
        }
        // A final short block uses only the first n keystream bytes; the rest are dropped.
        const uint32_t n = src_len - done < 16 ? src_len - done : 16;
        // In place works because each byte is read before the same index is written.
        for (uint32_t i = 0; i < n; ++i) dst[done + i] = src[done + i] ^ stream[i];
        increment_counter(ctr, ctr_inc_bits);
    }
    // The last keystream block is wiped, since with the output it gives back the input.
    mbedtls_platform_zeroize(stream, sizeof stream);
    mbedtls_aes_free(&aes);
    return status;
}

/* ---- P-256 ------------------------------------------------------------ */

struct EccState {
    // The group is loaded with the P-256 parameters once per context and shared by every call made
    // on that handle.
    mbedtls_ecp_group group;
};

// A null handle gives a null group, so callers fold the handle check into their group check.
mbedtls_ecp_group* group_of(sgx_ecc_state_handle_t handle) {
    return handle == nullptr ? nullptr : &static_cast<EccState*>(handle)->group;
}

/* The platform's signature halves are eight 32-bit words, least significant
 * word first. */
void words_to_bytes_le(const uint32_t words[8], uint8_t bytes[32]) {
    // Word i fills bytes 4i to 4i+3, low byte first, so the 32 bytes are the same number
    // little-endian: words[0] = 0x04030201 gives bytes 01 02 03 04.
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
}

// Inverse of words_to_bytes_le.
void bytes_le_to_words(const uint8_t bytes[32], uint32_t words[8]) {
    for (int i = 0; i < 8; ++i) {
        words[i] = uint32_t{bytes[4 * i]} | uint32_t{bytes[4 * i + 1]} << 8 |
                   uint32_t{bytes[4 * i + 2]} << 16 | uint32_t{bytes[4 * i + 3]} << 24;
    }
}

// Builds the affine point (gx, gy, Z = 1) from little-endian coordinates, then has the library
// check that it lies on the curve. Callers treat any nonzero result as a bad argument.
int load_public(const mbedtls_ecp_group* group, const sgx_ec256_public_t* key,
                mbedtls_ecp_point* point) {
    int ret = mbedtls_mpi_read_binary_le(&point->X, key->gx, sizeof key->gx);
    if (ret == 0) ret = mbedtls_mpi_read_binary_le(&point->Y, key->gy, sizeof key->gy);
    if (ret == 0) ret = mbedtls_mpi_lset(&point->Z, 1);
    if (ret == 0) ret = mbedtls_ecp_check_pubkey(group, point);
    return ret;
}

/* ---- RSA -------------------------------------------------------------- */

struct RsaKey {
    mbedtls_rsa_context ctx;
    // Serialises sgx_rsa_pub_encrypt_sha256 calls that share one key.
    std::mutex mutex; /* the library updates cached values inside ctx on use */
};

}  // namespace

// The 0 passed to starts selects SHA-256, not SHA-224. *handle is written only on success, and a
// failed start frees the state it made.
sgx_status_t sgx_sha256_init(sgx_sha_state_handle_t* handle) {
    if (handle == nullptr) return SGX_ERROR_INVALID_PARAMETER;
    auto* state = new (std::nothrow) ShaState;
    if (state == nullptr) return SGX_ERROR_OUT_OF_MEMORY;
    mbedtls_sha256_init(&state->ctx);
    if (mbedtls_sha256_starts_ret(&state->ctx, 0) != 0) {
        mbedtls_sha256_free(&state->ctx);
        delete state;
        return SGX_ERROR_UNEXPECTED;
    }
    *handle = state;
    return SGX_SUCCESS;
}

sgx_status_t sgx_sha256_update(const uint8_t* src, uint32_t src_len, sgx_sha_state_handle_t handle) {
    // A null src is rejected even when src_len is 0.
    if (src == nullptr || handle == nullptr) return SGX_ERROR_INVALID_PARAMETER;
    auto* state = static_cast<ShaState*>(handle);
    return mbedtls_sha256_update_ret(&state->ctx, src, src_len) == 0 ? SGX_SUCCESS
                                                                      : SGX_ERROR_UNEXPECTED;
}

// Finishing does not free the state; the handle still needs sgx_sha256_close.
sgx_status_t sgx_sha256_get_hash(sgx_sha_state_handle_t handle, sgx_sha256_hash_t* hash) {
    if (handle == nullptr || hash == nullptr) return SGX_ERROR_INVALID_PARAMETER;
    auto* state = static_cast<ShaState*>(handle);
    return mbedtls_sha256_finish_ret(&state->ctx, *hash) == 0 ? SGX_SUCCESS : SGX_ERROR_UNEXPECTED;
}

// After this call the handle is dangling and must not be passed again.
sgx_status_t sgx_sha256_close(sgx_sha_state_handle_t handle) {
    if (handle == nullptr) return SGX_ERROR_INVALID_PARAMETER;
    auto* state = static_cast<ShaState*>(handle);
    mbedtls_sha256_free(&state->ctx);
    delete state;
    return SGX_SUCCESS;
}

// One-shot hash with no handle; the final 0 again selects SHA-256.
sgx_status_t sgx_sha256_msg(const uint8_t* src, uint32_t src_len, sgx_sha256_hash_t* hash) {
    if (src == nullptr || hash == nullptr) return SGX_ERROR_INVALID_PARAMETER;
    return mbedtls_sha256_ret(src, src_len, *hash, 0) == 0 ? SGX_SUCCESS : SGX_ERROR_UNEXPECTED;
}

// Same routine as decryption: in CTR mode the two are identical.
sgx_status_t sgx_aes_ctr_encrypt(const sgx_aes_ctr_128bit_key_t* key, const uint8_t* src,
                                 uint32_t src_len, uint8_t* ctr, uint32_t ctr_inc_bits,
                                 uint8_t* dst) {
    return aes_ctr(key, src, src_len, ctr, ctr_inc_bits, dst);
}

sgx_status_t sgx_aes_ctr_decrypt(const sgx_aes_ctr_128bit_key_t* key, const uint8_t* src,
                                 uint32_t src_len, uint8_t* ctr, uint32_t ctr_inc_bits,
                                 uint8_t* dst) {
    return aes_ctr(key, src, src_len, ctr, ctr_inc_bits, dst);
}

sgx_status_t sgx_rijndael128GCM_encrypt(const sgx_aes_gcm_128bit_key_t* key, const uint8_t* src,
                                        uint32_t src_len, uint8_t* dst, const uint8_t* iv,
                                        uint32_t iv_len, const uint8_t* aad, uint32_t aad_len,
                                        sgx_aes_gcm_128bit_tag_t* out_mac) {
    // Any nonzero IV length is accepted. Null src, dst or aad are allowed only with a matching
    // length of 0.
    if (key == nullptr || iv == nullptr || iv_len == 0 || out_mac == nullptr ||
        (src_len != 0 && (src == nullptr || dst == nullptr)) || (aad_len != 0 && aad == nullptr)) {
        return SGX_ERROR_INVALID_PARAMETER;
    }
    // A fresh context for each call, keyed and freed here, so calls share no state.
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    int ret = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, *key, 128);
    if (ret == 0) {
        // Writes ciphertext to dst and a full 16-byte tag to out_mac.
        ret = mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, src_len, iv, iv_len, aad,
                                        aad_len, src, dst, SGX_AESGCM_MAC_SIZE, *out_mac);
    }
    mbedtls_gcm_free(&gcm);
    return ret == 0 ? SGX_SUCCESS : SGX_ERROR_UNEXPECTED;
}

sgx_status_t sgx_rijndael128GCM_decrypt(const sgx_aes_gcm_128bit_key_t* key, const uint8_t* src,
                                        uint32_t src_len, uint8_t* dst, const uint8_t* iv,
                                        uint32_t iv_len, const uint8_t* aad, uint32_t aad_len,
                                        const sgx_aes_gcm_128bit_tag_t* in_mac) {
    if (key == nullptr || iv == nullptr || iv_len == 0 || in_mac == nullptr ||
        (src_len != 0 && (src == nullptr || dst == nullptr)) || (aad_len != 0 && aad == nullptr)) {
        return SGX_ERROR_INVALID_PARAMETER;
    }
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    int ret = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, *key, 128);
    if (ret == 0) {
        // The tag is checked against the 16 bytes of *in_mac.
        ret = mbedtls_gcm_auth_decrypt(&gcm, src_len, iv, iv_len, aad, aad_len, *in_mac,
                                       SGX_AESGCM_MAC_SIZE, src, dst);
    }
    mbedtls_gcm_free(&gcm);
    // Only a tag mismatch maps to SGX_ERROR_MAC_MISMATCH; any other library error becomes
    // SGX_ERROR_UNEXPECTED.
    if (ret == MBEDTLS_ERR_GCM_AUTH_FAILED) return SGX_ERROR_MAC_MISMATCH;
    return ret == 0 ? SGX_SUCCESS : SGX_ERROR_UNEXPECTED;
}

sgx_status_t sgx_ecc256_open_context(sgx_ecc_state_handle_t* handle) {
    if (handle == nullptr) return SGX_ERROR_INVALID_PARAMETER;
    auto* state = new (std::nothrow) EccState;
    if (state == nullptr) return SGX_ERROR_OUT_OF_MEMORY;
    mbedtls_ecp_group_init(&state->group);
    // Each context is fixed to secp256r1 (P-256); a failed load frees it and leaves *handle
    // unwritten.
    if (mbedtls_ecp_group_load(&state->group, MBEDTLS_ECP_DP_SECP256R1) != 0) {
        mbedtls_ecp_group_free(&state->group);
        delete state;
        return SGX_ERROR_UNEXPECTED;
    }
    *handle = state;
    return SGX_SUCCESS;
}

sgx_status_t sgx_ecc256_close_context(sgx_ecc_state_handle_t handle) {
    if (handle == nullptr) return SGX_ERROR_INVALID_PARAMETER;
    auto* state = static_cast<EccState*>(handle);
    mbedtls_ecp_group_free(&state->group);
    delete state;
    return SGX_SUCCESS;
}

// The private scalar goes little-endian into r, and the public point's X and Y into gx and gy.
// Each is padded to 32 bytes by the little-endian writer.
sgx_status_t sgx_ecc256_create_key_pair(sgx_ec256_private_t* private_key,
                                        sgx_ec256_public_t* public_key,
                                        sgx_ecc_state_handle_t handle) {
    mbedtls_ecp_group* group = group_of(handle);
    if (group == nullptr || private_key == nullptr || public_key == nullptr) {
        return SGX_ERROR_INVALID_PARAMETER;
    }
    mbedtls_mpi d;
    mbedtls_ecp_point q;
    mbedtls_mpi_init(&d);
    mbedtls_ecp_point_init(&q);
    int ret = mbedtls_ecp_gen_keypair(group, &d, &q, random_source, nullptr);
    if (ret == 0) ret = mbedtls_mpi_write_binary_le(&d, private_key->r, sizeof private_key->r);
    if (ret == 0) ret = mbedtls_mpi_write_binary_le(&q.X, public_key->gx, sizeof public_key->gx);
    if (ret == 0) ret = mbedtls_mpi_write_binary_le(&q.Y, public_key->gy, sizeof public_key->gy);
    mbedtls_mpi_free(&d);
    mbedtls_ecp_point_free(&q);
    return ret == 0 ? SGX_SUCCESS : SGX_ERROR_UNEXPECTED;
}

// A peer point off the curve, or a private scalar the library rejects as out of range, is the
// caller's fault and gives SGX_ERROR_INVALID_PARAMETER. Only a failure of the computation itself
// gives SGX_ERROR_UNEXPECTED. The shared value written is the scalar z that
// mbedtls_ecdh_compute_shared returns, little-endian.
sgx_status_t sgx_ecc256_compute_shared_dhkey(const sgx_ec256_private_t* private_key,
                                             const sgx_ec256_public_t* peer_public_key,
                                             sgx_ec256_dh_shared_t* shared_key,
                                             sgx_ecc_state_handle_t handle) {
    mbedtls_ecp_group* group = group_of(handle);
    if (group == nullptr || private_key == nullptr || peer_public_key == nullptr ||
        shared_key == nullptr) {
        return SGX_ERROR_INVALID_PARAMETER;
    }
    mbedtls_mpi d, z;
    mbedtls_ecp_point q;
    mbedtls_mpi_init(&d);
    mbedtls_mpi_init(&z);
    mbedtls_ecp_point_init(&q);
    sgx_status_t status = SGX_SUCCESS;
    if (load_public(group, peer_public_key, &q) != 0 ||
        mbedtls_mpi_read_binary_le(&d, private_key->r, sizeof private_key->r) != 0 ||
        mbedtls_ecp_check_privkey(group, &d) != 0) {
        status = SGX_ERROR_INVALID_PARAMETER;
    } else if (mbedtls_ecdh_compute_shared(group, &z, &q, &d, random_source, nullptr) != 0 ||
               mbedtls_mpi_write_binary_le(&z, shared_key->s, sizeof shared_key->s) != 0) {
        status = SGX_ERROR_UNEXPECTED;
    }
    mbedtls_mpi_free(&d);
    mbedtls_mpi_free(&z);
    mbedtls_ecp_point_free(&q);
    return status;
}

// Hashes the data with SHA-256 itself and signs the digest; empty data is rejected. Each signature
// draws its per-signature randomness from random_source, so signatures differ between calls except
// under the same seed.
sgx_status_t sgx_ecdsa_sign(const uint8_t* data, uint32_t data_size,
                            const sgx_ec256_private_t* private_key,
                            sgx_ec256_signature_t* signature, sgx_ecc_state_handle_t handle) {
    mbedtls_ecp_group* group = group_of(handle);
    if (group == nullptr || data == nullptr || data_size == 0 || private_key == nullptr ||
        signature == nullptr) {
        return SGX_ERROR_INVALID_PARAMETER;
    }
    uint8_t hash[32];
    uint8_t half[32];
    mbedtls_mpi d, r, s;
    mbedtls_mpi_init(&d);
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    int ret = mbedtls_sha256_ret(data, data_size, hash, 0);
    if (ret == 0) ret = mbedtls_mpi_read_binary_le(&d, private_key->r, sizeof private_key->r);
    if (ret == 0) ret = mbedtls_ecdsa_sign(group, &r, &s, &d, hash, sizeof hash, random_source, nullptr);
    // The half buffer is reused: r goes to signature->x, then s to signature->y.
    if (ret == 0) ret = mbedtls_mpi_write_binary_le(&r, half, sizeof half);
    if (ret == 0) bytes_le_to_words(half, signature->x);
    if (ret == 0) ret = mbedtls_mpi_write_binary_le(&s, half, sizeof half);
    if (ret == 0) bytes_le_to_words(half, signature->y);
    mbedtls_mpi_free(&d);
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
    return ret == 0 ? SGX_SUCCESS : SGX_ERROR_UNEXPECTED;
}

sgx_status_t sgx_ecdsa_verify(const uint8_t* data, uint32_t data_size,
                              const sgx_ec256_public_t* public_key,
                              const sgx_ec256_signature_t* signature, uint8_t* result,
                              sgx_ecc_state_handle_t handle) {
    // Three outcomes. A key off the curve gives SGX_ERROR_INVALID_PARAMETER with *result
    // untouched. A failure reading r or s, or hashing, gives SGX_ERROR_UNEXPECTED. Otherwise the
    // call succeeds and *result holds the verdict.
    mbedtls_ecp_group* group = group_of(handle);
    if (group == nullptr || data == nullptr || data_size == 0 || public_key == nullptr ||
        signature == nullptr || result == nullptr) {
        return SGX_ERROR_INVALID_PARAMETER;
    }
    uint8_t hash[32];
    uint8_t half[32];
    mbedtls_ecp_point q;
    mbedtls_mpi r, s;
    mbedtls_ecp_point_init(&q);
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    sgx_status_t status = SGX_SUCCESS;
    if (load_public(group, public_key, &q) != 0) {
        status = SGX_ERROR_INVALID_PARAMETER;
    } else {
        words_to_bytes_le(signature->x, half);
        int ret = mbedtls_mpi_read_binary_le(&r, half, sizeof half);
        words_to_bytes_le(signature->y, half);
        if (ret == 0) ret = mbedtls_mpi_read_binary_le(&s, half, sizeof half);
        if (ret == 0) ret = mbedtls_sha256_ret(data, data_size, hash, 0);
        if (ret != 0) {
            status = SGX_ERROR_UNEXPECTED;
        } else {
            // Any verify failure, including r or s out of range, counts as an invalid signature,
            // not as an error.
            ret = mbedtls_ecdsa_verify(group, hash, sizeof hash, &q, &r, &s);
            *result = ret == 0 ? SGX_EC_VALID : SGX_EC_INVALID_SIGNATURE;
        }
    }
    mbedtls_ecp_point_free(&q);
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
    return status;
}

// The key is set up for OAEP with SHA-256. Only N and E are imported, and complete fills in the
// other public fields before the key is checked. *new_pub_key is written only when every step
// passes.
sgx_status_t sgx_create_rsa_pub1_key(int mod_size, int exp_size, const unsigned char* le_n,
                                     const unsigned char* le_e, void** new_pub_key) {
    if (mod_size <= 0 || exp_size <= 0 || le_n == nullptr || le_e == nullptr ||
        new_pub_key == nullptr) {
        return SGX_ERROR_INVALID_PARAMETER;
    }
    auto* key = new (std::nothrow) RsaKey;
    if (key == nullptr) return SGX_ERROR_OUT_OF_MEMORY;
    mbedtls_rsa_init(&key->ctx, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
    mbedtls_mpi n, e;
    mbedtls_mpi_init(&n);
    mbedtls_mpi_init(&e);
    // Exactly mod_size and exp_size bytes are read, little-endian, from the caller's buffers.
    int ret = mbedtls_mpi_read_binary_le(&n, le_n, static_cast<size_t>(mod_size));
    if (ret == 0) ret = mbedtls_mpi_read_binary_le(&e, le_e, static_cast<size_t>(exp_size));
    if (ret == 0) ret = mbedtls_rsa_import(&key->ctx, &n, nullptr, nullptr, nullptr, &e);
    if (ret == 0) ret = mbedtls_rsa_complete(&key->ctx);
    if (ret == 0) ret = mbedtls_rsa_check_pubkey(&key->ctx);
    /* A modulus with leading zero bytes would make the ciphertext shorter
     * than the size the caller was promised. */
    if (ret == 0 && mbedtls_rsa_get_len(&key->ctx) != static_cast<size_t>(mod_size)) ret = -1;
    mbedtls_mpi_free(&n);
    mbedtls_mpi_free(&e);
    if (ret != 0) {
        mbedtls_rsa_free(&key->ctx);
        delete key;
        return SGX_ERROR_UNEXPECTED;
    }
    *new_pub_key = key;
    return SGX_SUCCESS;
}

sgx_status_t sgx_rsa_pub_encrypt_sha256(const void* rsa_key, unsigned char* out_data,
                                        size_t* out_len, const unsigned char* in_data,
                                        size_t in_len) {
    if (rsa_key == nullptr || out_len == nullptr) return SGX_ERROR_INVALID_PARAMETER;
    // The const is cast away because encryption takes the mutex and lets the library update the
    // context.
    auto* key = static_cast<RsaKey*>(const_cast<void*>(rsa_key));
    const size_t modulus = mbedtls_rsa_get_len(&key->ctx);
    // A null output makes this a size query: *out_len gets the modulus length and no input is
    // checked.
    if (out_data == nullptr) {
        *out_len = modulus;
        return SGX_SUCCESS;
    }
    if (*out_len < modulus || (in_len != 0 && in_data == nullptr)) {
        return SGX_ERROR_INVALID_PARAMETER;
    }
    // Serialises encryptions that share this key.
    std::lock_guard<std::mutex> lock(key->mutex);
    // OAEP with an empty label. Input longer than the modulus allows fails in the library and
    // comes back as SGX_ERROR_UNEXPECTED. With a 256-byte modulus and SHA-256, at most 256 - 2*32
    // - 2 = 190 bytes fit.
    const int ret = mbedtls_rsa_rsaes_oaep_encrypt(&key->ctx, random_source, nullptr,
                                                   MBEDTLS_RSA_PUBLIC, nullptr, 0, in_len,
                                                   in_data, out_data);
    if (ret != 0) return SGX_ERROR_UNEXPECTED;
    *out_len = modulus;
    return SGX_SUCCESS;
}

// The key type and sizes are ignored; the handle must come from sgx_create_rsa_pub1_key.
sgx_status_t sgx_free_rsa_key(void* rsa_key, sgx_rsa_key_type_t, int, int) {
    if (rsa_key == nullptr) return SGX_ERROR_INVALID_PARAMETER;
    auto* key = static_cast<RsaKey*>(rsa_key);
    mbedtls_rsa_free(&key->ctx);
    delete key;
    return SGX_SUCCESS;
}
