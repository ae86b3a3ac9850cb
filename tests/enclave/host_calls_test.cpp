// The ocall proxies: record layouts as the host sees them, the checks on
// enclave pointers, and what comes back (or does not) on failure.
#include "enclave/host_calls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "enclave/enclave_interface.h"
#include "platform/untrusted_memory.h"
#include "tests/support/test_support.h"

namespace {

// What the last recording host function saw of its record.
struct Seen {
    // Counts every recording function entered, so a test can prove that a refused call never
    // reached the host.
    int calls = 0;
    uint32_t index = 0;
    std::vector<uint8_t> record;  // the fixed part and every area behind it
    uintptr_t base = 0;
} g_seen;

// Every recording function answers this status and writes these results.
sgx_status_t g_status = SGX_SUCCESS;
// Copied into the host-side result field on success; it starts at 1 so a test can tell a written
// result from the caller's initial 0.
uint32_t g_result = 1;
uint32_t g_out_value = 0;  // transferred count or out length

// Saves size bytes from the start of the record, so the caller must count the fixed part plus each
// area placed behind it; base is kept so At can turn pointers found in the record into offsets.
void Record(uint32_t index, void* ms, size_t size) {
    ++g_seen.calls;
    g_seen.index = index;
    g_seen.base = reinterpret_cast<uintptr_t>(ms);
    g_seen.record.assign(static_cast<uint8_t*>(ms), static_cast<uint8_t*>(ms) + size);
}

// Reads are byte copies from the saved record, so fields at unaligned offsets such as 53 can be
// read; offset plus width must lie within what Record saved.
uint64_t U64(size_t offset) {
    uint64_t v;
    std::memcpy(&v, g_seen.record.data() + offset, 8);
    return v;
}

uint32_t U32(size_t offset) {
    uint32_t v;
    std::memcpy(&v, g_seen.record.data() + offset, 4);
    return v;
}

// Offset of an address inside the recorded block, or -1 for null.
long At(uint64_t address) {
    // Pointers are measured from the address the host was given, so 8 means the area starts 8
    // bytes after the record begins, right behind an 8-byte fixed part.
    return address == 0 ? -1 : static_cast<long>(address - g_seen.base);
}

sgx_status_t HostPrint(void* ms) {
    const char* line = reinterpret_cast<const char*>(static_cast<uintptr_t>(
        static_cast<ms_ocall_PrintString*>(ms)->line));
    // The record is an 8-byte pointer field followed by the string and its NUL; with a null line
    // only the field is saved.
    Record(OCALL_PRINT_STRING, ms, 8 + (line ? std::strlen(line) + 1 : 0));
    return g_status;
}

sgx_status_t HostTransfer(uint32_t index, void* ms) {
    auto* r = static_cast<ms_ocall_UsbTransfer*>(ms);
    // The fixed part is 48 bytes, the data area follows it and the 4-byte transferred area follows
    // the data, so each area is added to the saved size only when its pointer is set.
    Record(index, ms, 48 + (r->data ? r->length : 0) + (r->transferred ? 4 : 0));
    // On a failing status nothing is written, so any change the enclave caller saw after a failure
    // would have to come from the proxy itself.
    if (g_status != SGX_SUCCESS) return g_status;
    r->result = g_result;
    if (index == OCALL_USB_READ && r->data != 0) {
        auto* data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(r->data));
        // Each byte gets 0xC0 plus its index, so the copy-back can be checked byte by byte: with
        // length 4 the enclave should see C0 C1 C2 C3.
        for (uint32_t i = 0; i < r->length; ++i) data[i] = static_cast<uint8_t>(0xC0 + i);
    }
    if (r->transferred != 0) {
        std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(r->transferred)), &g_out_value, 4);
    }
    return SGX_SUCCESS;
}
sgx_status_t HostWrite(void* ms) { return HostTransfer(OCALL_USB_WRITE, ms); }
sgx_status_t HostRead(void* ms) { return HostTransfer(OCALL_USB_READ, ms); }

sgx_status_t HostNamed(uint32_t index, void* ms) {
    auto* r = static_cast<ms_ocall_NamedData*>(ms);
    size_t name_size = 0;
    if (r->name != 0) {
        auto* name = reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(r->name));
        while (name[name_size / 2] != 0) name_size += 2;
        // The terminator is counted too, so u"AB" gives 6 bytes, as the record holds it.
        name_size += 2;
    }
    // Same 48-byte fixed part as the transfer record; the name, the value and the 4-byte out
    // length follow in that order when their pointers are set.
    Record(index, ms, 48 + name_size + (r->value ? r->length : 0) + (r->out_length ? 4 : 0));
    if (g_status != SGX_SUCCESS) return g_status;
    r->result = g_result;
    if (index == OCALL_GET_DATA && r->value != 0) {
        // Fills exactly the requested length with 0xAB, whatever g_out_value reports, so a test
        // can see how much the proxy copies back.
        std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(r->value)), 0xAB, r->length);
    }
    if (r->out_length != 0) {
        std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(r->out_length)), &g_out_value, 4);
    }
    return SGX_SUCCESS;
}
sgx_status_t HostSet(void* ms) { return HostNamed(OCALL_SET_DATA, ms); }
sgx_status_t HostGet(void* ms) { return HostNamed(OCALL_GET_DATA, ms); }

sgx_status_t HostCopy(void* ms) {
    auto* r = static_cast<ms_ocall_CopyToHost*>(ms);
    // This record has a 24-byte fixed part with the bytes right behind it, and nothing is written
    // back.
    Record(OCALL_COPY_TO_HOST, ms, 24 + (r->bytes ? r->length : 0));
    return g_status;
}

sgx_status_t HostAllocate(void* ms) {
    Record(OCALL_HOST_ALLOC, ms, 16);
    // A recognizable address, so the test can confirm the proxy copies it into the caller's
    // variable.
    static_cast<ms_ocall_HostAlloc*>(ms)->address = 0x1234567890ull;
    return g_status;
}

sgx_status_t HostRelease(void* ms) {
    Record(OCALL_HOST_FREE, ms, 8);
    return g_status;
}

sgx_status_t HostTicks(void* ms) {
    Record(OCALL_GET_TICK_COUNT, ms, 8);
    static_cast<ms_ocall_GetTickCount*>(ms)->milliseconds = 987654321ull;
    return g_status;
}

// Entries must sit in the order of the OCALL_ indices, since the table is indexed by them; the
// seventh entry is left null.
const sgx_ocall_function_t kRecording[OCALL_COUNT] = {
    HostPrint, HostWrite, HostRead, HostSet, HostGet, HostCopy, nullptr,
    HostAllocate, HostRelease, HostTicks};
const sgx_ocall_table kRecordingTable = {OCALL_COUNT, kRecording};

class HostCalls : public ::testing::Test {
protected:
    // The globals outlive each test, so they are reset here; live_ takes the untrusted block count
    // that TearDown compares against.
    void SetUp() override {
        g_seen = Seen();
        g_status = SGX_SUCCESS;
        g_result = 1;
        g_out_value = 0;
        live_ = untrusted_live_blocks();
    }
    void TearDown() override {
        // The untrusted stack is released on every path.
        EXPECT_EQ(untrusted_live_blocks(), live_);
    }
    // Binds kRecordingTable for the life of each fixture test; tests outside the fixture run
    // without it.
    test::ScopedOcallTable table_{&kRecordingTable};
    size_t live_ = 0;
};

TEST_F(HostCalls, PrintStringPutsTheLineBehindTheRecord) {
    ASSERT_EQ(ocall_PrintString("hello"), SGX_SUCCESS);
    EXPECT_EQ(g_seen.index, OCALL_PRINT_STRING);
    // The line pointer points 8 bytes into the record, right behind the pointer field itself.
    EXPECT_EQ(At(U64(0)), 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_seen.record.data() + 8)), "hello");
}

TEST_F(HostCalls, UsbWriteRecordLayout) {
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    BOOL result = 0;
    // 77 never reaches the host: the check at offset 53 shows the proxy zeroes that area before
    // the call.
    uint32_t transferred = 77;
    g_out_value = 5;
    ASSERT_EQ(ocall_UsbWrite(&result, 0x1122334455667788ull, 1, data, 5, 250, &transferred),
              SGX_SUCCESS);
    EXPECT_EQ(g_seen.index, OCALL_USB_WRITE);
    EXPECT_EQ(U64(8), 0x1122334455667788ull);
    EXPECT_EQ(U32(16), 1u);
    EXPECT_EQ(At(U64(24)), 48);
    EXPECT_EQ(U32(32), 5u);
    EXPECT_EQ(U32(36), 250u);
    // 48 plus 5 data bytes gives 53, so this 4-byte area is not aligned.
    EXPECT_EQ(At(U64(40)), 53);  // 4 bytes right after the data
    EXPECT_EQ(std::memcmp(g_seen.record.data() + 48, data, 5), 0);
    EXPECT_EQ(U32(53), 0u);      // zeroed before the call
    EXPECT_EQ(result, 1);
    EXPECT_EQ(transferred, 5u);
}

TEST_F(HostCalls, UsbReadCopiesTheDataAreaBack) {
    uint8_t data[4] = {9, 9, 9, 9};
    BOOL result = 0;
    g_out_value = 3;
    uint32_t transferred = 0;
    ASSERT_EQ(ocall_UsbRead(&result, 7, 0, data, 4, 0, &transferred), SGX_SUCCESS);
    // On a read the enclave's 9s are not sent; the host finds the area zeroed.
    EXPECT_EQ(std::vector<uint8_t>(g_seen.record.begin() + 48, g_seen.record.begin() + 52),
              std::vector<uint8_t>(4, 0));  // the host got a zeroed area
    EXPECT_EQ(std::vector<uint8_t>(data, data + 4), (std::vector<uint8_t>{0xC0, 0xC1, 0xC2, 0xC3}));
    EXPECT_EQ(transferred, 3u);
    // Without a transferred pointer the record carries none.
    ASSERT_EQ(ocall_UsbRead(&result, 7, 0, data, 4, 0, nullptr), SGX_SUCCESS);
    // Offset 40 holds the transferred pointer.
    EXPECT_EQ(U64(40), 0u);
}

TEST_F(HostCalls, NamedDataRecordLayout) {
    const uint8_t value[3] = {0xA, 0xB, 0xC};
    BOOL result = 0;
    uint32_t out_length = 0;
    g_out_value = 3;
    ASSERT_EQ(ocall_SetData(&result, 42, u"AB", value, 3, &out_length), SGX_SUCCESS);
    EXPECT_EQ(U64(8), 42u);
    EXPECT_EQ(At(U64(16)), 48);  // the name, 2 × (2 + 1) bytes
    EXPECT_EQ(std::memcmp(g_seen.record.data() + 48, u"AB", 6), 0);
    EXPECT_EQ(At(U64(24)), 54);  // the value right after
    EXPECT_EQ(std::memcmp(g_seen.record.data() + 54, value, 3), 0);
    EXPECT_EQ(U32(32), 3u);
    EXPECT_EQ(At(U64(40)), 57);  // the out length right after the value
    EXPECT_EQ(out_length, 3u);
    EXPECT_EQ(result, 1);
}

TEST_F(HostCalls, GetDataCopiesBackExactlyTheBufferLength) {
    uint8_t value[6] = {1, 1, 1, 1, 1, 1};
    BOOL result = 0;
    uint32_t out_length = 0;
    g_out_value = 400;  // the host reports a longer stored value
    // Only 4 of the 6 bytes are offered, so the last two keep their 1s although the host claims
    // 400.
    ASSERT_EQ(ocall_GetData(&result, 1, u"X", value, 4, &out_length), SGX_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(value, value + 6),
              (std::vector<uint8_t>{0xAB, 0xAB, 0xAB, 0xAB, 1, 1}));
    EXPECT_EQ(out_length, 400u);
}

TEST_F(HostCalls, CopyAllocFreeAndTickRecords) {
    const uint8_t bytes[2] = {5, 6};
    // Layout: target address at 0, pointer to the bytes at 8, length at 16, bytes from 24.
    ASSERT_EQ(ocall_CopyToHost(0xAABBCCDDull, bytes, 2), SGX_SUCCESS);
    EXPECT_EQ(U64(0), 0xAABBCCDDull);
    EXPECT_EQ(At(U64(8)), 24);
    EXPECT_EQ(U32(16), 2u);
    EXPECT_EQ(g_seen.record[24], 5);

    uint64_t address = 0;
    // Allocation record: the returned address at 0, the requested size at 8.
    ASSERT_EQ(ocall_HostAlloc(&address, 96), SGX_SUCCESS);
    EXPECT_EQ(U64(8), 96u);
    EXPECT_EQ(address, 0x1234567890ull);
    ASSERT_EQ(ocall_HostFree(0x55), SGX_SUCCESS);
    EXPECT_EQ(U64(0), 0x55u);
    // get_tick_count_ms goes through the same tick ocall and yields what the host wrote.
    EXPECT_EQ(get_tick_count_ms(), 987654321ull);
}

TEST_F(HostCalls, EnclavePointersReachingOutsideAreRefused) {
    // Each case below passes this untrusted block, or a range crossing it, where the enclave must
    // own the memory.
    auto* host = static_cast<uint8_t*>(untrusted_alloc(16));
    ASSERT_NE(host, nullptr);
    BOOL result = 0;
    uint32_t n = 0;
    uint8_t inside[4] = {};
    const sgx_status_t refused[] = {
        ocall_PrintString(reinterpret_cast<const char*>(host)),
        ocall_UsbWrite(&result, 1, 1, host, 16, 0, nullptr),
        ocall_UsbRead(&result, 1, 1, host, 16, 0, nullptr),
        ocall_UsbRead(reinterpret_cast<BOOL*>(host), 1, 1, inside, 4, 0, nullptr),
        ocall_UsbRead(&result, 1, 1, inside, 4, 0, reinterpret_cast<uint32_t*>(host)),
        ocall_SetData(&result, 1, reinterpret_cast<const char16_t*>(host), inside, 4, nullptr),
        ocall_SetData(&result, 1, u"N", host, 16, nullptr),
        ocall_GetData(&result, 1, u"N", inside, 4, reinterpret_cast<uint32_t*>(host)),
        ocall_CopyToHost(1, host, 16),
        ocall_HostAlloc(reinterpret_cast<uint64_t*>(host), 8),
        ocall_GetTickCount(reinterpret_cast<uint64_t*>(host)),
        // A buffer that wraps around the address space.
        ocall_UsbWrite(&result, 1, 1, reinterpret_cast<const uint8_t*>(UINTPTR_MAX - 1), 16, 0, &n),
    };
    // The index in the message tells which proxy and argument was not refused.
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
        EXPECT_EQ(refused[i], SGX_ERROR_INVALID_PARAMETER) << "case " << i;
    }
    // No recording function ran, so every refusal happened before the host was called.
    EXPECT_EQ(g_seen.calls, 0);
    untrusted_free(host);
}

TEST_F(HostCalls, AFailedTransitionCopiesNothingBack) {
    g_status = SGX_ERROR_UNEXPECTED;
    uint8_t data[4] = {7, 7, 7, 7};
    BOOL result = 55;
    uint32_t transferred = 66;
    // data, result and transferred keep their values because nothing is copied back on a failed
    // transition.
    EXPECT_EQ(ocall_UsbRead(&result, 1, 1, data, 4, 0, &transferred), SGX_ERROR_UNEXPECTED);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 4), std::vector<uint8_t>(4, 7));
    EXPECT_EQ(result, 55);
    EXPECT_EQ(transferred, 66u);
    uint32_t out_length = 66;
    EXPECT_EQ(ocall_GetData(&result, 1, u"X", data, 4, &out_length), SGX_ERROR_UNEXPECTED);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 4), std::vector<uint8_t>(4, 7));
    EXPECT_EQ(out_length, 66u);
    uint64_t address = 3;
    EXPECT_EQ(ocall_HostAlloc(&address, 8), SGX_ERROR_UNEXPECTED);
    EXPECT_EQ(address, 3u);
    // With the transition failing, the tick helper reports 0.
    EXPECT_EQ(get_tick_count_ms(), 0u);
}

TEST_F(HostCalls, NullOutputsAreLeftOut) {
    EXPECT_EQ(ocall_UsbWrite(nullptr, 1, 1, nullptr, 0, 0, nullptr), SGX_SUCCESS);
    // Null pointers yield zero pointer fields in the record rather than areas.
    EXPECT_EQ(U64(24), 0u);
    EXPECT_EQ(U64(40), 0u);
    EXPECT_EQ(ocall_GetData(nullptr, 1, u"X", nullptr, 8, nullptr), SGX_SUCCESS);
    EXPECT_EQ(U64(24), 0u);
    // The length is passed on as given even though the value pointer is null.
    EXPECT_EQ(U32(32), 8u);
    EXPECT_EQ(ocall_HostAlloc(nullptr, 8), SGX_SUCCESS);
    // Null outputs for the allocated address and the tick count are accepted as well.
    EXPECT_EQ(ocall_GetTickCount(nullptr), SGX_SUCCESS);
}

// A plain TEST, so no recording table is bound.
TEST(HostCallsWithoutHost, TickCountIsZeroWhenTheOcallCannotBeMade) {
    // No ecall and no bound table: the transition itself fails.
    EXPECT_EQ(get_tick_count_ms(), 0u);
}

// The sink of the driver's and the algorithm's debug lines: nothing reaches
// the host and nothing is kept in untrusted memory, whatever it is given.
TEST_F(HostCalls, DebugLogReachesNoHost) {
    debug_log(2, "KQN-KAROFP", "file.cpp", "function", 10, "%d", 5);
    debug_log(0, "[%s] 991201==>", "n5api_verify");
    debug_log(5, "%s %s %s", nullptr, nullptr, nullptr);  // never formatted
    // No recording function ran for any of the three calls, whatever their level or arguments.
    EXPECT_EQ(g_seen.calls, 0);
}

}  // namespace
