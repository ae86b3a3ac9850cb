/*
 * Wraps each sensor call made through g_sensor and turns its BOOL answer into a driver result
 * code. io_get_frames and io_poll_register add loops on top of the single calls. g_sensor is
 * dereferenced with no null check, so it must point at a sensor before any of these is called.
 */
#include "UMDF/UMDFSource/YV9XX/karo_fp_io.h"

#include <cstddef>

#include "UMDF/UMDFSource/YV9XX/karo_fp_state.h"

namespace {

// Any nonzero BOOL counts as success, not only TRUE.
int32_t io_result(BOOL ok) { return ok ? KARO_OK : KARO_COMMAND_FAIL; }

}  // namespace

int32_t io_read_register(uint8_t address, uint8_t* value) {
    return io_result(g_sensor->ReadRegister(address, value));
}

int32_t io_write_register(uint8_t address, uint8_t value) {
    return io_result(g_sensor->WriteRegister(address, value));
}

int32_t io_read_registers(uint8_t first, uint8_t count, uint8_t* values) {
    return io_result(g_sensor->ReadRegisters(first, count, values));
}

int32_t io_write_registers(uint8_t first, uint8_t count, const uint8_t* values) {
    return io_result(g_sensor->WriteRegisters(first, count, values));
}

int32_t io_write_registers_bank1(uint8_t first, uint8_t count, const uint8_t* values) {
    return io_result(g_sensor->WriteRegistersBank1(first, count, values));
}

int32_t io_read_vdm(uint8_t* buffer, uint32_t width, uint32_t height) {
    // The byte count is width × height in 32 bits; a full 70 × 57 frame is 3990 bytes.
    return io_result(g_sensor->ReadVDMCmd(buffer, width * height));
}

int32_t io_write_vdm(const uint8_t* buffer, uint32_t width, uint32_t height) {
    return io_result(g_sensor->WriteVDMCmd(buffer, width * height));
}

// Note the order: height comes before width here, while GetFrame takes width and then height.
int32_t io_get_frames(uint8_t* buffer, uint32_t height, uint32_t width, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        // The size_t cast keeps the frame offset from being computed in 32 bits; frame 2 of a 70 ×
        // 57 set starts at byte 7980.
        if (!g_sensor->GetFrame(buffer + size_t{i} * width * height, width, height)) {
            return KARO_COMMAND_FAIL;
        }
    }
    return KARO_OK;
}

int32_t io_poll_register(uint8_t address, uint8_t expected, uint8_t mask) {
    for (uint32_t i = 0; i < POLL_READ_LIMIT; ++i) {
        uint8_t value = 0;
        // A failed read ends the poll at once and is not retried, so one bus error costs the whole
        // poll.
        if (!g_sensor->ReadRegister(address, &value)) return KARO_COMMAND_FAIL;
        if ((value & mask) == expected) return KARO_OK;
    }
    return KARO_COMMAND_FAIL;
}
