/*
 * Enrolment through the interface: the enrolment context and its keys, one
 * enrolment step with its progress, the delivery of the sealed template and
 * the end of the enrolment.
 */
#include "algorithm/algo_errors.h"
#include "algorithm/algo_memory.h"
#include "algorithm/algo_params.h"
#include "algorithm/enroll_engine.h"
#include "algorithm/feature_record.h"
#include "algorithm/n5api.h"
#include "algorithm/n5api_state.h"
#include "algorithm/sealed_record.h"
#include "enclave/host_calls.h"

namespace {

constexpr int TRACE_FAILURE = 0;
constexpr int TRACE_INFO = 2;

/* The working context is sized for this many images when an enrolment
 * starts; touch counts and stored images are held within it. */
constexpr int32_t ENROLL_CONTEXT_IMAGES = 100;
// redundant_accept starts at 100, which is not REDUNDANT_ACCEPT_ON (1). Until KEY_REDUNDANT_ACCEPT
// sets it to 1, every redundant image is refused with ALGO_ERR_REDUNDANT_REFUSED and counts no
// touch.
constexpr uint32_t REDUNDANT_ACCEPT_AT_START = 100;
constexpr uint32_t REDUNDANT_ACCEPT_ON = 1;
// These are the swipe divisor and width limit until a mode is chosen. Choosing swipe mode in
// set_mode replaces both with the values of the sensor type's swipe_setting.
constexpr int32_t SWIPE_DIVISOR_AT_START = 13;
constexpr int32_t SWIPE_WIDTH_LIMIT_AT_START = 156;
constexpr int32_t PERCENT = 100;
constexpr int32_t SWIPE_STALL_STEP = 3;     /* progress added when the swipe did not grow */
constexpr int32_t SWIPE_MAX_STEP = 25;      /* largest progress step of one swipe */
constexpr int32_t SWIPE_NARROW_CAP = 90;
constexpr int32_t SWIPE_BASELINE_TOUCH = 2; /* the baseline is taken params[27] + 2 touches in */

/* Option words and bytes of the enrolment options. */
enum option_word : int32_t { OPTION_BYTES = 0, OPTION_1 = 1, OPTION_3 = 3, OPTION_4 = 4, OPTION_5 = 5, OPTION_6 = 6,
                             OPTION_7 = 7 };

/* The swipe settings of a sensor type (key 1200 = 2). */
struct swipe_setting {
    uint32_t sensor_types[4];   /* the types that take these settings; 0 ends the list */
    // set_mode applies touches through set_touches. divisor and width_limit are copied into the
    // context, where count_swipe_percentage uses them to scale the swiped height and to hold back
    // narrow templates.
    int32_t touches;
    int32_t divisor;
    int32_t width_limit;
    bool secondary_pairs;       /* params[25] := 1 */
};

// swipe_setting_for searches these rows in order and returns the first row whose list holds the
// sensor type. For example, type 18 takes 13 touches, divisor 8 and width limit 200.
constexpr swipe_setting kSwipeSettings[] = {
    {{7, 8, 14, 19}, 30, 18, 156, true},
    {{18, 0, 0, 0}, 13, 8, 200, false},
    {{9, 21, 0, 0}, 15, 17, 156, false},
};
// Any type found in no row takes these settings. That includes type 0, because the zero padding of
// each list is skipped and never matches.
constexpr swipe_setting kSwipeOtherTypes = {{0, 0, 0, 0}, 12, 13, 156, false};

const swipe_setting& swipe_setting_for(uint32_t sensor_type) {
    // The search is linear over at most 12 list entries. Zero entries only end a list, so they are
    // skipped rather than compared.
    for (const swipe_setting& setting : kSwipeSettings)
        for (uint32_t type : setting.sensor_types)
            if (type != 0 && type == sensor_type) return setting;
    return kSwipeOtherTypes;
}

// Both magic words must equal the ones n5api_enroll_init writes. Every entry point other than init
// checks this before it reads or changes the context.
bool valid_context(const enroll_context* context) {
    return context->magic[0] == ENROLL_CONTEXT_MAGIC_0 && context->magic[1] == ENROLL_CONTEXT_MAGIC_1;
}

/* The images the working context can hold. */
uint32_t context_capacity(const enroll_context* context) {
    // This is zero when there is no working context. set_key then refuses every touch count (value
    // must be at least 1) and every stored-image value (value must be below 0).
    return context->working != nullptr ? context->working->capacity : 0;
}

void set_touches(enroll_context* context, int32_t touches) {
    // The parameter block holds the total and the context counts down from it. touch_step,
    // swipe_step and count_swipe_percentage all compute touches used as that total minus
    // touches_left, so the two must be set together.
    algo_params[PARAM_ENROLL_TOUCHES] = touches;
    context->touches_left = touches;
}

int32_t set_mode(enroll_context* context, uint32_t mode) {
    context->mode = mode;
    uint32_t* options = context->options;
    switch (mode) {
        // Swipe mode forces stored images to 0, so a KEY_STORED_IMAGES value set earlier is lost.
        // A setting without secondary_pairs leaves PARAM_SECONDARY_PAIRS as it was.
        case ENROLL_MODE_SWIPE: {
            algo_params[PARAM_ENROLL_MODE] = 1;
            algo_params[PARAM_STORED_IMAGES] = 0;
            const swipe_setting& setting = swipe_setting_for(n5_sensor_type);
            if (setting.secondary_pairs) algo_params[PARAM_SECONDARY_PAIRS] = 1;
            set_touches(context, setting.touches);
            context->swipe_divisor = setting.divisor;
            context->swipe_width_limit = setting.width_limit;
            break;
        }
        // Modes 3 and 4 share parameters and differ in option defaults. Mode 3 sets options 3 and
        // 4 to 1 and option 6 to 5; mode 4 sets them to 0, 0 and 100. Neither mode changes
        // touches_left.
        case ENROLL_MODE_3:
        case ENROLL_MODE_4:
            algo_params[PARAM_ENROLL_MODE] = 2;
            algo_params[PARAM_OPTION_FLAG] = 1;
            algo_params[PARAM_STORED_IMAGES] = 0;
            options[OPTION_3] = options[OPTION_4] = mode == ENROLL_MODE_3 ? 1 : 0;
            options[OPTION_5] = 8;
            options[OPTION_6] = mode == ENROLL_MODE_3 ? 5 : 100;
            options[OPTION_7] = 0;
            break;
        // Any other value, ENROLL_MODE_TOUCH included, returns to the plain parameters and leaves
        // touches and stored images untouched. The value is still kept in context->mode, even if
        // it names no mode.
        default:
            algo_params[PARAM_ENROLL_MODE] = 0;
            algo_params[PARAM_OPTION_FLAG] = 0;
            break;
    }
    return ALGO_OK;
}

/* Keys 1234 and 1235: mode 3 takes any non-negative value, mode 4 any
 * value, every other mode only 0. */
int32_t set_mode_option(enroll_context* context, int32_t word, uint32_t value) {
    // Mode 3 reads the value as signed. For example, 0x80000000 is negative and refused in mode 3,
    // kept in mode 4, and refused in touch or swipe mode, where only 0 is kept.
    const bool taken = context->mode == ENROLL_MODE_3   ? static_cast<int32_t>(value) >= 0
                       : context->mode == ENROLL_MODE_4 ? true
                                                        : value == 0;
    if (!taken) return ALGO_ERR_ENROLL_KEY;
    context->options[word] = value;
    return ALGO_OK;
}

int32_t set_key(enroll_context* context, int32_t key, uint32_t value) {
    uint32_t* options = context->options;
    switch (key) {
        case KEY_ENROLL_MODE: return set_mode(context, value);
        // All three keys set the same count. A refused value leaves the previous count in place.
        case KEY_TOUCHES_A:
        case KEY_TOUCHES_B:
        case KEY_TOUCHES:
            /* Every touch may be stored: the count must fit the working context. */
            if (value < 1 || value > context_capacity(context)) return ALGO_ERR_ENROLL_KEY;
            set_touches(context, static_cast<int32_t>(value));
            return ALGO_OK;
        case KEY_STORED_IMAGES:
            /* params[27] + 1 images are stored before the template is built. */
            if (context->mode == ENROLL_MODE_SWIPE || context->mode == ENROLL_MODE_3 || context->mode == ENROLL_MODE_4 ||
                value >= context_capacity(context))
                return ALGO_ERR_ENROLL_KEY;
            // The key is refused in swipe mode and in modes 3 and 4, whose set_mode fixes the
            // value at 0. Otherwise the value must stay below the capacity: with capacity 100, 99
            // is the largest accepted and stores 100 images.
            algo_params[PARAM_STORED_IMAGES] = static_cast<int32_t>(value);
            return ALGO_OK;
        // Any value is stored, but only exactly 1 lets touch_step and swipe_step count redundant
        // images. Any other value refuses them.
        case KEY_REDUNDANT_ACCEPT: context->redundant_accept = value; return ALGO_OK;
        case KEY_REDUNDANCY_TOLERANCE: algo_params[PARAM_REDUNDANCY_TOLERANCE] = static_cast<int32_t>(value); return ALGO_OK;
        case KEY_REDUNDANCY_MODE: algo_params[PARAM_REDUNDANCY_MODE] = static_cast<int32_t>(value); return ALGO_OK;
        case KEY_MIN_AREA_GROWTH: algo_params[PARAM_MIN_AREA_GROWTH] = static_cast<int32_t>(value); return ALGO_OK;
        // Only the low byte is kept. n5api_get_enroll_template packs it into the sealed template,
        // and n5api_enroll_init resets it to 0.
        case KEY_EASY_MODE_COUNTER: n5_easy_mode_counter_to_pack = static_cast<uint8_t>(value); return ALGO_OK;
        case KEY_OPTION_WORD_3: return set_mode_option(context, OPTION_3, value);
        case KEY_OPTION_WORD_4: return set_mode_option(context, OPTION_4, value);
        case KEY_OPTION_WORD_5: options[OPTION_5] = value; return ALGO_OK;
        case KEY_OPTION_WORD_6: options[OPTION_6] = value; return ALGO_OK;
        case KEY_OPTION_WORD_1:
            // Options 1 and 7 accept only 0 or 1. A larger value is refused and the word keeps its
            // previous value.
            if (value > 1) return ALGO_ERR_ENROLL_KEY;
            options[OPTION_1] = value;
            return ALGO_OK;
        case KEY_OPTION_BYTE_0:
        case KEY_OPTION_BYTE_1:
        case KEY_OPTION_BYTE_2: {
            // Each byte key owns one byte of OPTION_BYTES. For example, a key one above
            // KEY_OPTION_BYTE_0 gives shift 8: bits 8 to 15 are cleared and the low byte of value
            // goes there, so value 0x1234 stores 0x34 and the other bytes are unchanged.
            const int shift = 8 * (key - KEY_OPTION_BYTE_0);
            options[OPTION_BYTES] = (options[OPTION_BYTES] & ~(0xFFu << shift)) | (value & 0xFFu) << shift;
            return ALGO_OK;
        }
        case KEY_OPTION_WORD_7:
            if (value > 1) return ALGO_ERR_ENROLL_KEY;
            options[OPTION_7] = value;
            return ALGO_OK;
        // An unknown key is refused and changes nothing.
        default: return ALGO_ERR_ENROLL_KEY;
    }
}

// A null context is ignored. The working context is released only while no template was taken.
// n5api_get_enroll_template passes it to enroll_finalize_template and nulls the pointer, so after
// that only options and the context itself are freed.
void release_context(enroll_context* context) {
    if (context == nullptr) return;
    if (context->template_taken == 0 && context->working != nullptr) {
        template_free(context->working->building);
        context->working->building = nullptr;
        enroll_context_release_pairs(context->working);
        enroll_context_destroy(context->working);
    }
    algo_free(context->options);
    algo_free(context);
}

// The percentage truncates: 7 of 30 touches gives 23. A total of zero or less gives 0 instead of
// dividing by zero.
int32_t percent_of_touches(int32_t used, int32_t touches) { return touches > 0 ? used * PERCENT / touches : 0; }

// Completion forces progress to 100 and moves the library to ALGO_STATE_ENROLLED. That is the
// state n5api_get_enroll_template requires, and in it n5api_enroll refuses further images.
int32_t complete(int32_t* progress) {
    *progress = PERCENT;
    n5_state = ALGO_STATE_ENROLLED;
    return ENROLL_STEP_COMPLETE;
}

/* Touch mode: progress is the share of the touches used. */
int32_t touch_step(enroll_context* context, bool redundant, int32_t* progress) {
    // A redundant image reports the progress from before it is counted, whether it is refused or
    // accepted with touches left. A new image always costs a touch. For example, with 10 touches
    // and 4 left, a new image leaves 3 and reports (10-3)*100/10 = 70.
    const int32_t touches = algo_params[PARAM_ENROLL_TOUCHES];
    if (redundant) {
        *progress = percent_of_touches(touches - context->touches_left, touches);
        if (context->redundant_accept != REDUNDANT_ACCEPT_ON) return ALGO_ERR_REDUNDANT_REFUSED;
        if (--context->touches_left > 0) return ENROLL_STEP_REDUNDANT_COUNTED;
    } else {
        --context->touches_left;
    }
    // This is reached by a new image and by an accepted redundant image that used the last touch.
    if (context->touches_left <= 0) return complete(progress);
    *progress = percent_of_touches(touches - context->touches_left, touches);
    return ENROLL_STEP_ACCEPTED;
}

/* Swipe mode: before the working template exists progress is the share of
 * touches; afterwards it follows the swiped height, smoothed. */
int32_t swipe_step(enroll_context* context, bool redundant, int32_t* progress) {
    const int32_t touches = algo_params[PARAM_ENROLL_TOUCHES];
    const bool growing = context->working->building != nullptr;
    // growing is true once the working context has a building template. Before that, progress is
    // the touch share, stored in n5_last_progress so the smoothed phase starts from it. A
    // redundant image before then reports 0.
    if (redundant) {
        *progress = growing ? n5_last_progress : 0;
        if (context->redundant_accept != REDUNDANT_ACCEPT_ON) return ALGO_ERR_REDUNDANT_REFUSED;
        if (--context->touches_left > 0) return ENROLL_STEP_REDUNDANT_COUNTED;
    } else {
        --context->touches_left;
    }
    if (context->touches_left <= 0) return complete(progress);
    if (!growing) {
        *progress = percent_of_touches(touches - context->touches_left, touches);
        n5_last_progress = *progress;
        return ENROLL_STEP_ACCEPTED;
    }
    // Smoothed progress never stands still and never jumps more than 25 points. With last at 40:
    // swiped 40 gives 43, swiped 80 gives 65, swiped 55 gives 55.
    const int32_t swiped = count_swipe_percentage(context);
    const int32_t last = n5_last_progress;
    const int32_t next = swiped <= last                 ? last + SWIPE_STALL_STEP
                         : swiped - last > SWIPE_MAX_STEP ? last + SWIPE_MAX_STEP
                                                          : swiped;
    n5_last_progress = next;
    // Swipe mode can complete on measured height while touches remain. Reaching 100 sets the state
    // to ENROLLED either way.
    if (next >= PERCENT) return complete(progress);
    *progress = next;
    return ENROLL_STEP_ACCEPTED;
}

}  // namespace

// This measures the sub-template with the most features; on a tie the first one wins. It needs
// working and building to be non-null, which swipe_step ensures by calling it only when growing.
// With no sub-templates, width and height stay 0.
int32_t count_swipe_percentage(enroll_context* context) {
    enroll_working_context* working = context->working;
    const enroll_template* enrolled = working->building;
    const feature_record* largest = nullptr;
    for (int32_t s = 0; s < enrolled->count; ++s) {
        const feature_record* sub = enrolled->sub_templates[s];
        if (sub != nullptr && (largest == nullptr || sub->count > largest->count)) largest = sub;
    }
    int32_t width = 0;
    int32_t height = 0;
    if (largest != nullptr) feature_extent(largest, &width, &height);
    const int32_t touches = algo_params[PARAM_ENROLL_TOUCHES];
    const int32_t used = touches - context->touches_left;
    // The height at touch params[27] + 2 becomes the baseline. Later touches measure growth in
    // height above it.
    if (used == algo_params[PARAM_STORED_IMAGES] + SWIPE_BASELINE_TOUCH) working->baseline_height = height;
    // Growth is scaled by 10 / divisor. For example, growth 65 with divisor 13 gives 65*10/13 =
    // 50. A zero divisor gives 0.
    int32_t swiped = context->swipe_divisor != 0 ? (height - working->baseline_height) * 10 / context->swipe_divisor : 0;
    // A template narrower than the width limit is held back. A value of 100 or more becomes 90,
    // and anything less becomes nine tenths of itself, so 50 becomes 45.
    if (width < context->swipe_width_limit) swiped = swiped >= PERCENT ? SWIPE_NARROW_CAP : swiped * 9 / 10;
    const int32_t share = percent_of_touches(used, touches);
    // The result never falls below the touch share or 0. For example, a height below the baseline
    // giving -20, with a share of 30, returns 30.
    const int32_t larger = swiped > share ? swiped : share;
    return larger < 0 ? 0 : larger;
}

// Enrolment starts only from ALGO_STATE_READY. Any sealed template from an earlier enrolment is
// released, and PARAM_ENROLL_TOUCHES is set before enroll_context_create receives the parameter
// block.
enroll_context* n5api_enroll_init() {
    debug_log(TRACE_INFO, "[%s] 990201==>", __func__);
    // Progress is reset even when the call then fails on state.
    n5_last_progress = 0;
    if (n5_state != ALGO_STATE_READY) {
        debug_log(TRACE_FAILURE, "[%s] 9902FE==>state %d", __func__, n5_state);
        return nullptr;
    }
    n5_release_cached_template();
    algo_params[PARAM_ENROLL_TOUCHES] = ENROLL_CONTEXT_IMAGES;
    auto* context = static_cast<enroll_context*>(algo_calloc(1, sizeof(enroll_context)));
    if (context == nullptr) return nullptr;
    context->options = static_cast<uint32_t*>(algo_calloc(ENROLL_OPTION_WORDS, sizeof(uint32_t)));
    context->working = enroll_context_create(algo_params);
    // If either allocation fails, release_context frees what was made. Because calloc zeroed
    // template_taken, a working context that was created goes through the release branch. The
    // state stays READY, so init can be called again.
    if (context->options == nullptr || context->working == nullptr) {
        release_context(context);
        debug_log(TRACE_FAILURE, "[%s] 9902FE==>no memory", __func__);
        return nullptr;
    }
    // The magic is written only after every allocation succeeded, so any context returned here
    // passes valid_context.
    context->magic[0] = ENROLL_CONTEXT_MAGIC_0;
    context->magic[1] = ENROLL_CONTEXT_MAGIC_1;
    context->touches_left = ENROLL_CONTEXT_IMAGES;
    context->template_taken = 0;
    // A fresh context is in touch mode with 100 touches, refuses redundant images, and has the
    // initial swipe settings. The state moves to ENROLLING last, which opens
    // n5api_set_enroll_context and n5api_enroll.
    context->mode = ENROLL_MODE_TOUCH;
    context->redundant_accept = REDUNDANT_ACCEPT_AT_START;
    context->swipe_divisor = SWIPE_DIVISOR_AT_START;
    context->swipe_width_limit = SWIPE_WIDTH_LIMIT_AT_START;
    n5_easy_mode_counter_to_pack = 0;
    n5_state = ALGO_STATE_ENROLLING;
    debug_log(TRACE_INFO, "[%s] 9902FF==>", __func__);
    return context;
}

// The checks run in order: null, state, then magic. A refused key leaves the context as it was,
// since set_key returns before storing anything it refuses.
int32_t n5api_set_enroll_context(enroll_context* context, int32_t key, uint32_t value) {
    debug_log(TRACE_INFO, "[%s] 990301==>key %d", __func__, key);
    if (context == nullptr) return ALGO_ERR_MISSING_INPUT;
    if (n5_state != ALGO_STATE_ENROLLING) return ALGO_ERR_STATE;
    if (!valid_context(context)) return ALGO_ERR_BAD_WRAPPER;
    const int32_t status = set_key(context, key, value);
    if (status != ALGO_OK) debug_log(TRACE_FAILURE, "[%s] 9903FE==>key %d refused", __func__, key);
    return status;
}

// This runs one step: extract a feature, add it to the working context, then count it in touch or
// swipe mode. Each early return before the add leaves touches and state unchanged.
int32_t n5api_enroll(const uint8_t* image, uint32_t width, uint32_t height, enroll_context* context,
                     int32_t* progress) {
    debug_log(TRACE_INFO, "[%s] 990401==>", __func__);
    if (image == nullptr || context == nullptr || progress == nullptr) return ALGO_ERR_MISSING_INPUT;
    /* An image without rows or columns is no image. */
    if (width == 0 || height == 0) return ALGO_ERR_MISSING_INPUT;
    if (n5_state != ALGO_STATE_ENROLLING) return ALGO_ERR_STATE;
    if (!valid_context(context)) return ALGO_ERR_BAD_WRAPPER;
    if (context->touches_left <= 0) return ALGO_ERR_NO_TOUCHES;

    int32_t status = ALGO_OK;
    // An extraction failure returns its own status and leaves *progress unwritten.
    feature_record* feature = n5_extract_from_pixels(image, width, height, &status);
    if (status != ALGO_OK) {
        feature_free(feature);
        debug_log(TRACE_FAILURE, "[%s] 9904FE==>extraction %d", __func__, status);
        return status;
    }
    // An image with too few keypoints is rejected before it is added. It reports n5_last_progress
    // and counts no touch.
    if (feature->count < ENROLL_MIN_KEYPOINTS) {
        *progress = n5_last_progress;
        feature_free(feature);
        debug_log(TRACE_FAILURE, "[%s] 9904FE==>few keypoints", __func__);
        return ALGO_ERR_FEW_KEYPOINTS;
    }
    // The feature is released whatever enroll_add_feature answers.
    const int32_t added = enroll_add_feature(feature, context->working, algo_params);
    feature_free(feature);
    if (added == ALGO_ERR_NO_MEMORY) {
        /* The image could not be kept: no touch is counted. */
        *progress = n5_last_progress;
        debug_log(TRACE_FAILURE, "[%s] 9904FE==>not stored", __func__);
        return ALGO_ERR_NO_MEMORY;
    }
    // Every result other than ALGO_ERR_NO_MEMORY and ENROLL_REDUNDANT is handled as a new image.
    const bool redundant = added == ENROLL_REDUNDANT;
    // In modes 3 and 4, or any unknown mode, the feature has been added but no touch is counted.
    // The call answers ALGO_ERR_NO_TOUCHES and leaves *progress unwritten.
    int32_t result = ALGO_ERR_NO_TOUCHES;
    if (context->mode == ENROLL_MODE_TOUCH) result = touch_step(context, redundant, progress);
    else if (context->mode == ENROLL_MODE_SWIPE) result = swipe_step(context, redundant, progress);
    debug_log(TRACE_INFO, "[%s] 9904FF==>%d", __func__, result);
    return result;
}

// A sealed template cached by an earlier successful call is returned at once, before any other
// check, so repeated calls hand back the same buffer.
const uint8_t* n5api_get_enroll_template(enroll_context* context, uint32_t* size) {
    debug_log(TRACE_INFO, "[%s] 990501==>", __func__);
    if (n5_cached_template != nullptr) return n5_cached_template;
    if (context == nullptr || size == nullptr || n5_state != ALGO_STATE_ENROLLED || !valid_context(context))
        return nullptr;
    /* The working context is consumed by the first attempt, whatever its
     * outcome: a later call finds nothing to finish. */
    if (context->template_taken != 0) return nullptr;
    // Finalisation takes over the working context. The pointer is nulled and template_taken set
    // before the outcome is known, so release_context never releases it again.
    enroll_template* enrolled = enroll_finalize_template(context->working, algo_params);
    context->working = nullptr;
    context->template_taken = 1;
    if (enrolled == nullptr) {
        *size = 0;
        debug_log(TRACE_FAILURE, "[%s] 9905FE==>no template", __func__);
        return nullptr;
    }
    uint8_t* sealed = nullptr;
    uint32_t sealed_size = 0;
    // The sealed template carries the easy-mode counter set through KEY_EASY_MODE_COUNTER. The
    // unsealed template is freed whether packing succeeds or not.
    const int32_t status =
        n5_pack_enroll_template(enrolled, &sealed, &sealed_size, n5_easy_mode_counter_to_pack, algo_params);
    template_free(enrolled);
    if (status != ALGO_OK) {
        *size = 0;
        debug_log(TRACE_FAILURE, "[%s] 9905FE==>packing %d", __func__, status);
        return nullptr;
    }
    // The library keeps ownership of the sealed bytes. They are released by n5api_enroll_uninit,
    // the next n5api_enroll_init, uninitialisation or n5api_library_reset.
    n5_cached_template = sealed;
    n5_cached_template_size = sealed_size;
    *size = sealed_size;
    debug_log(TRACE_INFO, "[%s] 9905FF==>", __func__);
    return n5_cached_template;
}

// This is accepted while enrolling or after completion. The cached sealed template is released
// here, so a caller must copy it first. The state returns to READY before the context is freed.
int32_t n5api_enroll_uninit(enroll_context* context) {
    debug_log(TRACE_INFO, "[%s] 990601==>", __func__);
    n5_last_progress = 0;
    if (context == nullptr) return ALGO_ERR_MISSING_INPUT;
    if (n5_state != ALGO_STATE_ENROLLING && n5_state != ALGO_STATE_ENROLLED) return ALGO_ERR_STATE;
    if (!valid_context(context)) return ALGO_ERR_BAD_WRAPPER;
    n5_release_cached_template();
    n5_state = ALGO_STATE_READY;
    release_context(context);
    debug_log(TRACE_INFO, "[%s] 9906FF==>", __func__);
    return ALGO_OK;
}
