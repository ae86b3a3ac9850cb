// yv-fingers as a person runs it: each wrong argument is named with what it
// takes, and --help says what the program is for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace {

using test::Contains;

TEST(FingersProgram, EachWrongArgumentIsNamedWithWhatItTakes) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"impressions", "abc", "3", "/tmp/unused"}, "SEED: 'abc' is not a whole number from 0 to 18446744073709551615"},
        {{"impressions", "-1", "3", "/tmp/unused"}, "SEED: '-1'"},
        {{"impressions", "1", "0", "/tmp/unused"}, "COUNT: '0' is not a whole number from 1 to 1000"},
        {{"impressions", "1", "1001", "/tmp/unused"}, "COUNT: '1001'"},
        {{"impressions", "1", "3"}, "impressions takes SEED COUNT DIR, three arguments, not 2"},
        {{"sheet", "x1", "2", "3", "/tmp/unused.png"}, "FIRST_SEED: 'x1'"},
        {{"sheet", "1", "65", "3", "/tmp/unused.png"}, "FINGERS: '65' is not a whole number from 1 to 64"},
        {{"sheet", "1", "2", "17", "/tmp/unused.png"}, "TOUCHES: '17' is not a whole number from 1 to 16"},
        {{"sheet", "1", "2", "3", "/tmp/unused.png", "9"}, "SCALE: '9' is not a whole number from 1 to 8"},
        {{"sheet", "1", "2", "3"}, "sheet takes FIRST_SEED FINGERS TOUCHES FILE [SCALE], four or five arguments, not 3"},
        {{"draw", "1"}, "unknown command 'draw'"},
    };
    for (const Case& c : cases) {
        const test::ProgramRun run = test::RunProgram(YV_FINGERS_TOOL, c.args);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_EQ(run.err.rfind("yv-fingers: ", 0), 0u) << run.err;
        EXPECT_TRUE(Contains(run.err, c.message)) << c.message << "\n" << run.err;
    }
}

TEST(FingersProgram, HelpSaysWhatItIsForAndExitsZero) {
    const test::ProgramRun help = test::RunProgram(YV_FINGERS_TOOL, {"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* part : {"synthetic fingers as PNG", "impressions SEED COUNT DIR", "COUNT: 1 to 1000",
                             "SCALE: the enlargement,\n               1 to 8 (default 2)"})
        EXPECT_TRUE(Contains(help.out, part)) << part;
    const test::ProgramRun bare = test::RunProgram(YV_FINGERS_TOOL, {});
    EXPECT_EQ(bare.status, 2);
    EXPECT_TRUE(Contains(bare.err, "usage: yv-fingers"));
}

}  // namespace
