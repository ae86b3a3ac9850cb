/*
 * Builds each ecall's record in host memory, makes the ecall and copies the answers back to the
 * caller. A Record owns the record block and, keyed by field offset, one extra host allocation for
 * every pointer field it fills, with that allocation's address written into the field. Each
 * wrapper first sets plain fields and stages inputs with In, U32 or U64, then calls Raw, and only
 * afterwards copies outputs out with TakeU32 or TakeU64, so the staged areas have to live until
 * the wrapper returns. Raw adds the ecall's thread CPU time to the client's total and reads the
 * operation's answer from the record's first four bytes.
 */
#include "sim/host/enclave_client.h"

#include <cstring>
#include <map>
#include <memory>

#include "enclave/ecall_bridges.h"
#include "enclave/enclave_interface.h"
#include "platform/untrusted_memory.h"

namespace sim {

// The block comes from untrusted memory and is zeroed, so any field or area the enclave never
// writes reads back as zero; when the allocation fails, data_ stays null and the memset is
// skipped.
HostBuffer::HostBuffer(size_t size) : size_(size) {
    data_ = static_cast<uint8_t*>(untrusted_alloc(size));
    if (data_ != nullptr) std::memset(data_, 0, size);
}

// Frees through untrusted_free, pairing with the untrusted_alloc in the constructor.
HostBuffer::~HostBuffer() { untrusted_free(data_); }

// The block's address as the 64-bit integer that the pointer fields of a record carry.
uint64_t HostBuffer::address() const { return reinterpret_cast<uintptr_t>(data_); }

namespace {

/* An ecall record in host memory, with the host areas its pointer fields
 * name. */
class Record {
public:
    // The caller sizes the block with sizeof the ecall's record struct; it starts zeroed, so every
    // field a wrapper leaves unset goes to the enclave as 0.
    explicit Record(size_t size) : block_(size) {}

    template <typename T>
    void Set(size_t offset, T value) {
        // memcpy rather than a typed store, so offsets need not be aligned for T; the width
        // written is sizeof(T) of the argument's deduced type, and nothing checks that offset plus
        // that width stays inside the block.
        std::memcpy(block_.data() + offset, &value, sizeof value);
    }
    template <typename T>
    T Get(size_t offset) const {
        T value;
        // Reads through memcpy for the same alignment reason as Set.
        std::memcpy(&value, block_.data() + offset, sizeof value);
        return value;
    }
    /* A host copy of `bytes` (none when empty), and its length. */
    void In(size_t offset, const Bytes& bytes, size_t length_offset) {
        // The length is written even for empty input, so an empty Bytes reaches the enclave as
        // length 0 with the address field still at the block's initial zero.
        Set<uint32_t>(length_offset, static_cast<uint32_t>(bytes.size()));
        if (bytes.empty()) return;
        // Example: a 16-byte key gets its own 16-byte HostBuffer, whose address goes at `offset`
        // and 16 at `length_offset`.
        HostBuffer* area = Area(offset, bytes.size());
        std::memcpy(area->data(), bytes.data(), bytes.size());
    }
    /* A u32 in host memory for an out or in,out field; none when `value`
     * is null, so that the field is absent. */
    void U32(size_t offset, const uint32_t* value) {
        if (value == nullptr) return;
        // The caller's value is copied in, so an in,out field carries it into the enclave; for a
        // pure out field it is simply the starting value.
        std::memcpy(Area(offset, 4)->data(), value, 4);
    }
    void TakeU32(size_t offset, uint32_t* value) const {
        // The value is copied back only when the caller gave a destination and U32 staged an area
        // at this offset; otherwise the caller's variable is left untouched.
        auto it = areas_.find(offset);
        if (value != nullptr && it != areas_.end()) std::memcpy(value, it->second->data(), 4);
    }
    void U64(size_t offset, const uint64_t* value) {
        if (value == nullptr) return;
        std::memcpy(Area(offset, 8)->data(), value, 8);
    }
    void TakeU64(size_t offset, uint64_t* value) const {
        // Same rule as TakeU32, for the 8-byte areas that U64 stages.
        auto it = areas_.find(offset);
        if (value != nullptr && it != areas_.end()) std::memcpy(value, it->second->data(), 8);
    }
    // The record block itself, passed to Raw as the ecall's record pointer.
    void* address() const { return block_.data(); }

private:
    HostBuffer* Area(size_t offset, size_t size) {
        // A second call at the same offset replaces the earlier area, whose buffer the unique_ptr
        // frees, and repoints the field. areas_ keeps every area alive until the Record is
        // destroyed, which is after the wrapper has taken its outputs.
        auto& area = areas_[offset];
        area = std::make_unique<HostBuffer>(size);
        Set<uint64_t>(offset, area->address());
        return area.get();
    }

    // The record, sized as the ecall's record struct.
    HostBuffer block_;
    // Host areas keyed by the offset of the pointer field that names them, so TakeU32 and TakeU64
    // can find them by offset.
    std::map<size_t, std::unique_ptr<HostBuffer>> areas_;
};

}  // namespace

// Loads the enclave image into eid_; every ecall below is made against that id.
EnclaveClient::EnclaveClient() { sgx_create_enclave(&yv_enclave_image, &eid_); }

EnclaveClient::~EnclaveClient() { sgx_destroy_enclave(eid_); }

EcallResult EnclaveClient::Raw(uint32_t index, void* record) {
    EcallResult r;
    // Timed with this thread's CPU clock, so the total includes the ocalls served inside the ecall
    // on this thread.
    const uint64_t start = ThreadCpuNanoseconds();
    r.status = sgx_ecall(eid_, index, SimHost::OcallTable(), record);
    ecall_cpu_ns_ += ThreadCpuNanoseconds() - start;
    // The answer is read only after a successful transition, and never for ECALL_SGX_NOP; in those
    // cases it stays 0, so ok() is false.
    if (r.status == SGX_SUCCESS && index != ECALL_SGX_NOP) std::memcpy(&r.answer, record, 4);
    return r;
}

EcallResult EnclaveClient::Nop() {
    // An all-zero record of the no-op's size; Raw never reads an answer for this ecall, so only
    // the status tells the caller anything.
    Record record(sizeof(ms_ecall_SGXNop));
    return Raw(ECALL_SGX_NOP, record.address());
}

EcallResult EnclaveClient::DeviceCreate(uint16_t firmware_version, uint64_t device_handle) {
    Record record(sizeof(ms_ecall_SGXDeviceCreate));
    // Set deduces the width from the argument: firmware_version goes in as 2 bytes and
    // device_handle as 8.
    record.Set(offsetof(ms_ecall_SGXDeviceCreate, firmware_version), firmware_version);
    record.Set(offsetof(ms_ecall_SGXDeviceCreate, device_handle), device_handle);
    return Raw(ECALL_SGX_DEVICE_CREATE, record.address());
}

EcallResult EnclaveClient::DeviceDestroy() {
    Record record(sizeof(ms_ecall_result_only));
    return Raw(ECALL_SGX_DEVICE_DESTROY, record.address());
}

EcallResult EnclaveClient::DeviceInfo(uint64_t* info_address) {
    Record record(sizeof(ms_ecall_SGXDeviceInfo));
    const uint64_t zero = 0;
    // When the caller wants the address, an 8-byte area holding 0 gives the enclave somewhere to
    // write the host address of the info record; with a null pointer the field stays 0. If the
    // enclave writes nothing there, *info_address comes back 0.
    record.U64(offsetof(ms_ecall_SGXDeviceInfo, info_address), info_address ? &zero : nullptr);
    const EcallResult r = Raw(ECALL_SGX_DEVICE_INFO, record.address());
    record.TakeU64(offsetof(ms_ecall_SGXDeviceInfo, info_address), info_address);
    return r;
}

EcallResult EnclaveClient::ClearData(uint32_t flags) {
    Record record(sizeof(ms_ecall_value));
    record.Set(offsetof(ms_ecall_value, value), flags);
    return Raw(ECALL_SGX_CLEAR_DATA, record.address());
}

// calibrated is in,out: the caller's value goes in and the enclave's comes back; a null pointer
// sends no area and reads nothing back.
EcallResult EnclaveClient::InitDevice(uint32_t* calibrated) {
    Record record(sizeof(ms_ecall_calibrated));
    record.U32(offsetof(ms_ecall_calibrated, calibrated), calibrated);
    const EcallResult r = Raw(ECALL_SGX_INIT_DEVICE, record.address());
    record.TakeU32(offsetof(ms_ecall_calibrated, calibrated), calibrated);
    return r;
}

EcallResult EnclaveClient::FinalizeDevice() {
    Record record(sizeof(ms_ecall_result_only));
    return Raw(ECALL_SGX_FINALIZE_DEVICE, record.address());
}

// Same record layout and in,out handling as InitDevice; only the ecall index differs.
EcallResult EnclaveClient::Calibration(uint32_t* calibrated) {
    Record record(sizeof(ms_ecall_calibrated));
    record.U32(offsetof(ms_ecall_calibrated, calibrated), calibrated);
    const EcallResult r = Raw(ECALL_SGX_CALIBRATION, record.address());
    record.TakeU32(offsetof(ms_ecall_calibrated, calibrated), calibrated);
    return r;
}

EcallResult EnclaveClient::GetImage(uint32_t purpose, uint32_t* quality, uint32_t timeout_ms,
                                    uint32_t* capture_result) {
    Record record(sizeof(ms_ecall_SGXGetImage));
    // purpose and timeout_ms are plain inputs. quality and capture_result each get their own
    // 4-byte area and are read back separately, so either pointer may be null.
    record.Set(offsetof(ms_ecall_SGXGetImage, purpose), purpose);
    record.Set(offsetof(ms_ecall_SGXGetImage, timeout_ms), timeout_ms);
    record.U32(offsetof(ms_ecall_SGXGetImage, quality), quality);
    record.U32(offsetof(ms_ecall_SGXGetImage, capture_result), capture_result);
    const EcallResult r = Raw(ECALL_SGX_GET_IMAGE, record.address());
    record.TakeU32(offsetof(ms_ecall_SGXGetImage, quality), quality);
    record.TakeU32(offsetof(ms_ecall_SGXGetImage, capture_result), capture_result);
    return r;
}

EcallResult EnclaveClient::WaitFingerRemove() {
    Record record(sizeof(ms_ecall_result_only));
    return Raw(ECALL_SGX_WAIT_FINGER_REMOVE, record.address());
}

namespace {

// Shared by the four setters below, whose records hold a single u32 value; they differ only in the
// ecall index.
EcallResult ValueCall(EnclaveClient* client, uint32_t index, uint32_t value) {
    Record record(sizeof(ms_ecall_value));
    record.Set(offsetof(ms_ecall_value, value), value);
    return client->Raw(index, record.address());
}

}  // namespace

EcallResult EnclaveClient::SetAbort(uint32_t abort) { return ValueCall(this, ECALL_SGX_SET_ABORT, abort); }
EcallResult EnclaveClient::SetDetectMode(uint32_t enable) {
    return ValueCall(this, ECALL_SGX_SET_DETECT_MODE, enable);
}
EcallResult EnclaveClient::SetPowerOff(uint32_t value) {
    return ValueCall(this, ECALL_SGX_SET_POWER_OFF, value);
}
EcallResult EnclaveClient::SetPowerState(uint32_t off) {
    return ValueCall(this, ECALL_SGX_SET_POWER_STATE, off);
}

EcallResult EnclaveClient::Accept(uint32_t* accept_result) {
    Record record(sizeof(ms_ecall_SGXAccept));
    const uint32_t zero = 0;
    // reserved_out is always given an area holding 0, so that field is never absent, though
    // nothing is read back from it; accept_result is optional like the other out fields.
    record.U32(offsetof(ms_ecall_SGXAccept, reserved_out), &zero);
    record.U32(offsetof(ms_ecall_SGXAccept, accept_result), accept_result);
    const EcallResult r = Raw(ECALL_SGX_ACCEPT, record.address());
    record.TakeU32(offsetof(ms_ecall_SGXAccept, accept_result), accept_result);
    return r;
}

EcallResult EnclaveClient::VerifyBindKey(const Bytes& key, uint64_t sealed_address, uint32_t* size) {
    Record record(sizeof(ms_ecall_SGXVerifyBindKey));
    // The key is copied into host memory along with its length. sealed_address is a caller-owned
    // host allocation the enclave writes into, and *size follows the size protocol: its capacity
    // going in, the bytes written or needed coming out.
    record.In(offsetof(ms_ecall_SGXVerifyBindKey, key), key, offsetof(ms_ecall_SGXVerifyBindKey, length));
    record.Set(offsetof(ms_ecall_SGXVerifyBindKey, sealed_key), sealed_address);
    record.U32(offsetof(ms_ecall_SGXVerifyBindKey, size), size);
    const EcallResult r = Raw(ECALL_SGX_VERIFY_BIND_KEY, record.address());
    record.TakeU32(offsetof(ms_ecall_SGXVerifyBindKey, size), size);
    return r;
}

EcallResult EnclaveClient::VerifyBegin(const Bytes& secure_id, const Bytes& sealed_key) {
    Record record(sizeof(ms_ecall_SGXVerifyBegin));
    // Two inputs, each copied with its own length field; either may be empty, which sends length 0
    // and no area.
    record.In(offsetof(ms_ecall_SGXVerifyBegin, secure_id), secure_id,
              offsetof(ms_ecall_SGXVerifyBegin, id_length));
    record.In(offsetof(ms_ecall_SGXVerifyBegin, sealed_key), sealed_key,
              offsetof(ms_ecall_SGXVerifyBegin, key_length));
    return Raw(ECALL_SGX_VERIFY_BEGIN, record.address());
}

namespace {

// Shared by VerifySample and EnrollCheck, whose records have one layout: a sealed template in and
// a u32 outcome out.
EcallResult SealedTemplateCall(EnclaveClient* client, uint32_t index, const Bytes& sealed,
                               uint32_t* outcome) {
    Record record(sizeof(ms_ecall_sealed_template));
    record.In(offsetof(ms_ecall_sealed_template, sealed), sealed,
              offsetof(ms_ecall_sealed_template, length));
    record.U32(offsetof(ms_ecall_sealed_template, outcome), outcome);
    const EcallResult r = client->Raw(index, record.address());
    record.TakeU32(offsetof(ms_ecall_sealed_template, outcome), outcome);
    return r;
}

}  // namespace

EcallResult EnclaveClient::VerifySample(const Bytes& sealed_template, uint32_t* verify_result) {
    return SealedTemplateCall(this, ECALL_SGX_VERIFY_SAMPLE, sealed_template, verify_result);
}

EcallResult EnclaveClient::VerifyFinish(uint64_t auth_value_address, uint64_t sealed_address,
                                        uint32_t* size) {
    Record record(sizeof(ms_ecall_SGXVerifyFinish));
    // Both addresses are caller-owned host allocations passed through unchanged; only size is
    // staged and read back.
    record.Set(offsetof(ms_ecall_SGXVerifyFinish, auth_value), auth_value_address);
    record.Set(offsetof(ms_ecall_SGXVerifyFinish, sealed), sealed_address);
    record.U32(offsetof(ms_ecall_SGXVerifyFinish, size), size);
    const EcallResult r = Raw(ECALL_SGX_VERIFY_FINISH, record.address());
    record.TakeU32(offsetof(ms_ecall_SGXVerifyFinish, size), size);
    return r;
}

EcallResult EnclaveClient::VerifyDiscard() {
    Record record(sizeof(ms_ecall_result_only));
    return Raw(ECALL_SGX_VERIFY_DISCARD, record.address());
}

EcallResult EnclaveClient::EnrollBegin(uint64_t secure_id_address, uint32_t* size) {
    Record record(sizeof(ms_ecall_SGXEnrollBegin));
    // secure_id_address is the caller's host allocation that the enclave is to fill, under the
    // same size protocol as the other sealed outputs.
    record.Set(offsetof(ms_ecall_SGXEnrollBegin, secure_id), secure_id_address);
    record.U32(offsetof(ms_ecall_SGXEnrollBegin, size), size);
    const EcallResult r = Raw(ECALL_SGX_ENROLL_BEGIN, record.address());
    record.TakeU32(offsetof(ms_ecall_SGXEnrollBegin, size), size);
    return r;
}

EcallResult EnclaveClient::EnrollUpdate(uint32_t* enroll_result) {
    Record record(sizeof(ms_ecall_SGXEnrollUpdate));
    record.U32(offsetof(ms_ecall_SGXEnrollUpdate, enroll_result), enroll_result);
    const EcallResult r = Raw(ECALL_SGX_ENROLL_UPDATE, record.address());
    record.TakeU32(offsetof(ms_ecall_SGXEnrollUpdate, enroll_result), enroll_result);
    return r;
}

EcallResult EnclaveClient::EnrollCheck(const Bytes& sealed_template, uint32_t* check_result) {
    return SealedTemplateCall(this, ECALL_SGX_ENROLL_CHECK, sealed_template, check_result);
}

EcallResult EnclaveClient::EnrollCommit(const Bytes& identity, uint64_t sealed_address, uint32_t* size) {
    Record record(sizeof(ms_ecall_SGXEnrollCommit));
    // The identity bytes are copied in with their length, and the sealed result goes to the
    // caller's allocation at sealed_address under the size protocol.
    record.In(offsetof(ms_ecall_SGXEnrollCommit, identity), identity,
              offsetof(ms_ecall_SGXEnrollCommit, length));
    record.Set(offsetof(ms_ecall_SGXEnrollCommit, sealed), sealed_address);
    record.U32(offsetof(ms_ecall_SGXEnrollCommit, size), size);
    const EcallResult r = Raw(ECALL_SGX_ENROLL_COMMIT, record.address());
    record.TakeU32(offsetof(ms_ecall_SGXEnrollCommit, size), size);
    return r;
}

EcallResult EnclaveClient::EnrollDiscard() {
    Record record(sizeof(ms_ecall_result_only));
    return Raw(ECALL_SGX_ENROLL_DISCARD, record.address());
}

EcallResult EnclaveClient::CheckVersionAndUpdate(const Bytes& image, uint32_t* flag, uint32_t* update) {
    Record record(sizeof(ms_ecall_SGXCheckVersionAndUpdate));
    // The whole image is copied into host memory before the call; flag and update are separate
    // in,out u32 fields, each read back only if it was given.
    record.In(offsetof(ms_ecall_SGXCheckVersionAndUpdate, image), image,
              offsetof(ms_ecall_SGXCheckVersionAndUpdate, length));
    record.U32(offsetof(ms_ecall_SGXCheckVersionAndUpdate, flag), flag);
    record.U32(offsetof(ms_ecall_SGXCheckVersionAndUpdate, update), update);
    const EcallResult r = Raw(ECALL_SGX_CHECK_VERSION_AND_UPDATE, record.address());
    record.TakeU32(offsetof(ms_ecall_SGXCheckVersionAndUpdate, flag), flag);
    record.TakeU32(offsetof(ms_ecall_SGXCheckVersionAndUpdate, update), update);
    return r;
}

EcallResult EnclaveClient::ResetDevice() {
    Record record(sizeof(ms_ecall_result_only));
    return Raw(ECALL_SGX_RESET_DEVICE, record.address());
}

}  // namespace sim
