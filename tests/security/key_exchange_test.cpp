// The device key exchange against the dump tool, which reads and writes the
// containers with code of its own on mbed TLS: the request as the tool sees
// it, the wrapped private key, and one table of accept containers the
// enclave must refuse, each with its code.
#include "security/key_exchange.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "platform/provisioned_settings.h"
#include "platform/sgx_key.h"
#include "security/byte_order.h"
#include "security/secure_container.h"
#include "security/sn_base_key.h"
#include "tests/security/exchange_test_support.h"
#include "tests/support/test_support.h"
#include "tools/dump/exchange.h"
#include "tools/dump/tool_crypto.h"

namespace {

using test::Bytes;
using namespace win32;

// CreateRequest allocates when handed a null container; the copy is taken and the block freed with
// std::free, as every test here releases it.
Bytes CreateRequestBytes() {
    uint8_t* container = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(CreateRequest(&container, &size, nullptr), 0u);
    Bytes out(container, container + size);
    std::free(container);
    return out;
}

// ---- the request ------------------------------------------------------------

TEST(CreateRequest, AllocatesA924ByteContainerOrAsksForOne) {
    uint8_t* container = nullptr;
    uint32_t size = 0;
    // A null container makes CreateRequest allocate one and report 924.
    ASSERT_EQ(CreateRequest(&container, &size, nullptr), 0u);
    EXPECT_NE(container, nullptr);
    EXPECT_EQ(size, 924u);
    std::free(container);

    // A 900-byte caller buffer is too small: ERROR_INSUFFICIENT_BUFFER, and size is set to the 924
    // needed.
    Bytes buffer(900, 0xEE);
    container = buffer.data();
    size = 900;
    EXPECT_EQ(CreateRequest(&container, &size, nullptr), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 924u);
}

TEST(CreateRequest, LayoutSignatureAndDeviceIdentifierHoldForTheTool) {
    const Bytes request = CreateRequestBytes();
    ASSERT_EQ(request.size(), 924u);
    // The 12-byte header is clear: total size, type 1 and version 1.
    EXPECT_EQ(load_le32(&request[0]), 924u);
    EXPECT_EQ(load_le32(&request[4]), 1u);
    EXPECT_EQ(load_le32(&request[8]), 1u);

    // Deciphered here with the outside half's key material.
    const outside_settings& o = test::ToolKeys().settings;
    // Everything after the header is enciphered with CTR material HMAC(encryption key, encryption
    // message); the copy is deciphered in place.
    Bytes clear = request;
    dump_tool::CtrWithMaterial(
        dump_tool::HmacSha256(o.request_encryption_hmac_key, sizeof o.request_encryption_hmac_key,
                              o.request_encryption_hmac_message,
                              sizeof o.request_encryption_hmac_message),
        clear.data() + 12, clear.size() - 12);
    // The first word is the section count, 5, then five section sizes: 32 + 32 + 656 + 64 + 96 =
    // 880 bytes, starting at 12 + 4 + 20 = 36 and ending at 916.
    const uint32_t sizes[] = {5, 32, 32, 656, 64, 96};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(load_le32(&clear[12 + 4 * i]), sizes[i]) << i;
    // The 8 bytes from 916 to 924 are zero.
    EXPECT_EQ(Bytes(clear.begin() + 916, clear.end()), Bytes(8, 0));
    // The last section starts with the 32-byte identifier of the signing key at 820, and its
    // 64-byte signature follows at 852.
    EXPECT_EQ(Bytes(clear.begin() + 820, clear.begin() + 852),
              Bytes(o.request_signing_key_id, o.request_signing_key_id + 32));
    // The signature covers the four sections before it, bytes 36 to 820: 784 = 32 + 32 + 656 + 64.
    EXPECT_TRUE(dump_tool::EcdsaVerify(o.request_signing_public_key, &clear[36], 820 - 36,
                                       &clear[852]));

    // The device identifier is HMAC(device-identifier key, SNBase).
    const provisioned_settings& p = provisioned();
    const Bytes sn_base = test::IndependentSnBase();
    const Bytes device_id = dump_tool::HmacSha256(p.device_id_hmac_key, sizeof p.device_id_hmac_key,
                                                  sn_base.data(), sn_base.size());
    // The identifier is the second section, at 36 + 32 = 68.
    EXPECT_EQ(test::ToHex(&clear[68], 32), test::ToHex(device_id));

    dump_tool::Request parsed;
    std::string error;
    // The tool's own parser reads the same identifier.
    ASSERT_TRUE(dump_tool::ReadRequest(test::ToolKeys(), request, &parsed, &error)) << error;
    EXPECT_EQ(parsed.device_id, device_id);
}

TEST(CreateRequest, SameDeviceIdentifierFreshKeyPairEveryTime) {
    // Two requests on one platform: the identifier stays, while the key pair and so the wrapped
    // key change each time.
    const dump_tool::Request a = test::FreshRequest();
    const dump_tool::Request b = test::FreshRequest();
    EXPECT_EQ(a.device_id, b.device_id);
    EXPECT_NE(a.public_key, b.public_key);
    EXPECT_NE(a.wrapped_key, b.wrapped_key);
}

// ---- the wrapped private key --------------------------------------------------

class WrappedKey : public ::testing::Test {
protected:
    void SetUp() override {
        // SNBase comes from the enclave's derivation; the private key is 1 to 32, so it can be
        // recognised after unwrapping.
        ASSERT_EQ(derive_sn_base_key(sn_base_, 32), 1);
        for (int i = 0; i < 32; ++i) private_key_[i] = static_cast<uint8_t>(i + 1);
    }
    // Undoes any platform secret a test switched to.
    void TearDown() override { sgx_sim_reset_identity(); }

    Bytes Wrap() {
        Bytes out(KX_WRAPPED_KEY_SIZE);
        uint32_t size = static_cast<uint32_t>(out.size());
        EXPECT_EQ(key_exchange_wrap_private_key(sn_base_, private_key_, out.data(), &size, nullptr),
                  0u);
        // 656 = 96 plain bytes plus 560 of sealing.
        EXPECT_EQ(size, 656u);
        return out;
    }
    uint32_t Unwrap(const Bytes& wrapped, uint8_t key[32]) {
        return key_exchange_unwrap_private_key(sn_base_, wrapped.data(),
                                               static_cast<uint32_t>(wrapped.size()), key, nullptr);
    }

    uint8_t sn_base_[32];
    uint8_t private_key_[32];
};

TEST_F(WrappedKey, SizeQueryAndShortOutput) {
    uint32_t size = 0;
    // With every pointer null, the call only reports the size.
    EXPECT_EQ(key_exchange_wrap_private_key(nullptr, nullptr, nullptr, &size, nullptr), 0u);
    EXPECT_EQ(size, 656u);
    Bytes out(655);
    size = 655;
    // 655 bytes, one short.
    EXPECT_EQ(key_exchange_wrap_private_key(sn_base_, private_key_, out.data(), &size, nullptr),
              ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(WrappedKey, UnwrapsOnlyWhatThisEnclaveWrappedHere) {
    const Bytes wrapped = Wrap();
    uint8_t key[32] = {0};
    ASSERT_EQ(Unwrap(wrapped, key), 0u);
    EXPECT_EQ(std::memcmp(key, private_key_, 32), 0);

    // One byte short answers ERROR_INVALID_DATA; a flipped bit in the first, a middle or the last
    // byte answers ERROR_INVALID_FUNCTION.
    EXPECT_EQ(Unwrap(Bytes(wrapped.begin(), wrapped.end() - 1), key), ERROR_INVALID_DATA);
    for (size_t at : {size_t{0}, size_t{600}, size_t{655}}) {
        Bytes changed = wrapped;
        changed[at] ^= 0x01;
        EXPECT_EQ(Unwrap(changed, key), ERROR_INVALID_FUNCTION) << at;
    }
    // Another platform derives another SNBase and cannot open the blob.
    uint8_t secret[32];
    std::memset(secret, 0x77, sizeof secret);
    // A new platform secret gives another SNBase, so other wrapping material and another check
    // value, and the blob no longer opens.
    sgx_sim_set_platform_secret(secret);
    ASSERT_EQ(derive_sn_base_key(sn_base_, 32), 1);
    EXPECT_EQ(Unwrap(wrapped, key), ERROR_INVALID_FUNCTION);
}

// The wrapped key's layout, by a route of its own: 32 random bytes, the
// check value HMAC(check-value key, SNBase), the private key; sealed, then
// enciphered with the wrapping material.
TEST_F(WrappedKey, LayoutReadByAnotherRoute) {
    const provisioned_settings& p = provisioned();
    // The check value: HMAC-SHA256 over SNBase with the check-value key.
    const Bytes check = dump_tool::HmacSha256(p.check_value_hmac_key, sizeof p.check_value_hmac_key,
                                              sn_base_, 32);
    // The wrapping material, the same HMAC with the wrapping key.
    const Bytes material =
        dump_tool::HmacSha256(p.wrapping_hmac_key, sizeof p.wrapping_hmac_key, sn_base_, 32);

    // The enclave's wrap opens to that layout.
    Bytes wrapped = Wrap();
    // CTR deciphering in place removes the outer layer and leaves the sealed blob.
    dump_tool::CtrWithMaterial(material, wrapped.data(), wrapped.size());
    uint8_t plain[96];
    uint32_t plain_length = sizeof plain;
    // unseal_data answers 1 and writes the 96 plain bytes: 32 random, 32 check value, 32 key.
    ASSERT_EQ(unseal_data(wrapped.data(), 656, nullptr, nullptr, plain, &plain_length), 1);
    EXPECT_EQ(Bytes(plain + 32, plain + 64), check);
    EXPECT_EQ(Bytes(plain + 64, plain + 96), Bytes(private_key_, private_key_ + 32));

    // A blob laid out that way unwraps to its key.
    uint8_t built[96];
    // Its own random part and key, so unwrapping must read them from the blob.
    std::memset(built, 0x3C, 32);
    std::memcpy(built + 32, check.data(), 32);
    for (int i = 0; i < 32; ++i) built[64 + i] = static_cast<uint8_t>(0x80 + i);
    Bytes blob(656);
    uint32_t size = 656;
    // Sealed here, on the same platform, and then enciphered, as the enclave's wrap does.
    ASSERT_EQ(seal_data(nullptr, 0, built, 96, blob.data(), &size), 1);
    dump_tool::CtrWithMaterial(material, blob.data(), blob.size());
    uint8_t key[32];
    ASSERT_EQ(Unwrap(blob, key), 0u);
    EXPECT_EQ(Bytes(key, key + 32), Bytes(built + 64, built + 96));
}

TEST_F(WrappedKey, AWrongCheckValueIsRefused) {
    // A blob that opens but carries another check value: sealed here and
    // enciphered with the wrapping material, computed with mbed TLS.
    uint8_t plain[96] = {0};
    // The check-value bytes 32 to 64 stay zero.
    std::memcpy(plain + 64, private_key_, 32);
    Bytes blob(656);
    uint32_t size = 656;
    ASSERT_EQ(seal_data(nullptr, 0, plain, 96, blob.data(), &size), 1);
    const provisioned_settings& p = provisioned();
    dump_tool::CtrWithMaterial(
        dump_tool::HmacSha256(p.wrapping_hmac_key, sizeof p.wrapping_hmac_key, sn_base_, 32),
        blob.data(), blob.size());
    uint8_t key[32];
    // The blob opens, so ERROR_INVALID_DATA comes from the check value, not the
    // ERROR_INVALID_FUNCTION of a blob that fails to open.
    EXPECT_EQ(Unwrap(blob, key), ERROR_INVALID_DATA);
}

// ---- the accept ---------------------------------------------------------------

// An accept put together step by step, so that a case can change any part.
struct AcceptParts {
    dump_tool::Request request;
    Bytes payload;       // clear
    Bytes tool_public;   // section 2
    Bytes payload_key;
    int signer = 1;
    // Called on the signed sections, random section first and signature section last, after
    // signing: edits here break the signature unless they call Resign.
    std::function<void(std::vector<Bytes>&)> edit_sections;
    std::function<void(Bytes&)> edit_clear;  // the clear container
    // An accept is type 2, version 1.
    uint32_t type = 2, version = 1;

    explicit AcceptParts(const dump_tool::Request& r) : request(r) {
        std::string error;
        // The payload describes the 2048-bit host key; cases below change its tag at 32 to 48, its
        // magic at 48, its bit count at 52 and its exponent size at 56.
        EXPECT_TRUE(dump_tool::AcceptPayload(test::HostKey2048(), &payload, &error)) << error;
        const dump_tool::EcKeyPair tool = dump_tool::GenerateEcKeyPair();
        tool_public = tool.public_key;
        // The payload key comes from the tool's new EC private key and the request's public key;
        // the tool's public key travels as section 2.
        payload_key = dump_tool::PayloadKey(test::ToolKeys(), tool.private_key, request.public_key);
    }

    // The tool's steps in order: encipher the payload, sign the three content sections,
    // edit_sections, lay out, edit_clear, encipher. Changing request, tool_public or payload
    // before Build keeps the signature valid.
    Bytes Build() const {
        Bytes enciphered = payload;
        dump_tool::EncipherPayload(payload_key, &enciphered);
        std::vector<Bytes> content = {request.wrapped_key, tool_public, enciphered};
        std::vector<Bytes> sections = dump_tool::SignSections(test::ToolKeys(), signer, content);
        if (edit_sections) edit_sections(sections);
        Bytes c = dump_tool::ContainerLayout(type, version, sections);
        if (edit_clear) edit_clear(c);
        dump_tool::EncipherAccept(test::ToolKeys(), &c);
        return c;
    }
};

// Signs the content sections of an edited list again.
void Resign(std::vector<Bytes>& sections, int signer) {
    // The content lies between the first section, the random one, and the last, the signature;
    // signing again builds both anew around it.
    std::vector<Bytes> content(sections.begin() + 1, sections.end() - 1);
    sections = dump_tool::SignSections(test::ToolKeys(), signer, content);
}

// Two simulated platforms the tests switch between.
void UsePlatform(uint8_t fill) {
    uint8_t secret[32];
    // Each fill value stands for one platform.
    std::memset(secret, fill, sizeof secret);
    sgx_sim_set_platform_secret(secret);
}
constexpr uint8_t kPlatformA = 0x11;
constexpr uint8_t kPlatformB = 0x42;

class VerifyAcceptTest : public ::testing::Test {
protected:
    void SetUp() override {
        UsePlatform(kPlatformA);
        std::memset(&context_, 0, sizeof context_);
        // The context starts zeroed with key 1 as signer, as a newly constructed log has it.
        context_.signer_public_key = provisioned().dump_auth_public_key_1;
    }
    void TearDown() override {
        rsa_free_key_descriptor(context_.descriptor);
        sgx_sim_reset_identity();
    }
    // The length is passed apart from the buffer so a test can claim fewer bytes than the buffer
    // holds.
    uint32_t Verify(Bytes c, uint32_t length) {
        return VerifyAccept(c.data(), length, &context_);
    }
    uint32_t Verify(const Bytes& c) { return Verify(c, static_cast<uint32_t>(c.size())); }

    accept_context context_;
};

TEST_F(VerifyAcceptTest, ImportsTheToolsKeyAndTag) {
    const dump_tool::Request request = test::FreshRequest();
    ASSERT_EQ(Verify(test::AcceptFor(request, 1)), 0u);
    ASSERT_NE(context_.descriptor, nullptr);
    // 24 bytes of descriptor for a 256-byte modulus of 2048 bits.
    EXPECT_EQ(context_.descriptor_size, 24u);
    EXPECT_EQ(context_.descriptor->modulus_size, 256u);
    EXPECT_EQ(rsa_key_bits(context_.descriptor), 2048u);
    Bytes tag;
    std::string error;
    ASSERT_TRUE(dump_tool::KeyTag(test::HostKey2048(), &tag, &error));
    // The 16 tag bytes kept equal the tag the tool computes for the key.
    EXPECT_EQ(Bytes(context_.key_tag, context_.key_tag + 16), tag);
    // 0x88: 8 << 8 = 2048.
    EXPECT_EQ(tag[1], 0x88);

    // Another key size and size code (1536 = 6 << 8: 0x68) replaces it.
    const rsa_key_descriptor* before = context_.descriptor;
    ASSERT_EQ(Verify(test::AcceptFor(request, 1, test::HostKey1536())), 0u);
    // A new descriptor replaces the held one.
    EXPECT_NE(context_.descriptor, before);
    EXPECT_EQ(rsa_key_bits(context_.descriptor), 1536u);
    EXPECT_EQ(context_.key_tag[1], 0x68);
}

TEST_F(VerifyAcceptTest, AFailedImportKeepsTheKeyButTakesTheTag) {
    const dump_tool::Request request = test::FreshRequest();
    ASSERT_EQ(Verify(test::AcceptFor(request, 1)), 0u);
    const rsa_key_descriptor* held = context_.descriptor;
    AcceptParts parts(request);
    // Byte 36 is in the tag but past the four bytes the table below changes, so the tag check
    // still passes.
    parts.payload[32 + 4] ^= 0xFF;  // a tag byte nobody tests
    // The RSA2 magic then fails the import with ERROR_INVALID_DATA.
    store_le32(&parts.payload[48], 0x32415352);
    EXPECT_EQ(Verify(parts.Build()), ERROR_INVALID_DATA);
    // The held descriptor survives, but the tag already holds the new payload's bytes.
    EXPECT_EQ(context_.descriptor, held);
    EXPECT_EQ(Bytes(context_.key_tag, context_.key_tag + 16),
              Bytes(parts.payload.begin() + 32, parts.payload.begin() + 48));
}

TEST_F(VerifyAcceptTest, WithoutASignerOnlyTheSecondKeyAuthorises) {
    context_.signer_public_key = nullptr;  // as after a reset of the image log
    const dump_tool::Request request = test::FreshRequest();
    // Key 1 no longer authorises, and nothing is imported; key 2 does.
    EXPECT_EQ(Verify(test::AcceptFor(request, 1)), ERROR_INVALID_DATA);
    EXPECT_EQ(context_.descriptor, nullptr);
    EXPECT_EQ(Verify(test::AcceptFor(request, 2)), 0u);
    EXPECT_NE(context_.descriptor, nullptr);
}

TEST_F(VerifyAcceptTest, ShortPayloadsAreRefusedBeforeTheyAreRead) {
    // Payloads in heap blocks of their exact size, so that the sanitizers
    // see any read past them.
    uint8_t own_private[32];
    uint8_t own_public[64];
    // The enclave's own EC key pair; each payload length below is refused before any key is
    // imported.
    ASSERT_EQ(ecc256_create_key_pair(own_private, nullptr, own_public, nullptr), 1);
    const dump_tool::EcKeyPair tool = dump_tool::GenerateEcKeyPair();
    // 0, 31, 40 and 71 bytes, none longer than the 71 the case table also refuses; each answers
    // ERROR_INVALID_DATA.
    for (uint32_t length : {0u, 31u, 40u, 71u}) {
        std::unique_ptr<uint8_t[]> payload(new uint8_t[length]);
        std::memset(payload.get(), 0x52, length);
        EXPECT_EQ(key_exchange_import_rsa_key(payload.get(), length, own_private,
                                              tool.public_key.data(), &context_),
                  ERROR_INVALID_DATA)
            << length;
    }
    EXPECT_EQ(context_.descriptor, nullptr);
}

TEST_F(VerifyAcceptTest, MalformedContainersAndTheirCodes) {
    const dump_tool::Request request = test::FreshRequest();
    const Bytes good = test::AcceptFor(request, 1);
    // A request of another simulated platform, for the same tool.
    UsePlatform(kPlatformB);
    const dump_tool::Request foreign = test::FreshRequest();
    UsePlatform(kPlatformA);
    ASSERT_NE(foreign.device_id, request.device_id);

    using Edit = std::function<void(AcceptParts&)>;
    // Section size i is the u32 at 16 + 4i, after the 12-byte header and the count.
    auto section_sizes = [](Bytes& c, int i, uint32_t v) { store_le32(&c[16 + 4 * i], v); };
    struct Case {
        const char* why;
        Edit edit;
        uint32_t code;
    } cases[] = {
        {"type 1", [](AcceptParts& a) { a.type = 1; }, 1630},
        {"version 2", [](AcceptParts& a) { a.version = 2; }, 777},
        {"two content sections",
         [](AcceptParts& a) {
             // Index 3, the enciphered payload, is dropped and the rest signed again, so only the
             // count is wrong: 87.
             a.edit_sections = [](std::vector<Bytes>& s) {
                 s.erase(s.begin() + 3);
                 Resign(s, 1);
             };
         },
         87},
        {"a fourth content section, signed but never read",
         [](AcceptParts& a) {
             // A sixth section, signed with the rest, is accepted.
             a.edit_sections = [](std::vector<Bytes>& s) {
                 s.insert(s.end() - 1, Bytes(40, 0xEE));
                 Resign(s, 1);
             };
         },
         0},
        {"one section",
         [](AcceptParts& a) {
             // Only the signature section is left, and nothing is signed again.
             a.edit_sections = [](std::vector<Bytes>& s) { s.erase(s.begin(), s.end() - 1); };
         },
         11},
        {"nine sections",
         [](AcceptParts& a) {
             a.edit_sections = [](std::vector<Bytes>& s) {
                 // Four 4-byte sections make nine; this is refused with 11, ERROR_BAD_FORMAT.
                 s.insert(s.begin() + 4, 4, Bytes(4, 0));
                 Resign(s, 1);
             };
         },
         11},
        {"a section past the total",
         [&](AcceptParts& a) { a.edit_clear = [&](Bytes& c) { section_sizes(c, 3, 4000); }; }, 11},
        {"sizes that wrap a u32",
         [&](AcceptParts& a) {
             a.edit_clear = [&](Bytes& c) {
                 // Each of the two sizes gains 0x80000000, together 2^32, so a u32 total wraps
                 // back to the true one and only a check of each size on its own refuses it.
                 section_sizes(c, 1, load_le32(&c[20]) + 0x80000000u);
                 section_sizes(c, 2, load_le32(&c[24]) + 0x80000000u);
             };
         },
         11},
        {"count past the total",
         [](AcceptParts& a) {
             // Count 8 in a 44-byte container: after 16 bytes of header and count only 28 remain,
             // room for 7 size words, so the table itself runs past the total.
             a.edit_clear = [](Bytes& c) { store_le32(&c[12], 8); c.resize(44); store_le32(&c[0], 44); };
         },
         11},
        {"signature section of 95 bytes",
         [](AcceptParts& a) {
             // 95 bytes, one short of the 32-byte identifier and the 64-byte signature.
             a.edit_sections = [](std::vector<Bytes>& s) { s.back().pop_back(); };
         },
         13},
        {"signed by key 2, key 1 expected", [](AcceptParts& a) { a.signer = 2; }, 13},
        {"identifier of key 1, signature of key 2",
         [](AcceptParts& a) {
             a.signer = 2;
             a.edit_sections = [](std::vector<Bytes>& s) {
                 // The SHA-256 of public key 1 is written over the identifier: the container names
                 // key 1 but carries key 2's signature.
                 const Bytes id = dump_tool::Sha256(test::ToolKeys().settings.dump_auth_public_key_1, 64);
                 std::copy(id.begin(), id.end(), s.back().begin());
             };
         },
         13},
        {"a flipped signature bit",
         [](AcceptParts& a) { a.edit_sections = [](std::vector<Bytes>& s) { s.back()[70] ^= 0x04; }; },
         13},
        {"a flipped bit in the random section",
         [](AcceptParts& a) { a.edit_sections = [](std::vector<Bytes>& s) { s[0][3] ^= 0x80; }; },
         13},
        {"the wrapped key of another platform's request",
         [&](AcceptParts& a) {
             // A wrapped key sealed on platform B does not open on A and answers 1, as the changed
             // byte below does.
             a.request.wrapped_key = foreign.wrapped_key;
         },
         1},
        {"a changed byte in the wrapped key",
         [](AcceptParts& a) { a.request.wrapped_key[100] ^= 1; }, 1},
        {"a wrapped key of 655 bytes",
         [](AcceptParts& a) { a.request.wrapped_key.pop_back(); }, 13},
        {"a tool key of 63 bytes", [](AcceptParts& a) { a.tool_public.pop_back(); }, 13},
        {"a tool key off the curve", [](AcceptParts& a) { a.tool_public[63] ^= 1; }, 1},
        {"key blob magic RSA2",
         [](AcceptParts& a) { store_le32(&a.payload[48], 0x32415352); }, 13},
        {"key blob magic RSA3 (private blob) is read",
         [](AcceptParts& a) { store_le32(&a.payload[48], 0x33415352); }, 0},
        {"key tag without its R", [](AcceptParts& a) { a.payload[32] = 'X'; }, 1630},
        {"key tag without its P", [](AcceptParts& a) { a.payload[34] = 'p'; }, 1630},
        {"key tag without its B", [](AcceptParts& a) { a.payload[35] = 'b'; }, 1630},
        {"size code of another size", [](AcceptParts& a) { a.payload[33] = 0xC8; }, 1630},
        {"1024 bits with size code 0x48",
         [](AcceptParts& a) {
             // 0x48 is the code 4 << 8 for the stated 1024 bits, yet 1024 is under the smallest
             // size admitted, 1408, so 1630, as with 0xC8 (12 << 8) on a 2048-bit key above.
             a.payload[33] = 0x48;
             store_le32(&a.payload[52], 1024);
         },
         1630},
        {"a payload of 71 bytes", [](AcceptParts& a) { a.payload.resize(71); }, 13},
        {"a modulus past the payload",
         [](AcceptParts& a) { a.payload.resize(a.payload.size() - 1); }, 13},
        {"an exponent size that wraps a u32",
         [](AcceptParts& a) { store_le32(&a.payload[56], 0xFFFFFFFFu); }, 13},
    };
    // Each case starts from fresh parts over the same request and an empty context, so a key one
    // case imports cannot make a later case look taken; exactly the cases expecting 0 leave a
    // descriptor.
    for (const Case& c : cases) {
        AcceptParts parts(request);
        c.edit(parts);
        rsa_free_key_descriptor(context_.descriptor);
        context_.descriptor = nullptr;
        EXPECT_EQ(Verify(parts.Build()), c.code) << c.why;
        EXPECT_EQ(context_.descriptor != nullptr, c.code == 0) << c.why;
    }

    // Cut and forged containers.
    EXPECT_EQ(Verify(Bytes(good.begin(), good.begin() + 15)), ERROR_BAD_FORMAT);
    // Claiming one byte less than the container holds answers ERROR_INVALID_DATA; the 15-byte cut
    // above, short of header and count, answers ERROR_BAD_FORMAT.
    EXPECT_EQ(Verify(good, static_cast<uint32_t>(good.size() - 1)), ERROR_INVALID_DATA);
    Bytes request_container = CreateRequestBytes();
    // A genuine request is type 1 and is answered with ERROR_UNSUPPORTED_TYPE.
    EXPECT_EQ(Verify(request_container), ERROR_UNSUPPORTED_TYPE);
}

}  // namespace
