/*
 * Gives the security layer byte-array crypto on top of the platform's trusted crypto calls. It
 * covers SHA-256 and HMAC over lists of pieces, the SP 800-108 counter KDF built on that HMAC,
 * AES-CTR through the platform and AES-CBC on the layer's own block cipher. It also covers P-256
 * key pairs, key agreement and ECDSA, RSA-OAEP public-key encryption and sealed blobs. Callers
 * pass big-endian keys and signatures; each elliptic-curve function converts them to the
 * platform's little-endian structures with reverse_copy or the word helpers and back. Most
 * functions answer 1 on success and 0 on failure, and private keys, schedules and HMAC blocks are
 * wiped before return.
 */
#include "security/crypto_helpers.h"

#include <cstdlib>
#include <cstring>

#include "platform/secure_wipe.h"
#include "platform/sgx_random.h"
#include "platform/sgx_tcrypto.h"
#include "platform/sgx_tseal.h"
#include "security/aes_block.h"

namespace {

// The HMAC inner and outer pad bytes, XORed into every byte of the 64-byte key block.
constexpr uint8_t kInnerPad = 0x36;
constexpr uint8_t kOuterPad = 0x5C;
/* Longest input rsa_oaep_encrypt copies aside when it overlaps the output:
 * more than any modulus it can encrypt for. */
constexpr uint32_t kMaxOverlappingRsaInput = 512;

// A piece counts only with both an address and a length; a null pointer or a zero length is
// skipped, never read.
bool usable(const uint8_t* piece, uint32_t length) { return piece != nullptr && length != 0; }

/* SHA-256 of an optional prefix followed by the pieces. */
bool sha256_of(const uint8_t* prefix, uint32_t prefix_length, const uint8_t* const* pieces,
               const uint32_t* lengths, uint32_t count, uint8_t digest[32]) {
    // With no pieces, pieces and lengths may be null; the digest is then that of the prefix alone,
    // or of the empty message.
    if (digest == nullptr || (count != 0 && (pieces == nullptr || lengths == nullptr))) return false;
    sgx_sha_state_handle_t state = nullptr;
    if (sgx_sha256_init(&state) != SGX_SUCCESS) return false;
    bool ok = !usable(prefix, prefix_length) ||
              sgx_sha256_update(prefix, prefix_length, state) == SGX_SUCCESS;
    for (uint32_t i = 0; ok && i < count; ++i) {
        if (usable(pieces[i], lengths[i])) {
            ok = sgx_sha256_update(pieces[i], lengths[i], state) == SGX_SUCCESS;
        }
    }
    // The digest is written only here, after every update, so digest may also be one of the
    // pieces; the outer HMAC hash depends on this.
    ok = ok && sgx_sha256_get_hash(state, reinterpret_cast<sgx_sha256_hash_t*>(digest)) == SGX_SUCCESS;
    // Closed whether or not a step failed, so a failed update leaves no open handle.
    sgx_sha256_close(state);
    return ok;
}

void put_be32(uint32_t v, uint8_t out[4]) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

/* A signature half: big-endian bytes <-> the platform's little-endian words. */
void be_to_words(const uint8_t be[32], uint32_t words[8]) {
    for (int i = 0; i < 8; ++i) {
        // Word 0 comes from the last four bytes, so words run least significant first while each
        // word is read big-endian: a half ending 00 00 00 01 gives words[0] = 1.
        const uint8_t* p = be + 28 - 4 * i;
        words[i] = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    }
}

void words_to_be(const uint32_t words[8], uint8_t be[32]) {
    // The exact inverse of be_to_words: words[7] lands at bytes 0 to 3.
    for (int i = 0; i < 8; ++i) put_be32(words[i], be + 28 - 4 * i);
}

bool ranges_overlap(const void* a, uint64_t a_length, const void* b, uint64_t b_length) {
    const uintptr_t x = reinterpret_cast<uintptr_t>(a);
    const uintptr_t y = reinterpret_cast<uintptr_t>(b);
    // Half-open ranges overlap when each starts before the other ends; an empty range overlaps
    // nothing, and [x, x+4) and [x+4, x+8) do not overlap.
    return a_length != 0 && b_length != 0 && x < y + b_length && y < x + a_length;
}

bool valid_aes_key_length(uint32_t key_length) {
    return key_length == 16 || key_length == 24 || key_length == 32;
}

/* CBC over the own AES, both directions. Only whole multiples of the key
 * length go through the cipher; the bytes behind the processed blocks are
 * copied as they stand (in place they simply stay). */
int cbc_crypt(bool decrypt, const uint8_t* key, uint32_t key_length, uint8_t iv[16],
              const uint8_t* source, uint32_t length, uint8_t* destination,
              uint32_t destination_capacity, uint32_t* processed_length) {
    if (!valid_aes_key_length(key_length) || key == nullptr) return 0;
    if (destination_capacity < length) return 0;
    if (length != 0 && (source == nullptr || destination == nullptr)) return 0;
    // With a 16-byte key and 40 bytes of input, 40 - 8 = 32 bytes make 2 blocks, and the last 8
    // bytes are copied after the loop.
    const uint32_t blocks = (length - length % key_length) / AES_BLOCK_SIZE;
    // The IV is needed only when at least one block is processed; a shorter input runs without
    // one.
    if (blocks != 0 && iv == nullptr) return 0;
    aes_context ctx;
    ctx.key_bits = key_length * 8;
    std::memcpy(ctx.key, key, key_length);
    // Both schedules are built, since the same context serves either direction.
    aes_set_key(&ctx);

    uint8_t chain[AES_BLOCK_SIZE];
    uint8_t block[AES_BLOCK_SIZE];
    uint8_t cipher[AES_BLOCK_SIZE];
    if (blocks != 0) std::memcpy(chain, iv, AES_BLOCK_SIZE);
    for (uint32_t at = 0; at < blocks * AES_BLOCK_SIZE; at += AES_BLOCK_SIZE) {
        if (decrypt) {
            /* Saved first: in place, the plaintext overwrites it. */
            std::memcpy(cipher, source + at, AES_BLOCK_SIZE);
            aes_decrypt_block(&ctx, cipher, block);
            for (uint32_t i = 0; i < AES_BLOCK_SIZE; ++i) destination[at + i] = block[i] ^ chain[i];
        } else {
            for (uint32_t i = 0; i < AES_BLOCK_SIZE; ++i) block[i] = source[at + i] ^ chain[i];
            // Encryption writes straight to the destination, and the ciphertext is read back as
            // the next chain value, which also holds when source and destination are one buffer.
            aes_encrypt_block(&ctx, block, destination + at);
            std::memcpy(cipher, destination + at, AES_BLOCK_SIZE);
        }
        std::memcpy(chain, cipher, AES_BLOCK_SIZE);
    }
    // The last ciphertext block goes back into iv so a following call continues the same chain;
    // with no blocks iv is left untouched.
    if (blocks != 0) std::memcpy(iv, chain, AES_BLOCK_SIZE);
    const uint32_t tail = blocks * AES_BLOCK_SIZE;
    if (source != destination && length > tail) {
        std::memmove(destination + tail, source + tail, length - tail);
    }
    // The reported length is the whole input, the copied tail included.
    if (processed_length != nullptr) *processed_length = length;
    // The context holds the key and both schedules.
    secure_wipe(&ctx, sizeof ctx);
    secure_wipe(block, sizeof block);
    return 1;
}

}  // namespace

void reverse_copy(void* destination, const void* source, uint64_t count) {
    if (count == 0 || destination == nullptr || source == nullptr) return;
    uint8_t* d = static_cast<uint8_t*>(destination);
    // Copied first and then reversed in place, so source and destination may be the same buffer or
    // overlap; ecc256_derive_key reverses its shared secret this way.
    std::memmove(d, source, count);
    // j starts at count - 1, which cannot wrap because count is non-zero here; for a count of 1
    // the loop does not run.
    for (uint64_t i = 0, j = count - 1; i < j; ++i, --j) {
        const uint8_t t = d[i];
        d[i] = d[j];
        d[j] = t;
    }
}

int generate_random(uint8_t* buffer, uint32_t length) {
    // A null buffer or a zero length answers 0, since the random reader rejects both.
    return sgx_read_rand(buffer, length) == SGX_SUCCESS ? 1 : 0;
}

int sha256_hash(const uint8_t* data, uint32_t length, uint8_t digest[SHA256_DIGEST_SIZE]) {
    // The addresses of the two parameters serve as one-element arrays.
    return sha256_hash_pieces(&data, &length, 1, digest);
}

int sha256_hash_pieces(const uint8_t* const* pieces, const uint32_t* lengths, uint32_t count,
                       uint8_t digest[SHA256_DIGEST_SIZE]) {
    return sha256_of(nullptr, 0, pieces, lengths, count, digest) ? 1 : 0;
}

int hmac_sha256(const uint8_t* key, uint32_t key_length, const uint8_t* data, uint32_t length,
                uint8_t mac[SHA256_DIGEST_SIZE]) {
    return hmac_sha256_pieces(key, key_length, &data, &length, 1, mac);
}

int hmac_sha256_pieces(const uint8_t* key, uint32_t key_length, const uint8_t* const* pieces,
                       const uint32_t* lengths, uint32_t count, uint8_t mac[SHA256_DIGEST_SIZE]) {
    if (mac == nullptr || (key_length != 0 && key == nullptr)) return 0;
    uint8_t block[HMAC_SHA256_BLOCK_SIZE] = {0};
    bool ok = true;
    // A key longer than the 64-byte block is replaced by its SHA-256 digest and zero-padded; a
    // shorter key is zero-padded as it is; an empty key leaves the block all zero.
    if (key_length > HMAC_SHA256_BLOCK_SIZE) {
        ok = sgx_sha256_msg(key, key_length, reinterpret_cast<sgx_sha256_hash_t*>(block)) ==
             SGX_SUCCESS;
    } else if (key_length != 0) {
        std::memcpy(block, key, key_length);
    }
    for (uint8_t& b : block) b ^= kInnerPad;
    ok = ok && sha256_of(block, sizeof block, pieces, lengths, count, mac);
    // XORing with ipad ^ opad turns the inner-pad block into the outer-pad block without keeping a
    // second copy of the key.
    for (uint8_t& b : block) b ^= kInnerPad ^ kOuterPad;
    const uint8_t* inner = mac;
    const uint32_t inner_length = SHA256_DIGEST_SIZE;
    // The outer hash reads the inner digest from mac and writes its own result back into mac.
    ok = ok && sha256_of(block, sizeof block, &inner, &inner_length, 1, mac);
    secure_wipe(block, sizeof block);
    return ok ? 1 : 0;
}

int kdf_hmac_sha256(const uint8_t* key, uint32_t key_length, const char* label,
                    const uint8_t* context, uint32_t context_length, uint8_t* output,
                    uint32_t output_length) {
    // Zero bytes asked for succeed at once, even with a null output.
    if (output_length == 0) return 1;
    if (output == nullptr) return 0;
    uint8_t counter[4];
    uint8_t bits[4];
    // L counts bits: 40 bytes give 320, stored as 00 00 01 40.
    put_be32(output_length * 8u, bits); /* L as a u32 */
    static const uint8_t kLabelEnd = 0x00;
    // Each round hashes counter, label, a 0x00 byte, context and L in that order, the counter-mode
    // input of SP 800-108; a null label or context adds no bytes.
    const uint8_t* pieces[5] = {counter, reinterpret_cast<const uint8_t*>(label), &kLabelEnd,
                                context, bits};
    uint32_t lengths[5] = {4, label != nullptr ? static_cast<uint32_t>(std::strlen(label)) : 0, 1,
                           context != nullptr ? context_length : 0, 4};
    uint8_t block[SHA256_DIGEST_SIZE];
    uint32_t done = 0;
    // The counter starts at 1: 40 bytes take two rounds, the first giving 32 bytes and the second
    // the remaining 8.
    for (uint32_t i = 1; done < output_length; ++i) {
        put_be32(i, counter);
        // On a failed round, output may already hold the bytes of earlier rounds; only the scratch
        // block is wiped.
        if (!hmac_sha256_pieces(key, key_length, pieces, lengths, 5, block)) {
            secure_wipe(block, sizeof block);
            return 0;
        }
        const uint32_t n = output_length - done < SHA256_DIGEST_SIZE ? output_length - done
                                                                     : SHA256_DIGEST_SIZE;
        std::memcpy(output + done, block, n);
        done += n;
    }
    secure_wipe(block, sizeof block);
    return 1;
}

int aes128_ctr_encrypt(const uint8_t key[16], uint8_t counter[16], const uint8_t* source,
                       uint8_t* destination, uint32_t length) {
    // 128 counter bits: the whole 16-byte counter block is incremented as one number.
    return sgx_aes_ctr_encrypt(reinterpret_cast<const sgx_aes_ctr_128bit_key_t*>(key), source,
                               length, counter, 128, destination) == SGX_SUCCESS ? 1 : 0;
}

int aes128_ctr_decrypt(const uint8_t key[16], uint8_t counter[16], const uint8_t* source,
                       uint8_t* destination, uint32_t length) {
    return sgx_aes_ctr_decrypt(reinterpret_cast<const sgx_aes_ctr_128bit_key_t*>(key), source,
                               length, counter, 128, destination) == SGX_SUCCESS ? 1 : 0;
}

int aes_cbc_encrypt(const uint8_t* key, uint32_t key_length, uint8_t iv[16], const uint8_t* source,
                    uint32_t length, uint8_t* destination, uint32_t destination_capacity,
                    uint32_t* processed_length) {
    return cbc_crypt(false, key, key_length, iv, source, length, destination, destination_capacity,
                     processed_length);
}

int aes_cbc_decrypt(const uint8_t* key, uint32_t key_length, uint8_t iv[16], const uint8_t* source,
                    uint32_t length, uint8_t* destination, uint32_t destination_capacity,
                    uint32_t* processed_length) {
    return cbc_crypt(true, key, key_length, iv, source, length, destination, destination_capacity,
                     processed_length);
}

int ecc256_create_key_pair(uint8_t private_key[32], uint32_t* private_length,
                           uint8_t public_key[64], uint32_t* public_length) {
    // Either length may be null; if given, it must already hold the expected size, and it is set
    // again on success.
    if ((private_length != nullptr && *private_length != P256_PRIVATE_KEY_SIZE) ||
        (public_length != nullptr && *public_length != P256_PUBLIC_KEY_SIZE) ||
        private_key == nullptr || public_key == nullptr) {
        return 0;
    }
    sgx_ecc_state_handle_t ecc = nullptr;
    if (sgx_ecc256_open_context(&ecc) != SGX_SUCCESS) return 0;
    sgx_ec256_private_t le_private;
    sgx_ec256_public_t le_public;
    const bool ok = sgx_ecc256_create_key_pair(&le_private, &le_public, ecc) == SGX_SUCCESS;
    sgx_ecc256_close_context(ecc);
    if (ok) {
        // The platform keeps keys little-endian; callers get a big-endian private key and a public
        // key of X followed by Y.
        reverse_copy(private_key, le_private.r, 32);
        reverse_copy(public_key, le_public.gx, 32);
        reverse_copy(public_key + 32, le_public.gy, 32);
        if (private_length != nullptr) *private_length = P256_PRIVATE_KEY_SIZE;
        if (public_length != nullptr) *public_length = P256_PUBLIC_KEY_SIZE;
    }
    // The platform-order private key is wiped whether or not creation succeeded.
    secure_wipe(&le_private, sizeof le_private);
    return ok ? 1 : 0;
}

int ecc256_derive_key(const uint8_t* private_key, uint32_t private_length,
                      const uint8_t* peer_public_key, uint32_t peer_length, const uint8_t* hmac_key,
                      uint32_t hmac_key_length, uint8_t* output, uint32_t output_length) {
    // output_length must equal private_length, 32 bytes, the size of the HMAC-SHA256 result
    // written to output.
    if (private_length != P256_PRIVATE_KEY_SIZE || peer_length != P256_PUBLIC_KEY_SIZE ||
        output_length != private_length || private_key == nullptr || peer_public_key == nullptr ||
        output == nullptr) {
        return 0;
    }
    sgx_ec256_private_t le_private;
    sgx_ec256_public_t le_peer;
    sgx_ec256_dh_shared_t shared;
    reverse_copy(le_private.r, private_key, 32);
    reverse_copy(le_peer.gx, peer_public_key, 32);
    reverse_copy(le_peer.gy, peer_public_key + 32, 32);
    sgx_ecc_state_handle_t ecc = nullptr;
    bool ok = sgx_ecc256_open_context(&ecc) == SGX_SUCCESS;
    if (ok) {
        ok = sgx_ecc256_compute_shared_dhkey(&le_private, &le_peer, &shared, ecc) == SGX_SUCCESS;
        sgx_ecc256_close_context(ecc);
    }
    if (ok) {
        // In place works because reverse_copy moves before it swaps.
        reverse_copy(shared.s, shared.s, 32); /* big-endian for the HMAC */
        // The derived key is HMAC-SHA256 of the big-endian shared secret, keyed with hmac_key.
        ok = hmac_sha256(hmac_key, hmac_key_length, shared.s, 32, output) == 1;
    }
    secure_wipe(&le_private, sizeof le_private);
    secure_wipe(&shared, sizeof shared);
    return ok ? 1 : 0;
}

int ecdsa256_sign(const uint8_t private_key[32], const uint8_t* data, uint32_t length,
                  uint8_t signature[64]) {
    if (private_key == nullptr || signature == nullptr) return 0;
    sgx_ec256_private_t le_private;
    sgx_ec256_signature_t le_signature;
    reverse_copy(le_private.r, private_key, 32);
    sgx_ecc_state_handle_t ecc = nullptr;
    bool ok = sgx_ecc256_open_context(&ecc) == SGX_SUCCESS;
    if (ok) {
        ok = sgx_ecdsa_sign(data, length, &le_private, &le_signature, ecc) == SGX_SUCCESS;
        sgx_ecc256_close_context(ecc);
    }
    if (ok) {
        // The signature is r followed by s, each 32 big-endian bytes.
        words_to_be(le_signature.x, signature);
        words_to_be(le_signature.y, signature + 32);
    }
    secure_wipe(&le_private, sizeof le_private);
    return ok ? 1 : 0;
}

int ecdsa256_verify(const uint8_t public_key[64], const uint8_t* data, uint32_t length,
                    const uint8_t signature[64], uint32_t* valid) {
    if (public_key == nullptr || signature == nullptr || valid == nullptr) return 0;
    sgx_ec256_public_t le_public;
    sgx_ec256_signature_t le_signature;
    reverse_copy(le_public.gx, public_key, 32);
    reverse_copy(le_public.gy, public_key + 32, 32);
    be_to_words(signature, le_signature.x);
    be_to_words(signature + 32, le_signature.y);
    sgx_ecc_state_handle_t ecc = nullptr;
    if (sgx_ecc256_open_context(&ecc) != SGX_SUCCESS) return 0;
    // Preset to invalid, so only an explicit SGX_EC_VALID is accepted.
    uint8_t result = SGX_EC_INVALID_SIGNATURE;
    const bool ran = sgx_ecdsa_verify(data, length, &le_public, &le_signature, &result, ecc) ==
                     SGX_SUCCESS;
    sgx_ecc256_close_context(ecc);
    // A call that could not run answers 0 and leaves valid untouched; 1 with valid set to 0 means
    // the check ran and the signature failed.
    if (!ran) return 0;
    *valid = result == SGX_EC_VALID ? 1 : 0;
    return 1;
}

int rsa_import_public_key(uint32_t modulus_size, uint32_t exponent_size, const uint8_t* exponent,
                          const uint8_t* modulus, rsa_key_descriptor** descriptor,
                          uint32_t* descriptor_size) {
    // The sizes are later passed as int, so a modulus above INT32_MAX bytes is refused.
    if (exponent == nullptr || modulus == nullptr || descriptor == nullptr || modulus_size == 0 ||
        exponent_size == 0 || modulus_size > INT32_MAX) {
        return 0;
    }
    uint32_t raised = exponent_size;
    // An exponent whose length is not a multiple of four is widened to the next multiple, and only
    // up to 16 bytes: 3 bytes such as 01 00 01 become 4.
    if (exponent_size % 4 != 0) {
        if (exponent_size > 16) return 0;
        raised = (exponent_size + 3) & ~3u; /* zero-extended: the value is unchanged */
    }
    // Summed in 64 bits so the descriptor, modulus and exponent sizes cannot wrap.
    const uint64_t record_size = uint64_t{RSA_KEY_DESCRIPTOR_SIZE} + modulus_size + raised;
    auto* record = static_cast<uint8_t*>(std::malloc(record_size));
    if (record == nullptr) return 0;
    uint8_t* le_modulus = record + RSA_KEY_DESCRIPTOR_SIZE;
    uint8_t* le_exponent = le_modulus + modulus_size;
    reverse_copy(le_modulus, modulus, modulus_size);
    reverse_copy(le_exponent, exponent, exponent_size);
    // The widening bytes are the high end of the little-endian number, so zeroing them keeps its
    // value.
    std::memset(le_exponent + exponent_size, 0, raised - exponent_size);

    void* key = nullptr;
    if (sgx_create_rsa_pub1_key(static_cast<int>(modulus_size), static_cast<int>(raised), le_modulus,
                                le_exponent, &key) != SGX_SUCCESS) {
        std::free(record);
        return 0;
    }
    /* The numbers have served; keep only the descriptor. */
    void* shrunk = std::realloc(record, RSA_KEY_DESCRIPTOR_SIZE);
    // If shrinking fails, the larger block is still valid and is kept as it is.
    auto* result = static_cast<rsa_key_descriptor*>(shrunk != nullptr ? shrunk : record);
    result->handle = reinterpret_cast<uintptr_t>(key);
    result->kind = 1;
    result->modulus_size = modulus_size;
    result->exponent_size = raised;
    *descriptor = result;
    if (descriptor_size != nullptr) *descriptor_size = RSA_KEY_DESCRIPTOR_SIZE;
    return 1;
}

uint32_t rsa_key_bits(const rsa_key_descriptor* descriptor) {
    // Bytes to bits: a 256-byte modulus gives 2048.
    return descriptor != nullptr ? descriptor->modulus_size * 8 : 0;
}

void rsa_free_key_descriptor(rsa_key_descriptor* descriptor) {
    if (descriptor == nullptr) return;
    // A handle of 0 means no platform key is attached; the descriptor memory is freed either way.
    if (descriptor->handle != 0) {
        sgx_free_rsa_key(reinterpret_cast<void*>(static_cast<uintptr_t>(descriptor->handle)),
                         SGX_RSA_PUBLIC_KEY, static_cast<int>(descriptor->modulus_size),
                         static_cast<int>(descriptor->exponent_size));
    }
    std::free(descriptor);
}

int rsa_oaep_encrypt(const rsa_key_descriptor* descriptor, uint32_t descriptor_size,
                     const uint8_t* input, uint32_t input_length, uint8_t* output,
                     uint32_t output_capacity, uint32_t* output_length) {
    // A descriptor size of 0 is taken as not given.
    if (descriptor == nullptr ||
        (descriptor_size != 0 && descriptor_size != RSA_KEY_DESCRIPTOR_SIZE) ||
        descriptor->handle == 0) {
        return 0;
    }
    const void* key = reinterpret_cast<const void*>(static_cast<uintptr_t>(descriptor->handle));
    // With no output buffer, the platform call is made only to size the result, and the answer
    // reports the modulus length.
    if (output == nullptr) {
        size_t size = output_capacity;
        if (sgx_rsa_pub_encrypt_sha256(key, nullptr, &size, input, input_length) != SGX_SUCCESS) {
            return 0;
        }
        if (output_length != nullptr) *output_length = descriptor->modulus_size;
        return 1;
    }
    // The ciphertext is as long as the modulus, so a smaller buffer is refused before the platform
    // call.
    if (output_capacity < descriptor->modulus_size) return 0;

    /* The platform must read an intact input while it writes the output. */
    uint8_t aside[kMaxOverlappingRsaInput];
    const uint8_t* in = input;
    // An overlapping input longer than 512 bytes is refused rather than copied.
    if (ranges_overlap(input, input_length, output, output_capacity)) {
        if (input_length > sizeof aside) return 0;
        std::memcpy(aside, input, input_length);
        in = aside;
    }
    size_t size = output_capacity;
    const bool ok = sgx_rsa_pub_encrypt_sha256(key, output, &size, in, input_length) == SGX_SUCCESS;
    // The copy may hold the plaintext.
    if (in == aside) secure_wipe(aside, input_length);
    if (!ok) return 0;
    if (output_length != nullptr) *output_length = descriptor->modulus_size;
    return 1;
}

uint32_t sealed_data_size(uint32_t mac_text_length, uint32_t text_length) {
    return sgx_calc_sealed_data_size(mac_text_length, text_length);
}

uint32_t sealed_data_sizes(const uint8_t* sealed, uint32_t* mac_text_length) {
    const auto* blob = reinterpret_cast<const sgx_sealed_data_t*>(sealed);
    // Both lengths are read from the blob's own header.
    if (mac_text_length != nullptr) *mac_text_length = sgx_get_add_mac_txt_len(blob);
    return sgx_get_encrypt_txt_len(blob);
}

int sealed_data_check(const uint8_t* sealed, uint32_t sealed_length) {
    // The header must be present before its length fields are read.
    if (sealed == nullptr || sealed_length < SEALED_DATA_HEADER_SIZE) return 0;
    uint32_t mac_text_length = 0;
    const uint32_t text_length = sealed_data_sizes(sealed, &mac_text_length);
    // UINT32_MAX from either size reader counts as failure.
    if (text_length == UINT32_MAX || mac_text_length == UINT32_MAX) return 0;
    // The sizes must match exactly: a blob with bytes left over, or one cut short, is refused.
    return sealed_data_size(mac_text_length, text_length) == sealed_length ? 1 : 0;
}

int seal_data(const uint8_t* mac_text, uint32_t mac_text_length, const uint8_t* text,
              uint32_t text_length, uint8_t* sealed, uint32_t* sealed_size) {
    if (sealed == nullptr || sealed_size == nullptr) return 0;
    const uint32_t needed = sealed_data_size(mac_text_length, text_length);
    // sealed_size holds the capacity on entry and the size actually written on success.
    if (needed == UINT32_MAX || *sealed_size < needed) return 0;
    if (sgx_seal_data(mac_text_length, mac_text, text_length, text, needed,
                      reinterpret_cast<sgx_sealed_data_t*>(sealed)) != SGX_SUCCESS) {
        return 0;
    }
    *sealed_size = needed;
    return 1;
}

int unseal_data(const uint8_t* sealed, uint32_t sealed_length, uint8_t* mac_text,
                uint32_t* mac_text_length, uint8_t* text, uint32_t* text_length) {
    // The blob's stated lengths must match its buffer before the platform reads it.
    if (!sealed_data_check(sealed, sealed_length)) return 0;
    return sgx_unseal_data(reinterpret_cast<const sgx_sealed_data_t*>(sealed), mac_text,
                           mac_text_length, text, text_length) == SGX_SUCCESS ? 1 : 0;
}
