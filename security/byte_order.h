/*
 * Little-endian fields of the formats the security layer reads and writes
 * (containers, dump records). Byte by byte, so that alignment and the host's
 * byte order never matter.
 */
#ifndef YV_SECURITY_BYTE_ORDER_H
#define YV_SECURITY_BYTE_ORDER_H

#include <cstdint>

inline uint32_t load_le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void store_le32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

inline void store_le16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

#endif
