// Sealed 'D' records, the template checksum, and packing and unpacking of
// sealed templates and probes; mbed TLS is the independent route for the
// enciphered bytes.
#include "algorithm/sealed_record.h"

#include <gtest/gtest.h>
#include <mbedtls/aes.h>

#include <random>
#include <string>
#include <vector>

#include "algorithm/algo_errors.h"
#include "algorithm/algo_params.h"
#include "algorithm/record_format.h"
#include "platform/provisioned_settings.h"
#include "tests/algorithm/record_test_util.h"
#include "tests/support/test_support.h"

namespace {

using test::Buffer;
using test::Bytes;
using test::Feature;
using test::Template;
using test::ToHex;

// Serializes a feature record and returns a copy of its clear bytes; a failed serialize is
// reported through EXPECT but the copy is still taken from whatever raw and size hold.
Bytes ClearRecord(const feature_record* f) {
    uint8_t* raw = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(feature_serialize(f, &raw, &size), ALGO_OK);
    // The Bytes copy below is made while owned still holds raw, before it goes out of scope at
    // return.
    Buffer owned(raw);
    return Bytes(raw, raw + size);
}

// Seals with mbed TLS: 'D', L = R + 1 big-endian, 'E', the record, and the
// whole 16-byte blocks of the L bytes from offset 4 enciphered.
Bytes ReferenceSeal(const Bytes& record, const uint8_t* key) {
    // L counts the 'E' marker plus the record, so an 11-byte record gives L = 12 and a 16-byte
    // sealed buffer.
    const uint32_t length = static_cast<uint32_t>(record.size()) + 1;
    Bytes sealed(record.size() + 5);
    sealed[0] = 'D';
    // Only the low 24 bits of L are stored, most significant first, in bytes 1 to 3.
    sealed[1] = static_cast<uint8_t>(length >> 16);
    sealed[2] = static_cast<uint8_t>(length >> 8);
    sealed[3] = static_cast<uint8_t>(length);
    sealed[4] = 'E';
    // The record starts right after the 'E' at offset 4, so record byte j lands at sealed offset j
    // + 5.
    std::copy(record.begin(), record.end(), sealed.begin() + 5);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    // A 256-bit key, so key must point at 32 bytes.
    mbedtls_aes_setkey_enc(&aes, key, 256);
    // Only whole blocks are enciphered, in place and each on its own. For L = 12 the test 0 + 16
    // <= 12 fails at once and nothing is enciphered; for L = 41, blocks at offsets 4 and 20 are
    // enciphered and bytes 36 to 44 stay clear.
    for (uint32_t b = 0; b + 16 <= length; b += 16)
        mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, sealed.data() + 4 + b, sealed.data() + 4 + b);
    mbedtls_aes_free(&aes);
    return sealed;
}

// n5api_encrypt_feature works in place with size as record length in and sealed length out, so the
// copy is first grown by the 5 wrapper bytes.
Bytes Seal(const Bytes& record, int32_t mode) {
    Bytes buffer = record;
    buffer.resize(record.size() + 5);
    uint32_t size = static_cast<uint32_t>(record.size());
    EXPECT_EQ(n5api_encrypt_feature(buffer.data(), &size, mode), ALGO_OK);
    EXPECT_EQ(size, record.size() + 5);
    return buffer;
}

// Every call refills and returns the same static array, so all callers share one parameter set.
int32_t* TypeSevenParams() {
    static int32_t params[ALGO_PARAM_COUNT];
    set_sensor_params(7, params);
    return params;
}

// Sub-template i gets keypoints + i keypoints, so the sub-records differ in size; release() hands
// each record to the template.
Template RandomTemplate(std::mt19937& random, int subs, int keypoints) {
    Template t(template_alloc(subs));
    for (int i = 0; i < subs; ++i) t->sub_templates[i] = test::RandomFeature(random, keypoints + i, 3, false).release();
    return t;
}

// A sealed template as n5_pack_enroll_template makes it.
Bytes Pack(const enroll_template* t, uint8_t counter) {
    // An empty result means packing gave no buffer.
    uint8_t* raw = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(n5_pack_enroll_template(t, &raw, &size, counter, TypeSevenParams()), ALGO_OK);
    Buffer owned(raw);
    return raw == nullptr ? Bytes{} : Bytes(raw, raw + size);
}

// The clear 'E' record inside a sealed template.
Bytes Unseal(Bytes sealed, int32_t mode) {
    // Unsealing runs in place and shrinks size to the record length, so the resize drops the
    // trailing wrapper space and leaves the bytes that were sealed.
    uint32_t size = static_cast<uint32_t>(sealed.size());
    EXPECT_EQ(n5api_decrypt_feature(sealed.data(), &size, mode), ALGO_OK);
    sealed.resize(size);
    return sealed;
}

// Covers lengths where L is a whole number of blocks, where L leaves a 5-byte tail, and where
// there are no keypoints (L = 12, no whole block, so the sealed bytes stay entirely clear).
TEST(SealedRecord, OneHundredKeypointsSealLikeTheReference) {
    std::mt19937 random(1);
    for (int n : {100, 101, 0}) {
        Feature f = test::RandomFeature(random, n, 3, false);
        const Bytes record = ClearRecord(f.get());
        // 11 bytes plus 69 per keypoint: 100 keypoints give 6911 bytes, 101 give 6980.
        ASSERT_EQ(record.size(), n == 0 ? 11u : 11u + 69u * n);
        const Bytes sealed = Seal(record, SEAL_FEATURE);
        // Compared as hex so a mismatch prints readably.
        EXPECT_EQ(ToHex(sealed), ToHex(ReferenceSeal(record, provisioned().record_feature_key))) << n;
        if (n == 100) {
            EXPECT_EQ(sealed.size(), 6916u);  // L = 6912: every byte from offset 4 enciphered
        }
        if (n == 101) {                                  // L = 6981: the last 5 bytes stay clear
            EXPECT_EQ(sealed.size(), 6985u);
            // 6981 / 16 gives 436 whole blocks, 6976 bytes, ending at offset 4 + 6976 = 6980;
            // sealed offset 6980 holds record byte 6975.
            EXPECT_EQ(ToHex(sealed.data() + 6980, 5), ToHex(record.data() + 6975, 5));
        }
        EXPECT_EQ(Unseal(sealed, SEAL_FEATURE), record);
    }
}

TEST(SealedRecord, TemplateModeUsesTheTemplateKey) {
    // 21 bytes give L = 22, so only offsets 4 to 19 are enciphered and the last 6 bytes stay
    // clear.
    const Bytes record = {'E', 1, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7};
    // Each of these mode values must seal with the template key, not the feature key.
    for (int32_t mode : {1, 2, -1}) {
        EXPECT_EQ(ToHex(Seal(record, mode)), ToHex(ReferenceSeal(record, provisioned().record_template_key)));
    }
}

TEST(SealedRecord, UnsealingRefusesBadWrappers) {
    // 40 bytes give L = 41 and a 45-byte sealed buffer.
    const Bytes record(40, 0x5A);
    const Bytes sealed = Seal(record, SEAL_FEATURE);
    struct Case {
        const char* what;
        Bytes bytes;
        int32_t want;
    };
    Bytes wrong_magic = sealed;
    wrong_magic[0] = 'G';
    Bytes wrong_marker = sealed;
    wrong_marker[4] ^= 1;  // deciphers to garbage
    // Wrong lengths, a wrong magic, a marker that no longer deciphers to 'E', and a record sealed
    // under the template key all give the same wrapper error.
    const Case cases[] = {
        {"one byte short", Bytes(sealed.begin(), sealed.end() - 1), ALGO_ERR_BAD_WRAPPER},
        {"one byte long", [&] { Bytes b = sealed; b.push_back(0); return b; }(), ALGO_ERR_BAD_WRAPPER},
        {"magic", wrong_magic, ALGO_ERR_BAD_WRAPPER},
        {"marker", wrong_marker, ALGO_ERR_BAD_WRAPPER},
        {"four bytes", Bytes{'D', 0, 0, 0}, ALGO_ERR_BAD_WRAPPER},
        {"one byte", Bytes{'D'}, ALGO_ERR_BAD_WRAPPER},
        {"other key", Seal(record, SEAL_TEMPLATE), ALGO_ERR_BAD_WRAPPER},
    };
    for (const Case& c : cases) {
        // Each case works on its own copy because unsealing alters the buffer in place.
        Bytes buffer = c.bytes;
        uint32_t size = static_cast<uint32_t>(buffer.size());
        EXPECT_EQ(n5api_decrypt_feature(buffer.data(), &size, SEAL_FEATURE), c.want) << c.what;
    }
    Bytes buffer = sealed;
    uint32_t size = 0;
    // A size of 0 is refused before any wrapper check.
    EXPECT_EQ(n5api_decrypt_feature(buffer.data(), &size, SEAL_FEATURE), ALGO_ERR_SIZE);
    size = 245766;
    EXPECT_EQ(n5api_decrypt_feature(buffer.data(), &size, SEAL_FEATURE), ALGO_ERR_SIZE);
    // size still holds the oversized value here, yet the null buffer gives the argument error, so
    // the null check comes before the size check.
    EXPECT_EQ(n5api_decrypt_feature(nullptr, &size, SEAL_FEATURE), ALGO_ERR_SEAL_ARGUMENT);
    size = 0;
    EXPECT_EQ(n5api_encrypt_feature(buffer.data(), &size, SEAL_FEATURE), ALGO_ERR_SIZE);
    EXPECT_EQ(n5api_encrypt_feature(buffer.data(), nullptr, SEAL_FEATURE), ALGO_ERR_SEAL_ARGUMENT);
}

// Builds the checksum by hand and compares it with the stored bytes, then checks that the library
// accepts the record.
TEST(TemplateChecksum, FoldedSeedXorOfTheBody) {
    std::mt19937 random(2);
    Template t = RandomTemplate(random, 3, 6);
    const Bytes clear = Unseal(Pack(t.get(), 0), SEAL_TEMPLATE);
    // Independent route: the state written out as its definition says.
    uint8_t state[16];
    std::memcpy(state, provisioned().record_checksum_seed, 16);
    // The body starts at offset 32; body byte i is folded into state[(i - 32) % 16], so the byte
    // at offset 49 goes into state[1].
    for (size_t i = 32; i < clear.size(); ++i) state[(i - 32) % 16] ^= clear[i];
    // The stored 8 bytes at offsets 4 to 11 are the two halves of the state XORed together.
    for (int j = 0; j < 8; ++j) EXPECT_EQ(clear[4 + j], state[j] ^ state[j + 8]) << j;
    EXPECT_EQ(check_template_checksum(clear.data(), static_cast<uint32_t>(clear.size())), ALGO_OK);
}

TEST(TemplateChecksum, CatchesEveryChangedBodyByteButNotHeaderBytes) {
    std::mt19937 random(3);
    Template t = RandomTemplate(random, 2, 5);
    const Bytes clear = Unseal(Pack(t.get(), 0), SEAL_TEMPLATE);
    for (size_t i = 32; i < clear.size(); ++i) {
        Bytes changed = clear;
        // 1 + i % 255 runs from 1 to 255, never 0, so every byte really changes.
        changed[i] ^= static_cast<uint8_t>(1 + i % 255);
        ASSERT_EQ(check_template_checksum(changed.data(), static_cast<uint32_t>(changed.size())), ALGO_ERR_CHECKSUM)
            << i;
    }
    Bytes header = clear;
    header[12] = 77;  // the easy-mode counter is outside the checksum
    // Byte 20 is also outside both the checksum and the checked body.
    header[20] = 1;
    EXPECT_EQ(check_template_checksum(header.data(), static_cast<uint32_t>(header.size())), ALGO_OK);
    Bytes unchecked = clear;
    // An all-zero stored checksum marks the record unchecked, so even a changed body byte is
    // accepted.
    std::fill(unchecked.begin() + 4, unchecked.begin() + 12, 0);
    unchecked[40] ^= 0xFF;
    EXPECT_EQ(check_template_checksum(unchecked.data(), static_cast<uint32_t>(unchecked.size())), ALGO_OK);
    // 31 bytes are shorter than the 32-byte header.
    EXPECT_EQ(check_template_checksum(clear.data(), 31), ALGO_ERR_BAD_RECORD);
}

// The stored checksum is compared in every byte, the first and the last
// included, both against the folded one and against the all-zero mark of an
// unchecked record.
TEST(TemplateChecksum, AStoredChecksumWrongInItsFirstOrLastByteIsRefused) {
    std::mt19937 random(4);
    Template t = RandomTemplate(random, 2, 5);
    const Bytes clear = Unseal(Pack(t.get(), 0), SEAL_TEMPLATE);
    // The checksum the packer stored, used as the base for the folded cases.
    const Bytes folded(clear.begin() + TEMPLATE_CHECKSUM_OFFSET,
                       clear.begin() + TEMPLATE_CHECKSUM_OFFSET + TEMPLATE_CHECKSUM_SIZE);
    const Bytes zero(TEMPLATE_CHECKSUM_SIZE, 0);
    struct Case {
        const char* name;
        const Bytes& base;
        uint32_t byte;
    } cases[] = {
        {"folded, first byte changed", folded, 0},
        {"folded, last byte changed", folded, TEMPLATE_CHECKSUM_SIZE - 1},
        {"zero, first byte set", zero, 0},
        {"zero, last byte set", zero, TEMPLATE_CHECKSUM_SIZE - 1},
    };
    for (const Case& c : cases) {
        Bytes stored = c.base;
        // Flipping the top bit changes exactly one byte of the stored checksum.
        stored[c.byte] ^= 0x80;
        // Guards each case so the record being checked really carries a wrong checksum.
        ASSERT_NE(stored, folded) << c.name;
        Bytes changed = clear;
        std::copy(stored.begin(), stored.end(), changed.begin() + TEMPLATE_CHECKSUM_OFFSET);
        EXPECT_EQ(check_template_checksum(changed.data(), static_cast<uint32_t>(changed.size())), ALGO_ERR_CHECKSUM)
            << c.name;
    }
}

// The checksum folds whole 16-byte runs as words: for every length of the
// data, the tail after the last whole run included, the state is the one
// the byte-by-byte definition gives.
TEST(TemplateChecksum, EveryLengthGivesTheBytewiseState) {
    std::mt19937 random(31);
    Bytes data(100);
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    // Lengths 0 to 100 cover every tail length 0 to 15 after the whole 16-byte runs; length 0 must
    // leave the seed unchanged, and length 37 folds two whole runs plus a 5-byte tail into
    // want[0..4].
    for (uint32_t length = 0; length <= data.size(); ++length) {
        uint8_t want[16];
        std::memcpy(want, provisioned().record_checksum_seed, 16);
        for (uint32_t i = 0; i < length; ++i) want[i % 16] ^= data[i];
        uint8_t got[16];
        // Here the checksum runs over data from its first byte; the 32-byte header offset is
        // applied only by check_template_checksum.
        template_checksum(data.data(), length, got);
        EXPECT_EQ(ToHex(got, 16), ToHex(want, 16)) << length;
    }
}

// Unpacking a template the way the format defines it: a copy of the sealed
// bytes unsealed in place, then the header, checksum, counter and body.
int32_t UnpackThroughACopy(const Bytes& sealed, Bytes* clear_body, uint8_t* counter) {
    Bytes work = sealed;
    // The extra byte keeps work.data() valid even for empty input, while size still passes the
    // true sealed length.
    work.push_back(0);  // a block of its own even for no bytes
    uint32_t size = static_cast<uint32_t>(sealed.size());
    const int32_t unsealed = n5api_decrypt_feature(work.data(), &size, SEAL_TEMPLATE);
    if (unsealed != ALGO_OK) return unsealed;
    // The sub-template count is little-endian in bytes 2 and 3: bytes 3, 0 give 3.
    if (size < 32 || !sub_template_count_valid(work[2] | work[3] << 8)) return ALGO_ERR_BAD_RECORD;
    Template t(template_alloc(work[2] | work[3] << 8));
    // Checksum, then counter, then body; the first failure is returned and later steps are
    // skipped.
    int32_t status = check_template_checksum(work.data(), size);
    if (status == ALGO_OK) status = get_easy_mode_counter(work.data(), size, counter);
    if (status == ALGO_OK) status = template_deserialize(t.get(), work.data(), size);
    // The body is compared after repacking with the same counter, so two results match when they
    // pack to the same clear bytes.
    if (status == ALGO_OK) *clear_body = Unseal(Pack(t.get(), *counter), SEAL_TEMPLATE);
    return status;
}

// Unpacking deciphers straight out of the caller's bytes into its work
// buffer; it answers what unsealing a copy in place answers, for sound,
// cut, lengthened, damaged and foreign sealed bytes, and gives the same
// template and counter.
TEST(PackedTemplate, UnpackingAnswersWhatUnsealingACopyAnswers) {
    std::mt19937 random(32);
    Template t = RandomTemplate(random, 3, 6);
    const Bytes sealed = Pack(t.get(), 7);
    // Empty input, a lone magic byte, and a short record with the wrong magic.
    std::vector<Bytes> inputs = {sealed, Bytes{}, Bytes{'D'}, Bytes{'E', 0, 0, 1, 0}};
    // Cut-off lengths of 1, 8, 15 and so on up to the full sealed size.
    for (size_t n = 1; n < sealed.size(); n += 7) inputs.push_back(Bytes(sealed.begin(), sealed.begin() + n));
    // Damage to the magic, to the length bytes, to the first enciphered byte, inside the header,
    // and to the last byte.
    for (size_t at : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{20}, sealed.size() - 1}) {
        Bytes damaged = sealed;
        damaged[at] ^= 0x21;
        inputs.push_back(damaged);
    }
    Bytes longer = sealed;
    longer.push_back(0);
    inputs.push_back(longer);
    inputs.push_back(Seal(Unseal(sealed, SEAL_TEMPLATE), SEAL_FEATURE));  // the other key
    for (size_t i = 0; i < inputs.size(); ++i) {
        const Bytes& in = inputs[i];
        Bytes want_body;
        uint8_t want_counter = 0;
        const int32_t want = UnpackThroughACopy(in, &want_body, &want_counter);
        enroll_template* raw = nullptr;
        uint8_t counter = 0;
        const Bytes untouched = in;
        // Gives the call a non-null pointer when the input has no bytes.
        const uint8_t none = 0;  // a place for no bytes
        const int32_t got = n5_unpack_enroll_template(&raw, in.empty() ? &none : in.data(),
                                                      static_cast<uint32_t>(in.size()), &counter);
        Template unpacked(raw);
        EXPECT_EQ(in, untouched) << i;
        EXPECT_EQ(got, want) << i;
        // Counter and content are compared only when both routes succeed.
        if (got != ALGO_OK || want != ALGO_OK) continue;
        EXPECT_EQ(counter, want_counter) << i;
        EXPECT_EQ(Unseal(Pack(unpacked.get(), counter), SEAL_TEMPLATE), want_body) << i;
    }
}

TEST(PackedTemplate, RoundTripWithEasyModeCounter) {
    std::mt19937 random(4);
    Template t = RandomTemplate(random, 4, 8);
    const Bytes sealed = Pack(t.get(), 3);
    const Bytes caller_copy = sealed;
    enroll_template* raw = nullptr;
    uint8_t counter = 0;
    ASSERT_EQ(n5_unpack_enroll_template(&raw, sealed.data(), static_cast<uint32_t>(sealed.size()), &counter), ALGO_OK);
    Template back(raw);
    EXPECT_EQ(sealed, caller_copy);  // the caller's bytes are never altered
    EXPECT_EQ(counter, 3);
    ASSERT_EQ(back->count, 4);
    // Sub-templates are compared through their serialized bytes.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ClearRecord(back->sub_templates[i]), ClearRecord(t->sub_templates[i]));

    uint8_t easy = 0;
    const Bytes clear = Unseal(sealed, SEAL_TEMPLATE);
    EXPECT_EQ(get_easy_mode_counter(clear.data(), static_cast<uint32_t>(clear.size()), &easy), ALGO_OK);
    EXPECT_EQ(easy, 3);
    EXPECT_EQ(get_easy_mode_counter(nullptr, 40, &easy), ALGO_ERR_NO_TEMPLATE_RECORD);
    Bytes header = clear;
    EXPECT_EQ(set_easy_mode_counter(header.data(), static_cast<uint32_t>(header.size()), 9), ALGO_OK);
    // The counter lives in header byte 12.
    EXPECT_EQ(header[12], 9);
    // With byte 1 changed, setting the counter is refused as a bad wrapper.
    header[1] = 2;
    EXPECT_EQ(set_easy_mode_counter(header.data(), static_cast<uint32_t>(header.size()), 9), ALGO_ERR_BAD_WRAPPER);
    EXPECT_EQ(set_easy_mode_counter(nullptr, 40, 9), ALGO_ERR_NO_TEMPLATE_RECORD);
}

TEST(PackedTemplate, EveryPrefixAndEveryDamageIsRefused) {
    std::mt19937 random(5);
    Template t = RandomTemplate(random, 2, 6);
    const Bytes sealed = Pack(t.get(), 0);
    for (size_t n = 0; n < sealed.size(); ++n) {  // from a block of exactly n bytes
        // An array of exactly n bytes, so the call has no bytes past n to read.
        std::unique_ptr<uint8_t[]> prefix(new uint8_t[n]);
        if (n > 0) std::memcpy(prefix.get(), sealed.data(), n);
        enroll_template* raw = nullptr;
        uint8_t counter;
        // Any negative status is accepted; each prefix only has to fail.
        ASSERT_LT(n5_unpack_enroll_template(&raw, prefix.get(), static_cast<uint32_t>(n), &counter), 0) << n;
        // Freed whatever the failed call left in raw.
        template_free(raw);
    }
    // A sealed record whose clear content is too short for a template header,
    // or whose count is out of range, or whose body was damaged.
    for (const Bytes& clear : {Bytes{'E', 1, 1, 0}, Bytes(40, 0)}) {
        const Bytes bad = Seal(clear, SEAL_TEMPLATE);
        enroll_template* raw = nullptr;
        uint8_t counter;
        EXPECT_EQ(n5_unpack_enroll_template(&raw, bad.data(), static_cast<uint32_t>(bad.size()), &counter),
                  ALGO_ERR_BAD_RECORD);
        template_free(raw);
    }
    Bytes clear = Unseal(sealed, SEAL_TEMPLATE);
    // A body byte is changed after the checksum was stored, then resealed with a correct wrapper,
    // so only the checksum can catch it.
    clear[clear.size() - 3] ^= 0x10;
    const Bytes damaged = Seal(clear, SEAL_TEMPLATE);
    enroll_template* raw = nullptr;
    uint8_t counter;
    EXPECT_EQ(n5_unpack_enroll_template(&raw, damaged.data(), static_cast<uint32_t>(damaged.size()), &counter),
              ALGO_ERR_CHECKSUM);
    template_free(raw);
}

TEST(PackedTemplate, ClearRecordsAboveTheDeviceLimitAreRefused) {
    // One sub-template of 5 keypoints and an attached image of w × h bytes:
    // 32 + 11 + 5 · 69 + w · h bytes clear.
    for (auto [w, h, want] : {std::tuple{27263, 9, ALGO_OK}, std::tuple{30671, 8, ALGO_ERR_SIZE}}) {
        // Reseeded each round so both templates get the same keypoints.
        std::mt19937 random(6);
        Template t(template_alloc(1));
        feature_record* f = test::RandomFeature(random, 5, 3, false).release();
        t->sub_templates[0] = f;
        f->width = static_cast<uint16_t>(w);
        f->height = static_cast<uint16_t>(h);
        // A zero-filled image of w × h bytes.
        f->image = static_cast<uint8_t*>(algo_calloc(static_cast<uint32_t>(w * h), 1));
        // raw starts non-null so the failure branch can show the call wrote nullptr.
        uint8_t* raw = reinterpret_cast<uint8_t*>(1);
        uint32_t size = 0;
        ASSERT_EQ(n5_pack_enroll_template(t.get(), &raw, &size, 0, TypeSevenParams()), want) << w * h;
        Buffer owned(raw);
        if (want == ALGO_OK) {
            // 245755 clear bytes plus the 5 wrapper bytes give 245760.
            EXPECT_EQ(size, TEMPLATE_SEALED_SIZE_MAX);  // 245,755 clear, 0x3C000 sealed
        } else {
            EXPECT_EQ(raw, nullptr);
        }
    }
}

TEST(PackedTemplate, TemplateWithoutWrittenSubTemplatesFailsTheHeaderCheck) {
    std::mt19937 random(7);
    Template t(template_alloc(2));
    // Sub-templates with too few keypoints are not written, so the packed header fails its check
    // and packing gives no buffer.
    t->sub_templates[0] = test::RandomFeature(random, 4, 3, false).release();  // below params[22] = 5
    t->sub_templates[1] = test::RandomFeature(random, 2, 3, false).release();
    uint8_t* raw = reinterpret_cast<uint8_t*>(1);
    uint32_t size = 0;
    EXPECT_EQ(n5_pack_enroll_template(t.get(), &raw, &size, 0, TypeSevenParams()), ALGO_ERR_BAD_WRAPPER);
    EXPECT_EQ(raw, nullptr);
}

TEST(PackedProbe, UnpacksAndRefusesWhatDoesNotParse) {
    std::mt19937 random(8);
    // A probe feature with 30 keypoints; the last argument is true here, unlike the template
    // tests.
    Feature f = test::RandomFeature(random, 30, 3, true);
    const Bytes record = ClearRecord(f.get());
    const Bytes sealed = Seal(record, SEAL_FEATURE);
    feature_record* raw = nullptr;
    // A correctly sealed probe must unpack to a record that serializes back to the same bytes.
    ASSERT_EQ(n5_unpack_verify_template(&raw, sealed.data(), static_cast<uint32_t>(sealed.size())), ALGO_OK);
    Feature back(raw);
    EXPECT_EQ(ClearRecord(back.get()), record);

    for (size_t n = 0; n < sealed.size(); ++n) {  // from a block of exactly n bytes
        std::unique_ptr<uint8_t[]> prefix(new uint8_t[n]);
        if (n > 0) std::memcpy(prefix.get(), sealed.data(), n);
        feature_record* partial = nullptr;
        // Every cut-off length must fail with a negative status.
        ASSERT_LT(n5_unpack_verify_template(&partial, prefix.get(), static_cast<uint32_t>(n)), 0) << n;
        feature_free(partial);
    }
    // Sealed correctly but not a 'G' record, or cut short inside.
    for (const Bytes& clear : {Bytes(5, 'G'), Bytes(record.begin(), record.end() - 1), Bytes(record.begin(), record.begin() + 3)}) {
        const Bytes bad = Seal(clear, SEAL_FEATURE);
        feature_record* partial = nullptr;
        EXPECT_EQ(n5_unpack_verify_template(&partial, bad.data(), static_cast<uint32_t>(bad.size())), ALGO_ERR_BAD_PROBE);
        feature_free(partial);
    }
}

}  // namespace
