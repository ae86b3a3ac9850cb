/*
 * Serves the enclave's ocalls for whichever SimHost is active and keeps that host's state: a log,
 * named data per device, a clock, host allocations, a USB transport and fault injection per ocall.
 * Timed wraps each ocall function to add its thread CPU time to a global counter, and each
 * function starts with enter(), which runs the test's gate, counts the call and looks up a fault
 * for it. An address in an ocall record is used only when host_area finds the whole range inside
 * untrusted memory. A single mutex guards the SimHost state, but the gate runs outside it.
 */
#include "sim/host/sim_host.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "enclave/enclave_interface.h"
#include "platform/untrusted_memory.h"

namespace sim {
namespace {

// A SimHost installs itself here on construction and restores the previous host on destruction, so
// hosts nest like a stack.
std::atomic<SimHost*> g_active{nullptr};
// CPU time of all served ocalls, summed over every thread and every host.
std::atomic<uint64_t> g_ocall_cpu_ns{0};

// Milliseconds on a monotonic clock; only differences between readings are used.
uint64_t steady_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

/* Host memory named by an address in a record; null unless the whole range
 * lies in the host window (the enclave hands the host nothing else). */
uint8_t* host_area(uint64_t address, uint64_t size) {
    void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
    // A zero address is refused before the range check, so a field the enclave left at 0 counts as
    // absent.
    if (address == 0 || !untrusted_contains(p, static_cast<size_t>(size))) return nullptr;
    return static_cast<uint8_t*>(p);
}

template <typename Record>
Record* record_of(void* ms) {
    // The record itself must lie wholly in untrusted memory, or the ocall treats it as missing.
    return untrusted_contains(ms, sizeof(Record)) ? static_cast<Record*>(ms) : nullptr;
}

void put_u32(uint64_t address, uint32_t value) {
    // A bad address silently drops the write.
    if (uint8_t* p = host_area(address, sizeof value)) std::memcpy(p, &value, sizeof value);
}

std::string read_text(uint64_t address) {
    std::string text;
    // Each byte's address is checked on its own, so the read stops at the first byte outside the
    // host window and returns the text gathered so far.
    for (uint8_t* p = host_area(address, 1); p != nullptr && *p != 0; p = host_area(++address, 1)) {
        text += static_cast<char>(*p);
    }
    return text;
}

bool read_name(uint64_t address, std::u16string* name) {
    // Unlike read_text, running off the host window is a failure: false, with *name holding the
    // units read so far. Each 2-byte unit is copied with memcpy, so the address need not be
    // aligned.
    name->clear();
    for (;; address += 2) {
        const uint8_t* p = host_area(address, 2);
        if (p == nullptr) return false;
        char16_t c;
        std::memcpy(&c, p, sizeof c);
        if (c == 0) return true;
        *name += c;
    }
}

/* How an ocall function starts: the active host, with the call counted and
 * any fault for it taken. */
struct Call {
    // Null only when no SimHost is active.
    SimHost* host;
    bool proceed;       /* false: answer `status` at once */
    sgx_status_t status;
    bool host_failure;  /* the host is to report failure and do nothing */
};

/* Set by enter() when this thread's ocall is to be served and then reported
 * as failed (kServedThenFailed); Timed() answers for it. */
thread_local bool t_served_then_failed = false;

// Order matters: the gate runs before the call is counted, and TakeFault counts the call whether
// or not a fault applies. Outcomes: no host, or a transition fault, answers SGX_ERROR_UNEXPECTED
// without serving; kServedThenFailed serves normally but sets the thread flag; any other fault
// proceeds with host_failure.
Call enter(uint32_t index, const std::string& line = {}) {
    SimHost* host = SimHost::Active();
    if (host == nullptr) return {nullptr, false, SGX_ERROR_UNEXPECTED, false};
    host->PassGate(index, line);
    OcallFault kind;
    if (!host->TakeFault(index, &kind)) return {host, true, SGX_SUCCESS, false};
    if (kind == OcallFault::kTransition) return {host, false, SGX_ERROR_UNEXPECTED, false};
    if (kind == OcallFault::kServedThenFailed) {
        t_served_then_failed = true;
        return {host, true, SGX_SUCCESS, false};
    }
    return {host, true, SGX_SUCCESS, true};
}

sgx_status_t PrintString(void* ms) {
    auto* r = record_of<ms_ocall_PrintString>(ms);
    // The line is read before enter() because the gate is handed it; a missing record gives the
    // gate an empty line and then SGX_ERROR_UNEXPECTED.
    const std::string line = r != nullptr ? read_text(r->line) : std::string();
    const Call call = enter(OCALL_PRINT_STRING, line);
    if (!call.proceed || call.host_failure) return call.status;
    if (r == nullptr) return SGX_ERROR_UNEXPECTED;
    call.host->AppendLog(line);
    return SGX_SUCCESS;
}

sgx_status_t UsbTransfer(uint32_t index, void* ms) {
    const Call call = enter(index);
    if (!call.proceed) return call.status;
    auto* r = record_of<ms_ocall_UsbTransfer>(ms);
    if (r == nullptr) return SGX_ERROR_UNEXPECTED;
    // result is cleared first, so every later failure (host failure, no transport, bad buffer)
    // reports 0 with a successful transition. A zero-length transfer needs no buffer.
    r->result = 0;
    if (call.host_failure) return SGX_SUCCESS;
    UsbTransport* transport = call.host->Transport();
    uint8_t* data = host_area(r->data, r->length);
    if (transport == nullptr || (r->length != 0 && data == nullptr)) return SGX_SUCCESS;
    uint32_t transferred = 0;
    const bool done = index == OCALL_USB_WRITE
                          ? transport->Write(r->device, r->pipe, data, r->length, r->timeout_ms,
                                             &transferred)
                          : transport->Read(r->device, r->pipe, data, r->length, r->timeout_ms,
                                            &transferred);
    // The transferred count is written back only when the enclave supplied an address for it.
    if (r->transferred != 0) put_u32(r->transferred, transferred);
    r->result = done ? 1 : 0;
    return SGX_SUCCESS;
}

sgx_status_t UsbWrite(void* ms) { return UsbTransfer(OCALL_USB_WRITE, ms); }
sgx_status_t UsbRead(void* ms) { return UsbTransfer(OCALL_USB_READ, ms); }

sgx_status_t SetData(void* ms) {
    const Call call = enter(OCALL_SET_DATA);
    if (!call.proceed) return call.status;
    auto* r = record_of<ms_ocall_NamedData>(ms);
    if (r == nullptr) return SGX_ERROR_UNEXPECTED;
    r->result = 0;
    std::u16string name;
    const uint8_t* value = host_area(r->value, r->length);
    // A host failure, an unreadable name or a bad value range each leave result 0. A stored value
    // replaces any earlier one under the same device and name.
    if (call.host_failure || !read_name(r->name, &name) || (r->length != 0 && value == nullptr)) {
        return SGX_SUCCESS;
    }
    call.host->SetData(r->device, name, std::vector<uint8_t>(value, value + r->length));
    // Echoes the number of bytes stored.
    if (r->out_length != 0) put_u32(r->out_length, r->length);
    r->result = 1;
    return SGX_SUCCESS;
}

sgx_status_t GetData(void* ms) {
    const Call call = enter(OCALL_GET_DATA);
    if (!call.proceed) return call.status;
    auto* r = record_of<ms_ocall_NamedData>(ms);
    if (r == nullptr) return SGX_ERROR_UNEXPECTED;
    r->result = 0;
    std::u16string name;
    std::vector<uint8_t> stored;
    if (call.host_failure || !read_name(r->name, &name) ||
        !call.host->GetData(r->device, name, &stored)) {
        return SGX_SUCCESS;
    }
    /* Copies at most the buffer, but reports the length of what is stored. */
    const uint32_t n = stored.size() < r->length ? static_cast<uint32_t>(stored.size()) : r->length;
    // Example: with 10 bytes stored and a 4-byte buffer, 4 bytes are copied, *out_length becomes
    // 10 and result is 1, so the enclave can learn the size it needs.
    uint8_t* value = host_area(r->value, n);
    if (n != 0 && value == nullptr) return SGX_SUCCESS;
    if (n != 0) std::memcpy(value, stored.data(), n);
    if (r->out_length != 0) put_u32(r->out_length, static_cast<uint32_t>(stored.size()));
    r->result = 1;
    return SGX_SUCCESS;
}

sgx_status_t CopyToHost(void* ms) {
    const Call call = enter(OCALL_COPY_TO_HOST);
    if (!call.proceed || call.host_failure) return call.status;
    auto* r = record_of<ms_ocall_CopyToHost>(ms);
    if (r == nullptr) return SGX_ERROR_UNEXPECTED;
    // An empty copy succeeds without looking at either address.
    if (r->length == 0) return SGX_SUCCESS;
    uint8_t* destination = host_area(r->destination, r->length);
    const uint8_t* bytes = host_area(r->bytes, r->length);
    /* A real host would fault on a bad address; this one refuses the copy. */
    if (destination == nullptr || bytes == nullptr) return SGX_ERROR_UNEXPECTED;
    // memmove because both ranges are host memory and may overlap.
    std::memmove(destination, bytes, r->length);
    return SGX_SUCCESS;
}

sgx_status_t HostAlloc(void* ms) {
    const Call call = enter(OCALL_HOST_ALLOC);
    if (!call.proceed) return call.status;
    auto* r = record_of<ms_ocall_HostAlloc>(ms);
    if (r == nullptr) return SGX_ERROR_UNEXPECTED;
    // A host failure answers address 0, the same as a failed allocation, still with a successful
    // transition.
    r->address = call.host_failure ? 0 : call.host->Allocate(r->size);
    return SGX_SUCCESS;
}

sgx_status_t HostFree(void* ms) {
    const Call call = enter(OCALL_HOST_FREE);
    if (!call.proceed || call.host_failure) return call.status;
    auto* r = record_of<ms_ocall_HostFree>(ms);
    if (r == nullptr) return SGX_ERROR_UNEXPECTED;
    // Free ignores addresses this host did not hand out.
    call.host->Free(r->address);
    return SGX_SUCCESS;
}

sgx_status_t GetTickCount(void* ms) {
    const Call call = enter(OCALL_GET_TICK_COUNT);
    if (!call.proceed || call.host_failure) return call.status;
    auto* r = record_of<ms_ocall_GetTickCount>(ms);
    if (r == nullptr) return SGX_ERROR_UNEXPECTED;
    // Either the real elapsed time or the driven clock, per Now(); each call may step a driven
    // clock forward.
    r->milliseconds = call.host->Now();
    return SGX_SUCCESS;
}

/* Each ocall's CPU time counts as the host's. */
template <sgx_status_t (*Ocall)(void*)>
sgx_status_t Timed(void* ms) {
    const uint64_t start = ThreadCpuNanoseconds();
    // Cleared before the call so that a flag left over on this thread cannot fail this ocall.
    t_served_then_failed = false;
    const sgx_status_t status = Ocall(ms);
    g_ocall_cpu_ns += ThreadCpuNanoseconds() - start;
    // kServedThenFailed overrides the ocall's own status only after its effects are done.
    if (t_served_then_failed) {
        t_served_then_failed = false;
        return SGX_ERROR_UNEXPECTED;
    }
    return status;
}

// Indexed by ocall number, so the order must match the enclave's ocall numbers; slot 6 has no
// function.
const sgx_ocall_function_t kOcallFunctions[OCALL_COUNT] = {
    Timed<PrintString>, Timed<UsbWrite>, Timed<UsbRead>, Timed<SetData>, Timed<GetData>, Timed<CopyToHost>,
    nullptr /* 6: reserved */, Timed<HostAlloc>, Timed<HostFree>, Timed<GetTickCount>,
};

const sgx_ocall_table kOcallTable = {OCALL_COUNT, kOcallFunctions};

}  // namespace

uint64_t ThreadCpuNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // CPU time of the calling thread alone. Example: tv_sec 2 and tv_nsec 500 give 2000000500.
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t SimHost::OcallCpuNanoseconds() { return g_ocall_cpu_ns.load(); }

// Becomes the active host at once; clock_origin_ makes the undriven Now() start near 0.
SimHost::SimHost() : clock_origin_(steady_ms()) { previous_ = g_active.exchange(this); }

SimHost::~SimHost() {
    SimHost* expected = this;
    // Restores the previous host only if this one is still active; every allocation the enclave
    // never freed is released afterwards.
    g_active.compare_exchange_strong(expected, previous_);
    for (uint64_t address : allocations_) {
        untrusted_free(reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
    }
}

const sgx_ocall_table* SimHost::OcallTable() { return &kOcallTable; }

SimHost* SimHost::Active() { return g_active.load(); }

std::vector<std::string> SimHost::LogLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the caller can read it while ocalls keep appending.
    return log_;
}

void SimHost::ClearLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
}

void SimHost::AppendLog(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(std::move(line));
}

bool SimHost::GetData(uint64_t device, const std::u16string& name,
                      std::vector<uint8_t>* value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Values are keyed by the (device, name) pair.
    auto it = data_.find({device, name});
    if (it == data_.end()) return false;
    *value = it->second;
    return true;
}

void SimHost::SetData(uint64_t device, const std::u16string& name, std::vector<uint8_t> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    data_[{device, name}] = std::move(value);
}

void SimHost::EraseData(uint64_t device, const std::u16string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    data_.erase({device, name});
}

std::vector<std::pair<std::u16string, std::vector<uint8_t>>> SimHost::AllData(uint64_t device) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<std::u16string, std::vector<uint8_t>>> values;
    for (const auto& [key, value] : data_) {
        if (key.first == device) values.emplace_back(key.second, value);
    }
    return values;
}

// From here on, Now() returns now, then now + step, and so on; for example, DriveClock(1000, 5)
// gives 1000, 1005, 1010.
void SimHost::DriveClock(uint64_t now, uint64_t step) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_driven_ = true;
    clock_now_ = now;
    clock_step_ = step;
}

void SimHost::AdvanceClock(uint64_t milliseconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only affects Now() once DriveClock has been called.
    clock_now_ += milliseconds;
}

uint64_t SimHost::Now() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!clock_driven_) return steady_ms() - clock_origin_;
    const uint64_t now = clock_now_;
    clock_now_ += clock_step_;
    return now;
}

void SimHost::SetTransport(UsbTransport* transport) {
    std::lock_guard<std::mutex> lock(mutex_);
    transport_ = transport;
}

UsbTransport* SimHost::Transport() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The pointer is read under the lock but used after it is released; the host never deletes the
    // transport.
    return transport_;
}

uint64_t SimHost::Allocate(uint64_t size) {
    // Allocates outside the lock; 0 on failure, which HostAlloc passes back as the address.
    void* block = untrusted_alloc(static_cast<size_t>(size));
    if (block == nullptr) return 0;
    const uint64_t address = reinterpret_cast<uintptr_t>(block);
    std::lock_guard<std::mutex> lock(mutex_);
    allocations_.insert(address);
    return address;
}

bool SimHost::Free(uint64_t address) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only live addresses from Allocate are freed; an unknown or repeated address returns
        // false without touching memory.
        if (allocations_.erase(address) == 0) return false;
    }
    return untrusted_free(reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
}

size_t SimHost::LiveAllocations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return allocations_.size();
}

void SimHost::FailOcall(uint32_t index, OcallFault kind, uint64_t first, uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Calls are numbered from 0 per ocall index, and this fault covers numbers first through first
    // + count − 1; for example, first 2 and count 3 hit the third, fourth and fifth calls.
    faults_.push_back({index, kind, first, count});
}

void SimHost::ClearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

uint64_t SimHost::CallCount(uint32_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Out-of-range indexes report 0.
    return index < sizeof calls_ / sizeof calls_[0] ? calls_[index] : 0;
}

void SimHost::SetOcallGate(OcallGate gate) {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_ = std::move(gate);
}

void SimHost::PassGate(uint32_t index, const std::string& line) {
    OcallGate gate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied under the lock so that SetOcallGate can replace the gate while a call is inside
        // it.
        gate = gate_;
    }
    /* Outside the lock: the gate may block, and other threads' ocalls go on. */
    if (gate) gate(index, line);
}

bool SimHost::TakeFault(uint32_t index, OcallFault* kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= sizeof calls_ / sizeof calls_[0]) return false;
    // The number is the count before this call; the first matching fault, in the order added,
    // wins. An out-of-range index is neither counted nor faulted.
    const uint64_t call = calls_[index]++;
    for (const Fault& f : faults_) {
        if (f.index == index && call >= f.first && call - f.first < f.count) {
            *kind = f.kind;
            return true;
        }
    }
    return false;
}

}  // namespace sim
