/*
 * Drives a USB bridge over a bulk pipe through a caller-supplied transfer callback. Each operation
 * builds a command in the shared request buffer (magic prefix, command byte, two parameter bytes,
 * optional payload), writes it, reads a reply whose magic and status byte are checked, and returns
 * an HRESULT that is usually also kept as the last result. Public operations take the controller
 * mutex, fill the request with SetCommand, and go through ExchangeData or the ExchangeChecked and
 * SendThenExchange helpers down to PlainWrite and PlainRead. Register writes that the bridge
 * acknowledges are copied into a bounded recorder while recording is on. The firmware version
 * given at construction decides frame-read framing, boot-scan and auto-ignore support, and how a
 * missing reset reply is treated.
 */
#include "bridge/bridge_controller.h"

#include <cstdlib>
#include <cstring>

#include "bridge/bridge_protocol.h"
#include "enclave/enclave_interface.h"
#include "enclave/host_calls.h"
#include "enclave/trace.h"
#include "platform/secure_wipe.h"

// Shorthands that fix the trace flag to the device category; TRACE_ERROR_AS lets a shared helper
// log under the name of the operation that called it instead of its own.
#define TRACE_ERROR(...) TRACE_LINE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, __VA_ARGS__)
#define TRACE_ERROR_AS(name, ...) TRACE_LINE_AS(name, TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, __VA_ARGS__)
#define TRACE_INFO(...) TRACE_LINE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, __VA_ARGS__)

// Only stores the callback and handle; the null check on the callback is made by the derived
// constructor, which reports it through its result pointer.
CDeviceController::CDeviceController(transfer_callback transfer, uint64_t device_handle)
    : m_transfer(transfer), m_deviceHandle(device_handle) {}

// The mutex is destroyed here, so no operation may still be running or start once destruction
// begins.
CDeviceController::~CDeviceController() { sgx_thread_mutex_destroy(&m_mutex); }

// Three feature decisions come from the firmware version: m_bootScanSku compares the SKU bits,
// m_autoIgnoreSupported compares the version with its low four bits cleared, and the body decides
// whether a bounce buffer is needed. The outcome goes to *result, which must not be null. A null
// callback gives E_POINTER and returns before the magic is written. A failed bounce allocation
// sets E_OUTOFMEMORY in *result only, while m_lastHr stays S_OK.
CRealTekDeviceCtrlForYV982::CRealTekDeviceCtrlForYV982(uint16_t firmware_version,
                                                       transfer_callback transfer,
                                                       uint64_t device_handle, HRESULT* result)
    : CDeviceController(transfer, device_handle),
      m_fwVersion(firmware_version),
      m_bootScanSku((firmware_version & FIRMWARE_SKU_MASK) == FIRMWARE_BOOT_SCAN_SKU),
      m_autoIgnoreSupported((firmware_version & 0xFFF0) >= FIRMWARE_AUTO_IGNORE) {
    // Zeroing the request and reply buffers means any request byte that no command has set yet
    // goes out as zero, and the recorder starts empty.
    std::memset(m_request, 0, sizeof m_request);
    std::memset(m_response, 0, sizeof m_response);
    std::memset(m_recordAddr, 0, sizeof m_recordAddr);
    std::memset(m_recordValue, 0, sizeof m_recordValue);
    m_lastHr = transfer != nullptr ? S_OK : E_POINTER;
    *result = m_lastHr;
    if (FAILED(*result)) return;
    // The magic prefix is written once here. Later commands only change the command, parameter and
    // payload bytes, so every request sent afterwards still starts with it.
    std::memcpy(m_request, REQUEST_MAGIC, sizeof REQUEST_MAGIC);
    // Only firmware below the whole-block threshold gets the bounce buffer, which GetFrame uses to
    // absorb the padding of a partial last block; newer firmware never allocates it.
    if (m_fwVersion < FIRMWARE_WHOLE_BLOCK_FRAMES_BELOW) {
        m_bounce = static_cast<uint8_t*>(std::malloc(BOUNCE_BUFFER_SIZE));
        if (m_bounce == nullptr) *result = E_OUTOFMEMORY;
    }
}

CRealTekDeviceCtrlForYV982::~CRealTekDeviceCtrlForYV982() {
    /* The bounce buffer holds the last frame read through it. */
    free_wiped(m_bounce, BOUNCE_BUFFER_SIZE);
}

/* ---- Request, reply and recording ---------------------------------------- */

void CRealTekDeviceCtrlForYV982::SetCommand(uint8_t command, uint8_t param1, uint8_t param2) {
    // Only the three bytes after the magic change. Payload bytes beyond the header keep whatever
    // the previous request wrote there.
    m_request[REQUEST_COMMAND] = command;
    m_request[REQUEST_PARAM1] = param1;
    m_request[REQUEST_PARAM2] = param2;
}

// Checks m_response as the last exchange left it, so it is meaningful only right after an exchange
// that filled at least REPLY_SIZE bytes. Both the magic prefix and the OK status must match.
bool CRealTekDeviceCtrlForYV982::ReplyIsGood() const {
    return std::memcmp(m_response, REPLY_MAGIC, sizeof REPLY_MAGIC) == 0 &&
           m_response[REPLY_STATUS] == REPLY_STATUS_OK;
}

/* The outcome of a command with a 7-byte reply, traced under the name of the
 * operation that sent it. */
HRESULT CRealTekDeviceCtrlForYV982::CheckReply(std::string_view operation, HRESULT hr) {
    if (FAILED(hr)) {
        TRACE_ERROR_AS(operation, "%!FUNC! fail, hr = %!HRESULT!", hr);
        return hr;
    }
    // A transport success with a wrong magic or a bad status becomes E_UNEXPECTED, so callers see
    // a single code for any rejected reply.
    if (!ReplyIsGood()) {
        TRACE_ERROR_AS(operation, "%!FUNC! response[6] = %d", m_response[REPLY_STATUS]);
        return E_UNEXPECTED;
    }
    return S_OK;
}

// Sends the first request_length bytes of m_request and reads exactly REPLY_SIZE bytes into
// m_response with a timeout of 0. The caller must have filled m_request with SetCommand, and any
// payload, first.
HRESULT CRealTekDeviceCtrlForYV982::ExchangeChecked(std::string_view operation,
                                                    uint32_t request_length) {
    return CheckReply(operation, ExchangeData(m_request, request_length, m_response, REPLY_SIZE,
                                              0, nullptr));
}

// Used when the payload is the caller's buffer rather than part of m_request. The header goes out
// alone, then the caller's data is written and the reply read as one exchange. If the header write
// fails, the data is not sent and CheckReply traces the failure.
HRESULT CRealTekDeviceCtrlForYV982::SendThenExchange(std::string_view operation,
                                                     const uint8_t* data, uint32_t length) {
    HRESULT hr = SendData(m_request, REQUEST_HEADER_SIZE, 0, nullptr);
    if (SUCCEEDED(hr)) hr = ExchangeData(data, length, m_response, REPLY_SIZE, 0, nullptr);
    return CheckReply(operation, hr);
}

// Most operations return through this, so m_lastHr holds the latest result, including argument
// rejections made before any transfer.
HRESULT CRealTekDeviceCtrlForYV982::Store(HRESULT hr) {
    m_lastHr = hr;
    return hr;
}

// Appends one register write while recording is on. When the last slot fills, recording switches
// itself off, so later writes are dropped rather than overwriting. Example: with capacity N and
// count N-1, the write lands in slot N-1, count becomes N and m_recording turns FALSE.
void CRealTekDeviceCtrlForYV982::Record(uint8_t address, uint8_t value) {
    if (m_recording == FALSE || m_recordCount >= RECORDER_CAPACITY) return;
    m_recordAddr[m_recordCount] = address;
    m_recordValue[m_recordCount] = value;
    if (++m_recordCount >= RECORDER_CAPACITY) m_recording = FALSE;
}

/* A burst's addresses step up on bank 0 but down on bank 1, one byte wide. */
void CRealTekDeviceCtrlForYV982::RecordBurst(uintptr_t address, const uint8_t* values,
                                             uint32_t count) {
    // Addresses wrap in eight bits. On bank 1, a burst of 4 starting at 0x02 records 0x02, 0x01,
    // 0x00, 0xFF.
    const bool bank1 = (address & REGISTER_BANK1) != 0;
    const uint8_t first = static_cast<uint8_t>(address & 0xFF);
    for (uint32_t i = 0; i < count; ++i) {
        Record(static_cast<uint8_t>(bank1 ? first - i : first + i), values[i]);
    }
}

/* ---- Transfers -------------------------------------------------------------- */

HRESULT CRealTekDeviceCtrlForYV982::PlainWrite(const uint8_t* data, uint32_t length,
                                               uint32_t timeout_ms, uint32_t* transferred) {
    // TRUE marks the outbound direction. const is cast away only to match the callback's
    // signature, and transferred is passed straight through.
    return m_transfer(m_deviceHandle, const_cast<uint8_t*>(data), length, USB_PIPE_BULK, TRUE,
                      timeout_ms, transferred);
}

// A read that returns fewer bytes than requested is reported as E_FAIL, so callers may treat any
// success as a full buffer. The actual count is still reported when transferred is not null.
HRESULT CRealTekDeviceCtrlForYV982::PlainRead(uint8_t* buffer, uint32_t length, uint32_t timeout_ms,
                                              uint32_t* transferred) {
    uint32_t count = 0;
    HRESULT hr = m_transfer(m_deviceHandle, buffer, length, USB_PIPE_BULK, FALSE, timeout_ms, &count);
    if (SUCCEEDED(hr) && count != length) hr = E_FAIL;
    if (transferred != nullptr) *transferred = count;
    return hr;
}

HRESULT CRealTekDeviceCtrlForYV982::SendData(const uint8_t* data, uint32_t length,
                                             uint32_t timeout_ms, uint32_t* transferred) {
    return PlainWrite(data, length, timeout_ms, transferred);
}

HRESULT CRealTekDeviceCtrlForYV982::ReceiveData(uint8_t* buffer, uint32_t length,
                                                uint32_t timeout_ms, uint32_t* transferred) {
    return PlainRead(buffer, length, timeout_ms, transferred);
}

// Write, then read, with the same timeout; a failed write skips the read. The same transferred
// pointer first receives the write count and is then overwritten by the read count, so after
// success it holds the reply length.
HRESULT CRealTekDeviceCtrlForYV982::ExchangeData(const uint8_t* request, uint32_t request_length,
                                                 uint8_t* reply, uint32_t reply_length,
                                                 uint32_t timeout_ms, uint32_t* transferred) {
    HRESULT hr = PlainWrite(request, request_length, timeout_ms, transferred);
    if (FAILED(hr)) {
        TRACE_ERROR("%!FUNC! fail when send request = %!HRESULT!", hr);
        return hr;
    }
    hr = PlainRead(reply, reply_length, timeout_ms, transferred);
    if (FAILED(hr)) {
        TRACE_ERROR("%!FUNC! fail when recieve response = %!HRESULT!", hr);
        return hr;
    }
    return S_OK;
}

/* ---- Registers ----------------------------------------------------------------- */

HRESULT CRealTekDeviceCtrlForYV982::ReadRegister(uint8_t address, uint8_t* value) {
    HRESULT hr;
    {
        // The lock covers building the request, the exchange and the reply check, because all
        // three use the shared m_request and m_response buffers.
        ControllerLock lock(&m_mutex);
        /* Byte 6 keeps what the previous request left there: the bridge does
         * not read it. */
        m_request[REQUEST_COMMAND] = CMD_READ_REGISTER;
        m_request[REQUEST_PARAM1] = address;
        hr = ExchangeData(m_request, REQUEST_HEADER_SIZE, m_response, REPLY_SIZE, 0, nullptr);
        if (FAILED(hr)) {
            TRACE_ERROR("%!FUNC! Read register 0x%02X fail, hr = %!HRESULT!", address, hr);
        } else if (!ReplyIsGood()) {
            TRACE_ERROR("%!FUNC! response[6] = %d", m_response[REPLY_STATUS]);
            hr = E_UNEXPECTED;
        } else {
            *value = m_response[REPLY_BYTE5];
        }
    }
    return Store(hr);
}

HRESULT CRealTekDeviceCtrlForYV982::WriteRegister(uint8_t address, uint8_t value) {
    HRESULT hr;
    {
        ControllerLock lock(&m_mutex);
        SetCommand(CMD_WRITE_REGISTER, address, value);
        hr = ExchangeData(m_request, REQUEST_HEADER_SIZE, m_response, REPLY_SIZE, 0, nullptr);
        if (FAILED(hr)) {
            TRACE_ERROR("%!FUNC! Write register 0x%02X fail, hr = %!HRESULT!", address, hr);
        } else if (!ReplyIsGood()) {
            TRACE_ERROR("%!FUNC! response[6] = %d", m_response[REPLY_STATUS]);
            hr = E_UNEXPECTED;
        } else {
            // Only a write the bridge acknowledged is recorded.
            Record(address, value);
        }
    }
    return Store(hr);
}

HRESULT CRealTekDeviceCtrlForYV982::ReadRegisters(uintptr_t address, uint8_t* values, uint32_t count) {
    HRESULT hr = S_OK;
    {
        ControllerLock lock(&m_mutex);
        // address is read two ways. Below REGISTER_LIST_THRESHOLD it is a register number plus
        // bank bit, read as one burst. At or above it, it is a pointer to count one-byte register
        // numbers, each read with its own request.
        if (address < REGISTER_LIST_THRESHOLD) {
            // count must fit the one-byte parameter. The early return still goes through Store,
            // and the lock's destructor releases the mutex.
            if (count > MAX_BURST_COUNT) return Store(E_INVALIDARG);
            const uint8_t first = static_cast<uint8_t>(address & 0xFF);
            SetCommand((address & REGISTER_BANK1) != 0 ? CMD_READ_REGISTERS_BANK1
                                                       : CMD_READ_REGISTERS_BANK0,
                       first, static_cast<uint8_t>(count));
            // A burst reply is the usual header followed by count values, so REPLY_SIZE + count
            // bytes are read into m_response and the values are copied from REPLY_VALUES.
            hr = ExchangeData(m_request, REQUEST_HEADER_SIZE, m_response, REPLY_SIZE + count, 0,
                              nullptr);
            if (FAILED(hr)) {
                TRACE_ERROR("%!FUNC! Read registers ( 0x%02X to 0x%02X ) fail, hr = %!HRESULT!",
                            first, first + count, hr);
            } else if (!ReplyIsGood()) {
                TRACE_ERROR("%!FUNC! response[6] = %d", m_response[REPLY_STATUS]);
                hr = E_UNEXPECTED;
            } else {
                std::memcpy(values, m_response + REPLY_VALUES, count);
            }
        } else {
            // The loop stops at the first failure, so values[0..i-1] are filled and the rest are
            // left untouched. A count of 0 sends nothing and returns S_OK.
            const auto* list = reinterpret_cast<const uint8_t*>(address);
            for (uint32_t i = 0; i < count; ++i) {
                m_request[REQUEST_COMMAND] = CMD_READ_REGISTER;
                m_request[REQUEST_PARAM1] = list[i];
                hr = ExchangeData(m_request, REQUEST_HEADER_SIZE, m_response, REPLY_SIZE, 0, nullptr);
                if (FAILED(hr)) {
                    TRACE_ERROR("%!FUNC! Read register 0x%02X fail, hr = %!HRESULT!", list[i], hr);
                    break;
                }
                if (!ReplyIsGood()) {
                    TRACE_ERROR("%!FUNC! response[6] = %d", m_response[REPLY_STATUS]);
                    hr = E_UNEXPECTED;
                    break;
                }
                values[i] = m_response[REPLY_BYTE5];
            }
        }
    }
    // Any success code is reported as S_OK.
    return Store(FAILED(hr) ? hr : S_OK);
}

HRESULT CRealTekDeviceCtrlForYV982::WriteRegisters(uintptr_t address, const uint8_t* values,
                                                   uint32_t count) {
    HRESULT hr = S_OK;
    {
        ControllerLock lock(&m_mutex);
        if (address < REGISTER_LIST_THRESHOLD) {
            if (count > MAX_BURST_COUNT) return Store(E_INVALIDARG);
            const uint8_t first = static_cast<uint8_t>(address & 0xFF);
            SetCommand((address & REGISTER_BANK1) != 0 ? CMD_WRITE_REGISTERS_BANK1
                                                       : CMD_WRITE_REGISTERS_BANK0,
                       first, static_cast<uint8_t>(count));
            // The values follow the header in the same write, so the request length is the header
            // plus count bytes.
            std::memcpy(m_request + REQUEST_DATA, values, count);
            hr = ExchangeData(m_request, REQUEST_HEADER_SIZE + count, m_response, REPLY_SIZE, 0,
                              nullptr);
            if (FAILED(hr)) {
                TRACE_ERROR("%!FUNC! Write registers( 0x%02X to 0x%02X ) fail, hr = %!HRESULT!",
                            first, first + count, hr);
            } else if (!ReplyIsGood()) {
                TRACE_ERROR("%!FUNC! response[6] = %d", m_response[REPLY_STATUS]);
                hr = E_UNEXPECTED;
            } else {
                // Recording follows the bank-dependent address order described above RecordBurst.
                RecordBurst(address, values, count);
            }
        } else {
            const auto* list = reinterpret_cast<const uint8_t*>(address);
            for (uint32_t i = 0; i < count; ++i) {
                // Unlike the list path in ReadRegisters, this uses SetCommand, so the third byte
                // carries the value. Each register is recorded only after its own acknowledgement,
                // so a failure midway leaves the earlier writes applied and recorded.
                SetCommand(CMD_WRITE_REGISTER, list[i], values[i]);
                hr = ExchangeData(m_request, REQUEST_HEADER_SIZE, m_response, REPLY_SIZE, 0, nullptr);
                if (FAILED(hr)) {
                    TRACE_ERROR("%!FUNC! Write register 0x%02X fail, hr = %!HRESULT!", list[i], hr);
                    break;
                }
                if (!ReplyIsGood()) {
                    TRACE_ERROR("%!FUNC! response[6] = %d", m_response[REPLY_STATUS]);
                    hr = E_UNEXPECTED;
                    break;
                }
                Record(list[i], values[i]);
            }
        }
    }
    return Store(FAILED(hr) ? hr : S_OK);
}

// Read-modify-write: bits set in mask take value's bits, and the rest keep the register's.
// Example: old 0xA5, value 0x0F, mask 0x3C gives (0xA5 & 0xC3) | (0x0F & 0x3C) = 0x81 | 0x0C =
// 0x8D.
HRESULT CRealTekDeviceCtrlForYV982::WriteRegisterMask(uint8_t address, uint8_t value, uint8_t mask) {
    HRESULT hr;
    {
        // The outer lock spans both calls, which take the same mutex again, so no other operation
        // can change the register between the read and the write. This relies on the lock being
        // re-entrant for the thread that holds it.
        ControllerLock lock(&m_mutex);
        uint8_t old = 0;
        hr = ReadRegister(address, &old);
        if (SUCCEEDED(hr)) {
            hr = WriteRegister(address, static_cast<uint8_t>((old & ~mask) | (value & mask)));
            if (SUCCEEDED(hr)) hr = S_OK;
        }
    }
    return Store(hr);
}

/* ---- Frames, GPIO, interrupt, VDM ------------------------------------------------ */

/* While the button-ignore timer runs, repeat the ignore command once its
 * interval has passed; a refused repeat leaves the deadline, so the next read
 * tries again. Called with the lock held. */
void CRealTekDeviceCtrlForYV982::RepeatIgnoreButton() {
    // A nonzero interval means auto-ignore is on. A deadline of 0 (no success yet) always counts
    // as passed.
    if (m_ignoreInterval != 0 && get_tick_count_ms() >= m_ignoreDeadline) {
        (void)IgnoreButton(TRUE, FALSE);
    }
}

HRESULT CRealTekDeviceCtrlForYV982::GetFrame(uint8_t* buffer, uint32_t length) {
    HRESULT hr;
    {
        ControllerLock lock(&m_mutex);
        /* The length travels in the parameters; an old bridge sends whole
         * 512-byte blocks, which must fit the bounce buffer. A read of
         * nothing cannot be sent either: inside the channel it would count
         * as a failed read and reset the bridge. */
        const bool blocks = m_fwVersion < FIRMWARE_WHOLE_BLOCK_FRAMES_BELOW;
        if (length == 0 || length > (blocks ? BOUNCE_BUFFER_SIZE : MAX_PARAMETER_LENGTH)) {
            return Store(E_INVALIDARG);
        }
        // Runs before the read, so an expired ignore interval is renewed on each frame poll.
        RepeatIgnoreButton();
        if (!blocks) {
            // The length is split big-endian over the two parameter bytes: 700 sends 0x02 then
            // 0xBC.
            SetCommand(CMD_GET_FRAME, static_cast<uint8_t>(length >> 8),
                       static_cast<uint8_t>(length & 0xFF));
            hr = ExchangeData(m_request, REQUEST_HEADER_SIZE, buffer, length, 0, nullptr);
        } else {
            /* A partial last block goes through the bounce buffer. */
            const uint32_t rounded = (length + FRAME_BLOCK_SIZE - 1) / FRAME_BLOCK_SIZE * FRAME_BLOCK_SIZE;
            // Example with 512-byte blocks: a 700-byte request rounds to 1024 and reads into the
            // bounce buffer, then 700 bytes are copied out; a 1024-byte request reads straight
            // into buffer.
            uint8_t* target = rounded > length ? m_bounce : buffer;
            // The first parameter is zero and the second carries the block count, here 2 for 1024
            // bytes.
            SetCommand(CMD_GET_FRAME, 0, static_cast<uint8_t>(rounded / FRAME_BLOCK_SIZE));
            hr = ExchangeData(m_request, REQUEST_HEADER_SIZE, target, rounded, 0, nullptr);
            if (SUCCEEDED(hr) && target == m_bounce) std::memcpy(buffer, m_bounce, length);
        }
        if (FAILED(hr)) {
            TRACE_ERROR("%!FUNC! GetFrame( %u bytes ) fail, hr = %!HRESULT!", length, hr);
        } else {
            hr = S_OK;
        }
    }
    return Store(hr);
}

HRESULT CRealTekDeviceCtrlForYV982::GetGPIO(uint8_t* value) {
    HRESULT hr;
    {
        ControllerLock lock(&m_mutex);
        SetCommand(CMD_GET_GPIO, 0, 0);
        hr = ExchangeChecked(TRACE_FUNCTION_NAME(), REQUEST_HEADER_SIZE);
        // The value is written only on success; on failure *value is left unchanged.
        if (SUCCEEDED(hr)) *value = m_response[REPLY_BYTE5];
    }
    return Store(hr);
}

HRESULT CRealTekDeviceCtrlForYV982::SetGPIO(uint8_t value) {
    HRESULT hr;
    {
        ControllerLock lock(&m_mutex);
        SetCommand(CMD_SET_GPIO, 0, value);
        hr = ExchangeChecked(TRACE_FUNCTION_NAME(), REQUEST_HEADER_SIZE);
    }
    return Store(hr);
}

HRESULT CRealTekDeviceCtrlForYV982::ReadInterrupt(uint32_t* pending) {
    HRESULT hr;
    {
        ControllerLock lock(&m_mutex);
        RepeatIgnoreButton();
        SetCommand(CMD_READ_INTERRUPT, 0, 0);
        hr = ExchangeChecked(TRACE_FUNCTION_NAME(), REQUEST_HEADER_SIZE);
        // Any nonzero interrupt byte is reported as 1, so the caller learns only whether something
        // is pending.
        if (SUCCEEDED(hr)) *pending = m_response[REPLY_BYTE5] != 0 ? 1 : 0;
    }
    return Store(hr);
}

/* Pulses GPIO bit 4 low, then high. */
HRESULT CRealTekDeviceCtrlForYV982::ResetSensor() {
    // Only the GPIO read can fail this call. The results of the two writes are discarded, though
    // each still updates m_lastHr through Store.
    uint8_t value = 0;
    const HRESULT hr = GetGPIO(&value);
    if (FAILED(hr)) return hr;
    (void)SetGPIO(static_cast<uint8_t>(value & 0xEF));
    (void)SetGPIO(static_cast<uint8_t>(value | 0x10));
    return S_OK;
}

HRESULT CRealTekDeviceCtrlForYV982::ReadVDMCmd(uint8_t* buffer, uint32_t length) {
    HRESULT hr;
    {
        ControllerLock lock(&m_mutex);
        /* A read of nothing would be a failed read inside the channel. */
        if (length == 0 || length > MAX_PARAMETER_LENGTH) return Store(E_INVALIDARG);
        SetCommand(CMD_READ_VDM, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF));
        hr = ExchangeData(m_request, REQUEST_HEADER_SIZE, buffer, length, 0, nullptr);
        if (FAILED(hr)) TRACE_ERROR("%!FUNC! fail, hr = %!HRESULT!", hr);
        else hr = S_OK;
    }
    return Store(hr);
}

HRESULT CRealTekDeviceCtrlForYV982::WriteVDMCmd(const uint8_t* data, uint32_t length) {
    HRESULT hr;
    {
        ControllerLock lock(&m_mutex);
        // A zero length is accepted here, unlike ReadVDMCmd: the header is sent, then an empty
        // payload write precedes the reply read.
        if (length > MAX_PARAMETER_LENGTH) return Store(E_INVALIDARG);
        SetCommand(CMD_WRITE_VDM, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF));
        hr = SendThenExchange(TRACE_FUNCTION_NAME(), data, length);
    }
    return Store(hr);
}

/* ---- Boot-scan data, reset, button ----------------------------------------------- */

HRESULT CRealTekDeviceCtrlForYV982::GetBootScan(uint8_t* buffer, uint32_t* size) {
    // The SKU check runs before taking the lock and reports E_NOTIMPL without any transfer.
    if (m_bootScanSku == FALSE) return Store(E_NOTIMPL);
    HRESULT hr;
    {
        ControllerLock lock(&m_mutex);
        SetCommand(CMD_GET_BOOT_SCAN, 0, 0);
        hr = ExchangeChecked(TRACE_FUNCTION_NAME(), REQUEST_HEADER_SIZE);
        if (SUCCEEDED(hr)) {
            // The data length comes big-endian in two reply bytes: 0x01 then 0x20 gives 288. The
            // data then arrives in a separate read.
            const uint32_t length = uint32_t{m_response[REPLY_BYTE4]} << 8 | m_response[REPLY_BYTE5];
            // On entry *size is the buffer capacity. S_FALSE with *size 0 signals that there is no
            // data.
            if (length == 0) {
                *size = 0;
                hr = S_FALSE;
            } else if (length <= *size) {
                hr = ReceiveData(buffer, length, 0, nullptr);
                if (SUCCEEDED(hr)) {
                    *size = length;
                    hr = S_OK;
                }
            } else {
                /* Read all of it so that the stream stays in step; keep what
                 * fits. */
                auto* whole = static_cast<uint8_t*>(std::malloc(length));
                if (whole == nullptr) {
                    hr = E_OUTOFMEMORY;
                } else {
                    hr = ReceiveData(whole, length, 0, nullptr);
                    if (SUCCEEDED(hr)) {
                        // Only *size bytes reach the caller. *size keeps the capacity rather than
                        // the full length, and the call still returns S_OK.
                        std::memcpy(buffer, whole, *size);
                        hr = S_OK;
                    }
                    free_wiped(whole, length); /* boot-scan frames */
                }
            }
            // Allocation failure is not traced; transfer failures are.
            if (FAILED(hr) && hr != E_OUTOFMEMORY) TRACE_ERROR("%!FUNC! fail, hr = %!HRESULT!", hr);
        }
    }
    return Store(hr);
}

HRESULT CRealTekDeviceCtrlForYV982::ResetDevice() {
    TRACE_INFO("%!FUNC!");
    HRESULT hr;
    {
        ControllerLock lock(&m_mutex);
        SetCommand(CMD_RESET_DEVICE, 0, 0);
        hr = SendData(m_request, REQUEST_HEADER_SIZE, 0, nullptr);
        if (FAILED(hr)) {
            TRACE_ERROR("%!FUNC! fail, hr = %!HRESULT!", hr);
        } else {
            // The reply read gets its own timeout, while other exchanges pass 0.
            hr = ReceiveData(m_response, REPLY_SIZE, RESET_REPLY_TIMEOUT_MS, nullptr);
            if (FAILED(hr)) {
                TRACE_ERROR("%!FUNC! response fail, hr = %!HRESULT!", hr);
                /* Newer bridges may reset before they answer. */
                if ((m_fwVersion & 0xFF00) >= FIRMWARE_RESET_WITHOUT_REPLY) hr = S_OK;
            } else if (std::memcmp(m_response, REPLY_MAGIC, sizeof REPLY_MAGIC) != 0) {
                TRACE_ERROR("%!FUNC! wrong signature");
                hr = E_UNEXPECTED;
            } else if (m_response[REPLY_STATUS] != REPLY_STATUS_OK) {
                TRACE_ERROR("%!FUNC! response[6] = %d", m_response[REPLY_STATUS]);
                // A bad status means the bridge refused the reset and is reported as E_NOTIMPL,
                // not E_UNEXPECTED. The version check for a missing reply looks only at the high
                // byte.
                hr = E_NOTIMPL;
            } else {
                hr = S_OK;
            }
        }
    }
    return Store(hr);
}

// waitWake goes in the first parameter and ignore in the second, each as 0 or 1. A success while
// auto-ignore is on moves the deadline one interval ahead, which is what RepeatIgnoreButton tests.
HRESULT CRealTekDeviceCtrlForYV982::IgnoreButton(BOOL ignore, BOOL waitWake) {
    TRACE_INFO("%!FUNC! Ignore = %d WaitWake = %d", ignore, waitWake);
    HRESULT hr;
    {
        ControllerLock lock(&m_mutex);
        SetCommand(CMD_IGNORE_BUTTON, waitWake != 0 ? 1 : 0, ignore != 0 ? 1 : 0);
        hr = ExchangeChecked(TRACE_FUNCTION_NAME(), REQUEST_HEADER_SIZE);
        if (SUCCEEDED(hr) && m_ignoreInterval != 0) {
            m_ignoreDeadline = get_tick_count_ms() + m_ignoreInterval;
        }
    }
    return Store(hr);
}

// A deadline of 0 means no timer is running. Turning on sends an ignore only from that idle state
// and otherwise just resets the interval. If that first ignore fails, the deadline stays 0, so the
// next frame or interrupt read retries it. Turning off sends an un-ignore only if a timer was
// running, then clears both fields. The return value only reports firmware support, not command
// success.
BOOL CRealTekDeviceCtrlForYV982::SetAutoIgnoreButton(BOOL on) {
    if (m_autoIgnoreSupported == FALSE) return FALSE;
    ControllerLock lock(&m_mutex);
    if (on != FALSE) {
        const bool idle = m_ignoreDeadline == 0;
        m_ignoreInterval = IGNORE_BUTTON_INTERVAL_MS;
        if (idle) (void)IgnoreButton(TRUE, FALSE);
    } else {
        if (m_ignoreDeadline != 0) (void)IgnoreButton(FALSE, FALSE);
        m_ignoreInterval = 0;
        m_ignoreDeadline = 0;
    }
    return TRUE;
}

/* ---- Firmware-update steps ----------------------------------------------------------- */

HRESULT CRealTekDeviceCtrlForYV982::FirmwareStep(std::string_view operation, uint8_t step,
                                                 const uint8_t* data, uint32_t length) {
    HRESULT hr;
    {
        ControllerLock lock(&m_mutex);
        if (length > MAX_BURST_COUNT) return Store(E_INVALIDARG); /* parameter 2 is one byte */
        SetCommand(CMD_FIRMWARE_UPDATE, step, static_cast<uint8_t>(length));
        std::memcpy(m_request + REQUEST_DATA, data, length);
        hr = ExchangeChecked(operation, REQUEST_HEADER_SIZE + length);
    }
    return Store(hr);
}

HRESULT CRealTekDeviceCtrlForYV982::OTAFirmwareInit(const uint8_t* header, uint32_t length) {
    return FirmwareStep(TRACE_FUNCTION_NAME(), OTA_STEP_HEADER, header, length);
}

HRESULT CRealTekDeviceCtrlForYV982::OTAFirmwareFinish(const uint8_t* trailer, uint32_t length) {
    return FirmwareStep(TRACE_FUNCTION_NAME(), OTA_STEP_TRAILER, trailer, length);
}

// Chunks must be exactly OTA_CHUNK_SIZE. The second parameter carries the fixed OTA_CHUNK_PAGES
// instead of a length, and the chunk goes out as its own write after the header through
// SendThenExchange.
HRESULT CRealTekDeviceCtrlForYV982::OTAFirmwareUpdate(const uint8_t* chunk, uint32_t length) {
    HRESULT hr;
    {
        ControllerLock lock(&m_mutex);
        if (length != OTA_CHUNK_SIZE) {
            TRACE_ERROR("%!FUNC! overflow Count(%d)", length);
            return Store(E_INVALIDARG);
        }
        SetCommand(CMD_FIRMWARE_UPDATE, OTA_STEP_CHUNK, OTA_CHUNK_PAGES);
        hr = SendThenExchange(TRACE_FUNCTION_NAME(), chunk, length);
    }
    return Store(hr);
}
