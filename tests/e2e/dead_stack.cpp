#include "tests/e2e/dead_stack.h"

#include <mbedtls/aes.h>
#include <mbedtls/cipher.h>
#include <mbedtls/gcm.h>
#include <mbedtls/md.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "platform/sgx_key.h"
#include "platform/sgx_urts.h"
#include "tests/support/aes_reference.h"

// sgx_ecall and sgx_get_key are C++ functions: the wrapping goes by their
// mangled names, which these declarations name.
sgx_status_t real_sgx_ecall(sgx_enclave_id_t eid, uint32_t index, const sgx_ocall_table* ocall_table, void* ms)
    __asm__("__real__Z9sgx_ecallmjPK15sgx_ocall_tablePv");
sgx_status_t wrap_sgx_ecall(sgx_enclave_id_t eid, uint32_t index, const sgx_ocall_table* ocall_table, void* ms)
    __asm__("__wrap__Z9sgx_ecallmjPK15sgx_ocall_tablePv");
sgx_status_t real_sgx_get_key(const sgx_key_request_t* key_request, sgx_key_128bit_t* key)
    __asm__("__real__Z11sgx_get_keyPK17sgx_key_request_tPA16_h");
sgx_status_t wrap_sgx_get_key(const sgx_key_request_t* key_request, sgx_key_128bit_t* key)
    __asm__("__wrap__Z11sgx_get_keyPK17sgx_key_request_tPA16_h");

extern "C" {
int __real_mbedtls_cipher_setkey(mbedtls_cipher_context_t* ctx, const unsigned char* key, int key_bitlen,
                                 mbedtls_operation_t operation);
int __wrap_mbedtls_cipher_setkey(mbedtls_cipher_context_t* ctx, const unsigned char* key, int key_bitlen,
                                 mbedtls_operation_t operation);
int __real_mbedtls_gcm_setkey(mbedtls_gcm_context* ctx, mbedtls_cipher_id_t cipher, const unsigned char* key,
                              unsigned int keybits);
int __wrap_mbedtls_gcm_setkey(mbedtls_gcm_context* ctx, mbedtls_cipher_id_t cipher, const unsigned char* key,
                              unsigned int keybits);
int __real_mbedtls_md_hmac_starts(mbedtls_md_context_t* ctx, const unsigned char* key, size_t keylen);
int __wrap_mbedtls_md_hmac_starts(mbedtls_md_context_t* ctx, const unsigned char* key, size_t keylen);
}

namespace dead_stack {
namespace {

// Every pattern is a 16-byte window: a round key, H, or a piece of a key.
constexpr size_t kWindow = 16;
// A window with fewer different bytes is not a secret (the zero padding of
// the PSK premaster, say) and would match cleared memory.
constexpr size_t kMinDistinctBytes = 8;

// The scan's stack: 1 MiB, with an inaccessible page below it so that an
// ecall that ran out of it stops at once.
constexpr size_t kStackBytes = size_t{1} << 20;
constexpr size_t kGuardBytes = 4096;
// Ocall table entries the coroutine can forward.
constexpr uint32_t kMaxOcalls = 16;

// ---- Keys learned where they are set --------------------------------------

enum class Source : uint8_t { kCipherLayer, kGcm, kPlatform, kHmac };

const char* SourceName(Source source) {
    switch (source) {
        case Source::kCipherLayer: return "TLS record key";
        case Source::kGcm: return "GCM key";
        case Source::kPlatform: return "platform key";
        case Source::kHmac: return "HMAC key";
    }
    return "key";
}

// Plain static storage, written by the wrappers: a wrapper runs on the
// stack under scan, and copying a key into a local of its own would leave
// the very thing the scan looks for.
constexpr size_t kMaxTapped = 160;  // the TLS PSK premaster: 2 + 64 + 2 + 64 bytes
constexpr size_t kMaxTaps = 4096;
struct Tapped {
    Source source;
    size_t length;
    uint8_t bytes[kMaxTapped];
};
Tapped g_taps[kMaxTaps];
std::atomic<size_t> g_tap_count{0};
std::atomic<bool> g_taps_lost{false};
std::atomic<bool> g_armed{false};
std::atomic<bool> g_leave_schedules{false};

void Tap(Source source, const unsigned char* key, size_t length) {
    if (!g_armed.load() || key == nullptr || length < kWindow || length > kMaxTapped) return;
    const size_t slot = g_tap_count.fetch_add(1);
    if (slot >= kMaxTaps) {
        g_taps_lost.store(true);
        return;
    }
    volatile uint8_t* out = g_taps[slot].bytes;
    for (size_t i = 0; i < length; ++i) out[i] = key[i];
    g_taps[slot].length = length;
    g_taps[slot].source = source;
}

// ---- Patterns ---------------------------------------------------------------

using Window = std::array<uint8_t, kWindow>;

struct Pattern {
    Window bytes;
    std::string what;
};

struct Watch {
    std::map<std::vector<uint8_t>, std::string> keys;  // key bytes -> name
    std::map<Source, size_t> counts;                   // to number the learned keys
    std::vector<Pattern> patterns;
    std::map<Window, size_t> known;  // window -> pattern
    std::unordered_multimap<uint64_t, size_t> by_prefix;  // first 8 bytes -> pattern
};
Watch g_watch;

uint64_t Prefix(const uint8_t* bytes) {
    uint64_t prefix;
    std::memcpy(&prefix, bytes, sizeof prefix);
    return prefix;
}

// A window met again under another name (a decryption schedule's first
// round key is the encryption schedule's last) carries both names.
void AddPattern(const uint8_t* bytes, std::string what) {
    Window window;
    std::copy(bytes, bytes + kWindow, window.begin());
    if (std::set<uint8_t>(window.begin(), window.end()).size() < kMinDistinctBytes) return;
    const auto known = g_watch.known.emplace(window, g_watch.patterns.size());
    if (!known.second) {
        g_watch.patterns[known.first->second].what += " = " + what;
        return;
    }
    g_watch.by_prefix.emplace(Prefix(window.data()), g_watch.patterns.size());
    g_watch.patterns.push_back({window, std::move(what)});
}

// The bytes in 16-byte windows: from the start, and one ending at the end.
void AddWindows(const std::string& name, const uint8_t* bytes, size_t length) {
    for (size_t at = 0; at + kWindow <= length; at += kWindow) {
        AddPattern(bytes + at, name + ", bytes " + std::to_string(at) + "-" + std::to_string(at + kWindow - 1));
    }
    if (length % kWindow != 0) {
        const size_t at = length - kWindow;
        AddPattern(bytes + at, name + ", bytes " + std::to_string(at) + "-" + std::to_string(length - 1));
    }
}

// A round key as the schedule's words hold it (each word's first byte most
// significant, stored little-endian) and in the instructions' byte order.
void AddRoundKey(const std::string& name, const uint32_t* words) {
    uint8_t stored[kWindow];
    uint8_t ordered[kWindow];
    std::memcpy(stored, words, kWindow);
    for (size_t i = 0; i < kWindow; ++i) ordered[i] = static_cast<uint8_t>(words[i / 4] >> (24 - 8 * (i % 4)));
    AddPattern(stored, name + " (schedule words)");
    AddPattern(ordered, name);
}

void AddAesSchedules(const std::string& name, const uint8_t* key, size_t length, bool gcm) {
    uint32_t schedule[test::kReferenceMaxScheduleWords];
    uint32_t inverse[test::kReferenceMaxScheduleWords];
    const uint32_t rounds = test::ReferenceExpandKey(key, static_cast<uint32_t>(length), schedule);
    if (rounds == 0) return;
    test::ReferenceInvertSchedule(schedule, rounds, inverse);
    for (uint32_t r = 0; r <= rounds; ++r) {
        AddRoundKey(name + ", encryption round key " + std::to_string(r), schedule + 4 * r);
        AddRoundKey(name + ", decryption round key " + std::to_string(r), inverse + 4 * r);
    }
    if (!gcm) return;
    const uint8_t zero[kWindow] = {};
    uint8_t h[kWindow];
    test::ReferenceEncryptBlock(schedule, rounds, zero, h);
    AddPattern(h, name + ", GHASH key H");
    uint8_t reversed[kWindow];
    for (size_t i = 0; i < kWindow; ++i) reversed[i] = h[kWindow - 1 - i];
    AddPattern(reversed, name + ", GHASH key H (bytes reversed)");
}

bool AddKey(const std::string& name, const uint8_t* bytes, size_t length, KeyKind kind) {
    if (length < kWindow) return false;
    if (!g_watch.keys.emplace(std::vector<uint8_t>(bytes, bytes + length), name).second) return true;
    AddWindows(name, bytes, length);
    if (kind != KeyKind::kSecret) AddAesSchedules(name, bytes, length, kind == KeyKind::kGcm);
    return true;
}

KeyKind KindOf(Source source) {
    switch (source) {
        case Source::kCipherLayer: return KeyKind::kAes;
        case Source::kGcm: return KeyKind::kGcm;
        case Source::kPlatform: return KeyKind::kGcm;  // a seal key is a GCM key
        case Source::kHmac: return KeyKind::kSecret;
    }
    return KeyKind::kSecret;
}

// Turns what the wrappers tapped into keys.
void LearnTapped() {
    const size_t count = std::min(g_tap_count.load(), kMaxTaps);
    for (size_t i = 0; i < count; ++i) {
        const Tapped& t = g_taps[i];
        const std::vector<uint8_t> bytes(t.bytes, t.bytes + t.length);
        if (g_watch.keys.count(bytes) != 0) continue;
        const std::string name = std::string(SourceName(t.source)) + " " + std::to_string(++g_watch.counts[t.source]);
        AddKey(name, t.bytes, t.length, KindOf(t.source));
    }
    g_tap_count.store(0);
}

// ---- The scan ---------------------------------------------------------------

uint8_t* g_stack = nullptr;  // kStackBytes, above the guard page
uintptr_t g_caller_frame = 0;
std::vector<Finding> g_findings;
std::vector<uint32_t> g_scanned;
size_t g_deepest = 0;

void MapStack() {
    if (g_stack != nullptr) return;
    void* mapping = mmap(nullptr, kStackBytes + kGuardBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) std::abort();
    mprotect(mapping, kGuardBytes, PROT_NONE);
    g_stack = static_cast<uint8_t*>(mapping) + kGuardBytes;
}

void Scan(uint32_t ecall) {
    g_scanned.push_back(ecall);
    const uint8_t* end = g_stack + kStackBytes;
    const uint8_t* used = g_stack;
    while (used < end && *used == 0) ++used;
    g_deepest = std::max(g_deepest, static_cast<size_t>(g_caller_frame - reinterpret_cast<uintptr_t>(used)));
    for (const uint8_t* at = used; at + kWindow <= end; ++at) {
        const uint64_t prefix = Prefix(at);
        if (prefix == 0) continue;
        const auto range = g_watch.by_prefix.equal_range(prefix);
        for (auto it = range.first; it != range.second; ++it) {
            const Pattern& p = g_watch.patterns[it->second];
            if (std::memcmp(at, p.bytes.data(), kWindow) != 0) continue;
            const uintptr_t address = reinterpret_cast<uintptr_t>(at);
            g_findings.push_back({ecall, p.what, address < g_caller_frame ? g_caller_frame - address : 0});
        }
    }
}

// ---- The ecall as a coroutine on the scan's stack -----------------------------

ucontext_t g_host_context;
ucontext_t g_enclave_context;
bool g_inside = false;

struct PendingEcall {
    sgx_enclave_id_t eid;
    uint32_t index;
    void* ms;
    sgx_status_t status;
    bool done;
} g_ecall;

struct PendingOcall {
    uint32_t index;
    void* ms;
    sgx_status_t status;
} g_ocall;

const sgx_ocall_table* g_host_table = nullptr;
sgx_ocall_function_t g_forwarded[kMaxOcalls];
sgx_ocall_table g_forwarding_table = {0, g_forwarded};

// On the enclave's stack: hands the ocall to the host's stack and waits.
sgx_status_t ToHostStack(uint32_t index, void* ms) {
    g_ocall.index = index;
    g_ocall.ms = ms;
    swapcontext(&g_enclave_context, &g_host_context);
    return g_ocall.status;
}

template <uint32_t Index>
sgx_status_t Forward(void* ms) {
    return ToHostStack(Index, ms);
}

template <uint32_t... Index>
constexpr std::array<sgx_ocall_function_t, sizeof...(Index)> Forwarders(std::integer_sequence<uint32_t, Index...>) {
    return {{&Forward<Index>...}};
}
constexpr std::array<sgx_ocall_function_t, kMaxOcalls> kForwarders =
    Forwarders(std::make_integer_sequence<uint32_t, kMaxOcalls>());

// The coroutine's body: the frame that makes the ecall.
void EnclaveEntry() {
    g_caller_frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    g_ecall.status = real_sgx_ecall(g_ecall.eid, g_ecall.index, &g_forwarding_table, g_ecall.ms);
    g_ecall.done = true;
}

sgx_status_t RunOnScanStack(sgx_enclave_id_t eid, uint32_t index, const sgx_ocall_table* table, void* ms) {
    if (table == nullptr || table->count > kMaxOcalls) std::abort();
    g_host_table = table;
    for (uint32_t i = 0; i < table->count; ++i) g_forwarded[i] = table->functions[i] != nullptr ? kForwarders[i] : nullptr;
    g_forwarding_table.count = table->count;

    MapStack();
    std::memset(g_stack, 0, kStackBytes);
    getcontext(&g_enclave_context);
    g_enclave_context.uc_stack.ss_sp = g_stack;
    g_enclave_context.uc_stack.ss_size = kStackBytes;
    g_enclave_context.uc_link = &g_host_context;
    makecontext(&g_enclave_context, EnclaveEntry, 0);
    g_ecall = {eid, index, ms, SGX_ERROR_UNEXPECTED, false};

    g_inside = true;
    for (;;) {
        swapcontext(&g_host_context, &g_enclave_context);
        if (g_ecall.done) break;
        g_ocall.status = g_host_table->functions[g_ocall.index](g_ocall.ms);
    }
    g_inside = false;
    LearnTapped();
    Scan(index);
    return g_ecall.status;
}

bool OnScanStack() {
    const uint8_t here = 0;
    const uint8_t* at = &here;
    return g_stack != nullptr && at >= g_stack && at < g_stack + kStackBytes;
}

// The control's forgetful function: a copy of the schedule, left at the
// bottom of a stack buffer deeper than the frames the ecall makes after it,
// so that it is still there when the ecall returns.
constexpr size_t kControlBufferWords = 8192;
__attribute__((noinline)) void LeaveScheduleInStack(const mbedtls_cipher_context_t* ctx) {
    const auto* aes = static_cast<const mbedtls_aes_context*>(ctx->cipher_ctx);
    uint32_t buffer[kControlBufferWords];
    const size_t words = 4 * (static_cast<size_t>(aes->nr) + 1);
    std::memcpy(buffer, aes->rk, words * sizeof buffer[0]);
    __asm__ __volatile__("" : : "r"(buffer) : "memory");
}

}  // namespace

std::string Finding::Describe() const {
    return what + ", " + std::to_string(below) + " bytes below the caller's frame after ecall " + std::to_string(ecall);
}

void Arm(bool on) { g_armed.store(on && kSupported); }

bool WatchKey(const std::string& name, const uint8_t* bytes, size_t length, KeyKind kind) {
    return AddKey(name, bytes, length, kind);
}

const std::vector<Finding>& Findings() { return g_findings; }
const std::vector<uint32_t>& EcallsScanned() { return g_scanned; }
size_t PatternsWatched() { return g_watch.patterns.size(); }
size_t DeepestUse() { return g_deepest; }
bool KeysLost() { return g_taps_lost.load(); }

size_t KeysWatched(const std::string& name_part) {
    size_t count = 0;
    for (const auto& key : g_watch.keys) count += key.second.find(name_part) != std::string::npos ? 1 : 0;
    return count;
}

void Reset() {
    g_watch = Watch{};
    g_tap_count.store(0);
    g_taps_lost.store(false);
    g_findings.clear();
    g_scanned.clear();
    g_deepest = 0;
}

void LeaveDecryptionSchedulesInStack(bool on) { g_leave_schedules.store(on); }

}  // namespace dead_stack

using dead_stack::Source;

sgx_status_t wrap_sgx_ecall(sgx_enclave_id_t eid, uint32_t index, const sgx_ocall_table* ocall_table,
                                         void* ms) {
    // One ecall at a time on the scan's stack; a nested or second one (which
    // the runtime refuses or serves as ever) goes the usual way.
    if (!dead_stack::g_armed.load() || dead_stack::g_inside) return real_sgx_ecall(eid, index, ocall_table, ms);
    return dead_stack::RunOnScanStack(eid, index, ocall_table, ms);
}

extern "C" int __wrap_mbedtls_cipher_setkey(mbedtls_cipher_context_t* ctx, const unsigned char* key, int key_bitlen,
                                            mbedtls_operation_t operation) {
    const int ret = __real_mbedtls_cipher_setkey(ctx, key, key_bitlen, operation);
    if (ret != 0 || key_bitlen <= 0) return ret;
    dead_stack::Tap(Source::kCipherLayer, key, static_cast<size_t>(key_bitlen) / 8);
    if (dead_stack::g_leave_schedules.load() && operation == MBEDTLS_DECRYPT && dead_stack::OnScanStack() &&
        mbedtls_cipher_get_cipher_mode(ctx) == MBEDTLS_MODE_CBC) {
        dead_stack::LeaveScheduleInStack(ctx);
    }
    return ret;
}

extern "C" int __wrap_mbedtls_gcm_setkey(mbedtls_gcm_context* ctx, mbedtls_cipher_id_t cipher,
                                         const unsigned char* key, unsigned int keybits) {
    const int ret = __real_mbedtls_gcm_setkey(ctx, cipher, key, keybits);
    if (ret == 0) dead_stack::Tap(Source::kGcm, key, keybits / 8);
    return ret;
}

extern "C" int __wrap_mbedtls_md_hmac_starts(mbedtls_md_context_t* ctx, const unsigned char* key, size_t keylen) {
    const int ret = __real_mbedtls_md_hmac_starts(ctx, key, keylen);
    if (ret == 0) dead_stack::Tap(Source::kHmac, key, keylen);
    return ret;
}

sgx_status_t wrap_sgx_get_key(const sgx_key_request_t* key_request, sgx_key_128bit_t* key) {
    const sgx_status_t status = real_sgx_get_key(key_request, key);
    if (status == SGX_SUCCESS) dead_stack::Tap(Source::kPlatform, *key, sizeof *key);
    return status;
}
