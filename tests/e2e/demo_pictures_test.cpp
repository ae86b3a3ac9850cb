// What a tile of yv-demo's contact sheet says under its picture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/demo/pictures.h"

namespace {

// Every tile names the finger presented, so that a rejected touch says
// whose it was; more on the outcome follows it only where there is more.
TEST(ContactSheet, EachTileSaysTheFingerPresentedAndWhatCameOfIt) {
    struct Case {
        demo::SheetTouch touch;
        std::vector<std::string> words;
    };
    const auto tile = [](const char* caption, uint64_t finger, const char* outcome, const char* detail) {
        demo::SheetTouch t;
        t.caption = caption;
        t.finger = finger;
        t.outcome = outcome;
        t.detail = detail;
        return t;
    };
    const Case cases[] = {
        {tile("verify 18", 2, "no match", ""), {"verify 18", "finger 2", "no match"}},
        {tile("verify 17", 1, "match", "as finger-1"), {"verify 17", "finger 1", "match", "as finger-1"}},
        {tile("enrol 2", 5, "taken", "much like an earlier touch"),
         {"enrol 2", "finger 5", "taken", "much like an earlier touch"}},
        {tile("timing 20", 1000000, "no image", ""), {"timing 20", "finger 1000000", "no image"}},
    };
    for (const Case& c : cases) EXPECT_EQ(demo::TileWords(c.touch), c.words) << c.touch.caption;
}

}  // namespace
