/*
 * The data every step of the algorithm shares: keypoints, feature records,
 * enrol templates and the results of matching a feature against a template.
 * Allocation, copying and release are in feature_record.h; the byte formats
 * in record_format.h and sealed_record.h.
 *
 * Conventions: a keypoint is live while its angle is 0 or more; deleting it
 * sets the angle to -1, and it stays counted until the record is compacted.
 * The life byte is a signed 8-bit value everywhere (0xFB stands for -5).
 */
#ifndef YV_ALGORITHM_RECORD_TYPES_H
#define YV_ALGORITHM_RECORD_TYPES_H

#include <cstdint>

constexpr int32_t MAX_KEYPOINTS = 4096;     /* keypoints a record may hold or store */
constexpr int32_t MAX_SUB_TEMPLATES = 40;
constexpr uint32_t KEYPOINT_STRENGTH_MAX = 8191; /* 13 bits */
constexpr int16_t KEYPOINT_DELETED = -1;
constexpr int32_t KEYPOINT_ANGLE_MAX = 360;
constexpr int32_t DESCRIPTOR_WORDS = 8;
constexpr int32_t DESCRIPTOR_BYTES = 64;
constexpr int32_t DESCRIPTOR_BITS_PER_RING = 162;
constexpr int32_t DESCRIPTOR_RINGS_MAX = 3;

struct keypoint {
    int32_t x;          /* pixels in the image of its record */
    int32_t y;
    uint32_t strength;  /* detector strength, 0 .. 8191 */
    uint8_t flag;       /* detector polarity, 0 or 1 */
    int8_t life;        /* enrolment life count */
    int16_t angle;      /* whole degrees 0 .. 360; negative: deleted */
    uint64_t descriptor[DESCRIPTOR_WORDS]; /* rings × 162 bits; bit k is bit k % 8 of byte k / 8 */
};

struct feature_record {
    int32_t count;            /* keypoints, deleted ones included until compacted */
    uint16_t width;           /* the image the keypoints refer to */
    uint16_t height;
    uint8_t rings;            /* descriptor rings, 1 to 3 */
    uint8_t foreground_share; /* 0 .. 128 (128: all of the image) */
    uint8_t flags;            /* the flag byte: 0 from extraction, carried by the records */
    uint8_t* image;           /* attached width × height pixels owned by the record, or null */
    keypoint** keypoints;     /* slot i points at the i-th keypoint, stored in order after the slots */
    int32_t capacity;         /* keypoint slots made; count never exceeds it */
};

struct enroll_template {
    int32_t count;                    /* sub-templates, 1 to 40 once built */
    feature_record** sub_templates;   /* each owned by the template; null while empty */
    int32_t capacity;                 /* sub-template slots made; count never exceeds it */
};

/* The pair list of one feature-against-feature match. */
struct match_result {
    int32_t count;              /* pairs */
    uint32_t* distances;        /* Hamming distance per pair; bit 15 marks an outlier */
    int32_t score;
    int16_t rotation;           /* voted rotation, degrees 0 .. 359 */
    int16_t dx;                 /* voted translation subtracted from the probe */
    int16_t dy;
    keypoint** reference;       /* side a of each pair */
    keypoint** probe;           /* side b of each pair */
    uint16_t repeat_score;      /* wrapping; read back as signed */
    uint16_t repeat_count;
    int32_t capacity;           /* entries of the three arrays; count never exceeds it */
};

/* One probe feature matched against the sub-templates of an enrol template. */
struct template_match_result {
    int32_t count;                    /* sub-templates n */
    int32_t matched_pairs;
    int32_t coverage;                 /* percent */
    match_result** results;           /* n entries, null where a sub-template did not match */
    feature_record** aligned_probes;  /* n entries, null where a sub-template did not match */
};

/* Descriptor bytes of a ring count: (rings × 162 + 7) / 8, that is 21, 41, 61. */
constexpr int32_t descriptor_bytes(int32_t rings) { return (rings * DESCRIPTOR_BITS_PER_RING + 7) / 8; }

inline bool keypoint_live(const keypoint* kp) { return kp->angle >= 0; }

inline uint8_t* keypoint_descriptor_bytes(keypoint* kp) { return reinterpret_cast<uint8_t*>(kp->descriptor); }
inline const uint8_t* keypoint_descriptor_bytes(const keypoint* kp) {
    return reinterpret_cast<const uint8_t*>(kp->descriptor);
}

#endif
