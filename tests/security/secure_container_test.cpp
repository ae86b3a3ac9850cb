// The generic container packer and unpacker, driven by test callbacks that
// record what they were handed: the layout, the size arithmetic, the order
// of the checks and their codes.
#include "security/secure_container.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/sgx_random.h"
#include "security/byte_order.h"
#include "tests/support/test_support.h"

namespace {

using test::Bytes;
using namespace win32;

// What the callbacks see and answer.
struct Script {
    // The default answers describe three content sections; the packer adds a 32-byte first section
    // and the signature, so the layout tests see n = 5 with sizes 32, 5, 7, 1, 10.
    std::vector<uint32_t> content_sizes = {5, 7, 1};
    uint32_t signature_size = 10;
    // Codes the callbacks return: zero lets packing or unpacking go on, and a nonzero code is
    // expected back unchanged as the result.
    uint32_t query_result = 0, fill_result = 0, sign_result = 0, crypt_result = 0;
    uint32_t verify_result = 0, content_result = 0;
    // Recorded.
    Bytes signed_bytes, signature_seen;
    uint32_t crypt_offset = 0, crypt_length = 0;
    int crypt_calls = 0, verify_calls = 0;
    std::vector<Bytes> content_seen;
    // Set only by Unpack, so Crypt can record where the deciphered range starts; while packing it
    // stays null and crypt_offset stays 0.
    const uint8_t* container = nullptr;
};

uint32_t Sections(uint8_t** sections, uint32_t* sizes, uint32_t* count, void* context) {
    auto* s = static_cast<Script*>(context);
    // A null sections pointer is the size query, which reports count and sizes. The second call
    // fills section i with 0x10 + i, so the tests can tell the sections apart: 0x10, 0x11, 0x12.
    if (sections == nullptr) {
        *count = static_cast<uint32_t>(s->content_sizes.size());
        for (size_t i = 0; i < s->content_sizes.size(); ++i) sizes[i] = s->content_sizes[i];
        return s->query_result;
    }
    for (uint32_t i = 0; i < *count; ++i) std::memset(sections[i], 0x10 + i, sizes[i]);
    return s->fill_result;
}

uint32_t Sign(const uint8_t* bytes, uint32_t length, uint8_t* signature, uint32_t* size,
              void* context) {
    auto* s = static_cast<Script*>(context);
    *size = s->signature_size;
    // As with the section query, a null signature only asks for the size; the second call records
    // the signed range and writes 0x5A bytes.
    if (signature == nullptr) return 0;
    s->signed_bytes.assign(bytes, bytes + length);
    std::memset(signature, 0x5A, *size);
    return s->sign_result;
}

// XOR with 0xFF: easy to undo, and shows which bytes were touched.
uint32_t Crypt(uint8_t* bytes, uint32_t length, void* context) {
    auto* s = static_cast<Script*>(context);
    ++s->crypt_calls;
    if (s->container != nullptr) s->crypt_offset = static_cast<uint32_t>(bytes - s->container);
    s->crypt_length = length;
    for (uint32_t i = 0; i < length; ++i) bytes[i] ^= 0xFF;
    return s->crypt_result;
}

uint32_t Verify(const uint8_t* bytes, uint32_t length, const uint8_t* signature, uint32_t size,
                void* context) {
    auto* s = static_cast<Script*>(context);
    ++s->verify_calls;
    s->signed_bytes.assign(bytes, bytes + length);
    s->signature_seen.assign(signature, signature + size);
    return s->verify_result;
}

uint32_t Content(uint8_t* const* sections, const uint32_t* sizes, uint32_t count, void* context) {
    auto* s = static_cast<Script*>(context);
    for (uint32_t i = 0; i < count; ++i) s->content_seen.emplace_back(sections[i], sections[i] + sizes[i]);
    return s->content_result;
}

Bytes Pack(Script* s, uint32_t type = 7) {
    // A null container with size 0 makes the packer allocate the result, which is copied out and
    // then released with std::free.
    uint8_t* container = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(pack_secure_container(type, &container, &size, Sections, Sign, Crypt, s), 0u);
    Bytes out(container, container + size);
    std::free(container);
    return out;
}

// The smallest t >= used with t - 12 a multiple of 16, by search.
uint64_t NaiveTotal(uint64_t used) {
    uint64_t t = used;
    while ((t - 12) % 16 != 0) ++t;
    return t;
}

TEST(SecureContainerTotal, IsTheSmallestFittingSizeForEveryRemainder) {
    // For each count, 64 section totals reach every remainder mod 16 of the used size 16 + 4n + s.
    for (uint64_t n = 2; n <= 8; ++n) {
        for (uint64_t s = 0; s < 64; ++s) {
            EXPECT_EQ(secure_container_total(n, s), NaiveTotal(16 + 4 * n + s)) << n << " " << s;
        }
    }
    // 16 + 20 + 880 = 916; 916 - 12 = 904 leaves 8 mod 16, so the total grows to 924.
    EXPECT_EQ(secure_container_total(5, 880), 924u);  // the request
    // The total is computed in 64 bits, so a size past UINT32_MAX comes back unwrapped and a
    // caller can refuse it.
    EXPECT_GT(secure_container_total(8, 0xFFFFFFF0ull), uint64_t{UINT32_MAX});
}

TEST(PackSecureContainer, LaysOutHeadTableSectionsAndPadding) {
    Script s;
    const Bytes c = Pack(&s);
    // n = 5: 32 + 5 + 7 + 1 + 10 = 55 bytes of sections; 16 + 20 + 55 = 91 -> 92.
    ASSERT_EQ(c.size(), 92u);
    // The first three head words stay clear: total, type, version. The fourth, the section count,
    // is the first enciphered word.
    EXPECT_EQ(load_le32(&c[0]), 92u);
    EXPECT_EQ(load_le32(&c[4]), 7u);
    EXPECT_EQ(load_le32(&c[8]), 1u);
    // The encryption callback covered bytes 12 to the end; undo it.
    EXPECT_EQ(s.crypt_length, 80u);
    Bytes clear = c;
    for (size_t i = 12; i < clear.size(); ++i) clear[i] ^= 0xFF;
    EXPECT_EQ(load_le32(&clear[12]), 5u);
    const uint32_t sizes[] = {32, 5, 7, 1, 10};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(load_le32(&clear[16 + 4 * i]), sizes[i]);
    // Sections at 36, 68, 73, 80, 81; the signature covers 36 to 80.
    EXPECT_EQ(Bytes(clear.begin() + 68, clear.begin() + 73), Bytes(5, 0x10));
    EXPECT_EQ(Bytes(clear.begin() + 73, clear.begin() + 80), Bytes(7, 0x11));
    EXPECT_EQ(clear[80], 0x12);
    EXPECT_EQ(Bytes(clear.begin() + 81, clear.begin() + 91), Bytes(10, 0x5A));
    EXPECT_EQ(clear[91], 0);
    // The signed range is 36 up to, but not including, 81: the first section and the three content
    // sections, without the signature or the padding.
    EXPECT_EQ(s.signed_bytes, Bytes(clear.begin() + 36, clear.begin() + 81));
}

TEST(PackSecureContainer, CallersBufferTooSmallGetsTheSizeNeeded) {
    Script s;
    Bytes buffer(91, 0xEE);
    uint8_t* container = buffer.data();
    // A non-null container whose size is below the 92 needed gets the needed size written back and
    // its bytes left untouched. With room, the container is packed in place, the pointer is kept
    // and nothing past byte 92 is written.
    uint32_t size = 91;
    EXPECT_EQ(pack_secure_container(7, &container, &size, Sections, Sign, Crypt, &s),
              ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 92u);
    EXPECT_EQ(buffer, Bytes(91, 0xEE));
    buffer.assign(100, 0xEE);
    container = buffer.data();
    size = 100;
    EXPECT_EQ(pack_secure_container(7, &container, &size, Sections, Sign, Crypt, &s), 0u);
    EXPECT_EQ(size, 92u);
    EXPECT_EQ(container, buffer.data());
    EXPECT_EQ(buffer[92], 0xEE);
}

TEST(PackSecureContainer, ACallbackFailureIsTheResultAndNothingLeaks) {
    struct Case {
        const char* why;
        // A pointer to the Script code to set, so one loop fails each callback in turn.
        uint32_t Script::*field;
        uint32_t code;
    } cases[] = {
        {"query", &Script::query_result, 87},
        {"fill", &Script::fill_result, 13},
        {"signature", &Script::sign_result, 1},
        {"encryption", &Script::crypt_result, 11},
    };
    for (const Case& c : cases) {
        Script s;
        s.*c.field = c.code;
        uint8_t* container = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(pack_secure_container(7, &container, &size, Sections, Sign, Crypt, &s), c.code)
            << c.why;
        // After a failure, the caller's pointer is left null.
        EXPECT_EQ(container, nullptr) << c.why;
    }
    Script s;
    s.content_sizes.assign(7, 1);  // more content sections than offered
    uint8_t* container = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(pack_secure_container(7, &container, &size, Sections, Sign, Crypt, &s),
              ERROR_INVALID_PARAMETER);
    // A failing random source makes packing return ERROR_INVALID_FUNCTION. s is reset because it
    // still asks for seven sections.
    sgx_sim_rand_fail(1);
    s = Script();
    EXPECT_EQ(pack_secure_container(7, &container, &size, Sections, Sign, Crypt, &s),
              ERROR_INVALID_FUNCTION);
    sgx_sim_rand_use_system();
    // container is shared by the last three calls, and none of them set it.
    EXPECT_EQ(container, nullptr);
}

// ---- unpacking ------------------------------------------------------------

// A clear container of the given sizes, enciphered with the XOR callback.
Bytes Layout(const std::vector<uint32_t>& sizes, uint32_t type = 7, uint32_t version = 1,
             int64_t total_override = -1) {
    uint64_t sum = 0;
    for (uint32_t v : sizes) sum += v;
    const uint64_t total = total_override >= 0 ? static_cast<uint64_t>(total_override)
                                               : secure_container_total(sizes.size(), sum);
    // With an override, the head claims a total that can differ from the buffer. The buffer is at
    // least 16 bytes so the head fits, and table entries past its end are dropped.
    Bytes c(total_override >= 0 ? std::max<uint64_t>(total, 16) : total, 0);
    store_le32(&c[0], static_cast<uint32_t>(total));
    store_le32(&c[4], type);
    store_le32(&c[8], version);
    store_le32(&c[12], static_cast<uint32_t>(sizes.size()));
    for (size_t i = 0; i < sizes.size() && 16 + 4 * i + 4 <= c.size(); ++i) {
        store_le32(&c[16 + 4 * i], sizes[i]);
    }
    // This matches the packer, which enciphers everything from byte 12 on, so Unpack's XOR
    // callback restores the clear table.
    for (size_t i = 12; i < c.size(); ++i) c[i] ^= 0xFF;
    return c;
}

uint32_t Unpack(Bytes* c, Script* s, uint32_t length) {
    s->container = c->data();
    return unpack_secure_container(7, c->data(), length, Crypt, Verify, Content, s);
}

TEST(UnpackSecureContainer, HandsOverSignedRangeSignatureAndContent) {
    Script s;
    Bytes c = Pack(&s);
    Script r;
    EXPECT_EQ(Unpack(&c, &r, static_cast<uint32_t>(c.size())), 0u);
    // Deciphering starts right after type and version and runs to the end: 12 + 80 = 92.
    EXPECT_EQ(r.crypt_offset, 12u);
    EXPECT_EQ(r.crypt_length, 80u);
    EXPECT_EQ(r.signed_bytes, s.signed_bytes);
    EXPECT_EQ(r.signature_seen, Bytes(10, 0x5A));
    // Only the three content sections reach the content callback, not the first section or the
    // signature.
    ASSERT_EQ(r.content_seen.size(), 3u);
    EXPECT_EQ(r.content_seen[0], Bytes(5, 0x10));
    EXPECT_EQ(r.content_seen[2], Bytes(1, 0x12));
}

TEST(UnpackSecureContainer, ChecksInOrderWithTheirCodes) {
    const uint32_t big = 0x80000000u;
    struct Case {
        const char* why;
        Bytes container;
        uint32_t length;  // 0: the container's size
        uint32_t code;
        bool deciphered;  // the decryption callback ran
    } cases[] = {
        {"15 bytes", Bytes(15, 0), 0, 11, false},
        {"total past the length", Layout({32, 4, 8}), 60, 13, false},
        {"wrong type", Layout({32, 4, 8}, 1), 0, 1630, false},
        {"wrong version", Layout({32, 4, 8}, 7, 2), 0, 777, false},
        {"total below the head", Layout({32, 4, 8}, 7, 1, 12), 16, 11, false},
        {"nine sections", Layout({32, 1, 1, 1, 1, 1, 1, 1, 8}), 0, 11, true},
        {"no section", Layout({}), 0, 11, true},
        {"table past the total", Layout({32, 8}, 7, 1, 20), 0, 11, true},
        {"section past the total", Layout({32, 4, 200}, 7, 1, 124), 0, 11, true},
        {"sizes that wrap a u32", Layout({big, big, 32, 8}, 7, 1, 124), 0, 11, true},
        {"one section", Layout({32}), 0, 11, true},
    };
    // The cases follow the unpacker's order. Length under 16, total past the length, type, version
    // and total under 16 are refused on the clear head before deciphering. The count, from 2 to 8,
    // and the table and section bounds are checked after it. For example, {32, 8} with a total of
    // 20 needs 16 + 8 = 24 bytes of head and table. Two sizes of 0x80000000 would sum to 0 in 32
    // bits and fit in 124, yet code 11 comes back.
    for (Case& c : cases) {
        Script s;
        const uint32_t length = c.length != 0 ? c.length : static_cast<uint32_t>(c.container.size());
        EXPECT_EQ(Unpack(&c.container, &s, length), c.code) << c.why;
        EXPECT_EQ(s.crypt_calls, c.deciphered ? 1 : 0) << c.why;
        // Every case fails before the signature check, so Verify is never called.
        EXPECT_EQ(s.verify_calls, 0) << c.why;
    }
}

TEST(UnpackSecureContainer, CallbackCodesPassThrough) {
    for (uint32_t Script::*field : {&Script::crypt_result, &Script::verify_result,
                                    &Script::content_result}) {
        Script packer;
        Bytes c = Pack(&packer);
        Script s;
        s.*field = 13;
        // Each callback's code 13 is returned as the result of unpacking.
        EXPECT_EQ(Unpack(&c, &s, static_cast<uint32_t>(c.size())), 13u);
    }
    // Two sections: the content callback gets none.
    Bytes c = Layout({32, 8});
    Script s;
    EXPECT_EQ(Unpack(&c, &s, static_cast<uint32_t>(c.size())), 0u);
    EXPECT_TRUE(s.content_seen.empty());
    // With two sections, the 32-byte first section is the whole signed range and the last is the
    // signature.
    EXPECT_EQ(s.signed_bytes.size(), 32u);
}

}  // namespace
