/*
 * Every bridge runs the same steps over a description of its record: which
 * fields are values, which are buffers copied in or out (and how long), and
 * which are host addresses not copied through.
 */
#include "enclave/ecall_bridges.h"

#include <cstdlib>
#include <cstring>

#include "enclave/ecalls.h"
#include "enclave/enclave_interface.h"
#include "enclave/sgx_device.h"
#include "platform/provisioned_settings.h"
#include "platform/secure_wipe.h"
#include "platform/sgx_trts.h"
#include "security/crypto_helpers.h"

namespace {

// run_bridge reads kU16, kU32 and kU64 as values of that width. Every other kind is read as a u64
// host address. kIn, kOut and kInOut also get an enclave copy of the given length. kHost is passed
// on as a bare number and is range-tested only when its spec gives a size.
enum class Kind : uint8_t {
    kU16,
    kU32,
    kU64,
    kIn,    /* copied into the enclave */
    kOut,   /* handed to the operation zeroed, copied back */
    kInOut, /* both */
    kHost,  /* a host address, not copied through */
};

// offset is the field's byte position in the marshalling record. For kOut and kInOut the helpers
// below always set a fixed size, so only kIn can take its length from another field.
struct FieldSpec {
    Kind kind;
    uint8_t offset;
    /* Buffers: the offset of the u32 field that gives the length, or 0 for
     * a fixed size. */
    uint8_t length_offset;
    /* Buffers of fixed size: the size. Host addresses: the size tested to
     * lie outside the enclave, or 0 for none. */
    uint32_t size;
};

// kMaxFields bounds the per-call arrays, and kMaxRecordSize is the size of run_bridge's stack copy
// of the record. Every row must keep field_count and record_size within these. kSecureExchange
// reaches 8 fields and 72 bytes.
constexpr uint32_t kMaxFields = 9;
constexpr uint32_t kMaxRecordSize = 72;

/* The operation's view of one call: each field's value (or address), its
 * enclave copy (or null when absent) and its length. */
struct Call {
    // value holds the integer, or the host address for buffer and host fields. copy holds the
    // malloc'd enclave copy, or null. length is the byte count used both to copy in and to copy
    // back.
    uint64_t value[kMaxFields];
    uint8_t* copy[kMaxFields];
    uint32_t length[kMaxFields];

    // i is the field's position in the row's field list, not its byte offset. The pointer
    // accessors return the enclave copy, so an absent or zero-length buffer reaches the
    // implementation as null.
    uint16_t u16(int i) const { return static_cast<uint16_t>(value[i]); }
    uint32_t u32(int i) const { return static_cast<uint32_t>(value[i]); }
    uint64_t u64(int i) const { return value[i]; }
    uint32_t* u32_ptr(int i) const { return reinterpret_cast<uint32_t*>(copy[i]); }
    uint64_t* u64_ptr(int i) const { return reinterpret_cast<uint64_t*>(copy[i]); }
    const uint8_t* bytes(int i) const { return copy[i]; }
};

// When has_result is set, invoke's u32 answer is written over the first 4 bytes of the record.
// Rows with a result therefore place their fields at offset 4 or later.
struct EcallSpec {
    uint32_t record_size;
    bool has_result;
    uint32_t field_count;
    FieldSpec fields[kMaxFields];
    uint32_t (*invoke)(const Call& call);
};

// kHost is not a buffer, so a host address is never allocated, copied in or copied back.
bool is_buffer(Kind kind) { return kind == Kind::kIn || kind == Kind::kOut || kind == Kind::kInOut; }

// memcpy allows a field at any offset, aligned or not, without reading the bytes through a pointer
// of another type.
template <typename T>
T read_field(const uint8_t* record, uint32_t offset) {
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

// The steps are: snapshot the record, decode and range-check every field, copy the buffers in,
// invoke the implementation, copy the outputs back, then wipe and free the copies.
sgx_status_t run_bridge(const EcallSpec& spec, void* ms) {
    // The whole record must lie outside the enclave. Otherwise the result write and output copies
    // could land in enclave memory.
    if (ms == nullptr || !sgx_is_outside_enclave(ms, spec.record_size)) {
        return SGX_ERROR_INVALID_PARAMETER;
    }
    // The fence keeps the record from being read speculatively before the range check has
    // resolved.
    sgx_lfence();
    /* Every field is read once, here; a host that changes the record from
     * now on changes nothing. */
    uint8_t record[kMaxRecordSize];
    // record_size must not exceed kMaxRecordSize, the size of this buffer.
    std::memcpy(record, ms, spec.record_size);

    // Zeroing leaves copy null for every field that gets no buffer, so the copy-back and cleanup
    // loops skip it.
    Call call = {};
    for (uint32_t i = 0; i < spec.field_count; ++i) {
        const FieldSpec& f = spec.fields[i];
        switch (f.kind) {
        case Kind::kU16: call.value[i] = read_field<uint16_t>(record, f.offset); break;
        case Kind::kU32: call.value[i] = read_field<uint32_t>(record, f.offset); break;
        case Kind::kU64: call.value[i] = read_field<uint64_t>(record, f.offset); break;
        // The length comes from the snapshot too. For example, kVerifyBegin's In(8, 16) takes the
        // address at offset 8 and the u32 at offset 16 as the length. That u32 is also passed as
        // field 1, so the implementation sees the same length that was copied.
        default: {
            const uint64_t address = read_field<uint64_t>(record, f.offset);
            const uint32_t size = f.length_offset != 0 ? read_field<uint32_t>(record, f.length_offset)
                                                       : f.size;
            call.value[i] = address;
            call.length[i] = size;
            // Buffers are always tested, and host addresses only when a size is given. A null
            // address skips the test and later yields a null copy.
            const bool tested = f.kind != Kind::kHost || f.size != 0;
            if (address != 0 && tested &&
                !sgx_is_outside_enclave(reinterpret_cast<const void*>(address), size)) {
                return SGX_ERROR_INVALID_PARAMETER;
            }
        }
        }
    }
    // The second fence keeps the copy loop from running ahead of the address checks above.
    sgx_lfence();

    sgx_status_t status = SGX_SUCCESS;
    // A kOut copy is zeroed rather than read, so the host's bytes never enter it. kIn and kInOut
    // copies read host memory exactly once, here.
    for (uint32_t i = 0; i < spec.field_count && status == SGX_SUCCESS; ++i) {
        const FieldSpec& f = spec.fields[i];
        if (!is_buffer(f.kind) || call.value[i] == 0 || call.length[i] == 0) continue;
        call.copy[i] = static_cast<uint8_t*>(std::malloc(call.length[i]));
        // On allocation failure the implementation is not called. The cleanup loop below still
        // frees the copies already made.
        if (call.copy[i] == nullptr) {
            status = SGX_ERROR_OUT_OF_MEMORY;
            break;
        }
        const void* host = reinterpret_cast<const void*>(call.value[i]);
        if (f.kind == Kind::kOut) std::memset(call.copy[i], 0, call.length[i]);
        else std::memcpy(call.copy[i], host, call.length[i]);
    }

    if (status == SGX_SUCCESS) {
        // Results and outputs go to addresses checked earlier, with lengths from the snapshot, so
        // later host changes to the record cannot redirect them.
        const uint32_t result = spec.invoke(call);
        if (spec.has_result) std::memcpy(ms, &result, sizeof result);
        for (uint32_t i = 0; i < spec.field_count; ++i) {
            const Kind kind = spec.fields[i].kind;
            // kIn copies are not copied back; they are only wiped.
            if ((kind == Kind::kOut || kind == Kind::kInOut) && call.copy[i] != nullptr) {
                std::memcpy(reinterpret_cast<void*>(call.value[i]), call.copy[i], call.length[i]);
            }
        }
    }
    /* The copies may hold keys, identifiers and templates. */
    for (uint32_t i = 0; i < spec.field_count; ++i) {
        // Copies are wiped on both paths, including after an allocation failure.
        if (call.copy[i] == nullptr) continue;
        secure_wipe(call.copy[i], call.length[i]);
        std::free(call.copy[i]);
    }
    return status;
}

// Field constructors for the rows below. In takes its length from the u32 field at length_offset,
// InFixed copies a fixed size, and Out and InOut always use a fixed size. Host with tested 0 gets
// no range test.
constexpr FieldSpec U16(uint8_t offset) { return {Kind::kU16, offset, 0, 0}; }
constexpr FieldSpec U32(uint8_t offset) { return {Kind::kU32, offset, 0, 0}; }
constexpr FieldSpec U64(uint8_t offset) { return {Kind::kU64, offset, 0, 0}; }
constexpr FieldSpec In(uint8_t offset, uint8_t length_offset) { return {Kind::kIn, offset, length_offset, 0}; }
constexpr FieldSpec InFixed(uint8_t offset, uint32_t size) { return {Kind::kIn, offset, 0, size}; }
constexpr FieldSpec Out(uint8_t offset, uint32_t size) { return {Kind::kOut, offset, 0, size}; }
constexpr FieldSpec InOut(uint8_t offset, uint32_t size) { return {Kind::kInOut, offset, 0, size}; }
constexpr FieldSpec Host(uint8_t offset, uint32_t tested = 0) { return {Kind::kHost, offset, 0, tested}; }

/* One row per ecall: record size, result field, fields in record order,
 * and the call of the implementation with them. */
const EcallSpec kNop = {8, false, 2, {U32(0), U32(4)}, [](const Call& c) -> uint32_t {
    ecall_SGXNop(c.u32(0), c.u32(1));
    return 0;
}};
// The result occupies offset 0, so the u16 sits at 4 and the u64 at its natural alignment, 8.
const EcallSpec kDeviceCreate = {16, true, 2, {U16(4), U64(8)}, [](const Call& c) {
    return ecall_SGXDeviceCreate(c.u16(0), c.u64(1));
}};
const EcallSpec kDeviceDestroy = {4, true, 0, {}, [](const Call&) { return ecall_SGXDeviceDestroy(); }};
// A single 8-byte output, handed to the implementation as a u64 pointer.
const EcallSpec kDeviceInfo = {16, true, 1, {Out(8, 8)}, [](const Call& c) {
    return ecall_SGXDeviceInfo(c.u64_ptr(0));
}};
const EcallSpec kClearData = {8, true, 1, {U32(4)}, [](const Call& c) {
    return ecall_SGXClearData(c.u32(0));
}};
const EcallSpec kInitDevice = {16, true, 1, {Out(8, 4)}, [](const Call& c) {
    return ecall_SGXInitDevice(c.u32_ptr(0));
}};
const EcallSpec kFinalizeDevice = {4, true, 0, {}, [](const Call&) { return ecall_SGXFinalizeDevice(); }};
const EcallSpec kCalibration = {16, true, 1, {Out(8, 4)}, [](const Call& c) {
    return ecall_SGXCalibration(c.u32_ptr(0));
}};
// The lambda's indices follow the braces: 0 is purpose, 1 is quality, 2 is timeout and 3 is
// result.
const EcallSpec kGetImage = {32, true, 4, {U32(4), Out(8, 4), U32(16), Out(24, 4)}, [](const Call& c) {
    return ecall_SGXGetImage(c.u32(0), c.u32_ptr(1), c.u32(2), c.u32_ptr(3));
}};
const EcallSpec kWaitFingerRemove = {4, true, 0, {}, [](const Call&) {
    return ecall_SGXWaitFingerRemove();
}};
const EcallSpec kSetAbort = {8, true, 1, {U32(4)}, [](const Call& c) { return ecall_SGXSetAbort(c.u32(0)); }};
const EcallSpec kSetDetectMode = {8, true, 1, {U32(4)}, [](const Call& c) {
    return ecall_SGXSetDetectMode(c.u32(0));
}};
const EcallSpec kSetPowerOff = {8, true, 1, {U32(4)}, [](const Call& c) {
    return ecall_SGXSetPowerOff(c.u32(0));
}};
const EcallSpec kSetPowerState = {8, true, 1, {U32(4)}, [](const Call& c) {
    return ecall_SGXSetPowerState(c.u32(0));
}};
const EcallSpec kAccept = {24, true, 2, {Out(8, 4), Out(16, 4)}, [](const Call& c) {
    return ecall_SGXAccept(c.u32_ptr(0), c.u32_ptr(1));
}};
// Host(24) has no size, so sealed_address reaches the implementation untested, as a raw number.
const EcallSpec kVerifyBindKey = {40, true, 4, {In(8, 16), U32(16), Host(24), InOut(32, 4)}, [](const Call& c) {
    return ecall_SGXVerifyBindKey(c.bytes(0), c.u32(1), c.u64(2), c.u32_ptr(3));
}};
// Two variable-length inputs, each sized by the u32 field that follows it in the record.
const EcallSpec kVerifyBegin = {40, true, 4, {In(8, 16), U32(16), In(24, 32), U32(32)}, [](const Call& c) {
    return ecall_SGXVerifyBegin(c.bytes(0), c.u32(1), c.bytes(2), c.u32(3));
}};
const EcallSpec kVerifySample = {32, true, 3, {In(8, 16), U32(16), Out(24, 4)}, [](const Call& c) {
    return ecall_SGXVerifySample(c.bytes(0), c.u32(1), c.u32_ptr(2));
}};
// The authorisation value's address is tested for ECALL_AUTH_VALUE_SIZE bytes, and the sealed
// address is not tested.
const EcallSpec kVerifyFinish = {32, true, 3, {Host(8, ECALL_AUTH_VALUE_SIZE), Host(16), InOut(24, 4)},
                                 [](const Call& c) {
    return ecall_SGXVerifyFinish(c.u64(0), c.u64(1), c.u32_ptr(2));
}};
const EcallSpec kVerifyDiscard = {4, true, 0, {}, [](const Call&) { return ecall_SGXVerifyDiscard(); }};
const EcallSpec kEnrollBegin = {24, true, 2, {Host(8), InOut(16, 4)}, [](const Call& c) {
    return ecall_SGXEnrollBegin(c.u64(0), c.u32_ptr(1));
}};
const EcallSpec kEnrollUpdate = {16, true, 1, {Out(8, 4)}, [](const Call& c) {
    return ecall_SGXEnrollUpdate(c.u32_ptr(0));
}};
const EcallSpec kEnrollCheck = {32, true, 3, {In(8, 16), U32(16), Out(24, 4)}, [](const Call& c) {
    return ecall_SGXEnrollCheck(c.bytes(0), c.u32(1), c.u32_ptr(2));
}};
const EcallSpec kEnrollCommit = {40, true, 4, {In(8, 16), U32(16), Host(24), InOut(32, 4)}, [](const Call& c) {
    return ecall_SGXEnrollCommit(c.bytes(0), c.u32(1), c.u64(2), c.u32_ptr(3));
}};
const EcallSpec kEnrollDiscard = {4, true, 0, {}, [](const Call&) { return ecall_SGXEnrollDiscard(); }};
// This is the largest row, at exactly kMaxRecordSize bytes and 8 fields. Field 2 always copies 65
// bytes in.
const EcallSpec kSecureExchange = {
    72, true, 8,
    {In(8, 16), U32(16), InFixed(24, 65), U64(32), InOut(40, 4), U64(48), InOut(56, 4), U64(64)},
    [](const Call& c) {
        return ecall_SGXSecureExchange(c.bytes(0), c.u32(1), c.bytes(2), c.u64(3), c.u32_ptr(4),
                                       c.u64(5), c.u32_ptr(6), c.u64(7));
    }};
const EcallSpec kSecureImport = {32, true, 3, {In(8, 16), U32(16), U64(24)}, [](const Call& c) {
    return ecall_SGXSecureImport(c.bytes(0), c.u32(1), c.u64(2));
}};
// update is InOut, so the host's value arrives as the request flag, and the device's answer
// overwrites it on the way back.
const EcallSpec kCheckVersionAndUpdate = {40, true, 4, {In(8, 16), U32(16), Out(24, 4), InOut(32, 4)},
                                          [](const Call& c) {
    return ecall_SGXCheckVersionAndUpdate(c.bytes(0), c.u32(1), c.u32_ptr(2), c.u32_ptr(3));
}};
const EcallSpec kResetDevice = {4, true, 0, {}, [](const Call&) { return ecall_SGXResetDevice(); }};

/* The enclave's static initialisers, run at its first ecall. */
sgx_status_t initialise_enclave() {
    /* The built-in key material must be whole, or the enclave does not run. */
    if (!provisioned_settings_load()) return SGX_ERROR_UNEXPECTED;
    // Computed once the settings have loaded. If they fail, SGX_ERROR_UNEXPECTED is returned and
    // the size stays 0.
    g_sealedTemplateSize = sealed_data_size(SEALED_TEMPLATE_IDENTITY_SIZE, SEALED_TEMPLATE_TEXT_SIZE);
    return SGX_SUCCESS;
}

}  // namespace

// This stays 0 until initialise_enclave succeeds.
uint32_t g_sealedTemplateSize = 0;

// Each bridge is only its row handed to run_bridge. Adding an ecall means adding a row, a bridge
// and a table entry.
sgx_status_t sgx_ecall_SGXNop(void* ms) { return run_bridge(kNop, ms); }
sgx_status_t sgx_ecall_SGXDeviceCreate(void* ms) { return run_bridge(kDeviceCreate, ms); }
sgx_status_t sgx_ecall_SGXDeviceDestroy(void* ms) { return run_bridge(kDeviceDestroy, ms); }
sgx_status_t sgx_ecall_SGXDeviceInfo(void* ms) { return run_bridge(kDeviceInfo, ms); }
sgx_status_t sgx_ecall_SGXClearData(void* ms) { return run_bridge(kClearData, ms); }
sgx_status_t sgx_ecall_SGXInitDevice(void* ms) { return run_bridge(kInitDevice, ms); }
sgx_status_t sgx_ecall_SGXFinalizeDevice(void* ms) { return run_bridge(kFinalizeDevice, ms); }
sgx_status_t sgx_ecall_SGXCalibration(void* ms) { return run_bridge(kCalibration, ms); }
sgx_status_t sgx_ecall_SGXGetImage(void* ms) { return run_bridge(kGetImage, ms); }
sgx_status_t sgx_ecall_SGXWaitFingerRemove(void* ms) { return run_bridge(kWaitFingerRemove, ms); }
sgx_status_t sgx_ecall_SGXSetAbort(void* ms) { return run_bridge(kSetAbort, ms); }
sgx_status_t sgx_ecall_SGXSetDetectMode(void* ms) { return run_bridge(kSetDetectMode, ms); }
sgx_status_t sgx_ecall_SGXSetPowerOff(void* ms) { return run_bridge(kSetPowerOff, ms); }
sgx_status_t sgx_ecall_SGXSetPowerState(void* ms) { return run_bridge(kSetPowerState, ms); }
sgx_status_t sgx_ecall_SGXAccept(void* ms) { return run_bridge(kAccept, ms); }
sgx_status_t sgx_ecall_SGXVerifyBindKey(void* ms) { return run_bridge(kVerifyBindKey, ms); }
sgx_status_t sgx_ecall_SGXVerifyBegin(void* ms) { return run_bridge(kVerifyBegin, ms); }
sgx_status_t sgx_ecall_SGXVerifySample(void* ms) { return run_bridge(kVerifySample, ms); }
sgx_status_t sgx_ecall_SGXVerifyFinish(void* ms) { return run_bridge(kVerifyFinish, ms); }
sgx_status_t sgx_ecall_SGXVerifyDiscard(void* ms) { return run_bridge(kVerifyDiscard, ms); }
sgx_status_t sgx_ecall_SGXEnrollBegin(void* ms) { return run_bridge(kEnrollBegin, ms); }
sgx_status_t sgx_ecall_SGXEnrollUpdate(void* ms) { return run_bridge(kEnrollUpdate, ms); }
sgx_status_t sgx_ecall_SGXEnrollCheck(void* ms) { return run_bridge(kEnrollCheck, ms); }
sgx_status_t sgx_ecall_SGXEnrollCommit(void* ms) { return run_bridge(kEnrollCommit, ms); }
sgx_status_t sgx_ecall_SGXEnrollDiscard(void* ms) { return run_bridge(kEnrollDiscard, ms); }
sgx_status_t sgx_ecall_SGXSecureExchange(void* ms) { return run_bridge(kSecureExchange, ms); }
sgx_status_t sgx_ecall_SGXSecureImport(void* ms) { return run_bridge(kSecureImport, ms); }
sgx_status_t sgx_ecall_SGXCheckVersionAndUpdate(void* ms) { return run_bridge(kCheckVersionAndUpdate, ms); }
sgx_status_t sgx_ecall_SGXResetDevice(void* ms) { return run_bridge(kResetDevice, ms); }

namespace {

// A bridge's position here is the index the host calls it by. Reordering or inserting entries
// changes which implementation each index reaches.
const sgx_ecall_bridge_t kEcallTable[ECALL_COUNT] = {
    sgx_ecall_SGXNop,
    sgx_ecall_SGXDeviceCreate,
    sgx_ecall_SGXDeviceDestroy,
    sgx_ecall_SGXDeviceInfo,
    sgx_ecall_SGXClearData,
    sgx_ecall_SGXInitDevice,
    sgx_ecall_SGXFinalizeDevice,
    sgx_ecall_SGXCalibration,
    sgx_ecall_SGXGetImage,
    sgx_ecall_SGXWaitFingerRemove,
    sgx_ecall_SGXSetAbort,
    sgx_ecall_SGXSetDetectMode,
    sgx_ecall_SGXSetPowerOff,
    sgx_ecall_SGXSetPowerState,
    sgx_ecall_SGXAccept,
    sgx_ecall_SGXVerifyBindKey,
    sgx_ecall_SGXVerifyBegin,
    sgx_ecall_SGXVerifySample,
    sgx_ecall_SGXVerifyFinish,
    sgx_ecall_SGXVerifyDiscard,
    sgx_ecall_SGXEnrollBegin,
    sgx_ecall_SGXEnrollUpdate,
    sgx_ecall_SGXEnrollCheck,
    sgx_ecall_SGXEnrollCommit,
    sgx_ecall_SGXEnrollDiscard,
    sgx_ecall_SGXSecureExchange,
    sgx_ecall_SGXSecureImport,
    sgx_ecall_SGXCheckVersionAndUpdate,
    sgx_ecall_SGXResetDevice,
};

}  // namespace

// This ties the bridge count, the table and the initialiser together for the host's loader.
const sgx_enclave_image yv_enclave_image = {ECALL_COUNT, kEcallTable, initialise_enclave};
