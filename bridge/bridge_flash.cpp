/*
 * The bridge's flash as the enclave uses it: raw page reads and writes, the
 * update-marker page, the boot-scan record, and the check and transfer of a
 * bridge firmware image.
 */
#include <cstdlib>
#include <cstring>

#include "bridge/bridge_controller.h"
#include "bridge/bridge_protocol.h"
#include "bridge/crc16.h"
#include "enclave/trace.h"
#include "platform/secure_wipe.h"

#define TRACE_ERROR(...) TRACE_LINE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, __VA_ARGS__)
#define TRACE_INFO(...) TRACE_LINE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, __VA_ARGS__)

namespace {

// Stores low byte first: 3990 (0x0F96) becomes 0x96 then 0x0F, the byte order every number in the
// boot-scan record uses; get_u16 below reads it back the same way.
void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

/* The four version characters read as one hexadecimal number, the way strtol
 * reads base 16; all four characters must be used. A sign would make a
 * negative number, which is no version. */
bool read_image_version(const uint8_t* image, uint16_t* version) {
    char digits[5];
    for (int i = 0; i < 4; ++i) digits[i] = static_cast<char>(image[OtaImage::kOffsetVersion[i]]);
    digits[4] = '\0';
    char* end = nullptr;
    // With base 16, strtol stops at the first character that is not a hex digit, so "15G0" ends
    // after two characters and fails the check below, while "1561" gives 0x1561.
    const long value = std::strtol(digits, &end, 16);
    if (end != digits + 4 || value < 0) return false;
    *version = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

HRESULT CRealTekDeviceCtrlForYV982::ReadFlash(uint8_t start, uint8_t count, uint8_t* buffer) {
    HRESULT hr;
    {
        ControllerLock lock(&m_mutex);
        // Start is widened to 32 bits so the sum cannot wrap in 8 bits: start 250 with count 10
        // gives 260, which is beyond the 256 pages and is refused.
        if (uint32_t{start} + count > FLASH_PAGE_COUNT) {
            TRACE_ERROR("%!FUNC! overflow Start(%d) Count(%d)", start, count);
            return Store(E_INVALIDARG);
        }
        /* No page is nothing to read, which inside the channel would count
         * as a failed read and reset the bridge. */
        if (count == 0) return Store(E_INVALIDARG);
        SetCommand(CMD_READ_FLASH, start, count);
        // Exactly count pages are expected back, count × 256 bytes, at most 65280; ExchangeData is
        // virtual, so the version of the derived controller is the one that runs.
        hr = ExchangeData(m_request, REQUEST_HEADER_SIZE, buffer, uint32_t{count} * FLASH_PAGE_SIZE,
                          0, nullptr);
        if (FAILED(hr)) TRACE_ERROR("%!FUNC! fail, hr = %!HRESULT!", hr);
        else hr = S_OK;
    }
    return Store(hr);
}

HRESULT CRealTekDeviceCtrlForYV982::WriteFlash(uint8_t start, uint8_t count, const uint8_t* data) {
    HRESULT hr;
    {
        ControllerLock lock(&m_mutex);
        if (uint32_t{start} + count > FLASH_PAGE_COUNT) {
            TRACE_ERROR("%!FUNC! overflow Start(%d) Count(%d)", start, count);
            return Store(E_OUTOFMEMORY);
        }
        SetCommand(CMD_WRITE_FLASH, start, count);
        // The 7-byte request goes out alone, then the pages and the 7-byte reply are exchanged and
        // checked; WriteFlash has the same wrap-free range check as ReadFlash.
        hr = SendThenExchange(TRACE_FUNCTION_NAME(), data, uint32_t{count} * FLASH_PAGE_SIZE);
    }
    return Store(hr);
}

// Returns 1 when any of the marker page's first 12 bytes differs from 0xFF, 0 when all twelve are
// 0xFF, and the read's own failure code otherwise.
HRESULT CRealTekDeviceCtrlForYV982::CheckLastUpdate() {
    uint8_t page[FLASH_PAGE_SIZE];
    const HRESULT hr = ReadFlash(FLASH_UPDATE_MARKER_PAGE, 1, page);
    if (FAILED(hr)) {
        TRACE_ERROR("%!FUNC! ReadFlash() fail");
        return hr;
    }
    for (uint32_t i = 0; i < FLASH_UPDATE_MARKER_SIZE; ++i) {
        if (page[i] != 0xFF) return 1;
    }
    return 0;
}

HRESULT CRealTekDeviceCtrlForYV982::SetBootScanRecord(const uint8_t* identifier,
                                                      const uint8_t* addresses,
                                                      const uint8_t* values, uint32_t count,
                                                      const uint8_t* image) {
    if (m_bootScanSku == FALSE) return Store(E_NOTIMPL);
    /* The count is one byte: the recorder's further pairs are left out, and
     * the length counts only the pairs kept. */
    if (count > BootScanRecord::kMaxPairs) count = BootScanRecord::kMaxPairs;
    // For example, 3 pairs with an image give L = 21 + 6 + 3990 = 4017 bytes after the head; the
    // next line then gives (4017 + 280) / 256 = 16 pages, 4096 bytes, which holds the 4021 bytes
    // of head and body.
    const uint32_t length = BootScanRecord::kFixedLength + 2 * count + (image != nullptr ? BootScanRecord::kFrameSize : 0);
    const uint32_t size = (length + BootScanRecord::kPageSlack) / FLASH_PAGE_SIZE * FLASH_PAGE_SIZE;
    // calloc zeroes the buffer, which supplies the zero padding up to the page end and a zero
    // identifier when none is passed in.
    auto* record = static_cast<uint8_t*>(std::calloc(size, 1));
    if (record == nullptr) return E_OUTOFMEMORY;

    if (identifier != nullptr) {
        std::memcpy(record + BootScanRecord::kOffsetIdentifier, identifier, BootScanRecord::kIdentifierSize);
    }
    put_u16(record + BootScanRecord::kOffsetFrameSize, BootScanRecord::kFrameSize);
    put_u16(record + BootScanRecord::kOffsetImageSize, image != nullptr ? BootScanRecord::kFrameSize : 0);
    record[BootScanRecord::kOffsetCount] = static_cast<uint8_t>(count);
    for (uint32_t i = 0; i < count; ++i) {
        record[BootScanRecord::kOffsetPairs + 2 * i] = addresses[i];
        record[BootScanRecord::kOffsetPairs + 2 * i + 1] = values[i];
    }
    if (image != nullptr) {
        std::memcpy(record + BootScanRecord::kOffsetPairs + 2 * count, image, BootScanRecord::kFrameSize);
    }
    // The sum covers only the L bytes after the 4-byte head; storing its negation makes the body
    // plus the checksum add to 0 modulo 256.
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) {
        sum = static_cast<uint8_t>(sum + record[BootScanRecord::kHeadSize + i]);
    }
    record[BootScanRecord::kOffsetKind] = BootScanRecord::kKind;
    record[BootScanRecord::kOffsetChecksum] = static_cast<uint8_t>(0u - sum);
    put_u16(record + BootScanRecord::kOffsetLength, static_cast<uint16_t>(length));

    // At most 18 pages (255 pairs with an image), so the count fits in a byte and page 0xE0 plus
    // 18 stays inside the 256 pages.
    const HRESULT hr = WriteFlash(FLASH_BOOT_SCAN_PAGE, static_cast<uint8_t>(size / FLASH_PAGE_SIZE), record);
    /* The record holds the calibration background. */
    free_wiped(record, size);
    return hr;
}

HRESULT CRealTekDeviceCtrlForYV982::CheckBootScanRecord(const uint8_t* identifier) {
    if (m_bootScanSku == FALSE) return Store(E_NOTIMPL);
    uint8_t page[FLASH_PAGE_SIZE];
    const HRESULT hr = ReadFlash(FLASH_BOOT_SCAN_PAGE, 1, page);
    if (FAILED(hr)) return hr;
    // Only the first page is read, which is enough for the identifier and both sizes; a record
    // written without an image stores image size 0 and so never matches, and identifier must point
    // to 16 bytes.
    if (get_u16(page + BootScanRecord::kOffsetFrameSize) == BootScanRecord::kFrameSize &&
        get_u16(page + BootScanRecord::kOffsetImageSize) == BootScanRecord::kFrameSize &&
        std::memcmp(page + BootScanRecord::kOffsetIdentifier, identifier, BootScanRecord::kIdentifierSize) == 0) {
        return S_OK;
    }
    return E_FAIL;
}

HRESULT CRealTekDeviceCtrlForYV982::CheckVersionAndUpdate(const uint8_t* image, uint32_t size,
                                                          uint32_t* flag, BOOL update) {
    if (flag != nullptr) *flag = (m_fwVersion & 0xFF00) >= FIRMWARE_RESET_WITHOUT_REPLY ? 1 : 0;
    HRESULT hr;
    {
        /* Held throughout: no other command reaches the bridge while an image
         * is examined and sent. */
        ControllerLock lock(&m_mutex);
        // The lambda lets every early return still pass through Store below; CheckLastUpdate
        // reaches ReadFlash, which locks the same mutex again, and this works because the mutex is
        // recursive.
        hr = [&]() -> HRESULT {
            // A failed marker read returns a negative HRESULT rather than 1, so the checks go on.
            if (CheckLastUpdate() == 1) {
                TRACE_ERROR("%!FUNC! last update fail");
                return E_UNEXPECTED;
            }
            if (image == nullptr || size < OtaImage::kOverhead) {
                TRACE_ERROR("%!FUNC! invalid size %d", size);
                return E_UNEXPECTED;
            }
            // This is a 24-bit big-endian value: bytes 01 00 00 give 65536, which is 16 chunks, so
            // the image must then be 65536 + 46 = 65582 bytes.
            const uint32_t payload = uint32_t{image[OtaImage::kOffsetLength]} << 16 |
                                     uint32_t{image[OtaImage::kOffsetLength + 1]} << 8 |
                                     image[OtaImage::kOffsetLength + 2];
            if (size != payload + OtaImage::kOverhead || payload % OTA_CHUNK_SIZE != 0) {
                TRACE_ERROR("%!FUNC! invalid size %d", size);
                return E_UNEXPECTED;
            }
            uint16_t version = 0;
            if (!read_image_version(image, &version)) {
                TRACE_ERROR("%!FUNC! invalid image version");
                return E_UNEXPECTED;
            }
            if ((m_fwVersion & FIRMWARE_SKU_MASK) != (version & FIRMWARE_SKU_MASK)) {
                TRACE_INFO("%!FUNC! OTA different SKU %X", version & FIRMWARE_SKU_MASK);
                if (flag != nullptr) *flag = 0;
                return E_UNEXPECTED;
            }
            // Versions are compared with their low four bits cleared: a bridge at 0x1561 and an
            // image at 0x1568 both become 0x1560, so nothing is sent and 0 is returned.
            if ((m_fwVersion & 0xFFF0) >= (version & 0xFFF0)) {
                TRACE_INFO("%!FUNC! the same version 0x%04X", version);
                return 0;
            }
            const uint8_t* body = image + OTA_HEADER_SIZE;
            // The CRC is stored big-endian and covers the payload alone, from byte 14 on; the
            // header and trailer are outside it.
            const uint16_t crc = static_cast<uint16_t>(image[OtaImage::kOffsetCrc] << 8 | image[OtaImage::kOffsetCrc + 1]);
            if (crc16_kermit(body, payload) != crc) {
                TRACE_ERROR("%!FUNC! crc32 check fail");
                return E_UNEXPECTED;
            }
            // With update FALSE, the result 1 only reports that a well-formed, newer image of the
            // same SKU was given.
            if (update == FALSE) return 1;
            HRESULT step = OTAFirmwareInit(image, OTA_HEADER_SIZE);
            if (FAILED(step)) return step;
            // The payload is a whole number of chunks, so each step sends exactly 4096 bytes, and
            // the trailer that follows is always the last 32.
            for (uint32_t at = 0; at < payload; at += OTA_CHUNK_SIZE) {
                step = OTAFirmwareUpdate(body + at, OTA_CHUNK_SIZE);
                if (FAILED(step)) return step;
            }
            step = OTAFirmwareFinish(body + payload, size - OTA_HEADER_SIZE - payload);
            if (FAILED(step)) return step;
            return 1;
        }();
    }
    return Store(hr);
}
