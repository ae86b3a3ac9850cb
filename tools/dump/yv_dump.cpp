// yv-dump: the authorised image-dump tool. It holds a dump-authorisation
// private key (from the outside half of the provisioning pair) and an RSA key
// pair of its own, answers an enclave's dump request with a signed accept
// container, and deciphers the dump records the enclave then writes.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/image_file.h"
#include "tools/cli/arguments.h"
#include "tools/dump/dump_record.h"
#include "tools/dump/exchange.h"
#include "tools/dump/host_key.h"

namespace {

using dump_tool::Bytes;

constexpr uint32_t kDefaultKeyBits = 2048;

constexpr char kUsage[] =
    "usage: yv-dump keygen KEYFILE [BITS]\n"
    "       yv-dump request REQUEST\n"
    "       yv-dump accept [--signer 1|2] REQUEST KEYFILE ACCEPT\n"
    "       yv-dump decrypt RECORD KEYFILE IMAGE.png|IMAGE.pgm\n";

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
        "            image: PGM when IMAGE ends in .pgm, PNG otherwise.\n"
        "The dump-authorisation keys come from the outside half of the provisioning pair\n"
        "built into this program.\n",
        kUsage, dump_tool::kMinHostKeyBits, dump_tool::kMaxHostKeyBits, kDefaultKeyBits, dump_tool::kRequestSize);
}

// A wrong command line: what is wrong, and where the usage is.
int Misuse(const std::string& why) {
    std::fprintf(stderr, "yv-dump: %s (yv-dump --help shows the usage)\n", why.c_str());
    return 2;
}

bool ReadFile(const std::string& path, Bytes* bytes, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

std::string Hex(const Bytes& bytes) {
    std::string text;
    char digits[3];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

int Fail(const std::string& why) {
    std::fprintf(stderr, "yv-dump: %s\n", why.c_str());
    return 1;
}

bool Keys(dump_tool::ToolKeys* keys) {
    if (!outside_settings_load()) return false;
    keys->settings = outside_provisioned();
    return true;
}

int Keygen(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) return Misuse("keygen takes KEYFILE and, if you like, BITS");
    uint64_t bits = kDefaultKeyBits;
    std::string error;
    if (args.size() == 2 &&
        !cli::WholeNumber("BITS", args[1], dump_tool::kMinHostKeyBits, dump_tool::kMaxHostKeyBits, &bits, &error)) {
        return Misuse(error);
    }
    dump_tool::HostKey key;
    Bytes tag;
    // A key the enclave would refuse is not worth making.
    if (!dump_tool::CheckHostKeyBits(static_cast<uint32_t>(bits), &error)) return Misuse("BITS: " + error);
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
    if (!ReadFile(path, &container, error)) return false;
    if (!dump_tool::ReadRequest(keys, container, request, error)) {
        *error = path + ": not a request container from this system's enclaves (" + *error + "); expected the " +
                 std::to_string(dump_tool::kRequestSize) + "-byte request the enclave writes when a dump key "
                 "exchange starts";
        return false;
    }
    return true;
}

bool LoadKey(const std::string& path, dump_tool::HostKey* key, std::string* error) {
    if (key->Load(path, error)) return true;
    *error += " (expected a key file that yv-dump keygen wrote)";
    return false;
}

int CheckRequest(const std::vector<std::string>& args) {
    if (args.size() != 1) return Misuse("request takes one file, REQUEST");
    dump_tool::ToolKeys keys;
    if (!Keys(&keys)) return Fail("the outside provisioning record is malformed");
    dump_tool::Request request;
    std::string error;
    if (!LoadRequest(keys, args[0], &request, &error)) return Fail(error);
    std::printf("device %s\n", Hex(request.device_id).c_str());
    return 0;
}

int Accept(std::vector<std::string> args) {
    uint64_t signer = 1;
    std::vector<std::string> files;
    std::string error;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--signer") {
            if (i + 1 == args.size()) return Misuse("--signer needs a value, 1 or 2");
            if (!cli::WholeNumber("--signer", args[++i], 1, 2, &signer, &error)) return Misuse(error);
        } else {
            files.push_back(args[i]);
        }
    }
    if (files.size() != 3) {
        return Misuse("accept takes three files, REQUEST KEYFILE ACCEPT, not " + std::to_string(files.size()));
    }
    dump_tool::ToolKeys keys;
    if (!Keys(&keys)) return Fail("the outside provisioning record is malformed");
    dump_tool::HostKey key;
    dump_tool::Request request;
    Bytes accept;
    if (!LoadRequest(keys, files[0], &request, &error) || !LoadKey(files[1], &key, &error) ||
        !dump_tool::BuildAccept(keys, request, key, static_cast<int>(signer), &accept, &error)) {
        return Fail(error);
    }
    if (!WriteFile(files[2], accept)) return Fail("cannot write " + files[2] + ": " + std::strerror(errno));
    return 0;
}

int Decrypt(const std::vector<std::string>& args) {
    if (args.size() != 3) {
        return Misuse("decrypt takes three files, RECORD KEYFILE IMAGE, not " + std::to_string(args.size()));
    }
    dump_tool::ToolKeys keys;
    if (!Keys(&keys)) return Fail("the outside provisioning record is malformed");
    Bytes record;
    dump_tool::HostKey key;
    dump_tool::DumpRecord dump;
    dump_tool::DumpedImage image;
    std::string error;
    if (!ReadFile(args[0], &record, &error) || !LoadKey(args[1], &key, &error)) return Fail(error);
    if (!dump_tool::ReadDumpRecord(keys, key, record, &dump, &error)) {
        return Fail(args[0] + ": not an image-dump record for the key in " + args[1] + " (" + error +
                    "); expected a record the enclave wrote after an exchange that this key's accept answered");
    }
    if (dump.type != dump_tool::kImageRecordType) {
        return Fail(args[0] + ": record type " + std::to_string(dump.type) + " is not an image (" +
                    std::to_string(dump_tool::kImageRecordType) + ")");
    }
    if (!dump_tool::ReadImagePayload(dump.payload, &image, &error)) return Fail(args[0] + ": " + error);
    sim::GrayImage gray;
    gray.width = image.width;
    gray.height = image.height;
    gray.pixels = image.pixels;
    const std::string& out = args[2];
    const bool pgm = out.size() >= 4 && out.compare(out.size() - 4, 4, ".pgm") == 0;
    if (!(pgm ? sim::WritePgm(out, gray, &error) : sim::WriteGrayPng(out, gray, &error))) {
        return Fail(error);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "%s(yv-dump --help says more)\n", kUsage);
        return 2;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (cli::IsHelp(command)) {
        Help();
        return 0;
    }
    try {
        if (command == "keygen") return Keygen(args);
        if (command == "request") return CheckRequest(args);
        if (command == "accept") return Accept(args);
        if (command == "decrypt") return Decrypt(args);
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    return Misuse("unknown command '" + command + "'");
}
