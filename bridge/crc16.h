/*
 * CRC-16/KERMIT: reflected polynomial 0x8408, initial value 0, no final XOR;
 * table-driven, one step per byte. It guards the payload of a bridge
 * firmware image ("123456789" gives 0x2189).
 */
#ifndef YV_BRIDGE_CRC16_H
#define YV_BRIDGE_CRC16_H

#include <cstddef>
#include <cstdint>

uint16_t crc16_kermit(const uint8_t* data, size_t length);

/* The 256-entry table, generated from the polynomial. */
const uint16_t* crc16_kermit_table();

#endif
