// Calibration: the statistics, the dynamic intensity control and the
// offset-removed capture on a scripted sensor; the detect calibration; the
// bad-pixel map with its boundaries and the window search as tables; and
// whole calibrations on the simulated sensor, stored and loaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "UMDF/UMDFSource/YV9XX/karo_fp_calibration.h"
#include "UMDF/UMDFSource/YV9XX/karo_fp_common_9XX.h"
#include "UMDF/UMDFSource/YV9XX/sensor_driver.h"
#include "sim/fingers/synthetic_finger.h"
#include "tests/sensor/sensor_rig.h"

namespace {

using namespace sensor_test;
using Log = std::vector<std::string>;

void PutDefaultWindow(ScriptedSensor* sensor) {
    const uint8_t window[6] = {14, 54, 4, 10, 46, 4};
    std::memcpy(&sensor->registers[0][0x26], window, 6);
}

class Calibration : public ::testing::Test {
protected:
    Calibration() {
        ResetDriverGlobals();
        sensor = std::make_unique<ScriptedSensor>();
    }
    std::unique_ptr<ScriptedSensor> sensor;
};

TEST_F(Calibration, StatisticOfAGivenFrameLeavesBadPixelsOut) {
    Bytes frame(SENSOR_FRAME_SIZE);
    for (uint32_t i = 0; i < SENSOR_FRAME_SIZE; ++i) frame[i] = static_cast<uint8_t>(20 + i % 200);
    const uint32_t sum = std::accumulate(frame.begin(), frame.end(), 0u);
    uint8_t low = 0, high = 0, mean = 0;
    EXPECT_EQ(calculate_statistic_by_frames(&low, &high, &mean, frame.data(), 57, 70), KARO_OK);
    EXPECT_EQ(low, 20);
    EXPECT_EQ(high, 219);
    EXPECT_EQ(mean, static_cast<uint8_t>(sum / 3990));

    // Ten bad pixels: sum / 3980, and they now hold vdm_mean + 1.
    calibration_data.vdm_mean = 0x40;
    uint32_t bad_sum = 0;
    for (uint32_t k = 0; k < 10; ++k) {
        calibration_data.bad_pixel[k * 300] = 1;
        bad_sum += frame[k * 300];
    }
    EXPECT_EQ(calculate_statistic_by_frames(nullptr, nullptr, &mean, frame.data(), 57, 70), KARO_OK);
    EXPECT_EQ(mean, static_cast<uint8_t>((sum - bad_sum) / 3980));
    for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(frame[k * 300], 0x41);

    // Every sample bad: the statistic is the replacement value.
    std::memset(calibration_data.bad_pixel, 1, SENSOR_FRAME_SIZE);
    EXPECT_EQ(calculate_statistic_by_frames(&low, &high, &mean, frame.data(), 57, 70), KARO_OK);
    EXPECT_EQ(low, 0x41);
    EXPECT_EQ(high, 0x41);
    EXPECT_EQ(mean, 0x41);
    EXPECT_TRUE(sensor->log.empty());
}

TEST_F(Calibration, StatisticOfAGivenFrameMatchesAPlainCount) {
    // Random frames against the statistic counted pixel by pixel: no bad
    // pixel, a few, runs of them and all but one; extremes 0 and 255 among
    // the good and the bad.
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> value(0, 255);
    for (const uint32_t every : {0u, 397u, 7u, 2u}) {
        for (const uint8_t vdm_mean : {0x10, 0xFE}) {
            ResetDriverGlobals();
            calibration_data.vdm_mean = vdm_mean;
            Bytes frame(SENSOR_FRAME_SIZE);
            for (uint8_t& p : frame) p = static_cast<uint8_t>(value(rng));
            frame[5] = 0;
            frame[3000] = 255;
            for (uint32_t i = 0; every != 0 && i < SENSOR_FRAME_SIZE; i += every) calibration_data.bad_pixel[i] = 1;
            Bytes expected = frame;
            uint32_t low = 255, high = 0, sum = 0, good = 0;
            for (uint32_t i = 0; i < SENSOR_FRAME_SIZE; ++i) {
                if (calibration_data.bad_pixel[i] == 1) {
                    expected[i] = static_cast<uint8_t>(vdm_mean + 1);
                    continue;
                }
                low = std::min<uint32_t>(low, frame[i]);
                high = std::max<uint32_t>(high, frame[i]);
                sum += frame[i];
                ++good;
            }
            uint8_t got_low = 0, got_high = 0, got_mean = 0;
            EXPECT_EQ(calculate_statistic_by_frames(&got_low, &got_high, &got_mean, frame.data(), 57, 70), KARO_OK);
            EXPECT_EQ(got_low, low) << every;
            EXPECT_EQ(got_high, high) << every;
            EXPECT_EQ(got_mean, static_cast<uint8_t>(sum / good)) << every;
            EXPECT_EQ(frame, expected) << every;
            subtract_value(frame.data(), got_low, 70, 57);
            for (uint8_t& p : expected) p = static_cast<uint8_t>(p - low);
            EXPECT_EQ(frame, expected) << every;
        }
    }
}

TEST_F(Calibration, StatisticFromACapturedZone2Frame) {
    Bytes samples(110);
    for (uint32_t k = 0; k < 110; ++k) samples[k] = static_cast<uint8_t>(50 + k);
    samples[0] = 0;  // grid point (10, 14), a bad pixel
    calibration_data.bad_pixel[10 * 70 + 14] = 1;
    sensor->frames = {samples};
    uint8_t low = 0, high = 0, mean = 0;
    EXPECT_EQ(calculate_statistic_by_frames(&low, &high, &mean, nullptr, 10, 11), KARO_OK);
    EXPECT_EQ(sensor->log, (Log{"B0 2c=00 50", "R 00", "F 11x10", "W 2d=20"}));
    EXPECT_EQ(low, 51);
    EXPECT_EQ(high, 159);
    EXPECT_EQ(mean, (51 + 159) / 2);

    // The frame never gets ready: five polls, then 3, no frame read.
    sensor->log.clear();
    sensor->fixed[0x00] = 0xAA;
    EXPECT_EQ(calculate_statistic_by_frames(&low, nullptr, nullptr, nullptr, 10, 11), KARO_COMMAND_FAIL);
    EXPECT_EQ(sensor->Count("R 00"), 5u * 3000u);
    EXPECT_EQ(sensor->Count("F 11x10"), 0u);
}

TEST_F(Calibration, StatisticRefusesAGridBeyondTheFrame) {
    // The grid indexes the bad-pixel map and the given frame, one frame
    // each: zone 1 is exactly 57 × 70, and a zone-2 grid from (10, 14) in
    // steps of 4 fits 12 rows and 14 columns.
    const uint8_t refused[][2] = {{57, 71}, {58, 70}, {13, 11}, {10, 15}, {255, 255}};
    Bytes frame(SENSOR_FRAME_SIZE, 9);
    for (const auto& grid : refused) {
        uint8_t low = 0;
        EXPECT_EQ(calculate_statistic_by_frames(&low, nullptr, nullptr, frame.data(), grid[0], grid[1]),
                  KARO_COMMAND_FAIL)
            << int{grid[0]} << "x" << int{grid[1]};
        EXPECT_EQ(calculate_statistic_by_frames(&low, nullptr, nullptr, nullptr, grid[0], grid[1]),
                  KARO_COMMAND_FAIL);
    }
    EXPECT_TRUE(sensor->log.empty());
    EXPECT_EQ(frame, Bytes(SENSOR_FRAME_SIZE, 9));
    uint8_t mean = 0;
    EXPECT_EQ(calculate_statistic_by_frames(nullptr, nullptr, &mean, frame.data(), 12, 14), KARO_OK);
    EXPECT_EQ(mean, 9);
}

TEST_F(Calibration, PreCalibrationAndHardwareMean) {
    const std::string kMeasurementBlock = "B0 09=83 24 00 44 0f 08 20 20 00 00 52";
    sensor->fixed[0x69] = 0x5A;
    EXPECT_EQ(fp_tz_secure_pre_calibrate(), KARO_OK);
    EXPECT_EQ(sensor->log, (Log{"R 00", "R 01", "R 40", kMeasurementBlock, "B0 2c=00 15", "R 2d", "RB0 67*3",
                                "B0 33=5a 10 01", "R 35"}));

    // Detect mode on: switched off first. A failed statistic leaves the
    // target at 0.
    sensor->log.clear();
    sensor->queued[0x40] = {0x81};
    sensor->faults.Fail(kReadRegisters, sensor->faults.Calls(kReadRegisters));
    EXPECT_EQ(fp_tz_secure_pre_calibrate(), KARO_OK);
    EXPECT_EQ(sensor->Writes(), (Log{"W 0a=f4", "W 0c=44", "W 40=00", "B1 02=05 0c", kMeasurementBlock,
                                     "B0 2c=00 15", "B0 33=00 10 01"}));

    // Without a usable window the mean comes from a captured frame.
    sensor->log.clear();
    g_Zone2_bad_pixel = true;
    sensor->frame_fill = 0x33;
    EXPECT_EQ(fp_tz_secure_pre_calibrate(), KARO_OK);
    EXPECT_EQ(sensor->Writes(), (Log{kMeasurementBlock, "B0 2c=00 50", "W 2d=20", "B0 33=33 10 01"}));
    EXPECT_EQ(sensor->Count("F 70x57"), 1u);
    uint8_t mean = 0;
    sensor->log.clear();
    EXPECT_EQ(measure_hw_mean(&mean), KARO_OK);
    EXPECT_EQ(mean, 0x33);
    g_Zone2_bad_pixel = false;

    // The hardware mean.
    sensor->log.clear();
    EXPECT_EQ(measure_hw_mean(&mean), KARO_OK);
    EXPECT_EQ(mean, 0x5A);
    EXPECT_EQ(sensor->log, (Log{kMeasurementBlock, "B0 2c=00 15", "R 2d", "RB0 67*3"}));
    sensor->faults.Fail(kReadRegisters, sensor->faults.Calls(kReadRegisters));
    EXPECT_EQ(measure_hw_mean(&mean), KARO_COMMAND_FAIL);

    // The target that does not take, or never settles: 3.
    sensor->faults.Fail(kWriteRegisters, sensor->faults.Calls(kWriteRegisters) + 2);
    EXPECT_EQ(fp_tz_secure_pre_calibrate(), KARO_COMMAND_FAIL);
    sensor->fixed[0x35] = 0x80;
    EXPECT_EQ(fp_tz_secure_pre_calibrate(), KARO_COMMAND_FAIL);
}

TEST_F(Calibration, CalibrationSequence) {
    // Background, hardware mean, sensor mode, three bad-pixel frames and the
    // window, in this order, on a sensor of uniform frames.
    sensor->queued[0x69] = {0x50, 0x42};
    sensor->vdm = Bytes(SENSOR_FRAME_SIZE, 61);
    sensor->frame_fill = 0x40;
    EXPECT_EQ(tz_calibrate_dvr(), KARO_OK);
    const Log frame = {"W 2d=13", "R 00", "F 70x57", "W 2d=20"};
    const std::string measurement = "B0 09=83 24 00 44 0f 08 20 20 00 00 52";
    const std::string window = "B0 26=0e 36 04 0a 2e 04";
    Log expected = {"R 00", "R 01", "R 40", measurement, "B0 2c=00 15", "R 2d", "RB0 67*3", "B0 33=50 10 01",
                    "R 35",
                    "W 0a=f4", "W 0c=44", "W 50=01", "R 50", "VR 3990",
                    measurement, "B0 2c=00 15", "R 2d", "RB0 67*3",
                    "R 40", "B0 09=83 24 00 44 0f 08 20 20 01 05 12", window, "W 23=00", "W 24=38", "W 20=00",
                    "W 21=45",
                    "W 2c=00"};
    for (int f = 0; f < 3; ++f) expected.insert(expected.end(), frame.begin(), frame.end());
    expected.push_back("RB0 26*6");
    expected.push_back(window);
    EXPECT_EQ(sensor->log, expected);
    EXPECT_EQ(Bytes(calibration_data.vdm_bk, calibration_data.vdm_bk + SENSOR_FRAME_SIZE), sensor->vdm);
    EXPECT_EQ(calibration_data.vdm_mean, 0x42);
    EXPECT_EQ(calibration_data.bad_pixel_count, 0u);
    EXPECT_EQ(calibration_data.sensor_gain, 5);
    EXPECT_EQ(g_sensor_mode, SENSOR_MODE_SENSOR);
}

TEST_F(Calibration, DynamicIntensity) {
    struct Case {
        const char* name;
        uint8_t min, max, gain, dc_work, dc_register;
        Log adjustment;  // writes between the statistic and the capture
        uint8_t dc_after;
    };
    const Case cases[] = {
        {"white, min 100, gain 5", 100, 255, 5, 20, 0, {"W 0f=10"}, 16},
        {"white, min 250, gain 0", 250, 255, 0, 2, 0, {"W 0f=00"}, 0},
        {"black, max 100, gain 10", 0, 100, 10, 63, 0, {"W 0f=40"}, 64},
        {"both ends, gain 1", 0, 255, 1, 20, 0, {}, 20},
        {"both ends, gain 5", 0, 255, 5, 20, 0, {"W 12=04"}, 20},
        {"inside the range", 10, 200, 5, 20, 0, {}, 20},
        {"DC read first", 30, 255, 5, DC_WORK_UNKNOWN, 30, {"W 0f=1d"}, 29},
        {"gain beyond the table", 100, 255, 20, 20, 0, {"W 0f=12"}, 18},
    };
    for (const Case& c : cases) {
        sensor->log.clear();
        sensor->fixed[0x67] = c.min;
        sensor->fixed[0x68] = c.max;
        sensor->registers[0][0x12] = c.gain;
        sensor->registers[0][0x0F] = c.dc_register;
        calibration_data.sensor_dc_work = c.dc_work;
        uint8_t frame[SENSOR_FRAME_SIZE];
        EXPECT_EQ(yv9xx_fetch_dynamic_intensity(frame, 70, 57, &calibration_data, 1), KARO_OK) << c.name;
        Log writes = sensor->Writes();
        ASSERT_GE(writes.size(), 3u) << c.name;
        EXPECT_EQ(writes.front(), "B0 2c=00 57") << c.name;
        EXPECT_EQ(Log(writes.begin() + 1, writes.end() - 2), c.adjustment) << c.name;
        EXPECT_EQ(Log(writes.end() - 2, writes.end()), (Log{"B0 2c=00 13", "W 2d=20"})) << c.name;
        EXPECT_EQ(calibration_data.sensor_dc_work, c.dc_after) << c.name;
    }

    // Without its statistic the control leaves the settings and captures.
    sensor->log.clear();
    sensor->fixed[0x68] = 255;
    calibration_data.sensor_dc_work = 20;
    sensor->faults.Fail(kReadRegisters, sensor->faults.Calls(kReadRegisters));
    uint8_t frame[SENSOR_FRAME_SIZE];
    EXPECT_EQ(yv9xx_fetch_dynamic_intensity(frame, 70, 57, &calibration_data, 1), KARO_OK);
    EXPECT_EQ(sensor->Writes(), (Log{"B0 2c=00 57", "B0 2c=00 13", "W 2d=20"}));
}

// Once no clean window was found, the control's zone-2 statistic comes from
// a captured 10 × 11 sample frame, its bad grid points left out. Here grid
// point (10, 14), sample 0, is bad; counted, its value would change the
// decision of every case but "both ends". The other samples are 128, but
// sample 12 (the case's minimum) and sample 60 (its maximum).
TEST_F(Calibration, DynamicIntensityFromASampleFrame) {
    struct Case {
        const char* name;
        uint8_t low, high, bad, gain, dc_work;
        Log adjustment;
        uint8_t dc_after;
    };
    const Case cases[] = {
        // 100 · 1024 = 102400 pays 4 steps of 24371 (97484): 20 → 16.
        {"white, min 100, gain 5", 100, 255, 0, 5, 20, {"W 0f=10"}, 16},
        // (255 − 100) · 1024 = 158720 pays 4 steps of 36454, but the DC
        // stops at 64.
        {"black, max 100, gain 10", 0, 100, 255, 10, 63, {"W 0f=40"}, 64},
        {"both ends, gain 5", 0, 255, 128, 5, 20, {"W 12=04"}, 20},
        // Counted, the bad 255 would make 30 · 1024 pay one step down.
        {"inside the range", 30, 200, 255, 5, 20, {}, 20},
    };
    g_Zone2_bad_pixel = true;
    calibration_data.bad_pixel[10 * 70 + 14] = 1;
    for (const Case& c : cases) {
        sensor->log.clear();
        Bytes samples(110, 128);
        samples[0] = c.bad;
        samples[12] = c.low;
        samples[60] = c.high;
        sensor->frames = {samples, Bytes(SENSOR_FRAME_SIZE, 9)};
        sensor->registers[0][0x12] = c.gain;
        calibration_data.sensor_dc_work = c.dc_work;
        Bytes frame(SENSOR_FRAME_SIZE);
        EXPECT_EQ(yv9xx_fetch_dynamic_intensity(frame.data(), 70, 57, &calibration_data, 1), KARO_OK) << c.name;
        EXPECT_EQ(sensor->Count("F 11x10"), 1u) << c.name;
        Log expected = {"B0 2c=00 50", "W 2d=20"};
        expected.insert(expected.end(), c.adjustment.begin(), c.adjustment.end());
        expected.insert(expected.end(), {"B0 2c=00 13", "W 2d=20"});
        EXPECT_EQ(sensor->Writes(), expected) << c.name;
        EXPECT_EQ(calibration_data.sensor_dc_work, c.dc_after) << c.name;
    }

    // A sample frame that cannot be read: the settings stay, the capture
    // follows.
    sensor->log.clear();
    sensor->faults.Fail(kGetFrame, sensor->faults.Calls(kGetFrame));
    calibration_data.sensor_dc_work = 20;
    Bytes frame(SENSOR_FRAME_SIZE);
    EXPECT_EQ(yv9xx_fetch_dynamic_intensity(frame.data(), 70, 57, &calibration_data, 1), KARO_OK);
    EXPECT_EQ(sensor->Writes(), (Log{"B0 2c=00 50", "B0 2c=00 13", "W 2d=20"}));
    EXPECT_EQ(calibration_data.sensor_dc_work, 20);
}

TEST_F(Calibration, CapturedFramesLoseTheirMinimum) {
    Bytes raw(SENSOR_FRAME_SIZE);
    for (uint32_t i = 0; i < SENSOR_FRAME_SIZE; ++i) raw[i] = static_cast<uint8_t>(30 + i % 100);
    raw[500] = 3;  // a stuck pixel, marked bad
    calibration_data.bad_pixel[500] = 1;
    calibration_data.vdm_mean = 10;
    sensor->frames = {raw};
    Bytes frame(SENSOR_FRAME_SIZE);
    EXPECT_EQ(capture_frames_offset_removed(frame.data(), 70, 57, &calibration_data, 1), KARO_OK);
    EXPECT_EQ(sensor->log, (Log{"B0 2c=00 13", "R 00", "F 70x57", "W 2d=20"}));
    EXPECT_EQ(frame[0], 0);
    EXPECT_EQ(frame[99], 99);
    EXPECT_EQ(frame[500], static_cast<uint8_t>(11 - 30));  // the replacement wraps

    // A failed read still has its frame worked, and answers its failure.
    sensor->log.clear();
    sensor->faults.Fail(kGetFrame, sensor->faults.Calls(kGetFrame));
    EXPECT_EQ(capture_frames_offset_removed(frame.data(), 70, 57, &calibration_data, 1), KARO_COMMAND_FAIL);
    EXPECT_EQ(sensor->Count("W 2d=20"), 0u);
}

TEST_F(Calibration, DetectCalibrationLowersTheDcBelowTheCeiling) {
    sensor->registers[0][0x0D] = 0x0A;
    sensor->registers[0][0x0E] = 0x06;
    sensor->registers[0][0x0F] = 0x05;
    sensor->queued[0x69] = {200, 150, 120};
    EXPECT_EQ(calibrate_detect_mode_9_series(), KARO_OK);
    EXPECT_EQ(calibration_data.detect_vref_sel, 0x0A);
    EXPECT_EQ(calibration_data.detect_dc_p, 0x06);
    EXPECT_EQ(calibration_data.detect_dc_c, 3);
    EXPECT_EQ(calibration_data.detect_gain, 10);
    EXPECT_EQ(calibration_data.detect_thh, 170);
    EXPECT_EQ(calibration_data.detect_thl, 0);
    EXPECT_EQ(calibration_data.sensor_dc_work, DC_WORK_UNKNOWN);
    EXPECT_EQ(sensor->Count("W 12=0a"), 1u);
    const Log writes = sensor->Writes();
    EXPECT_EQ(Log(writes.begin() + 2, writes.end()),
              (Log{"W 12=0a", "W 0f=05", "B0 2c=00 57", "W 0f=04", "B0 2c=00 57", "W 0f=03", "B0 2c=00 57"}));

    // A mean that never falls: the DC ends at 0 and the threshold wraps.
    sensor->log.clear();
    sensor->registers[0][0x0F] = 0x05;
    sensor->fixed[0x69] = 220;
    EXPECT_EQ(calibrate_detect_mode_9_series(), KARO_OK);
    EXPECT_EQ(calibration_data.detect_dc_c, 0);
    EXPECT_EQ(calibration_data.detect_thh, 14);
    EXPECT_EQ(sensor->Count("B0 2c=00 57"), 5u);

    // A failed statistic fails the calibration.
    sensor->faults.Fail(kReadRegisters, sensor->faults.Calls(kReadRegisters) + 1);
    EXPECT_EQ(calibrate_detect_mode_9_series(), KARO_COMMAND_FAIL);
}

TEST_F(Calibration, DetectCalibrationFromSampleFrames) {
    // Without a clean window the zone-2 mean comes from sample frames, the
    // bad grid point (10, 14), sample 0, left out.
    g_Zone2_bad_pixel = true;
    calibration_data.bad_pixel[10 * 70 + 14] = 1;
    sensor->registers[0][0x0F] = 0x05;
    // At DC 5: 109 good samples of 128, mean 128, not below the ceiling (the
    // bad 0 counted would give 13952 / 110 = 126). At DC 4: 100 of 120 and
    // 9 of 130, mean 13170 / 109 = 120 (the bad 255 counted: 122).
    Bytes first(110, 128);
    first[0] = 0;
    Bytes second(110, 120);
    for (uint32_t k = 1; k <= 9; ++k) second[k * 11] = 130;
    second[0] = 255;
    sensor->frames = {first, second};
    EXPECT_EQ(calibrate_detect_mode_9_series(), KARO_OK);
    EXPECT_EQ(calibration_data.detect_dc_c, 4);
    EXPECT_EQ(calibration_data.detect_thh, 120 + 50);
    const Log writes = sensor->Writes();
    EXPECT_EQ(Log(writes.begin() + 2, writes.end()),
              (Log{"W 12=0a", "W 0f=05", "B0 2c=00 50", "W 2d=20", "W 0f=04", "B0 2c=00 50", "W 2d=20"}));
    EXPECT_EQ(sensor->Count("F 11x10"), 2u);

    // A sample frame that never gets ready fails the calibration.
    sensor->fixed[0x00] = 0xAA;
    EXPECT_EQ(calibrate_detect_mode_9_series(), KARO_COMMAND_FAIL);
}

TEST_F(Calibration, BadPixelWideningAndCount) {
    Bytes row = {0, 1, 0, 0, 1, 1, 0};
    EXPECT_EQ(widen_bad_pixel_runs(row.data(), 7), 5u);
    EXPECT_EQ(row, (Bytes{0, 1, 1, 0, 1, 1, 1}));
    Bytes end = {0, 0, 1};
    EXPECT_EQ(widen_bad_pixel_runs(end.data(), 3), 1u);
}

// A frame at 128 with `marks` isolated marks (0 and 255 by turns) every third
// pixel, each widened to two, and one more on the last pixel when `last`.
Bytes MarkedFrame(uint32_t marks, bool last) {
    Bytes frame(SENSOR_FRAME_SIZE, 128);
    for (uint32_t k = 0; k < marks; ++k) frame[3 * k] = k % 2 ? 255 : 0;
    if (last) frame[SENSOR_FRAME_SIZE - 1] = 0;
    return frame;
}

TEST_F(Calibration, BadPixelLimitAndCentre) {
    struct Case {
        const char* name;
        Bytes frame;
        uint32_t count;
        bool searched;
    };
    Bytes centre(SENSOR_FRAME_SIZE, 128);
    centre[CENTRE_PIXEL] = 255;
    const Case cases[] = {
        {"1995 marks pass", MarkedFrame(997, true), 1995, true},
        {"1996 marks fail", MarkedFrame(998, false), 1996, false},
        {"the centre pixel", centre, 2, false},
    };
    for (const Case& c : cases) {
        sensor->log.clear();
        PutDefaultWindow(sensor.get());
        sensor->frames = {c.frame};
        uint32_t count = 0;
        EXPECT_EQ(yv9xx_calibrate_bad_pixel(&calibration_data, &count), KARO_OK) << c.name;
        EXPECT_EQ(count, c.count) << c.name;
        EXPECT_EQ(sensor->Count("RB0 26*6"), c.searched ? 1u : 0u) << c.name;
        EXPECT_EQ(sensor->Count("F 70x57"), 3u) << c.name;
        EXPECT_EQ(sensor->Writes().back().substr(0, 6), "B0 26=") << c.name;
    }
    EXPECT_EQ(calibration_data.bad_pixel[CENTRE_PIXEL], 1);
    EXPECT_EQ(calibration_data.bad_pixel[CENTRE_PIXEL + 1], 1);
}

TEST_F(Calibration, BadPixelFramesThatFail) {
    // A frame that never came: 3, and no map at all.
    Bytes frame(SENSOR_FRAME_SIZE, 128);
    frame[100] = 0;
    sensor->frames = {frame};
    sensor->faults.Fail(kGetFrame, 1);
    uint32_t count = 77;
    EXPECT_EQ(yv9xx_calibrate_bad_pixel(&calibration_data, &count), KARO_COMMAND_FAIL);
    EXPECT_EQ(Bytes(calibration_data.bad_pixel, calibration_data.bad_pixel + SENSOR_FRAME_SIZE),
              Bytes(SENSOR_FRAME_SIZE, 0));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(sensor->Count("B0 26=0e 36 04 0a 2e 04"), 0u);

    // A trigger that fails: the map as marked so far, unwidened and
    // uncounted, and the window written.
    sensor->log.clear();
    sensor->faults.Clear();
    sensor->faults.Fail(kWriteRegister, sensor->faults.Calls(kWriteRegister) + 3);  // the second trigger
    count = 77;
    EXPECT_EQ(yv9xx_calibrate_bad_pixel(&calibration_data, &count), KARO_OK);
    EXPECT_EQ(sensor->Count("F 70x57"), 1u);
    EXPECT_EQ(calibration_data.bad_pixel[100], 1);
    EXPECT_EQ(calibration_data.bad_pixel[101], 0);
    EXPECT_EQ(count, 77u);
}

TEST_F(Calibration, WindowSearch) {
    auto column = [](int x) {
        std::vector<int> pixels;
        for (int y = 0; y < 57; ++y) pixels.push_back(y * 70 + x);
        return pixels;
    };
    std::vector<int> all(SENSOR_FRAME_SIZE);
    std::iota(all.begin(), all.end(), 0);
    std::vector<int> columns_14_15 = column(14);
    for (int p : column(15)) columns_14_15.push_back(p);
    struct Case {
        const char* name;
        std::vector<int> bad;
        uint8_t col_begin, col_end, row_begin, row_end;
        bool failed;
    };
    const Case cases[] = {
        {"clear", {}, 14, 54, 10, 46, false},
        {"grid point (10, 14)", {10 * 70 + 14}, 14, 54, 11, 47, false},
        {"(10, 14) and (11, 14)", {10 * 70 + 14, 11 * 70 + 14}, 14, 54, 9, 45, false},
        {"off the grid", {12 * 70 + 16}, 14, 54, 10, 46, false},
        {"column 14", column(14), 15, 55, 10, 46, false},
        {"columns 14 and 15", columns_14_15, 13, 53, 10, 46, false},
        {"every pixel", all, 14, 54, 10, 46, true},
    };
    for (const Case& c : cases) {
        g_Zone2_bad_pixel = false;
        reset_zone2_window();
        PutDefaultWindow(sensor.get());
        std::memset(calibration_data.bad_pixel, 0, SENSOR_FRAME_SIZE);
        for (int p : c.bad) calibration_data.bad_pixel[p] = 1;
        search_zone2_window(&calibration_data);
        EXPECT_EQ(g_Zone2_bad_pixel, c.failed) << c.name;
        EXPECT_EQ(calibration_data.z2_col_begin, c.col_begin) << c.name;
        EXPECT_EQ(calibration_data.z2_col_end, c.col_end) << c.name;
        EXPECT_EQ(calibration_data.z2_row_begin, c.row_begin) << c.name;
        EXPECT_EQ(calibration_data.z2_row_end, c.row_end) << c.name;
        EXPECT_EQ(calibration_data.z2_col_step, 4) << c.name;
    }
    // A step of 0 in the registers cannot be searched.
    g_Zone2_bad_pixel = false;
    sensor->registers[0][0x2B] = 0;
    std::memset(calibration_data.bad_pixel, 0, SENSOR_FRAME_SIZE);
    search_zone2_window(&calibration_data);
    EXPECT_TRUE(g_Zone2_bad_pixel);
}

// The simulated sensor: whole calibrations.

sim::GrayImage StripedFinger() {
    sim::GrayImage image;
    image.width = 70;
    image.height = 57;
    image.pixels.resize(SENSOR_FRAME_SIZE);
    for (uint32_t i = 0; i < SENSOR_FRAME_SIZE; ++i) image.pixels[i] = ((i % 70) + (i / 70) / 3) % 8 < 4 ? 40 : 190;
    return image;
}

TEST(SimulatedCalibration, StoresTheFourteenValuesInOrder) {
    SensorRig rig;
    const std::pair<uint32_t, uint8_t> stuck[] = {{100, 0}, {101, 255}, {2000, 255}, {3200, 0}, {3989, 0}};
    for (const auto& s : stuck) rig.sensor.AddBadPixel(s.first, s.second);
    // Each run grows by the pixel to its right; the last pixel has none.
    Bytes widened(SENSOR_FRAME_SIZE, 0);
    for (const uint32_t i : {100u, 101u, 102u, 2000u, 2001u, 3200u, 3201u, 3989u}) widened[i] = 1;
    ASSERT_TRUE(rig.Calibrate());

    EXPECT_EQ(Bytes(calibration_data.bad_pixel, calibration_data.bad_pixel + SENSOR_FRAME_SIZE), widened);
    EXPECT_EQ(calibration_data.bad_pixel_count, 8u);
    EXPECT_FALSE(g_Zone2_bad_pixel);
    EXPECT_EQ(Bytes(calibration_data.vdm_bk, calibration_data.vdm_bk + SENSOR_FRAME_SIZE), rig.sensor.vdm());
    EXPECT_EQ(calibration_data.sensor_gain, 5);
    EXPECT_EQ(calibration_data.detect_gain, 10);
    // The detect DC came down from the trim until the zone-2 mean fell below
    // 128, and the threshold sits 50 above that mean.
    EXPECT_LT(calibration_data.detect_dc_c, 0x28);
    EXPECT_GE(calibration_data.detect_thh, 50);
    EXPECT_LT(calibration_data.detect_thh, 128 + 50);
    ASSERT_EQ(rig.store.order.size(), CALIBRATION_VALUE_COUNT);
    for (uint32_t i = 0; i < CALIBRATION_VALUE_COUNT; ++i) {
        const calibration_value& v = CALIBRATION_VALUES[i];
        EXPECT_EQ(rig.store.order[i], v.name);
        EXPECT_EQ(rig.store.values[v.name], Bytes(v.field, v.field + v.length));
    }
}

TEST(SimulatedCalibration, WindowMovesOffABadGridPoint) {
    SensorRig rig;
    rig.sensor.AddBadPixel(10 * 70 + 14, 255);
    ASSERT_TRUE(rig.Calibrate());
    EXPECT_EQ(calibration_data.z2_row_begin, 11);
    EXPECT_EQ(calibration_data.z2_row_end, 47);
    EXPECT_EQ(rig.sensor.Register(0, 0x29), 11);
    EXPECT_EQ(rig.sensor.Register(0, 0x2A), 47);
}

TEST(SimulatedCalibration, NothingStoredWithAFingerOrWithoutABackground) {
    {
        SensorRig rig;
        rig.sensor.PlaceFinger(StripedFinger());
        EXPECT_FALSE(rig.Calibrate());
        EXPECT_TRUE(rig.store.order.empty());
    }
    {
        // A failed VDM read hands on zeros and answers 3.
        SensorRig rig;
        ASSERT_TRUE(sensor_init(&rig.device));
        std::memset(g_frame, 0x5A, SENSOR_FRAME_SIZE);
        rig.device.faults.Fail(kReadVdm);
        EXPECT_EQ(tz_calibrate_dvr(), KARO_COMMAND_FAIL);
        EXPECT_EQ(Bytes(g_frame, g_frame + SENSOR_FRAME_SIZE), Bytes(SENSOR_FRAME_SIZE, 0));
        EXPECT_EQ(Bytes(calibration_data.vdm_bk, calibration_data.vdm_bk + SENSOR_FRAME_SIZE), Bytes(SENSOR_FRAME_SIZE, 0));
        rig.device.faults.Fail(kReadVdm, rig.device.faults.Calls(kReadVdm));
        EXPECT_FALSE(sensor_calibrate(&rig.device, 0, CalibrationStore::PutByte, CalibrationStore::PutData));
        EXPECT_TRUE(rig.store.order.empty());
    }
    {
        // The host refuses a value: the ones before it stay stored.
        SensorRig rig;
        rig.store.fail_at = u"detect_gain";
        EXPECT_FALSE(rig.Calibrate());
        EXPECT_EQ(rig.store.order.size(), 5u);
        EXPECT_EQ(rig.store.values.size(), 4u);
    }
}

// Empty sensors of every kind the simulator makes, each with several
// seeds (the background's fixed pattern and the noise): none of them holds a
// finger, so every one calibrates.
TEST(SimulatedCalibration, EveryEmptySensorCalibrates) {
    struct Kind {
        const char* name;
        void (*set)(sim::SensorOptions*);
    };
    const Kind kinds[] = {
        {"as made", [](sim::SensorOptions*) {}},
        {"without noise", [](sim::SensorOptions* o) { o->noise = 0; }},
        {"noisy", [](sim::SensorOptions* o) { o->noise = 5; }},
        {"twice the fixed pattern", [](sim::SensorOptions* o) { o->background_spread = 12; }},
        {"steep gradient", [](sim::SensorOptions* o) { o->background_gradient = 120; }},
        {"dark background", [](sim::SensorOptions* o) { o->background_mean = 30; }},
        {"bright background", [](sim::SensorOptions* o) { o->background_mean = 200; }},
        {"high reference level", [](sim::SensorOptions* o) { o->reference_level = 120; }},
    };
    constexpr uint64_t kSeeds = 12;
    for (const Kind& kind : kinds) {
        for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
            SCOPED_TRACE(std::string(kind.name) + ", seed " + std::to_string(seed));
            sim::SensorOptions options;
            options.seed = seed;
            kind.set(&options);
            SensorRig rig(options);
            EXPECT_TRUE(rig.Calibrate());
        }
    }
}

// The background is subtracted from every later frame: a finger on half or
// a third of the sensor's width is refused as a whole one is (15), and
// nothing is stored. Touches whose impressions cover the whole sensor, so
// that each part is all finger.
TEST(SimulatedCalibration, APartOfAFingerIsRefusedLikeAWholeOne) {
    struct Part {
        const char* name;
        uint32_t first_column;
        uint32_t end_column;
    };
    const Part parts[] = {{"left half", 0, 35}, {"right half", 35, 70},   {"left third", 0, 23},
                          {"middle third", 23, 47}, {"right third", 47, 70}};
    const std::pair<uint64_t, uint32_t> touches[] = {{2002, 5}, {2004, 0}, {2009, 0}, {2011, 100}, {2014, 5}};
    for (const auto& touch : touches) {
        const sim::GrayImage impression =
            sim::fingers::MakeImpression(sim::fingers::MakeMasterFinger(touch.first), touch.second);
        for (const Part& part : parts) {
            SCOPED_TRACE(std::string(part.name) + " of finger " + std::to_string(touch.first));
            sim::GrayImage partial = impression;
            for (uint32_t i = 0; i < SENSOR_FRAME_SIZE; ++i) {
                const uint32_t column = i % SENSOR_WIDTH;
                if (column < part.first_column || column >= part.end_column) partial.pixels[i] = 255;
            }
            SensorRig rig;
            rig.sensor.PlaceFinger(partial);
            ASSERT_TRUE(sensor_init(&rig.device));
            EXPECT_EQ(tz_calibrate_dvr(), KARO_FINGER_DOWN);
            EXPECT_FALSE(sensor_calibrate(&rig.device, 0, CalibrationStore::PutByte, CalibrationStore::PutData));
            EXPECT_TRUE(rig.store.order.empty());
        }
    }
}

TEST(SimulatedCalibration, LoadRestoresTheSensor) {
    CalibrationStore stored;
    calibration_data_t calibrated{};
    {
        SensorRig rig;
        ASSERT_TRUE(rig.Calibrate());
        stored = rig.store;
        calibrated = calibration_data;
    }
    // The sensor that made them took its calibration frames with it.
    EXPECT_TRUE(std::all_of(calibration_data.vdm_bk, calibration_data.vdm_bk + SENSOR_FRAME_SIZE,
                            [](uint8_t b) { return b == 0; }));

    // A new enclave: the values come back from the host.
    SensorRig rig;
    rig.store = stored;
    ASSERT_TRUE(sensor_init(&rig.device));
    ASSERT_TRUE(sensor_load_calibration(&rig.device, 0, CalibrationStore::GetByte, CalibrationStore::GetData));
    EXPECT_EQ(std::memcmp(&calibration_data.sensor_gain, &calibrated.sensor_gain, 12), 0);
    EXPECT_EQ(std::memcmp(calibration_data.vdm_bk, calibrated.vdm_bk, SENSOR_FRAME_SIZE), 0);
    EXPECT_EQ(std::memcmp(calibration_data.bad_pixel, calibrated.bad_pixel, SENSOR_FRAME_SIZE), 0);
    EXPECT_EQ(rig.sensor.vdm(), Bytes(calibrated.vdm_bk, calibrated.vdm_bk + SENSOR_FRAME_SIZE));
    uint8_t block[MODE_BLOCK_SIZE];
    sensor_mode_block(block);
    for (uint8_t i = 0; i < MODE_BLOCK_SIZE; ++i) EXPECT_EQ(rig.sensor.Register(0, 0x09 + i), block[i]);
    EXPECT_EQ(g_sensor_mode, SENSOR_MODE_SENSOR);

    // A callback failing at "detect_dc_c": seven values loaded, no sensor
    // access.
    ResetDriverGlobals();
    SensorRig fresh;
    fresh.store = stored;
    fresh.store.fail_at = u"detect_dc_c";
    const uint64_t calls = fresh.device.faults.TotalCalls();
    EXPECT_FALSE(sensor_load_calibration(&fresh.device, 0, CalibrationStore::GetByte, CalibrationStore::GetData));
    EXPECT_EQ(fresh.device.faults.TotalCalls(), calls);
    EXPECT_EQ(std::memcmp(&calibration_data.sensor_gain, &calibrated.sensor_gain, 7), 0);
    EXPECT_EQ(calibration_data.detect_dc_c, 0);
    EXPECT_EQ(calibration_data.detect_thh, 0);
}

}  // namespace
