// The call boundary of the simulated platform: the loader's check of the
// processor, ecall dispatch, ocall dispatch, the enclave-range tests and the
// untrusted stack.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/sgx_trts.h"
#include "platform/sgx_urts.h"
#include "platform/untrusted_memory.h"

namespace {

// Counters shared by the enclave callbacks and the tests; atomic because some tests run ecalls on
// two threads, and reset in SetUp.
std::atomic<int> g_init_runs{0};
sgx_status_t g_init_result = SGX_SUCCESS;
std::atomic<int> g_bridge_runs{0};

// Serves as the image's static initialiser: counts its runs and returns whatever the test put in
// g_init_result.
sgx_status_t CountingInit() {
    ++g_init_runs;
    return g_init_result;
}

// Bridge 0 records that it ran; bridge 1 makes the ocall whose index is in
// its record.
sgx_status_t Bridge0(void*) {
    ++g_bridge_runs;
    return SGX_SUCCESS;
}

sgx_status_t Bridge1(void* ms) {
    // The record's first word is the ocall index, and the whole record is passed on as the ocall's
    // argument; the bridge returns the ocall's status unchanged.
    return sgx_ocall(*static_cast<uint32_t*>(ms), ms);
}

const sgx_ecall_bridge_t kBridges[] = {Bridge0, Bridge1};
// Two bridges, so index 2 is the first past the table.
const sgx_enclave_image kImage = {2, kBridges, CountingInit};

// Set by the test before the ecall, since the host function has no other way to learn the enclave
// id; the nested call's status lands in g_nested_status.
sgx_enclave_id_t g_eid_for_nested = 0;
sgx_status_t g_nested_status = 0;

// Host function: tries to enter the enclave from inside the ocall.
sgx_status_t EcallFromOcall(void*) {
    uint32_t index = 0;
    g_nested_status = sgx_ecall(g_eid_for_nested, 0, nullptr, &index);
    return SGX_SUCCESS;
}

// A status no platform path produces here, so a test can see it passed back unchanged through
// ocall and ecall.
sgx_status_t Plain(void*) { return 0x1234; }

// The null third entry lets a test reach a slot inside the table that holds no function.
const sgx_ocall_function_t kHostFunctions[] = {EcallFromOcall, Plain, nullptr};
const sgx_ocall_table kHostTable = {3, kHostFunctions};

class Runtime : public ::testing::Test {
protected:
    // The counters and init result are global, so each test starts them over before its enclave
    // exists; the enclave is made fresh per test and destroyed in TearDown.
    void SetUp() override {
        g_init_runs = 0;
        g_bridge_runs = 0;
        g_init_result = SGX_SUCCESS;
        ASSERT_EQ(sgx_create_enclave(&kImage, &eid_), SGX_SUCCESS);
    }
    void TearDown() override { sgx_destroy_enclave(eid_); }
    sgx_enclave_id_t eid_ = 0;
};

// CPUID leaf 1, ECX.
constexpr uint32_t kAesNi = 1u << 25;
constexpr uint32_t kPclmulqdq = 1u << 1;
constexpr uint32_t kRdrand = 1u << 30;

// ~0u sets every bit, including ones the loader does not look at, and must still report nothing
// missing; missing names are joined with commas and a final "and".
TEST(Loader, NamesEachInstructionTheProcessorLacks) {
    const struct {
        uint32_t ecx;
        const char* missing;
    } cases[] = {
        {kAesNi | kPclmulqdq | kRdrand, ""},
        {~0u, ""},
        {kPclmulqdq | kRdrand, "AES-NI"},
        {kAesNi | kRdrand, "PCLMULQDQ"},
        {kAesNi | kPclmulqdq, "RDRAND"},
        {kPclmulqdq, "AES-NI and RDRAND"},
        {0, "AES-NI, PCLMULQDQ and RDRAND"},
    };
    for (const auto& c : cases) EXPECT_EQ(sgx_sim_missing_instructions(c.ecx), c.missing) << std::hex << c.ecx;
}

TEST(LoaderDeathTest, AProcessorWithoutAnEnclaveInstructionStopsTheProgramWithOneSentence) {
    // The threadsafe style runs the statement in a fresh run of the test binary, so the faked
    // processor features never reach the parent process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint32_t without_aes = kPclmulqdq | kRdrand;
    EXPECT_EXIT(
        {
            sgx_sim_fake_processor_features(&without_aes);
            sgx_enclave_id_t eid = 0;
            sgx_create_enclave(&kImage, &eid);
        },
        ::testing::ExitedWithCode(1),
        "^The enclave cannot run on this processor: it lacks AES-NI, which every processor with SGX has.\n$");
}

TEST_F(Runtime, IndexBeyondTheTableIsAnInvalidFunction) {
    uint32_t ms = 0;
    // Index 2 equals the bridge count, the first index past the table.
    EXPECT_EQ(sgx_ecall(eid_, 2, &kHostTable, &ms), SGX_ERROR_INVALID_FUNCTION);
    EXPECT_EQ(sgx_ecall(eid_, 29, &kHostTable, &ms), 0x1001u);
    // A refused index must not run any bridge.
    EXPECT_EQ(g_bridge_runs, 0);
    EXPECT_EQ(sgx_ecall(eid_, 0, &kHostTable, &ms), SGX_SUCCESS);
    EXPECT_EQ(g_bridge_runs, 1);
}

TEST_F(Runtime, StaticInitialisationRunsOnceAtTheFirstEcall) {
    EXPECT_EQ(g_init_runs, 0);
    uint32_t ms = 0;
    // Two first ecalls race; initialisation must still run once, and all three bridge calls, the
    // later third one included, must run.
    std::thread other([this, &ms]() { sgx_ecall(eid_, 0, &kHostTable, &ms); });
    sgx_ecall(eid_, 0, &kHostTable, &ms);
    other.join();
    sgx_ecall(eid_, 0, &kHostTable, &ms);
    EXPECT_EQ(g_init_runs, 1);
    EXPECT_EQ(g_bridge_runs, 3);
}

TEST_F(Runtime, FailedInitialisationFailsEveryEcall) {
    g_init_result = SGX_ERROR_UNEXPECTED;
    uint32_t ms = 0;
    // The failure is remembered: the second ecall gives the same status without running init
    // again, and no bridge runs.
    EXPECT_EQ(sgx_ecall(eid_, 0, &kHostTable, &ms), SGX_ERROR_UNEXPECTED);
    EXPECT_EQ(sgx_ecall(eid_, 0, &kHostTable, &ms), SGX_ERROR_UNEXPECTED);
    EXPECT_EQ(g_bridge_runs, 0);
    EXPECT_EQ(g_init_runs, 1);
}

TEST_F(Runtime, UnknownOrDestroyedEnclaveIsRefused) {
    uint32_t ms = 0;
    // Id 0 is refused, and so is an id never handed out.
    EXPECT_EQ(sgx_ecall(0, 0, &kHostTable, &ms), SGX_ERROR_INVALID_ENCLAVE_ID);
    EXPECT_EQ(sgx_ecall(eid_ + 1000, 0, &kHostTable, &ms), SGX_ERROR_INVALID_ENCLAVE_ID);
    sgx_destroy_enclave(eid_);
    EXPECT_EQ(sgx_ecall(eid_, 0, &kHostTable, &ms), SGX_ERROR_INVALID_ENCLAVE_ID);
    // Destroy refuses an unknown id, as ecall does.
    EXPECT_EQ(sgx_destroy_enclave(eid_ + 1000), SGX_ERROR_INVALID_ENCLAVE_ID);
}

TEST_F(Runtime, AnEcallFromInsideAnOcallIsNotAllowed) {
    g_eid_for_nested = eid_;
    g_nested_status = SGX_SUCCESS;
    uint32_t ocall_index = 0;  // EcallFromOcall
    // Bridge 1 calls host function 0, which tries ecall 0 while inside the ocall; that ecall is
    // refused, so bridge 0 never runs, yet the outer ecall succeeds because the host function
    // itself returns success.
    EXPECT_EQ(sgx_ecall(eid_, 1, &kHostTable, &ocall_index), SGX_SUCCESS);
    EXPECT_EQ(g_nested_status, SGX_ERROR_ECALL_NOT_ALLOWED);
    EXPECT_EQ(g_bridge_runs, 0);
}

TEST_F(Runtime, OcallAnswersTheHostStatusOrInvalidFunction) {
    uint32_t ms = 1;  // Plain
    // The host function's own status comes back through sgx_ocall and sgx_ecall unchanged.
    EXPECT_EQ(sgx_ecall(eid_, 1, &kHostTable, &ms), 0x1234u);
    ms = 2;  // a null entry
    EXPECT_EQ(sgx_ecall(eid_, 1, &kHostTable, &ms), SGX_ERROR_INVALID_FUNCTION);
    ms = 3;  // beyond the table
    EXPECT_EQ(sgx_ecall(eid_, 1, &kHostTable, &ms), SGX_ERROR_INVALID_FUNCTION);
}

TEST(RuntimeOutsideEcall, OcallWithoutAnEcallIsUnexpected) {
    uint32_t ms = 0;
    // No ecall is running on this thread, so there is no ocall table to dispatch through.
    EXPECT_EQ(sgx_ocall(0, &ms), SGX_ERROR_UNEXPECTED);
}

// No global lock: a second thread enters while the first waits in an ocall.
std::atomic<bool> g_release{false};
std::atomic<bool> g_waiting{false};
// Sets g_waiting first so the test knows the ecall is parked inside the ocall, then spins until
// another thread calls Release.
sgx_status_t WaitForRelease(void*) {
    g_waiting = true;
    while (!g_release) std::this_thread::yield();
    return SGX_SUCCESS;
}
sgx_status_t Release(void*) {
    g_release = true;
    return SGX_SUCCESS;
}
const sgx_ocall_function_t kWaitFunctions[] = {WaitForRelease, Release};
const sgx_ocall_table kWaitTable = {2, kWaitFunctions};

TEST_F(Runtime, AnotherThreadMayEnterWhileOneWaitsInside) {
    g_release = false;
    g_waiting = false;
    std::thread waiter([this]() {
        uint32_t ms = 0;
        EXPECT_EQ(sgx_ecall(eid_, 1, &kWaitTable, &ms), SGX_SUCCESS);
    });
    while (!g_waiting) std::this_thread::yield();
    uint32_t ms = 1;
    EXPECT_EQ(sgx_ecall(eid_, 1, &kWaitTable, &ms), SGX_SUCCESS);
    waiter.join();
}

TEST(EnclaveRange, HostWindowIsOutsideEverythingElseInside) {
    int local = 0;
    static int global = 0;
    // Stack and static data count as inside; only memory from untrusted_alloc is outside.
    EXPECT_EQ(sgx_is_within_enclave(&local, sizeof local), 1);
    EXPECT_EQ(sgx_is_within_enclave(&global, sizeof global), 1);
    EXPECT_EQ(sgx_is_outside_enclave(&local, sizeof local), 0);

    auto* host = static_cast<uint8_t*>(untrusted_alloc(64));
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(sgx_is_outside_enclave(host, 64), 1);
    EXPECT_EQ(sgx_is_within_enclave(host, 64), 0);
    // The last byte of the host block on its own is still outside.
    EXPECT_EQ(sgx_is_within_enclave(host + 63, 1), 0);

    // A range that straddles the border is neither.
    const uintptr_t border = reinterpret_cast<uintptr_t>(host);
    // Eight bytes before the host block and eight inside it: a range must lie wholly on one side
    // to pass either test.
    const void* straddle = reinterpret_cast<const void*>(border - 8);
    EXPECT_EQ(sgx_is_outside_enclave(straddle, 16), 0);
    EXPECT_EQ(sgx_is_within_enclave(straddle, 16), 0);
    untrusted_free(host);
}

TEST(EnclaveRange, WrappingRangesAreRefused) {
    const void* high = reinterpret_cast<const void*>(UINTPTR_MAX - 3);
    // Four bytes from UINTPTR_MAX - 3 end exactly at the top of the address space and pass; a
    // fifth byte would wrap to address 0, so that range is refused both ways.
    EXPECT_EQ(sgx_is_within_enclave(high, 4), 1);
    EXPECT_EQ(sgx_is_within_enclave(high, 5), 0);
    EXPECT_EQ(sgx_is_outside_enclave(high, 5), 0);
    int local = 0;
    // SIZE_MAX bytes from any nonzero address wrap, so the range is refused.
    EXPECT_EQ(sgx_is_within_enclave(&local, SIZE_MAX), 0);
}

TEST(UntrustedStack, OcfreeReleasesEverythingOcallocGave) {
    // Compared against a baseline, since other tests may leave blocks live.
    const size_t before = untrusted_live_blocks();
    void* a = sgx_ocalloc(100);
    void* b = sgx_ocalloc(3000);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(sgx_is_outside_enclave(a, 100), 1);
    EXPECT_EQ(untrusted_live_blocks(), before + 2);
    // One ocfree releases both blocks at once, whatever their sizes.
    sgx_ocfree();
    EXPECT_EQ(untrusted_live_blocks(), before);
}

}  // namespace
