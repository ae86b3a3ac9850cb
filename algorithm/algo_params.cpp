#include "algorithm/algo_params.h"

#include <cstring>

#include "algorithm/algo_errors.h"
#include "algorithm/algo_memory.h"

namespace {

/* Marks a set-base entry that the set base does not write: the type sets it
 * (16, 21, 33) or it keeps its value (39 and the debug slot). */
constexpr int32_t KEPT = INT32_MIN;

struct param_column {
    int32_t default_value;
    int32_t set_base;
};

constexpr param_column kColumns[ALGO_PARAM_COUNT] = {
    {16, 16},         /* 0 smoothing scale */
    {1000, 1000},     /* 1 detector threshold */
    {0, 0},           /* 2 attach image */
    {3, 3},           /* 3 descriptor rings */
    {9, 9},           /* 4 keypoint spacing */
    {1792, 1792},     /* 5 working-image scale */
    {1, 1},           /* 6 foreground mask */
    {2, 2},           /* 7 enhancement */
    {1, 2},           /* 8 smoothing method */
    {0, 0},           /* 9 */
    {1, 1},           /* 10 derivative method */
    {0, 0},           /* 11 denoising */
    {0, 0},           /* 12 */
    {0, 0},           /* 13 minimum orientation magnitude */
    {0, 0},           /* 14 extra-orientation ratio */
    {648, 648},       /* 15 orientation window and bin width */
    {700, KEPT},      /* 16 descriptor ratio test */
    {1024, 1024},     /* 17 second distance factor */
    {115, 115},       /* 18 Hamming distance limit */
    {7, 7},           /* 19 angle tolerance */
    {8, 8},           /* 20 position tolerance */
    {660, KEPT},      /* 21 match threshold */
    {5, 5},           /* 22 minimum pairs */
    {-1, -1},         /* 23 merge radius */
    {24, 24},         /* 24 life gap */
    {0, 0},           /* 25 secondary pair list */
    {100, 100},       /* 26 coverage limit */
    {10, 10},         /* 27 images stored one by one */
    {20, 20},         /* 28 enrolment touches */
    {5, 5},           /* 29 redundancy tolerance */
    {240, 240},       /* 30 link and update score */
    {1, 1},           /* 31 redundancy mode */
    {20, 20},         /* 32 minimum area growth */
    {735, KEPT},      /* 33 update threshold floor */
    {170000, 170000}, /* 34 template size limit */
    {0, 0},           /* 35 enrolment mode flag */
    {0, 0},           /* 36 option flag */
    {0, 0},           /* 37 low-pair score floor */
    {2, 2},           /* 38 overlap position tolerance */
    {0, KEPT},        /* 39 release input */
    {0, KEPT},        /* 40 debug slot, low half */
    {0, KEPT},        /* 41 debug slot, high half */
};

struct param_override {
    int32_t entry;
    int32_t value;
};

constexpr int32_t MAX_OVERRIDES = 12;

struct sensor_param_set {
    uint32_t type;
    int32_t count;
    param_override overrides[MAX_OVERRIDES];
};

constexpr sensor_param_set kSensorSets[] = {
    {5, 4, {{16, 700}, {21, 660}, {26, 85}, {33, 735}}},
    {7, 6, {{1, 1200}, {16, 720}, {21, 620}, {23, 8}, {24, 28}, {33, 870}}},
    {8, 9, {{11, 1}, {16, 900}, {21, 660}, {22, 7}, {23, 6}, {24, 36}, {25, 1}, {33, 1100}, {37, 32}}},
    {9, 7, {{15, 604}, {16, 720}, {21, 660}, {23, 7}, {24, 26}, {33, 965}, {37, 12}}},
    {11, 4, {{5, 1024}, {16, 700}, {21, 660}, {33, 735}}},
    {14, 6, {{1, 1200}, {16, 720}, {21, 620}, {23, 8}, {24, 28}, {33, 735}}},
    {16, 10, {{1, 1205}, {2, 1}, {5, 1127}, {12, 1}, {16, 938}, {18, 127}, {19, 8}, {20, 7}, {21, 660}, {33, 735}}},
    {17, 4, {{5, 1280}, {16, 700}, {21, 660}, {33, 735}}},
    {18, 10, {{1, 1255}, {5, 1280}, {16, 872}, {18, 123}, {19, 9}, {20, 6}, {21, 660}, {23, 7}, {24, 32}, {33, 735}}},
    {19, 7, {{0, 15}, {5, 1920}, {16, 720}, {21, 620}, {23, 7}, {24, 26}, {33, 670}}},
    {20, 8, {{1, 1205}, {5, 1127}, {16, 938}, {18, 127}, {19, 8}, {20, 7}, {21, 660}, {33, 735}}},
    {21, 12,
     {{1, 0}, {2, 1}, {16, 800}, {18, 125}, {21, 550}, {22, 7}, {23, 7}, {24, 24}, {25, 1}, {33, 775}, {37, 20}, {38, 0}}},
    {22, 10, {{5, 2048}, {13, 400}, {14, 1000}, {16, 720}, {18, 108}, {21, 500}, {23, 7}, {24, 30}, {27, 0}, {33, 550}}},
    {23, 11,
     {{5, 2360}, {13, 400}, {16, 700}, {18, 117}, {21, 450}, {22, 6}, {23, 8}, {24, 24}, {25, 1}, {26, 85}, {33, 500}}},
};

/* The types whose easy set exists: 7, 8, 9, 19 and 21, each + 128. */
constexpr uint32_t kEasyTypes[] = {135, 136, 137, 147, 149};

const sensor_param_set* find_set(uint32_t type) {
    for (const sensor_param_set& set : kSensorSets)
        if (set.type == type) return &set;
    return nullptr;
}

bool is_easy_type(uint32_t type) {
    for (uint32_t easy : kEasyTypes)
        if (easy == type) return true;
    return false;
}

}  // namespace

int32_t* params_alloc_default() {
    int32_t* params = static_cast<int32_t*>(algo_malloc(ALGO_PARAM_COUNT * sizeof(int32_t)));
    if (params == nullptr) return nullptr;
    for (int32_t k = 0; k < ALGO_PARAM_COUNT; ++k) params[k] = kColumns[k].default_value;
    return params;
}

int32_t set_sensor_params(uint32_t type, int32_t* params) {
    for (int32_t k = 0; k < ALGO_PARAM_COUNT; ++k)
        if (kColumns[k].set_base != KEPT) params[k] = kColumns[k].set_base;

    const bool easy = is_easy_type(type);
    const sensor_param_set* set = find_set(easy ? type - EASY_SET_OFFSET : type);
    if (set == nullptr) return ALGO_ERR_NO_SENSOR_SET;
    for (int32_t i = 0; i < set->count; ++i) params[set->overrides[i].entry] = set->overrides[i].value;
    if (easy) {
        params[PARAM_LOW_PAIR_FLOOR] += EASY_LOW_PAIR_RAISE;
        params[PARAM_UPDATE_FLOOR] = params[PARAM_MATCH_THRESHOLD];
    }
    return ALGO_OK;
}

void params_free(int32_t* params) { algo_free(params); }

int_image** params_debug_slot(const int32_t* params) {
    int_image** slot;
    static_assert(sizeof slot <= 2 * sizeof(int32_t), "the slot holds one pointer");
    std::memcpy(&slot, params + PARAM_DEBUG_SLOT, sizeof slot);
    return slot;
}

void params_set_debug_slot(int32_t* params, int_image** slot) {
    std::memcpy(params + PARAM_DEBUG_SLOT, &slot, sizeof slot);
}
