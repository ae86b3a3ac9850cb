/*
 * The simulated YV9XX sensor: two register banks that keep what is written,
 * the registers whose behaviour the driver depends on, a VDM memory, and
 * frames made from a scene.
 *
 * Registers (bank 0 unless named):
 *  - 0x00 reads 0xAA (the token) with bit 0 set once a triggered frame is
 *    ready; 0x00 when the sensor does not answer (SetResponding(false)).
 *  - 0x01 is the interrupt status: bits 0 and 1 after a reset, bit 2 when
 *    finger-on detect sees a finger. Writing it clears the bits written as 1.
 *  - Bank 1 0x4A written with bit 0 set arms finger-on detect: 0x40 then
 *    reads 0x81. Writing 0x40 = 0x00 switches it off (bit 7 clears after a
 *    few reads). Armed detect compares the zone-2 mean of a detect frame
 *    with the upper threshold in bank 1 0x46 on every interrupt read.
 *  - 0x2D: 0x15 / 0x57 compute minimum, maximum and mean of zone 1 (the
 *    whole frame) or zone 2 (the grid of the window in 0x26..0x2B) into
 *    0x67..0x69, bit 7 set while busy; 0x50 triggers a statistics frame (a
 *    read shorter than a frame then brings the zone-2 samples), 0x13 triggers
 *    frames, 0x20 ends the capture (clears the ready bit).
 *  - 0x35 written with bit 0 set: with 0x34 = 0x07 loads the detect trims
 *    into 0x0D..0x0F, otherwise (the VDM target) loads the VDM memory with
 *    the current scene; bit 7 is set while busy.
 *  - 0x50 = 0x01 / 0x03 prepares a VDM access; bit 7 sets when ready.
 *  - 0x80 = 0x00 starts power-on; bits 6 and 7 clear when it is done.
 *
 * Frames: every pixel is the reference level plus the gain's factor times
 * (scene - VDM memory) plus the DC register's offset (one DC step moves the
 * level by the driver's step for the gain register), plus noise; stuck bad
 * pixels read their stuck value whatever the scene. The scene is a fixed
 * background pattern plus the finger: a synthetic impression (ridges dark,
 * the driver's inverted view) becomes a contact signal that is bright on the
 * ridges, as a raw frame shows them. The VDM memory, once loaded with the
 * empty scene, takes the background out.
 *
 * A reset (the reset pin, InjectReset or a timeline event) clears both
 * banks and the VDM memory and sets the reset bits; a new sensor starts as
 * if just reset. A timeline places and lifts the finger and injects resets
 * at a given frame read or interrupt poll.
 */
#ifndef YV_SIM_SENSOR_SIM_SENSOR_H
#define YV_SIM_SENSOR_SIM_SENSOR_H

#include <cstdint>
#include <vector>

#include "sim/bridge/sensor_port.h"
#include "sim/image_file.h"

namespace sim {

struct SensorOptions {
    /* Seed of the background pattern and of the noise. */
    uint64_t seed = 1;
    /* Output level of a pixel whose scene equals its VDM memory. */
    double reference_level = 48.0;
    /* Background: mean, a smooth gradient across the frame and per-pixel
     * fixed-pattern spread, all in scene units. */
    double background_mean = 100.0;
    double background_gradient = 30.0;
    double background_spread = 6.0;
    /* Deviation of the noise of every frame, and of the VDM load. */
    double noise = 1.5;
    /* Contact signal per grey level of the impression below white. */
    double finger_signal = 0.5;
    /* Finger-on detect integrates over several scans: a finger shows this
     * many times stronger than in an imaging frame. */
    double detect_boost = 2.0;
    /* The detect trims a trim load brings (vref_sel, dc_p, dc_c). */
    uint8_t detect_trims[3] = {0x0A, 0x06, 0x28};
    /* Reads a busy bit stays set (and a ready bit stays clear). */
    uint32_t busy_reads = 2;
};

enum class SensorEvent { kPlaceFinger, kLiftFinger, kReset };
/* What a timeline event waits for: the n-th full frame read, or the n-th
 * interrupt poll (InterruptPending), counted from 1. */
enum class EventTrigger { kFrame, kInterruptPoll };

class SimSensor : public SensorPort {
public:
    static constexpr uint32_t kWidth = 70;
    static constexpr uint32_t kHeight = 57;
    static constexpr uint32_t kFrameSize = kWidth * kHeight;

    explicit SimSensor(SensorOptions options = {});

    /* SensorPort. */
    uint8_t ReadRegister(int bank, uint8_t address) override;
    void WriteRegister(int bank, uint8_t address, uint8_t value) override;
    void ReadFrame(uint8_t* out, uint32_t length) override;
    void ReadVdm(uint8_t* out, uint32_t length) override;
    void WriteVdm(const uint8_t* data, uint32_t length) override;
    bool InterruptPending() override;
    void Reset() override;

    /* The scene. The impression is 70 × 57, finger dark, background bright
     * (as the synthetic fingers render it). */
    void PlaceFinger(const GrayImage& impression);
    void LiftFinger();
    bool finger_present() const { return finger_present_; }
    void AddBadPixel(uint32_t index, uint8_t stuck_value);
    /* A spontaneous reset, as after a supply glitch. */
    void InjectReset() { Reset(); }
    /* A sensor that stops answering reads 0x00 everywhere. */
    void SetResponding(bool responding) { responding_ = responding; }

    /* Timeline. */
    void At(EventTrigger trigger, uint64_t count, SensorEvent event, GrayImage impression = {});

    /* Counters. */
    uint64_t frames_read() const { return frames_read_; }
    uint64_t sample_frames_read() const { return sample_frames_read_; }
    uint64_t interrupt_polls() const { return interrupt_polls_; }
    uint64_t resets() const { return resets_; }

    /* What the registers and the VDM memory hold now (no side effects). */
    uint8_t Register(int bank, uint8_t address) const { return registers_[bank & 1][address]; }
    const std::vector<uint8_t>& vdm() const { return vdm_; }
    bool detect_armed() const { return detect_armed_; }
    /* A noise-free frame at the current registers. */
    std::vector<uint8_t> CleanFrame() const;

private:
    struct Busy {
        uint32_t reads = 0;
        uint8_t value = 0;
    };
    struct Event {
        EventTrigger trigger;
        uint64_t count;
        SensorEvent event;
        GrayImage impression;
    };
    enum class FrameKind { kImage, kStatistics };

    void RunEvents(EventTrigger trigger, uint64_t count);
    void SetBusy(uint8_t address, uint8_t busy_value);
    void Command(uint8_t value);
    void VdmTargetOrTrimLoad();
    void Statistic(bool zone1);
    void EvaluateDetect();
    /* Scene minus VDM memory at pixel i, with the finger boosted by `boost`. */
    double Signal(uint32_t i, double boost) const;
    double Level(uint32_t i, double boost) const;
    uint8_t OutputPixel(uint32_t i, double boost, bool noisy);
    std::vector<uint8_t> Frame(double boost, bool noisy);
    /* Frame indices of the zone-2 grid from the window registers. */
    std::vector<uint32_t> Zone2Grid() const;
    double Noise(double deviation);

    SensorOptions options_;
    uint8_t registers_[2][256] = {};
    uint8_t status_ = 0;
    Busy busy_[256];
    bool responding_ = true;
    bool detect_armed_ = false;
    bool frame_ready_ = false;
    FrameKind next_frame_ = FrameKind::kImage;

    std::vector<double> background_;
    std::vector<double> finger_;
    bool finger_present_ = false;
    std::vector<int16_t> stuck_; /* -1: a good pixel */
    std::vector<uint8_t> vdm_;

    std::vector<Event> timeline_;
    uint64_t rng_;
    uint64_t frames_read_ = 0;
    uint64_t sample_frames_read_ = 0;
    uint64_t interrupt_polls_ = 0;
    uint64_t resets_ = 0;
};

}  // namespace sim

#endif
