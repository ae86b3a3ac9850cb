// yv-fingers as a person runs it: each wrong argument is named with what it
// takes, seeds read as the help says, no file that exists is written over
// unless --force allows it, the contact sheet names what it shows, and
// --help says what the program is for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/picture.h"
#include "tests/support/run_program.h"
#include "tools/fingers/contact_sheet.h"

namespace {

using test::Contains;

// Argument errors exit with status 2, and each message starts with "yv-fingers: ". Several
// expected messages are only the start of the text, naming the argument and the value given.
TEST(FingersProgram, EachWrongArgumentIsNamedWithWhatItTakes) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // SEED takes hexadecimal, but COUNT refuses "0x10" even though 16 is in range, so counts are
    // decimal only. The 17-digit hex seed is one past 2^64 − 1. The last sheet case fails because
    // the second finger's seed would need 2^64.
    const Case cases[] = {
        {{"impressions", "abc", "3", "/tmp/unused"}, "SEED: 'abc' is not a whole number from 0 to 18446744073709551615"},
        {{"impressions", "-1", "3", "/tmp/unused"}, "SEED: '-1'"},
        {{"impressions", "0x", "3", "/tmp/unused"}, "SEED: '0x'"},
        {{"impressions", "0x1g", "3", "/tmp/unused"}, "SEED: '0x1g'"},
        {{"impressions", "0x0x5", "3", "/tmp/unused"}, "SEED: '0x0x5'"},
        {{"impressions", "+5", "3", "/tmp/unused"}, "SEED: '+5'"},
        {{"impressions", "0x10000000000000000", "3", "/tmp/unused"}, "SEED: '0x10000000000000000'"},
        {{"impressions", "1", "0", "/tmp/unused"}, "COUNT: '0' is not a whole number from 1 to 1000"},
        {{"impressions", "1", "1001", "/tmp/unused"}, "COUNT: '1001'"},
        {{"impressions", "1", "0x10", "/tmp/unused"}, "COUNT: '0x10' is not a whole number from 1 to 1000"},
        {{"impressions", "1", "3"}, "impressions takes SEED COUNT DIR, three arguments, not 2"},
        {{"impressions", "--forse", "1", "3", "/tmp/unused"}, "unknown option '--forse'"},
        {{"sheet", "x1", "2", "3", "/tmp/unused.png"}, "FIRST_SEED: 'x1'"},
        {{"sheet", "1", "65", "3", "/tmp/unused.png"}, "FINGERS: '65' is not a whole number from 1 to 64"},
        {{"sheet", "1", "2", "17", "/tmp/unused.png"}, "TOUCHES: '17' is not a whole number from 1 to 16"},
        {{"sheet", "1", "2", "3", "/tmp/unused.png", "9"}, "SCALE: '9' is not a whole number from 1 to 8"},
        {{"sheet", "1", "2", "3"}, "sheet takes FIRST_SEED FINGERS TOUCHES FILE [SCALE], four or five arguments, not 3"},
        {{"sheet", "18446744073709551615", "2", "3", "/tmp/unused.png"}, "leaves no room for 2 fingers below 2^64"},
        {{"draw", "1"}, "unknown command 'draw'"},
    };
    for (const Case& c : cases) {
        const test::ProgramRun run = test::RunProgram(YV_FINGERS_TOOL, c.args);
        EXPECT_EQ(run.status, 2) << c.message;
        // rfind with position 0 tests whether the text starts with the prefix.
        EXPECT_EQ(run.err.rfind("yv-fingers: ", 0), 0u) << run.err;
        EXPECT_TRUE(Contains(run.err, c.message)) << c.message << "\n" << run.err;
    }
}

// A seed is decimal, or hexadecimal after 0x, as the help says: a leading
// 0 is still decimal, never octal.
TEST(FingersProgram, SeedsAreDecimalOrHexadecimalNeverOctal) {
    // An empty path means the temporary folder could not be made.
    const test::TempFolder folder("yv-fingers-seeds");
    ASSERT_FALSE(folder.path().empty());
    struct Case {
        std::string seed;
        std::string finger;
    } const cases[] = {{"010", "finger-10"}, {"08", "finger-8"}, {"0x10", "finger-16"}, {"0X1f", "finger-31"},
                       {"0", "finger-0"},    {"00", "finger-0"}, {"0x0", "finger-0"}};
    for (const Case& c : cases) {
        // Each seed writes into its own directory, so that equal fingers from different spellings
        // of zero never collide with an existing file and get refused.
        const std::string dir = folder.path() + "/" + c.seed;
        const test::ProgramRun run = test::RunProgram(YV_FINGERS_TOOL, {"impressions", c.seed, "1", dir});
        EXPECT_EQ(run.status, 0) << c.seed << ": " << run.err;
        // Standard output starts with the finger's name followed by a colon.
        EXPECT_EQ(run.out.rfind(c.finger + ": ", 0), 0u) << c.seed << ": " << run.out;
        EXPECT_TRUE(std::filesystem::exists(dir + "/" + c.finger + "-touch-0.png")) << c.seed;
    }
}

// Files that exist are refused, and nothing at all is written then;
// --force writes over them.
TEST(FingersProgram, NoFileThatExistsIsWrittenOverUnlessForced) {
    const test::TempFolder folder("yv-fingers-files");
    const std::string dir = folder.path();
    ASSERT_FALSE(dir.empty());
    // These files are not PNGs, so the checks below can tell whether they were kept or written
    // over.
    std::ofstream(dir + "/finger-7-touch-1.png") << "someone's";
    std::ofstream(dir + "/sheet.png") << "someone else's";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } const cases[] = {
        {{"impressions", "7", "3", dir}, dir + "/finger-7-touch-1.png: cannot write: the file exists (--force"},
        {{"sheet", "7", "1", "1", dir + "/sheet.png"}, dir + "/sheet.png: cannot write: the file exists (--force"},
        {{"sheet", "7", "1", "1", dir}, dir + ": cannot write: Is a directory"},
    };
    for (const Case& c : cases) {
        const test::ProgramRun run = test::RunProgram(YV_FINGERS_TOOL, c.args);
        // File errors exit with status 1, unlike argument errors, which exit with 2. A directory
        // given as the sheet file is refused with the system's message.
        EXPECT_EQ(run.status, 1) << c.message;
        EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
    }
    EXPECT_EQ(test::FileContent(dir + "/finger-7-touch-1.png"), "someone's");
    EXPECT_EQ(test::FileContent(dir + "/sheet.png"), "someone else's");
    // The refused impressions run would also have written the master picture. Its absence shows
    // that the check comes before any writing.
    EXPECT_FALSE(std::filesystem::exists(dir + "/finger-7-master.png")) << "a refused run wrote a file";

    // --force is accepted before the positional arguments for impressions and after them for
    // sheet.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"impressions", "--force", "7", "3", dir},
                                                 std::vector<std::string>{"sheet", "7", "1", "1", dir + "/sheet.png",
                                                                          "--force"}}) {
        const test::ProgramRun run = test::RunProgram(YV_FINGERS_TOOL, args);
        EXPECT_EQ(run.status, 0) << run.err;
    }
    // Bytes 1 to 3 of a PNG signature spell "PNG", so the forced runs replaced the old contents.
    EXPECT_EQ(test::FileContent(dir + "/finger-7-touch-1.png").substr(1, 3), "PNG");
    EXPECT_EQ(test::FileContent(dir + "/sheet.png").substr(1, 3), "PNG");
}

TEST(FingersProgram, CountsAreSaidInWords) {
    const test::TempFolder folder("yv-fingers-words");
    ASSERT_FALSE(folder.path().empty());
    struct Case {
        std::vector<std::string> args;
        std::string said;
    } const cases[] = {
        {{"impressions", "3", "1", folder.path()}, "finger-3: right loop, 1 impression in " + folder.path() + "\n"},
        {{"impressions", "3", "2", folder.path() + "/two"}, ", 2 impressions in "},
        {{"sheet", "3", "1", "1", folder.path() + "/one.png", "1"}, "one.png: 1 finger from seed 3, 1 touch each\n"},
        {{"sheet", "3", "2", "2", folder.path() + "/two.png", "1"}, "two.png: 2 fingers from seed 3, 2 touches each\n"},
    };
    for (const Case& c : cases) {
        const test::ProgramRun run = test::RunProgram(YV_FINGERS_TOOL, c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(Contains(run.out, c.said)) << run.out;
    }
}

// Where a label is, the sheet holds exactly its letters' pixels in white:
// each row's seed over the master, each touch's number over its tile.
TEST(FingersSheet, EveryFingerAndTouchIsLabelled) {
    // At scale 3, the labels are drawn at scale 2, as asserted below.
    tools::fingers::ContactSheetLayout layout;
    layout.first_seed = 41;
    layout.fingers = 2;
    layout.touches = 3;
    layout.scale = 3;
    const sim::RgbImage sheet = tools::fingers::MakeContactSheet(layout);
    const tools::fingers::SheetGeometry g = tools::fingers::Geometry(layout);
    ASSERT_EQ(sheet.width, g.width);
    ASSERT_EQ(sheet.height, g.height);
    ASSERT_EQ(g.label_scale, 2u);
    // The expected label is drawn in white on black at the same scale, then compared pixel by
    // pixel. Every ink pixel must be white on the sheet, and every other pixel must not be white.
    // Requiring some ink keeps an empty label from passing.
    auto expect_label = [&](long x, long y, const std::string& text) {
        const uint32_t width = sim::Canvas::TextWidth(text, g.label_scale);
        const uint32_t height = sim::Canvas::kGlyphHeight * g.label_scale;
        sim::Canvas drawn(width, height, {0, 0, 0});
        drawn.Text(0, 0, text, {255, 255, 255}, g.label_scale);
        const sim::RgbImage want = drawn.Take();
        size_t inked = 0, wrong = 0;
        for (uint32_t j = 0; j < height; ++j) {
            for (uint32_t i = 0; i < width; ++i) {
                const size_t at = (static_cast<size_t>(y + j) * sheet.width + static_cast<size_t>(x + i)) * 3;
                const bool white = sheet.pixels[at] == 255 && sheet.pixels[at + 1] == 255 && sheet.pixels[at + 2] == 255;
                // Only the red channel of the drawn label is read, since it is pure white on pure
                // black.
                const bool ink = want.pixels[(static_cast<size_t>(j) * width + i) * 3] == 255;
                inked += ink;
                wrong += white != ink;
            }
        }
        EXPECT_GT(inked, 0u) << text;
        EXPECT_EQ(wrong, 0u) << text << " at " << x << ", " << y;
    };
    EXPECT_EQ(tools::fingers::SeedLabel(41), "SEED 41");
    EXPECT_EQ(tools::fingers::TouchLabel(2), "TOUCH 2");
    for (uint32_t f = 0; f < layout.fingers; ++f) {
        // Each label sits label_band above its row or tile. The row label shows the seed, 41 + f,
        // not the row index.
        expect_label(tools::fingers::SheetGeometry::MasterLeft(), g.RowTop(f) - g.label_band,
                     "SEED " + std::to_string(41 + f));
        for (uint32_t t = 0; t < layout.touches; ++t)
            expect_label(g.TileLeft(t), g.TileTop(f) - g.label_band, "TOUCH " + std::to_string(t));
    }
}

TEST(FingersProgram, HelpSaysWhatItIsForAndExitsZero) {
    const test::ProgramRun help = test::RunProgram(YV_FINGERS_TOOL, {"--help"});
    EXPECT_EQ(help.status, 0);
    // The expected help text includes a wrapped line, with its exact indentation.
    for (const char* part : {"synthetic fingers as PNG", "impressions [--force] SEED COUNT DIR", "COUNT: 1 to 1000",
                             "SCALE: the enlargement,\n               1 to 8 (default 2)", "010 is ten"})
        EXPECT_TRUE(Contains(help.out, part)) << part;
    // No line of the help may be wider than the terminal width that the test support defines.
    EXPECT_LE(test::WidestLine(help.out), test::kTerminalColumns) << help.out;
    // With no arguments, the program prints a usage line on standard error and exits with 2, as
    // for an argument error.
    const test::ProgramRun bare = test::RunProgram(YV_FINGERS_TOOL, {});
    EXPECT_EQ(bare.status, 2);
    EXPECT_TRUE(Contains(bare.err, "usage: yv-fingers"));
}

}  // namespace
