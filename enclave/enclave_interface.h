/*
 * The enclave's interface with its host: the ecall and ocall table indexes
 * and the marshalling record of every call, as the host must read and write
 * them. Both sides build on this one header; nothing else crosses the
 * boundary.
 *
 * Record rules: little-endian, natural alignment, every pointer a 64-bit
 * address, a BOOL a u32. A record and the areas it points to are one block
 * of host memory: the fixed part first, then the copied areas in the order
 * the record names them.
 */
#ifndef YV_ENCLAVE_ENCLAVE_INTERFACE_H
#define YV_ENCLAVE_ENCLAVE_INTERFACE_H

#include <cstddef>
#include <cstdint>

/* ---- Ecalls ------------------------------------------------------------------ */

enum ecall_index : uint32_t {
    ECALL_SGX_NOP = 0,
    ECALL_SGX_DEVICE_CREATE = 1,
    ECALL_SGX_DEVICE_DESTROY = 2,
    ECALL_SGX_DEVICE_INFO = 3,
    ECALL_SGX_CLEAR_DATA = 4,
    ECALL_SGX_INIT_DEVICE = 5,
    ECALL_SGX_FINALIZE_DEVICE = 6,
    ECALL_SGX_CALIBRATION = 7,
    ECALL_SGX_GET_IMAGE = 8,
    ECALL_SGX_WAIT_FINGER_REMOVE = 9,
    ECALL_SGX_SET_ABORT = 10,
    ECALL_SGX_SET_DETECT_MODE = 11,
    ECALL_SGX_SET_POWER_OFF = 12,
    ECALL_SGX_SET_POWER_STATE = 13,
    ECALL_SGX_ACCEPT = 14,
    ECALL_SGX_VERIFY_BIND_KEY = 15,
    ECALL_SGX_VERIFY_BEGIN = 16,
    ECALL_SGX_VERIFY_SAMPLE = 17,
    ECALL_SGX_VERIFY_FINISH = 18,
    ECALL_SGX_VERIFY_DISCARD = 19,
    ECALL_SGX_ENROLL_BEGIN = 20,
    ECALL_SGX_ENROLL_UPDATE = 21,
    ECALL_SGX_ENROLL_CHECK = 22,
    ECALL_SGX_ENROLL_COMMIT = 23,
    ECALL_SGX_ENROLL_DISCARD = 24,
    ECALL_SGX_SECURE_EXCHANGE = 25,
    ECALL_SGX_SECURE_IMPORT = 26,
    ECALL_SGX_CHECK_VERSION_AND_UPDATE = 27,
    ECALL_SGX_RESET_DEVICE = 28,
    ECALL_COUNT = 29,
};

/* Ecall records: the u32 at offset 0 receives the result (a BOOL), except in
 * ecall 0. A pointer field with a zero address or a zero length reaches the
 * operation as absent. "in n" buffers are copied into the enclave, "out n"
 * buffers handed to the operation zeroed and copied back, "in,out" both; a
 * host address is not copied through. */

struct ms_ecall_SGXNop {
    uint32_t value0;
    uint32_t value1;
};

/* Ecalls 2, 6, 9, 19, 24, 28: the result alone. */
struct ms_ecall_result_only {
    uint32_t result;
};

struct ms_ecall_SGXDeviceCreate {
    uint32_t result;
    uint16_t firmware_version;
    uint16_t reserved;
    uint64_t device_handle;
};

struct ms_ecall_SGXDeviceInfo {
    uint32_t result;
    uint32_t reserved;
    uint64_t info_address; /* out 8: the host address of the information record */
};

/* Ecalls 4, 10, 11, 12, 13: one u32 value. */
struct ms_ecall_value {
    uint32_t result;
    uint32_t value;
};

/* Ecalls 5 and 7: the calibrated flag (out 4). */
struct ms_ecall_calibrated {
    uint32_t result;
    uint32_t reserved;
    uint64_t calibrated;
};

struct ms_ecall_SGXGetImage {
    uint32_t result;
    uint32_t purpose;
    uint64_t quality;        /* out 4 */
    uint32_t timeout_ms;
    uint32_t reserved;
    uint64_t capture_result; /* out 4 */
};

struct ms_ecall_SGXAccept {
    uint32_t result;
    uint32_t reserved0;
    uint64_t reserved_out;  /* out 4, stays 0 */
    uint64_t accept_result; /* out 4 */
};

struct ms_ecall_SGXVerifyBindKey {
    uint32_t result;
    uint32_t reserved0;
    uint64_t key;          /* in length */
    uint32_t length;
    uint32_t reserved1;
    uint64_t sealed_key;   /* host address */
    uint64_t size;         /* in,out 4 */
};

struct ms_ecall_SGXVerifyBegin {
    uint32_t result;
    uint32_t reserved0;
    uint64_t secure_id;    /* in id_length */
    uint32_t id_length;
    uint32_t reserved1;
    uint64_t sealed_key;   /* in key_length */
    uint32_t key_length;
    uint32_t reserved2;
};

/* Ecalls 17 and 22: a sealed template in, a result out. */
struct ms_ecall_sealed_template {
    uint32_t result;
    uint32_t reserved0;
    uint64_t sealed;       /* in length */
    uint32_t length;
    uint32_t reserved1;
    uint64_t outcome;      /* out 4 */
};

struct ms_ecall_SGXVerifyFinish {
    uint32_t result;
    uint32_t reserved0;
    uint64_t auth_value;   /* host address of 32 bytes, written directly */
    uint64_t sealed;       /* host address */
    uint64_t size;         /* in,out 4 */
};

struct ms_ecall_SGXEnrollBegin {
    uint32_t result;
    uint32_t reserved0;
    uint64_t secure_id;    /* host address */
    uint64_t size;         /* in,out 4 */
};

struct ms_ecall_SGXEnrollUpdate {
    uint32_t result;
    uint32_t reserved0;
    uint64_t enroll_result; /* out 4 */
};

struct ms_ecall_SGXEnrollCommit {
    uint32_t result;
    uint32_t reserved0;
    uint64_t identity;     /* in length */
    uint32_t length;
    uint32_t reserved1;
    uint64_t sealed;       /* host address */
    uint64_t size;         /* in,out 4 */
};

struct ms_ecall_SGXSecureExchange {
    uint32_t result;
    uint32_t reserved0;
    uint64_t data;         /* in length */
    uint32_t length;
    uint32_t reserved1;
    uint64_t data65;       /* in 65 */
    uint64_t value0;
    uint64_t inout0;       /* in,out 4 */
    uint64_t value1;
    uint64_t inout1;       /* in,out 4 */
    uint64_t value2;
};

struct ms_ecall_SGXSecureImport {
    uint32_t result;
    uint32_t reserved0;
    uint64_t data;         /* in length */
    uint32_t length;
    uint32_t reserved1;
    uint64_t value;
};

struct ms_ecall_SGXCheckVersionAndUpdate {
    uint32_t result;
    uint32_t reserved0;
    uint64_t image;        /* in length */
    uint32_t length;
    uint32_t reserved1;
    uint64_t flag;         /* out 4 */
    uint64_t update;       /* in,out 4 */
};

static_assert(sizeof(ms_ecall_SGXNop) == 8 && sizeof(ms_ecall_result_only) == 4 &&
                  sizeof(ms_ecall_SGXDeviceCreate) == 16 && sizeof(ms_ecall_SGXDeviceInfo) == 16 &&
                  sizeof(ms_ecall_value) == 8 && sizeof(ms_ecall_calibrated) == 16 &&
                  sizeof(ms_ecall_SGXGetImage) == 32 && sizeof(ms_ecall_SGXAccept) == 24 &&
                  sizeof(ms_ecall_SGXVerifyBindKey) == 40 && sizeof(ms_ecall_SGXVerifyBegin) == 40 &&
                  sizeof(ms_ecall_sealed_template) == 32 && sizeof(ms_ecall_SGXVerifyFinish) == 32 &&
                  sizeof(ms_ecall_SGXEnrollBegin) == 24 && sizeof(ms_ecall_SGXEnrollUpdate) == 16 &&
                  sizeof(ms_ecall_SGXEnrollCommit) == 40 && sizeof(ms_ecall_SGXSecureExchange) == 72 &&
                  sizeof(ms_ecall_SGXSecureImport) == 32 &&
                  sizeof(ms_ecall_SGXCheckVersionAndUpdate) == 40,
              "ecall record sizes");
static_assert(offsetof(ms_ecall_SGXDeviceCreate, firmware_version) == 4 &&
                  offsetof(ms_ecall_SGXDeviceCreate, device_handle) == 8 &&
                  offsetof(ms_ecall_SGXGetImage, timeout_ms) == 16 &&
                  offsetof(ms_ecall_SGXGetImage, capture_result) == 24 &&
                  offsetof(ms_ecall_SGXVerifyBegin, key_length) == 32 &&
                  offsetof(ms_ecall_SGXSecureExchange, data65) == 24 &&
                  offsetof(ms_ecall_SGXSecureExchange, value2) == 64 &&
                  offsetof(ms_ecall_SGXCheckVersionAndUpdate, update) == 32,
              "ecall record offsets");

/* Length of the authentication value that ecall 18 writes to its first
 * host address. */
constexpr uint32_t ECALL_AUTH_VALUE_SIZE = 32;

/* ---- Ocalls -------------------------------------------------------------------- */

enum ocall_index : uint32_t {
    OCALL_PRINT_STRING = 0,
    OCALL_USB_WRITE = 1,
    OCALL_USB_READ = 2,
    OCALL_SET_DATA = 3,
    OCALL_GET_DATA = 4,
    OCALL_COPY_TO_HOST = 5,
    OCALL_RESERVED = 6, /* never called */
    OCALL_HOST_ALLOC = 7,
    OCALL_HOST_FREE = 8,
    OCALL_GET_TICK_COUNT = 9,
    OCALL_COUNT = 10,
};

/* USB pipes of the transfers. */
constexpr uint32_t USB_PIPE_CONTROL = 0;
constexpr uint32_t USB_PIPE_BULK = 1;

/* Ocall 0: the NUL-terminated line follows the record at offset 8. */
struct ms_ocall_PrintString {
    uint64_t line;
};

/* Ocalls 1 and 2: the data area follows at 48, the transferred count (when
 * asked for) in the 4 bytes after the data. A read's data area arrives
 * zeroed and is copied back whole. */
struct ms_ocall_UsbTransfer {
    uint32_t result;
    uint32_t reserved0;
    uint64_t device;
    uint32_t pipe;
    uint32_t reserved1;
    uint64_t data;
    uint32_t length;
    uint32_t timeout_ms;
    uint64_t transferred;
};

/* Ocalls 3 and 4: the UTF-16 name with its terminator follows at 48, then
 * the value area, then the out length (when asked for). A read's value area
 * arrives zeroed and all `length` bytes are copied back. */
struct ms_ocall_NamedData {
    uint32_t result;
    uint32_t reserved0;
    uint64_t device;
    uint64_t name;
    uint64_t value;
    uint32_t length;
    uint32_t reserved1;
    uint64_t out_length;
};

/* Ocall 5: the bytes follow at 24. */
struct ms_ocall_CopyToHost {
    uint64_t destination;
    uint64_t bytes;
    uint32_t length;
    uint32_t reserved;
};

struct ms_ocall_HostAlloc {
    uint64_t address;
    uint64_t size;
};

struct ms_ocall_HostFree {
    uint64_t address;
};

struct ms_ocall_GetTickCount {
    uint64_t milliseconds;
};

static_assert(sizeof(ms_ocall_PrintString) == 8, "ocall 0 record");
static_assert(offsetof(ms_ocall_UsbTransfer, device) == 8 && offsetof(ms_ocall_UsbTransfer, pipe) == 16 &&
                  offsetof(ms_ocall_UsbTransfer, data) == 24 && offsetof(ms_ocall_UsbTransfer, length) == 32 &&
                  offsetof(ms_ocall_UsbTransfer, timeout_ms) == 36 &&
                  offsetof(ms_ocall_UsbTransfer, transferred) == 40 && sizeof(ms_ocall_UsbTransfer) == 48,
              "ocall 1/2 record");
static_assert(offsetof(ms_ocall_NamedData, device) == 8 && offsetof(ms_ocall_NamedData, name) == 16 &&
                  offsetof(ms_ocall_NamedData, value) == 24 && offsetof(ms_ocall_NamedData, length) == 32 &&
                  offsetof(ms_ocall_NamedData, out_length) == 40 && sizeof(ms_ocall_NamedData) == 48,
              "ocall 3/4 record");
static_assert(offsetof(ms_ocall_CopyToHost, bytes) == 8 && offsetof(ms_ocall_CopyToHost, length) == 16 &&
                  sizeof(ms_ocall_CopyToHost) == 24,
              "ocall 5 record");
static_assert(sizeof(ms_ocall_HostAlloc) == 16 && sizeof(ms_ocall_HostFree) == 8 &&
                  sizeof(ms_ocall_GetTickCount) == 8,
              "ocall 7/8/9 records");

#endif
