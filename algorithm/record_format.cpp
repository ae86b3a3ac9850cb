/*
 * Converts feature records and enrol templates to and from the little-endian 'G' and 'E' byte
 * formats. Sizing runs before writing, so each serialiser can allocate the record length plus
 * RECORD_BUFFER_SLACK zeroed bytes in one call and then fill them; sizing and writing must
 * therefore skip deleted keypoints by the same test. feature_write is shared by the feature and
 * template serialisers. feature_deserialize answers the bytes it consumed, and
 * template_deserialize uses that to step from one sub-record to the next. Readers check counts and
 * the total length needed before they touch any keypoint.
 */
#include "algorithm/record_format.h"

#include <cstring>

#include "algorithm/algo_errors.h"
#include "algorithm/algo_memory.h"
#include "algorithm/algo_params.h"
#include "algorithm/feature_record.h"

namespace {

/* The keypoint's packed word. */
constexpr uint32_t PACKED_STRENGTH_MASK = 0x1FFF;
// Layout of the packed u32: bits 0-12 strength, bit 13 angle bit 8, bits 14-16 y bits 8-10, bit 17
// y sign, bits 18-20 x bits 8-10, bit 21 x sign, bit 22 flag.
constexpr int PACKED_ANGLE_HIGH = 13;
constexpr int PACKED_Y_HIGH = 14;
constexpr int PACKED_Y_NEGATIVE = 17;
constexpr int PACKED_X_HIGH = 18;
constexpr int PACKED_X_NEGATIVE = 21;
constexpr int PACKED_FLAG = 22;
constexpr int32_t POSITION_RANGE = 2048; /* 12-bit two's complement */

// Stores only the low 16 bits of v, low byte first; any higher bits are dropped, which put_u32
// relies on when it passes v >> 16.
void put_u16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t* p, uint32_t v) {
    put_u16(p, v);
    put_u16(p + 2, v >> 16);
}

// get_u16 returns uint32_t, so get_u32 can shift the high half by 16 without going through a
// signed int.
uint32_t get_u16(const uint8_t* p) { return p[0] | uint32_t{p[1]} << 8; }

uint32_t get_u32(const uint8_t* p) { return get_u16(p) | get_u16(p + 2) << 16; }

/* A 12-bit two's complement position from its low byte, three high bits and
 * its sign bit. */
int32_t unpack_position(uint32_t low, uint32_t packed, int high_shift, int negative_bit) {
    // The low byte and three high bits give an 11-bit magnitude of 0 .. 2047, and a set sign bit
    // subtracts 2048; for example, x = -5 was written as low byte 251 and high bits 7, so raw =
    // 251 + 7 × 256 = 2043, and 2043 - 2048 = -5.
    const int32_t raw = static_cast<int32_t>(low | ((packed >> high_shift) & 7) << 8);
    return (packed >> negative_bit & 1) != 0 ? raw - POSITION_RANGE : raw;
}

/* Size of a sub-template in the 'E' record, or 0 when it is not written. */
int64_t written_size(const feature_record* record, int32_t live_minimum) {
    // A sub-template with too few live keypoints counts as 0 bytes and is skipped by
    // template_serialize. A negative error from feature_record_size passes through, and the caller
    // tests for it.
    if (feature_live_count(record) < live_minimum) return 0;
    return feature_record_size(record);
}

}  // namespace

// Deleted keypoints (angle -1) still sit inside count until compaction, so every slot is tested
// rather than trusting count.
int32_t feature_live_count(const feature_record* record) {
    int32_t live = 0;
    for (int32_t i = 0; i < record->count; ++i)
        if (keypoint_live(record->keypoints[i])) ++live;
    return live;
}

int32_t feature_record_size(const feature_record* record) {
    const int32_t live = feature_live_count(record);
    if (record->rings > DESCRIPTOR_RINGS_MAX || live > MAX_KEYPOINTS) return ALGO_ERR_BAD_RECORD;
    // Worked size: with 2 rings, D = (324 + 7) / 8 = 41, so 10 live keypoints take 11 + 10 × 49 =
    // 501 bytes; an attached 64 × 64 image adds 4096, giving 4597. The sum is done in 64 bits so
    // it cannot wrap before the check below.
    int64_t size = FEATURE_HEADER_SIZE + static_cast<int64_t>(live) * (KEYPOINT_HEADER_SIZE + descriptor_bytes(record->rings));
    if (record->image != nullptr) size += static_cast<int64_t>(record->width) * record->height;
    // Keeping the size at most INT32_MAX minus the slack means the serialisers' size +
    // RECORD_BUFFER_SLACK cannot overflow.
    if (size > INT32_MAX - RECORD_BUFFER_SLACK) return ALGO_ERR_BAD_RECORD;
    return static_cast<int32_t>(size);
}

// live comes from the caller and must equal the number of keypoints the caller then writes, or a
// reader would misplace every later field.
int32_t feature_header_write(const feature_record* record, int32_t live, uint8_t* destination) {
    if (record->rings > DESCRIPTOR_RINGS_MAX || record->foreground_share > FOREGROUND_SHARE_MAX ||
        live > MAX_KEYPOINTS)
        return ALGO_ERR_BAD_RECORD;
    destination[0] = FEATURE_RECORD_MAGIC;
    // Flag byte 1, or 3 when the image follows the keypoints; readers test only
    // FEATURE_FLAG_IMAGE.
    destination[1] = record->image != nullptr ? FEATURE_FLAGS_BASE | FEATURE_FLAG_IMAGE : FEATURE_FLAGS_BASE;
    put_u16(destination + 2, static_cast<uint32_t>(live));
    put_u16(destination + 4, record->width);
    put_u16(destination + 6, record->height);
    destination[8] = record->rings;
    destination[9] = record->foreground_share;
    destination[10] = record->flags;
    return FEATURE_HEADER_SIZE;
}

int32_t keypoint_write(const keypoint* kp, int32_t descriptor_length, uint8_t* destination) {
    // The range checks guarantee that each field fits its packed bits: the angle needs 9 bits (bit
    // 8 goes into the packed word), positions need 12-bit two's complement, and the flag needs one
    // bit.
    if (kp->flag > 1 || kp->angle > KEYPOINT_ANGLE_MAX || kp->x < FEATURE_POSITION_MIN ||
        kp->x > FEATURE_POSITION_MAX || kp->y < FEATURE_POSITION_MIN || kp->y > FEATURE_POSITION_MAX)
        return ALGO_ERR_BAD_RECORD;
    // Casting a negative position to uint32_t keeps its two's-complement bits, so >> 8 & 7 yields
    // bits 8-10, and the sign is stored separately from kp->x < 0.
    const uint32_t x = static_cast<uint32_t>(kp->x);
    const uint32_t y = static_cast<uint32_t>(kp->y);
    const uint32_t angle = static_cast<uint32_t>(kp->angle);
    // Strength is masked to 13 bits, so any value above 8191 loses its high bits rather than
    // spilling into the angle bit.
    const uint32_t packed = (kp->strength & PACKED_STRENGTH_MASK) | (angle >> 8 & 1) << PACKED_ANGLE_HIGH |
                            (y >> 8 & 7) << PACKED_Y_HIGH | uint32_t{kp->y < 0} << PACKED_Y_NEGATIVE |
                            (x >> 8 & 7) << PACKED_X_HIGH | uint32_t{kp->x < 0} << PACKED_X_NEGATIVE |
                            uint32_t{kp->flag} << PACKED_FLAG;
    destination[0] = static_cast<uint8_t>(x);
    destination[1] = static_cast<uint8_t>(y);
    destination[2] = static_cast<uint8_t>(angle);
    put_u32(destination + 3, packed);
    // The signed life is stored as its two's-complement byte, so -5 is written as 0xFB and read
    // back as -5.
    destination[7] = static_cast<uint8_t>(kp->life);
    // Only the first D bytes of the 64-byte descriptor are written; the rest is not part of the
    // record.
    std::memcpy(destination + KEYPOINT_HEADER_SIZE, keypoint_descriptor_bytes(kp), descriptor_length);
    return KEYPOINT_HEADER_SIZE + descriptor_length;
}

int32_t feature_write(const feature_record* record, uint8_t* destination) {
    int32_t written = feature_header_write(record, feature_live_count(record), destination);
    // A header failure stops the write before any keypoint goes out.
    if (written < 0) return ALGO_ERR_BAD_RECORD;
    const int32_t descriptor_length = descriptor_bytes(record->rings);
    for (int32_t i = 0; i < record->count; ++i) {
        const keypoint* kp = record->keypoints[i];
        if (!keypoint_live(kp)) continue;
        const int32_t n = keypoint_write(kp, descriptor_length, destination + written);
        if (n < 0) return ALGO_ERR_BAD_RECORD;
        written += n;
    }
    if (record->image != nullptr) {
        const int64_t pixels = static_cast<int64_t>(record->width) * record->height;
        // written + pixels must still fit in the int32 return value.
        if (pixels > INT32_MAX - written) return ALGO_ERR_BAD_RECORD; /* beyond what a length can say */
        std::memcpy(destination + written, record->image, static_cast<size_t>(pixels));
        written += static_cast<int32_t>(pixels);
    }
    return written;
}

// Two-phase use: with buffer null only *size is set, so a caller can learn the length before
// asking for bytes.
int32_t feature_serialize(const feature_record* record, uint8_t** buffer, uint32_t* size) {
    if (record == nullptr || size == nullptr) return ALGO_ERR_MISSING_ARGUMENT;
    const int32_t length = feature_record_size(record);
    if (length < 0) return length;
    *size = static_cast<uint32_t>(length);
    if (buffer == nullptr) return ALGO_OK;
    // calloc zeroes the whole buffer, slack included, so the bytes after the record are zero.
    const uint32_t capacity = *size + RECORD_BUFFER_SLACK;
    uint8_t* bytes = static_cast<uint8_t*>(algo_calloc(1, capacity));
    if (bytes == nullptr) return ALGO_ERR_NO_MEMORY;
    // On a write failure the buffer is released, *buffer is left untouched, and *size keeps the
    // computed length.
    if (feature_write(record, bytes) < 0) {
        algo_free(bytes);
        return ALGO_ERR_BAD_RECORD;
    }
    *buffer = bytes;
    return ALGO_OK;
}

int32_t feature_deserialize(feature_record* record, const uint8_t* bytes, uint32_t length) {
    if (record == nullptr || bytes == nullptr) return ALGO_ERR_MISSING_ARGUMENT;
    // The 11-byte header must be present before bytes 2 to 10 are read.
    if (length < FEATURE_HEADER_SIZE || bytes[0] != FEATURE_RECORD_MAGIC) return ALGO_ERR_BAD_RECORD;
    const int32_t count = static_cast<int32_t>(get_u16(bytes + 2));
    const uint8_t rings = bytes[8];
    const uint8_t share = bytes[9];
    // count must also fit record->capacity, because keypoints[i] is written directly for every i <
    // count.
    if (count > MAX_KEYPOINTS || rings > DESCRIPTOR_RINGS_MAX || share > FOREGROUND_SHARE_MAX ||
        count > record->capacity)
        return ALGO_ERR_BAD_RECORD;
    const uint32_t width = get_u16(bytes + 4);
    const uint32_t height = get_u16(bytes + 6);
    const bool has_image = (bytes[1] & FEATURE_FLAG_IMAGE) != 0;
    const uint32_t descriptor_length = static_cast<uint32_t>(descriptor_bytes(rings));
    const uint32_t keypoint_size = KEYPOINT_HEADER_SIZE + descriptor_length;
    // Computed in 64 bits: at most 4096 × 69 plus 65535², so there is no wrap. It is compared with
    // length before any keypoint byte is read.
    const uint64_t needed = FEATURE_HEADER_SIZE + static_cast<uint64_t>(count) * keypoint_size +
                            (has_image ? static_cast<uint64_t>(width) * height : 0);
    if (needed > length) return ALGO_ERR_BAD_RECORD;

    const uint8_t* p = bytes + FEATURE_HEADER_SIZE;
    for (int32_t i = 0; i < count; ++i, p += keypoint_size) {
        const uint32_t packed = get_u32(p + 3);
        // Rebuilds the 9-bit angle from the low byte and packed bit 13; values 361 to 511 are
        // representable but rejected.
        const int32_t angle = static_cast<int32_t>(p[2] | (packed >> PACKED_ANGLE_HIGH & 1) << 8);
        if (angle > KEYPOINT_ANGLE_MAX) return ALGO_ERR_BAD_RECORD;
        keypoint* kp = record->keypoints[i];
        kp->x = unpack_position(p[0], packed, PACKED_X_HIGH, PACKED_X_NEGATIVE);
        kp->y = unpack_position(p[1], packed, PACKED_Y_HIGH, PACKED_Y_NEGATIVE);
        kp->flag = static_cast<uint8_t>(packed >> PACKED_FLAG & 1);
        kp->angle = static_cast<int16_t>(angle);
        kp->strength = packed & PACKED_STRENGTH_MASK;
        kp->life = static_cast<int8_t>(p[7]);
        uint8_t* descriptor = keypoint_descriptor_bytes(kp);
        std::memcpy(descriptor, p + KEYPOINT_HEADER_SIZE, descriptor_length);
        // Zeroes the descriptor tail past the stored rings, so a 1-ring record copies 21 bytes and
        // clears 43, leaving no bits from earlier contents.
        std::memset(descriptor + descriptor_length, 0, DESCRIPTOR_BYTES - descriptor_length);
    }
    record->count = count;
    record->width = static_cast<uint16_t>(width);
    record->height = static_cast<uint16_t>(height);
    record->rings = rings;
    record->foreground_share = share;
    record->flags = bytes[10];
    // Any image the record held is released first, so a record read without an image ends with
    // image null.
    if (record->image != nullptr) {
        algo_free(record->image);
        record->image = nullptr;
    }
    // width × height is at most 65535², which fits uint32_t. p now points just past the last
    // keypoint, where the image starts. If allocation fails the read still succeeds, with no
    // image.
    if (has_image && width * height > 0) {
        record->image = static_cast<uint8_t*>(algo_malloc(width * height)); /* none when it cannot be had */
        if (record->image != nullptr) std::memcpy(record->image, p, width * height);
    }
    // The image bytes are counted as consumed even when no copy could be made, so the next
    // sub-record is still found at the right offset.
    return static_cast<int32_t>(needed);
}

int32_t template_record_size(const enroll_template* enrolled, int32_t* kept, int32_t live_minimum) {
    int64_t total = 0;
    int32_t written = 0;
    for (int32_t i = 0; i < enrolled->count; ++i) {
        const feature_record* sub = enrolled->sub_templates[i];
        // A null sub-template, or one holding more than 4096 keypoints, fails the whole sizing.
        if (sub == nullptr || sub->count > MAX_KEYPOINTS) return ALGO_ERR_BAD_RECORD;
        const int64_t size = written_size(sub, live_minimum);
        if (size < 0) return ALGO_ERR_BAD_RECORD;
        if (size > 0) ++written;
        total += size;
    }
    // Leaves room for the 32-byte header and the slack so the size arithmetic in
    // template_serialize stays within range.
    if (total > INT32_MAX - TEMPLATE_HEADER_SIZE - RECORD_BUFFER_SLACK) return ALGO_ERR_BAD_RECORD;
    if (kept != nullptr) *kept = written;
    return static_cast<int32_t>(total);
}

int32_t template_serialize(const enroll_template* enrolled, uint8_t** buffer, uint32_t* size,
                           const int32_t* params) {
    if (enrolled == nullptr || size == nullptr || params == nullptr) return ALGO_ERR_MISSING_ARGUMENT;
    // The count must fit the 1 to 40 range that readers accept.
    if (!sub_template_count_valid(enrolled->count)) return ALGO_ERR_BAD_RECORD;
    // params[PARAM_MIN_PAIRS] serves as the live-keypoint minimum a sub-template needs to be
    // written.
    const int32_t live_minimum = params[PARAM_MIN_PAIRS];
    int32_t kept = 0;
    const int32_t body = template_record_size(enrolled, &kept, live_minimum);
    if (body < 0) return ALGO_ERR_BAD_RECORD;
    *size = TEMPLATE_HEADER_SIZE + static_cast<uint32_t>(body);
    if (buffer == nullptr) return ALGO_OK;

    const uint32_t capacity = *size + RECORD_BUFFER_SLACK;
    uint8_t* bytes = static_cast<uint8_t*>(algo_calloc(1, capacity));
    if (bytes == nullptr) return ALGO_ERR_NO_MEMORY;
    // The checksum, easy-mode counter and reserved bytes (4 to 31) stay zero from calloc.
    bytes[0] = TEMPLATE_RECORD_MAGIC;
    bytes[1] = TEMPLATE_RECORD_VERSION;
    // The header stores kept, not enrolled->count, so readers see exactly the sub-records that
    // follow.
    put_u16(bytes + 2, static_cast<uint32_t>(kept));
    uint32_t offset = TEMPLATE_HEADER_SIZE;
    for (int32_t i = 0; i < enrolled->count; ++i) {
        const feature_record* sub = enrolled->sub_templates[i];
        // The same test as in sizing, so the bytes written match the allocated size.
        if (written_size(sub, live_minimum) == 0) continue;
        const int32_t n = feature_write(sub, bytes + offset);
        if (n < 0) {
            algo_free(bytes);
            return ALGO_ERR_BAD_RECORD;
        }
        offset += static_cast<uint32_t>(n);
    }
    *buffer = bytes;
    return ALGO_OK;
}

int32_t template_deserialize(enroll_template* enrolled, const uint8_t* bytes, uint32_t length) {
    if (enrolled == nullptr || bytes == nullptr) return ALGO_ERR_MISSING_ARGUMENT;
    if (length < TEMPLATE_HEADER_SIZE || bytes[0] != TEMPLATE_RECORD_MAGIC) return ALGO_ERR_BAD_RECORD;
    const int32_t count = static_cast<int32_t>(get_u16(bytes + 2));
    // enrolled->count serves as the number of sub-template slots available to fill, so the stored
    // count may not exceed it.
    if (!sub_template_count_valid(count) || count > enrolled->count) return ALGO_ERR_BAD_RECORD;

    uint32_t offset = TEMPLATE_HEADER_SIZE;
    int32_t status = ALGO_OK;
    int32_t made = 0;
    for (; made < count; ++made) {
        // offset never passes length, because each consumed value is at most the left it was
        // given, so this subtraction cannot wrap.
        const uint32_t left = length - offset;
        if (left < FEATURE_HEADER_SIZE) {
            status = ALGO_ERR_BAD_RECORD;
            break;
        }
        // The stored keypoint count sits at offset + 2 of the sub-record; left ≥ 11 guarantees
        // those bytes exist.
        const int32_t stored = static_cast<int32_t>(get_u16(bytes + offset + 2));
        if (stored > MAX_KEYPOINTS) {
            status = ALGO_ERR_BAD_RECORD;
            break;
        }
        /* Reading writes every stored keypoint whole (or the record is
         * released unread). */
        feature_record* sub = feature_alloc_to_fill(stored, stored);
        if (sub == nullptr) {
            status = ALGO_ERR_NO_MEMORY;
            break;
        }
        enrolled->sub_templates[made] = sub;
        const int32_t consumed = feature_deserialize(sub, bytes + offset, left);
        if (consumed < 0) {
            status = consumed;
            // The failed sub-template is already in its slot, so made is raised to include it in
            // the release loop.
            ++made;
            break;
        }
        offset += static_cast<uint32_t>(consumed);
    }
    // On failure, sub-templates 0 .. made-1 are freed and their slots nulled, and enrolled->count
    // is left unchanged.
    if (status != ALGO_OK) {
        for (int32_t i = 0; i < made; ++i) {
            feature_free(enrolled->sub_templates[i]);
            enrolled->sub_templates[i] = nullptr;
        }
        return status;
    }
    // count is set only after every sub-record was read.
    enrolled->count = count;
    return ALGO_OK;
}
