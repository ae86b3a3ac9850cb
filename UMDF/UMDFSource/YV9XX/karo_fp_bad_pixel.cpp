/*
 * Bad pixels: the calibration that maps them from three frames and shifts
 * the zone-2 window clear of them, and the repair of a captured image with
 * the stored map.
 */
#include <cstdlib>
#include <cstring>

#include "UMDF/UMDFSource/YV9XX/image_helpers.h"
#include "UMDF/UMDFSource/YV9XX/karo_fp_common_9XX.h"
#include "UMDF/UMDFSource/YV9XX/karo_fp_io.h"
#include "platform/secure_wipe.h"

namespace {

/* Log lines name the driver source file this part belongs to. */
constexpr char KARO_SOURCE_FILE[] = "karo_fp_common_9XX.cpp";

/* Marks every pixel of the frame that lies too far from the frame's mean. */
void mark_deviating_pixels(const uint8_t* frame, uint8_t* map) {
    // The frame's mean is taken over all pixels. A pixel is marked when it lies more than
    // BAD_PIXEL_DEVIATION above or below that mean. Marks are only ever set, never cleared, so
    // calling this for each frame builds the union of the frames' bad pixels.
    const int32_t mean = static_cast<uint8_t>(region_mean(frame, SENSOR_WIDTH, SENSOR_HEIGHT, SENSOR_WIDTH));
    for (uint32_t i = 0; i < SENSOR_FRAME_SIZE; ++i) {
        const int32_t deviation = mean - frame[i];
        if (deviation > BAD_PIXEL_DEVIATION || deviation < -BAD_PIXEL_DEVIATION) map[i] = 1;
    }
}

/* Is every grid point of the window clear of bad pixels? */
bool window_is_clear(const calibration_data_t* block, int32_t x_begin, int32_t x_end,
                     int32_t y_begin, int32_t y_end) {
    // Only the grid points from begin to end inclusive, at the step strides, are checked; pixels
    // between grid points may be bad. Both steps are nonzero here, because search_zone2_window
    // returns before searching when either is 0.
    for (int32_t y = y_begin; y <= y_end; y += block->z2_row_step) {
        for (int32_t x = x_begin; x <= x_end; x += block->z2_col_step) {
            if (block->bad_pixel[y * SENSOR_WIDTH + x] == 1) return false;
        }
    }
    return true;
}

/* The shifts of the window search in order: 0, +1, -1, +2, -2, … */
int32_t search_shift(int32_t n) { return n % 2 == 1 ? (n + 1) / 2 : -(n / 2); }

}  // namespace

// Counts the nonzero entries and widens each run by one: the first zero after a run becomes 1 and
// is counted too. For example, 0 1 1 0 0 becomes 0 1 1 1 0 with count 3. The map is walked flat,
// so runs carry across row ends, and a run ending at the last index is not widened.
uint32_t widen_bad_pixel_runs(uint8_t* map, uint32_t length) {
    uint32_t count = 0;
    bool in_run = false;
    for (uint32_t i = 0; i < length; ++i) {
        if (map[i] != 0) {
            in_run = true;
            ++count;
        } else if (in_run) {
            map[i] = 1;
            ++count;
            in_run = false;
        }
    }
    return count;
}

void search_zone2_window(calibration_data_t* block) {
    uint8_t window[Z2_WINDOW_SIZE] = {block->z2_col_begin, block->z2_col_end, block->z2_col_step,
                                      block->z2_row_begin, block->z2_row_end, block->z2_row_step};
    // The block's fields are overwritten only when the register read succeeds; after a failed read
    // the stored window stands.
    if (io_read_registers(REG_Z2_WINDOW, Z2_WINDOW_SIZE, window) == KARO_OK) {
        block->z2_col_begin = window[0];
        block->z2_col_end = window[1];
        block->z2_col_step = window[2];
        block->z2_row_begin = window[3];
        block->z2_row_end = window[4];
        block->z2_row_step = window[5];
    }
    // With a zero step, window_is_clear would never advance. The window is left where it is and
    // zone 2 is flagged as bad instead.
    if (block->z2_col_step == 0 || block->z2_row_step == 0) {
        KARO_LOG(KARO_LOG_ERROR, "(cd->z2_col_step == 0 || cd->z2_row_step == 0)");
        KARO_LOG(KARO_LOG_INFO, "cd->z2_col_begin = 0x%x, cd->z2_col_end = 0x%x", block->z2_col_begin,
                 block->z2_col_end);
        g_Zone2_bad_pixel = true;
        return;
    }
    int32_t x_begin = 0;
    int32_t x_end = 0;
    int32_t dx = 0;
    // For each column shift in search order, every row shift is tried until the row range leaves
    // the sensor. The first clear window is taken, so a smaller column shift always wins over a
    // smaller row shift. The search ends at the first column shift that leaves the sensor. With
    // col_begin 2, the shift +3 is still tried, and -3 then stops the search even if more room
    // remains on the right.
    for (int32_t i = 0;; ++i) {
        dx = search_shift(i);
        x_begin = block->z2_col_begin + dx;
        x_end = block->z2_col_end + dx;
        if (x_begin < 0 || x_end >= static_cast<int32_t>(SENSOR_WIDTH)) break;
        for (int32_t j = 0;; ++j) {
            const int32_t dy = search_shift(j);
            const int32_t y_begin = block->z2_row_begin + dy;
            const int32_t y_end = block->z2_row_end + dy;
            if (y_begin < 0 || y_end >= static_cast<int32_t>(SENSOR_HEIGHT)) break;
            if (window_is_clear(block, x_begin, x_end, y_begin, y_end)) {
                block->z2_col_begin = static_cast<uint8_t>(x_begin);
                block->z2_col_end = static_cast<uint8_t>(x_end);
                block->z2_row_begin = static_cast<uint8_t>(y_begin);
                block->z2_row_end = static_cast<uint8_t>(y_end);
                return;
            }
        }
    }
    // Reached only when no clear window was found; x_begin, x_end and dx belong to the shift that
    // left the sensor.
    KARO_LOG(KARO_LOG_ERROR, "(x_begin < 0 || x_end >= SENSOR_WIDTH)");
    KARO_LOG(KARO_LOG_INFO, "cd->z2_col_begin = 0x%x, cd->z2_col_end = 0x%x", block->z2_col_begin,
             block->z2_col_end);
    KARO_LOG(KARO_LOG_INFO, "x_begin = 0x%x x_end = 0x%x", x_begin, x_end);
    KARO_LOG(KARO_LOG_INFO, "dx = %d", dx);
    g_Zone2_bad_pixel = true;
}

int32_t yv9xx_calibrate_bad_pixel(calibration_data_t* block, uint32_t* count) {
    const size_t frames_size = size_t{BAD_PIXEL_FRAMES} * SENSOR_FRAME_SIZE;
    uint8_t* frames = static_cast<uint8_t*>(malloc(frames_size));
    if (frames == nullptr) return KARO_NO_MEMORY;
    std::memset(block->bad_pixel, 0, SENSOR_FRAME_SIZE);
    io_write_register(REG_TRIGGER, 0x00);
    KARO_LOG(KARO_LOG_DEBUG, "%s, bp_p=0x%p", __func__, static_cast<void*>(frames));

    bool all_frames = true;
    for (uint32_t f = 0; f < BAD_PIXEL_FRAMES; ++f) {
        uint8_t* frame = frames + size_t{f} * SENSOR_FRAME_SIZE;
        // After a failed trigger, *count is not written and no window is searched. The zone-2
        // window is still written below.
        if (io_write_register(REG_COMMAND, COMMAND_CAPTURE) != KARO_OK) {
            /* No trigger: the map stays as marked so far. */
            all_frames = false;
            break;
        }
        poll_register(POLL_FRAME_READY);
        if (io_get_frames(frame, SENSOR_HEIGHT, SENSOR_WIDTH, 1) != KARO_OK) {
            /* A frame that never came must not be judged: no map at all. */
            std::memset(block->bad_pixel, 0, SENSOR_FRAME_SIZE);
            *count = 0;
            free_wiped(frames, frames_size);
            return KARO_COMMAND_FAIL;
        }
        io_write_register(REG_COMMAND, COMMAND_END_CAPTURE);
        mark_deviating_pixels(frame, block->bad_pixel);
    }

    // A failing centre pixel or too many bad pixels is only logged: the window is not searched,
    // and g_Zone2_bad_pixel is not set on these paths.
    if (all_frames) {
        *count = widen_bad_pixel_runs(block->bad_pixel, SENSOR_FRAME_SIZE);
        if (block->bad_pixel[CENTRE_PIXEL] == 1) {
            KARO_LOG(KARO_LOG_ERROR, "Central pixel Failure");
        } else if (*count > BAD_PIXEL_LIMIT) {
            KARO_LOG(KARO_LOG_ERROR, "Too many bad pixels: %d.", *count);
        } else {
            KARO_LOG(KARO_LOG_DEBUG, "Total bad pixels: %d", *count);
            search_zone2_window(block);
        }
    }

    free_wiped(frames, frames_size);
    if (g_Zone2_bad_pixel) {
        KARO_LOG(KARO_LOG_INFO, "g_Zone2_bad_pixel == TRUE");
        reset_zone2_window();
    }
    // The status returned is the window write's, so the centre and count failures above still
    // return that result.
    return write_zone2_window();
}

// Each 1 sets the pixel after it and skips past that pixel, so widening never cascades. Odd runs
// grow by one (1 1 1 0 becomes 1 1 1 1), while even runs are unchanged (1 1 0 stays as is). Values
// other than 1, such as MASK_REPAIRED, are neither widened nor widen anything.
void widen_odd_runs(uint8_t* map, uint32_t length) {
    uint32_t i = 0;
    while (i < length) {
        if (map[i] == 1) {
            if (i + 1 < length && map[i + 1] != 1) map[i + 1] = 1;
            i += 2;
        } else {
            i += 1;
        }
    }
}

void fix_bad_pixels_with_map(uint8_t* image, uint32_t width, uint32_t height, const uint8_t* map,
                             int32_t passes) {
    /* The map covers one frame; nothing larger can be repaired with it. The
     * product in 64 bits, so that no pair of sizes wraps below the frame. */
    if (uint64_t{width} * height > SENSOR_FRAME_SIZE) return;
    // The widening works on a copy, so the caller's stored map is left unchanged. Only the first
    // width × height bytes are widened.
    uint8_t copy[SENSOR_FRAME_SIZE];
    std::memcpy(copy, map, SENSOR_FRAME_SIZE);
    widen_odd_runs(copy, width * height);
    // The count of unrepaired pixels that repair_bad_pixels answers is dropped.
    repair_bad_pixels(image, static_cast<int32_t>(width), static_cast<int32_t>(height), copy, passes);
}
