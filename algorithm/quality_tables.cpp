/*
 * Constant data of the image-quality classifier: the arctangent table of the
 * block orientation field and the weight and bias tables by sensor type.
 */
#include "algorithm/quality_classifier.h"

/* Entry i = the nearest integer to atan(i / 128) · 960 / π. */
const uint8_t quality_atan_table[QUALITY_ATAN_TABLE_SIZE] = {
    0,   2,   5,   7,   10,  12,  14,  17,  19,  21,  24,  26,  29,  31,  33,  36,
    38,  40,  43,  45,  47,  50,  52,  54,  57,  59,  61,  64,  66,  68,  70,  73,
    75,  77,  79,  82,  84,  86,  88,  90,  93,  95,  97,  99,  101, 103, 105, 108,
    110, 112, 114, 116, 118, 120, 122, 124, 126, 128, 130, 132, 134, 136, 138, 140,
    142, 144, 145, 147, 149, 151, 153, 155, 157, 158, 160, 162, 164, 165, 167, 169,
    171, 172, 174, 176, 177, 179, 181, 182, 184, 186, 187, 189, 190, 192, 194, 195,
    197, 198, 200, 201, 203, 204, 206, 207, 209, 210, 211, 213, 214, 216, 217, 218,
    220, 221, 222, 224, 225, 226, 228, 229, 230, 231, 233, 234, 235, 236, 238, 239,
    240,
};

namespace {

/* Weights of sensor types 7 and 9: row k is the pair (i, j) in the order
 * (0,1), (0,2), (0,3), (0,4), (0,5), (1,2), (1,3), (1,4), (1,5), (2,3),
 * (2,4), (2,5), (3,4), (3,5), (4,5); weight n multiplies shifted feature n. */
constexpr int32_t kWeightsType7[QUALITY_PAIRS * QUALITY_FEATURES] = {
    3612,  25860,  2318,   4100,   -210,  156,    920,   -6041,   /* 0, 1 */
    -2828, -22340, -10393, -36715, 256,   -203,   1,     -8938,   /* 0, 2 */
    -1226, 2215,   4489,   -4290,  775,   -1405,  -1619, 2931,    /* 0, 3 */
    -1918, 4163,   -1812,  1678,   2735,  -12392, 1018,  6111,    /* 0, 4 */
    -1446, -2871,  -7947,  -2113,  2556,  -10924, 39,    -3539,   /* 0, 5 */
    -8543, -21068, -4788,  -13847, -2821, 2351,   -1282, 6602,    /* 1, 2 */
    -983,  -105,   565,    -536,   -141,  -484,   -1266, 119,     /* 1, 3 */
    -2262, -89,    574,    -327,   0,     -922,   -1148, 240,     /* 1, 4 */
    -2879, -751,   889,    121,    -603,  -876,   -3027, 466,     /* 1, 5 */
    -2183, 4578,   14725,  -9529,  1852,  -5142,  -1456, 5461,    /* 2, 3 */
    -2871, 9214,   -1616,  11430,  3206,  -23638, 998,   11039,   /* 2, 4 */
    5198,  2233,   -10058, 15317,  2990,  -22095, -1263, 6965,    /* 2, 5 */
    -839,  -456,   -19267, 8832,   1258,  653,    6527,  -5208,   /* 3, 4 */
    945,   -411,   -3464,  2345,   -398,  -679,   741,   -1612,   /* 3, 5 */
    8987,  -6137,  -32718, 6257,   2203,  -746,   716,   -11258,  /* 4, 5 */
};

constexpr int32_t kBiasesType7[QUALITY_PAIRS] = {
    -2254532, -19704630, -1637215, -2227731, -11856353, -1049058, -1049247, -1048547,
    -1048496, -4659221,  -4509411, -6504159, 5558375,   -299212,  -12595599,
};

struct quality_tables {
    uint32_t sensor_type;
    const int32_t* weights;
    const int32_t* biases;
};

/* Only types 7 and 9 have tables of their own. The tables of types 5, 19 and
 * 21 are not known: no data of those sensors exists here to train them on,
 * so these three types borrow the type 7 and 9 tables. Every other type
 * falls back to type 5's. */
constexpr quality_tables kTables[] = {
    {5, kWeightsType7, kBiasesType7},
    {7, kWeightsType7, kBiasesType7},
    {9, kWeightsType7, kBiasesType7},
    {19, kWeightsType7, kBiasesType7},
    {21, kWeightsType7, kBiasesType7},
};

constexpr uint32_t FALLBACK_TYPE = 5;

}  // namespace

void quality_tables_for(uint32_t sensor_type, const int32_t** weights, const int32_t** biases) {
    for (uint32_t pass = 0; pass < 2; ++pass) {
        const uint32_t wanted = pass == 0 ? sensor_type : FALLBACK_TYPE;
        for (const quality_tables& t : kTables) {
            if (t.sensor_type != wanted) continue;
            *weights = t.weights;
            *biases = t.biases;
            return;
        }
    }
}
