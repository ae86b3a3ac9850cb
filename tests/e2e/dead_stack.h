// The enclave's dead stack: the stack memory below the frame that made an
// ecall, where the ecall's callees left whatever their frames held when they
// returned. A key there outlives the call that used it, in enclave memory
// that the next ecall's frames cover only in part.
//
// How the stack is taken apart. The test program is linked with sgx_ecall
// wrapped (--wrap=sgx_ecall): while armed, every ecall runs as a coroutine
// of the calling thread on a stack of the scan's own, cleared before the
// call, and each of its ocalls switches back to the calling thread's stack
// for the host's side, as a real enclave leaves its stack for the untrusted
// one. So the simulated bridge, which runs inside the ocalls and holds the
// same TLS keys, never writes to the enclave's stack. When the ecall returns,
// every byte of that stack is dead, and all of it is searched for every key
// seen so far.
//
// How the keys are learned: where they are set, by link-time wrapping too.
// mbedtls_cipher_setkey gives the TLS channel's record keys (both ends set
// them, so both directions are seen), mbedtls_gcm_setkey every GCM key (the
// seal keys, the calibration sets' keys), sgx_get_key the platform keys that
// sealing and the labelled derivations start from, and
// mbedtls_md_hmac_starts the TLS MAC keys and the secrets the TLS PRF takes
// as its HMAC key (premaster and master secret). A test adds the provisioned
// keys itself. An AES key is watched with both its schedules (every round
// key of the encryption and of the equivalent inverse cipher's schedule, as
// the schedule's words hold it and in the order the instructions take it),
// a GCM key also with its GHASH key H = E(K, 0) (in GCM's byte order and
// reversed, as the multiplication holds it); the schedules and H are
// computed with the tests' table-driven reference AES. Every key is also watched as its own
// bytes, in 16-byte windows.
//
// Under AddressSanitizer the scan does not run: its fake stacks keep the
// locals whose address is taken off the thread's stack, and it does not
// follow a switch of stacks (swapcontext).
#ifndef YV_TESTS_E2E_DEAD_STACK_H
#define YV_TESTS_E2E_DEAD_STACK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dead_stack {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSupported = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSupported = false;
#else
constexpr bool kSupported = true;
#endif
#else
constexpr bool kSupported = true;
#endif

// Every ecall made while armed runs on the scan's stack and is scanned
// after; keys are learned only while armed.
void Arm(bool on);

// What is watched of a key besides its bytes: an AES key's schedules, and a
// GCM key's hash key too.
enum class KeyKind { kSecret, kAes, kGcm };

// A key the test knows beforehand (a provisioned one); false for a length no
// window fits.
bool WatchKey(const std::string& name, const uint8_t* bytes, size_t length, KeyKind kind);

struct Finding {
    uint32_t ecall = 0;   // the ecall after which it lay in the dead stack
    std::string what;     // the key and the part of it
    size_t below = 0;     // bytes below the frame that made the ecall
    std::string Describe() const;
};

// Findings since the last Reset, in the order found.
const std::vector<Finding>& Findings();
// The ecalls scanned since the last Reset, in order.
const std::vector<uint32_t>& EcallsScanned();
// Keys learned or added, and the patterns the scan looks for.
size_t KeysWatched(const std::string& name_part = "");
size_t PatternsWatched();
// The most stack any ecall used, in bytes.
size_t DeepestUse();
// True when a key could not be learned (the tap table was full).
bool KeysLost();
// Forgets the keys, the findings and the ecalls scanned.
void Reset();

// The control: while on, every TLS decryption schedule the enclave sets up
// is copied into a stack buffer that is left as it is (as a function that
// forgot its wipe would), so the scan has something to find.
void LeaveDecryptionSchedulesInStack(bool on);

}  // namespace dead_stack

#endif
