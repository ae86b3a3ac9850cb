/*
 * The Windows-style types and result codes that the device and bridge layers
 * speak: BOOL is a 32-bit int, HRESULT a signed 32-bit value.
 */
#ifndef YV_ENCLAVE_WIN_TYPES_H
#define YV_ENCLAVE_WIN_TYPES_H

#include <cstdint>

typedef int32_t BOOL;
typedef int32_t HRESULT;

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
/* The TLS handshake with the bridge has not finished. */
constexpr HRESULT HRESULT_DEVICE_NOT_READY = static_cast<HRESULT>(0x80070015u);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

#endif
