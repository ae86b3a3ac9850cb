// The "IMDR" record writer, read back by the dump tool's own reader; the
// key wrap is RSA-OAEP done here with mbed TLS for the tool's public key.
#include "security/image_dump_record.h"

#include <gtest/gtest.h>
#include <mbedtls/rsa.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/sgx_random.h"
#include "security/byte_order.h"
#include "tests/security/exchange_test_support.h"
#include "tests/support/test_support.h"
#include "tools/dump/dump_record.h"
#include "tools/dump/tool_crypto.h"

namespace {

using test::Bytes;

constexpr uint32_t kWidth = 70;
constexpr uint32_t kHeight = 57;

// Callbacks that wrap for a host key and keep what they were given.
struct Host {
    const dump_tool::HostKey* key = &test::HostKey2048();
    bool answer_size = true;
    std::optional<uint32_t> size_override;  // a wrapped size to report instead of the key's
    bool answer_wrap = true;
    BOOL answer_write = TRUE;
    int wraps = 0;
    Bytes last_wrap;  // what the last wrap gave the writer
    std::vector<std::pair<std::u16string, Bytes>> written;
};

BOOL Wrap(void* context, const uint8_t* input, uint32_t length, uint8_t* output, uint32_t capacity,
          uint32_t* output_length) {
    auto* host = static_cast<Host*>(context);
    const uint32_t size = host->size_override.value_or(host->key->Bits() / 8);
    if (output == nullptr && capacity == 0) {
        *output_length = size;
        return host->answer_size;
    }
    ++host->wraps;
    if (!host->answer_wrap || capacity < size) return FALSE;
    const Bytes modulus = host->key->Modulus();
    const bool ok = test::OaepWrapFor(*host->key, input, length, output);  // input and output overlap
    // What the key really gives, which a size override may not match.
    const uint32_t wrote = static_cast<uint32_t>(modulus.size());
    *output_length = wrote;
    host->last_wrap.assign(output, output + wrote);
    return ok ? TRUE : FALSE;
}

BOOL Write(void* context, const char16_t* name, const uint8_t* record, uint32_t length) {
    auto* host = static_cast<Host*>(context);
    host->written.emplace_back(name, Bytes(record, record + length));
    return host->answer_write;
}

Bytes Tag() {
    Bytes tag;
    std::string error;
    EXPECT_TRUE(dump_tool::KeyTag(test::HostKey2048(), &tag, &error)) << error;
    return tag;
}

image_dump_callbacks Callbacks(Host* host, const Bytes& tag) {
    return {Wrap, Write, tag.data(), host};
}

Bytes SomeImage() {
    Bytes pixels(kWidth * kHeight);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + i / 70);
    return pixels;
}

dump_tool::DumpRecord Read(const Bytes& record) {
    dump_tool::DumpRecord out;
    std::string error;
    EXPECT_TRUE(dump_tool::ReadDumpRecord(test::ToolKeys(), test::HostKey2048(), record, &out,
                                          &error))
        << error;
    return out;
}

TEST(ImageDumpRecord, AnImageRecordReadsBackToTheImage) {
    Host host;
    const Bytes tag = Tag();
    const image_dump_callbacks callbacks = Callbacks(&host, tag);
    const Bytes pixels = SomeImage();
    ASSERT_EQ(image_dump_write_image(&callbacks, u"GetImage", pixels.data(), kWidth, kHeight), TRUE);
    ASSERT_EQ(host.written.size(), 1u);
    EXPECT_EQ(host.written[0].first, u"GetImage");
    const Bytes& record = host.written[0].second;
    ASSERT_EQ(record.size(), 4322u);  // 64 + 256 + 12 + 3990

    // The clear head.
    EXPECT_EQ(test::ToHex(record.data(), 16), "494d4452000000000000000000000000");
    EXPECT_EQ(Bytes(record.begin() + 16, record.begin() + 32), tag);
    // The header blocks, deciphered here with the outside half's header key.
    const outside_settings& o = test::ToolKeys().settings;
    Bytes header(record.begin() + 32, record.begin() + 64);
    dump_tool::CbcDecrypt(o.dump_header_key, 16, o.dump_fixed_iv, header.data(), 32);
    const uint32_t fields[] = {0xC0000002u, 0, 64, 256, 2003, 0, 320, 4002};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(load_le32(&header[4 * i]), fields[i]) << i;
        EXPECT_NE(load_le32(&record[32 + 4 * i]), fields[i]) << i;
    }
    // 4002 = 125 * 32 + 2: the last two pixels stand in the clear.
    EXPECT_EQ(record[4320], pixels[3988]);
    EXPECT_EQ(record[4321], pixels[3989]);

    const dump_tool::DumpRecord read = Read(record);
    EXPECT_EQ(read.type, 2003u);
    dump_tool::DumpedImage image;
    std::string error;
    ASSERT_TRUE(dump_tool::ReadImagePayload(read.payload, &image, &error)) << error;
    EXPECT_EQ(image.width, kWidth);
    EXPECT_EQ(image.height, kHeight);
    EXPECT_EQ(image.pixels, pixels);
}

TEST(ImageDumpRecord, EveryRecordHasFreshKeyMaterial) {
    Host host;
    const Bytes tag = Tag();
    const image_dump_callbacks callbacks = Callbacks(&host, tag);
    const Bytes pixels = SomeImage();
    ASSERT_EQ(image_dump_write_image(&callbacks, u"a", pixels.data(), kWidth, kHeight), TRUE);
    ASSERT_EQ(image_dump_write_image(&callbacks, u"b", pixels.data(), kWidth, kHeight), TRUE);
    const Bytes& a = host.written[0].second;
    const Bytes& b = host.written[1].second;
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 64), Bytes(b.begin(), b.begin() + 64));
    // No enciphered block (wrapped key, payload) is the same in both.
    for (size_t at = 64; at + 16 <= 4320; at += 16) {
        EXPECT_NE(Bytes(a.begin() + at, a.begin() + at + 16), Bytes(b.begin() + at, b.begin() + at + 16))
            << at;
    }
}

TEST(ImageDumpRecord, OnlyWhole32ByteSpansOfThePayloadAreEnciphered) {
    const Bytes tag = Tag();
    for (uint32_t length : {31u, 32u, 33u}) {
        Host host;
        const image_dump_callbacks callbacks = Callbacks(&host, tag);
        Bytes payload(length);
        for (uint32_t i = 0; i < length; ++i) payload[i] = static_cast<uint8_t>(0xA0 + i);
        const uint8_t* pieces[] = {payload.data()};
        ASSERT_EQ(image_dump_write_record(&callbacks, u"x", 9, pieces, &length, 1), TRUE);
        const Bytes& record = host.written[0].second;
        const Bytes stored(record.begin() + 320, record.end());
        const uint32_t clear = length % 32;
        EXPECT_EQ(Bytes(stored.end() - clear, stored.end()), Bytes(payload.end() - clear, payload.end()))
            << length;
        if (length >= 32) {
            EXPECT_NE(Bytes(stored.begin(), stored.begin() + 32), Bytes(payload.begin(), payload.begin() + 32));
        }
        const dump_tool::DumpRecord read = Read(record);
        EXPECT_EQ(read.type, 9u);
        EXPECT_EQ(read.payload, payload) << length;
    }
}

TEST(ImageDumpRecord, WrappedKeyMaterialKeepsItsTailInTheClear) {
    // A 1408-bit key wraps into 176 bytes: 160 go through the AES-256-CBC
    // pass, the last 16 stay as the wrap gave them, and the tool reads it.
    dump_tool::HostKey key;
    std::string error;
    ASSERT_TRUE(key.Generate(1408, &error)) << error;
    Host host;
    host.key = &key;
    Bytes tag;
    ASSERT_TRUE(dump_tool::KeyTag(key, &tag, &error)) << error;
    const image_dump_callbacks callbacks = Callbacks(&host, tag);
    Bytes payload(40, 0x5A);
    uint32_t length = 40;
    const uint8_t* pieces[] = {payload.data()};
    ASSERT_EQ(image_dump_write_record(&callbacks, u"x", 9, pieces, &length, 1), TRUE);
    const Bytes& record = host.written[0].second;
    ASSERT_EQ(host.last_wrap.size(), 176u);
    EXPECT_EQ(Bytes(record.begin() + 64 + 160, record.begin() + 64 + 176),
              Bytes(host.last_wrap.begin() + 160, host.last_wrap.end()));
    EXPECT_NE(Bytes(record.begin() + 64, record.begin() + 64 + 160),
              Bytes(host.last_wrap.begin(), host.last_wrap.begin() + 160));
    dump_tool::DumpRecord read;
    ASSERT_TRUE(dump_tool::ReadDumpRecord(test::ToolKeys(), key, record, &read, &error)) << error;
    EXPECT_EQ(read.payload, payload);
}

TEST(ImageDumpRecord, NothingIsWrittenWhenAStepFails) {
    const Bytes tag = Tag();
    const Bytes pixels = SomeImage();
    struct Case {
        const char* why;
        void (*setup)(Host*);
    } cases[] = {
        {"no wrapped size", [](Host* h) { h->answer_size = false; }},
        {"a wrapped size of 0", [](Host* h) { h->size_override = 0; }},
        {"a wrap that fails", [](Host* h) { h->answer_wrap = false; }},
        {"a wrapped size below the 96 bytes of key material", [](Host* h) { h->size_override = 95; }},
        {"a wrap shorter than the size it announced",
         [](Host* h) {
             h->key = &test::HostKey1536();  // wraps into 192 bytes
             h->size_override = 256;
         }},
        {"no random bytes", [](Host*) { sgx_sim_rand_fail(1); }},
    };
    for (const Case& c : cases) {
        Host host;
        c.setup(&host);
        const image_dump_callbacks callbacks = Callbacks(&host, tag);
        EXPECT_EQ(image_dump_write_image(&callbacks, u"x", pixels.data(), kWidth, kHeight), FALSE)
            << c.why;
        EXPECT_TRUE(host.written.empty()) << c.why;
        sgx_sim_rand_use_system();
    }
    // A writer that refuses: the record was complete, the answer is 0.
    Host host;
    host.answer_write = FALSE;
    const image_dump_callbacks callbacks = Callbacks(&host, tag);
    EXPECT_EQ(image_dump_write_image(&callbacks, u"x", pixels.data(), kWidth, kHeight), FALSE);
    EXPECT_EQ(host.written.size(), 1u);
}

TEST(ImageDumpRecord, SizesThatOverflowAreRefusedBeforeAnyAllocation) {
    const Bytes tag = Tag();
    Host host;
    const image_dump_callbacks callbacks = Callbacks(&host, tag);
    const uint8_t never_read[1] = {0};
    const uint8_t* pieces[] = {never_read, never_read};
    const uint32_t wrapping[] = {0xFFFFFFFFu, 0x00000002u};   // P itself wraps a u32
    const uint32_t too_big[] = {0xFFFFFF00u, 0};              // 64 + 256 + P does
    EXPECT_EQ(image_dump_write_record(&callbacks, u"x", 1, pieces, wrapping, 2), FALSE);
    EXPECT_EQ(image_dump_write_record(&callbacks, u"x", 1, pieces, too_big, 2), FALSE);
    EXPECT_EQ(image_dump_write_image(&callbacks, u"x", never_read, 0x10000, 0x10000), FALSE);
    EXPECT_EQ(host.wraps, 0);
    EXPECT_TRUE(host.written.empty());
}

// The tool makes and answers with only key sizes the enclave admits: a
// size code (m << s, m at most 15) equal to the bit length, at least 1296
// bits, and a certificate small enough to come back as command 3.
TEST(DumpToolHostKey, SizesTheEnclaveRefusesAreRefusedHere) {
    const struct {
        uint32_t bits;
        bool taken;
    } sizes[] = {
        {1280, false},  // 5 << 8: a code, but below 1296
        {1296, false},  // 81 << 4: no code
        {1408, true},   // 11 << 7: the smallest size above 1296 with a code
        {1500, false},  // no code
        {1536, true}, {2048, true}, {3072, true},
        {4096, true},   // accept 1484 + 560 + 4 = 2048 bytes of command 3
        {4608, false},  // 9 << 9: a code, but too big to come back
    };
    for (const auto& s : sizes) {
        std::string error;
        EXPECT_EQ(dump_tool::CheckHostKeyBits(s.bits, &error), s.taken) << s.bits;
        if (!s.taken) {
            EXPECT_NE(error.find(std::to_string(s.bits) + " bits"), std::string::npos) << error;
        }
    }
    // A real key of such a size gets no tag, and so no accept container.
    dump_tool::HostKey small;
    std::string error;
    ASSERT_TRUE(small.Generate(1280, &error)) << error;
    Bytes tag;
    EXPECT_FALSE(dump_tool::KeyTag(small, &tag, &error));
    Bytes accept;
    error.clear();
    EXPECT_FALSE(dump_tool::BuildAccept(test::ToolKeys(), test::FreshRequest(), small, 1, &accept,
                                        &error));
    EXPECT_NE(error.find("does not take an RSA key of 1280 bits"), std::string::npos) << error;
    EXPECT_TRUE(accept.empty());
}

// The tool's key file: what it saves loads back as the same key.
TEST(DumpToolHostKey, ASavedKeyLoadsBackAndReadsRecords) {
    char folder[] = "/tmp/yv-dump-key-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/host.key";
    std::string error;
    ASSERT_TRUE(test::HostKey2048().Save(path, &error)) << error;
    EXPECT_FALSE(test::HostKey2048().Save(path, &error));  // never over a file
    dump_tool::HostKey loaded;
    ASSERT_TRUE(loaded.Load(path, &error)) << error;
    std::remove(path.c_str());
    rmdir(folder);
    EXPECT_EQ(loaded.Modulus(), test::HostKey2048().Modulus());

    Host host;
    const Bytes tag = Tag();
    const image_dump_callbacks callbacks = Callbacks(&host, tag);
    const Bytes pixels = SomeImage();
    ASSERT_EQ(image_dump_write_image(&callbacks, u"x", pixels.data(), kWidth, kHeight), TRUE);
    dump_tool::DumpRecord read;
    ASSERT_TRUE(dump_tool::ReadDumpRecord(test::ToolKeys(), loaded, host.written[0].second, &read,
                                          &error))
        << error;
    EXPECT_EQ(read.payload.size(), 12 + pixels.size());
}

}  // namespace
