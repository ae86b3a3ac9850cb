// yv-dump as a person runs it: a wrong argument or a wrong file is named,
// with what was expected, and the right files go through.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "security/key_exchange.h"
#include "tests/security/exchange_test_support.h"
#include "tests/support/run_program.h"

namespace {

using test::Contains;

class DumpToolProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
        std::string error;
        ASSERT_TRUE(test::HostKey2048().Save(Path("tool.key"), &error)) << error;
        uint8_t* container = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(CreateRequest(&container, &size, nullptr), 0u);
        request_.assign(container, container + size);
        std::free(container);
        Write("request.bin", request_);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    void Write(const std::string& name, const test::Bytes& bytes) {
        std::ofstream out(Path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static test::ProgramRun Run(const std::vector<std::string>& args) { return test::RunProgram(YV_DUMP_TOOL, args); }

    const test::TempFolder folder_{"yv-dump-program"};
    const std::string dir_ = folder_.path();
    test::Bytes request_;
};

TEST_F(DumpToolProgram, BadArgumentsAreNamedWithWhatTheyTake) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"keygen", Path("new.key"), "abc"}, "BITS: 'abc' is not a whole number from 1408 to 4096"},
        {{"keygen", Path("new.key"), "-2048"}, "BITS: '-2048' is not a whole number from 1408 to 4096"},
        {{"keygen", Path("new.key"), "1407"}, "from 1408 to 4096"},
        {{"keygen", Path("new.key"), "4097"}, "from 1408 to 4096"},
        {{"keygen", Path("new.key"), "1500"}, "does not take an RSA key of 1500 bits"},
        {{"keygen"}, "keygen takes KEYFILE"},
        {{"request"}, "request takes one file, REQUEST"},
        {{"accept", "--signer", "3", Path("request.bin"), Path("tool.key"), Path("accept.bin")},
         "--signer: '3' is not a whole number from 1 to 2"},
        {{"accept", "--signer", "x", Path("request.bin"), Path("tool.key"), Path("accept.bin")}, "--signer: 'x'"},
        {{"accept", Path("request.bin"), Path("tool.key"), Path("accept.bin"), "--signer"}, "--signer needs a value"},
        {{"accept", Path("request.bin"), Path("tool.key")}, "accept takes three files, REQUEST KEYFILE ACCEPT, not 2"},
        {{"decrypt", Path("request.bin")}, "decrypt takes three files"},
        {{"unpack"}, "unknown command 'unpack'"},
    };
    for (const Case& c : cases) {
        const test::ProgramRun run = Run(c.args);
        EXPECT_EQ(run.status, 2) << c.args.back();
        EXPECT_EQ(run.err.rfind("yv-dump: ", 0), 0u) << run.err;
        EXPECT_TRUE(Contains(run.err, c.message)) << c.args.back() << ": " << run.err;
    }
    std::ifstream made(Path("new.key"));
    EXPECT_FALSE(made.good()) << "a refused keygen wrote a key";
}

TEST_F(DumpToolProgram, AWrongFileIsNamedWithWhatWasExpected) {
    test::Bytes short_request(request_.begin(), request_.end() - 1);
    Write("short.bin", short_request);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {{"request", Path("tool.key")},
         {Path("tool.key") + ": not a request container", "expected the 924-byte request"}},
        {{"request", Path("short.bin")},
         {Path("short.bin") + ": not a request container",
          "its first word gives a length of 924 bytes, the file holds 923"}},
        {{"request", Path("missing.bin")}, {"cannot read " + Path("missing.bin") + ": No such file or directory"}},
        {{"accept", Path("request.bin"), Path("request.bin"), Path("accept.bin")},
         {Path("request.bin") + ": line 1 is not a name and a hexadecimal number",
          "expected a key file that yv-dump keygen wrote"}},
        {{"decrypt", Path("request.bin"), Path("tool.key"), Path("image.png")},
         {Path("request.bin") + ": not an image-dump record for the key in " + Path("tool.key"),
          "not an IMDR record"}},
        {{"keygen", Path("tool.key")}, {"cannot create " + Path("tool.key") + ": File exists"}},
    };
    for (const Case& c : cases) {
        const test::ProgramRun run = Run(c.args);
        EXPECT_EQ(run.status, 1) << c.args[1];
        for (const std::string& part : c.parts) EXPECT_TRUE(Contains(run.err, part)) << part << "\n" << run.err;
    }
}

TEST_F(DumpToolProgram, TheRightFilesGoThroughAndHelpExitsZero) {
    const test::ProgramRun request = Run({"request", Path("request.bin")});
    EXPECT_EQ(request.status, 0) << request.err;
    EXPECT_TRUE(Contains(request.out, "device ")) << request.out;
    const test::ProgramRun accept = Run({"accept", "--signer", "2", Path("request.bin"), Path("tool.key"), Path("accept.bin")});
    EXPECT_EQ(accept.status, 0) << accept.err;
    std::ifstream written(Path("accept.bin"), std::ios::binary | std::ios::ate);
    EXPECT_GT(static_cast<long>(written.tellg()), 0);

    const test::ProgramRun help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* part : {"keygen KEYFILE [BITS]", "(default 2048)", "accept [--signer 1|2]", "(default 1)",
                             "decrypt RECORD KEYFILE"})
        EXPECT_TRUE(Contains(help.out, part)) << part;
}

}  // namespace
