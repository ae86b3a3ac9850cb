// The simulated sensor's registers, statistics, frames and timeline, as the
// driver depends on them.
#include "sim/sensor/sim_sensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The noise is set to zero so that frames and register statistics repeat exactly and can be
// compared with EXPECT_EQ rather than within a range.
sim::SensorOptions Quiet() {
    sim::SensorOptions options;
    options.noise = 0.0;
    return options;
}

// Vertical stripes across the 70 by 57 frame, eight columns to a period: columns 0 to 3 of each
// period hold 40 and columns 4 to 7 hold 190. So column 0 is a stripe and column 4 a gap, which
// the gain test relies on.
sim::GrayImage Ridges() {
    sim::GrayImage image;
    image.width = 70;
    image.height = 57;
    image.pixels.resize(70 * 57);
    for (uint32_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = (i % 70) % 8 < 4 ? 40 : 190;
    return image;
}

// Reads a register until it stops reporting busy; answers the reads taken.
int Settle(sim::SimSensor& s, uint8_t address, uint8_t mask, uint8_t expected) {
    // The count starts at 1, so a register already at the expected value answers 1, and one that
    // reports busy three times answers 4. After 100 busy reads it gives up with -1.
    for (int n = 1; n <= 100; ++n) {
        if ((s.ReadRegister(0, address) & mask) == expected) return n;
    }
    return -1;
}

TEST(SimSensor, TokenAndResetBits) {
    sim::SimSensor s;
    EXPECT_EQ(s.ReadRegister(0, 0x00), 0xAA);
    EXPECT_EQ(s.ReadRegister(0, 0x01), 0x03);  // just powered
    EXPECT_TRUE(s.InterruptPending());
    // The status register is write-one-to-clear: 0x03 with 0x01 written leaves 0x02.
    s.WriteRegister(0, 0x01, 0x01);  // writing 1 clears that bit only
    EXPECT_EQ(s.ReadRegister(0, 0x01), 0x02);
    // Bits that are already clear are ignored. Once the status reaches zero, the interrupt line
    // drops as well.
    s.WriteRegister(0, 0x01, 0x0F);
    EXPECT_EQ(s.ReadRegister(0, 0x01), 0x00);
    EXPECT_FALSE(s.InterruptPending());

    // A sensor that does not respond reads 0 even for the token register.
    s.SetResponding(false);
    EXPECT_EQ(s.ReadRegister(0, 0x00), 0x00);
    s.SetResponding(true);

    s.WriteRegister(0, 0x12, 7);
    s.WriteRegister(1, 0x12, 9);
    EXPECT_EQ(s.ReadRegister(0, 0x12), 7);
    EXPECT_EQ(s.ReadRegister(1, 0x12), 9);
    // The reset pin clears the written registers and restores the power-on status 0x03. It is
    // counted by resets().
    s.Reset();  // the reset pin
    EXPECT_EQ(s.ReadRegister(0, 0x12), 0);
    EXPECT_EQ(s.ReadRegister(0, 0x01), 0x03);
    EXPECT_EQ(s.resets(), 1u);
}

TEST(SimSensor, PowerOnTrimLoadAndVdmAccessReportBusy) {
    sim::SensorOptions options = Quiet();
    // Each busy operation reports busy for three reads, so Settle answers 4 below.
    options.busy_reads = 3;
    sim::SimSensor s(options);
    s.WriteRegister(0, 0x80, 0x00);
    EXPECT_EQ(Settle(s, 0x80, 0xC0, 0x00), 4);

    // Writing 0x35 starts the load selected in 0x34, and 0x35 reports busy until the load is done.
    // The three registers read afterwards hold what that load put there.
    s.WriteRegister(0, 0x34, 0x07);
    s.WriteRegister(0, 0x35, 0x01);
    EXPECT_EQ(Settle(s, 0x35, 0x80, 0x00), 4);
    EXPECT_EQ(s.ReadRegister(0, 0x0D), 0x0A);
    EXPECT_EQ(s.ReadRegister(0, 0x0E), 0x06);
    EXPECT_EQ(s.ReadRegister(0, 0x0F), 0x28);

    // Register 0x50 signals completion by setting bit 7, not by clearing it, so the expected value
    // is 0x80.
    s.WriteRegister(0, 0x50, 0x01);
    EXPECT_EQ(Settle(s, 0x50, 0x80, 0x80), 4);
}

TEST(SimSensor, VdmTargetLoadsTheScene) {
    sim::SimSensor s(Quiet());
    // With target 0x10 in 0x34, the load that 0x35 starts copies the current scene into the VDM
    // memory.
    s.WriteRegister(0, 0x34, 0x10);
    s.WriteRegister(0, 0x35, 0x01);
    const Bytes empty = s.vdm();
    // The background pattern, around its mean.
    const uint32_t mean = std::accumulate(empty.begin(), empty.end(), 0u) / 3990;
    EXPECT_NEAR(mean, 100, 3);
    // Imaging at unity gain and centred DC: the background is gone.
    s.WriteRegister(0, 0x12, 5);
    s.WriteRegister(0, 0x0F, 0x20);
    const Bytes frame = s.CleanFrame();
    EXPECT_EQ(*std::min_element(frame.begin(), frame.end()), 48);
    EXPECT_EQ(*std::max_element(frame.begin(), frame.end()), 48);

    // A finger on the sensor goes into the VDM memory too.
    s.PlaceFinger(Ridges());
    // A second load takes the finger into the VDM memory, which lifts its first byte more than 50
    // above the empty background.
    s.WriteRegister(0, 0x35, 0x01);
    EXPECT_GT(s.vdm()[0], empty[0] + 50);
    Bytes written(3990, 9);
    s.WriteVdm(written.data(), 3990);
    Bytes read(4000, 1);
    // The read asks for 10 bytes more than the memory holds. Those bytes come back as 0 even
    // though the buffer was filled with 1 beforehand.
    s.ReadVdm(read.data(), 4000);
    EXPECT_EQ(Bytes(read.begin(), read.begin() + 3990), written);
    EXPECT_EQ(read[3995], 0);
}

TEST(SimSensor, DcAndGainMoveTheLevel) {
    sim::SimSensor s(Quiet());
    s.WriteRegister(0, 0x34, 0x10);
    s.WriteRegister(0, 0x35, 0x01);
    s.PlaceFinger(Ridges());
    s.WriteRegister(0, 0x12, 5);
    s.WriteRegister(0, 0x0F, 0x20);
    const Bytes base = s.CleanFrame();
    s.WriteRegister(0, 0x0F, 0x21);  // one step at gain 5: 24371 / 1024 levels
    const Bytes up = s.CleanFrame();
    s.WriteRegister(0, 0x0F, 0x20);
    s.WriteRegister(0, 0x12, 10);  // gain 10: the finger's signal 36454 / 24371 times
    const Bytes gained = s.CleanFrame();
    const int valley = 4;  // a column on a valley of the ridge pattern
    // One DC step is about 23.8 levels, allowing one level either way for rounding.
    EXPECT_NEAR(up[valley] - base[valley], 24371.0 / 1024, 1.0);
    // The gain scales only the distance from 48. For example, a valley pixel 20 above 48 at gain 5
    // should read about 48 + 29.9 at gain 10.
    EXPECT_NEAR(gained[valley] - 48, (base[valley] - 48) * 36454.0 / 24371, 1.0);
    // Column 0, which holds 40 in the image, reads brighter than column 4, which holds 190.
    EXPECT_GT(base[0], base[valley]);  // ridges bright in a raw frame

    // A bad pixel's value replaces whatever the scene and settings would have produced.
    s.AddBadPixel(100, 255);
    s.AddBadPixel(101, 0);
    EXPECT_EQ(s.CleanFrame()[100], 255);
    EXPECT_EQ(s.CleanFrame()[101], 0);
}

TEST(SimSensor, HardwareStatisticsAndSampleFrames) {
    sim::SimSensor s(Quiet());
    s.PlaceFinger(Ridges());
    s.WriteRegister(0, 0x12, 5);
    s.WriteRegister(0, 0x0F, 0x20);
    // These are written to 0x26 through 0x2B. The grid built below takes x from 14 to 54 and y
    // from 10 to 46, both in steps of 4: 11 × 10 = 110 samples.
    const uint8_t window[6] = {14, 54, 4, 10, 46, 4};
    for (int i = 0; i < 6; ++i) s.WriteRegister(0, static_cast<uint8_t>(0x26 + i), window[i]);
    const Bytes frame = s.CleanFrame();
    std::vector<uint32_t> grid;
    for (uint32_t y = 10; y <= 46; y += 4) {
        for (uint32_t x = 14; x <= 54; x += 4) grid.push_back(y * 70 + x);
    }

    struct Expected {
        uint8_t command;
        std::vector<uint32_t> samples;
    };
    std::vector<uint32_t> all(3990);
    std::iota(all.begin(), all.end(), 0u);
    // Command 0x15 takes statistics over all 3990 pixels, and 0x57 takes them over the 110 grid
    // samples only. Registers 0x67, 0x68 and 0x69 then hold the minimum, the maximum and the
    // truncated mean.
    for (const Expected& e : {Expected{0x15, all}, Expected{0x57, grid}}) {
        uint32_t lo = 255, hi = 0, sum = 0;
        for (uint32_t i : e.samples) {
            lo = std::min<uint32_t>(lo, frame[i]);
            hi = std::max<uint32_t>(hi, frame[i]);
            sum += frame[i];
        }
        s.WriteRegister(0, 0x2C, 0x00);
        s.WriteRegister(0, 0x2D, e.command);
        EXPECT_EQ(Settle(s, 0x2D, 0x80, 0x00), 3);
        EXPECT_EQ(s.ReadRegister(0, 0x67), lo);
        EXPECT_EQ(s.ReadRegister(0, 0x68), hi);
        EXPECT_EQ(s.ReadRegister(0, 0x69), sum / e.samples.size());
    }

    // A statistics frame shorter than a frame brings the zone-2 samples.
    s.WriteRegister(0, 0x2D, 0x50);
    // The sample frame is ready when bit 0 of register 0x00 is set. The 110 bytes then come in the
    // grid's row order.
    EXPECT_EQ(Settle(s, 0x00, 0x01, 0x01), 3);
    Bytes samples(110);
    s.ReadFrame(samples.data(), 110);
    for (size_t k = 0; k < grid.size(); ++k) EXPECT_EQ(samples[k], frame[grid[k]]);
    // Command 0x20 brings register 0x00 back to the plain token 0xAA. The sample frame counts in
    // sample_frames_read(), not frames_read().
    s.WriteRegister(0, 0x2D, 0x20);
    EXPECT_EQ(s.ReadRegister(0, 0x00), 0xAA);
    EXPECT_EQ(s.sample_frames_read(), 1u);

    // An imaging frame.
    s.WriteRegister(0, 0x2D, 0x13);
    EXPECT_EQ(Settle(s, 0x00, 0x01, 0x01), 3);
    Bytes image(4096, 1);
    // The read asks for more than a frame. It yields the 3990 clean frame bytes, and a byte past
    // them reads 0.
    s.ReadFrame(image.data(), 4096);
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 3990), frame);
    EXPECT_EQ(image[4000], 0);
    EXPECT_EQ(s.frames_read(), 1u);
}

TEST(SimSensor, FingerOnDetect) {
    sim::SimSensor s(Quiet());
    s.WriteRegister(0, 0x01, 0x0F);
    s.WriteRegister(0, 0x34, 0x10);
    s.WriteRegister(0, 0x35, 0x01);  // background into the VDM memory
    const uint8_t window[6] = {14, 54, 4, 10, 46, 4};
    for (int i = 0; i < 6; ++i) s.WriteRegister(0, static_cast<uint8_t>(0x26 + i), window[i]);
    s.WriteRegister(0, 0x12, 10);
    s.WriteRegister(0, 0x0F, 0x22);  // empty detect level: 48 + 2 · 36454 / 1024 = 119
    // The bank-1 threshold is set 50 above the empty detect level of 119, so the background alone
    // never triggers.
    s.WriteRegister(1, 0x46, 119 + 50);
    EXPECT_EQ(s.ReadRegister(0, 0x40), 0x00);
    // Detection turns on through bank 1 register 0x4A, and 0x40 then reads 0x81. With the sensor
    // empty, the status stays zero and no interrupt is raised.
    s.WriteRegister(1, 0x4A, 0x03);
    EXPECT_EQ(s.ReadRegister(0, 0x40), 0x81);
    EXPECT_FALSE(s.InterruptPending());
    EXPECT_EQ(s.ReadRegister(0, 0x01), 0x00);

    s.PlaceFinger(Ridges());
    EXPECT_TRUE(s.InterruptPending());
    // A finger over the threshold sets status bit 2 (0x04) and raises the interrupt.
    EXPECT_EQ(s.ReadRegister(0, 0x01), 0x04);
    s.WriteRegister(0, 0x01, 0x0C);  // re-arming clears the finger bit
    s.LiftFinger();
    EXPECT_EQ(s.ReadRegister(0, 0x01), 0x00);

    // Switching it off: bit 7 clears after a few reads.
    s.WriteRegister(0, 0x40, 0x00);
    // Bit 7 of 0x40 stays set on the first read after detection is switched off, and clears on the
    // second read.
    EXPECT_EQ(s.ReadRegister(0, 0x40), 0x80);
    EXPECT_EQ(Settle(s, 0x40, 0x80, 0x00), 2);
    // With detection off, a finger sets no status bit.
    s.PlaceFinger(Ridges());
    EXPECT_EQ(s.ReadRegister(0, 0x01), 0x00);
}

TEST(SimSensor, Timeline) {
    sim::SimSensor s(Quiet());
    s.WriteRegister(0, 0x01, 0x0F);
    // Events are keyed by how many interrupt polls or frame reads have happened. The finger is
    // placed on the second poll, lifted on the second frame and reset on the third, as the checks
    // after each call show.
    s.At(sim::EventTrigger::kInterruptPoll, 2, sim::SensorEvent::kPlaceFinger, Ridges());
    s.At(sim::EventTrigger::kFrame, 2, sim::SensorEvent::kLiftFinger);
    s.At(sim::EventTrigger::kFrame, 3, sim::SensorEvent::kReset);
    s.InterruptPending();
    EXPECT_FALSE(s.finger_present());
    s.InterruptPending();
    EXPECT_TRUE(s.finger_present());
    Bytes frame(3990);
    s.ReadFrame(frame.data(), 3990);
    EXPECT_TRUE(s.finger_present());
    s.ReadFrame(frame.data(), 3990);
    EXPECT_FALSE(s.finger_present());
    EXPECT_EQ(s.resets(), 0u);
    s.ReadFrame(frame.data(), 3990);
    EXPECT_EQ(s.resets(), 1u);
    // The reset on the third frame restores the power-on status 0x03.
    EXPECT_EQ(s.ReadRegister(0, 0x01), 0x03);
}

}  // namespace
