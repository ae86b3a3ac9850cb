// What the fuzz targets share: a reader over the fuzz input, the seed
// corpus each target writes with the project's own code, the simulated
// machine a target runs the enclave on, the device object with its state
// open, and the material (samples, templates, sealed blobs) that a device
// in a given state holds, made once per process by the enclave itself.
#ifndef YV_FUZZ_FUZZ_SUPPORT_H
#define YV_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/bridge/sim_bridge.h"
#include "sim/host/sim_host.h"
#include "sim/sensor/sim_sensor.h"
#include "tests/support/open_device.h"
#include "tests/support/test_support.h"
#include "tools/dump/exchange.h"
#include "tools/dump/host_key.h"

namespace fuzz {

using Bytes = std::vector<uint8_t>;

// Takes values from the front of the fuzz input; past its end every value
// is 0 and every byte string empty.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return size_ == 0; }
    size_t left() const { return size_; }
    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    // Up to n bytes (fewer at the end of the input).
    Bytes Take(size_t n);
    // Exactly n bytes: what is left of the input, zero-padded.
    Bytes TakePadded(size_t n);
    // A length-prefixed (u16) byte string.
    Bytes Chunk();
    Bytes Rest();

private:
    const uint8_t* data_;
    size_t size_;
};

// Builds inputs in the layout Reader reads, for the seeds.
class Writer {
public:
    Writer& U8(uint8_t v);
    Writer& U16(uint16_t v);
    Writer& U32(uint32_t v);
    Writer& Put(const Bytes& bytes);
    Writer& Chunk(const Bytes& bytes);
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

// Every target's LLVMFuzzerInitialize: with YV_FUZZ_SEED_DIR set, the seeds
// are written there (one file each) and the program ends; otherwise the
// enclave's static initialisation runs once and fuzzing starts.
using SeedMaker = std::vector<Bytes> (*)();
int Initialise(SeedMaker make_seeds);

// The enclave's first ecall (the static initialisers), once per process.
void EnsureEnclave();

// Every iteration starts from the same random stream, so that a finding
// reproduces from its input alone.
void ResetRandom();

// The device object with its state open to the targets.
using test::OpenDevice;

constexpr uint64_t kDevice = 0xF0;
constexpr uint16_t kFirmware = 0x1581;

// The bridge behind a link that takes time: every transfer moves the host's
// clock, so that a capture without a finger times out after a few hundred
// transfers rather than thousands. After kTransferBudget transfers the
// device is gone (every transfer fails): waits that only an abort from
// another host thread would end (a finger-removal wait that keeps seeing a
// finger) end there, as they end on any failure.
class TimedLink : public sim::UsbTransport {
public:
    TimedLink(sim::SimHost* host, sim::UsbTransport* bridge) : host_(host), bridge_(bridge) {}
    bool Write(uint64_t device, uint32_t pipe, const uint8_t* data, uint32_t length,
               uint32_t timeout_ms, uint32_t* transferred) override;
    bool Read(uint64_t device, uint32_t pipe, uint8_t* data, uint32_t length, uint32_t timeout_ms,
              uint32_t* transferred) override;

    static constexpr uint32_t kTransferBudget = 3000;

private:
    bool Spend();
    sim::SimHost* host_;
    sim::UsbTransport* bridge_;
    uint32_t transfers_ = 0;
};

// One simulated machine: a host serving this thread's ocalls (white-box
// calls) and the ecalls' ocalls, with the simulated bridge and sensor
// behind it, or another transport of the target's own.
class Machine {
public:
    explicit Machine(uint16_t firmware = kFirmware, sim::UsbTransport* transport = nullptr);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // A finger on the sensor (the material's impression), lifted after a
    // few hundred interrupt polls or a few dozen frames: a finger-removal wait has no timeout of
    // its own, and no person leaves a finger on a sensor for ever.
    void PlaceFinger();

    test::ScopedHost host;
    sim::SimSensor sensor;
    sim::SimBridge bridge;
    TimedLink link{&host, &bridge};
};

// Material a device holds in the states the targets put it in, made once
// by the enclave's own code (capture of synthetic impressions, accept,
// enrolment, sealing).
struct Material {
    Bytes stored_image;     // a 70 x 57 image as the device stores a capture
    Bytes verify_sample;    // the sealed feature record SGXAccept makes of it
    Bytes enroll_template;  // the sealed template an enrolment ends with
    Bytes identity;         // the identity it was committed under
    Bytes sealed_template;  // the SGX blob of it that the host keeps
    Bytes auth_key;         // an authentication key
    Bytes sealed_auth_key;  // and its SGX blob
    Bytes secure_id;        // a secure identifier
};
const Material& SharedMaterial();

// The dump-authorisation exchange run once by the enclave's image log and
// the authorised dump tool's code: the device's request, the tool's accept
// (signed with dump-authorisation key 1) and the sealed certificate the
// image log kept.
struct DumpMaterial {
    dump_tool::ToolKeys keys;
    dump_tool::HostKey tool_key;
    dump_tool::Request request;
    Bytes request_container;
    Bytes accept;
    Bytes certificate;
};
const DumpMaterial& SharedDumpMaterial();

// Named values of the fuzz device's host.
void SetHostData(sim::SimHost& host, const std::u16string& name, const Bytes& value);
// A "\e:DUMP:CHECK:" value: the u32 command and what follows it.
Bytes DumpCommand(uint32_t command, const Bytes& body);

// Device states the targets start from.
enum class DeviceState : uint8_t {
    kCreated,         // made, not initialised
    kInitialised,     // initialised over the simulated bridge
    kImageVerify,     // a captured image waiting for SGXAccept (verify)
    kImageEnroll,     // the same for an enrolment
    kVerifySample,    // a verify sample pending, idle
    kVerifying,       // a verification begun with key and identifier
    kVerifyMatched,   // a template matched, its identity held
    kEnrolling,       // an enrolment with an enrol sample pending
    kEnrollComplete,  // an enrolment whose template is complete
    kCount,
};

// Makes a device (on the machine's host) and brings it into `state`.
// Null when the state cannot be reached (never, unless the enclave broke).
std::unique_ptr<OpenDevice> MakeDevice(Machine& machine, DeviceState state,
                                       uint16_t firmware = kFirmware);
// Brings an initialised device into `state` (for a device behind the ecalls).
void EnterState(OpenDevice& device, DeviceState state);

// SGX-seals bytes in this process, as the enclave does.
Bytes Seal(const Bytes& mac_text, const Bytes& text);
// The same for the input's bytes, which the enclave may refuse to seal.
bool TrySeal(const Bytes& mac_text, const Bytes& text, Bytes* sealed);

// Host memory of exactly `size` bytes (the host window); freed with the object.
class HostBlock {
public:
    explicit HostBlock(size_t size);
    ~HostBlock();
    HostBlock(const HostBlock&) = delete;
    HostBlock& operator=(const HostBlock&) = delete;
    uint8_t* data() const { return data_; }
    uint64_t address() const { return reinterpret_cast<uintptr_t>(data_); }
    size_t size() const { return size_; }

private:
    uint8_t* data_;
    size_t size_;
};

// Ends the process with a message: a property the target checks failed.
[[noreturn]] void Fail(const char* what);
#define FUZZ_CHECK(condition)                                   \
    do {                                                        \
        if (!(condition)) ::fuzz::Fail("check failed: " #condition); \
    } while (0)

}  // namespace fuzz

#endif
