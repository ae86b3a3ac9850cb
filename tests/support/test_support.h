// Helpers shared by the tests: hex strings and a simulated host bound to the
// calling thread, so that white-box tests can run enclave code (and its
// ocalls) outside any ecall.
#ifndef YV_TESTS_SUPPORT_TEST_SUPPORT_H
#define YV_TESTS_SUPPORT_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/secure_wipe.h"
#include "platform/sgx_urts.h"
#include "sim/host/sim_host.h"

namespace test {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& hex);
std::string ToHex(const uint8_t* data, size_t length);
inline std::string ToHex(const Bytes& bytes) { return ToHex(bytes.data(), bytes.size()); }

// Digests made by mbed TLS, an independent route for checking the enclave's.
Bytes Sha256(const Bytes& data);
Bytes HmacSha256(const Bytes& key, const Bytes& data);

// Serves this thread's ocalls with `table` while it lives.
class ScopedOcallTable {
public:
    explicit ScopedOcallTable(const sgx_ocall_table* table)
        : previous_(sgx_sim_bind_ocall_table(table)) {}
    ~ScopedOcallTable() { sgx_sim_bind_ocall_table(previous_); }
    ScopedOcallTable(const ScopedOcallTable&) = delete;
    ScopedOcallTable& operator=(const ScopedOcallTable&) = delete;

private:
    const sgx_ocall_table* previous_;
};

// What secure_wipe was asked to wipe while the log lives, each range with the
// bytes it held just before; the observer is removed however the test ends.
class WipeLog {
public:
    struct Wipe {
        const void* at;
        Bytes bytes;
    };
    WipeLog() {
        current_ = this;
        secure_wipe_set_observer(&Record);
    }
    ~WipeLog() {
        secure_wipe_set_observer(nullptr);
        current_ = nullptr;
    }
    WipeLog(const WipeLog&) = delete;
    WipeLog& operator=(const WipeLog&) = delete;

    const std::vector<Wipe>& wipes() const { return wipes_; }
    // The bytes of the latest wipe at an address (the heap reuses addresses).
    Bytes Of(const void* at) const {
        for (auto w = wipes_.rbegin(); w != wipes_.rend(); ++w)
            if (w->at == at) return w->bytes;
        return {};
    }

private:
    static void Record(const void* at, size_t length) {
        const auto* p = static_cast<const uint8_t*>(at);
        current_->wipes_.push_back({at, Bytes(p, p + length)});
    }
    static inline WipeLog* current_ = nullptr;
    std::vector<Wipe> wipes_;
};

// A simulated host serving this thread's ocalls.
class ScopedHost : public sim::SimHost {
public:
    ScopedHost() : binding_(sim::SimHost::OcallTable()) {}

private:
    ScopedOcallTable binding_;
};

}  // namespace test

#endif
