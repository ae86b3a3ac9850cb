// Register sequences against the register map: golden logs of power-on, the
// three modes, leaving detect mode, the VDM access and the trim load; the
// reset check and the recovery state machine as a table of check outcomes.
#include <gtest/gtest.h>

#include "UMDF/UMDFSource/YV9XX/karo_fp_common_9XX.h"
#include "UMDF/UMDFSource/YV9XX/sensor_driver.h"
#include "tests/sensor/sensor_test_support.h"

namespace {

using namespace sensor_test;
using Log = std::vector<std::string>;

// The window burst appears in power-on, detect entry and sensor-mode entry, so one constant keeps
// those expectations in step.
const std::string kWindow = "B0 26=0e 36 04 0a 2e 04";
// Power-on as logged when its poll of 0x80 passes at the first read. The recovery test removes
// that read, entry 3, to compare writes only.
const Log kPowerOn = {"W 0a=fd", "W 35=02", "W 80=00", "R 80",    "W 0a=fc",
                      "B0 01=0f 07", "W 0c=22", "W 09=83", kWindow};
// The writes of sensor-mode entry after its status read. They end with the write to 0x21, which
// tests fail to make a mode change fail.
const Log kSensorModeWrites = {"B0 09=83 24 00 44 0f 08 20 20 01 05 12", kWindow, "W 23=00", "W 24=38",
                               "W 20=00", "W 21=45"};

// Joins expected fragments in order, since whole logs are compared.
Log Concat(std::initializer_list<Log> parts) {
    Log all;
    for (const Log& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

class Modes : public ::testing::Test {
protected:
    // Globals and the scripted sensor are fresh for each test, so no mode, count or log carries
    // over. The calibration values reappear in the expected bursts. The detect burst carries 0a,
    // 06 and 22, and the bank-1 burst carries a9 and 00. The sensor-mode burst carries 0f 08 20
    // and 05.
    Modes() {
        ResetDriverGlobals();
        sensor = std::make_unique<ScriptedSensor>();
        calibration_data_t& cd = calibration_data;
        cd.sensor_gain = 5;
        cd.sensor_vref_sel = 0x0F;
        cd.sensor_dc_p = 0x08;
        cd.sensor_dc_c = 0x20;
        cd.detect_gain = 0x0A;
        cd.detect_vref_sel = 0x0A;
        cd.detect_dc_p = 0x06;
        cd.detect_dc_c = 0x22;
        cd.detect_thh = 0xA9;
        cd.detect_thl = 0x00;
    }
    std::unique_ptr<ScriptedSensor> sensor;
};

TEST_F(Modes, SensorInitRunsPowerOnOnlyAfterAReset) {
    // Status 0x01 marks a reset, so power-on follows the reads of registers 0 and 1.
    sensor->status = 0x01;
    EXPECT_EQ(fp_tz_secure_sensor_init(), KARO_OK);
    EXPECT_EQ(sensor->log, Concat({{"R 00", "R 01"}, kPowerOn}));

    sensor->log.clear();
    sensor->status = 0x04;  // a finger, no reset
    EXPECT_EQ(fp_tz_secure_sensor_init(), KARO_OK);
    EXPECT_EQ(sensor->log, (Log{"R 00", "R 01"}));

    sensor->log.clear();
    sensor->fixed[0x00] = 0x00;  // no token
    EXPECT_EQ(fp_tz_secure_sensor_init(), KARO_COMMAND_FAIL);
    // Without the token the reads repeat until the log holds 3000 entries, and no power-on
    // follows.
    EXPECT_EQ(sensor->log.size(), 3000u);
}

TEST_F(Modes, PowerOnGoesOnWhenItsPollFails) {
    // 0xC0 never satisfies the poll, so all 3000 reads of 0x80 are made. Power-on still sends
    // every later write and answers OK.
    sensor->fixed[0x80] = 0xC0;
    EXPECT_EQ(yv9xx_power_on_initialize(), KARO_OK);
    EXPECT_EQ(sensor->Writes(), (Log{"W 0a=fd", "W 35=02", "W 80=00", "W 0a=fc", "B0 01=0f 07", "W 0c=22",
                                     "W 09=83", kWindow}));
    EXPECT_EQ(sensor->Count("R 80"), 3000u);

    sensor->log.clear();
    sensor->faults.Fail(kWriteRegisters, sensor->faults.Calls(kWriteRegisters));  // the interrupt-control burst
    EXPECT_EQ(yv9xx_power_on_initialize(), KARO_COMMAND_FAIL);
    // The failed burst is the last write logged, so power-on stops at a failing write, unlike at a
    // failing poll.
    EXPECT_EQ(sensor->Writes().back(), "B0 01=0f 07");
}

TEST_F(Modes, DetectModeEntry) {
    EXPECT_EQ(fp_tz_secure_set_detect_mode(), KARO_OK);
    EXPECT_EQ(sensor->log, (Log{"R 40", kWindow, "B0 09=83 f4 03 44 0a 06 22 20 01 0a 72", "B0 01=0c 07",
                                "W 0c=22", "W 0b=03", "W 0a=fc", "B1 45=00 a9 87 13 00 03"}));
    EXPECT_EQ(g_sensor_mode, SENSOR_MODE_DETECT);

    // Its writes decide nothing: it answers 0 when they all fail.
    sensor->log.clear();
    sensor->failing_writes = {0x0A, 0x0B, 0x0C};
    sensor->faults.Fail(kWriteRegisters, sensor->faults.Calls(kWriteRegisters), 3);
    sensor->faults.Fail(kWriteRegistersBank1, sensor->faults.Calls(kWriteRegistersBank1));
    EXPECT_EQ(fp_tz_secure_set_detect_mode(), KARO_OK);
    // Still eight entries: the failed writes neither stop the sequence nor are retried.
    EXPECT_EQ(sensor->log.size(), 8u);
}

TEST_F(Modes, SensorModeEntryLeavesDetectModeFirst) {
    // 0x81 carries both bits that mark detect mode, so the exit runs first. It writes 0a and 0c,
    // clears 0x40, rereads it and sends the bank-1 burst.
    sensor->queued[0x40] = {0x81};
    calibration_data.sensor_dc_work = 0x10;
    g_sensor_mode = SENSOR_MODE_DETECT;
    EXPECT_EQ(fp_tz_secure_set_sensor_mode(), KARO_OK);
    EXPECT_EQ(sensor->log, Concat({{"R 40", "W 0a=f4", "W 0c=44", "W 40=00", "R 40", "B1 02=05 0c"},
                                   kSensorModeWrites}));
    EXPECT_EQ(g_sensor_mode, SENSOR_MODE_SENSOR);
    // Leaving detect mode marks the working dc value unknown.
    EXPECT_EQ(calibration_data.sensor_dc_work, DC_WORK_UNKNOWN);

    // 0x80 or 0x01 alone is not detect mode.
    for (const uint8_t status : {0x80, 0x01}) {
        sensor->log.clear();
        sensor->queued[0x40] = {status};
        EXPECT_EQ(fp_tz_secure_set_sensor_mode(), KARO_OK);
        // With 0x80 or 0x01 alone, the status read is followed straight by the sensor-mode writes.
        EXPECT_EQ(sensor->log, Concat({{"R 40"}, kSensorModeWrites}));
    }

    // Its answer is that of the last write.
    sensor->log.clear();
    sensor->failing_writes = {0x21};
    // The failing write to 0x21 is the last one sent, and its answer is returned.
    EXPECT_EQ(fp_tz_secure_set_sensor_mode(), KARO_COMMAND_FAIL);
}

TEST_F(Modes, PowerOffAnswersSuccessEvenWhenItsWritesFail) {
    g_sensor_mode = SENSOR_MODE_SENSOR;
    // Power-off reads the mode status first; its three writes fail, yet it answers OK.
    sensor->failing_writes = {0x0A, 0x0B, 0x0C};
    EXPECT_EQ(fp_tz_secure_set_power_off(), KARO_OK);
    EXPECT_EQ(sensor->log, (Log{"R 40", "W 0c=22", "W 0b=03", "W 0a=fc"}));
    EXPECT_EQ(g_sensor_mode, SENSOR_MODE_POWER_OFF);

    // A failed detect exit ends the sequence with its answer, mode unchanged.
    sensor->log.clear();
    g_sensor_mode = SENSOR_MODE_DETECT;
    // The write clearing 0x40 fails, but the exit still sends its bank-1 burst; power-off then
    // stops without its own writes.
    sensor->failing_writes = {0x40};
    sensor->queued[0x40] = {0x81};
    EXPECT_EQ(fp_tz_secure_set_power_off(), KARO_COMMAND_FAIL);
    EXPECT_EQ(sensor->Writes(), (Log{"W 0a=f4", "W 0c=44", "W 40=00", "B1 02=05 0c"}));
    EXPECT_EQ(g_sensor_mode, SENSOR_MODE_DETECT);
}

TEST_F(Modes, DetectExitKeepsTheWriteAnswerWhenDetectStaysOn) {
    // 0x80 never clears, so the poll runs its 3000 reads; the answer still comes from the writes.
    sensor->fixed[0x40] = 0x80;
    EXPECT_EQ(fp_tz_secure_set_detect_mode_exit(), KARO_OK);
    EXPECT_EQ(sensor->Count("R 40"), 3000u);
    EXPECT_EQ(sensor->Writes(), (Log{"W 0a=f4", "W 0c=44", "W 40=00", "B1 02=05 0c"}));
}

TEST_F(Modes, VdmAccessAndTrimLoad) {
    uint8_t frame[SENSOR_FRAME_SIZE] = {};
    // A 70 × 57 frame moves as one 3990-byte VDM transfer. Each direction first writes 0a and 0c,
    // then sets 0x50 to 01 for a read or 03 for a write, and reads 0x50 back.
    EXPECT_EQ(read_vdm_frame(frame, 70, 57), KARO_OK);
    EXPECT_EQ(write_vdm_frame(frame, 70, 57), KARO_OK);
    EXPECT_EQ(sensor->log, (Log{"W 0a=f4", "W 0c=44", "W 50=01", "R 50", "VR 3990", "W 0a=f4", "W 0c=44",
                                "W 50=03", "R 50", "VW 3990"}));

    sensor->log.clear();
    // The three bytes preset at 0x0D..0x0F must come back in order from one 3-byte read.
    sensor->registers[0][0x0D] = 0x0A;
    sensor->registers[0][0x0E] = 0x06;
    sensor->registers[0][0x0F] = 0x28;
    uint8_t trims[3] = {};
    EXPECT_EQ(read_detect_trims(trims), KARO_OK);
    EXPECT_EQ(sensor->log, (Log{"B0 11=01 00 72", "B0 34=07 01", "R 35", "RB0 0d*3"}));
    EXPECT_EQ(Bytes(trims, trims + 3), (Bytes{0x0A, 0x06, 0x28}));

    sensor->log.clear();
    // Failing the first burst ends the load at once, before the read of 0x35.
    sensor->faults.Fail(kWriteRegisters, sensor->faults.Calls(kWriteRegisters));
    EXPECT_EQ(read_detect_trims(trims), KARO_COMMAND_FAIL);
    EXPECT_EQ(sensor->log, (Log{"B0 11=01 00 72"}));
}

TEST_F(Modes, ResetCheck) {
    // Status 0 and 0x04 pass, while 0x01 and 0x02 fail.
    EXPECT_EQ(check_reset(), KARO_OK);
    sensor->status = 0x04;
    EXPECT_EQ(check_reset(), KARO_OK);
    for (const uint8_t status : {0x01, 0x02}) {
        sensor->status = status;
        EXPECT_EQ(check_reset(), KARO_COMMAND_FAIL);
    }
    sensor->status = 0;
    sensor->faults.Fail(kReadRegister, sensor->faults.Calls(kReadRegister) + 1);  // the status read
    EXPECT_EQ(check_reset(), KARO_COMMAND_FAIL);

    sensor->log.clear();
    // Without the token, the check logs 9000 reads of register 0 and nothing else before failing.
    sensor->fixed[0x00] = 0x00;
    EXPECT_EQ(check_reset(), KARO_COMMAND_FAIL);
    EXPECT_EQ(sensor->Count("R 00"), 9000u);
    EXPECT_EQ(sensor->log.size(), 9000u);
}

TEST_F(Modes, RecoveryRestoresTheBackgroundAndTheMode) {
    // i·7 wraps modulo 256, so a misplaced or short restore shows in the byte comparison.
    for (uint32_t i = 0; i < SENSOR_FRAME_SIZE; ++i) calibration_data.vdm_bk[i] = static_cast<uint8_t>(i * 7);
    sensor->status = 0x01;
    g_recovery_pending = 1;
    EXPECT_EQ(recovery(SENSOR_MODE_SENSOR), KARO_OK);
    // A recovery after a reset logs power-on without its poll read, then the VDM background write,
    // then sensor mode.
    Log power_on_writes = kPowerOn;
    power_on_writes.erase(power_on_writes.begin() + 3);  // the poll's read
    EXPECT_EQ(sensor->Writes(), Concat({power_on_writes, {"W 0a=f4", "W 0c=44", "W 50=03", "VW 3990"}, kSensorModeWrites}));
    // The background sent matches calibration_data.vdm_bk byte for byte.
    EXPECT_EQ(sensor->vdm, Bytes(calibration_data.vdm_bk, calibration_data.vdm_bk + SENSOR_FRAME_SIZE));
    EXPECT_EQ(g_recovery_pending, 0);

    sensor->log.clear();
    sensor->status = 0;
    g_recovery_pending = 1;
    // The argument picks the mode restored: detect ends with the threshold burst, and power-off
    // ends with 0a=fc.
    EXPECT_EQ(recovery(SENSOR_MODE_DETECT), KARO_OK);
    EXPECT_EQ(sensor->Writes().back(), "B1 45=00 a9 87 13 00 03");
    EXPECT_EQ(g_sensor_mode, SENSOR_MODE_DETECT);

    sensor->log.clear();
    EXPECT_EQ(recovery(SENSOR_MODE_POWER_OFF), KARO_OK);
    EXPECT_EQ(sensor->Writes().back(), "W 0a=fc");

    // A failed mode change keeps the recovery pending.
    sensor->failing_writes = {0x21};
    g_recovery_pending = 1;
    EXPECT_EQ(recovery(SENSOR_MODE_SENSOR), KARO_COMMAND_FAIL);
    EXPECT_EQ(g_recovery_pending, 1);
}

TEST_F(Modes, RecoveryStateMachine) {
    // Each row sets whether the check passes and whether a recovery would succeed. It then expects
    // the answer, the fail count, the pending flag and whether a background write happened.
    struct Step {
        bool check_passes;
        bool recovery_succeeds;
        int32_t answer;
        int32_t fail_count;
        int32_t pending;
        bool recovered;
    };
    const Step steps[] = {
        {false, true, KARO_COMMAND_FAIL, 1, 1, false},  // the first failure only arms
        {false, true, KARO_OK, 2, 0, true},             // the next recovers
        {false, true, KARO_COMMAND_FAIL, 3, 1, false},  // after a good recovery: arm again
        {false, false, KARO_COMMAND_FAIL, 4, 1, true},  // a recovery that fails...
        {false, false, KARO_COMMAND_FAIL, 5, 1, true},  // ...is retried at once
        {true, true, KARO_OK, 0, 1, false},             // a pass clears the count, not the pending
        {false, true, KARO_OK, 1, 0, true},             // still pending: recover at once
    };
    // g_sensor_mode is passed on each call as the mode to restore, and it stays sensor mode
    // throughout.
    g_sensor_mode = SENSOR_MODE_SENSOR;
    int n = 0;
    for (const Step& s : steps) {
        sensor->status = s.check_passes ? 0 : 0x01;
        sensor->failing_writes.clear();
        // Failing the write to 0x21 makes the mode change fail, and so the recovery.
        if (!s.recovery_succeeds) sensor->failing_writes = {0x21};
        // A recovery writes the background before its mode writes, so a rise in VW entries marks
        // every attempt, including failed ones.
        const size_t vdm_writes = sensor->Count("VW 3990");
        EXPECT_EQ(check_and_recovery(g_sensor_mode), s.answer) << "step " << n;
        EXPECT_EQ(g_check_fail_count, s.fail_count) << "step " << n;
        EXPECT_EQ(g_recovery_pending, s.pending) << "step " << n;
        EXPECT_EQ(sensor->Count("VW 3990") > vdm_writes, s.recovered) << "step " << n;
        ++n;
    }
}

TEST_F(Modes, FiftyFailedChecksThenTooManyRecoveries) {
    sensor->status = 0x01;
    sensor->failing_writes = {0x21};
    // Each of the first CHECK_FAIL_LIMIT failures answers COMMAND_FAIL and counts up. The next one
    // answers KARO_TOO_MANY_RECOVERIES and clears the count, and counting then restarts at 1.
    for (int32_t i = 1; i <= CHECK_FAIL_LIMIT; ++i) {
        EXPECT_EQ(check_and_recovery(SENSOR_MODE_SENSOR), KARO_COMMAND_FAIL);
        EXPECT_EQ(g_check_fail_count, i);
    }
    EXPECT_EQ(check_and_recovery(SENSOR_MODE_SENSOR), KARO_TOO_MANY_RECOVERIES);
    EXPECT_EQ(g_check_fail_count, 0);
    EXPECT_EQ(check_and_recovery(SENSOR_MODE_SENSOR), KARO_COMMAND_FAIL);
    EXPECT_EQ(g_check_fail_count, 1);
}

TEST_F(Modes, ModeEntryPointsCheckFirst) {
    // A reset seen and recovered: the mode change follows.
    sensor->status = 0x01;
    g_sensor_mode = SENSOR_MODE_POWER_OFF;
    // The reset is recovered inside the entry point and detect mode follows, with the count back
    // at 0.
    EXPECT_EQ(sensor_enter_detect_mode(sensor.get()), TRUE);
    EXPECT_EQ(g_sensor_mode, SENSOR_MODE_DETECT);
    EXPECT_EQ(g_check_fail_count, 0);

    // The recovery fails: no mode change is tried.
    sensor->log.clear();
    g_sensor_mode = SENSOR_MODE_SENSOR;
    sensor->failing_writes = {0x21};
    EXPECT_EQ(sensor_enter_detect_mode(sensor.get()), FALSE);
    // With the recovery failing, the detect burst is never sent.
    EXPECT_EQ(sensor->Count("B1 45=00 a9 87 13 00 03"), 0u);
    EXPECT_EQ(sensor_power_off(sensor.get()), FALSE);
    EXPECT_EQ(sensor_check_and_recover(sensor.get()), FALSE);

    // A sensor without a reset goes straight to the mode.
    sensor->status = 0;
    sensor->failing_writes.clear();
    sensor->log.clear();
    EXPECT_EQ(sensor_enter_sensor_mode(sensor.get()), TRUE);
    EXPECT_EQ(sensor->Writes(), kSensorModeWrites);
    EXPECT_EQ(sensor_power_off(sensor.get()), TRUE);
    EXPECT_EQ(g_sensor_mode, SENSOR_MODE_POWER_OFF);
    EXPECT_EQ(sensor_init(sensor.get()), TRUE);
    // The background getter returns calibration_data.vdm_bk itself, compared by address.
    EXPECT_EQ(sensor_get_vdm_background(sensor.get()), calibration_data.vdm_bk);
}

}  // namespace
