// The parameter block: defaults, the set base, the sensor types' overrides
// and the easy sets.
#include "algorithm/algo_params.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "algorithm/algo_errors.h"

namespace {

// Lets unique_ptr release each block from params_alloc_default through params_free, so a block is
// freed even when an ASSERT leaves the test early.
struct ParamsDeleter {
    void operator()(int32_t* p) const { params_free(p); }
};
using Params = std::unique_ptr<int32_t, ParamsDeleter>;

// The default column, entries 0 to 41.
const int32_t kDefaults[ALGO_PARAM_COUNT] = {
    16, 1000, 0, 3, 9, 1792, 1, 2, 1, 0, 1, 0, 0, 0, 0, 648, 700, 1024, 115, 7, 8,
    660, 5, -1, 24, 0, 100, 10, 20, 5, 240, 1, 20, 735, 170000, 0, 0, 0, 2, 0, 0, 0};

// Maps each index whose entry differs from kDefaults to its value, so a whole block is checked as
// one small map; an empty map means the block equals the default column.
std::map<int, int32_t> Differences(const int32_t* params) {
    std::map<int, int32_t> diff;
    for (int k = 0; k < ALGO_PARAM_COUNT; ++k)
        if (params[k] != kDefaults[k]) diff[k] = params[k];
    return diff;
}

TEST(ParamSets, DefaultsAreTheDefaultColumn) {
    Params params(params_alloc_default());
    ASSERT_NE(params, nullptr);
    EXPECT_TRUE(Differences(params.get()).empty());
    // A fresh block reads back no debug slot.
    EXPECT_EQ(params_debug_slot(params.get()), nullptr);
}

TEST(ParamSets, TypeSevenAndItsEasySet) {
    Params params(params_alloc_default());
    ASSERT_EQ(set_sensor_params(7, params.get()), ALGO_OK);
    EXPECT_EQ(Differences(params.get()),
              (std::map<int, int32_t>{{1, 1200}, {8, 2}, {16, 720}, {21, 620}, {23, 8}, {24, 28}, {33, 870}}));
    // The same block goes on to type 135, which is 7 + 128: the expected map keeps type seven's
    // row except that entry 33 drops from 870 to 620 and entry 37 becomes 8.
    ASSERT_EQ(set_sensor_params(135, params.get()), ALGO_OK);
    EXPECT_EQ(Differences(params.get()), (std::map<int, int32_t>{{1, 1200}, {8, 2}, {16, 720}, {21, 620}, {23, 8},
                                                                   {24, 28}, {33, 620}, {37, 8}}));
}

TEST(ParamSets, EveryTypeWritesItsRowOverTheSetBase) {
    // The rows of the types, and the easy rule for their easy twins.
    const std::map<uint32_t, std::map<int, int32_t>> rows = {
        {5, {{16, 700}, {21, 660}, {26, 85}, {33, 735}}},
        {8, {{11, 1}, {16, 900}, {21, 660}, {22, 7}, {23, 6}, {24, 36}, {25, 1}, {33, 1100}, {37, 32}}},
        {9, {{15, 604}, {16, 720}, {21, 660}, {23, 7}, {24, 26}, {33, 965}, {37, 12}}},
        {11, {{5, 1024}, {16, 700}, {21, 660}, {33, 735}}},
        {14, {{1, 1200}, {16, 720}, {21, 620}, {23, 8}, {24, 28}, {33, 735}}},
        {16, {{1, 1205}, {2, 1}, {5, 1127}, {12, 1}, {16, 938}, {18, 127}, {19, 8}, {20, 7}, {21, 660}, {33, 735}}},
        {17, {{5, 1280}, {16, 700}, {21, 660}, {33, 735}}},
        {18, {{1, 1255}, {5, 1280}, {16, 872}, {18, 123}, {19, 9}, {20, 6}, {21, 660}, {23, 7}, {24, 32}, {33, 735}}},
        {19, {{0, 15}, {5, 1920}, {16, 720}, {21, 620}, {23, 7}, {24, 26}, {33, 670}}},
        {20, {{1, 1205}, {5, 1127}, {16, 938}, {18, 127}, {19, 8}, {20, 7}, {21, 660}, {33, 735}}},
        {21, {{1, 0}, {2, 1}, {16, 800}, {18, 125}, {21, 550}, {22, 7}, {23, 7}, {24, 24}, {25, 1}, {33, 775},
              {37, 20}, {38, 0}}},
        {22, {{5, 2048}, {13, 400}, {14, 1000}, {16, 720}, {18, 108}, {21, 500}, {23, 7}, {24, 30}, {27, 0},
              {33, 550}}},
        {23, {{5, 2360}, {13, 400}, {16, 700}, {18, 117}, {21, 450}, {22, 6}, {23, 8}, {24, 24}, {25, 1},
              {26, 85}, {33, 500}}},
    };
    for (const auto& [type, row] : rows) {
        Params params(params_alloc_default());
        ASSERT_EQ(set_sensor_params(type, params.get()), ALGO_OK) << type;
        std::map<int, int32_t> want = row;
        // Entry 8 defaults to 1, so every set that does not name it still shows 2 from the set
        // base.
        if (want.count(8) == 0) want[8] = 2;  // the set base's smoothing method
        // Drops row entries equal to the default, since Differences never reports them; for type
        // 5, 16 → 700, 21 → 660 and 33 → 735 all match kDefaults, leaving {8: 2, 26: 85}.
        for (auto it = want.begin(); it != want.end();)
            it = it->second == kDefaults[it->first] ? want.erase(it) : std::next(it);
        EXPECT_EQ(Differences(params.get()), want) << "type " << type;
    }
    // Each easy twin is checked against its plain set: its low-pair floor is 8 higher, and its
    // update floor takes the plain set's match threshold.
    for (uint32_t base : {8u, 9u, 19u, 21u}) {
        Params plain(params_alloc_default());
        Params easy(params_alloc_default());
        set_sensor_params(base, plain.get());
        ASSERT_EQ(set_sensor_params(base + EASY_SET_OFFSET, easy.get()), ALGO_OK) << base;
        EXPECT_EQ(easy.get()[PARAM_LOW_PAIR_FLOOR], plain.get()[PARAM_LOW_PAIR_FLOOR] + 8) << base;
        EXPECT_EQ(easy.get()[PARAM_UPDATE_FLOOR], plain.get()[PARAM_MATCH_THRESHOLD]) << base;
    }
}

TEST(ParamSets, TypesWithoutASetKeepTheirTypeEntries) {
    Params params(params_alloc_default());
    // Type 6 has no set and fails, yet the block still shows the set base's entry 8 = 2.
    EXPECT_EQ(set_sensor_params(6, params.get()), ALGO_ERR_NO_SENSOR_SET);
    EXPECT_EQ(Differences(params.get()), (std::map<int, int32_t>{{8, 2}}));

    // 133 is 5 + 128 but no easy set: the previous set's 16, 21 and 33 stay,
    // every other entry returns to the set base.
    ASSERT_EQ(set_sensor_params(21, params.get()), ALGO_OK);
    // This entry is expected as {39, 1} after type 133 fails, so the set base leaves it as
    // written, just as it leaves type 21's 16, 21 and 33.
    params.get()[PARAM_RELEASE_INPUT] = 1;
    EXPECT_EQ(set_sensor_params(133, params.get()), ALGO_ERR_NO_SENSOR_SET);
    EXPECT_EQ(Differences(params.get()),
              (std::map<int, int32_t>{{8, 2}, {16, 800}, {21, 550}, {33, 775}, {39, 1}}));
    // Types past the easy range, 0, the bare 128 and a large value all fail the lookup.
    for (uint32_t type : {139u, 142u, 144u, 145u, 146u, 148u, 150u, 151u, 0u, 128u, 7000u})
        EXPECT_EQ(set_sensor_params(type, params.get()), ALGO_ERR_NO_SENSOR_SET) << type;
}

// The block keeps the caller's pointer in its debug slot, and a later set_sensor_params leaves
// that pointer in place.
TEST(ParamSets, DebugSlotHoldsOnePointerAcrossSets) {
    Params params(params_alloc_default());
    int_image* images[3] = {};
    params_set_debug_slot(params.get(), images);
    EXPECT_EQ(params_debug_slot(params.get()), images);
    set_sensor_params(7, params.get());
    EXPECT_EQ(params_debug_slot(params.get()), images);
}

}  // namespace
