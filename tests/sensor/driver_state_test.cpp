// The CYV931Sensor interface, the driver's I/O layer and its state: what a
// construction resets and what it keeps, the calibration value set, and the
// widening of the stored bad-pixel map before a repair.
#include <gtest/gtest.h>

#include <functional>

#include "UMDF/UMDFSource/YV9XX/karo_fp_common_9XX.h"
#include "UMDF/UMDFSource/YV9XX/karo_fp_io.h"
#include "tests/sensor/sensor_test_support.h"

namespace {

using namespace sensor_test;

class DriverState : public ::testing::Test {
protected:
    DriverState() { ResetDriverGlobals(); }
};

// WriteRegisterVerify writes the register and then reads it back, and answers TRUE only when the
// read matches. In the passing case the log holds exactly one write and one read.
TEST_F(DriverState, WriteRegisterVerifyReadsBack) {
    ScriptedSensor sensor;
    EXPECT_EQ(sensor.WriteRegisterVerify(0x12, 0x05), TRUE);
    EXPECT_EQ(sensor.log, (std::vector<std::string>{"W 12=05", "R 12"}));

    sensor.log.clear();
    // The pinned value makes every read of 0x12 answer 0x06 whatever was written, so the read-back
    // cannot match 0x05.
    sensor.fixed[0x12] = 0x06;
    EXPECT_EQ(sensor.WriteRegisterVerify(0x12, 0x05), FALSE);

    sensor.log.clear();
    // Failing the call whose index equals the count so far fails the very next write. The log then
    // shows that no read follows a failed write.
    sensor.faults.Fail(kWriteRegister, sensor.faults.Calls(kWriteRegister));
    EXPECT_EQ(sensor.WriteRegisterVerify(0x12, 0x05), FALSE);
    EXPECT_EQ(sensor.log, (std::vector<std::string>{"W 12=05"}));

    sensor.log.clear();
    // Unpinning 0x12 means the read would match again, so the FALSE can only come from the
    // injected read failure.
    sensor.fixed.erase(0x12);
    sensor.faults.Fail(kReadRegister, sensor.faults.Calls(kReadRegister));
    EXPECT_EQ(sensor.WriteRegisterVerify(0x12, 0x05), FALSE);
}

// Each I/O wrapper is called twice. The first call passes, and the second, with its slot's next
// call failed, answers KARO_COMMAND_FAIL instead of KARO_OK.
TEST_F(DriverState, IoLayerAnswersThreeForAFailedSlot) {
    ScriptedSensor sensor;
    uint8_t buffer[SENSOR_FRAME_SIZE] = {};
    const struct {
        Slot slot;
        std::function<int32_t()> call;
    } cases[] = {
        {kReadRegister, [&] { return io_read_register(0x01, buffer); }},
        {kWriteRegister, [&] { return io_write_register(0x01, 0); }},
        {kReadRegisters, [&] { return io_read_registers(0x67, 3, buffer); }},
        {kWriteRegisters, [&] { return io_write_registers(0x26, 6, buffer); }},
        {kWriteRegistersBank1, [&] { return io_write_registers_bank1(0x45, 6, buffer); }},
        {kReadVdm, [&] { return io_read_vdm(buffer, 70, 57); }},
        {kWriteVdm, [&] { return io_write_vdm(buffer, 70, 57); }},
        {kGetFrame, [&] { return io_get_frames(buffer, 57, 70, 1); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), KARO_OK) << c.slot;
        sensor.faults.Fail(c.slot, sensor.faults.Calls(c.slot));
        EXPECT_EQ(c.call(), KARO_COMMAND_FAIL) << c.slot;
    }
    // Both VDM reads are logged, the passing one and the failed one. 3990 is 70 × 57, one frame.
    EXPECT_EQ(sensor.Count("VR 3990"), 2u);
}

// The poll reads until the value masked with 0x80 equals 0x00. For 0x81, 0x81, 0x01 the third read
// masks to 0, so it succeeds after three reads.
TEST_F(DriverState, PollReadsUntilMatchOrLimit) {
    ScriptedSensor sensor;
    sensor.queued[0x35] = {0x81, 0x81, 0x01};
    EXPECT_EQ(io_poll_register(0x35, 0x00, 0x80), KARO_OK);
    EXPECT_EQ(sensor.Count("R 35"), 3u);

    sensor.log.clear();
    sensor.fixed[0x35] = 0x80;
    // 0x80 never matches, so the poll gives up after exactly POLL_READ_LIMIT reads.
    EXPECT_EQ(io_poll_register(0x35, 0x00, 0x80), KARO_COMMAND_FAIL);
    EXPECT_EQ(sensor.Count("R 35"), POLL_READ_LIMIT);

    sensor.log.clear();
    sensor.faults.Fail(kReadRegister, sensor.faults.Calls(kReadRegister));
    EXPECT_EQ(io_poll_register(0x35, 0x00, 0x80), KARO_COMMAND_FAIL);
    // A failed read ends the poll at once, after one logged read.
    EXPECT_EQ(sensor.log.size(), 1u);
}

// The arguments are rows 2 and columns 3, so each frame is 6 bytes, logged as "F 3x2". A count of
// 0 reads nothing.
TEST_F(DriverState, FramesAdvanceThroughTheBuffer) {
    ScriptedSensor sensor;
    uint8_t buffer[3 * 6] = {};
    EXPECT_EQ(io_get_frames(buffer, 2, 3, 0), KARO_OK);
    EXPECT_TRUE(sensor.log.empty());

    sensor.frames = {Bytes(6, 1), Bytes(6, 2), Bytes(6, 3)};
    EXPECT_EQ(io_get_frames(buffer, 2, 3, 3), KARO_OK);
    EXPECT_EQ(sensor.log, (std::vector<std::string>{"F 3x2", "F 3x2", "F 3x2"}));
    // Successive frames land in successive 6-byte slots: frame k fills bytes 6k to 6k + 5.
    EXPECT_EQ(Bytes(buffer, buffer + 18),
              (Bytes{1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3}));

    sensor.log.clear();
    // The second frame fails, so only two reads are logged and the third is never attempted.
    sensor.faults.Fail(kGetFrame, sensor.faults.Calls(kGetFrame) + 1);
    EXPECT_EQ(io_get_frames(buffer, 2, 3, 3), KARO_COMMAND_FAIL);
    EXPECT_EQ(sensor.log.size(), 2u);
}

// The inner scope destroys the first sensor before the second is built. Construction points
// g_sensor at the new sensor and restores the calibration defaults (sensor_gain 0x0F, z2_row_begin
// 10). It also clears g_frame and the best capture. The mode, the fail count, the zone-2 flag and
// detect_thh carry over.
TEST_F(DriverState, ConstructionResetsItsPartAndKeepsTheRest) {
    {
        ScriptedSensor first;
        EXPECT_EQ(g_sensor, &first);
        EXPECT_EQ(calibration_data.first_byte, 3);
        EXPECT_EQ(calibration_data.sensor_gain, 0x0F);
        EXPECT_EQ(calibration_data.z2_col_begin, 14);
        EXPECT_EQ(calibration_data.z2_row_end, 46);
        // What an earlier device object leaves behind.
        g_sensor_mode = SENSOR_MODE_DETECT;
        g_check_fail_count = 7;
        g_Zone2_bad_pixel = true;
        calibration_data.detect_thh = 0x99;
        calibration_data.sensor_gain = 5;
        calibration_data.z2_row_begin = 11;
        g_frame[100] = 1;
        g_best_capture.qty = 200;
        g_best_capture.frame[5] = 9;
    }
    ScriptedSensor second;
    EXPECT_EQ(g_sensor, &second);
    EXPECT_EQ(g_sensor_mode, SENSOR_MODE_DETECT);
    EXPECT_EQ(g_check_fail_count, 7);
    EXPECT_TRUE(g_Zone2_bad_pixel);
    EXPECT_EQ(calibration_data.detect_thh, 0x99);
    EXPECT_EQ(calibration_data.sensor_gain, 0x0F);
    EXPECT_EQ(calibration_data.z2_row_begin, 10);
    EXPECT_EQ(g_frame[100], 0);
    EXPECT_EQ(g_best_capture.qty, 0);
    EXPECT_EQ(g_best_capture.frame[5], 0);
}

// The table's order is the order values are loaded and stored. Entries 0 to 11 are single bytes,
// and vdm_bk and bad_pixel each span a whole frame.
TEST_F(DriverState, CalibrationValueSetInLoadAndStoreOrder) {
    const char16_t* names[] = {u"sensor_gain",   u"sensor_vref_sel", u"sensor_dc_p", u"sensor_dc_c",
                               u"detect_gain",   u"detect_vref_sel", u"detect_dc_p", u"detect_dc_c",
                               u"detect_dc_f_g", u"detect_mean",     u"detect_thh",  u"detect_thl",
                               u"vdm_bk",        u"bad_pixel"};
    const uint8_t* fields[] = {&calibration_data.sensor_gain,     &calibration_data.sensor_vref_sel,
                               &calibration_data.sensor_dc_p,     &calibration_data.sensor_dc_c,
                               &calibration_data.detect_gain,     &calibration_data.detect_vref_sel,
                               &calibration_data.detect_dc_p,     &calibration_data.detect_dc_c,
                               &calibration_data.detect_dc_f_g,   &calibration_data.detect_mean,
                               &calibration_data.detect_thh,      &calibration_data.detect_thl,
                               calibration_data.vdm_bk,           calibration_data.bad_pixel};
    for (uint32_t i = 0; i < CALIBRATION_VALUE_COUNT; ++i) {
        EXPECT_EQ(std::u16string(CALIBRATION_VALUES[i].name), std::u16string(names[i])) << i;
        EXPECT_EQ(CALIBRATION_VALUES[i].field, fields[i]) << i;
        EXPECT_EQ(CALIBRATION_VALUES[i].length, i < 12 ? 1u : SENSOR_FRAME_SIZE) << i;
    }
}

TEST_F(DriverState, RepairWidensOddRunsOnly) {
    // Odd runs of 1 grow by one pixel to the right. The run at 2–4 becomes 2–5, and the single
    // pixel at 7 takes 8, joining the run at 9–10. An even run is left as it is.
    Bytes row = {0, 0, 1, 1, 1, 0, 0, 1, 0, 1, 1, 0};
    widen_odd_runs(row.data(), static_cast<uint32_t>(row.size()));
    EXPECT_EQ(row, (Bytes{0, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 0}));
    Bytes last = {0, 0, 1};
    // A run that ends at the last byte has no room to grow, so it stays.
    widen_odd_runs(last.data(), 3);
    EXPECT_EQ(last, (Bytes{0, 0, 1}));

    // The repair takes a copy: the stored map stays as it was.
    ScriptedSensor sensor;
    Bytes image(SENSOR_FRAME_SIZE);
    for (uint32_t i = 0; i < SENSOR_FRAME_SIZE; ++i) image[i] = (i % 70) % 6 < 3 ? 40 : 200;
    const Bytes clean = image;
    Bytes map(SENSOR_FRAME_SIZE, 0);
    // The damaged pixel at column 35 is not in the stored map. It is repaired only because the
    // widened copy covers it.
    map[28 * 70 + 34] = 1;  // widened to column 35 as well
    image[28 * 70 + 34] = 0;
    image[28 * 70 + 35] = 0;
    fix_bad_pixels_with_map(image.data(), 70, 57, map.data(), BAD_PIXEL_REPAIR_PASSES);
    EXPECT_EQ(image, clean);
    EXPECT_EQ(map[28 * 70 + 35], 0);
}

TEST_F(DriverState, RepairRefusesImagesLargerThanTheMap) {
    // The map covers one frame. Sizes whose 32-bit product wraps to 0 must
    // be refused as well: repairing 65536 rows of 65536 would walk far past
    // the map and the image.
    ScriptedSensor sensor;
    Bytes map(SENSOR_FRAME_SIZE, 0);
    map[100] = 1;
    // 70 × 58 is one row more than the map. 0x10000 × 0x10000 and 0x20000 × 0x8000 both equal
    // 2^32, which wraps to 0 in 32 bits. Each of these sizes must leave the pixel unrepaired.
    const uint32_t sizes[][2] = {{70, 58}, {0x10000, 0x10000}, {0x20000, 0x8000}};
    for (const auto& size : sizes) {
        Bytes image(SENSOR_FRAME_SIZE, 90);
        image[100] = 0;
        fix_bad_pixels_with_map(image.data(), size[0], size[1], map.data(), BAD_PIXEL_REPAIR_PASSES);
        EXPECT_EQ(image[100], 0) << size[0] << "x" << size[1];
    }
    Bytes image(SENSOR_FRAME_SIZE, 90);
    image[100] = 0;
    // At the frame's own size the dead pixel at 100 is filled from its neighbours, all 90.
    fix_bad_pixels_with_map(image.data(), 70, 57, map.data(), BAD_PIXEL_REPAIR_PASSES);
    EXPECT_EQ(image, Bytes(SENSOR_FRAME_SIZE, 90));
}

}  // namespace
