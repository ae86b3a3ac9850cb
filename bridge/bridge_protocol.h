/*
 * The bridge's command protocol: a 7-byte request ("KARO", command byte, two
 * parameters, then any data carried in the same transfer), answered by a
 * 7-byte reply ("ORAK", two value bytes, status) or by raw data; and the two
 * 8-byte control packets. Shared by the controller and the simulated bridge
 * firmware.
 */
#ifndef YV_BRIDGE_BRIDGE_PROTOCOL_H
#define YV_BRIDGE_BRIDGE_PROTOCOL_H

#include <cstdint>

constexpr uint8_t REQUEST_MAGIC[4] = {'K', 'A', 'R', 'O'};
constexpr uint8_t REPLY_MAGIC[4] = {'O', 'R', 'A', 'K'};
constexpr uint32_t REQUEST_HEADER_SIZE = 7;
constexpr uint32_t REPLY_SIZE = 7;

/* Request and reply offsets. */
constexpr uint32_t REQUEST_COMMAND = 4;
constexpr uint32_t REQUEST_PARAM1 = 5;
constexpr uint32_t REQUEST_PARAM2 = 6;
constexpr uint32_t REQUEST_DATA = 7;
constexpr uint32_t REPLY_BYTE4 = 4;
constexpr uint32_t REPLY_BYTE5 = 5;
constexpr uint32_t REPLY_STATUS = 6;
constexpr uint32_t REPLY_VALUES = 7;
constexpr uint8_t REPLY_STATUS_OK = 1;

enum bridge_command : uint8_t {
    CMD_GET_GPIO = 0x03,
    CMD_SET_GPIO = 0x04,
    CMD_READ_INTERRUPT = 0x05,
    CMD_READ_REGISTER = 0x60,
    CMD_WRITE_REGISTER = 0x61,
    CMD_READ_REGISTERS_BANK0 = 0x62,
    CMD_WRITE_REGISTERS_BANK0 = 0x63,
    CMD_GET_FRAME = 0x64,
    CMD_READ_REGISTERS_BANK1 = 0x70,
    CMD_WRITE_REGISTERS_BANK1 = 0x71,
    CMD_READ_VDM = 0x72,
    CMD_WRITE_VDM = 0x73,
    CMD_READ_FLASH = 0x80,
    CMD_WRITE_FLASH = 0x81,
    CMD_GET_BOOT_SCAN = 0x90,
    CMD_RESET_DEVICE = 0x98,
    CMD_FIRMWARE_UPDATE = 0x99,
    CMD_IGNORE_BUTTON = 0xA3,
};

/* Parameter 1 of the firmware-update command: which step. */
constexpr uint8_t OTA_STEP_HEADER = 1;
constexpr uint8_t OTA_STEP_CHUNK = 2;
constexpr uint8_t OTA_STEP_TRAILER = 4;
constexpr uint32_t OTA_HEADER_SIZE = 14;
constexpr uint32_t OTA_CHUNK_SIZE = 4096;
constexpr uint8_t OTA_CHUNK_PAGES = 16;
constexpr uint32_t OTA_TRAILER_SIZE = 32;

/* Register addresses of the burst commands: bank in bit 8. */
constexpr uintptr_t REGISTER_BANK1 = 0x100;
/* From here on, the "address" of a register read or write is the address of
 * an array of bank-0 register addresses. */
constexpr uintptr_t REGISTER_LIST_THRESHOLD = 0x200;

/* Flash: 256 pages of 256 bytes. */
constexpr uint32_t FLASH_PAGE_SIZE = 256;
constexpr uint32_t FLASH_PAGE_COUNT = 256;
constexpr uint8_t FLASH_UPDATE_MARKER_PAGE = 0xA0;
constexpr uint32_t FLASH_UPDATE_MARKER_SIZE = 12;
constexpr uint8_t FLASH_BOOT_SCAN_PAGE = 0xE0;

/* Frames below bridge firmware 3 are read in whole blocks. */
constexpr uint32_t FRAME_BLOCK_SIZE = 512;
constexpr uint32_t BOUNCE_BUFFER_SIZE = 4096;
constexpr uint16_t FIRMWARE_WHOLE_BLOCK_FRAMES_BELOW = 3;

/* Control packets, written on pipe 0. */
constexpr uint32_t CONTROL_PACKET_SIZE = 8;
constexpr uint8_t CONTROL_TLS_RESET[CONTROL_PACKET_SIZE] = {0x21, 0x09, 0x00, 0x00,
                                                            0x00, 0x00, 0x00, 0x00};
constexpr uint8_t CONTROL_BRIDGE_RESET[CONTROL_PACKET_SIZE] = {0x21, 0x09, 0xFF, 0x00,
                                                               0x00, 0x00, 0x00, 0x00};

/* Largest bulk read of the TLS receive buffer: one record of 4096 content
 * bytes: 5 header + 16 IV + 4096 + 32 MAC + 16 padding. */
constexpr uint32_t TLS_RECEIVE_BUFFER_SIZE = 4165;

/* BootScanRecord: the flash format written from page 0xE0 on, all numbers
 * little-endian. A 4-byte head (kind, checksum, length L of what follows),
 * the device's identifier, the frame size, the image size (0 without an
 * image), n and n register pairs, then the image when there is one; zeros to
 * the end of the last page. */
struct BootScanRecord {
    static constexpr uint8_t kKind = 1;
    static constexpr uint32_t kOffsetKind = 0;
    static constexpr uint32_t kOffsetChecksum = 1;
    static constexpr uint32_t kOffsetLength = 2;
    static constexpr uint32_t kOffsetIdentifier = 4;
    static constexpr uint32_t kOffsetFrameSize = 20;
    static constexpr uint32_t kOffsetImageSize = 22;
    static constexpr uint32_t kOffsetCount = 24;
    static constexpr uint32_t kOffsetPairs = 25;
    static constexpr uint32_t kHeadSize = 4;
    static constexpr uint32_t kIdentifierSize = 16;
    static constexpr uint32_t kFrameSize = 3990;
    static constexpr uint32_t kFixedLength = 21; /* identifier, two sizes, count */
    static constexpr uint32_t kMaxPairs = 255;   /* the count is one byte */
    /* The record takes floor((L + 280) / 256) whole pages: the head and the
     * length rounded up, with room to spare. */
    static constexpr uint32_t kPageSlack = 280;
};

/* OtaImage: the bridge firmware image the host hands in. A 14-byte header
 * (24-bit big-endian payload length at 2, big-endian CRC-16 of the payload
 * at 5, four version characters at 7, 9, 11 and 13), the payload in
 * 4096-byte chunks, a 32-byte trailer. */
struct OtaImage {
    static constexpr uint32_t kOffsetLength = 2;
    static constexpr uint32_t kOffsetCrc = 5;
    static constexpr uint32_t kOffsetVersion[4] = {7, 9, 11, 13};
    static constexpr uint32_t kHeaderSize = OTA_HEADER_SIZE;
    static constexpr uint32_t kChunkSize = OTA_CHUNK_SIZE;
    static constexpr uint32_t kTrailerSize = OTA_TRAILER_SIZE;
    static constexpr uint32_t kOverhead = kHeaderSize + kTrailerSize;
};

#endif
