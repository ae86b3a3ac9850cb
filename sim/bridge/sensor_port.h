/*
 * What stands behind the simulated bridge: the sensor, as the bridge
 * firmware reaches it (two register banks, frames, the VDM memory, the
 * interrupt line, the reset pin). The sensor simulation plugs in here; until
 * then a plain register file stands in.
 */
#ifndef YV_SIM_BRIDGE_SENSOR_PORT_H
#define YV_SIM_BRIDGE_SENSOR_PORT_H

#include <cstdint>
#include <vector>

namespace sim {

class SensorPort {
public:
    virtual ~SensorPort() = default;
    virtual uint8_t ReadRegister(int bank, uint8_t address) = 0;
    virtual void WriteRegister(int bank, uint8_t address, uint8_t value) = 0;
    /* Fills `length` bytes with the next frame (more than a frame is padded
     * with zeros). */
    virtual void ReadFrame(uint8_t* out, uint32_t length) = 0;
    virtual void ReadVdm(uint8_t* out, uint32_t length) = 0;
    virtual void WriteVdm(const uint8_t* data, uint32_t length) = 0;
    virtual bool InterruptPending() = 0;
    /* The reset pin was pulsed (GPIO bit 4 low, then high). */
    virtual void Reset() = 0;
};

/* Registers that keep what is written, a VDM memory, frames of a fixed
 * pattern that changes with every frame, and an interrupt line set by hand. */
class RegisterFileSensor : public SensorPort {
public:
    static constexpr uint32_t kFrameSize = 70 * 57;

    uint8_t ReadRegister(int bank, uint8_t address) override;
    void WriteRegister(int bank, uint8_t address, uint8_t value) override;
    void ReadFrame(uint8_t* out, uint32_t length) override;
    void ReadVdm(uint8_t* out, uint32_t length) override;
    void WriteVdm(const uint8_t* data, uint32_t length) override;
    bool InterruptPending() override;
    void Reset() override;

    /* Frame n holds byte (n + i) & 0xFF at position i. */
    static uint8_t FramePixel(uint32_t frame, uint32_t index) {
        return static_cast<uint8_t>(frame + index);
    }

    uint8_t registers[2][256] = {};
    std::vector<uint8_t> vdm = std::vector<uint8_t>(kFrameSize, 0);
    bool interrupt = false;
    uint32_t frames_read = 0;
    uint32_t resets = 0;
};

}  // namespace sim

#endif
