/*
 * Builds the 256-entry lookup table at compile time from the reflected polynomial, then folds the
 * CRC one byte per step, low bit first.
 */
#include "bridge/crc16.h"

#include <array>

namespace {

constexpr uint16_t kPolynomial = 0x8408; /* 0x1021, reflected */

constexpr std::array<uint16_t, 256> make_table() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            // Each entry is one byte value shifted through eight steps; entry 1 comes out as
            // 0x1189.
            crc = static_cast<uint16_t>((crc & 1) != 0 ? (crc >> 1) ^ kPolynomial : crc >> 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kTable = make_table();

}  // namespace

uint16_t crc16_kermit(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>((crc >> 8) ^ kTable[(crc ^ data[i]) & 0xFF]);
    }
    return crc;
}

const uint16_t* crc16_kermit_table() { return kTable.data(); }
