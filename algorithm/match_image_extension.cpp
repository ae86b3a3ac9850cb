/*
 * Pairs found in the probe's own image. When the probe carries its smoothed
 * image, a reference keypoint that found no partner is looked for at its
 * place in that image: a near probe keypoint with a close descriptor, or a
 * spare probe keypoint described afresh there. Older reference keypoints
 * (higher life) are served first.
 */
#include "algorithm/algo_errors.h"
#include "algorithm/algo_memory.h"
#include "algorithm/algo_params.h"
#include "algorithm/feature_extraction.h"
#include "algorithm/fixed_point.h"
#include "algorithm/integer_filters.h"
#include "algorithm/matching.h"
#include "algorithm/trig_tables.h"

namespace {

// The margin kept from the image border is the keypoint spacing times this, shifted back from Q16.
// A spacing of 8 gives 741456 / 65536 ≈ 11.3, so about 11 pixels.
constexpr int32_t SQRT2_Q16 = 92682;           /* √2 × 65536 */
constexpr int32_t PAIRED_NEIGHBOURHOOD = 10;   /* pixels around a paired reference keypoint */
// An already paired probe keypoint within 6 pixels blocks a reference keypoint. An unpaired one
// within 3 pixels (the next constant) is tried directly as its partner.
constexpr int32_t EXTENSION_RADIUS_SQUARED = 36;
constexpr int32_t CLOSE_RADIUS_SQUARED = 9;
constexpr int32_t DESCRIBABLE_MAX = INT32_MAX / Q16_ONE; /* positions that fit in Q16 */

// True when any reference keypoint already in the list is strictly less than 10 pixels away on
// both axes, which is a 19 × 19 box. The whole list is scanned on each call, including pairs
// appended during the extension.
bool near_a_paired_reference(const match_result* list, const keypoint* k) {
    for (int32_t p = 0; p < list->count; ++p) {
        const int32_t dx = list->reference[p]->x - k->x;
        const int32_t dy = list->reference[p]->y - k->y;
        if (dx > -PAIRED_NEIGHBOURHOOD && dx < PAIRED_NEIGHBOURHOOD && dy > -PAIRED_NEIGHBOURHOOD &&
            dy < PAIRED_NEIGHBOURHOOD)
            return true;
    }
    return false;
}

// Starts at 0, so when every live keypoint has zero or negative life the answer is 0 and the
// extension runs a single level.
int8_t largest_live_life(const feature_record* a) {
    int8_t largest = 0;
    for (int32_t i = 0; i < a->count; ++i)
        if (keypoint_live(a->keypoints[i]) && a->keypoints[i]->life > largest) largest = a->keypoints[i]->life;
    return largest;
}

}  // namespace

int32_t prepare_descriptor_images(descriptor_images* holder, const uint8_t* pixels, int32_t width, int32_t height,
                                  const int32_t* params) {
    // A holder that is already filled is kept as it is, and the new pixels are ignored.
    if (holder->intensity != nullptr) return ALGO_OK;
    holder->intensity = int_image_alloc(width, height);
    holder->dx = int_image_alloc(width, height);
    holder->dy = int_image_alloc(width, height);
    // Any failed allocation releases whatever was allocated and leaves the holder empty.
    if (holder->intensity == nullptr || holder->dx == nullptr || holder->dy == nullptr) {
        descriptor_images_release(holder);
        return ALGO_ERR_NO_MEMORY;
    }
    image_to_q13(holder->intensity->rows[0], pixels, static_cast<uint32_t>(width) * static_cast<uint32_t>(height));
    int32_t status = ALGO_OK;
    // Any other derivative method leaves the status at ALGO_OK, with the derivative images as they
    // were allocated.
    if (params[PARAM_DERIVATIVE_METHOD] == DERIVATIVE_DIFFERENCES)
        status = derive_differences(holder->intensity, holder->dx, holder->dy);
    else if (params[PARAM_DERIVATIVE_METHOD] == DERIVATIVE_SOBEL)
        status = derive_sobel(holder->intensity, holder->dx, holder->dy);
    // A failing derivative step empties the holder too, so a caller gets either all three images
    // or none.
    if (status != ALGO_OK) descriptor_images_release(holder);
    return status;
}

// Resetting the holder to all null lets prepare_descriptor_images fill it again.
void descriptor_images_release(descriptor_images* holder) {
    int_image_free(holder->intensity);
    int_image_free(holder->dx);
    int_image_free(holder->dy);
    *holder = descriptor_images{};
}

keypoint* weakest_unpaired_keypoint(const feature_record* b, const match_result* list,
                                    const uint8_t* repeat_flags) {
    keypoint* weakest = nullptr;
    // Starting one above the maximum lets a keypoint of any valid strength qualify. The strict
    // comparison keeps the first of several equally weak keypoints.
    uint32_t strength = KEYPOINT_STRENGTH_MAX + 1;
    for (int32_t i = 0; i < b->count; ++i) {
        keypoint* kp = b->keypoints[i];
        if (!keypoint_live(kp) || (repeat_flags != nullptr && repeat_flags[i] != 0)) continue;
        // Strength is checked first, so the linear search of the pair list runs only for a new
        // candidate.
        if (kp->strength >= strength || match_list_find_probe(list, kp) >= 0) continue;
        weakest = kp;
        strength = kp->strength;
    }
    return weakest;
}

int32_t extend_matches_from_image(const feature_record* a, feature_record* b, const descriptor_images* images,
                                  match_result* list, int32_t second_limit, int32_t words,
                                  const uint8_t* repeat_flags, const int32_t* params) {
    const int32_t margin = round_shift(wrap_mul(params[PARAM_KEYPOINT_SPACING], SQRT2_Q16), 16);
    const int32_t descriptor_length = descriptor_bytes(b->rings);
    // One byte per reference keypoint. Without memory nothing is added, and the call still answers
    // ALGO_OK.
    uint8_t* done = static_cast<uint8_t*>(algo_calloc(static_cast<uint32_t>(a->count), 1));
    if (done == nullptr) return ALGO_OK;
    for (int32_t i = 0; i < a->count; ++i)
        if (!keypoint_live(a->keypoints[i])) done[i] = 1;
    const int_image* const triple[3] = {images->intensity, images->dx, images->dy};

    keypoint* spare = nullptr;
    // Each reference keypoint is served in the pass whose level equals its life. Lives 3, 1, 3
    // give level 3 to indices 0 and 2, then level 1 to index 1. Keypoints with negative life are
    // never served, because the passes stop at level 0.
    for (int32_t level = largest_live_life(a); level >= 0; --level) {
        for (int32_t i = 0; i < a->count; ++i) {
            keypoint* k = a->keypoints[i];
            // The keypoint is marked before any test, so each reference keypoint is tried at most
            // once.
            if (done[i] != 0 || k->life < level) continue;
            done[i] = 1;
            if (near_a_paired_reference(list, k)) continue;
            int32_t distance = 0;
            keypoint* q = nearest_keypoint(b, k, EXTENSION_RADIUS_SQUARED, &distance);
            // If the nearest probe keypoint is already paired, this reference keypoint is dropped
            // and no spare is described for it.
            if (q != nullptr && match_list_find_probe(list, q) >= 0) continue;

            // A squared distance of 9 or less means within 3 pixels. The existing probe keypoint
            // is taken when its descriptor is within second_limit; otherwise a spare is described
            // instead.
            if (q != nullptr && distance <= CLOSE_RADIUS_SQUARED) {
                const uint32_t d = hamming_distance(k, q, words);
                if (static_cast<int32_t>(d) <= second_limit) {
                    match_list_append(list, k, q, d);
                    // This break ends only the current level's pass; the lower levels still run.
                    if (list->count >= b->count) break;
                    continue;
                }
            }

            int32_t tx = 0;
            int32_t ty = 0;
            // k lies in the aligned frame. Undoing the list's rotation and translation gives its
            // place in the probe image that the descriptor images were made from.
            aligned_to_source_point(k->x, k->y, list->dx, list->dy, list->rotation, b->width, b->height, &tx, &ty);
            // Places closer than margin to the border are skipped.
            if (tx < margin || tx > b->width - margin || ty < margin || ty > b->height - margin) continue;
            // This keeps tx × Q16_ONE and ty × Q16_ONE within int32.
            if (tx > DESCRIBABLE_MAX || ty > DESCRIBABLE_MAX) continue;
            // The spare is fetched once and kept across reference keypoints until it is used. A
            // spare that failed the limit is reused for the next one.
            if (spare == nullptr) spare = weakest_unpaired_keypoint(b, list, repeat_flags);
            if (spare == nullptr) break;
            // The descriptor is cleared first, so describing starts from zero bytes.
            for (int32_t byte = 0; byte < descriptor_length; ++byte) keypoint_descriptor_bytes(spare)[byte] = 0;
            // The reference angle is turned by the voted rotation and reduced below 360, so 300
            // with a rotation of 90 gives 30.
            spare->angle = static_cast<int16_t>((k->angle + list->rotation) % DEGREES);
            describe_keypoint(spare, triple, tx * Q16_ONE, ty * Q16_ONE, params);
            const uint32_t d = hamming_distance(k, spare, words);
            if (static_cast<int32_t>(d) > second_limit) continue;
            // A matched spare takes the reference keypoint's aligned place and strength. Being
            // paired now, it is passed over by weakest_unpaired_keypoint.
            spare->x = k->x;
            spare->y = k->y;
            spare->strength = k->strength;
            match_list_append(list, k, spare, d);
            spare = nullptr;
            if (list->count >= b->count) break;
        }
    }
    algo_free(done);
    return ALGO_OK;
}
