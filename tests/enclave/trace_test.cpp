// The trace formatter: token rewriting, the gates and the 512-byte bound.
#include "enclave/trace.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"

namespace {

class TraceLines : public ::testing::Test {
protected:
    std::string LastLine() {
        const auto lines = host_.LogLines();
        return lines.empty() ? "<none>" : lines.back();
    }
    test::ScopedHost host_;
};

// 24 characters, the length passed with it below.
const char kAccept[] = "CSGXDeviceImp::SGXAccept";

TEST_F(TraceLines, FuncTokenBecomesTheCallersName) {
    // %!FUNC! is replaced by the name; the rest goes through printf formatting.
    Trace(kAccept, 24, "%!FUNC! invalid state_%d", 3);
    EXPECT_EQ(LastLine(), "CSGXDeviceImp::SGXAccept invalid state_3");
}

TEST_F(TraceLines, OtherTokensPrintOneValueInUpperCaseHex) {
    const char name[] = "CRealTekDeviceCtrlForYV982::EnableBootScan";
    Trace(name, sizeof name - 1, "%!FUNC! EnableBootScan( Enable ) = %!HRESULT!",
          static_cast<int32_t>(0x80004001u));
    EXPECT_EQ(LastLine(), std::string(name) + " EnableBootScan( Enable ) = 80004001");
    Trace(kAccept, 24, "s=%!STATUS! w=%!WHATEVER! d=%d", 0x3001u, 0xabcu, 7);
    // Without %!FUNC! the name is not printed; 0xabc comes out as ABC.
    EXPECT_EQ(LastLine(), "s=3001 w=ABC d=7");
}

TEST_F(TraceLines, NameLengthIsTakenAsGiven) {
    // 13 cuts the 24-character name right after "CSGXDeviceImp".
    Trace(kAccept, 13, "[%!FUNC!]");
    EXPECT_EQ(LastLine(), "[CSGXDeviceImp]");
}

TEST_F(TraceLines, UnclosedTokenIsCopiedAsText) {
    // The second "%" starts a "%!" with no later "!": it stays in the format,
    // where printf reads "%%" as a percent sign.
    Trace(kAccept, 24, "100%%!done %d", 5);
    EXPECT_EQ(LastLine(), "100%!done 5");
}

TEST_F(TraceLines, EmptyFormatSendsAnEmptyLine) {
    Trace(kAccept, 24, "");
    EXPECT_EQ(LastLine(), "");
}

TEST_F(TraceLines, FormatsThatDoNotFitSendAnEmptyLine) {
    // The 512-byte buffer holds the rewritten format with its NUL, then the printed line with its
    // NUL.
    const std::string fits(509, 'x');
    Trace(kAccept, 24, fits.c_str());
    EXPECT_EQ(LastLine(), "");  // 509 + NUL leaves 2 bytes: the 509-character line has no room
    Trace(kAccept, 24, std::string(255, 'y').c_str());
    EXPECT_EQ(LastLine(), std::string(255, 'y'));  // 256 + 256: exactly the buffer
    Trace(kAccept, 24, std::string(256, 'y').c_str());
    EXPECT_EQ(LastLine(), "");  // the line needs 257 of the 255 left
    // 511 characters plus NUL fill the whole buffer.
    Trace(kAccept, 24, std::string(511, 'z').c_str());
    EXPECT_EQ(LastLine(), "");
    const std::string long_name(600, 'N');
    // Once %!FUNC! expands, 600 name characters cannot fit in 512 bytes.
    Trace(long_name.c_str(), 600, "%!FUNC!");
    EXPECT_EQ(LastLine(), "");
    // The expansion, not the format, must fit.
    Trace(kAccept, 24, "%!FUNC! %s", std::string(480, 'v').c_str());
    EXPECT_EQ(LastLine(), "");
    EXPECT_EQ(host_.LogLines().size(), 6u);  // every call sent a line
}

TEST_F(TraceLines, GatedLinesFollowTheLevelAndFlagMasks) {
    // The test class sits in an anonymous namespace, which compilers spell differently, so only
    // the end of the line is compared.
    TRACE_LINE(TRACE_LEVEL_ERROR, TRACE_FLAG_SGX, "%!FUNC! gated %d", 1);
    const std::string expected = "TraceLines_GatedLinesFollowTheLevelAndFlagMasks_Test::TestBody gated 1";
    const std::string line = LastLine();
    ASSERT_GE(line.size(), expected.size());
    EXPECT_EQ(line.substr(line.size() - expected.size()), expected);
    // The masks are globals shared by all tests, so they are saved here and restored before any
    // assertion can end the test.
    const uint32_t level = g_traceLevel;
    const uint32_t flags = g_traceFlags;
    g_traceLevel = TRACE_LEVEL_INFORMATION;
    // With the level at information, this verbose line is dropped and the next one kept.
    TRACE_LINE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_SGX, "verbose");
    TRACE_LINE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_SGX, "information");
    g_traceFlags = TRACE_FLAG_DEVICE;
    // The SGX flag is no longer in the mask, so this line is dropped although its level passes.
    TRACE_LINE(TRACE_LEVEL_ERROR, TRACE_FLAG_SGX, "other flag");
    // TRACE_ALWAYS is sent with neither mask allowing its line.
    TRACE_ALWAYS("always");
    g_traceLevel = level;
    g_traceFlags = flags;
    const auto lines = host_.LogLines();
    // The gated line from the start, then "information" and "always".
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "information");
    EXPECT_EQ(lines[2], "always");
}

TEST(TraceFunctionName, KeepsClassAndMethodOnly) {
    // static_assert makes these checks run at compile time; the return type, specifiers such as
    // virtual and the parameter list are dropped.
    static_assert(TraceFunctionName("BOOL CSGXDeviceImp::SGXGetImage(u32, u32*)") ==
                      "CSGXDeviceImp::SGXGetImage",
                  "method");
    static_assert(TraceFunctionName("CImageLog::CImageLog()") == "CImageLog::CImageLog",
                  "constructor");
    static_assert(TraceFunctionName("int Trace(int)") == "Trace", "function");
    // Anonymous namespaces as gcc and clang spell them.
    static_assert(TraceFunctionName("void {anonymous}::Helper::Run(u32)") == "{anonymous}::Helper::Run", "gcc");
    // The parentheses and spaces in clang's spelling must not be taken for a parameter list or a
    // return type.
    static_assert(TraceFunctionName("virtual void (anonymous namespace)::Helper::Run(u32)") ==
                      "(anonymous namespace)::Helper::Run",
                  "clang");
    static_assert(TraceFunctionName("(anonymous namespace)::Helper::Helper()") ==
                      "(anonymous namespace)::Helper::Helper",
                  "clang constructor");
    // Even with nested anonymous namespaces and a function-pointer parameter, only the parameter
    // list after the name is cut.
    static_assert(TraceFunctionName("int (anonymous namespace)::a::(anonymous namespace)::f(int (*)(int))") ==
                      "(anonymous namespace)::a::(anonymous namespace)::f",
                  "nested");
    // Both masks start with every bit set, so by default every level and flag passes.
    EXPECT_EQ(g_traceLevel, 0xFFFFFFFFu);
    EXPECT_EQ(g_traceFlags, 0xFFFFFFFFu);
}

}  // namespace
