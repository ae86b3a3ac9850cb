/*
 * CRealTekDeviceCtrlForYV982: the bridge command set over plain transfers.
 * Each operation writes one request ("KARO", command, two parameters, maybe
 * data) and checks the reply ("ORAK" and status 1) or takes the raw data,
 * all under the controller's recursive mutex and through the three virtual
 * transfer slots, so that the TLS controller derived from it sends every
 * command inside the channel. The flash, boot-scan record and firmware-update
 * operations are in bridge_flash.cpp.
 */
#ifndef YV_BRIDGE_BRIDGE_CONTROLLER_H
#define YV_BRIDGE_BRIDGE_CONTROLLER_H

#include <cstdint>
#include <string_view>

#include "bridge/device_controller.h"

constexpr uint32_t REQUEST_BUFFER_SIZE = 512;
constexpr uint32_t RESPONSE_BUFFER_SIZE = 2048;
constexpr uint32_t RECORDER_CAPACITY = 512;
/* Counts of burst register reads and writes travel in one byte. */
constexpr uint32_t MAX_BURST_COUNT = 255;
/* Frame and VDM lengths travel in the two parameter bytes. */
constexpr uint32_t MAX_PARAMETER_LENGTH = 0xFFFF;
constexpr uint32_t IGNORE_BUTTON_INTERVAL_MS = 500;
/* Bridges from this version on (low four bits cleared) use the
 * button-ignore timer. */
constexpr uint16_t FIRMWARE_AUTO_IGNORE = 0x1560;
/* From this version on (high byte) a reset may come before its reply, and
 * the firmware check's out flag starts as 1. */
constexpr uint16_t FIRMWARE_RESET_WITHOUT_REPLY = 0x0300;
constexpr uint16_t FIRMWARE_SKU_MASK = 0x000F;
constexpr uint16_t FIRMWARE_BOOT_SCAN_SKU = 1;
constexpr uint32_t RESET_REPLY_TIMEOUT_MS = 1;

class CRealTekDeviceCtrlForYV982 : public CDeviceController {
public:
    /* *result: S_OK, E_POINTER without a callback, E_OUTOFMEMORY when the
     * bounce buffer of an old bridge cannot be had. */
    CRealTekDeviceCtrlForYV982(uint16_t firmware_version, transfer_callback transfer,
                               uint64_t device_handle, HRESULT* result);
    ~CRealTekDeviceCtrlForYV982() override;

    HRESULT ReadRegister(uint8_t address, uint8_t* value) override;
    HRESULT WriteRegister(uint8_t address, uint8_t value) override;
    /* An address below 0x200 is a register number with the bank in bit 8
     * (one burst of at most 255); from 0x200 on it is the address of an array
     * of `count` bank-0 register addresses, each sent on its own. */
    HRESULT ReadRegisters(uintptr_t address, uint8_t* values, uint32_t count) override;
    HRESULT WriteRegisters(uintptr_t address, const uint8_t* values, uint32_t count) override;
    HRESULT WriteRegisterMask(uint8_t address, uint8_t value, uint8_t mask) override;
    HRESULT GetFrame(uint8_t* buffer, uint32_t length) override;
    HRESULT GetGPIO(uint8_t* value) override;
    HRESULT SetGPIO(uint8_t value) override;
    HRESULT ReadInterrupt(uint32_t* pending) override;
    HRESULT ResetSensor() override;
    HRESULT SendData(const uint8_t* data, uint32_t length, uint32_t timeout_ms,
                     uint32_t* transferred) override;
    HRESULT ReceiveData(uint8_t* buffer, uint32_t length, uint32_t timeout_ms,
                        uint32_t* transferred) override;
    HRESULT ExchangeData(const uint8_t* request, uint32_t request_length, uint8_t* reply,
                         uint32_t reply_length, uint32_t timeout_ms,
                         uint32_t* transferred) override;

    virtual HRESULT ReadVDMCmd(uint8_t* buffer, uint32_t length);
    virtual HRESULT WriteVDMCmd(const uint8_t* data, uint32_t length);
    virtual HRESULT ReadFlash(uint8_t start, uint8_t count, uint8_t* buffer);
    virtual HRESULT WriteFlash(uint8_t start, uint8_t count, const uint8_t* data);
    /* *size: the buffer's capacity on entry, the length kept on return. */
    virtual HRESULT GetBootScan(uint8_t* buffer, uint32_t* size);
    virtual HRESULT SetBootScanRecord(const uint8_t* identifier, const uint8_t* addresses,
                                      const uint8_t* values, uint32_t count, const uint8_t* image);
    virtual HRESULT CheckBootScanRecord(const uint8_t* identifier);
    /* 0 no update pending, 1 pending, or a failure. */
    virtual HRESULT CheckLastUpdate();
    /* 1 the image is newer (and was sent when `update` is set), 0 it is not,
     * or a failure. */
    virtual HRESULT CheckVersionAndUpdate(const uint8_t* image, uint32_t size, uint32_t* flag,
                                          BOOL update);
    virtual HRESULT ResetDevice();
    virtual HRESULT IgnoreButton(BOOL ignore, BOOL waitWake);

    /* Starts or stops the button-ignore timer; FALSE on bridges without it. */
    BOOL SetAutoIgnoreButton(BOOL on);
    HRESULT OTAFirmwareInit(const uint8_t* header, uint32_t length);
    HRESULT OTAFirmwareUpdate(const uint8_t* chunk, uint32_t length);
    HRESULT OTAFirmwareFinish(const uint8_t* trailer, uint32_t length);

protected:
    uint8_t m_request[REQUEST_BUFFER_SIZE];
    uint8_t m_response[RESPONSE_BUFFER_SIZE];
    uint8_t* m_bounce = nullptr; /* 4096 bytes, only below firmware version 3 */
    uint16_t m_fwVersion;
    uint32_t m_recordCount = 0;
    BOOL m_recording = FALSE;
    uint8_t m_recordAddr[RECORDER_CAPACITY];
    uint8_t m_recordValue[RECORDER_CAPACITY];
    BOOL m_bootScanSku;
    BOOL m_autoIgnoreSupported;
    uint32_t m_ignoreInterval = 0;
    uint64_t m_ignoreDeadline = 0;

    /* Plain transfers on the bulk pipe. A read must bring exactly the length
     * asked: a short reply would leave earlier bytes in the buffer to be
     * taken for this one. */
    HRESULT PlainWrite(const uint8_t* data, uint32_t length, uint32_t timeout_ms,
                       uint32_t* transferred);
    HRESULT PlainRead(uint8_t* buffer, uint32_t length, uint32_t timeout_ms, uint32_t* transferred);

private:
    void SetCommand(uint8_t command, uint8_t param1, uint8_t param2);
    bool ReplyIsGood() const;
    HRESULT CheckReply(std::string_view operation, HRESULT hr);
    /* The request (and data from byte 7) against a 7-byte reply, checked. */
    HRESULT ExchangeChecked(std::string_view operation, uint32_t request_length);
    /* The request alone, then `data` against a 7-byte reply, checked. */
    HRESULT SendThenExchange(std::string_view operation, const uint8_t* data, uint32_t length);
    HRESULT Store(HRESULT hr);
    void Record(uint8_t address, uint8_t value);
    void RecordBurst(uintptr_t address, const uint8_t* values, uint32_t count);
    void RepeatIgnoreButton();
    HRESULT FirmwareStep(std::string_view operation, uint8_t step, const uint8_t* data,
                         uint32_t length);
};

#endif
