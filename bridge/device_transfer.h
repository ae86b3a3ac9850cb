/*
 * The device's transfer callback: every controller transfer becomes ocall 1
 * (write) or ocall 2 (read) to the host driver.
 */
#ifndef YV_BRIDGE_DEVICE_TRANSFER_H
#define YV_BRIDGE_DEVICE_TRANSFER_H

#include <cstdint>

#include "enclave/win_types.h"

/* S_OK when the ocall went through and the host answered TRUE; E_FAIL in
 * every other case, including a host that reports more bytes moved than it
 * was asked for. */
HRESULT DeviceTransferCallback(uint64_t device, uint8_t* buffer, uint32_t length, uint32_t pipe,
                               BOOL write, uint32_t timeout_ms, uint32_t* transferred);

#endif
