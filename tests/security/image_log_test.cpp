// The dump-authorisation exchange end to end: a simulated host leaves the
// commands under named data, CImageLog::Init answers them, and the dump tool
// (its own code on mbed TLS) reads the request, answers with accept
// containers and deciphers the dump records.
#include "security/image_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "platform/provisioned_settings.h"
#include "platform/sgx_key.h"
#include "platform/sgx_random.h"
#include "enclave/trace.h"
#include "security/byte_order.h"
#include "security/key_exchange.h"
#include "tests/support/heap_seam.h"
#include "tests/security/exchange_test_support.h"
#include "tests/support/test_support.h"
#include "tools/dump/dump_record.h"
#include "tools/dump/exchange.h"

namespace {

using test::Bytes;

// A fixed, non-zero device handle under which every named value of these tests is stored, so a
// state still holding 0 is told apart from one that took it.
constexpr uint64_t kDevice = 0x5EC0DE;
// 70 × 57 = 3990 one-byte pixels per image.
constexpr uint32_t kWidth = 70;
constexpr uint32_t kHeight = 57;

Bytes Le32(uint32_t v) {
    Bytes out(4);
    store_le32(out.data(), v);
    return out;
}

// A CHECK value is a little-endian command word followed by its payload: Command(1) is 4 bytes,
// Command(5, six bytes) is 10.
Bytes Command(uint32_t command, const Bytes& payload = {}) {
    Bytes value(4 + payload.size());
    store_le32(value.data(), command);
    std::copy(payload.begin(), payload.end(), value.begin() + 4);
    return value;
}

Bytes SomeImage() {
    Bytes pixels(kWidth * kHeight);
    // Bytes count down from 255 to 5 and repeat every 251 pixels: pixel 0 is 255, pixel 250 is 5,
    // pixel 251 is 255 again, so a shifted or truncated image never matches.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(255 - i % 251);
    return pixels;
}

class ImageLogExchange : public ::testing::Test {
protected:
    // A fixed platform secret, set before the log is constructed, makes the platform-derived keys
    // the same on every run of a test.
    void SetUp() override {
        uint8_t secret[32];
        std::memset(secret, 0x5A, sizeof secret);
        sgx_sim_set_platform_secret(secret);
        log_ = std::make_unique<CImageLog>();
    }
    void TearDown() override {
        // The log is destroyed first, while the simulated platform and host are still as the test
        // left them; then the global hooks, random source and identity are put back for the next
        // test.
        log_.reset();
        ::IsDumpEnabled = NoDumpEnabled;
        ::DumpImage = NoDumpImage;
        sgx_sim_rand_use_system();
        sgx_sim_reset_identity();
    }

    // One initialisation with this CHECK value (none: no value at all).
    void Init(const Bytes* check) {
        // A result left by the previous round is erased, so Result() gives -1 unless this round
        // stores one.
        host_.EraseData(kDevice, DUMP_KEY_RESULT);
        if (check != nullptr) host_.SetData(kDevice, DUMP_KEY_CHECK, *check);
        else host_.EraseData(kDevice, DUMP_KEY_CHECK);
        // Init answers TRUE for ignored and refused commands too; what happened is read back from
        // the stored RESULT, REQUEST and CERTIFICATE values.
        EXPECT_EQ(log_->Init(kDevice), TRUE);
    }
    void Init(const Bytes& check) { Init(&check); }

    bool Stored(const std::u16string& name, Bytes* value = nullptr) const {
        Bytes ignored;
        // Callers that only test whether a value exists pass no buffer; the read then lands in a
        // local.
        return host_.GetData(kDevice, name, value != nullptr ? value : &ignored);
    }
    // The stored result, or -1 when none was stored.
    int64_t Result() const {
        Bytes value;
        if (!Stored(DUMP_KEY_RESULT, &value)) return -1;
        // A result is one little-endian u32; the 64-bit return leaves room for the -1 of no
        // result.
        EXPECT_EQ(value.size(), 4u);
        return load_le32(value.data());
    }
    void SetFlags(uint32_t flags) { host_.SetData(kDevice, DUMP_KEY_FLAGS, Le32(flags)); }

    dump_tool::Request Request() {
        // The old request is erased so the one parsed below surely comes from this CHECK 0, and it
        // is read with the tool's keys as the dump tool would.
        host_.EraseData(kDevice, DUMP_KEY_REQUEST);
        Init(Command(DUMP_COMMAND_REQUEST));
        Bytes container;
        EXPECT_TRUE(Stored(DUMP_KEY_REQUEST, &container));
        dump_tool::Request request;
        std::string error;
        EXPECT_TRUE(dump_tool::ReadRequest(test::ToolKeys(), container, &request, &error)) << error;
        return request;
    }
    // Request, accept signed with `signer`, and the certificate kept.
    Bytes Certificate(int signer) {
        // The accept is built around this fresh request, so each certificate belongs to its own
        // exchange; signer chooses provisioned key 1 or 2.
        const Bytes accept = test::AcceptFor(Request(), signer);
        host_.EraseData(kDevice, DUMP_KEY_CERTIFICATE);
        Init(Command(DUMP_COMMAND_ACCEPT, accept));
        // 0 means the accept was taken and its sealed copy stored.
        EXPECT_EQ(Result(), 0);
        Bytes certificate;
        EXPECT_TRUE(Stored(DUMP_KEY_CERTIFICATE, &certificate));
        return certificate;
    }
    bool LogHas(const std::string& line) const {
        const std::vector<std::string> lines = host_.LogLines();
        // Only whole lines count; text inside a longer line does not match.
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Declared before log_, so even without TearDown the log would be destroyed while the host
    // still exists.
    test::ScopedHost host_;
    std::unique_ptr<CImageLog> log_;
};

TEST_F(ImageLogExchange, TheWholeExchangeEndToEnd) {
    // CHECK 0: a request the tool reads, from this device.
    Init(Command(DUMP_COMMAND_REQUEST));
    Bytes request_bytes;
    ASSERT_TRUE(Stored(DUMP_KEY_REQUEST, &request_bytes));
    // 924 bytes, the request size the key exchange tests take apart section by section; CHECK 0
    // stores no RESULT.
    EXPECT_EQ(request_bytes.size(), 924u);
    EXPECT_EQ(Result(), -1);
    EXPECT_TRUE(LogHas("PushRequest 924 bytes"));
    dump_tool::Request request;
    std::string error;
    ASSERT_TRUE(dump_tool::ReadRequest(test::ToolKeys(), request_bytes, &request, &error)) << error;
    const provisioned_settings& p = provisioned();
    const Bytes sn_base = test::IndependentSnBase();
    // The identifier is recomputed from an SNBase derived by the test's own route, so the
    // enclave's derivation is checked, not repeated.
    EXPECT_EQ(request.device_id, dump_tool::HmacSha256(p.device_id_hmac_key,
                                                       sizeof p.device_id_hmac_key, sn_base.data(),
                                                       sn_base.size()));

    // CHECK 2: the tool's accept becomes a sealed certificate; dumps stay off.
    const Bytes accept = test::AcceptFor(request, 1);
    Init(Command(DUMP_COMMAND_ACCEPT, accept));
    EXPECT_EQ(Result(), 0);
    Bytes certificate;
    ASSERT_TRUE(Stored(DUMP_KEY_CERTIFICATE, &certificate));
    // Sealing adds 560 bytes, the same overhead that turns the 96 plain bytes of a wrapped key
    // into 656.
    EXPECT_EQ(certificate.size(), accept.size() + 560);
    EXPECT_TRUE(LogHas("PushCertificate " + std::to_string(certificate.size()) + " bytes"));
    // Taking the accept only stores the certificate; masks are switched on later, when CHECK 3
    // presents it.
    EXPECT_EQ(::IsDumpEnabled(DUMP_GET_IMAGE), FALSE);

    // CHECK 3 with flags: exactly those masks are on.
    SetFlags(DUMP_GET_IMAGE);
    // CHECK 3 takes the certificate and reads FLAGS, set just above, to choose which masks go on;
    // both the flag read and the result are logged.
    Init(Command(DUMP_COMMAND_CERTIFICATE, certificate));
    EXPECT_EQ(Result(), 0);
    EXPECT_TRUE(LogHas("PullFlag, result = 1"));
    EXPECT_TRUE(LogHas("PushResult 0"));
    EXPECT_EQ(::IsDumpEnabled(DUMP_GET_IMAGE), TRUE);
    // Masks not in FLAGS stay off.
    for (uint32_t mask : {DUMP_BOOT_RAW, DUMP_BOOT_IMAGE, DUMP_BOOT_FAIL}) {
        EXPECT_EQ(::IsDumpEnabled(mask), FALSE) << mask;
    }

    // A "GetImage" dump deciphers to the image.
    const Bytes pixels = SomeImage();
    // With the mask on and the tool's key held, the dump is written under the file prefix plus the
    // dump name.
    ASSERT_EQ(::DumpImage(DUMP_NAME_GET_IMAGE, pixels.data(), kWidth, kHeight), TRUE);
    const std::u16string key = std::u16string(DUMP_KEY_FILE_PREFIX) + u"GetImage";
    // 12 prefix characters and the 8 of GetImage.
    EXPECT_EQ(key.size(), 20u);
    Bytes record;
    ASSERT_TRUE(Stored(key, &record));
    dump_tool::DumpRecord dump;
    // The record is opened with the private half of the 2048-bit host key whose public half the
    // accept carried, so the key wrap is checked end to end.
    ASSERT_TRUE(dump_tool::ReadDumpRecord(test::ToolKeys(), test::HostKey2048(), record, &dump,
                                          &error))
        << error;
    dump_tool::DumpedImage image;
    ASSERT_TRUE(dump_tool::ReadImagePayload(dump.payload, &image, &error)) << error;
    EXPECT_EQ(image.width, kWidth);
    EXPECT_EQ(image.height, kHeight);
    // The pixels come back byte for byte.
    EXPECT_EQ(image.pixels, pixels);
}

TEST_F(ImageLogExchange, LinesFollowTheLevelAndTheImageLogFlag) {
    struct Gate {
        uint32_t level;
        uint32_t flags;
        bool information;
    } gates[] = {{3, 0xFFFFFFFF, false}, {4, TRACE_FLAG_SGX, true}, {4, TRACE_FLAG_DEVICE, false}};
    // The global trace level and flags are saved and restored right after each Init, so the checks
    // run and later tests start with the settings as found.
    const uint32_t level = g_traceLevel;
    const uint32_t flags = g_traceFlags;
    for (const Gate& g : gates) {
        host_.ClearLog();
        g_traceLevel = g.level;
        g_traceFlags = g.flags;
        Init(Command(DUMP_COMMAND_REQUEST));
        g_traceLevel = level;
        g_traceFlags = flags;
        EXPECT_EQ(LogHas("PushRequest 924 bytes"), g.information) << g.level << "/" << g.flags;
        // No gate lets a verbose line through; "begins" is the text these checks look for.
        EXPECT_FALSE(LogHas("begins")) << "a verbose line at level " << g.level;
    }
}

TEST_F(ImageLogExchange, AfterResetOnlyTheSecondKeyAuthorises) {
    // While the signer is still key 1, a certificate from a key-1 accept switches masks on.
    const Bytes first = Certificate(1);
    SetFlags(DUMP_GET_IMAGE | DUMP_BOOT_IMAGE);
    Init(Command(DUMP_COMMAND_CERTIFICATE, first));
    ASSERT_EQ(::IsDumpEnabled(DUMP_BOOT_IMAGE), TRUE);

    EXPECT_EQ(log_->Reset(), TRUE);
    EXPECT_EQ(::IsDumpEnabled(DUMP_BOOT_IMAGE), FALSE);
    // After the reset the same certificate answers 13 and switches nothing on: its accept was
    // signed with key 1, which a reset log no longer takes.
    Init(Command(DUMP_COMMAND_CERTIFICATE, first));
    EXPECT_EQ(Result(), 13);
    EXPECT_EQ(::IsDumpEnabled(DUMP_BOOT_IMAGE), FALSE);
    // With the masks off, DumpImage stores nothing and answers FALSE.
    EXPECT_EQ(::DumpImage(DUMP_NAME_BOOT_IMAGE, SomeImage().data(), kWidth, kHeight), FALSE);

    // A new exchange signed with key 2 is taken, and its certificate switches the masks on again.
    const Bytes second = Certificate(2);
    Init(Command(DUMP_COMMAND_CERTIFICATE, second));
    EXPECT_EQ(Result(), 0);
    EXPECT_EQ(::IsDumpEnabled(DUMP_BOOT_IMAGE), TRUE);
    EXPECT_EQ(::DumpImage(DUMP_NAME_BOOT_IMAGE, SomeImage().data(), kWidth, kHeight), TRUE);
}

TEST_F(ImageLogExchange, ValuesThatAreNoCommandDoNothing) {
    // 4 bytes of command plus DUMP_CHECK_MAX_SIZE - 3 of payload is one byte over the limit.
    Bytes too_long = Command(DUMP_COMMAND_REQUEST, Bytes(DUMP_CHECK_MAX_SIZE - 3, 0));
    // The command word is then changed to ACCEPT, so only the length can make the value be
    // ignored.
    store_le32(too_long.data(), DUMP_COMMAND_ACCEPT);
    const Bytes cases[] = {
        Command(1),                          // 4 bytes, command 1
        Bytes{0, 0, 0},                      // 3 bytes
        Command(5, Bytes(6, 0)),             // 10 bytes, command 5
        Command(DUMP_COMMAND_REQUEST, {1}),  // a request carries nothing
        Command(DUMP_COMMAND_ACCEPT),        // an accept without its container
        too_long,                            // 2049 bytes
    };
    // The first round has no CHECK value at all.
    Init(nullptr);
    for (const Bytes& check : cases) Init(check);
    EXPECT_FALSE(Stored(DUMP_KEY_REQUEST));
    EXPECT_FALSE(Stored(DUMP_KEY_CERTIFICATE));
    EXPECT_EQ(Result(), -1);
    EXPECT_EQ(::IsDumpEnabled(0xFFFFFFFFu), FALSE);
    // Even rounds that do nothing record the device handle.
    EXPECT_EQ(image_log_state.device_handle, kDevice);
}

TEST_F(ImageLogExchange, RefusedAcceptsStoreNoCertificate) {
    // The request container itself: type 1.
    Init(Command(DUMP_COMMAND_REQUEST));
    Bytes request;
    ASSERT_TRUE(Stored(DUMP_KEY_REQUEST, &request));
    // The device's own request fed back as an accept: type 1 instead of the accept's 2, answered
    // with 1630, ERROR_UNSUPPORTED_TYPE.
    Init(Command(DUMP_COMMAND_ACCEPT, request));
    EXPECT_EQ(Result(), 1630);
    EXPECT_TRUE(LogHas("VerifyAccept failed, err = 1630"));
    EXPECT_FALSE(Stored(DUMP_KEY_CERTIFICATE));

    // With the simulated random source failing, building a request fails with 1, and the logged
    // line shows that code.
    sgx_sim_rand_fail(1);
    Init(Command(DUMP_COMMAND_REQUEST));
    EXPECT_TRUE(LogHas("CreateRequest failed, err = 1"));
}

// The accept command's own failures, before the container is looked at:
// no memory for the sealed copy answers 14 (ERROR_OUTOFMEMORY), a seal that
// fails answers 1 (ERROR_INVALID_FUNCTION). Neither keeps a certificate nor
// takes the tool's key; the same container, sealed, is then taken.
TEST_F(ImageLogExchange, AnAcceptThatCannotBeSealedIsAnsweredAndNotKept) {
    const Bytes accept = test::AcceptFor(Request(), 1);
    // The certificate is 560 bytes longer than the accept, so failing the allocation of exactly
    // that size hits the sealed copy and nothing else.
    const size_t sealed_size = 560 + accept.size();
    const struct {
        const char* why;
        std::function<void()> arrange;
        int64_t result;
        const char* line;
    } cases[] = {
        {"no memory for the sealed copy", [&] { test::FailNextAllocationOf(sealed_size); }, 14,
         "ERROR_OUTOFMEMORY"},
        {"no random bytes for the seal", [] { sgx_sim_rand_fail(1); }, 1,
         "PacketData ERROR_INVALID_FUNCTION"},
    };
    for (const auto& c : cases) {
        host_.EraseData(kDevice, DUMP_KEY_CERTIFICATE);
        host_.ClearLog();
        c.arrange();
        Init(Command(DUMP_COMMAND_ACCEPT, accept));
        // Both faults are cleared after every round, including the one a case did not arrange, so
        // neither reaches the next round or the final Init.
        test::FailNextAllocationOf(0);
        sgx_sim_rand_use_system();
        EXPECT_EQ(Result(), c.result) << c.why;
        EXPECT_TRUE(LogHas(c.line)) << c.why;
        EXPECT_TRUE(LogHas("PushResult " + std::to_string(c.result))) << c.why;
        EXPECT_FALSE(Stored(DUMP_KEY_CERTIFICATE)) << c.why;
        // A refused accept takes no key, so nothing is held that would need freeing.
        EXPECT_EQ(image_log_state.accept.descriptor, nullptr) << c.why;
    }
    // The same container, with nothing failing, is taken: the refusals came from the faults alone.
    Init(Command(DUMP_COMMAND_ACCEPT, accept));
    EXPECT_EQ(Result(), 0);
    EXPECT_TRUE(Stored(DUMP_KEY_CERTIFICATE));
}

TEST_F(ImageLogExchange, FlagsZeroOrUnreadableLeaveTheHooksAsTheyWere) {
    const Bytes certificate = Certificate(1);
    // Flags 0 answer 0 yet switch no mask on.
    SetFlags(0);
    Init(Command(DUMP_COMMAND_CERTIFICATE, certificate));
    EXPECT_EQ(Result(), 0);
    EXPECT_EQ(::IsDumpEnabled(0xFFFFFFFFu), FALSE);

    SetFlags(DUMP_BOOT_RAW);
    Init(Command(DUMP_COMMAND_CERTIFICATE, certificate));
    ASSERT_EQ(::IsDumpEnabled(DUMP_BOOT_RAW), TRUE);

    // No flags at all, or a host that fails the read: result 1, the flags
    // read before stay.
    host_.EraseData(kDevice, DUMP_KEY_FLAGS);
    Init(Command(DUMP_COMMAND_CERTIFICATE, certificate));
    // A missing FLAGS value answers 1; dump_flags keeps DUMP_BOOT_RAW from the round before.
    EXPECT_EQ(Result(), 1);
    EXPECT_TRUE(LogHas("PullFlag, result = 0"));
    EXPECT_EQ(image_log_state.dump_flags, DUMP_BOOT_RAW);
    SetFlags(DUMP_GET_IMAGE);
    // Host call 4 is set to fail with a transition fault at the invocation numbered CallCount(4) +
    // 1; this is the failing read the comment above names.
    host_.FailOcall(4, sim::OcallFault::kTransition, host_.CallCount(4) + 1);
    Init(Command(DUMP_COMMAND_CERTIFICATE, certificate));
    // Faults are cleared at once so later rounds read FLAGS normally.
    host_.ClearFaults();
    EXPECT_EQ(Result(), 1);
    // The failed read keeps the earlier flags, and the hook stays on.
    EXPECT_EQ(image_log_state.dump_flags, DUMP_BOOT_RAW);
    EXPECT_EQ(::IsDumpEnabled(DUMP_BOOT_RAW), TRUE);
}

TEST_F(ImageLogExchange, TamperedCertificatesAreRefusedWithoutStrayReads) {
    const Bytes certificate = Certificate(1);
    SetFlags(DUMP_GET_IMAGE);
    Init(Command(DUMP_COMMAND_CERTIFICATE, certificate));
    ASSERT_EQ(::IsDumpEnabled(DUMP_GET_IMAGE), TRUE);
    // FLAGS now differs from the flags in force, so a tampered certificate wrongly taken would
    // show up as dump_flags turning to DUMP_BOOT_FAIL.
    SetFlags(DUMP_BOOT_FAIL);

    auto with_u32 = [&](size_t at, uint32_t v) {
        Bytes c = certificate;
        store_le32(&c[at], v);
        return c;
    };
    Bytes changed = certificate;
    // One bit in the middle of the sealed data.
    changed[certificate.size() / 2] ^= 0x10;
    // The length of the sealed accept, the certificate minus its 560 sealing bytes. The u32 at 512
    // holds the text size and the one at 528 the payload size; the cases below enlarge them by 100
    // or set them to 0xFFFFFFF0, where adding any offset above 15 wraps a u32.
    const uint32_t text = static_cast<uint32_t>(certificate.size() - 560);
    const Bytes cases[] = {
        changed,                                                    // one byte changed
        Bytes(certificate.begin(), certificate.begin() + 100),      // shorter than a header
        Bytes(certificate.begin(), certificate.end() - 1),          // one byte short
        with_u32(512, text + 100),                                  // text longer than the blob
        with_u32(528, text + 100),                                  // payload longer than the blob
        with_u32(512, 0xFFFFFFF0u),                                 // sizes that wrap
        with_u32(528, 0xFFFFFFF0u),
    };
    for (const Bytes& c : cases) {
        Init(Command(DUMP_COMMAND_CERTIFICATE, c));
        // Each tampered certificate answers 1, and the flags and hook from the good certificate
        // stay in force.
        EXPECT_EQ(Result(), 1);
        EXPECT_EQ(image_log_state.dump_flags, DUMP_GET_IMAGE);
        EXPECT_EQ(::IsDumpEnabled(DUMP_GET_IMAGE), TRUE);
    }
    // Refusals log the unpack failure.
    EXPECT_TRUE(LogHas("UnpacketData ERROR_INVALID_FUNCTION"));
}

// ---- the callbacks of the dump records ------------------------------------------

class ImageLogCallbacks : public ::testing::Test {
protected:
    void TearDown() override { log_.reset(); }

    void HoldKey(const dump_tool::HostKey& key) {
        const Bytes modulus = key.Modulus();
        const Bytes exponent = key.Exponent();
        // Any descriptor already held is freed first, so importing again leaks nothing.
        rsa_free_key_descriptor(image_log_state.accept.descriptor);
        image_log_state.accept.descriptor = nullptr;
        // The import also fills descriptor_size, as an accept does.
        ASSERT_EQ(rsa_import_public_key(static_cast<uint32_t>(modulus.size()),
                                        static_cast<uint32_t>(exponent.size()), exponent.data(),
                                        modulus.data(), &image_log_state.accept.descriptor,
                                        &image_log_state.accept.descriptor_size),
                  1);
    }

    test::ScopedHost host_;
    std::unique_ptr<CImageLog> log_ = std::make_unique<CImageLog>();
};

TEST_F(ImageLogCallbacks, EncryptKeyCallbackWrapsForTheHeldKey) {
    uint32_t size = 0;
    Bytes material = dump_tool::RandomBytes(96);
    // No key is held, so the callback refuses.
    EXPECT_EQ(EncryptKeyCallback(&image_log_state, material.data(), 96, nullptr, 0, &size), FALSE);

    HoldKey(test::HostKey2048());
    // A size query (null buffer, length 0) reports 256, the modulus size of the 2048-bit key.
    EXPECT_EQ(EncryptKeyCallback(&image_log_state, material.data(), 96, nullptr, 0, &size), TRUE);
    EXPECT_EQ(size, 256u);
    // Without a place to write the size, the call fails.
    EXPECT_EQ(EncryptKeyCallback(&image_log_state, material.data(), 96, nullptr, 0, nullptr), FALSE);
    Bytes wrapped(256);
    uint32_t written = 0;
    ASSERT_EQ(EncryptKeyCallback(&image_log_state, material.data(), 96, wrapped.data(), 256,
                                 &written),
              TRUE);
    // The wrap fills the whole 256-byte modulus.
    EXPECT_EQ(written, 256u);
    Bytes unwrapped;
    ASSERT_TRUE(test::HostKey2048().OaepDecrypt(wrapped, &unwrapped));
    EXPECT_EQ(unwrapped, material);
    // 256 bytes hold at most 190.
    Bytes big(191);
    // OAEP with a 32-byte hash uses 2 × 32 + 2 = 66 bytes of padding, so a 256-byte modulus
    // carries 256 − 66 = 190: 190 bytes wrap, 191 do not. The buffer is 191 long so both calls
    // read within it.
    EXPECT_EQ(EncryptKeyCallback(&image_log_state, big.data(), 190, nullptr, 0, &size), TRUE);
    EXPECT_EQ(EncryptKeyCallback(&image_log_state, big.data(), 191, nullptr, 0, &size), FALSE);
}

TEST_F(ImageLogCallbacks, TheSmallestAdmittedKeyStillWraps96Bytes) {
    // 1408 bits (11 << 7, size code 0xB7) is the smallest size with a code
    // that the accept check takes; its 176 bytes hold 96 + 66. The key comes
    // in the way every key does, through an accept container.
    const dump_tool::HostKey& key = test::HostKey1408();
    // The key arrives through an accept, so the size-code check runs on it.
    Bytes accept = test::AcceptFor(test::FreshRequest(), 1, key);
    // VerifyAccept fills the state's accept context directly, so the callback sees the imported
    // key.
    ASSERT_EQ(VerifyAccept(accept.data(), static_cast<uint32_t>(accept.size()),
                           &image_log_state.accept),
              0u);
    // 0xB7 is 11 in the high nibble and 7 in the low: 11 << 7 = 1408 bits.
    EXPECT_EQ(image_log_state.accept.key_tag[1], 0xB7);
    uint32_t size = 0;
    Bytes material = dump_tool::RandomBytes(96);
    ASSERT_EQ(EncryptKeyCallback(&image_log_state, material.data(), 96, nullptr, 0, &size), TRUE);
    // 1408 / 8 = 176 bytes; less the 66 bytes of padding it carries up to 110, enough for 96.
    EXPECT_EQ(size, 176u);
    Bytes wrapped(176);
    ASSERT_EQ(EncryptKeyCallback(&image_log_state, material.data(), 96, wrapped.data(), 176, &size),
              TRUE);
    EXPECT_EQ(size, 176u);
    Bytes unwrapped;
    ASSERT_TRUE(key.OaepDecrypt(wrapped, &unwrapped));
    EXPECT_EQ(unwrapped, material);
}

TEST_F(ImageLogCallbacks, WriteFileCallbackStoresUnderTheDumpName) {
    // The callback writes under the device handle held in the state.
    image_log_state.device_handle = kDevice;
    const Bytes data = {1, 2, 3};
    EXPECT_EQ(WriteFileCallback(&image_log_state, u"GetImage", data.data(), 3), TRUE);
    Bytes stored;
    // The key is ESC followed by ":DUMP:FILE:", 12 characters, then the name.
    ASSERT_TRUE(host_.GetData(kDevice, u"\033:DUMP:FILE:GetImage", &stored));
    EXPECT_EQ(stored, data);

    // 12 + 243 characters and the terminator fill the 256-character key.
    const std::u16string longest(243, u'n');
    // 243 characters is the longest name taken.
    EXPECT_EQ(WriteFileCallback(&image_log_state, longest.c_str(), data.data(), 3), TRUE);
    EXPECT_TRUE(host_.GetData(kDevice, DUMP_KEY_FILE_PREFIX + longest, &stored));
    const std::u16string too_long(244, u'n');
    // One more is refused and nothing is stored.
    EXPECT_EQ(WriteFileCallback(&image_log_state, too_long.c_str(), data.data(), 3), FALSE);
    EXPECT_FALSE(host_.GetData(kDevice, DUMP_KEY_FILE_PREFIX + too_long, &stored));

    // Host call 3 is made to fail, first with a failure the host reports, then with a failed
    // transition; the write answers FALSE both times.
    host_.FailOcall(3, sim::OcallFault::kHostFailure, host_.CallCount(3));
    EXPECT_EQ(WriteFileCallback(&image_log_state, u"bootRaw", data.data(), 3), FALSE);
    host_.FailOcall(3, sim::OcallFault::kTransition, host_.CallCount(3));
    EXPECT_EQ(WriteFileCallback(&image_log_state, u"bootRaw", data.data(), 3), FALSE);
}

TEST_F(ImageLogCallbacks, TheLogsDumpFunctionsNeedFlagsAndAKey) {
    const Bytes pixels = SomeImage();
    // The log's own functions, called with no flags set and no key held.
    EXPECT_EQ(image_log::DumpImage(DUMP_NAME_GET_IMAGE, pixels.data(), kWidth, kHeight), FALSE);
    EXPECT_EQ(image_log::IsDumpEnabled(DUMP_GET_IMAGE), FALSE);
    // IsDumpEnabled answers from dump_flags alone, with no key needed: set bits answer TRUE,
    // others FALSE.
    image_log_state.dump_flags = DUMP_BOOT_FAIL | DUMP_BOOT_RAW;
    EXPECT_EQ(image_log::IsDumpEnabled(DUMP_BOOT_FAIL), TRUE);
    EXPECT_EQ(image_log::IsDumpEnabled(DUMP_GET_IMAGE), FALSE);
    Bytes stored;
    // The refused DumpImage stored nothing, not even under handle 0.
    EXPECT_FALSE(host_.GetData(0, u"\033:DUMP:FILE:GetImage", &stored));
}

}  // namespace
