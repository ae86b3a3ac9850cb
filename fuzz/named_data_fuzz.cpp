// Named data returned by the host: the quality-check mask, the calibration
// type and version, the calibration values (one-byte values and the two
// 3990-byte blobs), the boot-scan identifier, the dump flags, as a hostile
// host driver answers ocall 4: any answer, any bytes in the whole value
// area it was given, any length reported back, or a failed transition.
// The device then initialises, calibrates, captures and scans over the
// honest simulated bridge and sensor with what it was told.
//
// Input: the bridge's firmware (from a table), the operations (a bit each),
// then one answer per ocall 4 in the order the enclave asks: how (honest,
// lying about the length, nothing stored, failed transition), the length
// reported, and the value's bytes. When the input runs out nothing more is
// stored.
//
// The seeds are sessions against the honest simulated host after a
// calibration, with its answers written down.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "enclave/enclave_interface.h"
#include "fuzz/fuzz_support.h"
#include "platform/untrusted_memory.h"

namespace {

using fuzz::Bytes;

constexpr uint16_t kFirmwares[] = {0x1581, 0x1590};
constexpr uint32_t kCaptureTimeoutMs = 400;

enum Answer : uint8_t { kHonest, kLyingLength, kNothing, kTransitionFails, kAnswers };
enum Operation : uint8_t { kCalibrate = 1, kCapture = 2, kBootScan = 4, kReinitialise = 8 };

/* The one input being served, or the honest host's answers being written
 * down. */
fuzz::Reader* g_answers = nullptr;
fuzz::Writer* g_recording = nullptr;
sgx_ocall_function_t g_honest_get_data = nullptr;

uint32_t LoadU32(uint64_t address) {
    uint32_t v = 0;
    std::memcpy(&v, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), 4);
    return v;
}

sgx_status_t HostileGetData(void* ms) {
    auto* r = static_cast<ms_ocall_NamedData*>(ms);
    if (g_recording != nullptr) {
        const sgx_status_t status = g_honest_get_data(ms);
        /* Without an out length the whole value area is what the host gave. */
        const uint32_t reported = r->out_length != 0 ? LoadU32(r->out_length) : r->length;
        const uint32_t n = reported < r->length ? reported : r->length;
        Bytes value;
        if (r->result != 0 && n != 0) {
            const auto* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(r->value));
            value.assign(p, p + n);
        }
        g_recording->U8(r->result != 0 ? kHonest : kNothing).U32(reported).Chunk(value);
        return status;
    }
    r->result = 0;
    if (g_answers == nullptr || g_answers->empty()) return SGX_SUCCESS;
    const auto answer = static_cast<Answer>(g_answers->U8() % kAnswers);
    const uint32_t reported = g_answers->U32();
    const Bytes value = g_answers->Chunk();
    if (answer == kTransitionFails) return SGX_ERROR_UNEXPECTED;
    if (answer == kNothing) return SGX_SUCCESS;
    /* The host writes within the value area it was given, and only there. */
    if (r->value != 0 && r->length != 0) {
        auto* area = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(r->value));
        if (!untrusted_contains(area, r->length)) fuzz::Fail("value area outside the host window");
        const size_t n = value.size() < r->length ? value.size() : r->length;
        if (n != 0) std::memcpy(area, value.data(), n);
    }
    if (r->out_length != 0) {
        const uint32_t length = answer == kLyingLength ? reported : static_cast<uint32_t>(value.size());
        std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(r->out_length)), &length, 4);
    }
    r->result = 1;
    return SGX_SUCCESS;
}

/* The simulated host's table with ocall 4 served here. */
const sgx_ocall_table* HostileTable() {
    static sgx_ocall_function_t functions[OCALL_COUNT];
    static sgx_ocall_table table;
    if (table.functions == nullptr) {
        const sgx_ocall_table* honest = sim::SimHost::OcallTable();
        for (uint32_t i = 0; i < OCALL_COUNT; ++i) functions[i] = honest->functions[i];
        g_honest_get_data = functions[OCALL_GET_DATA];
        functions[OCALL_GET_DATA] = HostileGetData;
        table = {OCALL_COUNT, functions};
    }
    return &table;
}

void RunOperations(fuzz::Machine& machine, uint16_t firmware, uint8_t operations) {
    test::ScopedOcallTable hostile(HostileTable());
    HRESULT hr = S_OK;
    fuzz::OpenDevice device(firmware, fuzz::kDevice, &hr);
    if (hr != S_OK) return;
    uint32_t value = 0;
    uint32_t result = 0;
    if (!device.SGXInitDevice(&value)) return;
    if (std::getenv("YV_FUZZ_VERBOSE") != nullptr) std::fprintf(stderr, "calibrated %u\n", value);
    if ((operations & kCalibrate) != 0) (void)device.SGXCalibration(&value);
    if ((operations & kReinitialise) != 0) {
        (void)device.SGXFinalizeDevice();
        (void)device.SGXInitDevice(&value);
    }
    if ((operations & kCapture) != 0) {
        machine.PlaceFinger();
        if (device.SGXGetImage(PURPOSE_VERIFY, &value, kCaptureTimeoutMs, &result)) (void)device.SGXAccept(&value, &result);
        (void)device.SGXWaitFingerRemove();
    }
    if ((operations & kBootScan) != 0) (void)device.SGXGetImage(PURPOSE_BOOT_SCAN, &value, kCaptureTimeoutMs, &result);
}

void Run(fuzz::Reader& in) {
    const uint16_t firmware = kFirmwares[in.U8() % (sizeof kFirmwares / sizeof kFirmwares[0])];
    const uint8_t operations = in.U8();
    fuzz::Machine machine(firmware);
    g_answers = &in;
    RunOperations(machine, firmware, operations);
    g_answers = nullptr;
}

/* A session against the honest host, which holds what a calibration left
 * (and the quality-check mask and dump flags a host may keep). */
Bytes Recorded(uint8_t firmware_index, uint8_t operations, bool calibrated) {
    const uint16_t firmware = kFirmwares[firmware_index];
    fuzz::Writer recording;
    recording.U8(firmware_index).U8(operations);
    fuzz::Machine machine(firmware);
    fuzz::SetHostData(machine.host, u"QUALITY_CHECK", {0x04, 0, 0, 0});
    if (calibrated) {
        HRESULT hr = S_OK;
        fuzz::OpenDevice device(firmware, fuzz::kDevice, &hr);
        uint32_t value = 0;
        if (hr != S_OK || !device.SGXInitDevice(&value) || !device.SGXCalibration(&value)) fuzz::Fail("calibration");
    }
    g_recording = &recording;
    RunOperations(machine, firmware, operations);
    g_recording = nullptr;
    return recording.bytes();
}

std::vector<Bytes> Seeds() {
    (void)HostileTable();
    std::vector<Bytes> seeds;
    seeds.push_back(Recorded(0, 0, true));
    seeds.push_back(Recorded(0, kCapture, true));
    seeds.push_back(Recorded(0, kBootScan | kReinitialise, true));
    seeds.push_back(Recorded(1, kCalibrate, false));
    seeds.push_back(Recorded(1, kCapture, true));
    return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::EnsureEnclave();
    (void)fuzz::SharedMaterial();
    (void)HostileTable();
    return fuzz::Initialise(Seeds);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    Run(in);
    return 0;
}
