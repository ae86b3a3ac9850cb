/*
 * The host driver's side of the ecalls: loads the enclave and makes each
 * ecall with its record in host memory, as a host driver does. Buffers the
 * ecalls take or give are copied to and from host memory here; host
 * addresses the enclave writes to later (ocall 5) are host allocations the
 * caller owns.
 */
#ifndef YV_SIM_HOST_ENCLAVE_CLIENT_H
#define YV_SIM_HOST_ENCLAVE_CLIENT_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/sgx_urts.h"
#include "sim/host/sim_host.h"

namespace sim {

using Bytes = std::vector<uint8_t>;

/* What one ecall gave back: the transition's status and the operation's
 * answer (the u32 at offset 0 of the record). */
struct EcallResult {
    sgx_status_t status = SGX_ERROR_UNEXPECTED;
    uint32_t answer = 0;
    bool ok() const { return status == SGX_SUCCESS && answer != 0; }
};

/* A block of host memory that the caller owns. */
class HostBuffer {
public:
    explicit HostBuffer(size_t size = 0);
    ~HostBuffer();
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;
    uint64_t address() const;
    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    Bytes bytes(size_t n) const { return Bytes(data_, data_ + (n < size_ ? n : size_)); }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

class EnclaveClient {
public:
    /* Loads the enclave; its ocalls go to the active simulated host. */
    EnclaveClient();
    ~EnclaveClient();
    EnclaveClient(const EnclaveClient&) = delete;
    EnclaveClient& operator=(const EnclaveClient&) = delete;

    sgx_enclave_id_t id() const { return eid_; }
    /* CPU time the ecalls made through this client have taken so far, the
     * ocalls inside them included (SimHost::OcallCpuNanoseconds). */
    uint64_t EcallCpuNanoseconds() const { return ecall_cpu_ns_.load(); }
    /* Makes ecall `index` with a record of `size` bytes laid out by the
     * caller (for tests of the boundary itself). */
    EcallResult Raw(uint32_t index, void* record);

    EcallResult Nop();
    EcallResult DeviceCreate(uint16_t firmware_version, uint64_t device_handle);
    EcallResult DeviceDestroy();
    /* The host address of the information record (the host frees it). */
    EcallResult DeviceInfo(uint64_t* info_address);
    EcallResult ClearData(uint32_t flags);
    EcallResult InitDevice(uint32_t* calibrated);
    EcallResult FinalizeDevice();
    EcallResult Calibration(uint32_t* calibrated);
    EcallResult GetImage(uint32_t purpose, uint32_t* quality, uint32_t timeout_ms,
                         uint32_t* capture_result);
    EcallResult WaitFingerRemove();
    EcallResult SetAbort(uint32_t abort);
    EcallResult SetDetectMode(uint32_t enable);
    EcallResult SetPowerOff(uint32_t value);
    EcallResult SetPowerState(uint32_t off);
    EcallResult Accept(uint32_t* accept_result);
    /* The size protocol of the operations that fill host memory: *size is
     * what `sealed` can hold on entry, what was written or is needed on
     * return. A zero address asks for the size only. */
    EcallResult VerifyBindKey(const Bytes& key, uint64_t sealed_address, uint32_t* size);
    EcallResult VerifyBegin(const Bytes& secure_id, const Bytes& sealed_key);
    EcallResult VerifySample(const Bytes& sealed_template, uint32_t* verify_result);
    EcallResult VerifyFinish(uint64_t auth_value_address, uint64_t sealed_address, uint32_t* size);
    EcallResult VerifyDiscard();
    EcallResult EnrollBegin(uint64_t secure_id_address, uint32_t* size);
    EcallResult EnrollUpdate(uint32_t* enroll_result);
    EcallResult EnrollCheck(const Bytes& sealed_template, uint32_t* check_result);
    EcallResult EnrollCommit(const Bytes& identity, uint64_t sealed_address, uint32_t* size);
    EcallResult EnrollDiscard();
    EcallResult CheckVersionAndUpdate(const Bytes& image, uint32_t* flag, uint32_t* update);
    EcallResult ResetDevice();

private:
    sgx_enclave_id_t eid_ = 0;
    std::atomic<uint64_t> ecall_cpu_ns_{0};
};

}  // namespace sim

#endif
