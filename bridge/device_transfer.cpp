#include "bridge/device_transfer.h"

#include "enclave/host_calls.h"

HRESULT DeviceTransferCallback(uint64_t device, uint8_t* buffer, uint32_t length, uint32_t pipe,
                               BOOL write, uint32_t timeout_ms, uint32_t* transferred) {
    BOOL result = FALSE;
    const sgx_status_t status =
        write ? ocall_UsbWrite(&result, device, pipe, buffer, length, timeout_ms, transferred)
              : ocall_UsbRead(&result, device, pipe, buffer, length, timeout_ms, transferred);
    if (status != SGX_SUCCESS || result == FALSE) return E_FAIL;
    /* A host that claims more than was asked would have callers move bytes
     * past their buffers. */
    if (transferred != nullptr && *transferred > length) return E_FAIL;
    return S_OK;
}
