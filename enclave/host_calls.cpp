/*
 * Ocall proxies. Each one checks the enclave-side arguments, builds its
 * record and the areas behind it in one block on the untrusted stack, makes
 * the ocall and copies the outputs back. Values the host wrote are read from
 * the record exactly once.
 */
#include "enclave/host_calls.h"

#include <cstddef>
#include <cstring>

#include "enclave/enclave_interface.h"
#include "platform/sgx_trts.h"

namespace {

/* A record under construction on the untrusted stack. Areas are laid out in
 * the order they are added, right behind the fixed part. */
class OcallRecord {
public:
    // The record starts as its fixed part alone, and Reserve grows size_ behind it. Every area
    // offset is therefore measured from the block's start, with the record's fields at offset 0.
    explicit OcallRecord(size_t fixed) : size_(fixed) {}
    // sgx_ocfree releases the untrusted stack taken by sgx_ocalloc, so the block lasts only as
    // long as this object. Each proxy copies its outputs out before returning.
    ~OcallRecord() { sgx_ocfree(); }

    /* Reserves an area of n bytes; answers its offset. */
    size_t Reserve(size_t n) {
        const size_t offset = size_;
        // On overflow the size stays as it was and only the flag is set. The offset returned then
        // points nowhere useful, but Allocate refuses the whole record, so no area is written.
        if (n > SIZE_MAX - size_) overflow_ = true;
        else size_ += n;
        return offset;
    }

    /* SGX_SUCCESS once the block is allocated and zeroed. */
    sgx_status_t Allocate() {
        if (overflow_) return SGX_ERROR_INVALID_PARAMETER;
        // One allocation holds the fixed part and every reserved area, which keeps the record and
        // its areas in one block of host memory.
        block_ = static_cast<uint8_t*>(sgx_ocalloc(size_));
        if (block_ == nullptr) return SGX_ERROR_UNEXPECTED;
        // Zeroing leaves every absent pointer field as a zero address and hands read areas to the
        // host zeroed, so nothing left over from enclave stack use reaches it.
        std::memset(block_, 0, size_);
        return SGX_SUCCESS;
    }

    uint8_t* at(size_t offset) const { return block_ + offset; }
    // at gives the enclave's view of an offset for copying. address gives the same spot as the
    // 64-bit value the host reads from a pointer field.
    uint64_t address(size_t offset) const { return reinterpret_cast<uintptr_t>(block_ + offset); }
    template <typename T>
    T* fixed() const { return reinterpret_cast<T*>(block_); }

private:
    size_t size_;
    bool overflow_ = false;
    uint8_t* block_ = nullptr;
};

/* An enclave pointer argument is acceptable when absent or wholly inside. */
bool inside(const void* p, size_t n) { return p == nullptr || sgx_is_within_enclave(p, n) != 0; }

// Counts code units up to the terminator and answers bytes with the terminator included. For
// example, "ab" has 2 units, so the result is 2 * (2 + 1) = 6 bytes.
size_t utf16_size(const char16_t* text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return 2 * (n + 1);
}

uint32_t read_u32(const uint8_t* p) {
    // memcpy reads the host-written count without assuming its alignment. It reads it once into a
    // local, so a later change by the host cannot alter what the caller receives.
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

/* Ocalls 1 and 2 share their record; `read` makes the data area an output. */
sgx_status_t usb_transfer(uint32_t index, BOOL* result, uint64_t device, uint32_t pipe,
                          uint8_t* data, uint32_t length, uint32_t timeout_ms, uint32_t* transferred,
                          bool read) {
    // All three enclave pointers are checked before any untrusted memory is taken. A null pointer
    // passes and later means "no area".
    if (!inside(result, sizeof *result) || !inside(data, length) ||
        !inside(transferred, sizeof *transferred)) {
        return SGX_ERROR_INVALID_PARAMETER;
    }
    OcallRecord record(sizeof(ms_ocall_UsbTransfer));
    // An absent pointer reserves nothing, so the next area moves up. For example, a 64-byte
    // transfer with a count puts the data at 48 and the count at 112; without data the count sits
    // at 48.
    const size_t data_at = record.Reserve(data != nullptr ? length : 0);
    const size_t count_at = record.Reserve(transferred != nullptr ? sizeof *transferred : 0);
    sgx_status_t status = record.Allocate();
    if (status != SGX_SUCCESS) return status;

    auto* ms = record.fixed<ms_ocall_UsbTransfer>();
    ms->device = device;
    ms->pipe = pipe;
    // The length is sent even when data is null, so the host sees the requested size either way.
    ms->length = length;
    ms->timeout_ms = timeout_ms;
    if (data != nullptr) {
        ms->data = record.address(data_at);
        // Only a write copies the caller's bytes out. A read's area keeps the zeros from Allocate.
        if (!read) std::memcpy(record.at(data_at), data, length);
    }
    if (transferred != nullptr) ms->transferred = record.address(count_at);

    status = sgx_ocall(index, ms);
    if (status != SGX_SUCCESS) return status;
    // Outputs are copied only after a successful transition. On a failed one the caller's result,
    // data and count stay untouched.
    if (result != nullptr) *result = static_cast<BOOL>(ms->result);
    // The whole requested length is copied back whatever count the host reports. Bytes the host
    // did not fill arrive as zeros.
    if (read && data != nullptr) std::memcpy(data, record.at(data_at), length);
    if (transferred != nullptr) *transferred = read_u32(record.at(count_at));
    return SGX_SUCCESS;
}

/* Ocalls 3 and 4 share their record; `read` makes the value area an output. */
sgx_status_t named_data(uint32_t index, BOOL* result, uint64_t device, const char16_t* name,
                        uint8_t* value, uint32_t length, uint32_t* out_length, bool read) {
    const size_t name_size = name != nullptr ? utf16_size(name) : 0;
    if (!inside(result, sizeof *result) || !inside(name, name_size) || !inside(value, length) ||
        !inside(out_length, sizeof *out_length)) {
        return SGX_ERROR_INVALID_PARAMETER;
    }
    OcallRecord record(sizeof(ms_ocall_NamedData));
    // Areas follow the fixed part as name, value, then out length. For example, the name "ab" (6
    // bytes) and a 16-byte value put the value at 54 and the out length at 70.
    const size_t name_at = record.Reserve(name_size);
    const size_t value_at = record.Reserve(value != nullptr ? length : 0);
    const size_t length_at = record.Reserve(out_length != nullptr ? sizeof *out_length : 0);
    sgx_status_t status = record.Allocate();
    if (status != SGX_SUCCESS) return status;

    auto* ms = record.fixed<ms_ocall_NamedData>();
    ms->device = device;
    ms->length = length;
    if (name != nullptr) {
        ms->name = record.address(name_at);
        // The name is copied with its terminator, because name_size includes it.
        std::memcpy(record.at(name_at), name, name_size);
    }
    if (value != nullptr) {
        ms->value = record.address(value_at);
        if (!read) std::memcpy(record.at(value_at), value, length);
    }
    if (out_length != nullptr) ms->out_length = record.address(length_at);

    status = sgx_ocall(index, ms);
    if (status != SGX_SUCCESS) return status;
    if (result != nullptr) *result = static_cast<BOOL>(ms->result);
    if (read && value != nullptr) std::memcpy(value, record.at(value_at), length);
    if (out_length != nullptr) *out_length = read_u32(record.at(length_at));
    return SGX_SUCCESS;
}

}  // namespace

sgx_status_t ocall_PrintString(const char* text) {
    // The size includes the NUL, so the host gets a terminated line; a null text sends a zero line
    // address.
    const size_t text_size = text != nullptr ? std::strlen(text) + 1 : 0;
    if (!inside(text, text_size)) return SGX_ERROR_INVALID_PARAMETER;
    OcallRecord record(sizeof(ms_ocall_PrintString));
    const size_t text_at = record.Reserve(text_size);
    sgx_status_t status = record.Allocate();
    if (status != SGX_SUCCESS) return status;
    auto* ms = record.fixed<ms_ocall_PrintString>();
    if (text != nullptr) {
        ms->line = record.address(text_at);
        std::memcpy(record.at(text_at), text, text_size);
    }
    // Nothing comes back from ocall 0 except the transition status.
    return sgx_ocall(OCALL_PRINT_STRING, ms);
}

sgx_status_t ocall_UsbWrite(BOOL* result, uint64_t device, uint32_t pipe, const uint8_t* data,
                            uint32_t length, uint32_t timeout_ms, uint32_t* transferred) {
    // const_cast is only a type change here: with read false, usb_transfer uses data only as a
    // copy source.
    return usb_transfer(OCALL_USB_WRITE, result, device, pipe, const_cast<uint8_t*>(data), length,
                        timeout_ms, transferred, false);
}

sgx_status_t ocall_UsbRead(BOOL* result, uint64_t device, uint32_t pipe, uint8_t* data,
                           uint32_t length, uint32_t timeout_ms, uint32_t* transferred) {
    return usb_transfer(OCALL_USB_READ, result, device, pipe, data, length, timeout_ms, transferred,
                        true);
}

sgx_status_t ocall_SetData(BOOL* result, uint64_t device, const char16_t* name,
                           const uint8_t* value, uint32_t length, uint32_t* out_length) {
    // With read false, named_data only copies from value, so casting away const does not lead to a
    // write.
    return named_data(OCALL_SET_DATA, result, device, name, const_cast<uint8_t*>(value), length,
                      out_length, false);
}

sgx_status_t ocall_GetData(BOOL* result, uint64_t device, const char16_t* name, uint8_t* value,
                           uint32_t length, uint32_t* out_length) {
    return named_data(OCALL_GET_DATA, result, device, name, value, length, out_length, true);
}

sgx_status_t ocall_CopyToHost(uint64_t destination, const uint8_t* bytes, uint32_t length) {
    if (!inside(bytes, length)) return SGX_ERROR_INVALID_PARAMETER;
    OcallRecord record(sizeof(ms_ocall_CopyToHost));
    // No area is reserved when bytes is null, though the length is still recorded.
    const size_t bytes_at = record.Reserve(bytes != nullptr ? length : 0);
    sgx_status_t status = record.Allocate();
    if (status != SGX_SUCCESS) return status;
    auto* ms = record.fixed<ms_ocall_CopyToHost>();
    ms->destination = destination;
    ms->length = length;
    if (bytes != nullptr) {
        ms->bytes = record.address(bytes_at);
        std::memcpy(record.at(bytes_at), bytes, length);
    }
    return sgx_ocall(OCALL_COPY_TO_HOST, ms);
}

sgx_status_t ocall_HostAlloc(uint64_t* address, uint64_t size) {
    if (!inside(address, sizeof *address)) return SGX_ERROR_INVALID_PARAMETER;
    OcallRecord record(sizeof(ms_ocall_HostAlloc));
    sgx_status_t status = record.Allocate();
    if (status != SGX_SUCCESS) return status;
    auto* ms = record.fixed<ms_ocall_HostAlloc>();
    ms->size = size;
    status = sgx_ocall(OCALL_HOST_ALLOC, ms);
    // The host writes the address into the fixed record. It is read only after a successful
    // transition; otherwise *address keeps its old value.
    if (status == SGX_SUCCESS && address != nullptr) *address = ms->address;
    return status;
}

sgx_status_t ocall_HostFree(uint64_t address) {
    OcallRecord record(sizeof(ms_ocall_HostFree));
    sgx_status_t status = record.Allocate();
    if (status != SGX_SUCCESS) return status;
    // A freshly zeroed record needs only the address before the call.
    record.fixed<ms_ocall_HostFree>()->address = address;
    return sgx_ocall(OCALL_HOST_FREE, record.fixed<ms_ocall_HostFree>());
}

sgx_status_t ocall_GetTickCount(uint64_t* milliseconds) {
    if (!inside(milliseconds, sizeof *milliseconds)) return SGX_ERROR_INVALID_PARAMETER;
    OcallRecord record(sizeof(ms_ocall_GetTickCount));
    sgx_status_t status = record.Allocate();
    if (status != SGX_SUCCESS) return status;
    auto* ms = record.fixed<ms_ocall_GetTickCount>();
    status = sgx_ocall(OCALL_GET_TICK_COUNT, ms);
    // The count is read once from the record, and only on success.
    if (status == SGX_SUCCESS && milliseconds != nullptr) *milliseconds = ms->milliseconds;
    return status;
}

uint64_t get_tick_count_ms() {
    uint64_t milliseconds = 0;
    // A failure also answers 0, so a caller cannot tell a failed ocall from a host tick count of
    // 0.
    if (ocall_GetTickCount(&milliseconds) != SGX_SUCCESS) return 0;
    return milliseconds;
}

// Only the level is named. The variadic values are never read, so no va_list is started and
// nothing is formatted.
void debug_log(int, ...) {}
