// The ecall boundary, driven through the simulated platform's dispatch with
// records in host memory and a recording device behind it: every row's
// checks, copies and statuses.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "enclave/ecall_bridges.h"
#include "enclave/enclave_interface.h"
#include "enclave/host_calls.h"
#include "enclave/sgx_device.h"
#include "platform/secure_wipe.h"
#include "platform/sgx_trts.h"
#include "platform/untrusted_memory.h"
#include "tests/support/test_support.h"

namespace {

// What the recording device saw in its last slot call.
struct Seen {
    // Starts at -1 and is overwritten by every Enter call, so a value other than -1 shows which
    // slot the last call reached.
    int slot = -1;
    int calls = 0;
    // Filled in the order each override lists its value arguments, which is the order the tests
    // build their expected vectors in.
    std::vector<uint64_t> values;                   // value arguments and host addresses
    std::vector<const void*> pointers;              // pointer arguments as received
    // Snapshotted before the override writes its outputs, so an out buffer shows what the boundary
    // handed in, not the 7 or 1460 written afterwards; a null pointer gives an empty vector.
    std::vector<std::vector<uint8_t>> contents;     // what those pointers held on entry
};

// The device is made inside the boundary's factory, so tests cannot hold it; everything it records
// goes through these globals, which SetUp resets because they outlive each test in the process.
Seen g_seen;
// Returned by every slot; with TRUE the boundary is expected to write 1 into the record's result
// field at offset 0.
BOOL g_answer = TRUE;
// Makes the factory return nullptr, which the create ecall must report as a result of 0.
bool g_create_fails = false;
int g_destroyed = 0;
// Runs after the snapshot, while the slot is still active, so a test can make an ocall or rewrite
// host memory mid-operation.
std::function<void()> g_during_slot;  // runs inside the slot (for example an ocall)

// Each override calls Enter with its slot number, its value arguments and its pointer arguments
// with byte counts; some then write fixed outputs so tests can check that the boundary copies them
// back to the host.
class RecordingDevice : public CSGXDevice {
public:
    ~RecordingDevice() override { ++g_destroyed; }

    // Writes through info unchecked; OperationsNeedingAnAbsentOutputAnswerZeroUncalled expects the
    // boundary never to reach this slot without it.
    BOOL SGXDeviceInfo(uint64_t* info) override {
        Enter(1, {}, {{info, 8}});
        *info = 0x1122334455667788ull;
        return g_answer;
    }
    BOOL SGXClearData(uint32_t flags) override { return Enter(2, {flags}, {}); }
    // Unlike the other output writers, this one tests its pointer before writing.
    BOOL SGXInitDevice(uint32_t* calibrated) override {
        Enter(3, {}, {{calibrated, 4}});
        if (calibrated) *calibrated = 1;
        return g_answer;
    }
    BOOL SGXFinalizeDevice() override { return Enter(4, {}, {}); }
    BOOL SGXCalibration(uint32_t* calibrated) override { return Enter(5, {}, {{calibrated, 4}}); }
    // Purpose and timeout are recorded as values, quality and result as 4-byte buffers; the 7 and
    // 1460 written here are what the copy-back tests look for in host memory.
    BOOL SGXGetImage(uint32_t purpose, uint32_t* quality, uint32_t timeout, uint32_t* result) override {
        Enter(6, {purpose, timeout}, {{quality, 4}, {result, 4}});
        *quality = 7;
        *result = 1460;
        return g_answer;
    }
    BOOL SGXWaitFingerRemove() override { return Enter(7, {}, {}); }
    BOOL SGXSetAbort(uint32_t abort) override { return Enter(8, {abort}, {}); }
    BOOL SGXSetDetectMode(uint32_t enable) override { return Enter(9, {enable}, {}); }
    BOOL SGXSetPowerOff(uint32_t unused) override { return Enter(10, {unused}, {}); }
    BOOL SGXSetPowerState(uint32_t off) override { return Enter(11, {off}, {}); }
    BOOL SGXAccept(uint32_t* reserved, uint32_t* result) override {
        Enter(12, {}, {{reserved, 4}, {result, 4}});
        *result = 3;
        return g_answer;
    }
    // The key is snapshotted over its own length and size as 4 bytes; InputsAreEnclaveCopies
    // expects 1234 in size on entry and 600 in the host buffer afterwards.
    BOOL SGXVerifyBindKey(const uint8_t* key, uint32_t length, uint64_t sealed, uint32_t* size) override {
        Enter(13, {length, sealed}, {{key, length}, {size, 4}});
        *size = 600;
        return g_answer;
    }
    BOOL SGXVerifyBegin(const uint8_t* id, uint32_t id_length, const uint8_t* key, uint32_t key_length) override {
        return Enter(14, {id_length, key_length}, {{id, id_length}, {key, key_length}});
    }
    BOOL SGXVerifySample(const uint8_t* sealed, uint32_t length, uint32_t* result) override {
        return Enter(15, {length}, {{sealed, length}, {result, 4}});
    }
    // The value is recorded as a plain number, so VerifyFinishTestsItsValueAddress can check that
    // the host address arrives unchanged.
    BOOL SGXVerifyFinish(uint64_t value, uint64_t sealed, uint32_t* size) override {
        return Enter(16, {value, sealed}, {{size, 4}});
    }
    BOOL SGXVerifyDiscard() override { return Enter(17, {}, {}); }
    BOOL SGXEnrollBegin(uint64_t id, uint32_t* size) override { return Enter(18, {id}, {{size, 4}}); }
    BOOL SGXEnrollUpdate(uint32_t* result) override { return Enter(19, {}, {{result, 4}}); }
    BOOL SGXEnrollCheck(const uint8_t* sealed, uint32_t length, uint32_t* result) override {
        return Enter(20, {length}, {{sealed, length}, {result, 4}});
    }
    BOOL SGXEnrollCommit(const uint8_t* identity, uint32_t length, uint64_t sealed, uint32_t* size) override {
        return Enter(21, {length, sealed}, {{identity, length}, {size, 4}});
    }
    BOOL SGXEnrollDiscard() override { return Enter(22, {}, {}); }
    // Four values and four buffers are recorded, with data65 always snapshotted over 65 bytes
    // regardless of length.
    BOOL SGXSecureExchange(const uint8_t* data, uint32_t length, const uint8_t* data65, uint64_t v0,
                           uint32_t* io0, uint64_t v1, uint32_t* io1, uint64_t v2) override {
        return Enter(23, {length, v0, v1, v2}, {{data, length}, {data65, 65}, {io0, 4}, {io1, 4}});
    }
    BOOL SGXSecureImport(const uint8_t* data, uint32_t length, uint64_t value) override {
        return Enter(24, {length, value}, {{data, length}});
    }
    BOOL SGXCheckVersionAndUpdate(const uint8_t* image, uint32_t length, uint32_t* flag,
                                  uint32_t* update) override {
        Enter(25, {length}, {{image, length}, {flag, 4}, {update, 4}});
        *flag = 1;
        *update = 1;
        return g_answer;
    }
    BOOL SGXResetDevice() override { return Enter(26, {}, {}); }

private:
    // A pointer argument and how many bytes of it Enter copies.
    struct Arg {
        const void* pointer;
        uint32_t size;
    };
    // Counts the call, records slot and values, snapshots each buffer, then runs the hook; several
    // overrides ignore its return and return g_answer after writing their outputs.
    BOOL Enter(int slot, std::vector<uint64_t> values, std::vector<Arg> args) {
        ++g_seen.calls;
        g_seen.slot = slot;
        g_seen.values = std::move(values);
        g_seen.pointers.clear();
        g_seen.contents.clear();
        for (const Arg& a : args) {
            g_seen.pointers.push_back(a.pointer);
            const auto* p = static_cast<const uint8_t*>(a.pointer);
            // A null pointer yields the empty range p..p; a non-null one must have a.size readable
            // bytes.
            g_seen.contents.emplace_back(p, p == nullptr ? p : p + a.size);
        }
        if (g_during_slot) g_during_slot();
        return g_answer;
    }
};

}  // namespace

// The boundary's factory for this test: a recording device.
CSGXDevice* SGXDeviceCreate(uint16_t, uint64_t) {
    // Both arguments are ignored, so the create record's fields matter only for reaching this
    // point.
    return g_create_fails ? nullptr : new RecordingDevice;
}

namespace {

// Host memory for records and buffers.
struct HostBlock {
    // The block lives in host memory and is zeroed, so unset record fields, including pointers,
    // read as 0.
    explicit HostBlock(size_t size) : p(static_cast<uint8_t*>(untrusted_alloc(size))), n(size) {
        std::memset(p, 0, size);
    }
    ~HostBlock() { untrusted_free(p); }
    // Gives the address in the 64-bit form the record's pointer fields hold.
    uint64_t address(size_t offset = 0) const { return reinterpret_cast<uintptr_t>(p + offset); }
    template <typename T>
    void set(size_t offset, T value) { std::memcpy(p + offset, &value, sizeof value); }
    template <typename T>
    T get(size_t offset) const {
        T value;
        std::memcpy(&value, p + offset, sizeof value);
        return value;
    }
    uint8_t* p;
    size_t n;
};

// One row of the ecall table as the host sees it.
struct Row {
    // Rows are looked up as kRows[index - 3], so the table must stay in ascending, gap-free order
    // from 3.
    uint32_t index;
    // Record size in bytes; offset 0 always holds the u32 result.
    uint32_t record_size;
    int slot;                       // -1: no device slot
    // Tests in FillRecord and the refusal test point these offsets at buffers or at enclave
    // memory.
    std::vector<uint32_t> pointers; // offsets of pointer fields the bridge tests
};

// Ecalls 3 to 28 map in order to slots 1 to 26; for example {8, 32, 6, {8, 24}} is a 32-byte
// record for slot 6 (SGXGetImage) with quality at 8 and result at 24, as InputsAreEnclaveCopies
// fills it.
const Row kRows[] = {
    {3, 16, 1, {8}},     {4, 8, 2, {}},        {5, 16, 3, {8}},      {6, 4, 4, {}},
    {7, 16, 5, {8}},     {8, 32, 6, {8, 24}},  {9, 4, 7, {}},        {10, 8, 8, {}},
    {11, 8, 9, {}},      {12, 8, 10, {}},      {13, 8, 11, {}},      {14, 24, 12, {8, 16}},
    {15, 40, 13, {8, 32}}, {16, 40, 14, {8, 24}}, {17, 32, 15, {8, 24}}, {18, 32, 16, {8, 24}},
    {19, 4, 17, {}},     {20, 24, 18, {16}},   {21, 16, 19, {8}},    {22, 32, 20, {8, 24}},
    {23, 40, 21, {8, 32}}, {24, 4, 22, {}},    {25, 72, 23, {8, 24, 40, 56}}, {26, 32, 24, {8}},
    {27, 40, 25, {8, 24, 32}}, {28, 4, 26, {}},
};

class EcallBoundary : public ::testing::Test {
protected:
    // The enclave is created first; the globals are reset because a previous test may have left a
    // hook, a failing factory or a FALSE answer behind.
    void SetUp() override {
        ASSERT_EQ(sgx_create_enclave(&yv_enclave_image, &eid_), SGX_SUCCESS);
        g_seen = Seen();
        g_answer = TRUE;
        g_create_fails = false;
        g_during_slot = nullptr;
    }
    void TearDown() override {
        // Destroying the device through the ecall before the enclave keeps the next test's create
        // from answering 0 because a device already exists; with no device it simply answers 0.
        Call(ECALL_SGX_DEVICE_DESTROY, destroy_.p);
        sgx_destroy_enclave(eid_);
    }
    // Passes the simulated host's ocall table; AnEcallFromInsideAnOcall calls sgx_ecall directly
    // with its own table instead.
    sgx_status_t Call(uint32_t index, void* record) {
        return sgx_ecall(eid_, index, sim::SimHost::OcallTable(), record);
    }
    // A result of 1 at offset 0 means the device was made; the u16 at 4 and u64 at 8 are the
    // factory's two arguments.
    void CreateDevice() {
        HostBlock create(16);
        create.set<uint16_t>(4, 0x1581);
        create.set<uint64_t>(8, 0xABCD);
        ASSERT_EQ(Call(ECALL_SGX_DEVICE_CREATE, create.p), SGX_SUCCESS);
        ASSERT_EQ(create.get<uint32_t>(0), 1u);
    }
    // Fills every length field of a row with `length` and every pointer
    // field with host buffers of 128 bytes.
    void FillRecord(const Row& row, HostBlock& record, std::vector<std::unique_ptr<HostBlock>>& buffers,
                    uint32_t length = 16) {
        // Each pointer field gets its own 128-byte block, kept alive in buffers until after the
        // call.
        for (uint32_t offset : row.pointers) {
            buffers.push_back(std::make_unique<HostBlock>(128));
            record.set<uint64_t>(offset, buffers.back()->address());
        }
        // Length fields sit right behind their buffer pointers in every row
        // that has one.
        for (uint32_t offset : row.pointers) {
            // True exactly for the fields kFieldRows marks 'i': offset 8 in these eight rows and
            // offset 24 in row 16; the default length of 16 fits the 128-byte blocks.
            const bool has_length = (row.index == 15 || row.index == 16 || row.index == 17 ||
                                     row.index == 22 || row.index == 23 || row.index == 25 ||
                                     row.index == 26 || row.index == 27) &&
                                    (offset == 8 || (row.index == 16 && offset == 24));
            if (has_length) record.set<uint32_t>(offset + 8, length);
        }
    }

    test::ScopedHost host_;
    sgx_enclave_id_t eid_ = 0;
    HostBlock destroy_{4};
};

// Without CreateDevice there is no device, so each row must still succeed at the transport level
// but overwrite the preset result with 0 and never reach a slot.
TEST_F(EcallBoundary, WithoutADeviceEveryOperationAnswersZero) {
    for (const Row& row : kRows) {
        HostBlock record(row.record_size);
        record.set<uint32_t>(0, 0xEEEEEEEE);
        std::vector<std::unique_ptr<HostBlock>> buffers;
        FillRecord(row, record, buffers);
        EXPECT_EQ(Call(row.index, record.p), SGX_SUCCESS) << row.index;
        EXPECT_EQ(record.get<uint32_t>(0), 0u) << row.index;
    }
    EXPECT_EQ(g_seen.calls, 0);
}

// The fields of every row as the operation must receive them, in order.
// Kinds: 'v' u32 value, 'V' u64 value or host address, 'i' [in len] buffer
// (its u32 length right behind it), 'I' [in 65], 'o' [out n], 'x' [in,out 4].
struct Field {
    uint32_t offset;
    char kind;
    uint32_t size = 0;  // 'o' only
};
struct FieldRow {
    uint32_t index;
    std::vector<Field> fields;
};
// Row 25, for example, has data at 8 (length at 16), the 65-byte buffer at 24, v0 at 32, io0 at
// 40, v1 at 48, io1 at 56 and v2 at 64, filling its 72-byte record in SGXSecureExchange's argument
// order.
const FieldRow kFieldRows[] = {
    {3, {{8, 'o', 8}}},
    {4, {{4, 'v'}}},
    {5, {{8, 'o', 4}}},
    {6, {}},
    {7, {{8, 'o', 4}}},
    {8, {{4, 'v'}, {8, 'o', 4}, {16, 'v'}, {24, 'o', 4}}},
    {9, {}},
    {10, {{4, 'v'}}},
    {11, {{4, 'v'}}},
    {12, {{4, 'v'}}},
    {13, {{4, 'v'}}},
    {14, {{8, 'o', 4}, {16, 'o', 4}}},
    {15, {{8, 'i'}, {24, 'V'}, {32, 'x'}}},
    {16, {{8, 'i'}, {24, 'i'}}},
    {17, {{8, 'i'}, {24, 'o', 4}}},
    {18, {{8, 'V'}, {16, 'V'}, {24, 'x'}}},
    {19, {}},
    {20, {{8, 'V'}, {16, 'x'}}},
    {21, {{8, 'o', 4}}},
    {22, {{8, 'i'}, {24, 'o', 4}}},
    {23, {{8, 'i'}, {24, 'V'}, {32, 'x'}}},
    {24, {}},
    {25, {{8, 'i'}, {24, 'I'}, {32, 'V'}, {40, 'x'}, {48, 'V'}, {56, 'x'}, {64, 'V'}}},
    {26, {{8, 'i'}, {24, 'V'}}},
    {27, {{8, 'i'}, {24, 'o', 4}, {32, 'x'}}},
    {28, {}},
};

// Every field gets a value or buffer of its own, told apart by its offset:
// the operation must see each one in its place in the argument list.
TEST_F(EcallBoundary, EveryRowReachesItsSlotWithItsFieldsInOrder) {
    CreateDevice();
    for (const FieldRow& fields : kFieldRows) {
        // Relies on kRows being ordered by index; the ASSERT stops the loop if the two tables
        // drift apart.
        const Row& row = kRows[fields.index - 3];
        ASSERT_EQ(row.index, fields.index);
        SCOPED_TRACE(row.index);
        HostBlock record(row.record_size);
        std::vector<std::unique_ptr<HostBlock>> buffers;
        std::vector<uint64_t> values;
        std::vector<std::vector<uint8_t>> contents;
        for (const Field& f : fields.fields) {
            switch (f.kind) {
            case 'v':
                // Offset-derived values keep fields apart, e.g. offset 4 gives 0x1004.
                record.set<uint32_t>(f.offset, 0x1000 + f.offset);
                values.push_back(0x1000 + f.offset);
                break;
            case 'V': {
                // A host address the bridge tests must lie in host memory.
                buffers.push_back(std::make_unique<HostBlock>(32));
                record.set<uint64_t>(f.offset, buffers.back()->address());
                values.push_back(buffers.back()->address());
                break;
            }
            default: {
                // For 'i' the length is 8 plus the offset, so row 16's buffers at 8 and 24 get 16
                // and 32 bytes and a swap would show.
                const uint32_t length = f.kind == 'i' ? 8 + f.offset : f.kind == 'I' ? 65 : f.kind == 'x' ? 4 : f.size;
                buffers.push_back(std::make_unique<HostBlock>(length));
                HostBlock& buffer = *buffers.back();
                // Inputs are filled with their offset byte so their snapshot identifies the field;
                // outputs stay zero because the boundary must hand over zeroed buffers.
                if (f.kind != 'o') std::memset(buffer.p, static_cast<int>(f.offset), length);
                record.set<uint64_t>(f.offset, buffer.address());
                if (f.kind == 'i') {
                    // The length also goes into values, since the overrides record each buffer's
                    // length as a value argument at that point.
                    record.set<uint32_t>(f.offset + 8, length);
                    values.push_back(length);
                }
                // Expected snapshots follow field order, which matches the order each override
                // passes its buffers to Enter.
                contents.emplace_back(length, f.kind == 'o' ? 0 : static_cast<uint8_t>(f.offset));
            }
            }
        }
        // Cleared so a row that fails to reach its slot cannot pass on the previous row's record.
        g_seen = Seen();
        EXPECT_EQ(Call(row.index, record.p), SGX_SUCCESS);
        EXPECT_EQ(g_seen.slot, row.slot);
        EXPECT_EQ(g_seen.values, values);
        EXPECT_EQ(g_seen.contents, contents);
        EXPECT_EQ(record.get<uint32_t>(0), 1u);
    }
}

// Each pointer field in turn is aimed into the enclave; the call must fail, leave the preset
// result untouched and not reach the device.
TEST_F(EcallBoundary, AnyPointerIntoTheEnclaveIsRefusedWithNoEffect) {
    CreateDevice();
    // A local array, which the test expects the boundary to refuse as lying inside the enclave.
    uint8_t enclave_memory[128] = {};
    for (const Row& row : kRows) {
        for (uint32_t bad : row.pointers) {
            HostBlock record(row.record_size);
            std::vector<std::unique_ptr<HostBlock>> buffers;
            FillRecord(row, record, buffers);
            record.set<uint64_t>(bad, reinterpret_cast<uintptr_t>(enclave_memory));
            record.set<uint32_t>(0, 0xEEEEEEEE);
            const int calls = g_seen.calls;
            EXPECT_EQ(Call(row.index, record.p), SGX_ERROR_INVALID_PARAMETER)
                << row.index << " field " << bad;
            EXPECT_EQ(record.get<uint32_t>(0), 0xEEEEEEEEu) << row.index;
            EXPECT_EQ(g_seen.calls, calls) << row.index;
        }
    }
    // The record itself inside the enclave, or reaching into it.
    uint8_t record_in_enclave[72] = {};
    // The record pointer itself is checked too, whether inside the enclave or null.
    EXPECT_EQ(Call(ECALL_SGX_CLEAR_DATA, record_in_enclave), SGX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Call(ECALL_SGX_CLEAR_DATA, nullptr), SGX_ERROR_INVALID_PARAMETER);
    // A buffer whose address plus length wraps.
    HostBlock record(32);
    // UINT64_MAX - 4 plus 16 wraps past zero, so a check that only adds address and length could
    // land back in range.
    record.set<uint64_t>(8, UINT64_MAX - 4);
    record.set<uint32_t>(16, 16);
    HostBlock result(4);
    record.set<uint64_t>(24, result.address());
    EXPECT_EQ(Call(ECALL_SGX_VERIFY_SAMPLE, record.p), SGX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(g_seen.calls, 0);
}

// VerifyFinish's value at offset 8 is passed on as a number, but the boundary checks it as 32
// bytes of host memory.
TEST_F(EcallBoundary, VerifyFinishTestsItsValueAddressOverThirtyTwoBytes) {
    CreateDevice();
    HostBlock record(32);
    HostBlock size(4);
    record.set<uint64_t>(24, size.address());
    uint8_t inside[32];
    record.set<uint64_t>(8, reinterpret_cast<uintptr_t>(inside));
    EXPECT_EQ(Call(ECALL_SGX_VERIFY_FINISH, record.p), SGX_ERROR_INVALID_PARAMETER);
    // The last 31 bytes of host memory cannot hold the value either; the
    // last 32 can. The end of the host window, found by asking it.
    HostBlock in_window(1);
    // Doubles the distance from low until high lies outside host memory, then bisects until they
    // are adjacent; if the window ended 100 bytes past low, high stops at low + 128 and narrows to
    // low + 100.
    uintptr_t low = reinterpret_cast<uintptr_t>(in_window.p);
    uintptr_t high = low + 1;
    while (untrusted_contains(reinterpret_cast<const void*>(high), 1)) high += high - low;
    while (high - low > 1) {  // low is host memory, high is not
        const uintptr_t middle = low + (high - low) / 2;
        (untrusted_contains(reinterpret_cast<const void*>(middle), 1) ? low : high) = middle;
    }
    const int calls = g_seen.calls;
    // At high - 31 the 32 bytes reach one past the window and are refused; high - 32 fits exactly.
    record.set<uint64_t>(8, high - 31);
    EXPECT_EQ(Call(ECALL_SGX_VERIFY_FINISH, record.p), SGX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(g_seen.calls, calls);
    record.set<uint64_t>(8, high - 32);
    EXPECT_EQ(Call(ECALL_SGX_VERIFY_FINISH, record.p), SGX_SUCCESS);
    EXPECT_EQ(g_seen.values[0], high - 32);  // the operation gets the address as is
}

TEST_F(EcallBoundary, InputsAreEnclaveCopiesOutputsStartZeroedAndGoBack) {
    CreateDevice();
    HostBlock record(40);
    HostBlock key(16);
    for (int i = 0; i < 16; ++i) key.p[i] = static_cast<uint8_t>(0xA0 + i);
    HostBlock size(4);
    size.set<uint32_t>(0, 1234);
    record.set<uint64_t>(8, key.address());
    record.set<uint32_t>(16, 16);
    record.set<uint64_t>(24, 0x5555);
    record.set<uint64_t>(32, size.address());
    // Record layout for this ecall: key at 8, its length at 16, sealed value at 24, size at 32.
    ASSERT_EQ(Call(ECALL_SGX_VERIFY_BIND_KEY, record.p), SGX_SUCCESS);
    ASSERT_EQ(g_seen.slot, 13);
    EXPECT_EQ(g_seen.values, (std::vector<uint64_t>{16, 0x5555}));
    // Different from the host address yet inside the enclave, so the device worked on a copy.
    EXPECT_NE(g_seen.pointers[0], key.p);
    EXPECT_EQ(sgx_is_within_enclave(g_seen.pointers[0], 16), 1);
    EXPECT_EQ(g_seen.contents[0], std::vector<uint8_t>(key.p, key.p + 16));
    EXPECT_EQ(g_seen.contents[1], (std::vector<uint8_t>{0xD2, 0x04, 0, 0}));  // in,out: 1234 came in
    EXPECT_EQ(size.get<uint32_t>(0), 600u);                                    // and 600 went back

    HostBlock image_record(32);
    HostBlock quality(4), result(4);
    quality.set<uint32_t>(0, 0xFFFFFFFF);
    // Quality is preset to all ones so a zeroed snapshot proves its host bytes were not copied in.
    image_record.set<uint32_t>(4, 2);
    image_record.set<uint64_t>(8, quality.address());
    image_record.set<uint32_t>(16, 5000);
    image_record.set<uint64_t>(24, result.address());
    ASSERT_EQ(Call(ECALL_SGX_GET_IMAGE, image_record.p), SGX_SUCCESS);
    EXPECT_EQ(g_seen.values, (std::vector<uint64_t>{2, 5000}));
    EXPECT_EQ(g_seen.contents[0], std::vector<uint8_t>(4, 0));  // out: zeroed, not the host's bytes
    EXPECT_EQ(quality.get<uint32_t>(0), 7u);
    EXPECT_EQ(result.get<uint32_t>(0), 1460u);
}

// Each wipe the observer sees is recorded; the test looks for one covering the enclave copy of the
// key.
std::vector<std::pair<const void*, size_t>> g_wiped;
void ObserveWipe(const void* at, size_t length) { g_wiped.emplace_back(at, length); }

TEST_F(EcallBoundary, TheEnclaveCopyOfAKeyIsWipedWhenTheCallEnds) {
    CreateDevice();
    HostBlock record(40);
    HostBlock key(16);
    std::memset(key.p, 0x5A, 16);
    HostBlock size(4);
    record.set<uint64_t>(8, key.address());
    record.set<uint32_t>(16, 16);
    record.set<uint64_t>(32, size.address());
    g_wiped.clear();
    secure_wipe_set_observer(ObserveWipe);
    ASSERT_EQ(Call(ECALL_SGX_VERIFY_BIND_KEY, record.p), SGX_SUCCESS);
    secure_wipe_set_observer(nullptr);
    ASSERT_EQ(g_seen.slot, 13);
    bool wiped = false;
    // Matched by the copy's address that Enter recorded, over at least the key's 16 bytes.
    for (const auto& [at, length] : g_wiped) wiped |= at == g_seen.pointers[0] && length >= 16;
    EXPECT_TRUE(wiped);
}

TEST_F(EcallBoundary, AbsentFieldsArriveAsNullWithTheirLength) {
    CreateDevice();
    HostBlock record(40);
    HostBlock size(4);
    // A null pointer with a nonzero length: the operation gets null but still the length 12.
    record.set<uint64_t>(8, 0);     // no identity pointer
    record.set<uint32_t>(16, 12);   // but a length
    record.set<uint64_t>(32, size.address());
    ASSERT_EQ(Call(ECALL_SGX_ENROLL_COMMIT, record.p), SGX_SUCCESS);
    EXPECT_EQ(g_seen.slot, 21);
    EXPECT_EQ(g_seen.pointers[0], nullptr);
    EXPECT_EQ(g_seen.values[0], 12u);
    HostBlock identity(8);
    record.set<uint64_t>(8, identity.address());
    record.set<uint32_t>(16, 0);    // a pointer with length 0 is absent too
    ASSERT_EQ(Call(ECALL_SGX_ENROLL_COMMIT, record.p), SGX_SUCCESS);
    EXPECT_EQ(g_seen.pointers[0], nullptr);
    EXPECT_EQ(g_seen.values[0], 0u);
}

// Each case leaves one required output out (absent) while the others listed are given; the call
// still succeeds at the transport level but answers 0 without reaching a slot.
TEST_F(EcallBoundary, OperationsNeedingAnAbsentOutputAnswerZeroUncalled) {
    CreateDevice();
    struct Case {
        uint32_t index;
        uint32_t size;
        uint32_t absent;   // the output left out
        std::vector<uint32_t> present;
    } cases[] = {
        {3, 16, 8, {}},        {8, 32, 8, {24}},      {8, 32, 24, {8}},      {14, 24, 16, {8}},
        {15, 40, 32, {}},      {17, 32, 24, {}},      {21, 16, 8, {}},       {22, 32, 24, {}},
        {27, 40, 24, {32}},    {27, 40, 32, {24}},
    };
    for (const Case& c : cases) {
        HostBlock record(c.size);
        std::vector<std::unique_ptr<HostBlock>> buffers;
        for (uint32_t offset : c.present) {
            buffers.push_back(std::make_unique<HostBlock>(8));
            record.set<uint64_t>(offset, buffers.back()->address());
        }
        // Ecall 27 also gets its image buffer with length 8, so only the chosen output is missing.
        if (c.index == 27) {
            buffers.push_back(std::make_unique<HostBlock>(8));
            record.set<uint64_t>(8, buffers.back()->address());
            record.set<uint32_t>(16, 8);
        }
        record.set<uint32_t>(0, 0xEEEEEEEE);
        const int calls = g_seen.calls;
        EXPECT_EQ(Call(c.index, record.p), SGX_SUCCESS) << c.index;
        EXPECT_EQ(record.get<uint32_t>(0), 0u) << c.index << " absent " << c.absent;
        EXPECT_EQ(g_seen.calls, calls) << c.index;
    }
    // Ecall 27 also needs its image.
    HostBlock record(40), flag(4), update(4);
    record.set<uint64_t>(24, flag.address());
    record.set<uint64_t>(32, update.address());
    EXPECT_EQ(Call(ECALL_SGX_CHECK_VERSION_AND_UPDATE, record.p), SGX_SUCCESS);
    EXPECT_EQ(record.get<uint32_t>(0), 0u);
}

// The table ends at 28; index 29 must return 0x1001 rather than success.
TEST_F(EcallBoundary, IndexBeyondTheTableAndNop) {
    HostBlock record(8);
    record.set<uint32_t>(0, 0xEEEEEEEE);
    EXPECT_EQ(Call(29, record.p), 0x1001u);
    // NOP must leave the record untouched.
    EXPECT_EQ(Call(ECALL_SGX_NOP, record.p), SGX_SUCCESS);
    EXPECT_EQ(record.get<uint32_t>(0), 0xEEEEEEEEu);  // ecall 0 has no result field
}

// A second create answers 0 and keeps the first device; destroy answers 1 once, runs the
// destructor once and clears g_pDevice; a second destroy and a failing factory both answer 0.
TEST_F(EcallBoundary, CreationOnceDestructionClears) {
    CreateDevice();
    HostBlock again(16);
    again.set<uint16_t>(4, 0x1581);
    EXPECT_EQ(Call(ECALL_SGX_DEVICE_CREATE, again.p), SGX_SUCCESS);
    EXPECT_EQ(again.get<uint32_t>(0), 0u);
    CSGXDevice* first = g_pDevice;
    EXPECT_NE(first, nullptr);
    g_destroyed = 0;
    HostBlock destroy(4);
    EXPECT_EQ(Call(ECALL_SGX_DEVICE_DESTROY, destroy.p), SGX_SUCCESS);
    EXPECT_EQ(destroy.get<uint32_t>(0), 1u);
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(g_pDevice, nullptr);
    EXPECT_EQ(Call(ECALL_SGX_DEVICE_DESTROY, destroy.p), SGX_SUCCESS);
    EXPECT_EQ(destroy.get<uint32_t>(0), 0u);
    g_create_fails = true;
    HostBlock failing(16);
    EXPECT_EQ(Call(ECALL_SGX_DEVICE_CREATE, failing.p), SGX_SUCCESS);
    EXPECT_EQ(failing.get<uint32_t>(0), 0u);
    EXPECT_EQ(g_pDevice, nullptr);
}

// The boundary must take the output addresses from its copy of the record, so rewriting them
// during an ocall neither redirects the outputs nor writes into elsewhere.
TEST_F(EcallBoundary, TheRecordIsReadOnceWhateverTheHostDoesMeanwhile) {
    CreateDevice();
    HostBlock record(32), quality(4), result(4), elsewhere(8);
    record.set<uint64_t>(8, quality.address());
    record.set<uint64_t>(24, result.address());
    // While the operation runs (here, during an ocall), the host points the
    // outputs somewhere else.
    g_during_slot = [&]() {
        ocall_PrintString("host gets control");
        record.set<uint64_t>(8, elsewhere.address());
        record.set<uint64_t>(24, elsewhere.address());
    };
    ASSERT_EQ(Call(ECALL_SGX_GET_IMAGE, record.p), SGX_SUCCESS);
    EXPECT_EQ(quality.get<uint32_t>(0), 7u);
    EXPECT_EQ(result.get<uint32_t>(0), 1460u);
    EXPECT_EQ(elsewhere.get<uint64_t>(0), 0u);
}

// An ecall made from inside an ocall is refused.
sgx_enclave_id_t g_nested_eid = 0;
sgx_status_t g_nested_status = 0;
// Placed as the first entry of the test's ocall table; the slot's ocall is expected to reach it
// and try an ecall from host code.
sgx_status_t NestedEcall(void*) {
    uint8_t* record = static_cast<uint8_t*>(untrusted_alloc(8));
    g_nested_status = sgx_ecall(g_nested_eid, ECALL_SGX_CLEAR_DATA, nullptr, record);
    untrusted_free(record);
    return SGX_SUCCESS;
}

TEST_F(EcallBoundary, AnEcallFromInsideAnOcallIsNotAllowed) {
    CreateDevice();
    // Static, so the entries after the first are null.
    static sgx_ocall_function_t functions[OCALL_COUNT] = {NestedEcall};
    static const sgx_ocall_table table = {OCALL_COUNT, functions};
    g_nested_eid = eid_;
    g_during_slot = []() { ocall_PrintString("x"); };
    HostBlock record(8);
    // One slot call in total shows the outer ecall reached the device and the nested clear-data
    // ecall did not.
    EXPECT_EQ(sgx_ecall(eid_, ECALL_SGX_SET_ABORT, &table, record.p), SGX_SUCCESS);
    EXPECT_EQ(g_nested_status, SGX_ERROR_ECALL_NOT_ALLOWED);
    EXPECT_EQ(g_seen.calls, 1);
}

// No device is needed; the size is expected to be set by the first ecall, here NOP, to 246388.
TEST_F(EcallBoundary, FirstEcallSizesTheSealedTemplate) {
    HostBlock record(8);
    ASSERT_EQ(Call(ECALL_SGX_NOP, record.p), SGX_SUCCESS);
    EXPECT_EQ(g_sealedTemplateSize, 246388u);
}

}  // namespace
