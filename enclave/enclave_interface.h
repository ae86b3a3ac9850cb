/*
 * The enclave's interface with its host: the ocall table indexes and the
 * marshalling records of every ocall, as the host must read and write them.
 * Both sides build on this one header; nothing else crosses the boundary.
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
