/*
 * The simulated host driver: the untrusted side of ocalls 0 to 9, as a host
 * driver serves them. It keeps the log lines it was sent, named data per
 * device handle (values outlive the device object, as a driver's store
 * does), host memory from the host window, a millisecond clock that tests
 * can drive, and hands USB transfers to a pluggable transport (the simulated
 * bridge). Any ocall can be made to fail.
 *
 * The ocall table's functions are plain functions, as the host's are; they
 * serve the one active SimHost (the last one constructed and not yet gone).
 */
#ifndef YV_SIM_HOST_SIM_HOST_H
#define YV_SIM_HOST_SIM_HOST_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/sgx_urts.h"

namespace sim {

/* CPU time of the calling thread. */
uint64_t ThreadCpuNanoseconds();

/* Where ocalls 1 and 2 go. Answers as the host's USB stack would: true when
 * the transfer completed, with the count of bytes moved. */
class UsbTransport {
public:
    virtual ~UsbTransport() = default;
    virtual bool Write(uint64_t device, uint32_t pipe, const uint8_t* data, uint32_t length,
                       uint32_t timeout_ms, uint32_t* transferred) = 0;
    virtual bool Read(uint64_t device, uint32_t pipe, uint8_t* data, uint32_t length,
                      uint32_t timeout_ms, uint32_t* transferred) = 0;
};

enum class OcallFault {
    /* The transition fails: the ocall answers a non-zero status and the host
     * does nothing. */
    kTransition,
    /* The host does nothing and reports failure in the record's result
     * (FALSE, or a zero address for ocall 7). For ocalls without a result
     * (0, 5, 8, 9) it silently does nothing and answers success. */
    kHostFailure,
    /* A lying host: it does what the ocall asks (a copy lands in its memory)
     * and then the transition answers a non-zero status. */
    kServedThenFailed,
};

class SimHost {
public:
    SimHost();
    ~SimHost();
    SimHost(const SimHost&) = delete;
    SimHost& operator=(const SimHost&) = delete;

    /* The host's ocall table, to pass with every ecall. */
    static const sgx_ocall_table* OcallTable();

    /* Log lines received through ocall 0. */
    std::vector<std::string> LogLines() const;
    void ClearLog();

    /* Named data, per device handle and UTF-16 name. */
    bool GetData(uint64_t device, const std::u16string& name, std::vector<uint8_t>* value) const;
    void SetData(uint64_t device, const std::u16string& name, std::vector<uint8_t> value);
    void EraseData(uint64_t device, const std::u16string& name);
    /* Every value of a device, by name (for a host that keeps its store). */
    std::vector<std::pair<std::u16string, std::vector<uint8_t>>> AllData(uint64_t device) const;

    /* The clock: real milliseconds since construction, unless driven. A
     * driven clock stands at `now` and moves by `step` at every read. */
    void DriveClock(uint64_t now, uint64_t step = 0);
    void AdvanceClock(uint64_t milliseconds);
    uint64_t Now();

    void SetTransport(UsbTransport* transport);

    /* Host memory as ocalls 5, 7 and 8 see it. */
    uint64_t Allocate(uint64_t size);
    bool Free(uint64_t address);
    size_t LiveAllocations() const;

    /* Called at the start of every ocall, on the thread that makes it and
     * before any fault is taken, with the ocall's index and, for ocall 0,
     * the log line. A hostile host decides when each ocall returns: a gate
     * that blocks holds the enclave's thread inside that ocall. An empty
     * gate removes it. */
    using OcallGate = std::function<void(uint32_t index, const std::string& line)>;
    void SetOcallGate(OcallGate gate);

    /* Call number `first` (counted from 0 for each ocall) and the `count`
     * calls after it fail as `kind`. */
    void FailOcall(uint32_t index, OcallFault kind, uint64_t first = 0, uint64_t count = 1);
    void ClearFaults();
    uint64_t CallCount(uint32_t index) const;

    /* CPU time the host's side of the ocalls has taken so far, in every
     * thread: what the host, the bridge and the sensor behind it spent
     * while the enclave waited in an ocall. Taken from an ecall's own CPU
     * time, the rest is the enclave's. */
    static uint64_t OcallCpuNanoseconds();

    /* Used by the ocall functions. */
    static SimHost* Active();
    bool TakeFault(uint32_t index, OcallFault* kind);
    void PassGate(uint32_t index, const std::string& line);
    void AppendLog(std::string line);
    UsbTransport* Transport() const;

private:
    struct Fault {
        uint32_t index;
        OcallFault kind;
        uint64_t first;
        uint64_t count;
    };

    mutable std::mutex mutex_;
    std::vector<std::string> log_;
    std::map<std::pair<uint64_t, std::u16string>, std::vector<uint8_t>> data_;
    std::set<uint64_t> allocations_;
    std::vector<Fault> faults_;
    OcallGate gate_;
    uint64_t calls_[16] = {};
    UsbTransport* transport_ = nullptr;
    bool clock_driven_ = false;
    uint64_t clock_now_ = 0;
    uint64_t clock_step_ = 0;
    uint64_t clock_origin_ = 0;
    SimHost* previous_ = nullptr;
};

}  // namespace sim

#endif
