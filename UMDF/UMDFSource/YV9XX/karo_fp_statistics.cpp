/*
 * Frame statistics, the dynamic intensity control and frame capture.
 *
 * The sensor computes minimum, maximum and mean of zone 1 (the whole frame)
 * or zone 2 (the sample grid of the zone-2 window) in hardware. Once the
 * window could not be placed clear of bad pixels (g_Zone2_bad_pixel), every
 * statistic comes from a captured frame instead, with the bad pixels left
 * out.
 */
#include <cstdlib>

#include "UMDF/UMDFSource/YV9XX/karo_fp_common_9XX.h"
#include "UMDF/UMDFSource/YV9XX/karo_fp_io.h"
#include "UMDF/UMDFSource/YV9XX/pixel_lanes.h"
#include "platform/secure_wipe.h"

namespace {

/* Log lines name the driver source file this part belongs to. */
constexpr char KARO_SOURCE_FILE[] = "karo_fp_common_9XX.cpp";

/* Fixed point of the intensity control's budget: 1024 a grey level. */
constexpr uint32_t LEVEL_ONE = 1024;
/* Raising the gain register below this is not tried. */
constexpr uint8_t GAIN_FLOOR = 1;

/* Minimum, maximum and sum of the good samples of a whole frame, the bad
 * ones (map byte 1) replaced and counted. The frame and the map lie side by
 * side, so the samples are taken in lane groups, each lane keeping its own
 * extremes and sums until the end. */
struct sample_statistic {
    uint32_t low;
    uint32_t high;
    uint32_t sum;
    uint32_t left_out;
};

struct lane_statistic {
    uint8_t low[LANES];
    uint8_t high[LANES];
    uint32_t sum[LANES];
    uint32_t left_out[LANES];
};

/* One group of samples into the lanes. A bad sample's lane mask is all
 * ones; every choice is made by masking values, so that the lanes take them
 * without branches. */
void take_group(uint8_t* __restrict samples, const uint8_t* __restrict bad, uint8_t replacement,
                lane_statistic* __restrict lanes) {
    for (int32_t k = 0; k < LANES; ++k) {
        const uint8_t v = samples[k];
        const uint8_t lowest = lanes->low[k];
        const uint8_t highest = lanes->high[k];
        const uint8_t is_bad = bad[k] == 1 ? 0xFF : 0;
        const uint8_t good = static_cast<uint8_t>(~is_bad);
        samples[k] = static_cast<uint8_t>((is_bad & replacement) | (good & v));
        lanes->low[k] = static_cast<uint8_t>((is_bad & lowest) | (good & (v < lowest ? v : lowest)));
        lanes->high[k] = static_cast<uint8_t>((is_bad & highest) | (good & (v > highest ? v : highest)));
        lanes->sum[k] += static_cast<uint8_t>(good & v);
        lanes->left_out[k] += is_bad & 1u;
    }
}

/* The same for one sample, into lane 0. */
void take_sample(uint8_t* sample, uint8_t bad, uint8_t replacement, lane_statistic* lanes) {
    if (bad == 1) {
        *sample = replacement;
        ++lanes->left_out[0];
        return;
    }
    if (*sample < lanes->low[0]) lanes->low[0] = *sample;
    if (*sample > lanes->high[0]) lanes->high[0] = *sample;
    lanes->sum[0] += *sample;
}

sample_statistic frame_statistic(uint8_t* samples, const uint8_t* bad, uint8_t replacement, uint32_t count) {
    lane_statistic lanes;
    for (int32_t k = 0; k < LANES; ++k) {
        lanes.low[k] = 255;
        lanes.high[k] = 0;
        lanes.sum[k] = 0;
        lanes.left_out[k] = 0;
    }
    uint32_t i = 0;
    for (; i + LANES <= count; i += LANES) take_group(samples + i, bad + i, replacement, &lanes);
    for (; i < count; ++i) take_sample(samples + i, bad[i], replacement, &lanes);
    sample_statistic s = {255, 0, 0, 0};
    for (int32_t k = 0; k < LANES; ++k) {
        if (lanes.low[k] < s.low) s.low = lanes.low[k];
        if (lanes.high[k] > s.high) s.high = lanes.high[k];
        s.sum += lanes.sum[k];
        s.left_out += lanes.left_out[k];
    }
    return s;
}

}  // namespace

const uint32_t DC_STEP[DC_STEP_COUNT] = {2048,  14684, 17121, 19558, 20623, 24371, 26829, 29286,
                                         31744, 34202, 36454, 38912, 41370, 43827, 46285, 48742};

uint32_t dc_step_for_gain(uint8_t gain) {
    return DC_STEP[gain < DC_STEP_COUNT ? gain : DC_STEP_COUNT - 1];
}

int32_t read_hardware_statistic(uint8_t command, uint8_t result[STAT_RESULT_COUNT]) {
    const uint8_t trigger[2] = {0x00, command};
    if (io_write_registers(REG_TRIGGER, 2, trigger) != KARO_OK) return KARO_COMMAND_FAIL;
    if (poll_register(POLL_STATISTIC_DONE) != KARO_OK) return KARO_COMMAND_FAIL;
    return io_read_registers(REG_STAT_RESULT, STAT_RESULT_COUNT, result);
}

int32_t calculate_statistic_by_frames(uint8_t* min, uint8_t* max, uint8_t* mean, uint8_t* frame,
                                      uint8_t rows, uint8_t columns) {
    /* Zone 1: every pixel; zone 2: the default window's grid. The callers
     * pass 57 × 70 or 10 × 11. */
    const bool zone1 = rows >= SENSOR_HEIGHT && columns >= SENSOR_WIDTH;
    const uint32_t row_first = zone1 ? 0 : Z2_DEFAULT_ROW_BEGIN;
    const uint32_t row_step = zone1 ? 1 : Z2_DEFAULT_ROW_STEP;
    const uint32_t column_first = zone1 ? 0 : Z2_DEFAULT_COL_BEGIN;
    const uint32_t column_step = zone1 ? 1 : Z2_DEFAULT_COL_STEP;
    const uint32_t samples = uint32_t{rows} * columns;
    /* The grid indexes bad_pixel and a given frame, one frame each: a grid
     * that reaches beyond the frame is refused before any access. */
    if (rows != 0 && columns != 0 &&
        (row_first + (rows - 1u) * row_step >= SENSOR_HEIGHT ||
         column_first + (columns - 1u) * column_step >= SENSOR_WIDTH)) {
        return KARO_COMMAND_FAIL;
    }

    uint8_t* buffer = frame;
    const size_t buffer_size = samples != 0 ? samples : 1;
    if (frame == nullptr) {
        buffer = static_cast<uint8_t*>(malloc(buffer_size));
        if (buffer == nullptr) return KARO_NO_MEMORY;
        const uint8_t trigger[2] = {0x00, COMMAND_STAT_FRAME};
        int32_t result = io_write_registers(REG_TRIGGER, 2, trigger);
        if (result == KARO_OK) {
            int32_t polls = 0;
            while (poll_register(POLL_FRAME_READY) != KARO_OK) {
                KARO_LOG(KARO_LOG_ERROR, "STUS_YV9XX_ADDR KARO_COMMAND_FAIL");
                if (++polls >= STAT_FRAME_READY_POLLS) {
                    result = KARO_COMMAND_FAIL;
                    break;
                }
            }
        }
        if (result == KARO_OK) result = io_get_frames(buffer, rows, columns, 1);
        if (result == KARO_OK) result = io_write_register(REG_COMMAND, COMMAND_END_CAPTURE);
        if (result != KARO_OK) {
            free_wiped(buffer, buffer_size);
            return KARO_COMMAND_FAIL;
        }
        if (zone1) KARO_LOG(KARO_LOG_DEBUG, "Getting Zone1 Image, height width=(%d,%d)", rows, columns);
        else KARO_LOG(KARO_LOG_DEBUG, "Getting Zone2 Image, height width=(%d,%d)", rows, columns);
    }

    /* Bad pixels take the background's mean + 1 and stay out of the
     * statistic. */
    const uint8_t replacement = static_cast<uint8_t>(calibration_data.vdm_mean + 1);
    uint32_t low = 255;
    uint32_t high = 0;
    uint32_t sum = 0;
    uint32_t left_out = 0;
    if (zone1) {
        const sample_statistic s = frame_statistic(buffer, calibration_data.bad_pixel, replacement, samples);
        low = s.low;
        high = s.high;
        sum = s.sum;
        left_out = s.left_out;
    } else {
        for (uint32_t i = 0; i < rows; ++i) {
            for (uint32_t j = 0; j < columns; ++j) {
                const uint32_t k = i * columns + j;
                const uint32_t row = row_first + i * row_step;
                const uint32_t position = row * SENSOR_WIDTH + column_first + j * column_step;
                if (calibration_data.bad_pixel[position] == 1) {
                    buffer[k] = replacement;
                    ++left_out;
                    continue;
                }
                if (buffer[k] < low) low = buffer[k];
                if (buffer[k] > high) high = buffer[k];
                sum += buffer[k];
            }
        }
    }
    uint32_t average;
    if (samples > left_out) {
        average = sum / (samples - left_out);
    } else {
        /* Not one good sample: the frame now holds the replacement value
         * alone, and that is its statistic. */
        low = high = average = replacement;
    }
    if (min != nullptr) *min = static_cast<uint8_t>(low);
    if (max != nullptr) *max = static_cast<uint8_t>(high);
    if (mean != nullptr) *mean = static_cast<uint8_t>(average);
    KARO_LOG(KARO_LOG_DEBUG, "pMin = 0x%x, pMax = 0x%x, mean = 0x%x", low, high, average);
    if (frame == nullptr) free_wiped(buffer, buffer_size);
    return KARO_OK;
}

void subtract_value(uint8_t* image, uint8_t value, uint8_t width, uint8_t height) {
    map_pixels(image, size_t{width} * height, [=](uint8_t p) { return static_cast<uint8_t>(p - value); });
}

int32_t capture_frames_offset_removed(uint8_t* frames, uint32_t width, uint32_t height,
                                      calibration_data_t* /*block*/, uint32_t count) {
    const uint8_t trigger[2] = {static_cast<uint8_t>(count - 1), COMMAND_CAPTURE};
    if (io_write_registers(REG_TRIGGER, 2, trigger) != KARO_OK) return KARO_COMMAND_FAIL;
    poll_register(POLL_FRAME_READY);
    const int32_t result = io_get_frames(frames, height, width, count);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* frame = frames + size_t{i} * width * height;
        uint8_t low = 0;
        calculate_statistic_by_frames(&low, nullptr, nullptr, frame, static_cast<uint8_t>(height),
                                      static_cast<uint8_t>(width));
        subtract_value(frame, low, static_cast<uint8_t>(width), static_cast<uint8_t>(height));
    }
    if (result != KARO_OK) return result;
    return io_write_register(REG_COMMAND, COMMAND_END_CAPTURE);
}

namespace {

/* Moves the DC register by as many steps as `budget` (1/1024 grey levels)
 * pays for: down (darker) or up (brighter, to 64 at most). Without the gain
 * or the current DC there is nothing to move by. */
void move_dc(calibration_data_t* block, uint32_t budget, bool down) {
    uint8_t gain = 0;
    if (io_read_register(REG_GAIN, &gain) != KARO_OK) return;
    const uint32_t step = dc_step_for_gain(gain);
    int32_t dc = block->sensor_dc_work;
    const int32_t start = dc;
    if (down) {
        while (dc > 0 && budget >= step) {
            budget -= step;
            dc -= 1;
        }
    } else {
        while (dc <= DC_MAX_RAISE_FROM && budget >= step) {
            budget -= step;
            dc += 1;
        }
    }
    if (dc != start) {
        io_write_register(REG_DC, static_cast<uint8_t>(dc));
        block->sensor_dc_work = static_cast<uint8_t>(dc);
    }
}

/* Keeps the frame level inside the 8-bit range before the capture. A
 * statistic or register that cannot be read leaves the settings as they
 * are. */
void adjust_intensity(calibration_data_t* block) {
    uint8_t low = 0;
    uint8_t high = 0;
    if (g_Zone2_bad_pixel) {
        if (calculate_statistic_by_frames(&low, &high, nullptr, nullptr, Z2_DEFAULT_ROWS,
                                          Z2_DEFAULT_COLUMNS) != KARO_OK) {
            return;
        }
    } else {
        uint8_t result[STAT_RESULT_COUNT] = {};
        if (read_hardware_statistic(COMMAND_STAT_ZONE2, result) != KARO_OK) return;
        low = result[0];
        high = result[1];
    }

    if (low == 0 && high == 255) {
        /* Saturated at both ends: less gain. sensor_gain stays; the next
         * sensor-mode entry restores it. */
        uint8_t gain = 0;
        if (io_read_register(REG_GAIN, &gain) == KARO_OK && gain > GAIN_FLOOR) {
            io_write_register(REG_GAIN, static_cast<uint8_t>(gain - 1));
        }
        return;
    }
    if (block->sensor_dc_work == DC_WORK_UNKNOWN) {
        uint8_t dc = 0;
        if (io_read_register(REG_DC, &dc) != KARO_OK) return;
        block->sensor_dc_work = dc;
    }
    if (high == 255) {
        KARO_LOG(KARO_LOG_DEBUG, "%s,Max == 0xff", __func__);
        move_dc(block, uint32_t{low} * LEVEL_ONE, true);
    } else if (low == 0) {
        KARO_LOG(KARO_LOG_DEBUG, "%s,Min == 0x0", __func__);
        move_dc(block, (255u - high) * LEVEL_ONE, false);
    }
}

}  // namespace

int32_t yv9xx_fetch_dynamic_intensity(uint8_t* frames, uint32_t width, uint32_t height,
                                      calibration_data_t* block, uint32_t count) {
    adjust_intensity(block);
    return capture_frames_offset_removed(frames, width, height, block, count);
}

int32_t capture_checked_frame(uint8_t* frames, uint32_t /*rows*/, uint32_t /*columns*/,
                              uint32_t count) {
    const int32_t result = check_and_recovery(g_sensor_mode);
    if (result != KARO_OK) return result;
    return yv9xx_fetch_dynamic_intensity(frames, SENSOR_WIDTH, SENSOR_HEIGHT, &calibration_data, count);
}
