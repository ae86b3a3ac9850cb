/*
 * The controller the device owns: every bridge command, reply and data block
 * travels inside a TLS channel in which the enclave is the server and the
 * bridge firmware the client. Older bridges (version with its low four bits
 * cleared at most 0x1570) take their firmware update, and the reset after
 * it, in plain transfers in a pass-through state before the channel is set
 * up.
 */
#ifndef YV_BRIDGE_TLS_CONTROLLER_H
#define YV_BRIDGE_TLS_CONTROLLER_H

#include <atomic>
#include <cstdint>

#include "bridge/bridge_controller.h"
#include "bridge/bridge_protocol.h"
#include "bridge/event_objects.h"
#include "bridge/tls_server_channel.h"

/* Bridges up to this version (low four bits cleared) take the older reset,
 * update and last-update paths. */
constexpr uint16_t FIRMWARE_OLDER_BRIDGE = 0x1570;
constexpr uint32_t CONTROL_PACKET_TIMEOUT_MS = 3000;
constexpr uint32_t RESET_DRAIN_TIMEOUT_MS = 100;
/* How long a transfer waits for a handshake running elsewhere. The event
 * objects take only 0 and infinite and refuse this at once, so a transfer
 * with no channel fails at once. */
constexpr uint32_t HANDSHAKE_WAIT_MS = 1000;
/* Sensor register whose bit 0 the older bridges' reset sets first. */
constexpr uint8_t RESET_CONTROL_REGISTER = 0x02;
constexpr uint8_t RESET_CONTROL_BIT = 0x01;

enum tls_state : uint32_t {
    TLS_STATE_NONE = 0,         /* never set up, failed or dropped */
    TLS_STATE_HANDSHAKING = 1,
    TLS_STATE_ESTABLISHED = 2,
    TLS_STATE_PASS_THROUGH = 3, /* plain transfers for an older bridge's update or reset */
};

class CRealTekDeviceCtrlForYV982_ResetControl : public CRealTekDeviceCtrlForYV982 {
public:
    using CRealTekDeviceCtrlForYV982::CRealTekDeviceCtrlForYV982;

    /* Sets bit 0 of sensor register 2 around the bridge reset, and puts the
     * register back when the reset fails. Used by the TLS controller's reset
     * on older bridges. */
    HRESULT ResetDevice() override;
};

class CRealTekDeviceCtrlForYV982WithTLS : public CRealTekDeviceCtrlForYV982_ResetControl {
public:
    /* *result is the base controller's; when the channel's memory cannot be
     * had, *result is E_OUTOFMEMORY. */
    CRealTekDeviceCtrlForYV982WithTLS(uint16_t firmware_version, transfer_callback transfer,
                                      uint64_t device_handle, HRESULT* result);
    ~CRealTekDeviceCtrlForYV982WithTLS() override;

    /* S_OK once the channel is up (at once when it already is), else E_FAIL. */
    HRESULT Handshake();
    /* Drops the channel without a closing alert. */
    void DisconnectTLS();
    /* Changes whenever the channel is set up, dropped, or ended by a bridge
     * reset or a pass-through sequence: what came through the channel
     * before a change came through a channel that no longer holds. Wide
     * enough never to come round again. */
    uint64_t ChannelGeneration() const { return m_channelGeneration; }

    HRESULT SendData(const uint8_t* data, uint32_t length, uint32_t timeout_ms,
                     uint32_t* transferred) override;
    HRESULT ReceiveData(uint8_t* buffer, uint32_t length, uint32_t timeout_ms,
                        uint32_t* transferred) override;
    HRESULT ExchangeData(const uint8_t* request, uint32_t request_length, uint8_t* reply,
                         uint32_t reply_length, uint32_t timeout_ms,
                         uint32_t* transferred) override;
    HRESULT CheckLastUpdate() override;
    HRESULT CheckVersionAndUpdate(const uint8_t* image, uint32_t size, uint32_t* flag,
                                  BOOL update) override;
    HRESULT ResetDevice() override;
    virtual HRESULT ForceResetDevice();

    /* The TLS channel's callbacks; the controller is their context. */
    static int SendDataCallback(void* controller, const unsigned char* buffer, size_t length);
    static int ReceiveDataCallback(void* controller, unsigned char* buffer, size_t length);

protected:
    ssl_server_context* m_tls = nullptr;
    uint8_t m_rxBuffer[TLS_RECEIVE_BUFFER_SIZE];
    uint64_t m_rxFill = 0;
    uint64_t m_rxRead = 0;
    /* Read by a transfer on one thread while a handshake on another may
     * write it. */
    std::atomic<uint32_t> m_tlsState{TLS_STATE_NONE};
    event_handle m_handshakeEvent = nullptr;
    BOOL m_updated = FALSE;
    /* Atomic: a forced reset may come from the abort path's thread. */
    std::atomic<uint64_t> m_channelGeneration{0};

private:
    bool OlderBridge() const { return (m_fwVersion & 0xFFF0) <= FIRMWARE_OLDER_BRIDGE; }
    /* The update-probe-and-transfer of an older bridge in plain transfers. */
    HRESULT UpdateInPassThrough(const uint8_t* image, uint32_t size, uint32_t* flag);
    HRESULT ControlPacket(const uint8_t (&packet)[CONTROL_PACKET_SIZE], uint8_t* buffer);
    /* States 0 and 1: wait for a handshake elsewhere; false when none came. */
    bool WaitForChannel();
};

#endif
