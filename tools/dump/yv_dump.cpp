// yv-dump: the authorised image-dump tool. It holds a dump-authorisation
// private key (from the outside half of the provisioning pair) and an RSA key
// pair of its own, answers an enclave's dump request with a signed accept
// container, and deciphers the dump records the enclave then writes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/image_file.h"
#include "tools/dump/dump_record.h"
#include "tools/dump/exchange.h"
#include "tools/dump/host_key.h"

namespace {

using dump_tool::Bytes;

constexpr uint32_t kDefaultKeyBits = 2048;

void usage() {
    std::fprintf(stderr,
                 "usage: yv-dump keygen KEYFILE [BITS]\n"
                 "       yv-dump request REQUEST\n"
                 "       yv-dump accept [--signer 1|2] REQUEST KEYFILE ACCEPT\n"
                 "       yv-dump decrypt RECORD KEYFILE IMAGE.png|IMAGE.pgm\n"
                 "keygen writes a new RSA key pair for the tool (never over an existing file;\n"
                 "  BITS: a size the enclave takes, 1408 to 4096 such as 1536, 2048, 3072, 4096);\n"
                 "request checks a request container and prints the device identifier;\n"
                 "accept answers it with an accept container for KEYFILE's public key;\n"
                 "decrypt turns an image-dump record back into the image.\n");
}

bool ReadFile(const std::string& path, Bytes* bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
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
    if (args.empty() || args.size() > 2) return usage(), 2;
    const unsigned long asked = args.size() == 2 ? std::stoul(args[1]) : kDefaultKeyBits;
    const uint32_t bits = asked > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(asked);
    dump_tool::HostKey key;
    std::string error;
    Bytes tag;
    // A key the enclave would refuse is not worth making.
    if (!dump_tool::CheckHostKeyBits(bits, &error)) return Fail(error);
    if (!key.Generate(bits, &error) || !dump_tool::KeyTag(key, &tag, &error) ||
        !key.Save(args[0], &error)) {
        return Fail(error);
    }
    return 0;
}

int CheckRequest(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage(), 2;
    dump_tool::ToolKeys keys;
    if (!Keys(&keys)) return Fail("the outside provisioning record is malformed");
    Bytes container;
    if (!ReadFile(args[0], &container)) return Fail("cannot read " + args[0]);
    dump_tool::Request request;
    std::string error;
    if (!dump_tool::ReadRequest(keys, container, &request, &error)) return Fail(error);
    std::printf("device %s\n", Hex(request.device_id).c_str());
    return 0;
}

int Accept(std::vector<std::string> args) {
    int signer = 1;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--signer" && i + 1 < args.size()) {
            signer = std::atoi(args[++i].c_str());
        } else {
            files.push_back(args[i]);
        }
    }
    if (files.size() != 3) return usage(), 2;
    dump_tool::ToolKeys keys;
    if (!Keys(&keys)) return Fail("the outside provisioning record is malformed");
    Bytes container;
    if (!ReadFile(files[0], &container)) return Fail("cannot read " + files[0]);
    dump_tool::HostKey key;
    dump_tool::Request request;
    Bytes accept;
    std::string error;
    if (!key.Load(files[1], &error) ||
        !dump_tool::ReadRequest(keys, container, &request, &error) ||
        !dump_tool::BuildAccept(keys, request, key, signer, &accept, &error)) {
        return Fail(error);
    }
    if (!WriteFile(files[2], accept)) return Fail("cannot write " + files[2]);
    return 0;
}

int Decrypt(const std::vector<std::string>& args) {
    if (args.size() != 3) return usage(), 2;
    dump_tool::ToolKeys keys;
    if (!Keys(&keys)) return Fail("the outside provisioning record is malformed");
    Bytes record;
    if (!ReadFile(args[0], &record)) return Fail("cannot read " + args[0]);
    dump_tool::HostKey key;
    dump_tool::DumpRecord dump;
    dump_tool::DumpedImage image;
    std::string error;
    if (!key.Load(args[1], &error) || !dump_tool::ReadDumpRecord(keys, key, record, &dump, &error)) {
        return Fail(error);
    }
    if (dump.type != dump_tool::kImageRecordType) {
        return Fail("record type " + std::to_string(dump.type) + " is not an image");
    }
    if (!dump_tool::ReadImagePayload(dump.payload, &image, &error)) return Fail(error);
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
        usage();
        return 2;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    try {
        if (command == "keygen") return Keygen(args);
        if (command == "request") return CheckRequest(args);
        if (command == "accept") return Accept(args);
        if (command == "decrypt") return Decrypt(args);
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    usage();
    return command == "--help" ? 0 : 2;
}
