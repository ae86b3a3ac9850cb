// The ecall boundary as a hostile host sees it: any ecall index with an
// arbitrary marshalling record and host buffers of any content and length,
// a few ecalls in a row, against a device in each of its states.
//
// Input: the state, flags (bit 0: a finger on the sensor; bit 1: the first
// ecall runs on a second host thread beside the others), then ecalls, each
// an index, where the record lies, the record's bytes, and for each pointer
// field where it points and the bytes of the host buffer. The harness owns the addresses (a host that names
// memory it does not have faults in its own process); lengths, values and
// contents are the input's.
//
// Checks besides the sanitizers: a record or a tested pointer field in
// enclave memory is refused with status 2 and its result left as it was; an
// index past the table answers 0x1001.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "enclave/ecall_bridges.h"
#include "enclave/enclave_interface.h"
#include "enclave/sgx_device.h"
#include "fuzz/fuzz_support.h"
#include "platform/sgx_urts.h"

namespace {

using fuzz::Bytes;

enum class Field : uint8_t { kIn, kInFixed, kOut, kInOut, kHost };

struct Pointer {
    Field kind;
    uint8_t offset;
    /* kIn: offset of the u32 length; kHost: offset of the in,out size field
     * whose value is the size the host announces (0: `size` bytes). */
    uint8_t length_offset;
    uint32_t size;
    bool tested; /* must lie outside the enclave */
};

struct Layout {
    uint32_t record_size;
    uint32_t count;
    Pointer pointers[4];
};

constexpr Pointer In(uint8_t offset, uint8_t length_offset) { return {Field::kIn, offset, length_offset, 0, true}; }
constexpr Pointer InFixed(uint8_t offset, uint32_t size) { return {Field::kInFixed, offset, 0, size, true}; }
constexpr Pointer Out(uint8_t offset, uint32_t size) { return {Field::kOut, offset, 0, size, true}; }
constexpr Pointer InOut(uint8_t offset, uint32_t size) { return {Field::kInOut, offset, 0, size, true}; }
constexpr Pointer Host(uint8_t offset, uint8_t size_field, uint32_t size = 0, bool tested = false) {
    return {Field::kHost, offset, size_field, size, tested};
}

/* The records of enclave_interface.h, read field by field. */
const Layout kLayouts[ECALL_COUNT] = {
    {8, 0, {}},                                                     /* 0 nop */
    {16, 0, {}},                                                    /* 1 create */
    {4, 0, {}},                                                     /* 2 destroy */
    {16, 1, {Out(8, 8)}},                                           /* 3 info */
    {8, 0, {}},                                                     /* 4 clear */
    {16, 1, {Out(8, 4)}},                                           /* 5 init */
    {4, 0, {}},                                                     /* 6 finalize */
    {16, 1, {Out(8, 4)}},                                           /* 7 calibration */
    {32, 2, {Out(8, 4), Out(24, 4)}},                               /* 8 get image */
    {4, 0, {}},                                                     /* 9 wait finger remove */
    {8, 0, {}},                                                     /* 10 abort */
    {8, 0, {}},                                                     /* 11 detect mode */
    {8, 0, {}},                                                     /* 12 power off */
    {8, 0, {}},                                                     /* 13 power state */
    {24, 2, {Out(8, 4), Out(16, 4)}},                               /* 14 accept */
    {40, 3, {In(8, 16), InOut(32, 4), Host(24, 32)}},               /* 15 bind key */
    {40, 2, {In(8, 16), In(24, 32)}},                               /* 16 verify begin */
    {32, 2, {In(8, 16), Out(24, 4)}},                               /* 17 verify sample */
    {32, 3, {InOut(24, 4), Host(8, 0, 32, true), Host(16, 24)}},    /* 18 verify finish */
    {4, 0, {}},                                                     /* 19 verify discard */
    {24, 2, {InOut(16, 4), Host(8, 16)}},                           /* 20 enrol begin */
    {16, 1, {Out(8, 4)}},                                           /* 21 enrol update */
    {32, 2, {In(8, 16), Out(24, 4)}},                               /* 22 enrol check */
    {40, 3, {In(8, 16), InOut(32, 4), Host(24, 32)}},               /* 23 enrol commit */
    {4, 0, {}},                                                     /* 24 enrol discard */
    {72, 4, {In(8, 16), InFixed(24, 65), InOut(40, 4), InOut(56, 4)}}, /* 25 secure exchange */
    {32, 1, {In(8, 16)}},                                           /* 26 secure import */
    {40, 3, {In(8, 16), Out(24, 4), InOut(32, 4)}},                 /* 27 check version */
    {4, 0, {}},                                                     /* 28 reset */
};

/* Where a pointer field or the record points, as the input selects it
 * (modulo 8; every other value is host memory). */
enum Placement : uint8_t { kHostMemory = 0, kNull = 6, kEnclaveMemory = 7 };

Placement PlacementOf(uint8_t selector) {
    switch (selector % 8) {
    case 6: return kNull;
    case 7: return kEnclaveMemory;
    default: return kHostMemory;
    }
}

/* Buffers larger than this are cut to it (length fields rewritten). */
constexpr uint32_t kMaxBuffer = 1u << 20;
/* Captures wait at most this long in host milliseconds. */
constexpr uint32_t kMaxTimeoutMs = 2000;
constexpr uint32_t kMaxCalls = 6;
constexpr uint32_t kResultMark = 0xA5A5A5A5;

/* Enclave memory a hostile host may name: a block of the enclave's heap. */
uint8_t g_enclave_block[1024];

uint32_t Get32(const Bytes& record, uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, record.data() + offset, 4);
    return v;
}

void Set32(Bytes* record, uint32_t offset, uint32_t v) { std::memcpy(record->data() + offset, &v, 4); }

void Set64(Bytes* record, uint32_t offset, uint64_t v) { std::memcpy(record->data() + offset, &v, 8); }

uint64_t EnclaveAddress() { return reinterpret_cast<uintptr_t>(g_enclave_block); }

/* One ecall of the input, its record and buffers in place. */
struct Ecall {
    uint32_t index = 0;
    Placement record_place = kHostMemory;
    bool enclave_pointer = false;
    std::vector<std::unique_ptr<fuzz::HostBlock>> blocks;
    std::unique_ptr<fuzz::HostBlock> host_record;
    void* ms = nullptr;
};

Ecall Prepare(fuzz::Reader& in) {
    const uint32_t index = in.U8() % 32;
    const Placement record_place = PlacementOf(in.U8());
    const Layout* layout = index < ECALL_COUNT ? &kLayouts[index] : nullptr;
    const uint32_t record_size = layout != nullptr ? layout->record_size : 8;
    Bytes record = in.TakePadded(record_size);
    if (index == ECALL_SGX_GET_IMAGE) Set32(&record, 16, Get32(record, 16) % (kMaxTimeoutMs + 1));

    std::vector<std::unique_ptr<fuzz::HostBlock>> blocks;
    bool enclave_pointer = false;
    for (uint32_t i = 0; layout != nullptr && i < layout->count; ++i) {
        const Pointer& p = layout->pointers[i];
        const Placement place = PlacementOf(in.U8());
        uint32_t length = p.size;
        if (p.kind == Field::kIn) {
            length = Get32(record, p.length_offset);
            if (length > kMaxBuffer) {
                length %= kMaxBuffer;
                Set32(&record, p.length_offset, length);
            }
        }
        if (place == kNull) {
            Set64(&record, p.offset, 0);
            continue;
        }
        if (place == kEnclaveMemory) {
            Set64(&record, p.offset, EnclaveAddress());
            if (p.tested) enclave_pointer = true;
            continue;
        }
        if (p.kind == Field::kHost && p.length_offset != 0) {
            /* Room for what the size field announces. The field's host
             * buffer is made first (it comes earlier in the layout). */
            uint32_t announced = 0;
            const uint64_t field = [&] {
                uint64_t a;
                std::memcpy(&a, record.data() + p.length_offset, 8);
                return a;
            }();
            if (field != 0 && field != EnclaveAddress()) {
                auto* size_field = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(field));
                std::memcpy(&announced, size_field, 4);
                /* The host has the memory it announces: a larger announcement
                 * is cut to what the harness gives. */
                if (announced > kMaxBuffer) {
                    announced %= kMaxBuffer + 1;
                    std::memcpy(size_field, &announced, 4);
                }
            }
            length = announced;
        }
        auto block = std::make_unique<fuzz::HostBlock>(length);
        if (p.kind == Field::kIn || p.kind == Field::kInFixed || p.kind == Field::kInOut) {
            const Bytes content = in.TakePadded(length);
            if (length != 0) std::memcpy(block->data(), content.data(), length);
        }
        Set64(&record, p.offset, block->address());
        blocks.push_back(std::move(block));
    }

    if (layout != nullptr && layout->record_size >= 4 && index != ECALL_SGX_NOP) Set32(&record, 0, kResultMark);
    Ecall call;
    call.index = index;
    call.record_place = record_place;
    call.enclave_pointer = enclave_pointer;
    call.blocks = std::move(blocks);
    call.host_record = std::make_unique<fuzz::HostBlock>(record_size);
    std::memcpy(call.host_record->data(), record.data(), record_size);
    call.ms = call.host_record->data();
    if (record_place == kNull) call.ms = nullptr;
    if (record_place == kEnclaveMemory) {
        /* Refused before it is read: two calls may share the block. */
        std::memcpy(g_enclave_block, record.data(), record_size);
        call.ms = g_enclave_block;
    }
    return call;
}

void Make(const Ecall& call, sgx_enclave_id_t eid) {
    const sgx_status_t status = sgx_ecall(eid, call.index, sim::SimHost::OcallTable(), call.ms);
    const uint8_t* result = call.host_record->data();
    if (std::getenv("YV_FUZZ_VERBOSE") != nullptr) {
        std::fprintf(stderr, "ecall %u: status %#x, answer %u\n", call.index, status,
                     call.record_place == kHostMemory ? Get32(Bytes(result, result + 4), 0) : 0);
    }
    if (call.index >= ECALL_COUNT) {
        FUZZ_CHECK(status == SGX_ERROR_INVALID_FUNCTION);
        return;
    }
    if (call.record_place != kHostMemory || call.enclave_pointer) {
        FUZZ_CHECK(status == SGX_ERROR_INVALID_PARAMETER);
        if (call.record_place == kHostMemory) FUZZ_CHECK(Get32(Bytes(result, result + 4), 0) == kResultMark);
    }
}

struct Enclave {
    sgx_enclave_id_t eid = 0;
    Enclave() { sgx_create_enclave(&yv_enclave_image, &eid); }
};

/* ---- seeds -------------------------------------------------------------- */

/* One ecall as the input encodes it: every field in host memory. */
class Call {
public:
    explicit Call(uint32_t index) : index_(index), record_(kLayouts[index].record_size, 0) {}
    Call& Value32(uint32_t offset, uint32_t v) {
        Set32(&record_, offset, v);
        return *this;
    }
    /* Contents of the pointer fields, in layout order (empty for out and
     * host fields). */
    Call& Buffer(Bytes bytes) {
        buffers_.push_back(std::move(bytes));
        return *this;
    }
    Call& Place(uint8_t record_place) {
        record_place_ = record_place;
        return *this;
    }
    void AppendTo(fuzz::Writer* w) const {
        w->U8(static_cast<uint8_t>(index_)).U8(record_place_).Put(record_);
        const Layout& layout = kLayouts[index_];
        for (uint32_t i = 0; i < layout.count; ++i) {
            w->U8(pointer_place_);
            if (i < buffers_.size()) w->Put(buffers_[i]);
        }
    }
    Call& PointersIn(uint8_t place) {
        pointer_place_ = place;
        return *this;
    }

private:
    uint32_t index_;
    Bytes record_;
    std::vector<Bytes> buffers_;
    uint8_t record_place_ = kHostMemory;
    uint8_t pointer_place_ = kHostMemory;
};

Bytes U32Bytes(uint32_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)}; }

Bytes Input(fuzz::DeviceState state, uint8_t flags, const std::vector<Call>& calls) {
    fuzz::Writer w;
    w.U8(static_cast<uint8_t>(state)).U8(flags);
    for (const Call& call : calls) call.AppendTo(&w);
    return w.bytes();
}

std::vector<Bytes> Seeds() {
    using S = fuzz::DeviceState;
    const fuzz::Material& m = fuzz::SharedMaterial();
    const uint32_t sealed_size = static_cast<uint32_t>(m.sealed_template.size());
    const uint32_t key_length = static_cast<uint32_t>(m.auth_key.size());
    const uint32_t id_length = static_cast<uint32_t>(m.identity.size());
    std::vector<Bytes> seeds;
    seeds.push_back(Input(S::kCount, 0, {Call(ECALL_SGX_NOP), Call(ECALL_SGX_DEVICE_CREATE).Value32(4, fuzz::kFirmware).Value32(8, 0xF0),
                                         Call(ECALL_SGX_INIT_DEVICE), Call(ECALL_SGX_DEVICE_INFO), Call(ECALL_SGX_DEVICE_DESTROY)}));
    seeds.push_back(Input(S::kCreated, 0, {Call(ECALL_SGX_INIT_DEVICE), Call(ECALL_SGX_CALIBRATION), Call(ECALL_SGX_FINALIZE_DEVICE)}));
    seeds.push_back(Input(S::kInitialised, 1, {Call(ECALL_SGX_GET_IMAGE).Value32(4, PURPOSE_VERIFY).Value32(16, 1500),
                                               Call(ECALL_SGX_ACCEPT), Call(ECALL_SGX_WAIT_FINGER_REMOVE)}));
    seeds.push_back(Input(S::kInitialised, 0, {Call(ECALL_SGX_VERIFY_BIND_KEY).Value32(16, key_length).Buffer(m.auth_key).Buffer(U32Bytes(560 + key_length)),
                                               Call(ECALL_SGX_ENROLL_BEGIN).Buffer(U32Bytes(32)),
                                               Call(ECALL_SGX_CLEAR_DATA).Value32(4, 3)}));
    seeds.push_back(Input(S::kInitialised, 0, {Call(ECALL_SGX_SET_ABORT).Value32(4, 1), Call(ECALL_SGX_SET_DETECT_MODE).Value32(4, 1),
                                               Call(ECALL_SGX_SET_POWER_STATE).Value32(4, 0), Call(ECALL_SGX_SET_POWER_OFF),
                                               Call(ECALL_SGX_RESET_DEVICE)}));
    seeds.push_back(Input(S::kInitialised, 0, {Call(ECALL_SGX_SECURE_EXCHANGE).Value32(16, 4).Buffer({1, 2, 3, 4}).Buffer(Bytes(65, 7)).Buffer(U32Bytes(4)).Buffer(U32Bytes(4)),
                                               Call(ECALL_SGX_SECURE_IMPORT).Value32(16, 4).Buffer({1, 2, 3, 4}),
                                               Call(ECALL_SGX_CHECK_VERSION_AND_UPDATE).Value32(16, 16).Buffer(Bytes(16, 0x30)).Buffer({}).Buffer(U32Bytes(0))}));
    seeds.push_back(Input(S::kImageVerify, 0, {Call(ECALL_SGX_ACCEPT), Call(ECALL_SGX_VERIFY_BEGIN).Value32(16, 32).Value32(32, static_cast<uint32_t>(m.sealed_auth_key.size()))
                                                                         .Buffer(m.secure_id).Buffer(m.sealed_auth_key)}));
    seeds.push_back(Input(S::kImageEnroll, 0, {Call(ECALL_SGX_ENROLL_BEGIN).PointersIn(kNull), Call(ECALL_SGX_ACCEPT), Call(ECALL_SGX_ENROLL_UPDATE)}));
    seeds.push_back(Input(S::kVerifySample, 0, {Call(ECALL_SGX_VERIFY_BEGIN).Value32(16, 32).Value32(32, static_cast<uint32_t>(m.sealed_auth_key.size()))
                                                    .Buffer(m.secure_id).Buffer(m.sealed_auth_key)}));
    seeds.push_back(Input(S::kVerifying, 0, {Call(ECALL_SGX_VERIFY_SAMPLE).Value32(16, sealed_size).Buffer(m.sealed_template), Call(ECALL_SGX_VERIFY_DISCARD)}));
    seeds.push_back(Input(S::kVerifyMatched, 0, {Call(ECALL_SGX_VERIFY_FINISH).Buffer(U32Bytes(sealed_size))}));
    seeds.push_back(Input(S::kEnrolling, 0, {Call(ECALL_SGX_ENROLL_UPDATE), Call(ECALL_SGX_ENROLL_DISCARD)}));
    seeds.push_back(Input(S::kEnrollComplete, 0, {Call(ECALL_SGX_ENROLL_CHECK).Value32(16, sealed_size).Buffer(m.sealed_template),
                                                  Call(ECALL_SGX_ENROLL_COMMIT).Value32(16, id_length).Buffer(m.identity).Buffer(U32Bytes(sealed_size))}));
    /* A second host thread: a capture beside its abort, two samples at
     * once, a destruction while a capture runs. */
    seeds.push_back(Input(S::kInitialised, 2, {Call(ECALL_SGX_GET_IMAGE).Value32(4, PURPOSE_VERIFY).Value32(16, 1500),
                                               Call(ECALL_SGX_SET_ABORT).Value32(4, 1), Call(ECALL_SGX_WAIT_FINGER_REMOVE)}));
    seeds.push_back(Input(S::kVerifying, 2, {Call(ECALL_SGX_VERIFY_SAMPLE).Value32(16, sealed_size).Buffer(m.sealed_template),
                                             Call(ECALL_SGX_VERIFY_SAMPLE).Value32(16, sealed_size).Buffer(m.sealed_template),
                                             Call(ECALL_SGX_VERIFY_FINISH).Buffer(U32Bytes(sealed_size))}));
    seeds.push_back(Input(S::kInitialised, 3, {Call(ECALL_SGX_GET_IMAGE).Value32(4, PURPOSE_VERIFY).Value32(16, 1500),
                                               Call(ECALL_SGX_DEVICE_DESTROY), Call(ECALL_SGX_SET_ABORT).Value32(4, 1)}));
    /* Refusals: a record in enclave memory, a pointer into it, an index past the table. */
    seeds.push_back(Input(S::kInitialised, 0, {Call(ECALL_SGX_INIT_DEVICE).Place(kEnclaveMemory), Call(ECALL_SGX_ACCEPT).PointersIn(kEnclaveMemory),
                                               Call(ECALL_SGX_VERIFY_FINISH).PointersIn(kEnclaveMemory)}));
    fuzz::Writer past;
    past.U8(static_cast<uint8_t>(S::kInitialised)).U8(0).U8(29).U8(0).Put(Bytes(8, 0));
    seeds.push_back(past.bytes());
    return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::EnsureEnclave();
    (void)fuzz::SharedMaterial();
    return fuzz::Initialise(Seeds);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Enclave enclave;
    fuzz::Reader in(data, size);
    const auto state = static_cast<fuzz::DeviceState>(in.U8() % (static_cast<uint8_t>(fuzz::DeviceState::kCount) + 1));
    const uint8_t flags = in.U8();

    fuzz::Machine machine;
    if ((flags & 1) != 0) machine.PlaceFinger();
    /* The last state value means no device at all. */
    if (state != fuzz::DeviceState::kCount) {
        std::unique_ptr<fuzz::OpenDevice> device = fuzz::MakeDevice(machine, state);
        if (device == nullptr) fuzz::Fail("the device does not reach its state");
        g_pDevice = device.release();
    }
    std::vector<Ecall> calls;
    for (uint32_t n = 0; n < kMaxCalls && !in.empty(); ++n) calls.push_back(Prepare(in));
    /* Flag bit 1: the first ecall runs on a second host thread, beside the
     * others. */
    std::thread beside;
    size_t first = 0;
    if ((flags & 2) != 0 && !calls.empty()) {
        beside = std::thread([&] { Make(calls[0], enclave.eid); });
        first = 1;
    }
    for (size_t i = first; i < calls.size(); ++i) Make(calls[i], enclave.eid);
    if (beside.joinable()) beside.join();
    delete g_pDevice;
    g_pDevice = nullptr;
    return 0;
}
