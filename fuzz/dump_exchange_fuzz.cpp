// The dump-authorisation exchange from the host's side: "\e:DUMP:CHECK:"
// values of any length and content, accept containers of any bytes, and
// accept containers that the authorised tool's code enciphers and signs
// around the input's sections (what a holder of the signing key, or a host
// flipping bits of the counter-mode ciphertext, can bring), with the
// payload enciphered for the enclave's key of the exchange. Once a key is
// taken, an image dump is wrapped for it.
//
// Input: the mode, then
//   check:      the flags value (u32) and the whole "\e:DUMP:CHECK:" value;
//   raw accept: the container's bytes, handed over as command 2;
//   signed:     the signer (1 or 2), the layout version, which sections are
//               the real ones (wrapped key, tool key), the sections as
//               chunks (the payload in the clear), and (offset, xor) edits
//               of the clear container before it is enciphered;
//   container:  the bytes for the generic container reader, with callbacks
//               that decipher nothing and take any signature.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "security/image_log.h"
#include "security/key_exchange.h"
#include "security/secure_container.h"

namespace {

using fuzz::Bytes;

enum Mode : uint8_t { kCheck, kRawAccept, kSigned, kContainer, kModes };

constexpr uint32_t kMaxContentSections = 7;
constexpr uint32_t kMaxEdits = 6;

/* The tool's P-256 key of the exchange and the payload key it agrees with
 * the enclave's key of the material's request. */
struct ToolSide {
    dump_tool::EcKeyPair pair = dump_tool::GenerateEcKeyPair();
    Bytes payload_key;
    ToolSide() {
        const fuzz::DumpMaterial& d = fuzz::SharedDumpMaterial();
        payload_key = dump_tool::PayloadKey(d.keys, pair.private_key, d.request.public_key);
        if (payload_key.empty()) fuzz::Fail("no payload key");
    }
};

const ToolSide& Tool() {
    static const ToolSide tool;
    return tool;
}

/* Every image the device dumps is wrapped for the key taken. */
void DumpOnce() {
    uint8_t pixels[70 * 57];
    for (uint32_t i = 0; i < sizeof pixels; ++i) pixels[i] = static_cast<uint8_t>(i);
    (void)image_log::DumpImage(DUMP_NAME_GET_IMAGE, pixels, 70, 57);
}

void RunCheck(fuzz::Machine& machine, const Bytes& check, const Bytes& flags) {
    fuzz::SetHostData(machine.host, DUMP_KEY_FLAGS, flags);
    fuzz::SetHostData(machine.host, DUMP_KEY_CHECK, check);
    CImageLog log;
    log.Init(fuzz::kDevice);
    if (std::getenv("YV_FUZZ_VERBOSE") != nullptr) {
        Bytes result;
        const bool have = machine.host.GetData(fuzz::kDevice, DUMP_KEY_RESULT, &result) && result.size() == 4;
        std::fprintf(stderr, "result %d\n", have ? static_cast<int>(result[0] | result[1] << 8) : -1);
    }
    DumpOnce();
}

Bytes SignedAccept(fuzz::Reader& in) {
    const fuzz::DumpMaterial& d = fuzz::SharedDumpMaterial();
    const int signer = (in.U8() & 1) != 0 ? 2 : 1;
    const uint32_t version = in.U8() == 0xFF ? in.U32() : dump_tool::kContainerVersion;
    const uint8_t real = in.U8();
    const uint32_t count = in.U8() % (kMaxContentSections + 1);
    std::vector<Bytes> content;
    for (uint32_t i = 0; i < count; ++i) {
        if (i == 0 && (real & 1) != 0) content.push_back(d.request.wrapped_key);
        else if (i == 1 && (real & 2) != 0) content.push_back(Tool().pair.public_key);
        else content.push_back(in.Chunk());
        if (i == 2) dump_tool::EncipherPayload(Tool().payload_key, &content.back());
    }
    Bytes container = dump_tool::ContainerLayout(dump_tool::kAcceptType, version,
                                                 dump_tool::SignSections(d.keys, signer, content));
    const uint32_t edits = in.U8() % (kMaxEdits + 1);
    for (uint32_t i = 0; i < edits; ++i) {
        const uint32_t offset = in.U16() % container.size();
        container[offset] ^= in.U8();
    }
    dump_tool::EncipherAccept(d.keys, &container);
    return container;
}

uint32_t Identity(uint8_t*, uint32_t, void*) { return win32::ERROR_SUCCESS; }
uint32_t AnySignature(const uint8_t* signed_bytes, uint32_t length, const uint8_t* signature, uint32_t size, void*) {
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum = sum + signed_bytes[i];
    for (uint32_t i = 0; i < size; ++i) sum = sum + signature[i];
    return win32::ERROR_SUCCESS;
}
/* Touches every byte of every section: a section that reaches past the
 * container is an overflow. */
uint32_t TouchSections(uint8_t* const* sections, const uint32_t* sizes, uint32_t count, void*) {
    for (uint32_t s = 0; s < count; ++s) {
        for (uint32_t i = 0; i < sizes[s]; ++i) sections[s][i] ^= 0x5A;
    }
    return win32::ERROR_SUCCESS;
}

void Run(fuzz::Reader& in) {
    const auto mode = static_cast<Mode>(in.U8() % kModes);
    if (mode == kContainer) {
        Bytes container = in.Rest();
        uint8_t* bytes = container.empty() ? nullptr : container.data();
        (void)unpack_secure_container(CONTAINER_TYPE_ACCEPT, bytes, static_cast<uint32_t>(container.size()),
                                      Identity, AnySignature, TouchSections, nullptr);
        return;
    }
    fuzz::Machine machine;
    const Bytes flags = {1, 0, 0, 0};
    switch (mode) {
    case kCheck: {
        const Bytes given_flags = in.Take(4);
        RunCheck(machine, in.Rest(), given_flags);
        break;
    }
    case kRawAccept: RunCheck(machine, fuzz::DumpCommand(DUMP_COMMAND_ACCEPT, in.Rest()), flags); break;
    default: RunCheck(machine, fuzz::DumpCommand(DUMP_COMMAND_ACCEPT, SignedAccept(in)), flags); break;
    }
}

std::vector<Bytes> Seeds() {
    const fuzz::DumpMaterial& d = fuzz::SharedDumpMaterial();
    std::vector<Bytes> seeds;
    const Bytes flags = {1, 0, 0, 0};
    seeds.push_back(fuzz::Writer().U8(kCheck).Put(flags).Put(fuzz::DumpCommand(DUMP_COMMAND_REQUEST, {})).bytes());
    seeds.push_back(fuzz::Writer().U8(kCheck).Put(flags).Put(fuzz::DumpCommand(DUMP_COMMAND_ACCEPT, d.accept)).bytes());
    seeds.push_back(fuzz::Writer().U8(kCheck).Put(flags).Put(fuzz::DumpCommand(DUMP_COMMAND_CERTIFICATE, d.certificate)).bytes());
    seeds.push_back(fuzz::Writer().U8(kRawAccept).Put(d.accept).bytes());
    /* The tool's accept, section by section, with a payload of its own. */
    Bytes payload;
    std::string error;
    if (!dump_tool::AcceptPayload(d.tool_key, &payload, &error)) fuzz::Fail("payload");
    seeds.push_back(fuzz::Writer().U8(kSigned).U8(0).U8(0).U8(3).U8(3).Chunk(payload).U8(0).bytes());
    seeds.push_back(fuzz::Writer().U8(kSigned).U8(0).U8(0).U8(3).U8(4).Chunk(payload).Chunk(Bytes(40, 9)).U8(1).U16(12).U8(1).bytes());
    /* The generic reader on the request container, deciphered by nobody. */
    seeds.push_back(fuzz::Writer().U8(kContainer).Put(d.request_container).bytes());
    Bytes clear = dump_tool::ContainerLayout(dump_tool::kAcceptType, 1, {Bytes(32, 1), Bytes(8, 2), Bytes(96, 3)});
    seeds.push_back(fuzz::Writer().U8(kContainer).Put(clear).bytes());
    return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::EnsureEnclave();
    (void)Tool();
    return fuzz::Initialise(Seeds);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    Run(in);
    return 0;
}
