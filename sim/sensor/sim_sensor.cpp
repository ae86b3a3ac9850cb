/*
 * Simulates the sensor behind SensorPort. Bank-0 writes dispatch to command, load, detect and VDM
 * handlers, which set results and start busy countdowns. For a set number of reads a register
 * returns its busy value, and after that the stored or computed one. Every pixel comes from Level,
 * which combines background, finger and VDM memory through the gain and DC registers; OutputPixel
 * then adds noise or substitutes a stuck value. Statistics, detect and frames share one random
 * state, so the order of calls decides the noise each one sees. Timeline events fire only from the
 * counters of InterruptPending and of full-frame reads.
 */
#include "sim/sensor/sim_sensor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sim {

namespace {

/* The sensor's response to its DC register: the level change of one DC step
 * in 1/1024 grey levels, by gain register value (values above 15 act as 15).
 * The gain itself scales the signal in proportion to the same table, gain 5
 * being unity. */
constexpr double kDcStep[16] = {2048,  14684, 17121, 19558, 20623, 24371, 26829, 29286,
                                31744, 34202, 36454, 38912, 41370, 43827, 46285, 48742};
// The amplification kDcStep[gain] / kDcStep[5] is exactly 1 at this gain.
constexpr int kUnityGain = 5;
// DC value with no offset: offset = (dc - 32) * kDcStep[gain] / 1024, so at gain 5 a DC of 0x22
// adds 2 * 20623 / 1024, about 40.3 grey levels.
constexpr int kDcCentre = 0x20;

/* Register addresses the sensor acts on. */
constexpr uint8_t kToken = 0x00;
constexpr uint8_t kTokenValue = 0xAA;
constexpr uint8_t kStatus = 0x01;
constexpr uint8_t kVrefSel = 0x0D;
constexpr uint8_t kDc = 0x0F;
constexpr uint8_t kGain = 0x12;
constexpr uint8_t kWindow = 0x26;
constexpr uint8_t kCommand = 0x2D;
constexpr uint8_t kLoadSelect = 0x34;
constexpr uint8_t kLoadStart = 0x35;
constexpr uint8_t kDetect = 0x40;
constexpr uint8_t kVdmAccess = 0x50;
constexpr uint8_t kStatResult = 0x67;
constexpr uint8_t kPowerOn = 0x80;
constexpr uint8_t kBank1DetectHigh = 0x46;
constexpr uint8_t kBank1DetectEnable = 0x4A;

constexpr uint8_t kCommandZone1 = 0x15;
constexpr uint8_t kCommandZone2 = 0x57;
constexpr uint8_t kCommandSampleFrame = 0x50;
constexpr uint8_t kCommandCapture = 0x13;
constexpr uint8_t kCommandEnd = 0x20;
constexpr uint8_t kTrimLoad = 0x07;

constexpr uint8_t kResetBits = 0x03;
constexpr uint8_t kFingerBit = 0x04;
constexpr uint8_t kDetectActive = 0x81;

// Rounds half up and saturates: -3.2 gives 0, 254.6 gives 255, 12.5 gives 13.
uint8_t Clamp(double v) {
    const double r = std::floor(v + 0.5);
    return static_cast<uint8_t>(r < 0 ? 0 : r > 255 ? 255 : r);
}

// Advances the state by a fixed increment, then mixes it with shifts and multiplies; the state is
// rng_, which the background and all noise share.
uint64_t SplitMix(uint64_t* state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

SimSensor::SimSensor(SensorOptions options)
    : options_(options),
      background_(kFrameSize),
      finger_(kFrameSize, 0.0),
      stuck_(kFrameSize, -1),
      vdm_(kFrameSize, 0),
      rng_(options.seed) {
    for (uint32_t i = 0; i < kFrameSize; ++i) {
        // x and y run from -0.5 to 0.5, so x + 0.5y spans -0.75 to 0.75; with the default gradient
        // of 30 the background differs by 45 between opposite corners.
        const double x = static_cast<double>(i % kWidth) / (kWidth - 1) - 0.5;
        const double y = static_cast<double>(i / kWidth) / (kHeight - 1) - 0.5;
        background_[i] = options_.background_mean + options_.background_gradient * (x + 0.5 * y) +
                         Noise(options_.background_spread);
    }
    /* A sensor just powered reports a reset. */
    Reset();
    // Reset counts itself; zeroing here makes resets() count only later resets.
    resets_ = 0;
}

double SimSensor::Noise(double deviation) {
    /* Sum of four uniforms, scaled to unit deviation: close enough to a
     * Gaussian for sensor noise. */
    double sum = 0;
    // The top 53 bits times 2^-53 give a uniform value in [0, 1). Four of them sum to a mean of 2
    // and a variance of 1/3, so (sum - 2) * sqrt(3) has unit deviation.
    for (int k = 0; k < 4; ++k) sum += static_cast<double>(SplitMix(&rng_) >> 11) * 0x1.0p-53;
    return (sum - 2.0) * std::sqrt(3.0) * deviation;
}

void SimSensor::Reset() {
    // Clears both banks, busy counters and the VDM memory, but keeps the background, finger, stuck
    // pixels, timeline and counters.
    std::memset(registers_, 0, sizeof registers_);
    for (Busy& b : busy_) b = Busy();
    status_ = kResetBits;
    detect_armed_ = false;
    frame_ready_ = false;
    next_frame_ = FrameKind::kImage;
    std::fill(vdm_.begin(), vdm_.end(), 0);
    ++resets_;
}

// The next busy_reads reads of this bank-0 address return busy_value, and only then the real
// register.
void SimSensor::SetBusy(uint8_t address, uint8_t busy_value) {
    busy_[address].reads = options_.busy_reads;
    busy_[address].value = busy_value;
}

uint8_t SimSensor::ReadRegister(int bank, uint8_t address) {
    // A silent sensor also skips the busy countdown and the detect evaluation; bank &= 1 maps any
    // odd bank to bank 1.
    if (!responding_) return 0;
    bank &= 1;
    // Bank 1 is never busy and reads have no side effects.
    if (bank == 1) return registers_[1][address];
    Busy& busy = busy_[address];
    // The countdown comes before the switch, so while busy even the token and status reads return
    // the busy value and detect is not evaluated.
    if (busy.reads > 0) {
        --busy.reads;
        return busy.value;
    }
    switch (address) {
    case kToken:
        // With a frame ready the token reads 0xAB.
        return static_cast<uint8_t>(kTokenValue | (frame_ready_ ? 1 : 0));
    case kStatus:
        // Detect runs first, so the finger bit can appear on this very read.
        EvaluateDetect();
        return status_;
    case kDetect:
        return detect_armed_ ? kDetectActive : registers_[0][kDetect];
    default:
        return registers_[0][address];
    }
}

void SimSensor::WriteRegister(int bank, uint8_t address, uint8_t value) {
    if (!responding_) return;
    bank &= 1;
    // The written value is stored before any side effect, so plain registers read back what was
    // written.
    registers_[bank][address] = value;
    if (bank == 1) {
        // Only setting bit 0 arms; writing 0 here does not disarm, only bank 0 0x40 = 0 does.
        if (address == kBank1DetectEnable && (value & 1) != 0) detect_armed_ = true;
        return;
    }
    switch (address) {
    case kStatus:
        // Write-1-to-clear: a status of 0x07 written with 0x04 becomes 0x03. The stored register
        // byte is not what status reads return.
        status_ = static_cast<uint8_t>(status_ & ~value);
        break;
    case kCommand:
        Command(value);
        break;
    case kLoadStart:
        if ((value & 1) != 0) {
            VdmTargetOrTrimLoad();
            // Writing 0x01 reads 0x81 for busy_reads reads, then 0x01.
            SetBusy(kLoadStart, static_cast<uint8_t>(value | 0x80));
        }
        break;
    case kDetect:
        if (value == 0) {
            detect_armed_ = false;
            SetBusy(kDetect, 0x80);
        }
        break;
    case kVdmAccess:
        // The stored byte gets the ready bit 7 and the busy value has it clear: writing 0x03 reads
        // 0x03 while busy, then 0x83.
        registers_[0][kVdmAccess] = static_cast<uint8_t>(value | 0x80);
        SetBusy(kVdmAccess, static_cast<uint8_t>(value & 0x7F));
        break;
    case kPowerOn:
        SetBusy(kPowerOn, 0xC0);
        break;
    default:
        break;
    }
}

void SimSensor::Command(uint8_t value) {
    switch (value) {
    case kCommandZone1:
    case kCommandZone2:
        // The results in 0x67..0x69 are written at once and are never busy; only 0x2D shows bit 7
        // for the busy reads.
        Statistic(value == kCommandZone1);
        SetBusy(kCommand, static_cast<uint8_t>(value | 0x80));
        break;
    case kCommandSampleFrame:
    case kCommandCapture:
        next_frame_ = value == kCommandSampleFrame ? FrameKind::kStatistics : FrameKind::kImage;
        frame_ready_ = true;
        // Hides the ready bit: the token reads 0xAA for busy_reads reads, then 0xAB.
        SetBusy(kToken, kTokenValue);
        break;
    case kCommandEnd:
        frame_ready_ = false;
        next_frame_ = FrameKind::kImage;
        break;
    // Other command values are stored but have no effect.
    default:
        break;
    }
}

void SimSensor::VdmTargetOrTrimLoad() {
    // The trim load fills 0x0D, 0x0E and 0x0F; any other select value loads the VDM memory.
    if (registers_[0][kLoadSelect] == kTrimLoad) {
        std::memcpy(&registers_[0][kVrefSel], options_.detect_trims, 3);
        return;
    }
    // A noisy snapshot of the scene; if a finger is present it is cancelled too.
    for (uint32_t i = 0; i < kFrameSize; ++i) vdm_[i] = Clamp(background_[i] + finger_[i] + Noise(options_.noise));
}

std::vector<uint32_t> SimSensor::Zone2Grid() const {
    // The window bytes are x start, x end, x step, y start, y end, y step. Ends are inclusive and
    // clipped to the frame, and a zero step gives a single column or row. For example, x 0..69
    // with step 10 gives 7 columns; a start above its end gives an empty grid.
    const uint8_t* w = &registers_[0][kWindow];
    const uint32_t col_step = w[2] != 0 ? w[2] : kWidth;
    const uint32_t row_step = w[5] != 0 ? w[5] : kHeight;
    std::vector<uint32_t> grid;
    for (uint32_t y = w[3]; y <= w[4] && y < kHeight; y += row_step) {
        for (uint32_t x = w[0]; x <= w[1] && x < kWidth; x += col_step) grid.push_back(y * kWidth + x);
    }
    return grid;
}

double SimSensor::Signal(uint32_t i, double boost) const {
    return background_[i] + boost * finger_[i] - vdm_[i];
}

double SimSensor::Level(uint32_t i, double boost) const {
    // Gain values above 15 act as 15.
    const int gain = std::min<int>(registers_[0][kGain], 15);
    const double amplification = kDcStep[gain] / kDcStep[kUnityGain];
    const double offset = (static_cast<int>(registers_[0][kDc]) - kDcCentre) * kDcStep[gain] / 1024.0;
    return options_.reference_level + amplification * Signal(i, boost) + offset;
}

uint8_t SimSensor::OutputPixel(uint32_t i, double boost, bool noisy) {
    // Stuck pixels draw no noise, so they leave the random state untouched.
    if (stuck_[i] >= 0) return static_cast<uint8_t>(stuck_[i]);
    return Clamp(Level(i, boost) + (noisy ? Noise(options_.noise) : 0.0));
}

std::vector<uint8_t> SimSensor::Frame(double boost, bool noisy) {
    std::vector<uint8_t> frame(kFrameSize);
    for (uint32_t i = 0; i < kFrameSize; ++i) frame[i] = OutputPixel(i, boost, noisy);
    return frame;
}

std::vector<uint8_t> SimSensor::CleanFrame() const {
    std::vector<uint8_t> frame(kFrameSize);
    for (uint32_t i = 0; i < kFrameSize; ++i) {
        // Draws no noise, so rng_ does not advance and later frames are unaffected.
        frame[i] = stuck_[i] >= 0 ? static_cast<uint8_t>(stuck_[i]) : Clamp(Level(i, 1.0));
    }
    return frame;
}

void SimSensor::Statistic(bool zone1) {
    std::vector<uint32_t> samples;
    if (zone1) {
        samples.resize(kFrameSize);
        for (uint32_t i = 0; i < kFrameSize; ++i) samples[i] = i;
    } else {
        samples = Zone2Grid();
    }
    // An empty grid reports a low of 255, a high of 0 and a mean of 0.
    uint32_t low = 255;
    uint32_t high = 0;
    uint32_t sum = 0;
    for (const uint32_t i : samples) {
        const uint8_t v = OutputPixel(i, 1.0, true);
        low = std::min<uint32_t>(low, v);
        high = std::max<uint32_t>(high, v);
        sum += v;
    }
    const uint32_t mean = samples.empty() ? 0 : sum / static_cast<uint32_t>(samples.size());
    registers_[0][kStatResult] = static_cast<uint8_t>(low);
    registers_[0][kStatResult + 1] = static_cast<uint8_t>(high);
    registers_[0][kStatResult + 2] = static_cast<uint8_t>(mean);
}

void SimSensor::EvaluateDetect() {
    // Once set, the finger bit stays until the host clears it through the status register.
    if (!detect_armed_ || (status_ & kFingerBit) != 0) return;
    const std::vector<uint32_t> grid = Zone2Grid();
    if (grid.empty()) return;
    uint32_t sum = 0;
    for (const uint32_t i : grid) sum += OutputPixel(i, options_.detect_boost, true);
    // The truncated mean must exceed the bank 1 0x46 threshold strictly; the finger counts
    // detect_boost times.
    if (sum / grid.size() > registers_[1][kBank1DetectHigh]) status_ |= kFingerBit;
}

bool SimSensor::InterruptPending() {
    // Counting and events happen even when silent; a silent sensor then reports nothing pending.
    ++interrupt_polls_;
    RunEvents(EventTrigger::kInterruptPoll, interrupt_polls_);
    if (!responding_) return false;
    EvaluateDetect();
    return (status_ & (kResetBits | kFingerBit)) != 0;
}

void SimSensor::ReadFrame(uint8_t* out, uint32_t length) {
    std::memset(out, 0, length);
    // A statistics read needs both the 0x50 kind and a short buffer; a full-length read after 0x50
    // gives an image frame. The kind persists until 0x13 or 0x20.
    if (next_frame_ == FrameKind::kStatistics && length < kFrameSize) {
        ++sample_frames_read_;
        if (!responding_) return;
        const std::vector<uint32_t> grid = Zone2Grid();
        // Zone-2 samples in grid order, cut to length; the rest stays zero.
        for (uint32_t k = 0; k < grid.size() && k < length; ++k) out[k] = OutputPixel(grid[k], 1.0, true);
        return;
    }
    ++frames_read_;
    // Events run before the frame is built, so a finger placed at frame n already shows in frame
    // n.
    RunEvents(EventTrigger::kFrame, frames_read_);
    if (!responding_) return;
    const std::vector<uint8_t> frame = Frame(1.0, true);
    // Buffers longer than a frame stay zero-padded.
    std::memcpy(out, frame.data(), std::min<uint32_t>(length, kFrameSize));
}

void SimSensor::ReadVdm(uint8_t* out, uint32_t length) {
    std::memset(out, 0, length);
    if (responding_) std::memcpy(out, vdm_.data(), std::min<uint32_t>(length, kFrameSize));
}

void SimSensor::WriteVdm(const uint8_t* data, uint32_t length) {
    // A shorter write replaces only the start of the VDM memory.
    if (responding_) std::memcpy(vdm_.data(), data, std::min<uint32_t>(length, kFrameSize));
}

void SimSensor::PlaceFinger(const GrayImage& impression) {
    for (uint32_t i = 0; i < kFrameSize; ++i) {
        // Pixels past the impression count as white. A black ridge (p = 0) gives 127.5 with the
        // default finger_signal of 0.5.
        const uint8_t p = i < impression.pixels.size() ? impression.pixels[i] : 255;
        finger_[i] = (255.0 - p) * options_.finger_signal;
    }
    finger_present_ = true;
}

void SimSensor::LiftFinger() {
    std::fill(finger_.begin(), finger_.end(), 0.0);
    finger_present_ = false;
}

void SimSensor::AddBadPixel(uint32_t index, uint8_t stuck_value) {
    // Out-of-range indices are ignored; stuck values survive resets.
    if (index < kFrameSize) stuck_[index] = stuck_value;
}

void SimSensor::At(EventTrigger trigger, uint64_t count, SensorEvent event, GrayImage impression) {
    timeline_.push_back({trigger, count, event, std::move(impression)});
}

void SimSensor::RunEvents(EventTrigger trigger, uint64_t count) {
    // The counters only grow, so each event fires at most once; events sharing a trigger and count
    // run in the order they were added.
    for (const Event& e : timeline_) {
        if (e.trigger != trigger || e.count != count) continue;
        switch (e.event) {
        case SensorEvent::kPlaceFinger:
            PlaceFinger(e.impression);
            break;
        case SensorEvent::kLiftFinger:
            LiftFinger();
            break;
        case SensorEvent::kReset:
            Reset();
            break;
        }
    }
}

}  // namespace sim
