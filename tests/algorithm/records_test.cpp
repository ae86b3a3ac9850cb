// The shared records in memory and their 'G' and 'E' byte formats:
// hand-built fixtures, round trips of random features, truncated records.
#include "algorithm/record_format.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "algorithm/algo_errors.h"
#include "algorithm/algo_memory.h"
#include "algorithm/algo_params.h"
#include "algorithm/feature_record.h"
#include "algorithm/row_image.h"
#include "tests/algorithm/record_test_util.h"
#include "tests/support/test_support.h"

namespace {

using test::Buffer;
using test::Bytes;
using test::Feature;
using test::Hex;
using test::Template;
using test::ToHex;

// Writes f through feature_serialize and copies the bytes out. The raw buffer goes into a Buffer
// at once, so algo_free releases it even when the check fails. A failed call that leaves no buffer
// yields an empty vector.
Bytes Serialize(const feature_record* f) {
    uint8_t* raw = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(feature_serialize(f, &raw, &size), ALGO_OK);
    Buffer owned(raw);
    return raw == nullptr ? Bytes{} : Bytes(raw, raw + size);
}

// Two live keypoints at the edges of their fields and a deleted one.
Feature FixtureFeature() {
    Feature f(feature_alloc(3));
    // Three slots are counted, but the third has angle -1 and is left out, so only two keypoints
    // reach the record.
    f->count = 3;
    f->width = 123;
    f->height = 100;
    f->rings = 3;
    f->foreground_share = 100;
    f->flags = 0;
    keypoint* a = f->keypoints[0];
    *a = keypoint{5, 7, 1234, 1, -5, 300, {}};
    keypoint* b = f->keypoints[1];
    *b = keypoint{-1, 2047, 8191, 0, 0, 360, {}};
    *f->keypoints[2] = keypoint{9, 9, 1, 0, 0, -1, {}};
    // With 3 rings a descriptor takes 61 bytes. a gets 0, 1 .. 60 and b the same values XOR 0xA0,
    // which DescriptorHex(0) and DescriptorHex(0xA0) reproduce.
    for (int i = 0; i < 61; ++i) {
        keypoint_descriptor_bytes(a)[i] = static_cast<uint8_t>(i);
        keypoint_descriptor_bytes(b)[i] = static_cast<uint8_t>(0xA0 ^ i);
    }
    return f;
}

// The hex of the 61 descriptor bytes that FixtureFeature writes, each index i XOR the given mask.
std::string DescriptorHex(uint8_t xor_with) {
    Bytes d(61);
    for (int i = 0; i < 61; ++i) d[i] = static_cast<uint8_t>(xor_with ^ i);
    return ToHex(d);
}

// The fixture's 'G' record, written out field by field.
const std::string kFixtureHeader = "47" "01" "0200" "7b00" "6400" "03" "64" "00";
// The 11 header bytes carry count 2 as 0200, width 123 as 7b00 and height 100 as 6400
// (little-endian), rings 3 at offset 8 and share 100 (0x64) at offset 9. Each keypoint then takes
// these 8 bytes plus 61 descriptor bytes, 69 in all: the low bytes of x and y first, the low angle
// byte at offset 2 (300 gives 0x2c, 360 gives 0x68) and life last (-5 is 0xfb).
const std::string kFixtureFirst = "05" "07" "2c" "d2244000" "fb";    // packed 0x004024d2
const std::string kFixtureSecond = "ff" "ff" "68" "ffff3d00" "00";   // packed 0x003dffff

TEST(FeatureRecordFormat, HandBuiltFixture) {
    Feature f = FixtureFeature();
    EXPECT_EQ(feature_live_count(f.get()), 2);
    // 11 header bytes plus 69 per live keypoint: 11 + 2 × 69 = 149.
    EXPECT_EQ(feature_record_size(f.get()), 11 + 2 * 69);
    const std::string want = kFixtureHeader + kFixtureFirst + DescriptorHex(0) + kFixtureSecond + DescriptorHex(0xA0);
    EXPECT_EQ(ToHex(Serialize(f.get())), want);

    // Capacity 2 is exactly the stored count, the least the reader takes.
    Feature back(feature_alloc(2));
    const Bytes bytes = Hex(want);
    // On success the reader returns the number of bytes it consumed, here the whole 149.
    ASSERT_EQ(feature_deserialize(back.get(), bytes.data(), static_cast<uint32_t>(bytes.size())), 149);
    EXPECT_EQ(back->count, 2);
    EXPECT_EQ(back->width, 123);
    EXPECT_EQ(back->height, 100);
    EXPECT_EQ(back->rings, 3);
    EXPECT_EQ(back->foreground_share, 100);
    const keypoint* b = back->keypoints[1];
    EXPECT_EQ(b->x, -1);
    EXPECT_EQ(b->y, 2047);
    EXPECT_EQ(b->angle, 360);
    EXPECT_EQ(b->strength, 8191u);
    EXPECT_EQ(back->keypoints[0]->life, -5);
    EXPECT_EQ(back->keypoints[0]->flag, 1);
    EXPECT_EQ(keypoint_descriptor_bytes(b)[61], 0);  // bytes past D stay zero
}

TEST(FeatureRecordFormat, SizesForOneHundredKeypoints) {
    std::mt19937 random(1);
    // 11 + 100 × 69 = 6911, and one more keypoint adds 69. One ring stores 162 bits in 21 bytes,
    // so each keypoint takes 8 + 21 = 29.
    EXPECT_EQ(feature_record_size(test::RandomFeature(random, 100, 3, false).get()), 6911);
    EXPECT_EQ(feature_record_size(test::RandomFeature(random, 101, 3, false).get()), 6980);
    EXPECT_EQ(feature_record_size(test::RandomFeature(random, 100, 1, false).get()), 11 + 100 * 29);
    Feature with_image = test::RandomFeature(random, 10, 2, true);
    // Two rings store 324 bits in 41 bytes, 49 per keypoint, and the image adds width × height
    // bytes.
    EXPECT_EQ(feature_record_size(with_image.get()), 11 + 10 * 49 + with_image->width * with_image->height);
    EXPECT_EQ(Serialize(with_image.get())[1], 3);  // flags: the image follows
}

TEST(FeatureRecordFormat, WriterRefusesValuesOutsideTheirFields) {
    struct Case {
        const char* what;
        void (*change)(feature_record*);
    } const cases[] = {
        {"rings 4", [](feature_record* f) { f->rings = 4; }},
        {"share 129", [](feature_record* f) { f->foreground_share = 129; }},
        {"flag 2", [](feature_record* f) { f->keypoints[0]->flag = 2; }},
        {"angle 361", [](feature_record* f) { f->keypoints[1]->angle = 361; }},
        {"x 2048", [](feature_record* f) { f->keypoints[0]->x = 2048; }},
        {"x -2049", [](feature_record* f) { f->keypoints[0]->x = -2049; }},
        {"y 4000", [](feature_record* f) { f->keypoints[1]->y = 4000; }},
    };
    for (const Case& c : cases) {
        Feature f = FixtureFeature();
        c.change(f.get());
        // raw starts at a non-null sentinel that is never dereferenced, so a refused call that
        // writes any pointer back shows up.
        uint8_t* raw = reinterpret_cast<uint8_t*>(1);
        uint32_t size = 0;
        // Each case puts one field of an otherwise valid fixture just outside its range.
        EXPECT_LT(feature_serialize(f.get(), &raw, &size), 0) << c.what;
        EXPECT_EQ(raw, reinterpret_cast<uint8_t*>(1)) << "no buffer for " << c.what;
    }
    uint32_t size = 0;
    // A null record, or a null size pointer, is refused.
    EXPECT_EQ(feature_serialize(nullptr, nullptr, &size), ALGO_ERR_MISSING_ARGUMENT);
    Feature f = FixtureFeature();
    EXPECT_EQ(feature_serialize(f.get(), nullptr, nullptr), ALGO_ERR_MISSING_ARGUMENT);
    // A null buffer pointer asks for the size alone: the fixture's 149 bytes.
    EXPECT_EQ(feature_serialize(f.get(), nullptr, &size), ALGO_OK);
    EXPECT_EQ(size, 149u);
}

TEST(FeatureRecordFormat, ReaderRefusesBadContent) {
    // The fixture's bytes again; each case below changes one byte of a copy.
    const Bytes good = Hex(kFixtureHeader + kFixtureFirst + DescriptorHex(0) + kFixtureSecond + DescriptorHex(0xA0));
    struct Case {
        const char* what;
        size_t offset;
        uint8_t value;
    } const cases[] = {
        {"magic", 0, 'E'},  {"count 4097", 3, 0x10}, {"rings 4", 8, 4}, {"share 129", 9, 129},
        {"angle 361", 11 + 69 + 2, 0x69},  // 0x169 with the high bit already set
    };
    for (const Case& c : cases) {
        Bytes bad = good;
        bad[c.offset] = c.value;
        // The count is little-endian at offsets 2 and 3. The case writes the high byte, and this
        // line writes the low one.
        if (c.offset == 3) bad[2] = 0x01;  // 0x1001 = 4097
        // The record has 4097 slots, so the count case is refused for its value and not for lack
        // of room.
        Feature f(feature_alloc(4097));
        EXPECT_EQ(feature_deserialize(f.get(), bad.data(), static_cast<uint32_t>(bad.size())), ALGO_ERR_BAD_RECORD)
            << c.what;
    }
    Feature small(feature_alloc(1));  // a capacity below the stored count
    EXPECT_EQ(feature_deserialize(small.get(), good.data(), static_cast<uint32_t>(good.size())), ALGO_ERR_BAD_RECORD);
    EXPECT_EQ(feature_deserialize(nullptr, good.data(), 149), ALGO_ERR_MISSING_ARGUMENT);
}

TEST(FeatureRecordFormat, EveryPrefixIsRefusedWithoutReadingPastIt) {
    std::mt19937 random(2);
    // 7 keypoints with 3 rings and an image, so the prefixes end inside the header, inside
    // keypoints and inside the image.
    Feature f = test::RandomFeature(random, 7, 3, true);
    const Bytes whole = Serialize(f.get());
    for (size_t n = 0; n < whole.size(); ++n) {
        std::vector<uint8_t> prefix(whole.begin(), whole.begin() + static_cast<long>(n));  // exactly n bytes
        // Asks for a block of exactly n bytes, so a read past the prefix leaves the allocation.
        prefix.shrink_to_fit();
        Feature back(feature_alloc(7));
        // An empty vector may have no storage, so n = 0 passes the whole record's address with
        // length 0 instead.
        ASSERT_EQ(feature_deserialize(back.get(), prefix.empty() ? whole.data() : prefix.data(),
                                      static_cast<uint32_t>(n)),
                  ALGO_ERR_BAD_RECORD)
            << n;
    }
}

TEST(FeatureRecordFormat, RandomFeaturesRoundTrip) {
    std::mt19937 random(3);
    for (int round = 0; round < 60; ++round) {
        // Rings cycle 1, 2, 3, every fourth round adds an image, and counts 0 .. 199 include the
        // empty record.
        const uint8_t rings = static_cast<uint8_t>(1 + round % 3);
        Feature f = test::RandomFeature(random, static_cast<int>(random() % 200), rings, round % 4 == 0);
        const Bytes bytes = Serialize(f.get());
        // Capacity equals the count, the least the reader accepts.
        Feature back(feature_alloc(f->count));
        // The reader's result is the number of bytes it consumed, which must be the whole record.
        ASSERT_EQ(feature_deserialize(back.get(), bytes.data(), static_cast<uint32_t>(bytes.size())),
                  static_cast<int32_t>(bytes.size()));
        ASSERT_EQ(back->count, f->count);
        EXPECT_EQ(back->width, f->width);
        EXPECT_EQ(back->height, f->height);
        EXPECT_EQ(back->rings, f->rings);
        EXPECT_EQ(back->foreground_share, f->foreground_share);
        EXPECT_EQ(back->flags, f->flags);
        for (int i = 0; i < f->count; ++i) {
            const keypoint* a = f->keypoints[i];
            const keypoint* b = back->keypoints[i];
            ASSERT_EQ(std::tie(a->x, a->y, a->strength, a->flag, a->life, a->angle),
                      std::tie(b->x, b->y, b->strength, b->flag, b->life, b->angle))
                << "round " << round << " keypoint " << i;
            // The whole descriptor array is compared, including the bits past the stored ones.
            ASSERT_EQ(0, std::memcmp(a->descriptor, b->descriptor, sizeof a->descriptor));
        }
        ASSERT_EQ(back->image != nullptr, f->image != nullptr);
        if (f->image != nullptr) {
            EXPECT_EQ(0, std::memcmp(back->image, f->image, f->width * f->height));
        }
        // Writing the copy again must give the same bytes.
        EXPECT_EQ(Serialize(back.get()), bytes);
    }
}

TEST(TemplateRecordFormat, HandBuiltFixtureWritesOnlySubTemplatesWithEnoughKeypoints) {
    // Only PARAM_MIN_PAIRS is set: the number of live keypoints a sub-template needs in order to
    // be written.
    int32_t params[ALGO_PARAM_COUNT] = {};
    params[PARAM_MIN_PAIRS] = 2;
    Template t(template_alloc(3));
    t->sub_templates[0] = FixtureFeature().release();  // 2 live: written
    t->sub_templates[1] = feature_alloc(1);            // 0 live: left out
    t->sub_templates[1]->count = 0;
    t->sub_templates[2] = FixtureFeature().release();
    t->sub_templates[2]->keypoints[1]->angle = -1;     // 1 live: left out
    int32_t kept = -1;
    // With threshold 2 only the first sub-template is kept, and the size reported is its G
    // record's 149 bytes. kept receives the number of sub-templates kept.
    EXPECT_EQ(template_record_size(t.get(), &kept, 2), 149);
    EXPECT_EQ(kept, 1);

    uint8_t* raw = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(template_serialize(t.get(), &raw, &size, params), ALGO_OK);
    Buffer owned(raw);
    const std::string g = kFixtureHeader + kFixtureFirst + DescriptorHex(0) + kFixtureSecond + DescriptorHex(0xA0);
    // Four head bytes 45 01 0100 with the kept count 1 little-endian at offsets 2 and 3, then 28
    // zero bytes (56 hex digits), then the kept G record exactly as it is written alone.
    EXPECT_EQ(ToHex(raw, size), "45" "01" "0100" + std::string(56, '0') + g);

    Template back(template_alloc(1));
    // The record read back holds the one kept sub-template, and it reserializes to the same G
    // bytes.
    ASSERT_EQ(template_deserialize(back.get(), raw, size), ALGO_OK);
    EXPECT_EQ(back->count, 1);
    EXPECT_EQ(Serialize(back->sub_templates[0]), Hex(g));
}

TEST(TemplateRecordFormat, RoundTripAndRefusals) {
    std::mt19937 random(4);
    int32_t params[ALGO_PARAM_COUNT] = {};
    // Threshold 5: the four sub-templates have 5, 25, 45 and 65 live keypoints, so every one is
    // written.
    params[PARAM_MIN_PAIRS] = 5;
    Template t(template_alloc(4));
    // Only the third carries an image, so exactly one G record includes image bytes.
    for (int i = 0; i < 4; ++i) t->sub_templates[i] = test::RandomFeature(random, 5 + i * 20, 3, i == 2).release();
    uint8_t* raw = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(template_serialize(t.get(), &raw, &size, params), ALGO_OK);
    Buffer owned(raw);
    const Bytes whole(raw, raw + size);

    Template back(template_alloc(4));
    ASSERT_EQ(template_deserialize(back.get(), whole.data(), size), ALGO_OK);
    // Each sub-template read back reserializes to the bytes of the one it came from.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Serialize(back->sub_templates[i]), Serialize(t->sub_templates[i])) << i;

    for (size_t n = 0; n < whole.size(); ++n) {  // every prefix, read from a block of exactly n bytes
        // A new[] block of exactly n bytes, so a read past the prefix leaves the allocation.
        std::unique_ptr<uint8_t[]> prefix(new uint8_t[n]);
        if (n > 0) std::memcpy(prefix.get(), whole.data(), n);
        Template partial(template_alloc(4));
        ASSERT_LT(template_deserialize(partial.get(), prefix.get(), static_cast<uint32_t>(n)), 0) << n;
        for (int i = 0; i < 4; ++i) ASSERT_EQ(partial->sub_templates[i], nullptr) << "released on failure";
    }
    Bytes bad = whole;
    bad[2] = 41;  // more sub-templates than a template holds
    // The template has room for 41, so the refusal comes from the limit of 40 that
    // sub_template_count_valid keeps, not from capacity.
    Template big(template_alloc(41));
    EXPECT_EQ(template_deserialize(big.get(), bad.data(), size), ALGO_ERR_BAD_RECORD);
    bad = whole;
    bad[2] = 5;  // more sub-templates than the template made for it
    EXPECT_EQ(template_deserialize(back.get(), bad.data(), size), ALGO_ERR_BAD_RECORD);

    Template empty(template_alloc(0));
    // A template with no sub-templates is refused even when only the size is asked for.
    EXPECT_EQ(template_serialize(empty.get(), nullptr, &size, params), ALGO_ERR_BAD_RECORD);
    Template missing(template_alloc(2));
    missing->sub_templates[0] = test::RandomFeature(random, 6, 3, false).release();
    // The second slot stays null, and a null sub-template is refused.
    EXPECT_EQ(template_serialize(missing.get(), nullptr, &size, params), ALGO_ERR_BAD_RECORD);
    EXPECT_EQ(template_serialize(nullptr, nullptr, &size, params), ALGO_ERR_MISSING_ARGUMENT);
}

TEST(FeatureRecordFormat, WriterRefusesAnImageBeyondARecordLength) {
    // 65535 × 65535 pixels is more than a length can say: refused before a
    // byte of the image is copied (the image pointer is never read).
    Feature f(feature_alloc(0));
    f->rings = 3;
    uint8_t pixel = 0;
    f->image = &pixel;
    f->width = 65535;
    f->height = 65535;
    // Only FEATURE_HEADER_SIZE bytes are given to write into.
    uint8_t header[FEATURE_HEADER_SIZE];
    EXPECT_EQ(feature_write(f.get(), header), ALGO_ERR_BAD_RECORD);
    EXPECT_EQ(feature_record_size(f.get()), ALGO_ERR_BAD_RECORD);
    // The record must not point at the local byte when feature_free runs at the end of the scope.
    f->image = nullptr;
}

TEST(RecordMemory, CloneCopyResizeAndRelease) {
    std::mt19937 random(5);
    Feature f = test::RandomFeature(random, 12, 3, true);
    // Slot 3 is marked deleted, and the resize below keeps it as it was.
    f->keypoints[3]->angle = -1;

    Feature clone(feature_clone(f.get()));
    ASSERT_NE(clone, nullptr);
    // The clone's capacity is the source's 12 slots.
    EXPECT_EQ(clone->capacity, 12);
    EXPECT_EQ(clone->image, nullptr);  // the clone never takes the image
    EXPECT_EQ(clone->keypoints[11] - clone->keypoints[0], 11);  // contiguous, in slot order
    EXPECT_EQ(0, std::memcmp(clone->keypoints[5], f->keypoints[5], sizeof(keypoint)));

    Feature small(feature_alloc(11));
    // 11 slots cannot take 12 keypoints, so the copy is refused and the target keeps count 0.
    EXPECT_EQ(feature_copy_into(small.get(), f.get()), ALGO_ERR_BAD_RECORD);
    EXPECT_EQ(small->count, 0);

    // Resizing to the capacity a record already has returns the same record.
    feature_record* same = feature_resize(clone.get(), 12);
    EXPECT_EQ(same, clone.get());
    feature_record* raw = f.release();
    feature_record* bigger = feature_resize(raw, 30);  // releases the old record and its image
    ASSERT_NE(bigger, nullptr);
    f.reset(bigger);
    EXPECT_EQ(f->capacity, 30);
    EXPECT_EQ(f->count, 12);
    EXPECT_EQ(f->image, nullptr);
    EXPECT_EQ(f->keypoints[3]->angle, -1);
    EXPECT_EQ(feature_resize(f.get(), 5), nullptr);  // cannot hold the keypoints: unchanged
    EXPECT_EQ(f->count, 12);

    // Sub-template counts 1 .. 40 are valid; 0 and 41 are not.
    EXPECT_EQ(sub_template_count_valid(0), 0);
    EXPECT_EQ(sub_template_count_valid(1), 1);
    EXPECT_EQ(sub_template_count_valid(40), 1);
    EXPECT_EQ(sub_template_count_valid(41), 0);
}

// A record to fill is laid out as feature_alloc lays it out, with its header
// and the keypoints from `written` on zeroed; the first ones are the
// caller's to write whole.
TEST(RecordMemory, RecordsToFillAreZeroedBeyondWhatTheCallerWrites) {
    // Capacity 6, of which the caller fills the first 2 keypoints.
    Feature f(feature_alloc_to_fill(6, 2));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->capacity, 6);
    EXPECT_EQ(f->count, 0);
    EXPECT_EQ(f->image, nullptr);
    EXPECT_EQ(f->width, 0);
    EXPECT_EQ(f->rings, 0);
    const keypoint zero{};
    // The slots point into one array, one keypoint apart.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(f->keypoints[i], f->keypoints[0] + i);
    for (int i = 2; i < 6; ++i) EXPECT_EQ(0, std::memcmp(f->keypoints[i], &zero, sizeof zero)) << i;
    // The keypoints start right after the 6-entry pointer array, in the same block.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(f->keypoints[0]), reinterpret_cast<uint8_t*>(f->keypoints + 6));
    // More written keypoints than capacity, or a negative value, gives null; 0 of 0 is an empty
    // record.
    EXPECT_EQ(feature_alloc_to_fill(3, 4), nullptr);
    EXPECT_EQ(feature_alloc_to_fill(-1, 0), nullptr);
    EXPECT_EQ(feature_alloc_to_fill(2, -1), nullptr);
    Feature empty(feature_alloc_to_fill(0, 0));
    EXPECT_NE(empty, nullptr);
}

// True when p is a multiple of the strictest fundamental alignment.
bool Aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t) == 0; }

// The blocks a release handed back, in order: address and size of each wipe
// (the allocator wipes every block whole as it frees it).
std::vector<std::pair<const void*, size_t>> WipedBlocks(const test::WipeLog& log) {
    std::vector<std::pair<const void*, size_t>> blocks;
    for (const test::WipeLog::Wipe& w : log.wipes()) blocks.push_back({w.at, w.bytes.size()});
    return blocks;
}

// A match container gives back exactly what it holds, each block whole and
// once: per filled slot the aligned probe (its image, then the record) and
// the match result (its three arrays, then itself), then the container; an
// empty slot gives back nothing. Releasing a match result frees its arrays
// only, and clears their pointers.
TEST(RecordMemory, MatchContainersOwnWhatTheyHold) {
    template_match_result* result = template_match_result_alloc(3);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->count, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(result->results[i], nullptr);
        EXPECT_EQ(result->aligned_probes[i], nullptr);
    }
    std::vector<std::pair<const void*, size_t>> expected;
    std::mt19937 random(6);
    // Slots 0 and 2 are filled. Slot 1 stays empty and must add nothing to the log.
    for (int i : {0, 2}) {
        match_result* m = static_cast<match_result*>(algo_calloc(1, sizeof(match_result)));
        ASSERT_EQ(match_result_init(m, 7), ALGO_OK);
        // A marker in the last distance, looked for later in the logged bytes to show the block
        // was logged with the contents it held.
        m->distances[6] = 0xC0FFEE;
        result->results[i] = m;
        feature_record* probe = test::RandomFeature(random, 4, 3, true).release();
        result->aligned_probes[i] = probe;
        // A probe of 4 keypoints is one block: the record, 4 slot pointers and 4 keypoints.
        const size_t record = sizeof(feature_record) + 4 * (sizeof(keypoint*) + sizeof(keypoint));
        // Per slot: the image, the record, the distances (7 × 4 bytes), the reference and probe
        // arrays (7 × 8 bytes each), then the result itself.
        expected.insert(expected.end(), {{probe->image, size_t{probe->width} * probe->height},
                                         {probe, record},
                                         {m->distances, 7 * 4},
                                         {m->reference, 7 * 8},
                                         {m->probe, 7 * 8},
                                         {m, sizeof(match_result)}});
    }
    // One allocation: the container, then three result and three probe pointers.
    expected.push_back({result, sizeof(template_match_result) + 3 * (sizeof(match_result*) + sizeof(feature_record*))});
    // Kept before the free, so the logged copy of that block can be looked up afterwards.
    const uint32_t* distances = result->results[2]->distances;

    Bytes last_distances;  // the distances as they were when freed
    {
        // The log sees only the wipes made while it is in scope.
        const test::WipeLog log;
        template_match_result_free(result);
        EXPECT_EQ(WipedBlocks(log), expected);
        last_distances = log.Of(distances);
    }
    ASSERT_EQ(last_distances.size(), 28u);
    uint32_t marked = 0;
    // distances[6] starts at byte 6 × 4 = 24 of the 28.
    std::memcpy(&marked, last_distances.data() + 24, 4);
    EXPECT_EQ(marked, 0xC0FFEEu);

    match_result m{};
    ASSERT_EQ(match_result_init(&m, 2), ALGO_OK);
    // The stack result's three arrays take 2 × 4, 2 × 8 and 2 × 8 bytes; the struct itself is not
    // freed.
    expected = {{m.distances, 2 * 4}, {m.reference, 2 * 8}, {m.probe, 2 * 8}};
    {
        const test::WipeLog log;
        match_result_release(&m);
        EXPECT_EQ(WipedBlocks(log), expected);
    }
    EXPECT_EQ(m.distances, nullptr);
    EXPECT_EQ(m.reference, nullptr);
    EXPECT_EQ(m.probe, nullptr);
}

TEST(RecordMemory, WrappersRefuseSizesBeyond32Bits) {
    EXPECT_EQ(algo_calloc(0x10000, 0x10001), nullptr);  // the product needs 33 bits
    EXPECT_EQ(image_alloc(-1, 5), nullptr);
    // 70000 × 70000 = 4.9 × 10^9 bytes, which is beyond 32 bits; a width of -1 is refused too.
    EXPECT_EQ(image_alloc(70000, 70000), nullptr);
    EXPECT_EQ(feature_alloc(-1), nullptr);
    EXPECT_EQ(template_alloc(-1), nullptr);
    // 3 × 5 = 15 bytes, all zero.
    uint8_t* zeroed = static_cast<uint8_t*>(algo_calloc(3, 5));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(zeroed[i], 0);
    algo_free(zeroed);
    // Freeing null is accepted.
    algo_free(nullptr);
}

// Every block goes back wiped whole: when it is freed, and when realloc
// moves it, growing or shrinking; the content moves with it, and the
// caller's bytes stay as aligned as malloc's.
TEST(RecordMemory, FreedAndMovedBlocksAreWipedWhole) {
    Bytes secret(37);
    // The bytes 0xA0 .. 0xC4, so each logged wipe can be matched to them exactly.
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(0xA0 + i);
    const test::WipeLog log;

    auto* freed = static_cast<uint8_t*>(algo_malloc(static_cast<uint32_t>(secret.size())));
    ASSERT_NE(freed, nullptr);
    EXPECT_TRUE(Aligned(freed));
    std::memcpy(freed, secret.data(), secret.size());
    algo_free(freed);
    // log.Of returns what the block at that address held when it was wiped.
    EXPECT_EQ(log.Of(freed), secret);

    auto* small = static_cast<uint8_t*>(algo_calloc(1, static_cast<uint32_t>(secret.size())));
    ASSERT_NE(small, nullptr);
    std::memcpy(small, secret.data(), secret.size());
    // Growing 37 bytes to 4096 moves the block: the old one is wiped with its 37 bytes, and the
    // new one starts with them.
    auto* grown = static_cast<uint8_t*>(algo_realloc(small, 4096));
    ASSERT_NE(grown, nullptr);
    EXPECT_TRUE(Aligned(grown));
    EXPECT_EQ(log.Of(small), secret);
    EXPECT_EQ(Bytes(grown, grown + secret.size()), secret);
    // The rest is filled with 0x5C, so all 4096 bytes are known when the shrink wipes them.
    std::memset(grown + secret.size(), 0x5C, 4096 - secret.size());
    Bytes whole(grown, grown + 4096);

    auto* shrunk = static_cast<uint8_t*>(algo_realloc(grown, 5));
    ASSERT_NE(shrunk, nullptr);
    // The whole 4096-byte block is wiped, not only the 5 bytes kept.
    EXPECT_EQ(log.Of(grown), whole);
    EXPECT_EQ(Bytes(shrunk, shrunk + 5), Bytes(secret.begin(), secret.begin() + 5));
    // A block of nothing is still a block of its own, wiped when it goes.
    auto* empty = static_cast<uint8_t*>(algo_realloc(shrunk, 0));
    ASSERT_NE(empty, nullptr);
    // The 5-byte block is wiped as it moves, and the empty block's own wipe is 1 byte.
    EXPECT_EQ(log.Of(shrunk).size(), 5u);
    algo_free(empty);
    EXPECT_EQ(log.Of(empty).size(), 1u);
}

TEST(RecordMemory, Q14Ceiling) {
    struct Case {
        int32_t v, want;
    } const cases[] = {{0, 0},   {1, 1},   {16384, 1}, {16385, 2},  {-1, 0},        {-16384, -1},
                       {-16385, -1}, {9 * 16384, 9}, {9 * 10923, 7}, {9 * 8192, 5}, {INT32_MIN, -131072},
                       {INT32_MAX, 131072}};
    // q14_ceil rounds v / 16384 up. 9 × 10923 = 98307 gives 6.0002 and so 7; 9 × 8192 gives 4.5
    // and so 5; -1 gives 0 and -16385 gives -1. INT32_MAX gives 131071.9999 and so 131072, and
    // INT32_MIN divides exactly to -131072.
    for (const Case& c : cases) EXPECT_EQ(q14_ceil(c.v), c.want) << c.v;
}

}  // namespace
