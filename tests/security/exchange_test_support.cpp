/*
 * Gives the security tests shared material that is built lazily: the tool's keys from the outside
 * provisioned settings, and RSA host keys of three sizes, each made once and kept for the whole
 * process. IndependentSnBase derives SNBase from a seal key it requests itself. The other helpers
 * drive the enclave code and the tool's reader and builder, and they report failures through gtest
 * EXPECTs rather than stopping. ImageRecordFor2048 joins these pieces: its wrap callback calls
 * OaepWrapFor with HostKey2048, and its write callback keeps the finished record.
 */
#include "tests/security/exchange_test_support.h"

#include <gtest/gtest.h>
#include <mbedtls/md.h>
#include <mbedtls/rsa.h>

#include <cstdlib>
#include <cstring>

#include "platform/provisioned_settings.h"
#include "platform/sgx_key.h"
#include "security/image_dump_record.h"
#include "security/key_exchange.h"
#include "sim/outside_settings.h"

namespace test {

const dump_tool::ToolKeys& ToolKeys() {
    static const dump_tool::ToolKeys keys = [] {
        dump_tool::ToolKeys k;
        k.settings = outside_provisioned();
        return k;
    }();
    return keys;
}

namespace {

// The key is allocated and never freed, so the returned reference stays valid through static
// destruction. A failed generation aborts, because callers receive a reference and have no error
// to check.
const dump_tool::HostKey& MakeKey(uint32_t bits) {
    auto* key = new dump_tool::HostKey;  // lives for the whole process
    std::string error;
    if (!key->Generate(bits, &error)) std::abort();
    return *key;
}

}  // namespace

const dump_tool::HostKey& HostKey2048() {
    static const dump_tool::HostKey& key = MakeKey(2048);
    return key;
}

const dump_tool::HostKey& HostKey1536() {
    static const dump_tool::HostKey& key = MakeKey(1536);
    return key;
}

const dump_tool::HostKey& HostKey1408() {
    static const dump_tool::HostKey& key = MakeKey(1408);
    return key;
}

Bytes IndependentSnBase() {
    sgx_key_request_t request;
    std::memset(&request, 0, sizeof request);
    request.key_name = 4;    // seal key
    request.key_policy = 2;  // MRSIGNER
    request.attribute_mask.flags = 0xFFFFFFFFFFFFFF48ull;
    request.attribute_mask.xfrm = 0xFFFFFFFFFFFFFFF8ull;
    std::memcpy(request.key_id, provisioned().sn_base_key_id, 32);
    sgx_key_128bit_t seal_key;
    EXPECT_EQ(sgx_get_key(&request, &seal_key), SGX_SUCCESS);
    // [1] || "SNBase" || 0x00 || [256], as SP 800-108 counter mode lays it out.
    const uint8_t input[] = {0, 0, 0, 1, 'S', 'N', 'B', 'a', 's', 'e', 0, 0, 0, 1, 0};
    // One HMAC-SHA256 output is 32 bytes, which is the 256 bits the input announces, so counter 1
    // is the only round.
    Bytes out(32);
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), seal_key, sizeof seal_key, input,
                    sizeof input, out.data());
    return out;
}

dump_tool::Request FreshRequest() {
    uint8_t* container = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(CreateRequest(&container, &size, nullptr), 0u);
    const Bytes bytes(container, container + size);
    std::free(container);
    dump_tool::Request request;
    std::string error;
    EXPECT_TRUE(dump_tool::ReadRequest(ToolKeys(), bytes, &request, &error)) << error;
    return request;
}

Bytes AcceptFor(const dump_tool::Request& request, int signer, const dump_tool::HostKey& key) {
    Bytes accept;
    std::string error;
    EXPECT_TRUE(dump_tool::BuildAccept(ToolKeys(), request, key, signer, &accept, &error)) << error;
    return accept;
}

bool OaepWrapFor(const dump_tool::HostKey& key, const uint8_t* input, uint32_t length, uint8_t* output) {
    const Bytes modulus = key.Modulus();
    const Bytes exponent = key.Exponent();
    // Copying the input first lets output overlap it: the encryption writes to output while
    // reading from this copy.
    const Bytes in(input, input + length);
    mbedtls_rsa_context rsa;
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
    const bool ok =
        mbedtls_rsa_import_raw(&rsa, modulus.data(), modulus.size(), nullptr, 0, nullptr, 0, nullptr, 0,
                               exponent.data(), exponent.size()) == 0 &&
        mbedtls_rsa_complete(&rsa) == 0 &&
        mbedtls_rsa_rsaes_oaep_encrypt(&rsa, dump_tool::SystemRandom, nullptr, MBEDTLS_RSA_PUBLIC, nullptr, 0,
                                       in.size(), in.data(), output) == 0;
    // Reached whether or not a step failed, because && stops at the first failing call without
    // skipping this free.
    mbedtls_rsa_free(&rsa);
    return ok;
}

namespace {

BOOL WrapFor2048(void*, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t capacity,
                 uint32_t* output_length) {
    *output_length = HostKey2048().Bits() / 8;
    if (output == nullptr) return TRUE;  // the size asked first
    return capacity >= *output_length && OaepWrapFor(HostKey2048(), input, length, output) ? TRUE : FALSE;
}

BOOL Keep(void* context, const char16_t*, const uint8_t* record, uint32_t length) {
    static_cast<Bytes*>(context)->assign(record, record + length);
    return TRUE;
}

}  // namespace

Bytes ImageRecordFor2048(const Bytes& pixels, uint32_t width, uint32_t height) {
    Bytes tag;
    std::string error;
    EXPECT_TRUE(dump_tool::KeyTag(HostKey2048(), &tag, &error)) << error;
    Bytes record;
    // &record is the context both callbacks receive: WrapFor2048 ignores it, and Keep fills it
    // with the finished record.
    const image_dump_callbacks callbacks = {WrapFor2048, Keep, tag.data(), &record};
    EXPECT_EQ(image_dump_write_image(&callbacks, u"GetImage", pixels.data(), width, height), TRUE);
    return record;
}

}  // namespace test
