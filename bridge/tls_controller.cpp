/*
 * Puts every bridge command, reply and data block through a TLS channel to the bridge, and gives
 * older bridges a guarded reset and a plain-transfer firmware update. Handshake sets the channel
 * up through the shared ssl_server_context, and the two static callbacks carry its bytes over bulk
 * transfers. SendData, ReceiveData and ExchangeData wait on m_handshakeEvent when no channel is
 * up. m_tlsState decides whether a transfer goes through TLS or in plain. m_channelGeneration is
 * bumped by each handshake, drop, reset and pass-through sequence, so callers can tell that
 * earlier channel data no longer holds.
 */
#include "bridge/tls_controller.h"

#include <cstring>
#include <new>

#include "enclave/enclave_interface.h"
#include "enclave/trace.h"

#define TRACE_ERROR(...) TRACE_LINE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, __VA_ARGS__)

namespace {

constexpr char kLibTlsResetName[] = "CRealTekDeviceCtrlForYV982WithTLS::LibTLS_Reset";

}  // namespace

/* ---- Reset with the register-2 guard (older bridges) ---------------------------- */

HRESULT CRealTekDeviceCtrlForYV982_ResetControl::ResetDevice() {
    // Masking the low four bits compares only the version's upper part: 0x1575 gives 0x1570, which
    // is at most FIRMWARE_OLDER_BRIDGE and takes the guarded path, while 0x1580 goes straight to
    // the base reset.
    if ((m_fwVersion & 0xFFF0) > FIRMWARE_OLDER_BRIDGE) return CRealTekDeviceCtrlForYV982::ResetDevice();
    uint8_t value = 0;
    // The guard is skipped, and a plain base reset runs instead, when the register cannot be read,
    // already has the bit set, or cannot be written.
    if (FAILED(ReadRegister(RESET_CONTROL_REGISTER, &value)) || (value & RESET_CONTROL_BIT) != 0 ||
        FAILED(WriteRegister(RESET_CONTROL_REGISTER, static_cast<uint8_t>(value | RESET_CONTROL_BIT)))) {
        return CRealTekDeviceCtrlForYV982::ResetDevice();
    }
    // A successful reset leaves the register as the reset left it. Only a failure writes the saved
    // value back and reads the interrupt pipe, whose content and result are both discarded.
    const HRESULT hr = CRealTekDeviceCtrlForYV982::ResetDevice();
    if (SUCCEEDED(hr)) return hr;
    uint32_t pending = 0;
    (void)WriteRegister(RESET_CONTROL_REGISTER, value);
    (void)ReadInterrupt(&pending);
    return hr;
}

/* ---- Construction ------------------------------------------------------------------ */

CRealTekDeviceCtrlForYV982WithTLS::CRealTekDeviceCtrlForYV982WithTLS(uint16_t firmware_version,
                                                                     transfer_callback transfer,
                                                                     uint64_t device_handle,
                                                                     HRESULT* result)
    : CRealTekDeviceCtrlForYV982_ResetControl(firmware_version, transfer, device_handle, result) {
    // Zeroes the buffer that ReceiveDataCallback fills from bulk reads.
    std::memset(m_rxBuffer, 0, sizeof m_rxBuffer);
    // The event is manual-reset and starts clear. Once set, it lets every waiting transfer through
    // until DisconnectTLS resets it. A failed create leaves the handle null, and the destructor
    // skips closing it.
    if (event_create(&m_handshakeEvent, 1, 0) != EVENT_OK) m_handshakeEvent = nullptr;
    // On allocation failure the library state is never constructed and m_tls stays null. The
    // destructor and Handshake both check for that.
    m_tls = new (std::nothrow) ssl_server_context;
    if (m_tls == nullptr) {
        *result = E_OUTOFMEMORY;
        return;
    }
    // Initialises the mbed TLS members so that the ssl_server_free at the start of the first
    // Handshake has valid state to free.
    ssl_server_construct(m_tls);
}

CRealTekDeviceCtrlForYV982WithTLS::~CRealTekDeviceCtrlForYV982WithTLS() {
    if (m_tls != nullptr) {
        // Releases the library's allocations inside the context before the context's own memory
        // goes.
        ssl_server_free(m_tls);
        delete m_tls;
    }
    if (m_handshakeEvent != nullptr) event_close(m_handshakeEvent);
}

/* ---- The channel ----------------------------------------------------------------------- */

HRESULT CRealTekDeviceCtrlForYV982WithTLS::ControlPacket(const uint8_t (&packet)[CONTROL_PACKET_SIZE],
                                                         uint8_t* buffer) {
    // The constant packet is copied into the caller's buffer because the transfer callback takes a
    // writable pointer.
    std::memcpy(buffer, packet, CONTROL_PACKET_SIZE);
    return m_transfer(m_deviceHandle, buffer, CONTROL_PACKET_SIZE, USB_PIPE_CONTROL, TRUE,
                      CONTROL_PACKET_TIMEOUT_MS, nullptr);
}

/* No lock of its own: only the device's call-lock holder sets the channel up,
 * and the established state, in which other threads' commands use the
 * channel, is left only under the controller's lock (DisconnectTLS). */
HRESULT CRealTekDeviceCtrlForYV982WithTLS::Handshake() {
    if (m_tlsState == TLS_STATE_ESTABLISHED) return S_OK;
    // Bumped before anything is sent, so data from any earlier channel counts as stale even when
    // this handshake fails.
    ++m_channelGeneration;
    m_tlsState = TLS_STATE_HANDSHAKING;
    TRACE_ALWAYS_AS(kLibTlsResetName, "%!FUNC!");
    uint8_t packet[CONTROL_PACKET_SIZE];
    if (m_tls != nullptr && SUCCEEDED(ControlPacket(CONTROL_TLS_RESET, packet))) {
        // Clearing the flag sends later older-bridge resets through the TLS path again instead of
        // the pass-through path.
        m_updated = FALSE;
        // Frees the previous session before ssl_server_setup, which re-initialises the members
        // without freeing them. Emptying the receive buffer stops bytes of the old channel from
        // being fed to the new handshake.
        ssl_server_free(m_tls);
        m_rxFill = m_rxRead = 0;
        if (ssl_server_setup(m_tls, this) == 0 &&
            ssl_server_handshake(m_tls, SendDataCallback, ReceiveDataCallback) == 0 &&
            m_tls->done != 0) {
            m_tlsState = TLS_STATE_ESTABLISHED;
            TRACE_ALWAYS("%!FUNC! Done");
            // Wakes transfers that are waiting in WaitForChannel. The event stays signalled until
            // DisconnectTLS resets it.
            event_set(m_handshakeEvent);
            return S_OK;
        }
    }
    // A failed handshake leaves the event untouched and the state at NONE, so the next transfer or
    // update tries a handshake again.
    m_tlsState = TLS_STATE_NONE;
    TRACE_ALWAYS("%!FUNC! failed.");
    return E_FAIL;
}

void CRealTekDeviceCtrlForYV982WithTLS::DisconnectTLS() {
    ControllerLock lock(&m_mutex);
    ++m_channelGeneration;
    // Reset before the state changes, so new waiters no longer pass on a channel that is going
    // away.
    event_reset(m_handshakeEvent);
    m_tlsState = TLS_STATE_NONE;
    // After the free, the context's ready and done flags are 0, so ssl_server_read and
    // ssl_server_write refuse it until Handshake sets it up again.
    if (m_tls != nullptr) ssl_server_free(m_tls);
    m_rxFill = m_rxRead = 0;
}

bool CRealTekDeviceCtrlForYV982WithTLS::WaitForChannel() {
    return event_wait(m_handshakeEvent, HANDSHAKE_WAIT_MS) == EVENT_OK;
}

HRESULT CRealTekDeviceCtrlForYV982WithTLS::SendData(const uint8_t* data, uint32_t length,
                                                    uint32_t timeout_ms, uint32_t* transferred) {
    // Pass-through is set only by the two lock-holding sequences below.
    if (m_tlsState == TLS_STATE_PASS_THROUGH) return PlainWrite(data, length, timeout_ms, transferred);
    if (m_tlsState != TLS_STATE_ESTABLISHED) {
        TRACE_ALWAYS("%!FUNC! Pending for Handshaking");
        if (!WaitForChannel()) return HRESULT_DEVICE_NOT_READY;
    }
    // ssl_server_write returns the whole length or -1, so the sent < 1 test catches exactly the
    // failure case.
    const int sent = ssl_server_write(m_tls, data, length);
    if (sent < 1) return E_FAIL;
    if (transferred != nullptr) *transferred = static_cast<uint32_t>(sent);
    return S_OK;
}

HRESULT CRealTekDeviceCtrlForYV982WithTLS::ReceiveData(uint8_t* buffer, uint32_t length,
                                                       uint32_t timeout_ms, uint32_t* transferred) {
    if (m_tlsState == TLS_STATE_PASS_THROUGH) return PlainRead(buffer, length, timeout_ms, transferred);
    if (m_tlsState != TLS_STATE_ESTABLISHED) {
        TRACE_ALWAYS("%!FUNC! Pending for Handshaking");
        if (!WaitForChannel()) return HRESULT_DEVICE_NOT_READY;
    }
    // Asks for exactly `length` bytes. A failed read also resets the bridge, whose own result is
    // ignored, and the caller still gets E_FAIL.
    const int got = ssl_server_read(m_tls, buffer, length);
    if (got < 1) {
        TRACE_ALWAYS("%!FUNC! failed");
        (void)ForceResetDevice();
        return E_FAIL;
    }
    if (transferred != nullptr) *transferred = static_cast<uint32_t>(got);
    return S_OK;
}

HRESULT CRealTekDeviceCtrlForYV982WithTLS::ExchangeData(const uint8_t* request,
                                                        uint32_t request_length, uint8_t* reply,
                                                        uint32_t reply_length, uint32_t timeout_ms,
                                                        uint32_t* transferred) {
    HRESULT hr = SendData(request, request_length, timeout_ms, transferred);
    if (FAILED(hr)) {
        TRACE_ERROR("%!FUNC! fail when send request = %!HRESULT!", hr);
        return hr;
    }
    // Shares `transferred` with the send, so on success it holds the reply's byte count.
    hr = ReceiveData(reply, reply_length, timeout_ms, transferred);
    if (FAILED(hr)) {
        TRACE_ERROR("%!FUNC! fail when recieve response = %!HRESULT!", hr);
        return hr;
    }
    return S_OK;
}

/* The TLS layer asks for a record header, then the rest of the record: one
 * bulk read of up to a whole record serves both, and any further records
 * that came in the same transfer. */
int CRealTekDeviceCtrlForYV982WithTLS::ReceiveDataCallback(void* controller, unsigned char* buffer,
                                                           size_t wanted) {
    auto* self = static_cast<CRealTekDeviceCtrlForYV982WithTLS*>(controller);
    // Example: with 100 bytes buffered, 5 already read and 200 wanted, the else branch returns the
    // 95 left. Only an empty buffer triggers a new bulk read of up to TLS_RECEIVE_BUFFER_SIZE
    // bytes.
    if (self->m_rxRead + wanted > self->m_rxFill) {
        if (self->m_rxRead == self->m_rxFill) {
            uint32_t count = 0;
            const HRESULT hr = self->m_transfer(self->m_deviceHandle, self->m_rxBuffer,
                                                TLS_RECEIVE_BUFFER_SIZE, USB_PIPE_BULK, FALSE, 0,
                                                &count);
            // A reported count larger than the buffer is treated as a failure, so m_rxFill never
            // exceeds the buffer.
            if (FAILED(hr) || count > TLS_RECEIVE_BUFFER_SIZE) return -1;
            self->m_rxFill = count;
            self->m_rxRead = 0;
            // A short read hands back only what came in. A read of 0 bytes returns 0.
            if (wanted > count) wanted = count;
        } else {
            wanted = self->m_rxFill - self->m_rxRead;
        }
    }
    std::memcpy(buffer, self->m_rxBuffer + self->m_rxRead, wanted);
    self->m_rxRead += wanted;
    return static_cast<int>(wanted);
}

int CRealTekDeviceCtrlForYV982WithTLS::SendDataCallback(void* controller, const unsigned char* buffer,
                                                        size_t length) {
    auto* self = static_cast<CRealTekDeviceCtrlForYV982WithTLS*>(controller);
    // The whole buffer goes in one bulk transfer with no timeout, and success reports the full
    // length. The cast only satisfies the callback's writable-pointer signature.
    const HRESULT hr = self->m_transfer(self->m_deviceHandle, const_cast<uint8_t*>(buffer),
                                        static_cast<uint32_t>(length), USB_PIPE_BULK, TRUE, 0,
                                        nullptr);
    return FAILED(hr) ? -1 : static_cast<int>(length);
}

/* ---- Resets and the older bridges' update ---------------------------------------------- */

HRESULT CRealTekDeviceCtrlForYV982WithTLS::ForceResetDevice() {
    // Bumped even when the control packet then fails, since the bridge may have acted on it.
    ++m_channelGeneration;
    TRACE_ALWAYS("%!FUNC!");
    uint8_t packet[CONTROL_PACKET_SIZE];
    // The reset packet is sent on the control pipe, outside the TLS channel.
    const HRESULT hr = ControlPacket(CONTROL_BRIDGE_RESET, packet);
    if (FAILED(hr)) {
        TRACE_ALWAYS("%!FUNC! failed, hr = %08X", hr);
        return hr;
    }
    if (OlderBridge()) {
        /* Older bridges leave up to 8 bytes on the bulk pipe: drain them. */
        uint32_t count = 0;
        (void)m_transfer(m_deviceHandle, packet, CONTROL_PACKET_SIZE, USB_PIPE_BULK, FALSE,
                         RESET_DRAIN_TIMEOUT_MS, &count);
    }
    return S_OK;
}

/* Plain transfers happen only inside the two pass-through sequences below,
 * and each holds the controller's lock from before the state changes until
 * it is back: every other command waits for the lock, so no other caller
 * ever sends or reads anything in the clear. */

HRESULT CRealTekDeviceCtrlForYV982WithTLS::ResetDevice() {
    /* Every path resets the bridge, which ends its side of the channel. */
    ++m_channelGeneration;
    // Newer bridges always take the forced reset.
    if (OlderBridge()) {
        HRESULT hr;
        // Set by UpdateInPassThrough after a plain probe answered: the reset then runs in plain,
        // under the lock, with the state forced back to NONE afterwards whatever the result.
        if (m_updated != FALSE) {
            ControllerLock lock(&m_mutex);
            m_tlsState = TLS_STATE_PASS_THROUGH;
            hr = CRealTekDeviceCtrlForYV982_ResetControl::ResetDevice();
            m_tlsState = TLS_STATE_NONE;
        } else {
            // The guarded reset needs the channel. A failed handshake falls back to the forced
            // reset.
            if (m_tlsState != TLS_STATE_ESTABLISHED && FAILED(Handshake())) return ForceResetDevice();
            hr = CRealTekDeviceCtrlForYV982_ResetControl::ResetDevice();
        }
        // Any guarded-reset failure on an older bridge also ends in the forced reset below.
        if (SUCCEEDED(hr)) return S_OK;
    }
    return ForceResetDevice();
}

/* The older bridge takes its update in plain transfers; a probe first tells
 * whether it answers in plain. A failed probe leaves the answer at 1 with no
 * update sent. */
HRESULT CRealTekDeviceCtrlForYV982WithTLS::UpdateInPassThrough(const uint8_t* image, uint32_t size,
                                                               uint32_t* flag) {
    ControllerLock lock(&m_mutex);
    ++m_channelGeneration;
    m_tlsState = TLS_STATE_PASS_THROUGH;
    HRESULT hr = 1;
    uint32_t pending = 0;
    // The interrupt read is the probe. m_updated is set before the update whatever its result, so
    // the next ResetDevice takes the plain path.
    if (SUCCEEDED(ReadInterrupt(&pending))) {
        m_updated = TRUE;
        hr = CRealTekDeviceCtrlForYV982::CheckVersionAndUpdate(image, size, flag, TRUE);
    }
    m_tlsState = TLS_STATE_NONE;
    return hr;
}

HRESULT CRealTekDeviceCtrlForYV982WithTLS::CheckLastUpdate() {
    // For an older bridge in state NONE or HANDSHAKING, 0 is returned without asking the bridge.
    // PASS_THROUGH (3) is not below ESTABLISHED (2) and goes to the base check.
    if (OlderBridge() && m_tlsState < TLS_STATE_ESTABLISHED) return 0;
    return CRealTekDeviceCtrlForYV982::CheckLastUpdate();
}

HRESULT CRealTekDeviceCtrlForYV982WithTLS::CheckVersionAndUpdate(const uint8_t* image, uint32_t size,
                                                                 uint32_t* flag, BOOL update) {
    if (update == FALSE) return CRealTekDeviceCtrlForYV982::CheckVersionAndUpdate(image, size, flag, FALSE);
    if (OlderBridge()) {
        const HRESULT hr = CRealTekDeviceCtrlForYV982::CheckVersionAndUpdate(image, size, flag, FALSE);
        // Only a check result of exactly 1, with no channel and no pass-through running, leads to
        // the plain update. Any other result goes back unchanged.
        if (hr != 1 || m_tlsState != TLS_STATE_NONE) return hr;
        return UpdateInPassThrough(image, size, flag);
    }
    // Newer bridges update through the channel, so it must be up first. A failed handshake zeroes
    // *flag when one is given.
    const HRESULT handshake = m_tlsState != TLS_STATE_ESTABLISHED ? Handshake() : S_OK;
    if (FAILED(handshake)) {
        if (flag != nullptr) *flag = 0;
        return handshake;
    }
    return CRealTekDeviceCtrlForYV982::CheckVersionAndUpdate(image, size, flag, update);
}
