// Sealed blobs handed back by the host: the pre-test and the unseal on any
// bytes, and the three kinds the device takes back (templates,
// authentication keys, dump certificates) where the device takes them.
//
// Input: the consumer, how the blob is made, then its bytes:
//   raw      the input's bytes as the blob;
//   edited   a blob the enclave sealed (the material of that consumer),
//            with the input's edits: (offset, xor) pairs and a new length;
//   resealed the input's MAC text and text sealed by the enclave, so that
//            what lies behind a good MAC is the input's.
// Checks besides the sanitizers: an unseal never succeeds for a blob that
// fails the pre-test, for an edited blob, or with lengths beyond the
// capacities it was given.
#include <cstring>

#include "enclave/sgx_device.h"
#include "fuzz/fuzz_support.h"
#include "security/crypto_helpers.h"
#include "security/image_log.h"

namespace {

using fuzz::Bytes;

enum Consumer : uint8_t { kUnseal, kAuthKey, kVerifySample, kEnrollCheck, kCertificate, kConsumers };
enum Making : uint8_t { kRaw, kEdited, kResealed, kMakings };

constexpr uint32_t kMaxEdits = 8;

const Bytes& MaterialBlob(Consumer consumer) {
    switch (consumer) {
    case kAuthKey: return fuzz::SharedMaterial().sealed_auth_key;
    case kCertificate: return fuzz::SharedDumpMaterial().certificate;
    default: return fuzz::SharedMaterial().sealed_template;
    }
}

/* The blob, and whether its bytes differ from what the enclave sealed. */
Bytes MakeBlob(fuzz::Reader& in, Consumer consumer, Making making, bool* tampered) {
    *tampered = false;
    if (making == kRaw) return in.Rest();
    if (making == kResealed) {
        const Bytes mac_text = in.Chunk();
        Bytes sealed;
        /* What the enclave will not seal stands as it is. */
        if (!fuzz::TrySeal(mac_text, in.Rest(), &sealed)) return mac_text;
        return sealed;
    }
    Bytes blob = MaterialBlob(consumer);
    const Bytes original = blob;
    const uint32_t edits = in.U8() % (kMaxEdits + 1);
    for (uint32_t i = 0; i < edits && !blob.empty(); ++i) {
        const uint32_t offset = in.U32() % blob.size();
        blob[offset] ^= in.U8();
    }
    /* A length change: 0 keeps it, else the blob is cut or grown. */
    const int16_t change = static_cast<int16_t>(in.U16());
    if (change < 0 && static_cast<size_t>(-change) <= blob.size()) blob.resize(blob.size() + change);
    if (change > 0) blob.resize(blob.size() + change, in.U8());
    *tampered = blob != original;
    return blob;
}

void CheckedUnseal(fuzz::Reader& in, const Bytes& blob, bool tampered) {
    const uint32_t length = static_cast<uint32_t>(blob.size());
    const int passes = sealed_data_check(blob.data(), length);
    uint32_t mac_capacity = in.U16();
    uint32_t text_capacity = in.U32() % (length + 64);
    Bytes mac_text(mac_capacity);
    Bytes text(text_capacity);
    uint32_t mac_length = mac_capacity;
    uint32_t text_length = text_capacity;
    const int opened = unseal_data(blob.data(), length, mac_capacity != 0 ? mac_text.data() : nullptr,
                                   mac_capacity != 0 ? &mac_length : nullptr,
                                   text_capacity != 0 ? text.data() : nullptr, &text_length);
    if (opened) {
        FUZZ_CHECK(passes);
        FUZZ_CHECK(!tampered);
        FUZZ_CHECK(text_length <= text_capacity);
        FUZZ_CHECK(mac_capacity == 0 || mac_length <= mac_capacity);
    }
}

void Run(fuzz::Reader& in) {
    const auto consumer = static_cast<Consumer>(in.U8() % kConsumers);
    const auto making = static_cast<Making>(in.U8() % kMakings);
    bool tampered = false;

    fuzz::Machine machine;
    if (consumer == kUnseal) {
        const Bytes capacities = in.Take(6);
        const Bytes blob = MakeBlob(in, kVerifySample, making, &tampered);
        fuzz::Reader capacity_reader(capacities.data(), capacities.size());
        CheckedUnseal(capacity_reader, blob, tampered);
        return;
    }
    if (consumer == kCertificate) {
        const Bytes blob = MakeBlob(in, consumer, making, &tampered);
        const Bytes flags = {1, 0, 0, 0};
        fuzz::SetHostData(machine.host, DUMP_KEY_FLAGS, flags);
        fuzz::SetHostData(machine.host, DUMP_KEY_CHECK, fuzz::DumpCommand(DUMP_COMMAND_CERTIFICATE, blob));
        CImageLog log;
        log.Init(fuzz::kDevice);
        Bytes result;
        if (tampered && machine.host.GetData(fuzz::kDevice, DUMP_KEY_RESULT, &result)) {
            FUZZ_CHECK(result != Bytes(4, 0));
        }
        return;
    }

    const fuzz::DeviceState state = consumer == kAuthKey       ? fuzz::DeviceState::kVerifySample
                                    : consumer == kVerifySample ? fuzz::DeviceState::kVerifying
                                                                : fuzz::DeviceState::kEnrollComplete;
    std::unique_ptr<fuzz::OpenDevice> device = fuzz::MakeDevice(machine, state);
    if (device == nullptr) fuzz::Fail("the device does not reach its state");
    const Bytes blob = MakeBlob(in, consumer, making, &tampered);
    const uint32_t length = static_cast<uint32_t>(blob.size());
    const uint8_t* bytes = blob.empty() ? nullptr : blob.data();
    uint32_t result = 0;
    BOOL answer = FALSE;
    switch (consumer) {
    case kAuthKey: {
        const fuzz::Material& m = fuzz::SharedMaterial();
        answer = device->SGXVerifyBegin(m.secure_id.data(), static_cast<uint32_t>(m.secure_id.size()), bytes, length);
        break;
    }
    case kVerifySample: answer = device->SGXVerifySample(bytes, length, &result); break;
    default: answer = device->SGXEnrollCheck(bytes, length, &result); break;
    }
    if (tampered) FUZZ_CHECK(!answer);
}

std::vector<Bytes> Seeds() {
    std::vector<Bytes> seeds;
    for (uint8_t consumer = 0; consumer < kConsumers; ++consumer) {
        const Bytes capacities = consumer == kUnseal ? Bytes{68, 0, 0, 0, 0x10, 0} : Bytes{};
        /* The enclave's own blob, untouched. */
        fuzz::Writer edited;
        edited.U8(consumer).U8(kEdited).Put(capacities).U8(0).U16(0);
        seeds.push_back(edited.bytes());
        /* One flipped byte in the MAC text, and a blob one byte short. */
        fuzz::Writer flipped;
        flipped.U8(consumer).U8(kEdited).Put(capacities).U8(1).U32(560).U8(0x01).U16(0xFFFF);
        seeds.push_back(flipped.bytes());
        /* The material as raw bytes. */
        fuzz::Writer raw;
        raw.U8(consumer).U8(kRaw).Put(capacities).Put(MaterialBlob(static_cast<Consumer>(consumer)));
        seeds.push_back(raw.bytes());
    }
    /* Resealed: a key of its own, and the template record under its identity. */
    const fuzz::Material& m = fuzz::SharedMaterial();
    seeds.push_back(fuzz::Writer().U8(kAuthKey).U8(kResealed).Chunk({}).Put(Bytes(16, 0x42)).bytes());
    seeds.push_back(fuzz::Writer().U8(kVerifySample).U8(kResealed).Chunk(m.identity).Put(m.enroll_template).bytes());
    seeds.push_back(fuzz::Writer().U8(kCertificate).U8(kResealed).Chunk({}).Put(fuzz::SharedDumpMaterial().accept).bytes());
    return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::EnsureEnclave();
    (void)fuzz::SharedMaterial();
    (void)fuzz::SharedDumpMaterial();
    return fuzz::Initialise(Seeds);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    Run(in);
    return 0;
}
