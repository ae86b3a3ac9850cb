/*
 * Implements the plain register-file sensor: registers and VDM are arrays the bridge reads and
 * writes, frames come from a counter, and the interrupt line and reset only report or count.
 */
#include "sim/bridge/sensor_port.h"

#include <algorithm>
#include <cstring>

namespace sim {

uint8_t RegisterFileSensor::ReadRegister(int bank, uint8_t address) {
    // bank & 1 folds any bank onto the two, e.g. bank 3 reads bank 1.
    return registers[bank & 1][address];
}

void RegisterFileSensor::WriteRegister(int bank, uint8_t address, uint8_t value) {
    registers[bank & 1][address] = value;
}

void RegisterFileSensor::ReadFrame(uint8_t* out, uint32_t length) {
    // The frame counter advances once per call, whatever the length.
    for (uint32_t i = 0; i < length; ++i) out[i] = i < kFrameSize ? FramePixel(frames_read, i) : 0;
    ++frames_read;
}

void RegisterFileSensor::ReadVdm(uint8_t* out, uint32_t length) {
    const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(vdm.size()));
    std::memcpy(out, vdm.data(), n);
    // VDM reads past its size are zero; WriteVdm drops such bytes.
    std::memset(out + n, 0, length - n);
}

void RegisterFileSensor::WriteVdm(const uint8_t* data, uint32_t length) {
    const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(vdm.size()));
    std::memcpy(vdm.data(), data, n);
}

bool RegisterFileSensor::InterruptPending() { return interrupt; }

void RegisterFileSensor::Reset() { ++resets; }

}  // namespace sim
