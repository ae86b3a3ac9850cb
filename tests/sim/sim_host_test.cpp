// The simulated host as the enclave sees it through its ocalls: named data,
// host memory, the clock, the USB transport and fault injection.
#include "sim/host/sim_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "enclave/enclave_interface.h"
#include "enclave/host_calls.h"
#include "platform/untrusted_memory.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Drives the simulated host through the same ocall functions the enclave calls, each test holding
// a test::ScopedHost while it runs, and checks the results both through the ocalls' outputs and
// through the host's own inspection methods such as GetData, LiveAllocations, LogLines and
// CallCount. FakeBridge is the USB transport the host forwards transfers to once SetTransport
// names it: Write records the device, pipe and bytes it was given, and Read hands back the reply a
// test has set. Faults are armed per ocall with FailOcall and dropped with ClearFaults.
class FakeBridge : public sim::UsbTransport {
public:
    bool Write(uint64_t device, uint32_t pipe, const uint8_t* data, uint32_t length, uint32_t,
               uint32_t* transferred) override {
        last_device = device;
        last_pipe = pipe;
        written.assign(data, data + length);
        *transferred = length;
        return true;
    }
    bool Read(uint64_t, uint32_t, uint8_t* data, uint32_t length, uint32_t,
              uint32_t* transferred) override {
        // Copies the smaller of the caller's buffer and the set reply, so a 16-byte buffer with a
        // 7-byte reply gets 7 bytes and a transferred count of 7.
        const uint32_t n = length < reply.size() ? length : static_cast<uint32_t>(reply.size());
        std::memcpy(data, reply.data(), n);
        *transferred = n;
        return true;
    }
    uint64_t last_device = 0;
    // Starts at 9 rather than 0 so that the later check for pipe 1 shows Write really stored the
    // pipe.
    uint32_t last_pipe = 9;
    Bytes written;
    Bytes reply;
};

TEST(SimHost, NamedDataRoundTripAndShortBuffers) {
    test::ScopedHost host;
    const uint8_t value[6] = {1, 2, 3, 4, 5, 6};
    BOOL ok = FALSE;
    uint32_t length = 0;
    ASSERT_EQ(ocall_SetData(&ok, 7, u"\x1b:INFO:VERSION:", value, 6, &length), SGX_SUCCESS);
    EXPECT_EQ(ok, TRUE);
    Bytes stored;
    // Reads the stored value straight from the host, not through an ocall, so the check covers
    // what the host kept.
    ASSERT_TRUE(host.GetData(7, u"\x1b:INFO:VERSION:", &stored));
    EXPECT_EQ(stored, Bytes(value, value + 6));

    // A buffer shorter than the value gets its first bytes and the full length.
    uint8_t out[4] = {};
    ok = FALSE;
    ASSERT_EQ(ocall_GetData(&ok, 7, u"\x1b:INFO:VERSION:", out, 4, &length), SGX_SUCCESS);
    EXPECT_EQ(ok, TRUE);
    // The length reports all 6 stored bytes although only 4 fit, so a caller can size a second
    // buffer.
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(Bytes(out, out + 4), Bytes(value, value + 4));

    // Values are per device handle; a missing one answers FALSE.
    ASSERT_EQ(ocall_GetData(&ok, 8, u"\x1b:INFO:VERSION:", out, 4, &length), SGX_SUCCESS);
    // Handle 8 never had a value set, although handle 7 has one under the same name.
    EXPECT_EQ(ok, FALSE);
}

TEST(SimHost, HostMemoryServesAllocCopyAndFree) {
    test::ScopedHost host;
    uint64_t address = 0;
    ASSERT_EQ(ocall_HostAlloc(&address, 96), SGX_SUCCESS);
    ASSERT_NE(address, 0u);
    EXPECT_EQ(host.LiveAllocations(), 1u);
    const uint8_t bytes[3] = {0xA, 0xB, 0xC};
    ASSERT_EQ(ocall_CopyToHost(address + 10, bytes, 3), SGX_SUCCESS);
    // The returned address is usable as a pointer in the test process, so the three bytes at
    // offset 10 of the 96-byte block are compared in place.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(static_cast<uintptr_t>(address + 10)), bytes, 3), 0);
    // An address the host never gave out is refused, not written.
    int enclave_local = 0;
    // The address of a local variable was never handed out by HostAlloc.
    EXPECT_NE(ocall_CopyToHost(reinterpret_cast<uintptr_t>(&enclave_local), bytes, 3), SGX_SUCCESS);
    EXPECT_EQ(enclave_local, 0);
    ASSERT_EQ(ocall_HostFree(address), SGX_SUCCESS);
    EXPECT_EQ(host.LiveAllocations(), 0u);
}

TEST(SimHost, DrivenClockAndLogLines) {
    test::ScopedHost host;
    // DriveClock(1000, 5) starts at 1000 and moves 5 per read: reads give 1000, then 1005, and
    // after AdvanceClock(100) the next read gives 1005 + 5 + 100 = 1110.
    host.DriveClock(1000, 5);
    EXPECT_EQ(get_tick_count_ms(), 1000u);
    EXPECT_EQ(get_tick_count_ms(), 1005u);
    host.AdvanceClock(100);
    EXPECT_EQ(get_tick_count_ms(), 1110u);
    ocall_PrintString("first");
    ocall_PrintString("second");
    EXPECT_EQ(host.LogLines(), (std::vector<std::string>{"first", "second"}));
}

TEST(SimHost, UsbTransfersGoToTheTransport) {
    test::ScopedHost host;
    FakeBridge bridge;
    BOOL ok = FALSE;
    uint32_t transferred = 0;
    const uint8_t request[7] = {'K', 'A', 'R', 'O', 0x60, 0x01, 0x00};
    EXPECT_EQ(ocall_UsbWrite(&ok, 3, 1, request, 7, 0, &transferred), SGX_SUCCESS);
    // The transition itself succeeds, and only the result reports that nothing carried the
    // transfer.
    EXPECT_EQ(ok, FALSE);  // no transport yet
    host.SetTransport(&bridge);
    ASSERT_EQ(ocall_UsbWrite(&ok, 3, 1, request, 7, 100, &transferred), SGX_SUCCESS);
    EXPECT_EQ(ok, TRUE);
    EXPECT_EQ(transferred, 7u);
    EXPECT_EQ(bridge.written, Bytes(request, request + 7));
    EXPECT_EQ(bridge.last_device, 3u);
    EXPECT_EQ(bridge.last_pipe, 1u);
    bridge.reply = {'O', 'R', 'A', 'K', 0, 0x42, 1};
    uint8_t reply[16] = {};
    ASSERT_EQ(ocall_UsbRead(&ok, 3, 1, reply, 16, 100, &transferred), SGX_SUCCESS);
    EXPECT_EQ(ok, TRUE);
    EXPECT_EQ(transferred, 7u);
    EXPECT_EQ(Bytes(reply, reply + 7), bridge.reply);
    // Detaches the local bridge before it is destroyed at the end of the test.
    host.SetTransport(nullptr);
}

TEST(SimHost, FaultsHitTheChosenCallsOnly) {
    test::ScopedHost host;
    const uint8_t value[1] = {9};
    BOOL ok = FALSE;
    // Arms a transition failure for the set-data calls numbered 1 and 2, counting calls from 0.
    host.FailOcall(OCALL_SET_DATA, sim::OcallFault::kTransition, 1, 2);
    EXPECT_EQ(ocall_SetData(&ok, 1, u"K", value, 1, nullptr), SGX_SUCCESS);  // call 0
    EXPECT_EQ(ok, TRUE);
    EXPECT_NE(ocall_SetData(&ok, 1, u"K", value, 1, nullptr), SGX_SUCCESS);  // call 1
    EXPECT_NE(ocall_SetData(&ok, 1, u"K", value, 1, nullptr), SGX_SUCCESS);  // call 2
    EXPECT_EQ(ocall_SetData(&ok, 1, u"K", value, 1, nullptr), SGX_SUCCESS);  // call 3
    // Failed calls are counted too: two that succeeded and two that failed make 4.
    EXPECT_EQ(host.CallCount(OCALL_SET_DATA), 4u);

    // A host failure lets the transition succeed but answers FALSE and copies nothing; the next
    // call after it succeeds again and returns the 9 stored under "K" above.
    host.FailOcall(OCALL_GET_DATA, sim::OcallFault::kHostFailure);
    uint8_t out[1] = {0};
    // Preset to TRUE so that the FALSE after the call shows the host wrote it.
    ok = TRUE;
    EXPECT_EQ(ocall_GetData(&ok, 1, u"K", out, 1, nullptr), SGX_SUCCESS);
    EXPECT_EQ(ok, FALSE);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(ocall_GetData(&ok, 1, u"K", out, 1, nullptr), SGX_SUCCESS);
    EXPECT_EQ(ok, TRUE);
    EXPECT_EQ(out[0], 9);

    host.FailOcall(OCALL_HOST_ALLOC, sim::OcallFault::kHostFailure);
    // Preset to a nonzero value so that 0 afterwards shows the failed allocation wrote its result.
    uint64_t address = 5;
    EXPECT_EQ(ocall_HostAlloc(&address, 8), SGX_SUCCESS);
    EXPECT_EQ(address, 0u);
    host.FailOcall(OCALL_GET_TICK_COUNT, sim::OcallFault::kTransition, 0, 1000);
    // A failed tick-count transition reads as 0.
    EXPECT_EQ(get_tick_count_ms(), 0u);
    // Drops the remaining tick-count failures so that the driven clock is read again.
    host.ClearFaults();
    host.DriveClock(42);
    EXPECT_EQ(get_tick_count_ms(), 42u);
}

TEST(SimHost, DataOutlivesTheEnclaveSideAndIsSharedAcrossThreads) {
    test::ScopedHost host;
    const uint8_t value[2] = {1, 2};
    std::thread writer([&]() {
        // The new thread installs its own ocall table, yet its calls reach the host the main
        // thread holds, so the stored value is visible after the join.
        test::ScopedOcallTable table(sim::SimHost::OcallTable());
        BOOL ok = FALSE;
        ocall_SetData(&ok, 1, u"POA_UUID", value, 2, nullptr);
    });
    writer.join();
    Bytes stored;
    EXPECT_TRUE(host.GetData(1, u"POA_UUID", &stored));
    EXPECT_EQ(stored, Bytes(value, value + 2));
}

TEST(SimHost, OcallsWithoutAnActiveHostFail) {
    test::ScopedOcallTable table(sim::SimHost::OcallTable());
    // With no ScopedHost alive, the call fails at the transition itself.
    EXPECT_NE(ocall_PrintString("nobody"), SGX_SUCCESS);
}

}  // namespace
