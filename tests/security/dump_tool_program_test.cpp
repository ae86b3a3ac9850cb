// yv-dump as a person runs it: a wrong argument or a wrong file is named,
// with what was expected, no output is ever one of the inputs or a file
// that exists (unless --force), and the right files go through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "security/key_exchange.h"
#include "sim/image_file.h"
#include "tests/security/exchange_test_support.h"
#include "tests/support/run_program.h"
#include "tools/cli/run_files.h"
#include "tools/dump/tool_crypto.h"

namespace {

using test::Contains;

// 70 × 57 is 3990 pixels, and the width is also the row length SomeImage divides by, so its
// pattern shifts by one on each row.
constexpr uint32_t kWidth = 70;
constexpr uint32_t kHeight = 57;
// The request bytes after these first 12 are what the test re-enciphers to imitate another
// provisioning; the clear words stay, so the file still reads as a request container.
constexpr size_t kClearHead = 12;          // a container's clear words
// Bytes 32 to 63 of a record are two 16-byte CBC blocks holding the header that the test
// re-enciphers under a key of its own.
constexpr size_t kRecordHeaderAt = 32;     // a record's enciphered header
constexpr size_t kRecordHeaderSize = 32;

// Pixel i is (i * 5 + i / 70) cut to a byte: for example, i = 71 gives 355 + 1 = 356, which is
// stored as 100. Because the image is computed, the expected image can be rebuilt after a decrypt.
test::Bytes SomeImage() {
    test::Bytes pixels(kWidth * kHeight);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 5 + i / 70);
    return pixels;
}

// Each test starts in its own temporary folder holding tool.key (the 2048-bit host key),
// request.bin (a container from CreateRequest) and record.dump (an image record for that key).
class DumpToolProgram : public ::testing::Test {
protected:
    // Any failed ASSERT here stops the test before its body runs. The request buffer is copied
    // into request_ and then released with std::free.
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
        record_ = test::ImageRecordFor2048(SomeImage(), kWidth, kHeight);
        Write("record.dump", record_);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // std::ofstream's default mode truncates any file of that name; write failures are not
    // reported.
    void Write(const std::string& name, const test::Bytes& bytes) {
        std::ofstream out(Path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Starts the program named by YV_DUMP_TOOL with these arguments and returns its exit status
    // together with its standard output and standard error.
    static test::ProgramRun Run(const std::vector<std::string>& args) { return test::RunProgram(YV_DUMP_TOOL, args); }
    // Keeps only the permission bits, e.g. 0600. Gives ~0u when stat fails, which no expected mode
    // equals, so a missing file fails the check.
    static unsigned Mode(const std::string& path) {
        struct stat s;
        return stat(path.c_str(), &s) == 0 ? s.st_mode & 0777 : ~0u;
    }

    // Declared before dir_ so that the folder is constructed when dir_ is initialized from its
    // path; swapping the two members would read folder_ before it exists.
    const test::TempFolder folder_{"yv-dump-program"};
    const std::string dir_ = folder_.path();
    test::Bytes request_;
    test::Bytes record_;
};

// Exit status 2 marks argument errors, apart from the status 1 of file errors. Each message starts
// with 'yv-dump: ' and says what range or shape the argument must have.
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
        {{"keygen", Path("new.key"), "0x800"}, "BITS: '0x800' is not a whole number from 1408 to 4096"},
        {{"keygen"}, "keygen takes KEYFILE"},
        {{"keygen", "--force", Path("new.key")}, "unknown option '--force'"},
        {{"request"}, "request takes one file, REQUEST"},
        {{"request", "--force", Path("request.bin")}, "unknown option '--force'"},
        {{"accept", "--signer", "3", Path("request.bin"), Path("tool.key"), Path("accept.bin")},
         "--signer: '3' is not a whole number from 1 to 2"},
        {{"accept", "--signer", "x", Path("request.bin"), Path("tool.key"), Path("accept.bin")}, "--signer: 'x'"},
        {{"accept", Path("request.bin"), Path("tool.key"), Path("accept.bin"), "--signer"}, "--signer needs a value"},
        {{"accept", Path("request.bin"), Path("tool.key")}, "accept takes three files, REQUEST KEYFILE ACCEPT, not 2"},
        {{"decrypt", Path("request.bin")}, "decrypt takes three files"},
        {{"decrypt", "--signer", "1", Path("record.dump"), Path("tool.key"), Path("new.png")},
         "unknown option '--signer'"},
        {{"unpack"}, "unknown command 'unpack'"},
    };
    for (const Case& c : cases) {
        const test::ProgramRun run = Run(c.args);
        EXPECT_EQ(run.status, 2) << c.args.back();
        // rfind from position 0 can only match at the start, so this checks for a prefix.
        EXPECT_EQ(run.err.rfind("yv-dump: ", 0), 0u) << run.err;
        EXPECT_TRUE(Contains(run.err, c.message)) << c.args.back() << ": " << run.err;
    }
    // Expects '(none)' for both outputs: a keygen or decrypt refused for its arguments leaves
    // neither new.key nor new.png behind.
    for (const char* name : {"new.key", "new.png"}) EXPECT_EQ(test::FileContent(Path(name)), "(none)") << name;
}

TEST_F(DumpToolProgram, AWrongFileIsNamedWithTheReason) {
    // Drops only the last byte, so the first word still gives 924 bytes while the file holds 923,
    // and the message must state both numbers.
    test::Bytes short_request(request_.begin(), request_.end() - 1);
    Write("short.bin", short_request);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {{"request", Path("tool.key")},
         {Path("tool.key") + ": cannot read: it is larger than a request container can be (more than 924 bytes)"}},
        {{"request", Path("short.bin")},
         {Path("short.bin") + ": not a request container",
          "its first word gives a length of 924 bytes, the file holds 923"}},
        {{"request", Path("missing.bin")}, {Path("missing.bin") + ": cannot read: No such file or directory"}},
        {{"request", dir_}, {dir_ + ": cannot read: Is a directory"}},
        {{"accept", Path("request.bin"), Path("request.bin"), Path("accept.bin")},
         {Path("request.bin") + ": line 1 is not a name and a hexadecimal number",
          "expected a key file that yv-dump keygen wrote"}},
        {{"accept", Path("request.bin"), dir_, Path("accept.bin")}, {dir_ + ": cannot read: Is a directory"}},
        {{"decrypt", Path("request.bin"), Path("tool.key"), Path("image.png")},
         {Path("request.bin") + ": not an image-dump record for the key in " + Path("tool.key"),
          "not an IMDR record"}},
        {{"decrypt", dir_, Path("tool.key"), Path("image.png")}, {dir_ + ": cannot read: Is a directory"}},
        {{"decrypt", Path("record.dump"), Path("tool.key"), dir_},
         {dir_ + ": cannot write: Is a directory"}},
        {{"decrypt", Path("record.dump"), Path("tool.key"), Path("no/such/folder.png")},
         {Path("no/such/folder.png") + ": cannot write: No such file or directory"}},
        {{"keygen", Path("tool.key")},
         {Path("tool.key") + ": cannot write: the file exists (a key file is never written over)"}},
        {{"keygen", dir_}, {dir_ + ": cannot write: Is a directory"}},
    };
    // c.args[1] is the first file named, and it labels a failing case.
    for (const Case& c : cases) {
        const test::ProgramRun run = Run(c.args);
        EXPECT_EQ(run.status, 1) << c.args[1];
        for (const std::string& part : c.parts) EXPECT_TRUE(Contains(run.err, part)) << part << "\n" << run.err;
    }
}

// Files of a device built with another provisioning pair: the enciphered
// parts were made under other keys, which is what the tool says.
TEST_F(DumpToolProgram, FilesOfAnotherProvisioningAreSaidToBeUnderOtherKeys) {
    // Runs everything after the clear words through CtrWithMaterial with a 32-byte fill. The
    // container keeps its clear head, but its enciphered part no longer opens under the tool's
    // keys.
    test::Bytes other_request = request_;
    dump_tool::CtrWithMaterial(test::Bytes(32, 0x5A), other_request.data() + kClearHead,
                               other_request.size() - kClearHead);
    Write("other-request.bin", other_request);
    test::Bytes other_record = record_;
    const outside_settings& keys = test::ToolKeys().settings;
    uint8_t* header = other_record.data() + kRecordHeaderAt;
    // The header is deciphered with the tool's header key and fixed IV, then enciphered again
    // under other_key with the same IV. It stays well formed, but under a key this yv-dump does
    // not hold.
    dump_tool::CbcDecrypt(keys.dump_header_key, sizeof keys.dump_header_key, keys.dump_fixed_iv, header,
                          kRecordHeaderSize);
    const uint8_t other_key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    dump_tool::CbcEncrypt(other_key, sizeof other_key, keys.dump_fixed_iv, header, kRecordHeaderSize);
    Write("other.dump", other_record);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"request", Path("other-request.bin")}, Path("other-request.bin") + ": a request container, but made under "
                                                                              "other keys than this yv-dump's"},
        {{"accept", Path("other-request.bin"), Path("tool.key"), Path("accept.bin")},
         Path("other-request.bin") + ": a request container, but made under other keys"},
        {{"decrypt", Path("other.dump"), Path("tool.key"), Path("image.png")},
         Path("other.dump") + ": an image-dump record, but made under other keys than this yv-dump's"},
    };
    // Each case must exit with status 1, name the file and its kind, and point to another
    // provisioning pair as the cause.
    for (const Case& c : cases) {
        const test::ProgramRun run = Run(c.args);
        EXPECT_EQ(run.status, 1) << c.args[1];
        EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
        EXPECT_TRUE(Contains(run.err, "another provisioning pair")) << run.err;
    }
}

// An output that is an input, however it is named, or a file that exists:
// refused before anything is written, and the file is left as it was.
TEST_F(DumpToolProgram, NoOutputIsAnInputOrAFileThatExists) {
    Write("other.png", {1, 2, 3});
    // A symbolic link, a hard link and a link to the folder itself give tool.key and record.dump
    // second names; the tool must see through each of them, with or without --force.
    ASSERT_EQ(symlink(Path("tool.key").c_str(), Path("key-link.png").c_str()), 0);
    ASSERT_EQ(link(Path("tool.key").c_str(), Path("key-hard-link.png").c_str()), 0);
    ASSERT_EQ(symlink(dir_.c_str(), Path("alias").c_str()), 0);
    // Each refusal of an input carries this prefix, followed by the input's own path rather than
    // the name given for the output.
    const std::string input = "it is the input ";
    struct Case {
        std::vector<std::string> args;
        std::string kept;  // the file that must stay as it was
        std::string message;
    };
    const Case cases[] = {
        {{"decrypt", Path("record.dump"), Path("tool.key"), Path("tool.key")}, "tool.key", input + Path("tool.key")},
        {{"decrypt", Path("record.dump"), Path("tool.key"), Path("record.dump")}, "record.dump",
         input + Path("record.dump")},
        {{"decrypt", "--force", Path("record.dump"), Path("tool.key"), Path("tool.key")}, "tool.key",
         input + Path("tool.key")},
        {{"decrypt", "--force", Path("record.dump"), Path("tool.key"), Path("key-link.png")}, "tool.key",
         input + Path("tool.key")},
        {{"decrypt", "--force", Path("record.dump"), Path("tool.key"), Path("key-hard-link.png")}, "tool.key",
         input + Path("tool.key")},
        {{"decrypt", "--force", Path("record.dump"), Path("tool.key"), Path("alias/record.dump")}, "record.dump",
         input + Path("record.dump")},
        {{"accept", Path("request.bin"), Path("tool.key"), Path("request.bin")}, "request.bin",
         input + Path("request.bin")},
        {{"accept", "--force", Path("request.bin"), Path("tool.key"), Path("alias/tool.key")}, "tool.key",
         input + Path("tool.key")},
        {{"decrypt", Path("record.dump"), Path("tool.key"), Path("other.png")}, "other.png",
         Path("other.png") + ": cannot write: the file exists (--force writes over it)"},
        {{"accept", Path("request.bin"), Path("tool.key"), Path("other.png")}, "other.png",
         Path("other.png") + ": cannot write: the file exists (--force writes over it)"},
    };
    // The kept file is read before the run and compared after it, so a refusal that truncated or
    // partly wrote the file still fails the test.
    for (const Case& c : cases) {
        const std::string before = test::FileContent(Path(c.kept));
        const test::ProgramRun run = Run(c.args);
        EXPECT_EQ(run.status, 1) << c.args.back();
        EXPECT_TRUE(Contains(run.err, c.message)) << c.message << "\n" << run.err;
        EXPECT_EQ(test::FileContent(Path(c.kept)), before) << c.args.back() << " changed " << c.kept;
    }
}

// The guard under yv-dump's outputs holds at the write too: a name that
// comes to lead to an input, or to an output written already, after the
// check is refused then, and the file is left as it was.
TEST_F(DumpToolProgram, AWriteNeverReachesAnInputThroughANameChangedAfterTheCheck) {
    // The input and the outputs are registered while second.png and third.png do not yet exist.
    // The links made afterwards test the check that is done again at each Write.
    cli::RunFiles files(true);
    std::string error;
    ASSERT_TRUE(files.Input(Path("tool.key"), &error)) << error;
    for (const char* name : {"first.png", "second.png", "third.png"}) ASSERT_TRUE(files.Output(Path(name), &error));
    // first.png must exist as a written output so that third.png, linked to it afterwards, leads
    // to an output that has already been written.
    ASSERT_TRUE(files.Write(Path("first.png"), {1, 2, 3}, false, &error)) << error;
    ASSERT_EQ(symlink(Path("tool.key").c_str(), Path("second.png").c_str()), 0);
    ASSERT_EQ(symlink(Path("first.png").c_str(), Path("third.png").c_str()), 0);
    const std::string key = test::FileContent(Path("tool.key"));
    EXPECT_FALSE(files.Write(Path("second.png"), {4}, false, &error));
    EXPECT_EQ(error, Path("second.png") + ": cannot write: it is the input " + Path("tool.key") +
                         " (an output never replaces an input)");
    EXPECT_FALSE(files.Write(Path("third.png"), {5}, false, &error));
    EXPECT_EQ(error, Path("third.png") + ": cannot write: it is " + Path("first.png") +
                         ", another output of this command");
    EXPECT_EQ(test::FileContent(Path("tool.key")), key);
    // The first output still holds the three bytes written earlier; the refused write through
    // third.png did not touch it.
    EXPECT_EQ(test::FileContent(Path("first.png")), std::string("\1\2\3"));
}

TEST_F(DumpToolProgram, TheRightFilesGoThroughAndHelpExitsZero) {
    // request prints what it read from the container, including a 'device ' line, and exits with
    // status 0.
    const test::ProgramRun request = Run({"request", Path("request.bin")});
    EXPECT_EQ(request.status, 0) << request.err;
    EXPECT_TRUE(Contains(request.out, "device ")) << request.out;
    const test::ProgramRun accept = Run({"accept", "--signer", "2", Path("request.bin"), Path("tool.key"), Path("accept.bin")});
    EXPECT_EQ(accept.status, 0) << accept.err;
    // Opening at the end (ios::ate) makes tellg give the file's size. If accept.bin is missing,
    // the stream fails and tellg gives -1, which also fails the check.
    std::ifstream written(Path("accept.bin"), std::ios::binary | std::ios::ate);
    EXPECT_GT(static_cast<long>(written.tellg()), 0);

    // The image, for its owner alone; --force writes over a file that
    // exists, and closes it to others too.
    Write("image.pgm", {1, 2, 3});
    // image.pgm starts at 0644, readable by others, so the --force run must both replace its
    // content and narrow its mode.
    ASSERT_EQ(chmod(Path("image.pgm").c_str(), 0644), 0);
    // The first run writes a new image.png and the second writes over the existing image.pgm. Both
    // must read back to the same width and pixels, with mode 0600.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"decrypt", Path("record.dump"), Path("tool.key"), Path("image.png")},
          std::vector<std::string>{"decrypt", "--force", Path("record.dump"), Path("tool.key"), Path("image.pgm")}}) {
        const test::ProgramRun decrypt = Run(args);
        ASSERT_EQ(decrypt.status, 0) << decrypt.err;
        sim::GrayImage image;
        std::string error;
        ASSERT_TRUE(sim::ReadGrayImage(args.back(), &image, &error)) << error;
        EXPECT_EQ(image.width, kWidth);
        EXPECT_EQ(image.pixels, SomeImage()) << args.back();
        EXPECT_EQ(Mode(args.back()), 0600u) << args.back();
    }

    // --help exits with status 0 and shows each command's arguments and defaults. No line may be
    // wider than the terminal width the tests assume.
    const test::ProgramRun help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* part : {"keygen KEYFILE [BITS]", "(default 2048)", "accept [--signer 1|2]", "(default 1)",
                             "decrypt [--force] RECORD KEYFILE", "(mode 0600)", "cannot show that a record was tampered",
                             "--force   let ACCEPT or IMAGE write over a file that exists"})
        EXPECT_TRUE(Contains(help.out, part)) << part;
    EXPECT_LE(test::WidestLine(help.out), test::kTerminalColumns) << help.out;
}

}  // namespace
