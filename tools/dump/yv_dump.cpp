// yv-dump: the authorised image-dump tool. It holds a dump-authorisation
// private key (from the outside half of the provisioning pair) and an RSA key
// pair of its own, answers an enclave's dump request with a signed accept
// container, and deciphers the dump records the enclave then writes.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/image_file.h"
#include "tools/cli/arguments.h"
#include "tools/cli/files.h"
#include "tools/cli/run_files.h"
#include "tools/cli/standard_streams.h"
#include "tools/dump/dump_record.h"
#include "tools/dump/exchange.h"
#include "tools/dump/host_key.h"

namespace {

using dump_tool::Bytes;

// Used when keygen gets no BITS; it still passes the range test and CheckHostKeyBits like any size
// the user gives.
constexpr uint32_t kDefaultKeyBits = 2048;

constexpr char kUsage[] =
    "usage: yv-dump keygen KEYFILE [BITS]\n"
    "       yv-dump request REQUEST\n"
    "       yv-dump accept [--signer 1|2] [--force] REQUEST KEYFILE ACCEPT\n"
    "       yv-dump decrypt [--force] RECORD KEYFILE IMAGE.png|IMAGE.pgm\n";

// The fourth %u is filled from the request container's size constant, so the help text always
// matches it.
void Help() {
    std::printf(
        "%s"
        "The authorised image-dump tool: it answers an enclave's dump request with a\n"
        "signed accept container that carries the tool's RSA public key, and turns the\n"
        "encrypted image-dump records the enclave then writes back into images.\n"
        "\n"
        "  keygen    writes a new RSA key pair for the tool to KEYFILE, readable by its\n"
        "            owner only, never over an existing file. BITS: a size the enclave\n"
        "            takes, %u to %u bits of the form m << s with m at most 15, such\n"
        "            as 1536, 2048, 3072 or 4096 (default %u).\n"
        "  request   checks a request container (the %u bytes the enclave writes when a\n"
        "            dump key exchange starts) and prints the device identifier.\n"
        "  accept    answers REQUEST with an accept container for KEYFILE's public key,\n"
        "            written to ACCEPT; --signer picks dump-authorisation key 1 or 2\n"
        "            (default 1).\n"
        "  decrypt   turns an image-dump record written for KEYFILE's key back into the\n"
        "            image: PGM when IMAGE ends in .pgm, PNG otherwise. The image is\n"
        "            biometric data: it is written for its owner alone (mode 0600).\n"
        "            The record format carries no integrity check: a record altered\n"
        "            after the enclave wrote it decrypts all the same, into an altered\n"
        "            image, so this cannot show that a record was tampered with.\n"
        "\n"
        "  --force   let ACCEPT or IMAGE write over a file that exists (default: an\n"
        "            existing file is refused). An output is never one of the inputs.\n"
        "\n"
        "The dump-authorisation keys come from the outside half of the provisioning pair\n"
        "built into this program: containers and records of a device built with another\n"
        "pair are refused as made under other keys.\n",
        kUsage, dump_tool::kMinHostKeyBits, dump_tool::kMaxHostKeyBits, kDefaultKeyBits, dump_tool::kRequestSize);
}

int Misuse(const std::string& why) { return cli::Misuse("yv-dump", why); }

int Fail(const std::string& why) { return cli::Fail("yv-dump", why); }

// A command's words: its options taken out, its files in order.
struct CommandLine {
    // The words not taken as options, in the order given; each command checks their count itself.
    std::vector<std::string> files;
    bool force = false;
    // Stays 1 unless --signer is given; ReadCommandLine limits the value to 1 or 2.
    uint64_t signer = 1;
};

// Takes --force where `force_too`, --signer where `signer_too`, each once;
// false with the mistake.
bool ReadCommandLine(const std::vector<std::string>& args, bool force_too, bool signer_too, CommandLine* line,
                     std::string* error) {
    // Catches an option given twice, such as --force --force, as a mistake.
    cli::OnceEach once;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An option is recognised only where the command allows it: keygen passes false for both,
        // so --force there falls to the unknown-option branch.
        const bool force = force_too && arg == cli::kForce;
        const bool signer = signer_too && arg == "--signer";
        if ((force || signer) && !once.Take(arg, error)) return false;
        if (force) {
            line->force = true;
        } else if (signer) {
            if (i + 1 == args.size()) {
                *error = "--signer needs a value, 1 or 2";
                return false;
            }
            // The value is the next word, consumed here; a --signer with nothing after it was
            // caught just above rather than read past the end.
            if (!cli::WholeNumber("--signer", args[++i], 1, 2, &line->signer, error)) return false;
        } else if (arg.size() > 1 && arg[0] == '-' && !std::isdigit(static_cast<unsigned char>(arg[1]))) {
            // (A negative number is a value, refused where it is read.)
            *error = "unknown option '" + arg + "'";
            return false;
        } else {
            // A lone '-' and words that start with '-' and a digit, such as -5, land here as files
            // and are judged where they are used.
            line->files.push_back(arg);
        }
    }
    return true;
}

// What yv-dump reads, each no larger than the largest valid one.
const cli::FileKind kRequestFile{"a request container", dump_tool::kRequestSize};
const cli::FileKind kRecordFile{"an image-dump record", dump_tool::kMaxRecordSize};


// Loads the outside half of the provisioning settings; false when that record is malformed, which
// each command reports as a failure before it parses any input.
bool Keys(dump_tool::ToolKeys* keys) {
    if (!outside_settings_load()) return false;
    keys->settings = outside_provisioned();
    return true;
}

// What a file made under another provisioning pair's keys is, and what to do.
std::string OtherKeys(const std::string& path, const std::string& what) {
    // Used when the parser reports Refusal::kOtherKeys, so the operator learns which yv-dump build
    // can read the file rather than seeing a bare format error.
    return path + ": " + what + ", but made under other keys than this yv-dump's: the device that wrote it was "
           "built with another provisioning pair (or the file is damaged); read it with the yv-dump built with "
           "that pair";
}

// Order matters: arguments, then the BITS range, then the enclave's size rule, then the output
// path, and only then the slow key generation; Save comes last, so a failed generation or tag
// writes no key file.
int Keygen(const std::vector<std::string>& words) {
    CommandLine line;
    std::string error;
    if (!ReadCommandLine(words, false, false, &line, &error)) return Misuse(error);
    const std::vector<std::string>& args = line.files;
    if (args.empty() || args.size() > 2) return Misuse("keygen takes KEYFILE and, if you like, BITS");
    uint64_t bits = kDefaultKeyBits;
    if (args.size() == 2 &&
        !cli::WholeNumber("BITS", args[1], dump_tool::kMinHostKeyBits, dump_tool::kMaxHostKeyBits, &bits, &error)) {
        return Misuse(error);
    }
    dump_tool::HostKey key;
    Bytes tag;
    // A key the enclave would refuse is not worth making.
    if (!dump_tool::CheckHostKeyBits(static_cast<uint32_t>(bits), &error)) return Misuse("BITS: " + error);
    // Built without force, so an existing KEYFILE is refused here before any key is generated, and
    // keygen offers no --force to change that.
    cli::RunFiles files(false, "a key file is never written over");
    if (!files.Output(args[0], &error)) return Fail(error);
    if (!key.Generate(static_cast<uint32_t>(bits), &error) || !dump_tool::KeyTag(key, &tag, &error) ||
        !key.Save(args[0], &error)) {
        return Fail(error);
    }
    return 0;
}

// The request container in a file, or why the file is not one.
bool LoadRequest(const dump_tool::ToolKeys& keys, const std::string& path, dump_tool::Request* request,
                 std::string* error) {
    Bytes container;
    if (!cli::ReadInputFile(path, kRequestFile, &container, error)) return false;
    dump_tool::Refusal refusal;
    // The refusal kind chooses the message: other keys get the build advice, anything else the
    // parser's own reason plus the size a request should have.
    if (!dump_tool::ReadRequest(keys, container, request, error, &refusal)) {
        *error = refusal == dump_tool::Refusal::kOtherKeys
                     ? OtherKeys(path, "a request container")
                     : path + ": not a request container from this system's enclaves (" + *error +
                           "); expected the " + std::to_string(dump_tool::kRequestSize) +
                           "-byte request the enclave writes when a dump key exchange starts";
        return false;
    }
    return true;
}

bool LoadKey(const std::string& path, dump_tool::HostKey* key, std::string* error) {
    // Adds a hint after Load's message rather than replacing it.
    if (key->Load(path, error)) return true;
    *error += " (expected a key file that yv-dump keygen wrote)";
    return false;
}

int CheckRequest(const std::vector<std::string>& words) {
    CommandLine line;
    std::string error;
    if (!ReadCommandLine(words, false, false, &line, &error)) return Misuse(error);
    // Exactly one file; keygen and request accept no options, so any option word is refused as
    // unknown.
    if (line.files.size() != 1) return Misuse("request takes one file, REQUEST");
    const std::string& path = line.files[0];
    dump_tool::ToolKeys keys;
    if (!Keys(&keys)) return Fail("the outside provisioning record is malformed");
    dump_tool::Request request;
    cli::RunFiles files;
    if (!files.Input(path, &error) || !LoadRequest(keys, path, &request, &error)) return Fail(error);
    // The device identifier prints as lower-case hexadecimal, two digits a byte.
    std::printf("device %s\n", dump_tool::Hex(request.device_id).c_str());
    return 0;
}

int Accept(const std::vector<std::string>& args) {
    CommandLine line;
    std::string error;
    // accept is the only command that takes both --force and --signer.
    if (!ReadCommandLine(args, true, true, &line, &error)) return Misuse(error);
    if (line.files.size() != 3) {
        return Misuse("accept takes three files, REQUEST KEYFILE ACCEPT, not " + std::to_string(line.files.size()));
    }
    const std::string& request_path = line.files[0];
    const std::string& key_path = line.files[1];
    const std::string& accept_path = line.files[2];
    // line.force decides whether ACCEPT may replace an existing file; all three paths are checked
    // before anything is read.
    cli::RunFiles files(line.force);
    if (!files.Input(request_path, &error) || !files.Input(key_path, &error) || !files.Output(accept_path, &error)) {
        return Fail(error);
    }
    dump_tool::ToolKeys keys;
    if (!Keys(&keys)) return Fail("the outside provisioning record is malformed");
    dump_tool::HostKey key;
    dump_tool::Request request;
    Bytes accept;
    // The first failing step's message is reported; Write is reached only after the request
    // parses, the key loads and the container is built.
    if (!LoadRequest(keys, request_path, &request, &error) || !LoadKey(key_path, &key, &error) ||
        !dump_tool::BuildAccept(keys, request, key, static_cast<int>(line.signer), &accept, &error) ||
        !files.Write(accept_path, accept, false, &error)) {
        return Fail(error);
    }
    return 0;
}

int Decrypt(const std::vector<std::string>& args) {
    CommandLine line;
    std::string error;
    // decrypt takes --force but not --signer.
    if (!ReadCommandLine(args, true, false, &line, &error)) return Misuse(error);
    if (line.files.size() != 3) {
        return Misuse("decrypt takes three files, RECORD KEYFILE IMAGE, not " + std::to_string(line.files.size()));
    }
    const std::string& record_path = line.files[0];
    const std::string& key_path = line.files[1];
    const std::string& out = line.files[2];
    cli::RunFiles files(line.force);
    if (!files.Input(record_path, &error) || !files.Input(key_path, &error) || !files.Output(out, &error)) {
        return Fail(error);
    }
    dump_tool::ToolKeys keys;
    if (!Keys(&keys)) return Fail("the outside provisioning record is malformed");
    Bytes record;
    dump_tool::HostKey key;
    dump_tool::DumpRecord dump;
    dump_tool::DumpedImage image;
    // The record is read under the record-size cap, and the key file is loaded before the record
    // is parsed, since ReadDumpRecord needs the private key.
    if (!cli::ReadInputFile(record_path, kRecordFile, &record, &error) || !LoadKey(key_path, &key, &error)) {
        return Fail(error);
    }
    dump_tool::Refusal refusal;
    if (!dump_tool::ReadDumpRecord(keys, key, record, &dump, &error, &refusal)) {
        if (refusal == dump_tool::Refusal::kOtherKeys) return Fail(OtherKeys(record_path, "an image-dump record"));
        return Fail(record_path + ": not an image-dump record for the key in " + key_path + " (" + error +
                    "); expected a record the enclave wrote after an exchange that this key's accept answered");
    }
    // A record that deciphers but carries another type is refused with both type numbers instead
    // of being decoded as pixels.
    if (dump.type != dump_tool::kImageRecordType) {
        return Fail(record_path + ": record type " + std::to_string(dump.type) + " is not an image (" +
                    std::to_string(dump_tool::kImageRecordType) + ")");
    }
    // The payload's width, height and pixels are copied into the simulator's image type that the
    // encoders take.
    if (!dump_tool::ReadImagePayload(dump.payload, &image, &error)) return Fail(record_path + ": " + error);
    sim::GrayImage gray;
    gray.width = image.width;
    gray.height = image.height;
    gray.pixels = image.pixels;
    // The suffix test is case-sensitive and needs at least four characters: 'scan.pgm' gives PGM,
    // while 'scan.PGM' or a bare 'pgm' gives PNG.
    const bool pgm = out.size() >= 4 && out.compare(out.size() - 4, 4, ".pgm") == 0;
    Bytes bytes;
    if (!(pgm ? sim::EncodePgm(gray, &bytes, &error) : sim::EncodePng(gray, &bytes, &error))) {
        return Fail(out + ": " + error);
    }
    // A fingerprint image is biometric data: for its owner's eyes only.
    if (!files.Write(out, bytes, true, &error)) return Fail(error);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    cli::GuardStandardStreams("yv-dump");
    // No command at all: the usage goes to standard error and the exit status is 2.
    if (argc < 2) {
        std::fprintf(stderr, "%s(yv-dump --help says more)\n", kUsage);
        return 2;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    // Help is answered before the try block and ignores any further words.
    if (cli::IsHelp(command)) {
        Help();
        return 0;
    }
    // Exceptions from the crypto helpers' Check end up here as a failure message rather than
    // ending the program uncaught.
    try {
        if (command == "keygen") return Keygen(args);
        if (command == "request") return CheckRequest(args);
        if (command == "accept") return Accept(args);
        if (command == "decrypt") return Decrypt(args);
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    // Reached only when none of the four commands matched.
    return Misuse("unknown command '" + command + "'");
}
