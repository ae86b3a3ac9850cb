/*
 * Captures one fingerprint image through a small state machine: detect mode is armed, the finger
 * interrupt is awaited, and then, in sensor mode, frames are judged for touch and for stability
 * before a repaired copy is handed out. sensor_get_image drives get_image_state_handler and polls
 * the interrupt status between its steps until a finger arrives, the deadline passes or an abort
 * is set. sensor_wait_finger_remove repeats check_finger_remove until a frame measures as removed.
 * finger_detect, confirm_finger_stable and check_finger_remove share g_frame, g_best_capture,
 * g_finger_quality and g_intensity_base, so finger_detect must run before confirm_finger_stable.
 * CheckPOA judges frames supplied by the caller and retries on histogram-equalised copies.
 */
#include "UMDF/UMDFSource/YV9XX/karo_fp_get_image.h"

#include <cstdlib>
#include <cstring>

#include "UMDF/UMDFSource/YV9XX/finger_metrics.h"
#include "UMDF/UMDFSource/YV9XX/image_helpers.h"
#include "UMDF/UMDFSource/YV9XX/karo_fp_common_9XX.h"
#include "UMDF/UMDFSource/YV9XX/karo_fp_io.h"
#include "UMDF/UMDFSource/YV9XX/pixel_lanes.h"
#include "UMDF/UMDFSource/YV9XX/sensor_driver.h"
#include "platform/secure_wipe.h"

namespace {

constexpr char KARO_SOURCE_FILE[] = "karo_fp_get_image.cpp";

/* Finger-detect rule: quality above TOUCH_QUALITY, at least TOUCH_INNER_EDGES
 * covered border blocks that are not corners, and a coverage with a ridge
 * level to match (above TOUCH_FULL_COVERAGE percent, level TOUCH_FULL_LEVEL;
 * from TOUCH_PARTIAL_COVERAGE percent, level TOUCH_PARTIAL_LEVEL); the raw
 * frame must show ridges too. */
constexpr int32_t TOUCH_QUALITY = 120;
constexpr int32_t TOUCH_INNER_EDGES = 2;
constexpr int32_t TOUCH_FULL_COVERAGE = 50;
constexpr int32_t TOUCH_FULL_LEVEL = 6;
constexpr int32_t TOUCH_PARTIAL_COVERAGE = 31;
constexpr int32_t TOUCH_PARTIAL_LEVEL = 4;
constexpr int32_t TOUCH_RAW_LEVEL = 1;

/* Removal rule: at most REMOVED_LEVEL, and at most REMOVED_COVERAGE percent
 * or at most REMOVED_COVER border blocks. */
constexpr int32_t REMOVED_LEVEL = 2;
constexpr int32_t REMOVED_COVERAGE = 30;
constexpr int32_t REMOVED_COVER = 1;

/* Stability: every border block covered, the quality within STABLE_DRIFT
 * of the previous frame's, from the second frame on. */
constexpr int32_t STABLE_COVER = 8;
constexpr int32_t STABLE_DRIFT = 8;
constexpr int32_t STABLE_MIN_FRAMES = 2;

// A null flag never aborts; any nonzero value does.
bool aborted(const abort_flag* abort) { return abort != nullptr && abort->load() != 0; }

/* Sum of the 8 × 8 pixels whose top-left corner is (row, column). */
uint32_t corner_sum(const uint8_t* image, int32_t width, int32_t row, int32_t column) {
    uint32_t sum = 0;
    for (uint32_t r = 0; r < CORNER_PATCH; ++r) {
        for (uint32_t c = 0; c < CORNER_PATCH; ++c) sum += image[(row + r) * width + column + c];
    }
    return sum;
}

/* Takes one frame into g_frame and measures it, inverted with gain 2; the
 * raw frame stays in `raw` when given. */
int32_t capture_and_measure(finger_measure* m, uint8_t* raw) {
    // The raw copy is taken before the inversion, which rewrites g_frame in place; the quality
    // metrics and the level are measured on the inverted frame.
    const int32_t result = capture_checked_frame(g_frame, SENSOR_HEIGHT, SENSOR_WIDTH, 1);
    if (result != KARO_OK) return result;
    if (raw != nullptr) std::memcpy(raw, g_frame, SENSOR_FRAME_SIZE);
    invert_gain2_normalize(g_frame, SENSOR_WIDTH, SENSOR_HEIGHT);
    m->qty = get_finger_quality(g_frame, &m->corner, &m->cover, &m->intensity);
    m->level = finger_level(g_frame, SENSOR_WIDTH, SENSOR_HEIGHT, &m->percentage);
    return KARO_OK;
}

}  // namespace

bool finger_touches(const finger_measure& m, int32_t raw_level) {
    // Coverage has two bands: above 50 percent the level must reach 6, and from 31 to 50 percent
    // inclusive it must reach 4. For example, qty 130, cover 5 and corner 2 (three non-corner
    // blocks), with percentage 45 and level 4, fall in the partial band and touch when raw_level
    // is at least 1. The same frame at percentage 51 needs level 6 and fails.
    const bool coverage = (m.percentage > TOUCH_FULL_COVERAGE && m.level >= TOUCH_FULL_LEVEL) ||
                          (m.percentage >= TOUCH_PARTIAL_COVERAGE &&
                           m.percentage <= TOUCH_FULL_COVERAGE && m.level >= TOUCH_PARTIAL_LEVEL);
    return m.qty > TOUCH_QUALITY && m.cover - m.corner >= TOUCH_INNER_EDGES && coverage &&
           raw_level >= TOUCH_RAW_LEVEL;
}

bool finger_is_removed(const finger_measure& m) {
    // For example, level 2 with cover 1 counts as removed even at 40 percent coverage, while level
    // 3 never does.
    return m.level <= REMOVED_LEVEL && (m.percentage <= REMOVED_COVERAGE || m.cover <= REMOVED_COVER);
}

bool finger_is_stable(int32_t previous_qty, int32_t qty, int32_t cover, int32_t tries) {
    // The drift is the absolute difference. With previous 140, current 135, cover 8 and tries 2
    // the finger is stable; with tries 1 it never is.
    const int32_t drift = previous_qty > qty ? previous_qty - qty : qty - previous_qty;
    return cover >= STABLE_COVER && drift <= STABLE_DRIFT && tries >= STABLE_MIN_FRAMES;
}

// A corner with coherence below CORNER_BACKGROUND_COHERENCE counts as background, one above
// CORNER_FINGER_COHERENCE counts as finger, and one between them is ignored. The offset lifts the
// background mean to 255 and is the answer; 0 means the image was left as it was. For example, a
// background mean of 200 gives offset 55. A finger-corner mean of 180 allows up to 75, so the
// offset is added; a finger-corner mean of 220 allows only 35, so nothing changes. With no finger
// corner the high mean is 0 and the offset is always applied.
int32_t normalize_by_corners(uint8_t* image, int32_t width, int32_t height) {
    if (width < static_cast<int32_t>(CORNER_PATCH) || height < static_cast<int32_t>(CORNER_PATCH)) return 0;
    /* The coherences of the corner blocks of the image resampled to 160 × 80
     * (on a blank image, resampled pixels). Without memory for it no corner
     * can be judged. */
    uint8_t coherences[4];
    if (!frame_corner_coherence(image, static_cast<uint32_t>(width), static_cast<uint32_t>(height), CORNER_WIDTH,
                                CORNER_HEIGHT, coherences)) {
        return 0;
    }
    const int32_t last_row = height - static_cast<int32_t>(CORNER_PATCH);
    const int32_t last_column = width - static_cast<int32_t>(CORNER_PATCH);
    struct corner {
        int32_t row;
        int32_t column;
    };
    /* In the order of the coherences. */
    const corner corners[4] = {
        {0, 0},                   /* top left */
        {0, last_column},         /* top right */
        {last_row, 0},            /* bottom left */
        {last_row, last_column},  /* bottom right */
    };
    uint32_t low_sum = 0;
    uint32_t low_count = 0;
    uint32_t high_sum = 0;
    uint32_t high_count = 0;
    for (int32_t i = 0; i < 4; ++i) {
        const corner& c = corners[i];
        const uint8_t coherence = coherences[i];
        if (coherence < CORNER_BACKGROUND_COHERENCE) {
            low_sum += corner_sum(image, width, c.row, c.column);
            low_count += CORNER_PATCH * CORNER_PATCH;
        } else if (coherence > CORNER_FINGER_COHERENCE) {
            high_sum += corner_sum(image, width, c.row, c.column);
            high_count += CORNER_PATCH * CORNER_PATCH;
        }
    }
    if (low_count == 0) return 0;
    const int32_t low_mean = static_cast<int32_t>(low_sum / low_count);
    const int32_t high_mean = high_count == 0 ? 0 : static_cast<int32_t>(high_sum / high_count);
    const int32_t offset = 255 - low_mean;
    /* A frame whose finger corners are brighter than its background corners
     * is left alone. */
    if (offset > 255 - high_mean) return 0;
    add_offset(image, static_cast<uint32_t>(width), static_cast<uint32_t>(height), offset);
    return offset;
}

namespace {

/* 255 − min(2p, 255): ((p · 32) + 8) / 16 is 2p exactly. */
inline uint8_t inverted_gain2(uint8_t p) {
    // p = 100 doubles to 200 and gives 55; p = 150 doubles to 300, clips to 255 and gives 0.
    const uint16_t doubled = static_cast<uint16_t>(p * 2);
    return static_cast<uint8_t>(255 - (doubled > 255 ? 255 : doubled));
}

inline uint8_t inverted(uint8_t p) { return static_cast<uint8_t>(255 - p); }

}  // namespace

// The gain-2 form is the one the quality and level are measured on; the plain form is the one the
// best capture keeps.
void invert_gain2_normalize(uint8_t* frame, uint32_t width, uint32_t height) {
    map_pixels(frame, size_t{width} * height, inverted_gain2);
    normalize_by_corners(frame, static_cast<int32_t>(width), static_cast<int32_t>(height));
}

void invert_plain_normalize(uint8_t* frame, uint32_t width, uint32_t height) {
    map_pixels(frame, size_t{width} * height, inverted);
    normalize_by_corners(frame, static_cast<int32_t>(width), static_cast<int32_t>(height));
}

// Tries up to FINGER_DETECT_TRIES frames and answers KARO_NO_FINGER when none touches; a capture
// failure ends it at once. While no frame touches, g_intensity_base only rises, to the highest
// intensity seen. The touching frame sets it outright and seeds g_best_capture, whose quality and
// cover confirm_finger_stable must then match before it replaces the frame.
int32_t finger_detect() {
    wiped_bytes<SENSOR_FRAME_SIZE> raw_frame;
    uint8_t* const raw = raw_frame.bytes;
    for (int32_t attempt = 0; attempt < FINGER_DETECT_TRIES; ++attempt) {
        finger_measure m = {};
        const int32_t result = capture_and_measure(&m, raw);
        if (result != KARO_OK) return result;
        g_finger_quality = m.qty;
        KARO_LOG(KARO_LOG_DEBUG, "[IsFP]detect qty = %d,corner = %d,cover = %d,level = %d", m.qty, m.corner,
                 m.cover, m.level);
        KARO_LOG(KARO_LOG_DEBUG, "[IsFP]detect percentage = %d,intensity = %d", m.percentage, m.intensity);
        if (m.intensity > g_intensity_base) g_intensity_base = m.intensity;
        /* The raw frame's level decides only when everything else says
         * touch. */
        if (!finger_touches(m, TOUCH_RAW_LEVEL)) continue;
        if (finger_level(raw, SENSOR_WIDTH, SENSOR_HEIGHT, nullptr) < TOUCH_RAW_LEVEL) continue;

        KARO_LOG(KARO_LOG_DEBUG, "get_image finger touch");
        g_best_capture.qty = g_finger_quality;
        g_best_capture.cover = m.cover;
        g_best_capture.level = m.level;
        g_best_capture.percentage = m.percentage;
        g_intensity_base = m.intensity;
        // The stored frame is the raw one inverted without gain, so it is already final when
        // confirm_finger_stable finds nothing better and holds no candidate.
        invert_plain_normalize(raw, SENSOR_WIDTH, SENSOR_HEIGHT);
        std::memcpy(g_best_capture.frame, raw, SENSOR_FRAME_SIZE);
        return KARO_FINGER_DOWN;
    }
    return KARO_NO_FINGER;
}

// Needs finger_detect first, because g_best_capture and g_finger_quality start from its touching
// frame. A frame replaces the best capture only if neither its quality nor its cover is lower. The
// loop stops when a frame's quality is below MIN_FINGER_QUALITY, after FINGER_STABLE_MAX_FRAMES
// frames, or once the finger is stable against the previous frame's quality. Every stop answers
// KARO_OK with the best capture in frame.
int32_t confirm_finger_stable(uint8_t* frame) {
    wiped_bytes<SENSOR_FRAME_SIZE> raw_frame;
    uint8_t* const raw = raw_frame.bytes;
    /* The best capture's frame is kept raw while a later frame may still
     * replace it, and inverted and normalised only once none can: a replaced
     * candidate's normalisation would be thrown away, and the normalisation
     * depends on the raw frame alone. */
    bool held = false;
    auto settle = [&held] {
        if (held) invert_plain_normalize(g_best_capture.frame, SENSOR_WIDTH, SENSOR_HEIGHT);
        held = false;
    };
    // tries counts the frames captured here, so the first frame (tries 1) is never stable and a
    // second is taken unless another stop rule ends the loop first.
    int32_t tries = 1;
    int32_t result = capture_checked_frame(frame, SENSOR_HEIGHT, SENSOR_WIDTH, 1);
    if (result != KARO_OK) return result;
    for (;;) {
        std::memcpy(raw, frame, SENSOR_FRAME_SIZE);
        invert_gain2_normalize(frame, SENSOR_WIDTH, SENSOR_HEIGHT);
        int32_t corner = 0;
        int32_t cover = 0;
        const int32_t qty = get_finger_quality(frame, &corner, &cover, nullptr);
        if (qty >= g_best_capture.qty && cover >= g_best_capture.cover) {
            g_best_capture.qty = qty;
            g_best_capture.cover = cover;
            std::memcpy(g_best_capture.frame, raw, SENSOR_FRAME_SIZE);
            held = true;
        }
        if (qty < MIN_FINGER_QUALITY || tries >= FINGER_STABLE_MAX_FRAMES) break;
        if (finger_is_stable(g_finger_quality, qty, cover, tries)) {
            g_finger_quality = qty;
            break;
        }
        g_finger_quality = qty;
        tries += 1;
        result = capture_checked_frame(frame, SENSOR_HEIGHT, SENSOR_WIDTH, 1);
        if (result != KARO_OK) {
            // A capture failure still settles a held candidate, so g_best_capture.frame is not
            // left raw.
            settle();
            return result;
        }
    }
    settle();
    std::memcpy(frame, g_best_capture.frame, SENSOR_FRAME_SIZE);
    KARO_LOG(KARO_LOG_INFO, "get_image qty=%d, cover_count = %d, try_cnt = %d\n", g_best_capture.qty,
             g_best_capture.cover, tries);
    return KARO_OK;
}

int32_t get_image_state_handler(int32_t* state, uint8_t** image, uint32_t* width, uint32_t* height) {
    KARO_LOG(KARO_LOG_DEBUG, "get_image_state_handler, state = %d", *state);
    // ARM_DETECT moves to INTERRUPT before arming, so even after a failed arm the state already
    // points at the frame check. In INTERRUPT, no finger re-arms detect and asks for another
    // interrupt, a finger moves to FINGER_DOWN, and any other answer leaves the state as it was.
    // FINGER_DOWN hands back a newly allocated frame, contrast-stretched and repaired, that the
    // caller must free.
    switch (*state) {
    case CAPTURE_STATE_ARM_DETECT: {
        *state = CAPTURE_STATE_INTERRUPT;
        const int32_t result = fp_tz_secure_set_detect_mode();
        if (result != KARO_OK) return result;
        KARO_LOG(KARO_LOG_DEBUG, "get_image send KARO_WAIT_INTERRUPT");
        return KARO_WAIT_INTERRUPT;
    }
    case CAPTURE_STATE_INTERRUPT: {
        KARO_LOG(KARO_LOG_DEBUG, "get_image receive KARO_WAIT_INTERRUPT");
        g_finger_quality = 0;
        if (g_sensor_mode != SENSOR_MODE_SENSOR) {
            const int32_t result = fp_tz_secure_set_sensor_mode();
            if (result != KARO_OK) return result;
        }
        const int32_t detect = finger_detect();
        if (detect == KARO_FINGER_DOWN) {
            *state = CAPTURE_STATE_FINGER_DOWN;
            return KARO_FINGER_DOWN;
        }
        if (detect == KARO_NO_FINGER) {
            const int32_t result = fp_tz_secure_set_detect_mode();
            return result != KARO_OK ? result : KARO_WAIT_INTERRUPT;
        }
        return detect;
    }
    case CAPTURE_STATE_FINGER_DOWN: {
        KARO_LOG(KARO_LOG_DEBUG, "get_image receive KARO_TZ_STATE_NOTIFY_FINGER_DOWN");
        int32_t result = confirm_finger_stable(g_frame);
        if (result == KARO_NO_FINGER) result = KARO_OK;
        if (result != KARO_OK) return result;
        uint8_t* out = static_cast<uint8_t*>(malloc(SENSOR_FRAME_SIZE));
        if (out == nullptr) {
            KARO_LOG(KARO_LOG_ERROR, "memory allocation fail");
            return KARO_NO_MEMORY;
        }
        *width = SENSOR_WIDTH;
        *height = SENSOR_HEIGHT;
        std::memcpy(out, g_frame, SENSOR_FRAME_SIZE);
        contrast_stretch(out, SENSOR_WIDTH, SENSOR_HEIGHT, CAPTURE_CONTRAST_TARGET);
        fix_bad_pixels_with_map(out, SENSOR_WIDTH, SENSOR_HEIGHT, calibration_data.bad_pixel,
                                BAD_PIXEL_REPAIR_PASSES);
        KARO_LOG(KARO_LOG_DEBUG, "get_image finger_quality = %d", g_finger_quality);
        *image = out;
        return KARO_OK;
    }
    default:
        return KARO_OK;
    }
}

// Starts in INTERRUPT rather than ARM_DETECT, so the first pass switches to sensor mode and looks
// for a finger without waiting for an interrupt. The answer of the check-and-recover step is
// ignored. image must hold SENSOR_WIDTH × SENSOR_HEIGHT bytes. quality receives g_finger_quality
// as confirm_finger_stable left it, which need not be the best capture's quality.
uint32_t sensor_get_image(CYV931Sensor* sensor, const abort_flag* abort, uint8_t* image,
                          uint32_t* quality, uint32_t timeout_ms) {
    g_sensor = sensor;
    int32_t state = CAPTURE_STATE_INTERRUPT;
    const bool timed = timeout_ms != CAPTURE_NO_TIMEOUT;
    const uint64_t deadline = timed ? get_tick_count_ms() + timeout_ms : 0;
    if (aborted(abort)) return WAIT_OPERATION_ABORTED;
    check_and_recover_mode();

    uint8_t* captured = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    for (;;) {
        int32_t result = get_image_state_handler(&state, &captured, &width, &height);
        if (result == KARO_FINGER_DOWN) {
            // A finger found sends the handler straight into the confirmation, with no wait
            // between them.
            result = get_image_state_handler(&state, &captured, &width, &height);
            if (result == KARO_OK) break;
            /* Whatever failed in confirming the finger, arm detect mode again. */
            state = CAPTURE_STATE_ARM_DETECT;
        } else if (result == KARO_WAIT_INTERRUPT) {
            /* Two bridge commands a cycle, no delay; the deadline is tested
             * only here. */
            while (!aborted(abort)) {
                if (timed && get_tick_count_ms() > deadline) return WAIT_TIMEOUT;
                uint32_t pending = 0;
                g_sensor->ReadInterrupt(&pending);
                uint8_t status = 0;
                if (io_read_register(REG_INT_STATUS, &status) != KARO_OK) return WAIT_CAPTURE_FAILED;
                // The loop also ends on abort; the check after it then answers
                // WAIT_OPERATION_ABORTED.
                if ((status & INT_FINGER) != 0) break;
            }
        } else {
            return WAIT_CAPTURE_FAILED;
        }
        if (aborted(abort)) return WAIT_OPERATION_ABORTED;
    }
    // The handler's buffer is copied out and released here, so the caller only ever sees its own
    // buffer.
    std::memcpy(image, captured, size_t{width} * height);
    free_wiped(captured, size_t{width} * height);
    if (quality != nullptr) *quality = static_cast<uint32_t>(g_finger_quality);
    return WAIT_SUCCESS;
}

int32_t check_finger_remove() {
    // Any answer but KARO_OK from check_and_recovery is passed up, including the first failure,
    // which only marks recovery as pending. Over the tries g_intensity_base only falls, to the
    // lowest intensity seen, and the frame that measures as removed sets it outright.
    int32_t result = check_and_recovery(g_sensor_mode);
    if (result != KARO_OK) {
        KARO_LOG(KARO_LOG_DEBUG, "check_and_recovery, ret = %d", result);
        return result;
    }
    result = fp_tz_secure_set_sensor_mode();
    if (result != KARO_OK) return result;
    for (int32_t attempt = 0; attempt < FINGER_REMOVE_TRIES; ++attempt) {
        finger_measure m = {};
        result = capture_and_measure(&m, nullptr);
        if (result != KARO_OK) return result;
        KARO_LOG(KARO_LOG_DEBUG, "[IsFP]remove qty = %d,corner = %d,cover = %d,level = %d", m.qty, m.corner,
                 m.cover, m.level);
        KARO_LOG(KARO_LOG_DEBUG, "[IsFP]remove percentage = %d,intensity = %d", m.percentage, m.intensity);
        KARO_LOG(KARO_LOG_DEBUG, "[IsFP]remove intensity diff = %d", m.intensity - g_intensity_base);
        if (m.intensity < g_intensity_base) g_intensity_base = m.intensity;
        if (finger_is_removed(m)) {
            g_intensity_base = m.intensity;
            KARO_LOG(KARO_LOG_DEBUG, "finger removed");
            return KARO_OK;
        }
    }
    return KARO_FINGER_NOT_REMOVED;
}

uint32_t sensor_wait_finger_remove(CYV931Sensor* sensor, const abort_flag* abort) {
    g_sensor = sensor;
    if (aborted(abort)) return WAIT_OPERATION_ABORTED;
    // The abort flag is read only between remove checks, so a check already running finishes
    // first.
    for (;;) {
        /* Any answer but "not removed", failures included, ends the wait. */
        if (check_finger_remove() != KARO_FINGER_NOT_REMOVED) return WAIT_SUCCESS;
        if (aborted(abort)) return WAIT_OPERATION_ABORTED;
    }
}

// Judges only the first width × height pixels. The frame's minimum is subtracted first: with
// minimum 12, a pixel of 12 becomes 0 and one of 200 becomes 188. The quality comes from the
// gain-2 form, and on rejection the frame is left in that form. On acceptance the offset-removed
// copy is inverted plainly, stretched and repaired. An allocation failure answers KARO_NO_FINGER
// with the frame and quality untouched.
int32_t qualify_boot_frame(uint8_t* frame, uint32_t width, uint32_t height, uint32_t* quality) {
    const uint32_t pixels = width * height;
    uint8_t* saved = static_cast<uint8_t*>(malloc(pixels));
    if (saved == nullptr) return KARO_NO_FINGER;
    uint8_t low = 255;
    for (uint32_t i = 0; i < pixels; ++i) {
        if (frame[i] < low) low = frame[i];
    }
    for (uint32_t i = 0; i < pixels; ++i) frame[i] = static_cast<uint8_t>(frame[i] - low);
    std::memcpy(saved, frame, pixels);
    invert_gain2_normalize(frame, width, height);
    const int32_t qty = get_finger_quality(frame, nullptr, nullptr, nullptr);
    if (quality != nullptr) *quality = static_cast<uint32_t>(qty);
    if (qty < MIN_FINGER_QUALITY) {
        free_wiped(saved, pixels);
        return KARO_NO_FINGER;
    }
    std::memcpy(frame, saved, pixels);
    free_wiped(saved, pixels);
    invert_plain_normalize(frame, width, height);
    contrast_stretch(frame, width, height, CAPTURE_CONTRAST_TARGET);
    fix_bad_pixels_with_map(frame, width, height, calibration_data.bad_pixel, BAD_PIXEL_REPAIR_PASSES);
    return KARO_OK;
}

namespace {

/* Histogram equalisation of one frame of P pixels: k → (c(k) · 255 + P / 2)
 * / P, c(k) the number of pixels at k or below. */
void equalize_histogram(uint8_t* frame, uint32_t pixels) {
    uint32_t histogram[256] = {};
    add_to_histogram(frame, pixels, histogram);
    uint8_t table[256];
    uint32_t cumulative = 0;
    for (uint32_t k = 0; k < 256; ++k) {
        cumulative += histogram[k];
        // For P = 100 and c(k) = 50 the result is (50 · 255 + 50) / 100 = 128; at the top level c
        // equals P, so that level maps to 255. The 64-bit product keeps c · 255 from overflowing
        // for large frames.
        table[k] = static_cast<uint8_t>((uint64_t{cumulative} * 255 + pixels / 2) / pixels);
    }
    for (uint32_t i = 0; i < pixels; ++i) frame[i] = table[frame[i]];
}

}  // namespace

// The copy is taken before the first qualify_boot_frame call, which rewrites frames; if that call
// accepts, frames holds the processed first frame. Otherwise every frame of the copy is equalised,
// but only the first is judged again, and on success all count frames of the copy replace the
// input. Without memory for the copy the first try still runs, and a rejection then answers
// WAIT_OPERATION_ABORTED.
uint32_t CheckPOA(CYV931Sensor* sensor, uint8_t* frames, uint32_t width, uint32_t height,
                  int32_t count, uint32_t* quality) {
    g_sensor = sensor;
    /* No frame to check: not accepted, and no buffer touched. The metrics
     * measure whole sensor frames only. */
    if (count <= 0 || frames == nullptr) return WAIT_OPERATION_ABORTED;
    if (width != SENSOR_WIDTH || height != SENSOR_HEIGHT) return WAIT_OPERATION_ABORTED;
    const size_t pixels = size_t{width} * height;
    const size_t size = pixels * static_cast<uint32_t>(count);
    uint8_t* copy = static_cast<uint8_t*>(malloc(size));
    if (copy != nullptr) std::memcpy(copy, frames, size);

    if (qualify_boot_frame(frames, width, height, quality) == KARO_OK) {
        free_wiped(copy, size);
        return WAIT_SUCCESS;
    }
    if (copy == nullptr) return WAIT_OPERATION_ABORTED;
    for (int32_t f = 0; f < count; ++f) equalize_histogram(copy + f * pixels, static_cast<uint32_t>(pixels));
    uint32_t answer = WAIT_OPERATION_ABORTED;
    if (qualify_boot_frame(copy, width, height, quality) == KARO_OK) {
        std::memcpy(frames, copy, size);
        answer = WAIT_SUCCESS;
    }
    free_wiped(copy, size);
    return answer;
}
