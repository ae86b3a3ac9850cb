/*
 * Supports the fuzz targets with their input, start-up, simulated machine and test material. A
 * Reader decodes the input, and once the input runs out it yields zeros and short slices. A Writer
 * builds seeds in the same little-endian layout. Start-up brings up one simulated enclave per
 * process and may write seeds and exit. A Machine joins a sensor, a USB bridge and a host clock.
 * Material is made once (a committed enrolment, a verify sample, sealed keys) and lets MakeDevice
 * open a device that EnterState drives into a chosen state.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>

#include "algorithm/algo_adapter.h"
#include "algorithm/n5api_state.h"
#include "enclave/ecall_bridges.h"
#include "enclave/enclave_interface.h"
#include "platform/sgx_key.h"
#include "platform/sgx_random.h"
#include "platform/untrusted_memory.h"
#include "security/crypto_helpers.h"
#include "security/image_log.h"
#include "sim/outside_settings.h"
#include "sim/fingers/synthetic_finger.h"

namespace fuzz {

/* ---- input ---------------------------------------------------------------- */

uint8_t Reader::U8() {
    // An exhausted input reads as zeros, so a short input still decodes every field and is never
    // read past its end.
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
}

uint16_t Reader::U16() {
    // Low byte first: the bytes 0x34, 0x12 give 0x1234. `lo` is read in its own statement so that
    // the byte order does not depend on evaluation order.
    const uint16_t lo = U8();
    return static_cast<uint16_t>(lo | U8() << 8);
}

uint32_t Reader::U32() {
    const uint32_t lo = U16();
    // Two halves with the low half first, so the bytes 01 02 03 04 give 0x04030201.
    return lo | uint32_t{U16()} << 16;
}

Bytes Reader::Take(size_t n) {
    // The request is clamped to what remains, so the result may be shorter than asked for.
    if (n > size_) n = size_;
    Bytes bytes(data_, data_ + n);
    data_ += n;
    size_ -= n;
    return bytes;
}

Bytes Reader::TakePadded(size_t n) {
    Bytes bytes = Take(n);
    // Zero padding brings a short take to exactly n bytes, so a record keeps the size its layout
    // expects.
    bytes.resize(n, 0);
    return bytes;
}

Bytes Reader::Chunk() { return Take(U16()); }

Bytes Reader::Rest() { return Take(size_); }

Writer& Writer::U8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
}

Writer& Writer::U16(uint16_t v) { return U8(static_cast<uint8_t>(v)).U8(static_cast<uint8_t>(v >> 8)); }

Writer& Writer::U32(uint32_t v) {
    return U16(static_cast<uint16_t>(v)).U16(static_cast<uint16_t>(v >> 16));
}

Writer& Writer::Put(const Bytes& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

Writer& Writer::Chunk(const Bytes& bytes) {
    // The prefix is 16 bits, so a longer buffer is cut to 0xFFFF bytes and its tail is dropped.
    const size_t n = bytes.size() < 0xFFFF ? bytes.size() : 0xFFFF;
    U16(static_cast<uint16_t>(n));
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.begin() + static_cast<long>(n));
    return *this;
}

/* ---- start-up --------------------------------------------------------------- */

void Fail(const char* what) {
    std::fprintf(stderr, "fuzz target: %s\n", what);
    std::abort();
}

void EnsureEnclave() {
    // The static lambda runs once per process, and later calls only see its result.
    static const bool ready = [] {
        /* One machine for every run: blobs sealed by the seed writer unseal
         * in the fuzzing process, and a finding reproduces in another. */
        uint8_t secret[32];
        // A fixed secret (0x3C, 0x43, 0x4A, …) means every process derives the same sealing keys.
        for (uint32_t i = 0; i < sizeof secret; ++i) secret[i] = static_cast<uint8_t>(0x3C + 7 * i);
        sgx_sim_set_platform_secret(secret);
        sgx_enclave_id_t eid = 0;
        sgx_create_enclave(&yv_enclave_image, &eid);
        sim::SimHost host;
        // A nop whose record lies in untrusted memory proves that the enclave answers through the
        // ecall boundary.
        ms_ecall_SGXNop* record = static_cast<ms_ecall_SGXNop*>(untrusted_alloc(sizeof(ms_ecall_SGXNop)));
        const sgx_status_t status = sgx_ecall(eid, ECALL_SGX_NOP, sim::SimHost::OcallTable(), record);
        untrusted_free(record);
        if (status != SGX_SUCCESS) Fail("the enclave does not start");
        return true;
    }();
    (void)ready;
}

// Restarting from a fixed seed makes each run draw the same simulated random values.
void ResetRandom() { sgx_sim_rand_use_seed(0x5EED); }

int Initialise(SeedMaker make_seeds) {
    const char* dir = std::getenv("YV_FUZZ_SEED_DIR");
    EnsureEnclave();
    // Without a seed directory this is an ordinary fuzzing start.
    if (dir == nullptr) return 0;
    const std::vector<Bytes> seeds = make_seeds();
    for (size_t i = 0; i < seeds.size(); ++i) {
        // Seeds are written as seed-0, seed-1, … and the process then exits, so the fuzzer itself
        // never runs in this mode.
        const std::string path = std::string(dir) + "/seed-" + std::to_string(i);
        FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) Fail("cannot write a seed");
        if (!seeds[i].empty()) std::fwrite(seeds[i].data(), 1, seeds[i].size(), file);
        std::fclose(file);
    }
    std::printf("wrote %zu seeds to %s\n", seeds.size(), dir);
    std::exit(0);
}

/* ---- the machine ---------------------------------------------------------- */

bool TimedLink::Spend() {
    // Each transfer advances the host clock by 5 and is counted. Past kTransferBudget, Spend
    // fails, which bounds a run that loops on the link.
    host_->AdvanceClock(5);
    return ++transfers_ <= kTransferBudget;
}

bool TimedLink::Write(uint64_t device, uint32_t pipe, const uint8_t* data, uint32_t length,
                      uint32_t timeout_ms, uint32_t* transferred) {
    // The short-circuit keeps the bridge from being called once the budget is spent.
    return Spend() && bridge_->Write(device, pipe, data, length, timeout_ms, transferred);
}

bool TimedLink::Read(uint64_t device, uint32_t pipe, uint8_t* data, uint32_t length,
                     uint32_t timeout_ms, uint32_t* transferred) {
    return Spend() && bridge_->Read(device, pipe, data, length, timeout_ms, transferred);
}

namespace {

sim::BridgeOptions BridgeFor(uint16_t firmware) {
    sim::BridgeOptions options;
    options.firmware_version = firmware;
    return options;
}

}  // namespace

Machine::Machine(uint16_t firmware, sim::UsbTransport* transport) : bridge(BridgeFor(firmware), &sensor) {
    EnsureEnclave();
    // The random stream and the algorithm's globals are reset before any device work, so each
    // machine starts alike.
    ResetRandom();
    /* The algorithm's globals as an enclave starts with them. */
    n5api_library_reset();
    host.DriveClock(1000, 1);
    // Without a given transport the timed link is used, so bridge traffic is budgeted and clocked.
    host.SetTransport(transport != nullptr ? transport : &link);
}

// The host is left holding no transport beyond this machine's life.
Machine::~Machine() { host.SetTransport(nullptr); }

void Machine::PlaceFinger() {
    // The finger lifts after 300 more interrupt polls or 15 more frames, whichever comes first, so
    // a wait for removal ends.
    constexpr uint64_t kLiftAfterPolls = 300;
    constexpr uint64_t kLiftAfterFrames = 15;
    sim::GrayImage image;
    image.width = DEVICE_IMAGE_WIDTH;
    image.height = DEVICE_IMAGE_HEIGHT;
    /* The stored image is upside down; the sensor sees the impression. */
    image.pixels.resize(DEVICE_IMAGE_SIZE);
    ReverseImageRows(SharedMaterial().stored_image.data(), image.pixels.data());
    sensor.PlaceFinger(image);
    sensor.At(sim::EventTrigger::kInterruptPoll, sensor.interrupt_polls() + kLiftAfterPolls,
              sim::SensorEvent::kLiftFinger);
    sensor.At(sim::EventTrigger::kFrame, sensor.frames_read() + kLiftAfterFrames, sim::SensorEvent::kLiftFinger);
}

HostBlock::HostBlock(size_t size) : data_(static_cast<uint8_t*>(untrusted_alloc(size))), size_(size) {
    // Allocation failure aborts instead of returning. Zeroing means an out buffer the enclave
    // never fills reads as zeros.
    if (data_ == nullptr) Fail("host memory exhausted");
    std::memset(data_, 0, size);
}

HostBlock::~HostBlock() { untrusted_free(data_); }

bool TrySeal(const Bytes& mac_text, const Bytes& text, Bytes* sealed) {
    // UINT32_MAX means these sizes cannot be sealed, and the function returns false before
    // allocating.
    uint32_t size = sealed_data_size(static_cast<uint32_t>(mac_text.size()), static_cast<uint32_t>(text.size()));
    if (size == UINT32_MAX) return false;
    sealed->assign(size, 0);
    // Empty inputs go in as null pointers. `size` carries the capacity in and the written length
    // out, and success is a return of exactly 1.
    return seal_data(mac_text.empty() ? nullptr : mac_text.data(), static_cast<uint32_t>(mac_text.size()),
                     text.empty() ? nullptr : text.data(), static_cast<uint32_t>(text.size()), sealed->data(),
                     &size) == 1;
}

Bytes Seal(const Bytes& mac_text, const Bytes& text) {
    Bytes sealed;
    if (!TrySeal(mac_text, text, &sealed)) Fail("sealing failed");
    return sealed;
}

/* ---- material ----------------------------------------------------------- */

namespace {

constexpr uint64_t kFingerSeed = 11;
constexpr uint32_t kVerifyTouch = 40;

Bytes StoredImage(const sim::fingers::MasterFinger& finger, uint32_t touch) {
    const sim::GrayImage impression = sim::fingers::MakeImpression(finger, touch);
    Bytes stored(DEVICE_IMAGE_SIZE);
    ReverseImageRows(impression.pixels.data(), stored.data());
    return stored;
}

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes bytes(n);
    // For example, seed 0x1D gives 0x1D, 0x3C, 0x5B, …
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + 31 * i);
    return bytes;
}

void GiveImage(OpenDevice& device, const Bytes& image, uint32_t purpose) {
    device.PlaceImage(image.data(), purpose);
}

Material MakeMaterial() {
    Material m;
    Machine machine;
    HRESULT hr = S_OK;
    OpenDevice device(kFirmware, kDevice, &hr);
    uint32_t calibrated = 0;
    if (hr != S_OK || !device.SGXInitDevice(&calibrated)) Fail("material: no device");
    const auto finger = sim::fingers::MakeMasterFinger(kFingerSeed);

    /* An enrolment of the finger, committed under an identity. */
    uint32_t step = 0;
    if (!device.SGXEnrollBegin(0, nullptr)) Fail("material: enrol begin");
    // Up to 40 touches are tried. A rejected image is skipped, not fatal, so the enrolment may
    // need more touches than steps.
    for (uint32_t touch = 0; touch < 40 && step != ENROLL_STEP_COMPLETE; ++touch) {
        GiveImage(device, StoredImage(finger, touch), PURPOSE_ENROLL);
        uint32_t accepted = 1;
        uint32_t reserved = 0;
        if (!device.SGXAccept(&reserved, &accepted) || accepted != ACCEPT_TAKEN) continue;
        if (!device.SGXEnrollUpdate(&step)) Fail("material: enrol update");
    }
    if (step != ENROLL_STEP_COMPLETE) Fail("material: the enrolment did not complete");
    m.enroll_template.assign(device.m_template.data(), device.m_template.data() + device.m_template.length());
    m.identity = Pattern(SEALED_TEMPLATE_IDENTITY_SIZE, 0x1D);
    uint32_t size = g_sealedTemplateSize;
    HostBlock sealed(size);
    if (!device.SGXEnrollCommit(m.identity.data(), static_cast<uint32_t>(m.identity.size()), sealed.address(),
                                &size)) {
        Fail("material: commit");
    }
    m.sealed_template.assign(sealed.data(), sealed.data() + size);

    /* A verify sample of another touch of the same finger. */
    m.stored_image = StoredImage(finger, kVerifyTouch);
    GiveImage(device, m.stored_image, PURPOSE_VERIFY);
    uint32_t accepted = 1;
    uint32_t reserved = 0;
    if (!device.SGXAccept(&reserved, &accepted) || accepted != ACCEPT_TAKEN) Fail("material: verify sample");
    m.verify_sample.assign(device.m_sample.data(), device.m_sample.data() + device.m_sample.length());

    m.auth_key = Pattern(32, 0xA7);
    // The key is sealed with empty MAC text, which TrySeal passes as a null pointer.
    m.sealed_auth_key = Seal({}, m.auth_key);
    m.secure_id = Pattern(DEVICE_SECURE_ID_SIZE, 0x5C);
    device.SGXFinalizeDevice();
    return m;
}

}  // namespace

const Material& SharedMaterial() {
    // Built on first use; that call pays for a full enrolment.
    static const Material material = MakeMaterial();
    return material;
}

void SetHostData(sim::SimHost& host, const std::u16string& name, const Bytes& value) {
    host.SetData(kDevice, name, value);
}

Bytes DumpCommand(uint32_t command, const Bytes& body) {
    Writer w;
    w.U32(command).Put(body);
    return w.bytes();
}

namespace {

std::unique_ptr<DumpMaterial> MakeDumpMaterial() {
    auto m = std::make_unique<DumpMaterial>();
    std::string error;
    if (!outside_settings_load()) Fail("dump material: outside settings");
    m->keys.settings = outside_provisioned();
    if (!m->tool_key.Generate(2048, &error)) Fail("dump material: tool key");

    Machine machine;
    CImageLog log;
    SetHostData(machine.host, DUMP_KEY_CHECK, DumpCommand(DUMP_COMMAND_REQUEST, {}));
    log.Init(kDevice);
    // The order is required: the check command makes log.Init publish a request, the tool answers
    // it with an accept, and a second Init with that accept yields the certificate.
    if (!machine.host.GetData(kDevice, DUMP_KEY_REQUEST, &m->request_container) ||
        !dump_tool::ReadRequest(m->keys, m->request_container, &m->request, &error) ||
        !dump_tool::BuildAccept(m->keys, m->request, m->tool_key, 1, &m->accept, &error)) {
        Fail("dump material: request and accept");
    }
    SetHostData(machine.host, DUMP_KEY_CHECK, DumpCommand(DUMP_COMMAND_ACCEPT, m->accept));
    log.Init(kDevice);
    if (!machine.host.GetData(kDevice, DUMP_KEY_CERTIFICATE, &m->certificate)) Fail("dump material: certificate");
    return m;
}

}  // namespace

const DumpMaterial& SharedDumpMaterial() {
    static const std::unique_ptr<DumpMaterial> material = MakeDumpMaterial();
    return *material;
}

void EnterState(OpenDevice& device, DeviceState state) {
    const Material& m = SharedMaterial();
    // The later verify states are cumulative: kVerifyMatched runs the sample, verify-begin and
    // verify-sample steps, and each earlier state breaks out partway.
    switch (state) {
    case DeviceState::kCreated:
    case DeviceState::kInitialised:
    case DeviceState::kCount:
        break;
    case DeviceState::kImageVerify:
        GiveImage(device, m.stored_image, PURPOSE_VERIFY);
        break;
    case DeviceState::kImageEnroll:
        GiveImage(device, m.stored_image, PURPOSE_ENROLL);
        break;
    case DeviceState::kVerifySample:
    case DeviceState::kVerifying:
    case DeviceState::kVerifyMatched:
        device.PlaceSample(SAMPLE_VERIFY, m.verify_sample.data(), static_cast<uint32_t>(m.verify_sample.size()));
        if (state == DeviceState::kVerifySample) break;
        if (!device.SGXVerifyBegin(m.secure_id.data(), static_cast<uint32_t>(m.secure_id.size()),
                                   m.sealed_auth_key.data(), static_cast<uint32_t>(m.sealed_auth_key.size()))) {
            Fail("state: verify begin");
        }
        if (state == DeviceState::kVerifying) break;
        {
            uint32_t result = 1;
            if (!device.SGXVerifySample(m.sealed_template.data(), static_cast<uint32_t>(m.sealed_template.size()),
                                        &result) ||
                device.m_state != STATE_VERIFY_MATCHED) {
                Fail("state: the sample does not match");
            }
        }
        break;
    case DeviceState::kEnrolling:
        if (!device.SGXEnrollBegin(0, nullptr)) Fail("state: enrol begin");
        device.PlaceSample(SAMPLE_ENROLL, m.stored_image.data(), static_cast<uint32_t>(m.stored_image.size()));
        break;
    case DeviceState::kEnrollComplete:
        /* What SGXEnrollUpdate leaves when the enrolment completes. */
        if (!device.SGXEnrollBegin(0, nullptr)) Fail("state: enrol begin");
        // The device fields are set directly instead of being driven by images. The enrol context
        // is released and nulled so that the device holds no context for a completed enrolment.
        device.m_template.CopyFrom(m.enroll_template.data(), static_cast<uint32_t>(m.enroll_template.size()));
        (void)algo_enroll_uninit(device.m_pEnrollContext);
        device.m_pEnrollContext = nullptr;
        device.m_state = STATE_ENROLL_COMPLETE;
        break;
    }
}

std::unique_ptr<OpenDevice> MakeDevice(Machine& machine, DeviceState state, uint16_t firmware) {
    (void)machine;
    (void)SharedMaterial(); /* made before this machine's clock and random stream are used */
    ResetRandom();
    HRESULT hr = S_OK;
    std::unique_ptr<OpenDevice> device(new OpenDevice(firmware, kDevice, &hr));
    if (hr != S_OK) return nullptr;
    // A kCreated device is returned uninitialised. Every other state is first initialised, and a
    // failure returns null for the caller to report.
    if (state == DeviceState::kCreated) return device;
    uint32_t calibrated = 0;
    if (!device->SGXInitDevice(&calibrated)) return nullptr;
    EnterState(*device, state);
    return device;
}

}  // namespace fuzz
