// Capture: the finger-presence predicates at their boundaries, the corner
// normalisation, the boot-scan check, and scenarios on the simulated sensor
// that assert the answer and the number of frames read.
#include <gtest/gtest.h>

#include <algorithm>

#include "UMDF/UMDFSource/YV9XX/finger_metrics.h"
#include "UMDF/UMDFSource/YV9XX/image_helpers.h"
#include "UMDF/UMDFSource/YV9XX/karo_fp_common_9XX.h"
#include "UMDF/UMDFSource/YV9XX/karo_fp_get_image.h"
#include "sim/fingers/synthetic_finger.h"
#include "tests/sensor/sensor_rig.h"
#include "tests/support/test_support.h"

namespace {

using namespace sensor_test;

TEST(FingerPredicates, TouchAtItsBoundaries) {
    struct Case {
        const char* name;
        finger_measure m;  // qty, corner, cover, level, percentage, intensity
        int32_t raw_level;
        bool touch;
    };
    const Case cases[] = {
        {"all met", {121, 0, 2, 6, 51, 0}, 1, true},
        {"quality 120", {120, 0, 2, 6, 51, 0}, 1, false},
        {"one inner edge", {121, 2, 3, 6, 51, 0}, 1, false},
        {"two inner edges", {121, 2, 4, 6, 51, 0}, 1, true},
        {"coverage 30", {121, 0, 2, 12, 30, 0}, 1, false},
        {"coverage 31, level 4", {121, 0, 2, 4, 31, 0}, 1, true},
        {"coverage 31, level 3", {121, 0, 2, 3, 31, 0}, 1, false},
        {"coverage 50, level 4", {121, 0, 2, 4, 50, 0}, 1, true},
        {"coverage 51, level 5", {121, 0, 2, 5, 51, 0}, 1, false},
        {"no ridges in the raw frame", {121, 0, 2, 6, 51, 0}, 0, false},
    };
    for (const Case& c : cases) EXPECT_EQ(finger_touches(c.m, c.raw_level), c.touch) << c.name;
}

TEST(FingerPredicates, RemovalAndStability) {
    struct Removal {
        const char* name;
        finger_measure m;
        bool removed;
    };
    const Removal removals[] = {
        {"level 2, coverage 40, cover 1", {0, 0, 1, 2, 40, 0}, true},
        {"level 2, coverage 30, cover 8", {0, 0, 8, 2, 30, 0}, true},
        {"level 2, coverage 31, cover 2", {0, 0, 2, 2, 31, 0}, false},
        {"level 3 never", {0, 0, 0, 3, 0, 0}, false},
        {"no coverage threshold", {0, 0, 8, 0, COVERAGE_NO_THRESHOLD, 0}, true},
    };
    for (const Removal& r : removals) EXPECT_EQ(finger_is_removed(r.m), r.removed) << r.name;

    EXPECT_TRUE(finger_is_stable(200, 208, 8, 2));
    EXPECT_TRUE(finger_is_stable(208, 200, 8, 2));
    EXPECT_FALSE(finger_is_stable(200, 209, 8, 2));
    EXPECT_FALSE(finger_is_stable(200, 200, 7, 2));
    EXPECT_FALSE(finger_is_stable(200, 200, 8, 1));
}

using Image = std::vector<uint8_t>;

Image Stripes(int w, int h, bool (*on)(int x, int y)) {
    Image image(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) image[y * w + x] = on(x, y) ? ((x % 6) < 3 ? 40 : 200) : 200;
    }
    return image;
}

TEST(CornerNormalisation, BackgroundCornersGoWhite) {
    // Incoherent everywhere: offset 255 - 200.
    Image uniform(70 * 57, 200);
    EXPECT_EQ(normalize_by_corners(uniform.data(), 70, 57), 55);
    EXPECT_EQ(uniform, Image(70 * 57, 255));

    // Ridges everywhere: no background corner, unchanged.
    Image ridges = Stripes(70, 57, [](int, int) { return true; });
    const Image ridges_before = ridges;
    EXPECT_EQ(normalize_by_corners(ridges.data(), 70, 57), 0);
    EXPECT_EQ(ridges, ridges_before);

    // Finger on the left, background on the right at 200: the background
    // goes white, the ridges rise with it.
    Image left = Stripes(70, 57, [](int x, int) { return x < 35; });
    Image expected = left;
    add_offset(expected.data(), 70, 57, 55);
    EXPECT_EQ(normalize_by_corners(left.data(), 70, 57), 55);
    EXPECT_EQ(left, expected);

    // Background corners darker than the finger's: left alone.
    Image dark = Stripes(70, 57, [](int x, int) { return x >= 35; });
    for (int y = 0; y < 57; ++y) {
        for (int x = 0; x < 35; ++x) dark[y * 70 + x] = 30;
    }
    const Image dark_before = dark;
    EXPECT_EQ(normalize_by_corners(dark.data(), 70, 57), 0);
    EXPECT_EQ(dark, dark_before);

    // A blank image: the bytes read are bright pixels, no background class.
    Image blank(70 * 57, 250);
    EXPECT_EQ(normalize_by_corners(blank.data(), 70, 57), 0);
    EXPECT_EQ(blank, Image(70 * 57, 250));
}

// A grid of vertical stripes (period 4, ±30) over horizontal stripes
// (period 5, ±20) about `base`, clamped: two ridge directions at once, so
// each corner block's coherence lies between the background's and a
// finger's. Its 8 × 8 corner patches hold 16 pixels each of base − 50,
// base − 10, base + 10 and base + 50 (the bottom ones as well: rows 49 to 56
// have four rows of each horizontal phase).
Image Crosshatch(int base) {
    Image image(SENSOR_FRAME_SIZE);
    for (int y = 0; y < 57; ++y) {
        for (int x = 0; x < 70; ++x) {
            const int v = base + (x % 4 < 2 ? -30 : 30) + (y % 5 < 2 ? -20 : 20);
            image[y * 70 + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    }
    return image;
}

// The corner coherences as the normalisation reads them (its 160 × 80
// coherence map, bytes 0, 9, 40 and 49): the cases' premise.
std::vector<int> CornerCoherences(const Image& image) {
    Image wide(CORNER_WIDTH * CORNER_HEIGHT);
    std::copy(image.begin(), image.end(), wide.begin());
    resample_area(wide.data(), 70, 57, CORNER_WIDTH, CORNER_HEIGHT);
    block_quality(wide.data(), CORNER_WIDTH, CORNER_HEIGHT, BLOCK_OUTPUT_COHERENCE);
    return {wide[0], wide[9], wide[40], wide[49]};
}

TEST(CornerNormalisation, MiddleCoherenceCornersCountInNeitherClass) {
    // The crosshatch at 220: corner patches of 170, 210, 230 and 255
    // (clamped), mean (16 · 865) / 64 = 216.
    Image crosshatch = Crosshatch(220);
    // Two background squares over its top corners: 200 on the left, 210 on
    // the right (far enough in that their corner blocks see no edge).
    Image backgrounds = crosshatch;
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 20; ++x) backgrounds[y * 70 + x] = 200;
        for (int x = 50; x < 70; ++x) backgrounds[y * 70 + x] = 210;
    }
    struct Case {
        const char* name;
        Image image;
        bool background[4];  // coherence below 60; otherwise 60 to 120
        int32_t offset;
    };
    const Case cases[] = {
        // No background class: nothing added. (Counted as background, the
        // crosshatch would have given 255 − 216.)
        {"four crosshatch corners", crosshatch, {false, false, false, false}, 0},
        // Background of (64 · 200 + 64 · 210) / 128 = 205: 255 − 205 = 50.
        // (Counted as background the crosshatch corners would lower the
        // class mean; counted as finger, at 216 > 205, they would stop it.)
        {"backgrounds of 200 and 210 on top", backgrounds, {true, true, false, false}, 50},
    };
    for (const Case& c : cases) {
        const std::vector<int> coherence = CornerCoherences(c.image);
        for (int k = 0; k < 4; ++k) {
            if (c.background[k]) {
                ASSERT_LT(coherence[k], 60) << c.name << ", corner " << k;
            } else {
                ASSERT_GE(coherence[k], 60) << c.name << ", corner " << k;
                ASSERT_LE(coherence[k], 120) << c.name << ", corner " << k;
            }
        }
        Image image = c.image;
        Image expected = c.image;
        for (uint8_t& p : expected) p = static_cast<uint8_t>(std::min(p + c.offset, 255));
        EXPECT_EQ(normalize_by_corners(image.data(), 70, 57), c.offset) << c.name;
        EXPECT_EQ(image, expected) << c.name;
    }
}

// The best capture is replaced only when the new frame's quality and cover
// are both at least the best's. The scripted sensor's frames are all 0 (its
// statistics too, so the minimum removed is 0). Inverted with gain 2 such a
// frame is white: its mean 255 is 245 or more, so the block quality is 0
// with cover 0, and, below 60, it ends the check after one frame. Its
// plain inversion is white as well, and stays so: the normaliser's map
// bytes are then unwritten white pixels (above 120), no background.
TEST(BestCapture, ReplacedOnlyWhenQualityAndCoverAreBothAsGood) {
    struct Case {
        const char* name;
        int32_t qty, cover;  // the best so far; the new frame measures 0, 0
        bool replaced;
    };
    const Case cases[] = {
        {"both equal", 0, 0, true},
        {"both better", -1, -1, true},
        {"quality worse", 1, 0, false},
        {"cover worse", 0, 1, false},
        {"quality better, cover worse", -1, 1, false},
        {"cover better, quality worse", 1, -1, false},
    };
    Image accepted(SENSOR_FRAME_SIZE);
    for (uint32_t i = 0; i < SENSOR_FRAME_SIZE; ++i) accepted[i] = static_cast<uint8_t>(i * 7);
    for (const Case& c : cases) {
        ResetDriverGlobals();
        ScriptedSensor sensor;
        g_sensor = &sensor;
        g_finger_quality = 150;
        g_best_capture.qty = c.qty;
        g_best_capture.cover = c.cover;
        std::copy(accepted.begin(), accepted.end(), g_best_capture.frame);
        EXPECT_EQ(confirm_finger_stable(g_frame), KARO_OK) << c.name;
        EXPECT_EQ(sensor.Count("F 70x57"), 1u) << c.name;
        EXPECT_EQ(g_finger_quality, 150) << c.name;
        const Image result = c.replaced ? Image(SENSOR_FRAME_SIZE, 255) : accepted;
        EXPECT_EQ(Image(g_frame, g_frame + SENSOR_FRAME_SIZE), result) << c.name;
        EXPECT_EQ(Image(g_best_capture.frame, g_best_capture.frame + SENSOR_FRAME_SIZE), result) << c.name;
        EXPECT_EQ(g_best_capture.qty, c.replaced ? 0 : c.qty) << c.name;
        EXPECT_EQ(g_best_capture.cover, c.replaced ? 0 : c.cover) << c.name;
    }
}

// A raw frame of a synthetic finger: ridges bright over a dark floor.
Image RawFinger(uint64_t seed, uint32_t touch, double scale, int floor) {
    const auto finger = sim::fingers::MakeMasterFinger(seed);
    const sim::GrayImage impression = sim::fingers::MakeImpression(finger, touch);
    Image raw(SENSOR_FRAME_SIZE);
    for (uint32_t i = 0; i < SENSOR_FRAME_SIZE; ++i) {
        raw[i] = static_cast<uint8_t>(floor + (255 - impression.pixels[i]) * scale);
    }
    return raw;
}

// The best capture of the stability check: the raw frame of the last frame
// that was at least as good, inverted plainly and normalised by corners,
// whether the check ends normally or on a failed frame. Two frames of one
// finger, the second differing in one pixel: both measure alike, so the
// second replaces the first and the check finds them stable.
TEST(BestCapture, TheLastOfEqualFramesIsTheOneKept) {
    Image first = RawFinger(1002, 0, 0.8, 0);
    first[0] = 0;  // its minimum, so that removing it changes nothing
    Image second = first;
    second[35 * 70 + 30] = static_cast<uint8_t>(second[35 * 70 + 30] ^ 1);
    auto measure = [](const Image& raw, int32_t* cover) {
        Image frame = raw;
        invert_gain2_normalize(frame.data(), 70, 57);
        int32_t corner = 0;
        return get_finger_quality(frame.data(), &corner, cover, nullptr);
    };
    auto kept = [](const Image& raw) {
        Image frame = raw;
        invert_plain_normalize(frame.data(), 70, 57);
        return frame;
    };
    int32_t first_cover = 0, second_cover = 0;
    const int32_t first_qty = measure(first, &first_cover);
    ASSERT_GE(first_qty, MIN_FINGER_QUALITY);
    ASSERT_GE(first_cover, 8);
    ASSERT_EQ(measure(second, &second_cover), first_qty);
    ASSERT_EQ(second_cover, first_cover);
    ASSERT_NE(kept(first), kept(second));

    struct Case {
        const char* name;
        bool second_frame_fails;
        int32_t answer;
        const Image& best;
    };
    const Case cases[] = {
        {"stable on the second frame", false, KARO_OK, second},
        {"the second frame lost", true, KARO_COMMAND_FAIL, first},
    };
    for (const Case& c : cases) {
        ResetDriverGlobals();
        ScriptedSensor sensor;
        g_sensor = &sensor;
        sensor.frames = {first, second};
        if (c.second_frame_fails) sensor.faults.Fail(kGetFrame, 1);
        g_best_capture.qty = -1;
        g_best_capture.cover = -1;
        EXPECT_EQ(confirm_finger_stable(g_frame), c.answer) << c.name;
        EXPECT_EQ(g_best_capture.qty, first_qty) << c.name;
        EXPECT_EQ(Image(g_best_capture.frame, g_best_capture.frame + SENSOR_FRAME_SIZE), kept(c.best)) << c.name;
    }
}

class BootScan : public ::testing::Test {
protected:
    BootScan() {
        ResetDriverGlobals();
        sensor = std::make_unique<ScriptedSensor>();
    }
    std::unique_ptr<ScriptedSensor> sensor;
};

TEST_F(BootScan, NoFramesTouchNothing) {
    Image frames(SENSOR_FRAME_SIZE, 7);
    uint32_t quality = 99;
    EXPECT_EQ(CheckPOA(sensor.get(), frames.data(), 70, 57, 0, &quality), WAIT_OPERATION_ABORTED);
    EXPECT_EQ(CheckPOA(sensor.get(), frames.data(), 70, 57, -1, &quality), WAIT_OPERATION_ABORTED);
    EXPECT_EQ(frames, Image(SENSOR_FRAME_SIZE, 7));
    EXPECT_EQ(quality, 99u);
    EXPECT_TRUE(sensor->log.empty());
}

TEST_F(BootScan, ARawFrameThatQualifiesLeavesTheOthers) {
    Image frames = RawFinger(1000, 0, 0.5, 30);
    const Image second(SENSOR_FRAME_SIZE, 77);
    frames.insert(frames.end(), second.begin(), second.end());
    uint32_t quality = 0;
    EXPECT_EQ(CheckPOA(sensor.get(), frames.data(), 70, 57, 2, &quality), WAIT_SUCCESS);
    EXPECT_GE(quality, 60u);
    EXPECT_EQ(Image(frames.begin() + SENSOR_FRAME_SIZE, frames.end()), second);
    EXPECT_TRUE(sensor->log.empty());
}

TEST_F(BootScan, AFaintFrameQualifiesOnceEqualised) {
    // Ridges three levels above the floor: too faint raw.
    Image frames = RawFinger(1001, 0, 3.0 / 255, 100);
    Image second(SENSOR_FRAME_SIZE);
    for (uint32_t i = 0; i < SENSOR_FRAME_SIZE; ++i) second[i] = static_cast<uint8_t>(i % 4 == 0 ? 10 : 20);
    frames.insert(frames.end(), second.begin(), second.end());
    uint32_t quality = 0;
    EXPECT_EQ(CheckPOA(sensor.get(), frames.data(), 70, 57, 2, &quality), WAIT_SUCCESS);
    EXPECT_GE(quality, 60u);
    // The second frame comes back equalised: a quarter at 10, the rest at 20,
    // gives 10 → (998 · 255 + 1995) / 3990 and 20 → 255.
    Image equalised(SENSOR_FRAME_SIZE);
    for (uint32_t i = 0; i < SENSOR_FRAME_SIZE; ++i) equalised[i] = i % 4 == 0 ? (998 * 255 + 1995) / 3990 : 255;
    EXPECT_EQ(Image(frames.begin() + SENSOR_FRAME_SIZE, frames.end()), equalised);
}

TEST_F(BootScan, BlankFramesAreRefused) {
    Image frames(2 * SENSOR_FRAME_SIZE, 60);
    uint32_t quality = 99;
    EXPECT_EQ(CheckPOA(sensor.get(), frames.data(), 70, 57, 2, &quality), WAIT_OPERATION_ABORTED);
    EXPECT_EQ(quality, 0u);
    // The first frame as the first attempt left it: 0 → inverted → white.
    EXPECT_EQ(Image(frames.begin(), frames.begin() + SENSOR_FRAME_SIZE), Image(SENSOR_FRAME_SIZE, 255));
    EXPECT_EQ(Image(frames.begin() + SENSOR_FRAME_SIZE, frames.end()), Image(SENSOR_FRAME_SIZE, 60));
    EXPECT_EQ(CheckPOA(sensor.get(), frames.data(), 64, 57, 1, &quality), WAIT_OPERATION_ABORTED);
}

// Scenarios on the simulated sensor.

sim::GrayImage Impression(uint64_t seed = 1000, uint32_t touch = 0) {
    return sim::fingers::MakeImpression(sim::fingers::MakeMasterFinger(seed), touch);
}

class Capture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rig.Calibrate()); }

    uint32_t GetImage(uint32_t timeout_ms) {
        frames_before = rig.sensor.frames_read();
        polls_before = rig.sensor.interrupt_polls();
        return sensor_get_image(&rig.device, &rig.abort, image, &quality, timeout_ms);
    }
    uint64_t Frames() const { return rig.sensor.frames_read() - frames_before; }
    uint64_t Polls() const { return rig.sensor.interrupt_polls() - polls_before; }

    SensorRig rig;
    uint8_t image[SENSOR_FRAME_SIZE] = {};
    uint32_t quality = 0;
    uint64_t frames_before = 0;
    uint64_t polls_before = 0;
};

TEST_F(Capture, EmptyThenAFingerAtPollN) {
    rig.sensor.At(sim::EventTrigger::kInterruptPoll, 3, sim::SensorEvent::kPlaceFinger, Impression());
    EXPECT_EQ(GetImage(1000), WAIT_SUCCESS);
    // Five frames of the first look, one that sees the touch, two that find
    // it stable.
    EXPECT_EQ(Frames(), 8u);
    EXPECT_EQ(Polls(), 3u);
    EXPECT_EQ(quality, static_cast<uint32_t>(g_finger_quality));
    EXPECT_GT(quality, 120u);
    // The result: the best frame, contrast-stretched, bad pixels repaired.
    Image expected(g_frame, g_frame + SENSOR_FRAME_SIZE);
    contrast_stretch(expected.data(), 70, 57, 140);
    fix_bad_pixels_with_map(expected.data(), 70, 57, calibration_data.bad_pixel, 2);
    EXPECT_EQ(Image(image, image + SENSOR_FRAME_SIZE), expected);
}

TEST_F(Capture, AFingerAlreadyDownNeedsNoInterrupt) {
    rig.sensor.PlaceFinger(Impression(1003, 0));
    EXPECT_EQ(GetImage(1000), WAIT_SUCCESS);
    EXPECT_EQ(Polls(), 0u);
    EXPECT_EQ(Frames(), 3u);
}

// The driver's heap copy of the processed capture is a finger image: it is
// wiped, whole, before it is freed.
TEST_F(Capture, TheProcessedCaptureIsWipedBeforeItIsFreed) {
    rig.sensor.PlaceFinger(Impression(1003, 0));
    const test::WipeLog log;
    ASSERT_EQ(GetImage(1000), WAIT_SUCCESS);
    const test::Bytes captured(image, image + SENSOR_FRAME_SIZE);
    EXPECT_EQ(std::count_if(log.wipes().begin(), log.wipes().end(),
                            [&](const test::WipeLog::Wipe& w) { return w.bytes == captured; }),
              1);
}

// The finger check and the stability check keep a raw frame on the stack;
// it is wiped before they return, so nothing of the finger stays in the
// enclave's stack memory.
TEST_F(Capture, TheFrameCopiesOnTheStackAreWipedBeforeTheChecksReturn) {
    rig.sensor.PlaceFinger(Impression(1003, 0));
    const auto stack_frame_wipes = [](const test::WipeLog& log) {
        return std::count_if(log.wipes().begin(), log.wipes().end(), [](const test::WipeLog::Wipe& w) {
            return w.bytes.size() == SENSOR_FRAME_SIZE && w.at != g_frame && w.at != g_best_capture.frame &&
                   std::any_of(w.bytes.begin(), w.bytes.end(), [](uint8_t b) { return b != 0; });
        });
    };
    {
        const test::WipeLog log;
        ASSERT_EQ(finger_detect(), KARO_FINGER_DOWN);
        const test::Bytes accepted(g_best_capture.frame, g_best_capture.frame + SENSOR_FRAME_SIZE);
        EXPECT_EQ(std::count_if(log.wipes().begin(), log.wipes().end(),
                                [&](const test::WipeLog::Wipe& w) {
                                    return w.at != g_best_capture.frame && w.bytes == accepted;
                                }),
                  1);
    }
    const test::WipeLog log;
    ASSERT_EQ(confirm_finger_stable(g_frame), KARO_OK);
    EXPECT_EQ(stack_frame_wipes(log), 1);
}

TEST_F(Capture, NoFingerTimesOut) {
    EXPECT_EQ(GetImage(50), WAIT_TIMEOUT);
    EXPECT_EQ(Frames(), 5u);
    EXPECT_GT(Polls(), 0u);
    EXPECT_EQ(g_sensor_mode, SENSOR_MODE_DETECT);
}

TEST_F(Capture, TimeoutEdges) {
    // A clock that stands still never passes even a deadline of 0.
    rig.host.DriveClock(5000, 0);
    rig.sensor.At(sim::EventTrigger::kInterruptPoll, rig.sensor.interrupt_polls() + 20,
                  sim::SensorEvent::kPlaceFinger, Impression());
    EXPECT_EQ(GetImage(0), WAIT_SUCCESS);
    rig.sensor.LiftFinger();

    // Once it moves, deadline 0 ends the capture at the first poll cycle.
    rig.host.DriveClock(5000, 1);
    EXPECT_EQ(GetImage(0), WAIT_TIMEOUT);
    EXPECT_EQ(Polls(), 0u);

    // No deadline: however far the clock runs.
    rig.host.DriveClock(5000, 1000000000);
    rig.sensor.At(sim::EventTrigger::kInterruptPoll, rig.sensor.interrupt_polls() + 50,
                  sim::SensorEvent::kPlaceFinger, Impression());
    EXPECT_EQ(GetImage(CAPTURE_NO_TIMEOUT), WAIT_SUCCESS);
    EXPECT_EQ(Polls(), 50u);
}

TEST_F(Capture, AbortBeforeTouchesNoSensor) {
    rig.abort = 1;
    const uint64_t calls = rig.device.faults.TotalCalls();
    EXPECT_EQ(GetImage(1000), WAIT_OPERATION_ABORTED);
    EXPECT_EQ(sensor_wait_finger_remove(&rig.device, &rig.abort), WAIT_OPERATION_ABORTED);
    EXPECT_EQ(rig.device.faults.TotalCalls(), calls);
}

TEST_F(Capture, FailuresEndTheCapture) {
    rig.device.faults.Fail(kGetFrame, rig.device.faults.Calls(kGetFrame));
    EXPECT_EQ(GetImage(1000), WAIT_CAPTURE_FAILED);

    // A failed interrupt-status read; a failed ReadInterrupt is ignored.
    rig.device.faults.Fail(kReadInterrupt, rig.device.faults.Calls(kReadInterrupt), 100);
    rig.sensor.At(sim::EventTrigger::kInterruptPoll, rig.sensor.interrupt_polls() + 2,
                  sim::SensorEvent::kPlaceFinger, Impression());
    EXPECT_EQ(GetImage(1000), WAIT_SUCCESS);
    rig.sensor.LiftFinger();
    rig.device.faults.Fail(kReadRegister, rig.device.faults.Calls(kReadRegister) + 20, 1000000);
    EXPECT_EQ(GetImage(1000), WAIT_CAPTURE_FAILED);
}

TEST_F(Capture, AFailedStatusReadInThePollFailsTheCapture) {
    // Register 1 answers until the poll begins; then its read fails.
    rig.device.read_fails = [this](uint8_t address) {
        return address == 0x01 && rig.device.faults.Calls(kReadInterrupt) > 0;
    };
    EXPECT_EQ(GetImage(1000), WAIT_CAPTURE_FAILED);
    EXPECT_EQ(rig.device.faults.Calls(kReadInterrupt), 1u);
    EXPECT_EQ(Frames(), 5u);
}

TEST_F(Capture, AFailureWhileConfirmingArmsDetectAgain) {
    // The first frame of the stability check is lost: detect mode is armed
    // again, sees the finger at its first poll, and the finger is taken.
    rig.sensor.At(sim::EventTrigger::kInterruptPoll, rig.sensor.interrupt_polls() + 3,
                  sim::SensorEvent::kPlaceFinger, Impression());
    rig.device.faults.Fail(kGetFrame, rig.device.faults.Calls(kGetFrame) + 6);
    EXPECT_EQ(GetImage(1000), WAIT_SUCCESS);
    // Five frames of the first look and the touch; after the lost one the
    // touch again and two stable frames.
    EXPECT_EQ(Frames(), 5u + 1u + 1u + 2u);
    EXPECT_EQ(Polls(), 3u + 1u);
    EXPECT_GT(quality, 120u);
}

TEST_F(Capture, FingerLiftedIsRemoved) {
    rig.sensor.PlaceFinger(Impression());
    ASSERT_EQ(GetImage(1000), WAIT_SUCCESS);
    EXPECT_EQ(check_finger_remove(), KARO_FINGER_NOT_REMOVED);

    // Lifted at the seventh frame of the wait: one full check, then two
    // frames of the next.
    const uint64_t start = rig.sensor.frames_read();
    rig.sensor.At(sim::EventTrigger::kFrame, start + 7, sim::SensorEvent::kLiftFinger);
    EXPECT_EQ(sensor_wait_finger_remove(&rig.device, &rig.abort), WAIT_SUCCESS);
    EXPECT_EQ(rig.sensor.frames_read() - start, 7u);
    EXPECT_EQ(check_finger_remove(), KARO_OK);

    // A finger still down, but the frame read fails: the wait ends with 0.
    rig.sensor.PlaceFinger(Impression());
    rig.device.faults.Fail(kGetFrame, rig.device.faults.Calls(kGetFrame) + 1);
    EXPECT_EQ(sensor_wait_finger_remove(&rig.device, &rig.abort), WAIT_SUCCESS);
}

TEST_F(Capture, StabilityStopsOnALowQualityFrame) {
    // The best capture is the frame the finger check accepted; the empty
    // sensor's frame neither beats it nor lets the check go on.
    g_best_capture.qty = 200;
    g_best_capture.cover = 8;
    Image accepted(SENSOR_FRAME_SIZE);
    for (uint32_t i = 0; i < SENSOR_FRAME_SIZE; ++i) accepted[i] = static_cast<uint8_t>(i);
    std::copy(accepted.begin(), accepted.end(), g_best_capture.frame);
    const uint64_t start = rig.sensor.frames_read();
    EXPECT_EQ(confirm_finger_stable(g_frame), KARO_OK);
    EXPECT_EQ(rig.sensor.frames_read() - start, 1u);
    EXPECT_EQ(Image(g_frame, g_frame + SENSOR_FRAME_SIZE), accepted);
    EXPECT_EQ(g_best_capture.qty, 200);
}

TEST_F(Capture, ResetRecoveryRestoresTheSensor) {
    const Image background(calibration_data.vdm_bk, calibration_data.vdm_bk + SENSOR_FRAME_SIZE);
    ASSERT_TRUE(sensor_enter_sensor_mode(&rig.device));
    rig.sensor.InjectReset();
    EXPECT_EQ(rig.sensor.vdm(), Image(SENSOR_FRAME_SIZE, 0));
    EXPECT_EQ(rig.sensor.Register(0, 0x12), 0);

    EXPECT_TRUE(sensor_check_and_recover(&rig.device));
    EXPECT_EQ(rig.sensor.vdm(), background);
    uint8_t block[MODE_BLOCK_SIZE];
    sensor_mode_block(block);
    for (uint8_t i = 0; i < MODE_BLOCK_SIZE; ++i) EXPECT_EQ(rig.sensor.Register(0, 0x09 + i), block[i]);
    EXPECT_EQ(rig.sensor.Register(0, 0x26), calibration_data.z2_col_begin);
    EXPECT_EQ(rig.sensor.Register(0, 0x2B), calibration_data.z2_row_step);
    EXPECT_EQ(rig.sensor.ReadRegister(0, 0x01) & 0x03, 0);

    // A reset just as the finger is seen: the frame is lost, the next
    // frame's reset check fails and the capture fails (state 20). The next
    // capture recovers first and takes the finger.
    const uint64_t start = rig.sensor.frames_read();
    rig.sensor.At(sim::EventTrigger::kInterruptPoll, rig.sensor.interrupt_polls() + 2,
                  sim::SensorEvent::kPlaceFinger, Impression());
    rig.sensor.At(sim::EventTrigger::kFrame, start + 6, sim::SensorEvent::kReset);
    EXPECT_EQ(GetImage(5000), WAIT_CAPTURE_FAILED);
    EXPECT_EQ(g_recovery_pending, 1);
    EXPECT_EQ(GetImage(5000), WAIT_SUCCESS);
    EXPECT_EQ(Frames(), 3u);
    EXPECT_EQ(rig.sensor.resets(), 2u);
    EXPECT_EQ(rig.sensor.vdm(), background);
    EXPECT_EQ(g_recovery_pending, 0);
}

}  // namespace
