// Rigs for the sensor driver tests: a driver state reset, a CYV931Sensor
// adapter on the simulated sensor, and a scripted sensor that logs every
// slot call for the golden register logs.
#ifndef YV_TESTS_SENSOR_SENSOR_TEST_SUPPORT_H
#define YV_TESTS_SENSOR_SENSOR_TEST_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "UMDF/UMDFSource/YV9XX/karo_fp_state.h"
#include "UMDF/UMDFSource/YV9XX/yv931_sensor.h"
#include "sim/sensor/sim_sensor.h"

namespace sensor_test {

using Bytes = std::vector<uint8_t>;

// Slots of CYV931Sensor, for fault injection and call counts.
enum Slot {
    kGetFrame = 1,
    kReadRegister = 2,
    kWriteRegister = 3,
    kReadRegisters = 5,
    kWriteRegisters = 6,
    kReadRegistersBank1 = 7,
    kWriteRegistersBank1 = 8,
    kReadVdm = 14,
    kWriteVdm = 15,
    kReadInterrupt = 16,
    kSlotCount = 17,
};

// Puts every driver global back to its value at enclave start.
inline void ResetDriverGlobals() {
    std::memset(&calibration_data, 0, sizeof calibration_data);
    g_sensor = nullptr;
    g_sensor_mode = SENSOR_MODE_SENSOR;
    g_detect_thh_offset = DETECT_THH_OFFSET;
    g_default_sensor_gain = DEFAULT_SENSOR_GAIN;
    g_check_fail_count = 0;
    g_recovery_pending = 0;
    g_Zone2_bad_pixel = false;
    g_finger_quality = 0;
    g_intensity_base = INTENSITY_BASE_START;
    std::memset(g_frame, 0, sizeof g_frame);
    std::memset(&g_best_capture, 0, sizeof g_best_capture);
}

// Failing slot calls: call number `first` (from 0, per slot) and the `count`
// calls after it answer FALSE.
class SlotFaults {
public:
    void Fail(Slot slot, uint64_t first = 0, uint64_t count = 1) { faults_.push_back({slot, first, count}); }
    void Clear() { faults_.clear(); }
    // Counts the call and answers whether it fails.
    bool Take(Slot slot) {
        const uint64_t n = calls_[slot]++;
        for (const Fault& f : faults_) {
            if (f.slot == slot && n >= f.first && n - f.first < f.count) return true;
        }
        return false;
    }
    uint64_t Calls(Slot slot) const { return calls_[slot]; }
    uint64_t TotalCalls() const {
        uint64_t n = 0;
        for (uint64_t c : calls_) n += c;
        return n;
    }

private:
    struct Fault {
        Slot slot;
        uint64_t first;
        uint64_t count;
    };
    std::vector<Fault> faults_;
    uint64_t calls_[kSlotCount] = {};
};

// CYV931Sensor straight on the simulated sensor.
class SimSensorDevice : public CYV931Sensor {
public:
    explicit SimSensorDevice(sim::SimSensor* sensor) : sensor_(sensor) {}

    BOOL GetFrame(uint8_t* buffer, uint32_t width, uint32_t height) override {
        if (faults.Take(kGetFrame)) return FALSE;
        sensor_->ReadFrame(buffer, width * height);
        return TRUE;
    }
    BOOL ReadRegister(uint8_t address, uint8_t* value) override {
        if (faults.Take(kReadRegister)) return FALSE;
        if (read_fails && read_fails(address)) return FALSE;
        *value = sensor_->ReadRegister(0, address);
        return TRUE;
    }
    BOOL WriteRegister(uint8_t address, uint8_t value) override {
        if (faults.Take(kWriteRegister)) return FALSE;
        sensor_->WriteRegister(0, address, value);
        return TRUE;
    }
    BOOL ReadRegisters(uint8_t first, uint8_t count, uint8_t* values) override {
        if (faults.Take(kReadRegisters)) return FALSE;
        for (uint32_t i = 0; i < count; ++i) values[i] = sensor_->ReadRegister(0, static_cast<uint8_t>(first + i));
        return TRUE;
    }
    BOOL WriteRegisters(uint8_t first, uint8_t count, const uint8_t* values) override {
        if (faults.Take(kWriteRegisters)) return FALSE;
        for (uint32_t i = 0; i < count; ++i) sensor_->WriteRegister(0, static_cast<uint8_t>(first + i), values[i]);
        return TRUE;
    }
    BOOL ReadRegistersBank1(uint8_t first, uint8_t count, uint8_t* values) override {
        if (faults.Take(kReadRegistersBank1)) return FALSE;
        for (uint32_t i = 0; i < count; ++i) values[i] = sensor_->ReadRegister(1, static_cast<uint8_t>(first + i));
        return TRUE;
    }
    BOOL WriteRegistersBank1(uint8_t first, uint8_t count, const uint8_t* values) override {
        if (faults.Take(kWriteRegistersBank1)) return FALSE;
        for (uint32_t i = 0; i < count; ++i) sensor_->WriteRegister(1, static_cast<uint8_t>(first + i), values[i]);
        return TRUE;
    }
    BOOL UnusedSlot9() override { return FALSE; }
    BOOL UnusedSlot10() override { return FALSE; }
    BOOL UnusedSlot11() override { return FALSE; }
    BOOL UnusedSlot12() override { return FALSE; }
    BOOL UnusedSlot13() override { return FALSE; }
    BOOL ReadVDMCmd(uint8_t* buffer, uint32_t length) override {
        if (faults.Take(kReadVdm)) return FALSE;
        sensor_->ReadVdm(buffer, length);
        return TRUE;
    }
    BOOL WriteVDMCmd(const uint8_t* buffer, uint32_t length) override {
        if (faults.Take(kWriteVdm)) return FALSE;
        sensor_->WriteVdm(buffer, length);
        return TRUE;
    }
    BOOL ReadInterrupt(uint32_t* pending) override {
        if (faults.Take(kReadInterrupt)) return FALSE;
        *pending = sensor_->InterruptPending() ? 1 : 0;
        return TRUE;
    }

    SlotFaults faults;
    // Single-register reads for which this answers true fail (after the
    // call has been counted).
    std::function<bool(uint8_t address)> read_fails;

private:
    sim::SimSensor* sensor_;
};

// A sensor of plain registers that logs every slot call:
//   "W 0a=fd"            single write
//   "R 01"               single read
//   "B0 09=83 24 00 …"   burst write, bank 0 (B1: bank 1)
//   "RB0 67*3"           burst read (RB1: bank 1)
//   "F 70x57"            frame read
//   "VR 3990" / "VW 3990" VDM read / write
//   "I"                  interrupt read
// Reads answer, in order of preference: a queued value for the address, a
// fixed value, or what was last written (register 0x00 the token with the
// frame-ready bit, register 0x50 with the ready bit, register 0x01 the
// status, 0 at start). Frames come from a queue (the last one repeats) or
// are filled with one value.
class ScriptedSensor : public CYV931Sensor {
public:
    ScriptedSensor() {
        fixed[0x00] = 0xAB;
        ready_bits[0x50] = 0x80;
    }

    BOOL GetFrame(uint8_t* buffer, uint32_t width, uint32_t height) override {
        Log("F " + std::to_string(width) + "x" + std::to_string(height));
        if (faults.Take(kGetFrame)) return FALSE;
        Bytes frame(size_t{width} * height, frame_fill);
        if (!frames.empty()) {
            frame = frames.front();
            if (frames.size() > 1 || !repeat_last_frame) frames.pop_front();
        }
        std::memcpy(buffer, frame.data(), std::min<size_t>(frame.size(), size_t{width} * height));
        return TRUE;
    }
    BOOL ReadRegister(uint8_t address, uint8_t* value) override {
        Log("R " + Hex(address));
        if (faults.Take(kReadRegister)) return FALSE;
        *value = Read(0, address);
        return TRUE;
    }
    BOOL WriteRegister(uint8_t address, uint8_t value) override {
        Log("W " + Hex(address) + "=" + Hex(value));
        if (faults.Take(kWriteRegister) || failing_writes.count(address) != 0) return FALSE;
        Store(0, address, value);
        return TRUE;
    }
    BOOL ReadRegisters(uint8_t first, uint8_t count, uint8_t* values) override {
        Log("RB0 " + Hex(first) + "*" + std::to_string(count));
        if (faults.Take(kReadRegisters)) return FALSE;
        for (uint32_t i = 0; i < count; ++i) values[i] = Read(0, static_cast<uint8_t>(first + i));
        return TRUE;
    }
    BOOL WriteRegisters(uint8_t first, uint8_t count, const uint8_t* values) override {
        Log(Burst("B0 ", first, count, values));
        if (faults.Take(kWriteRegisters)) return FALSE;
        for (uint32_t i = 0; i < count; ++i) Store(0, static_cast<uint8_t>(first + i), values[i]);
        return TRUE;
    }
    BOOL ReadRegistersBank1(uint8_t first, uint8_t count, uint8_t* values) override {
        Log("RB1 " + Hex(first) + "*" + std::to_string(count));
        if (faults.Take(kReadRegistersBank1)) return FALSE;
        for (uint32_t i = 0; i < count; ++i) values[i] = Read(1, static_cast<uint8_t>(first + i));
        return TRUE;
    }
    BOOL WriteRegistersBank1(uint8_t first, uint8_t count, const uint8_t* values) override {
        Log(Burst("B1 ", first, count, values));
        if (faults.Take(kWriteRegistersBank1)) return FALSE;
        for (uint32_t i = 0; i < count; ++i) Store(1, static_cast<uint8_t>(first + i), values[i]);
        return TRUE;
    }
    BOOL UnusedSlot9() override { return FALSE; }
    BOOL UnusedSlot10() override { return FALSE; }
    BOOL UnusedSlot11() override { return FALSE; }
    BOOL UnusedSlot12() override { return FALSE; }
    BOOL UnusedSlot13() override { return FALSE; }
    BOOL ReadVDMCmd(uint8_t* buffer, uint32_t length) override {
        Log("VR " + std::to_string(length));
        if (faults.Take(kReadVdm)) return FALSE;
        std::memcpy(buffer, vdm.data(), std::min<size_t>(length, vdm.size()));
        return TRUE;
    }
    BOOL WriteVDMCmd(const uint8_t* buffer, uint32_t length) override {
        Log("VW " + std::to_string(length));
        if (faults.Take(kWriteVdm)) return FALSE;
        vdm.assign(buffer, buffer + length);
        return TRUE;
    }
    BOOL ReadInterrupt(uint32_t* pending) override {
        Log("I");
        if (faults.Take(kReadInterrupt)) return FALSE;
        *pending = 0;
        return TRUE;
    }

    // The log without the reads (what the sequence wrote).
    std::vector<std::string> Writes() const {
        std::vector<std::string> out;
        for (const std::string& line : log) {
            if (line[0] == 'W' || line[0] == 'B' || line[0] == 'V') out.push_back(line);
        }
        return out;
    }
    size_t Count(const std::string& line) const {
        size_t n = 0;
        for (const std::string& l : log) n += l == line ? 1 : 0;
        return n;
    }

    static std::string Hex(uint8_t v) {
        char text[3];
        std::snprintf(text, sizeof text, "%02x", v);
        return text;
    }

    uint8_t registers[2][256] = {};
    std::map<uint8_t, std::deque<uint8_t>> queued;  // bank 0 reads, consumed first
    std::map<uint8_t, uint8_t> fixed;               // bank 0 reads that never change
    std::map<uint8_t, uint8_t> ready_bits;          // ORed into what was written
    std::set<uint8_t> failing_writes;               // single bank-0 writes that fail
    uint8_t status = 0;                             // register 0x01
    std::deque<Bytes> frames;
    bool repeat_last_frame = true;
    uint8_t frame_fill = 0;
    Bytes vdm = Bytes(SENSOR_FRAME_SIZE, 0);
    std::vector<std::string> log;
    SlotFaults faults;

private:
    void Log(std::string line) { log.push_back(std::move(line)); }
    static std::string Burst(const char* head, uint8_t first, uint8_t count, const uint8_t* values) {
        std::string line = head + Hex(first) + "=";
        for (uint32_t i = 0; i < count; ++i) line += (i ? " " : "") + Hex(values[i]);
        return line;
    }
    uint8_t Read(int bank, uint8_t address) {
        if (bank == 0) {
            auto q = queued.find(address);
            if (q != queued.end() && !q->second.empty()) {
                const uint8_t v = q->second.front();
                q->second.pop_front();
                return v;
            }
            auto f = fixed.find(address);
            if (f != fixed.end()) return f->second;
            if (address == 0x01) return status;
            auto r = ready_bits.find(address);
            if (r != ready_bits.end()) return static_cast<uint8_t>(registers[0][address] | r->second);
        }
        return registers[bank][address];
    }
    void Store(int bank, uint8_t address, uint8_t value) { registers[bank][address] = value; }
};

}  // namespace sensor_test

#endif
