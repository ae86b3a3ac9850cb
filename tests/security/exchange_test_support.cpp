#include "tests/security/exchange_test_support.h"

#include <gtest/gtest.h>
#include <mbedtls/md.h>

#include <cstdlib>
#include <cstring>

#include "platform/provisioned_settings.h"
#include "platform/sgx_key.h"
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

}  // namespace test
