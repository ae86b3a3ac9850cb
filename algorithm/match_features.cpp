/*
 * One feature against another: pairing by descriptor distance with a ratio
 * test, geometric verification, the base score (pairs found in the probe's
 * image, or the neighbour check), and the score of the pairs.
 */
#include <cstring>

#include "algorithm/algo_errors.h"
#include "algorithm/algo_memory.h"
#include "algorithm/algo_params.h"
#include "algorithm/feature_record.h"
#include "algorithm/matching.h"

namespace {

constexpr int32_t RATIO_ONE = 1024;              /* params[16] and params[17] are × 1024 */
constexpr int32_t FINE_WORDS_ONE_RING = 3;       /* descriptor words compared per ring count */
constexpr int32_t FINE_WORDS_TWO_RINGS = 6;
constexpr int32_t FINE_WORDS_THREE_RINGS = 8;
constexpr int32_t COARSE_WORDS_ONE_RING = 1;
constexpr int32_t COARSE_WORDS_MORE_RINGS = 2;
constexpr int32_t SECONDARY_MIN_PRIMARY = 2;     /* secondary pairs join only a verified list */

/* The constants of one mode. */
struct match_mode {
    bool coarse;
    int32_t limit;         /* L: largest distance of a pair */
    int32_t second_limit;  /* L2 */
    int32_t words;         /* W: descriptor words compared */
    int32_t pair_base;     /* P */
    int32_t pair_factor;
};

match_mode mode_for(const feature_record* b, const int32_t* params, int32_t coarse) {
    match_mode m;
    m.coarse = coarse != 0;
    m.limit = m.coarse ? params[PARAM_HAMMING_LIMIT] / 4 : params[PARAM_HAMMING_LIMIT];
    m.second_limit =
        static_cast<int32_t>((int64_t{params[PARAM_SECOND_DISTANCE]} * m.limit + RATIO_ONE / 2) / RATIO_ONE);
    if (m.coarse) {
        m.words = b->rings <= 1 ? COARSE_WORDS_ONE_RING : COARSE_WORDS_MORE_RINGS;
        m.pair_base = COARSE_PAIR_BASE;
        m.pair_factor = COARSE_PAIR_FACTOR;
    } else {
        m.words = b->rings <= 1 ? FINE_WORDS_ONE_RING : b->rings == 2 ? FINE_WORDS_TWO_RINGS : FINE_WORDS_THREE_RINGS;
        m.pair_base = FINE_PAIR_BASE;
        m.pair_factor = 1;
    }
    return m;
}

bool considered(const keypoint* kp, int32_t index, const match_mode& mode) {
    return keypoint_live(kp) && !(mode.coarse && index % COARSE_SKIP_EVERY == 0);
}

/* The smallest distance that can no longer change a pairing. A best
 * distance from here on lies above the limit L (L2 < this too), and a
 * second-best distance from here on passes the ratio test against any best
 * distance within L, as a larger second-best would: candidates this far away
 * can be dropped without computing how far exactly. With a ratio of 0 (every
 * pair passes) or below 0 (no pair passes) the second-best distance does not
 * count. */
int32_t irrelevant_distance(const match_mode& mode, int64_t ratio) {
    int64_t cut = int64_t{mode.limit} + 1;
    if (ratio > 0) {
        const int64_t passing = int64_t{mode.limit} * RATIO_ONE / ratio + 1; /* passing × ratio > L × 1024 */
        if (passing > cut) cut = passing;
    }
    if (cut < 0) cut = 0;
    return cut < static_cast<int64_t>(DISTANCE_NONE) ? static_cast<int32_t>(cut) : static_cast<int32_t>(DISTANCE_NONE);
}

/* The best and second-best distance from one reference keypoint to the live
 * probe keypoints of the same flag (the first minimum wins), exact wherever
 * they decide anything; best is the candidate's place in its group, -1 for
 * none. */
struct nearest_pair {
    int32_t best;
    int32_t d1;
    int32_t d2;
};

/* The order in which the descriptor loop compares the words of three-ring
 * descriptors: the distance is the same in any order, and the first six
 * decide whether a candidate is dropped early. Word 7 holds only 38 of the
 * 486 bits and word 4 is the one in which real descriptors differ least
 * (about 18 bits against 20 to 28), so they come last. */
constexpr int32_t THREE_RING_ORDER[FINE_WORDS_THREE_RINGS] = {0, 1, 2, 3, 5, 6, 4, 7};

/* The first W descriptor words in the order the descriptor loop compares
 * them. */
template <int W>
struct laid_out {
    uint64_t words[W];

    explicit laid_out(const uint64_t* descriptor) {
        for (int w = 0; w < W; ++w) words[w] = descriptor[W == FINE_WORDS_THREE_RINGS ? THREE_RING_ORDER[w] : w];
    }
};

/* The differing bits of descriptor words First .. Last - 1, one population
 * count instruction per word where the processor has one; spelled out word
 * by word at compile time so that the words stay in registers. */
template <int First, int Last>
ALGO_POPCNT_TARGET inline int32_t differing_bits(const uint64_t* q, const uint64_t* c) {
    if constexpr (First == Last) {
        return 0;
    } else {
        return __builtin_popcountll(q[First] ^ c[First]) + differing_bits<First + 1, Last>(q, c);
    }
}

/* The running best and second-best distance of one keypoint, and its
 * nearest partner so far. A candidate at or beyond the second-best distance
 * so far, or at or beyond the cut, changes neither distance nor the
 * partner. */
template <typename Partner>
struct running_nearest {
    int32_t d1;
    int32_t d2;
    int32_t reach;    /* the smaller of the cut and d2 */
    Partner nearest;

    static running_nearest starting(int32_t cut, Partner none_yet) {
        const int32_t none = static_cast<int32_t>(DISTANCE_NONE);
        return {none, none, cut < none ? cut : none, none_yet};
    }

    /* Takes a candidate whose first words already differ in `early` bits. */
    template <int W, int EARLY_WORDS>
    ALGO_POPCNT_TARGET void take(const uint64_t* q, const uint64_t* c, int32_t early) {
        if (early >= reach) return;
        take_whole(c, early + differing_bits<EARLY_WORDS, W>(q, c));
    }

    /* Takes a candidate at distance d. */
    void take_whole(Partner c, int32_t d) {
        if (d >= reach) return;
        if (d < d1) {
            d2 = d1;
            d1 = d;
            nearest = c;
        } else {
            d2 = d;
        }
        if (d2 < reach) reach = d2;
    }
};

/* The descriptor loop, the matcher's hot path: the n candidates of one flag
 * in index order, their W descriptor words side by side. Three-ring
 * descriptors stop after six of their eight words when those already reach
 * beyond what can still matter. */
template <int W>
ALGO_POPCNT_TARGET nearest_pair closest_descriptor(const keypoint* ka, const uint64_t* words, int32_t n, int32_t cut) {
    constexpr int EARLY_WORDS = W == FINE_WORDS_THREE_RINGS ? 6 : W;
    const laid_out<W> query(ka->descriptor);
    const uint64_t* q = query.words;
    auto best = running_nearest<const uint64_t*>::starting(cut, nullptr);
    const uint64_t* c = words;
    /* Two candidates a turn: their first words are compared before either is
     * taken, in order, which is what one at a time does too. */
    for (const uint64_t* const pairs_end = words + static_cast<size_t>(n / 2) * 2 * W; c != pairs_end; c += 2 * W) {
        const int32_t first = differing_bits<0, EARLY_WORDS>(q, c);
        const int32_t second = differing_bits<0, EARLY_WORDS>(q, c + W);
        best.take<W, EARLY_WORDS>(q, c, first);
        best.take<W, EARLY_WORDS>(q, c + W, second);
    }
    if (n % 2 != 0) best.take<W, EARLY_WORDS>(q, c, differing_bits<0, EARLY_WORDS>(q, c));
    return {best.nearest != nullptr ? static_cast<int32_t>((best.nearest - words) / W) : -1, best.d1, best.d2};
}

/* The nearest reference keypoint so far (its index, -1 for none) of one
 * candidate (a probe keypoint), kept while the reference keypoints are
 * visited in index order: what searching from the candidate's side would
 * find. */
using column_nearest = running_nearest<int32_t>;

/* closest_descriptor, keeping each candidate's nearest reference keypoint on
 * the way (the reference keypoint is number `row`). A candidate is dropped
 * only at a distance that changes neither the reference keypoint's result
 * nor the candidate's own. */
template <int W>
ALGO_POPCNT_TARGET nearest_pair closest_descriptor_noting(const keypoint* ka, int32_t row, const uint64_t* words,
                                                     int32_t n, int32_t cut, column_nearest* columns) {
    constexpr int EARLY_WORDS = W == FINE_WORDS_THREE_RINGS ? 6 : W;
    const laid_out<W> query(ka->descriptor);
    const uint64_t* q = query.words;
    auto best = running_nearest<const uint64_t*>::starting(cut, nullptr);
    const uint64_t* c = words;
    for (int32_t j = 0; j < n; ++j, c += W) {
        column_nearest& column = columns[j];
        const int32_t bound = best.reach > column.reach ? best.reach : column.reach;
        int32_t d = differing_bits<0, EARLY_WORDS>(q, c);
        if (d >= bound) continue;
        d += differing_bits<EARLY_WORDS, W>(q, c);
        best.take_whole(c, d);
        column.take_whole(row, d);
    }
    return {best.nearest != nullptr ? static_cast<int32_t>((best.nearest - words) / W) : -1, best.d1, best.d2};
}

using closest_function = nearest_pair (*)(const keypoint*, const uint64_t*, int32_t, int32_t);
using noting_function = nearest_pair (*)(const keypoint*, int32_t, const uint64_t*, int32_t, int32_t, column_nearest*);

noting_function noting_for(int32_t words) {
    switch (words) {
        case COARSE_WORDS_ONE_RING: return closest_descriptor_noting<COARSE_WORDS_ONE_RING>;
        case COARSE_WORDS_MORE_RINGS: return closest_descriptor_noting<COARSE_WORDS_MORE_RINGS>;
        case FINE_WORDS_ONE_RING: return closest_descriptor_noting<FINE_WORDS_ONE_RING>;
        case FINE_WORDS_TWO_RINGS: return closest_descriptor_noting<FINE_WORDS_TWO_RINGS>;
        default: return closest_descriptor_noting<FINE_WORDS_THREE_RINGS>;
    }
}

closest_function closest_for(int32_t words) {
    switch (words) {
        case COARSE_WORDS_ONE_RING: return closest_descriptor<COARSE_WORDS_ONE_RING>;
        case COARSE_WORDS_MORE_RINGS: return closest_descriptor<COARSE_WORDS_MORE_RINGS>;
        case FINE_WORDS_ONE_RING: return closest_descriptor<FINE_WORDS_ONE_RING>;
        case FINE_WORDS_TWO_RINGS: return closest_descriptor<FINE_WORDS_TWO_RINGS>;
        default: return closest_descriptor<FINE_WORDS_THREE_RINGS>;
    }
}

constexpr int32_t FLAG_VALUES = 256;

/* Work memory of one match, one block: the live probe keypoints grouped by
 * flag with their descriptor words side by side, where each probe keypoint
 * sits in the primary and secondary lists, and which keypoints are paired
 * already. */
struct match_scratch {
    uint64_t* words;              /* W words of each candidate, in candidate order */
    column_nearest* columns;      /* each candidate's nearest reference keypoint, when noting */
    keypoint** candidates;        /* live keypoints of b by (flag, index) */
    int32_t* primary_at;          /* by index of b: the pair holding it, or -1 */
    int32_t* secondary_at;
    uint8_t* reference_paired;    /* by index of a */
    uint8_t* probe_paired;        /* by index of b */
    int32_t largest_flag;         /* of the candidates; larger flags have none */
    int32_t group_start[FLAG_VALUES + 1];  /* flag f: candidates group_start[f] .. group_start[f + 1] - 1 */
};

bool match_scratch_alloc(match_scratch* s, const feature_record* a, const feature_record* b, int32_t words,
                         bool noting) {
    const uint64_t nb = static_cast<uint64_t>(b->count);
    const uint64_t word_bytes = nb * static_cast<uint64_t>(words) * sizeof(uint64_t);
    const uint64_t column_bytes = noting ? nb * sizeof(column_nearest) : 0;
    const uint64_t bytes = word_bytes + column_bytes + nb * (sizeof(keypoint*) + 2 * sizeof(int32_t) + 1) +
                           static_cast<uint64_t>(a->count);
    if (bytes > ALGO_MAX_BLOCK) return false;
    uint8_t* block = static_cast<uint8_t*>(algo_malloc(static_cast<uint32_t>(bytes)));
    if (block == nullptr) return false;
    s->words = reinterpret_cast<uint64_t*>(block);
    s->columns = noting ? reinterpret_cast<column_nearest*>(block + word_bytes) : nullptr;
    s->candidates = reinterpret_cast<keypoint**>(block + word_bytes + column_bytes);
    s->primary_at = reinterpret_cast<int32_t*>(s->candidates + nb);
    s->secondary_at = s->primary_at + nb;
    s->probe_paired = reinterpret_cast<uint8_t*>(s->secondary_at + nb);
    s->reference_paired = s->probe_paired + nb;
    return true;
}

void match_scratch_release(match_scratch* s) { algo_free(s->words); }

/* Groups the live keypoints of b by flag, each group in index order, and
 * lays their descriptor words side by side, in the order the descriptor loop
 * compares them. */
void group_candidates(const feature_record* b, int32_t words, match_scratch* s) {
    int32_t largest = -1;
    for (int32_t j = 0; j < b->count; ++j)
        if (keypoint_live(b->keypoints[j]) && b->keypoints[j]->flag > largest) largest = b->keypoints[j]->flag;
    s->largest_flag = largest;
    int32_t* start = s->group_start;
    for (int32_t f = 0; f <= largest + 1; ++f) start[f] = 0;
    for (int32_t j = 0; j < b->count; ++j)
        if (keypoint_live(b->keypoints[j])) ++start[b->keypoints[j]->flag + 1];
    for (int32_t f = 0; f <= largest; ++f) start[f + 1] += start[f];
    int32_t next[FLAG_VALUES];
    for (int32_t f = 0; f <= largest; ++f) next[f] = start[f];
    for (int32_t j = 0; j < b->count; ++j) {
        keypoint* kb = b->keypoints[j];
        if (!keypoint_live(kb)) continue;
        const int32_t at = next[kb->flag]++;
        s->candidates[at] = kb;
        uint64_t* to = s->words + static_cast<size_t>(at) * words;
        if (words == FINE_WORDS_THREE_RINGS) {
            const laid_out<FINE_WORDS_THREE_RINGS> candidate(kb->descriptor);
            std::memcpy(to, candidate.words, sizeof candidate.words);
        } else {
            std::memcpy(to, kb->descriptor, static_cast<size_t>(words) * sizeof(uint64_t));
        }
    }
}

/* match_list_add and the probe search of a list, with the list's place of
 * every probe keypoint kept alongside (-1: not in the list). */
void indexed_add(match_result* list, int32_t* at, keypoint* a, keypoint* b, int32_t b_index, uint32_t distance) {
    const int32_t i = at[b_index];
    if (i < 0) {
        if (list->count >= list->capacity) return;
        at[b_index] = list->count;
        match_list_append(list, a, b, distance);
    } else if (list->distances[i] > distance) {
        list->reference[i] = a;
        list->distances[i] = distance;
    }
}

/* Where pairing takes each reference keypoint's nearest probe keypoint
 * from: a search; a search that also notes the other way round; or a note. */
struct pairing_source {
    pairing_memo* note;
    const pairing_memo* given;
};

/* A note fits when it was made over a's keypoints with the words compared
 * now. */
bool note_fits(const pairing_memo* given, const feature_record* a, const match_mode& mode) {
    return given != nullptr && given->count == a->count && given->words == mode.words;
}

/* Writes down what the columns found, by probe keypoint index. */
void write_note(const feature_record* b, const match_scratch* s, const match_mode& mode, pairing_memo* note) {
    for (int32_t j = 0; j < b->count; ++j) {
        note->nearest[j] = -1;
        note->d1[j] = note->d2[j] = static_cast<int32_t>(DISTANCE_NONE);
    }
    const int32_t candidates = s->largest_flag < 0 ? 0 : s->group_start[s->largest_flag + 1];
    for (int32_t at = 0; at < candidates; ++at) {
        const int32_t j = keypoint_index(b, s->candidates[at]);
        note->nearest[j] = s->columns[at].nearest;
        note->d1[j] = s->columns[at].d1;
        note->d2[j] = s->columns[at].d2;
    }
    note->count = b->count;
    note->words = mode.words;
}

/* Pairing: each considered reference keypoint offers its nearest probe
 * keypoint to the primary list when it passes the ratio test, else (when
 * close enough and not taken) to the secondary list. */
void pair_keypoints(const feature_record* a, const feature_record* b, const int32_t* params, const match_mode& mode,
                    match_result* primary, match_result* secondary, match_scratch* s, const pairing_source& from) {
    const int64_t ratio = params[PARAM_RATIO_TEST];
    const int32_t cut = irrelevant_distance(mode, ratio);
    const closest_function closest = closest_for(mode.words);
    const noting_function noting = noting_for(mode.words);
    const bool given = note_fits(from.given, a, mode);
    if (!given) group_candidates(b, mode.words, s);
    for (int32_t j = 0; j < b->count; ++j) s->primary_at[j] = s->secondary_at[j] = -1;
    if (from.note != nullptr)
        for (int32_t j = 0; j < b->count; ++j)
            s->columns[j] = column_nearest{static_cast<int32_t>(DISTANCE_NONE), static_cast<int32_t>(DISTANCE_NONE), cut, -1};
    for (int32_t i = 0; i < a->count; ++i) {
        keypoint* ka = a->keypoints[i];
        if (!considered(ka, i, mode)) continue;
        nearest_pair n{-1, 0, 0};
        keypoint* probe = nullptr;
        if (given) {
            n = {from.given->nearest[i], from.given->d1[i], from.given->d2[i]};
            if (n.best >= 0) probe = b->keypoints[n.best];
        } else if (ka->flag <= s->largest_flag) {
            const int32_t first = s->group_start[ka->flag];
            const int32_t group = s->group_start[ka->flag + 1] - first;
            const uint64_t* words = s->words + static_cast<size_t>(first) * mode.words;
            n = from.note != nullptr ? noting(ka, i, words, group, cut, s->columns + first)
                                     : closest(ka, words, group, cut);
            if (n.best >= 0) probe = s->candidates[first + n.best];
        }
        if (probe == nullptr || n.d1 > mode.limit) continue;
        const int32_t j = keypoint_index(b, probe);
        if (ratio == 0 || int64_t{n.d1} * RATIO_ONE < int64_t{n.d2} * ratio) {
            indexed_add(primary, s->primary_at, ka, probe, j, static_cast<uint32_t>(n.d1));
            if (secondary != nullptr && s->secondary_at[j] >= 0) {
                secondary->probe[s->secondary_at[j]] = nullptr;
                s->secondary_at[j] = -1;
            }
        } else if (n.d1 < mode.second_limit && secondary != nullptr && s->primary_at[j] < 0) {
            indexed_add(secondary, s->secondary_at, ka, probe, j, static_cast<uint32_t>(n.d1));
        }
    }
    if (from.note != nullptr) write_note(b, s, mode, from.note);
}

/* Marks the unmarked pairs whose offset on the axis lies farther than the
 * tolerance from the vote. */
void mark_offsets(match_result* list, vote_axis axis, int32_t vote, int32_t tolerance) {
    for (int32_t i = 0; i < list->count; ++i) {
        if ((list->distances[i] & PAIR_OUTLIER) != 0) continue;
        const int32_t offset = axis == VOTE_AXIS_X ? list->probe[i]->x - list->reference[i]->x
                                                   : list->probe[i]->y - list->reference[i]->y;
        const int32_t off_by = offset > vote ? offset - vote : vote - offset;
        if (off_by > tolerance) list->distances[i] |= PAIR_OUTLIER;
    }
}

/* Rotation, then translation: b is brought into a's frame and the pairs that
 * disagree are dropped. */
void align_probe(feature_record* b, match_result* primary, const int32_t* params) {
    const int32_t tolerance = params[PARAM_POSITION_TOLERANCE];
    feature_rotate(b, primary->rotation);
    const int32_t dx = vote_translation(primary, VOTE_AXIS_X, tolerance);
    mark_offsets(primary, VOTE_AXIS_X, dx, tolerance);
    const int32_t dy = vote_translation(primary, VOTE_AXIS_Y, tolerance);
    mark_offsets(primary, VOTE_AXIS_Y, dy, tolerance);
    primary->dx = static_cast<int16_t>(dx);
    primary->dy = static_cast<int16_t>(dy);
    match_list_compact(primary);
    feature_translate(b, dx, dy);
}

/* Secondary pairs that agree with the aligned probe join the primary list. */
void join_secondary(match_result* primary, const match_result* secondary, const int32_t* params) {
    const int32_t tolerance = params[PARAM_POSITION_TOLERANCE];
    for (int32_t i = 0; i < secondary->count; ++i) {
        keypoint* kb = secondary->probe[i];
        if (kb == nullptr) continue;
        const keypoint* ka = secondary->reference[i];
        const int32_t ox = kb->x - ka->x;
        const int32_t oy = kb->y - ka->y;
        if (ox < -tolerance || ox > tolerance || oy < -tolerance || oy > tolerance) continue;
        if (circular_angle_difference(kb->angle, ka->angle) > params[PARAM_ANGLE_TOLERANCE]) continue;
        match_list_append(primary, secondary->reference[i], kb, secondary->distances[i]);
    }
}

/* Marks, by index, the keypoints of a feature that are a side of a pair
 * (pointers outside the feature are no keypoint of it). */
void mark_paired(const feature_record* f, keypoint* const* side, int32_t pairs, uint8_t* paired) {
    for (int32_t i = 0; i < f->count; ++i) paired[i] = 0;
    for (int32_t p = 0; p < pairs; ++p) {
        const int32_t i = keypoint_index_within(f, side[p]);
        if (i >= 0) paired[i] = 1;
    }
}

/* The neighbour check: every unpaired live reference keypoint looks for a
 * probe keypoint within 3 pixels; a close descriptor makes a pair, a
 * neighbour of the other polarity or a distant descriptor lowers the base.
 * The probe's keypoints are searched on a grid (all of them when there is
 * no memory for it), and the paired keypoints of both sides are looked up
 * by index instead of in the list. */
int32_t neighbour_check(const feature_record* a, const feature_record* b, const int32_t* params,
                        const match_mode& mode, match_result* primary, match_scratch* s) {
    mark_paired(a, primary->reference, primary->count, s->reference_paired);
    mark_paired(b, primary->probe, primary->count, s->probe_paired);
    keypoint_grid grid;
    const uint32_t room = keypoint_grid_plan(&grid, b, true);
    int32_t* grid_room = room > 0 ? static_cast<int32_t*>(algo_malloc(room * sizeof(int32_t))) : nullptr;
    keypoint_grid_build(&grid, grid_room);
    int32_t base = 0;
    for (int32_t i = 0; i < a->count; ++i) {
        keypoint* k = a->keypoints[i];
        if (!keypoint_live(k) || s->reference_paired[i] != 0) continue;
        keypoint* q = nearest_keypoint_in_grid(&grid, k, NEIGHBOUR_RADIUS_SQUARED, nullptr);
        if (q == nullptr) continue;
        if (q->flag != k->flag) {
            base -= NEIGHBOUR_FLAG_PENALTY;
            continue;
        }
        if (circular_angle_difference(k->angle, q->angle) > params[PARAM_ANGLE_TOLERANCE]) continue;
        const uint32_t d = hamming_distance(k, q, mode.words);
        if (static_cast<int32_t>(d) < mode.second_limit) {
            uint8_t& taken = s->probe_paired[keypoint_index(b, q)];
            if (taken != 0) continue;
            const int32_t before = primary->count;
            match_list_append(primary, k, q, d);
            if (primary->count > before) taken = 1;
        }
        if (d > NEIGHBOUR_DISTANCE_PENALISED)
            base -= static_cast<int32_t>(k->life == LIFE_SWIPE_TEMPLATE ? d / 4 : d / 2);
    }
    algo_free(grid_room);
    return base;
}

/* The score of the pairs on top of the base; repeat flags count a probe
 * keypoint once per scoring pass. */
int32_t score_pairs(const feature_record* b, const int32_t* params, const match_mode& mode, int32_t base,
                    match_result* primary, uint8_t* repeat_flags) {
    const int32_t floor = params[PARAM_LOW_PAIR_FLOOR];
    const bool counting = repeat_flags != nullptr && primary->count >= params[PARAM_MIN_PAIRS];
    int32_t score = base;
    for (int32_t p = 0; p < primary->count; ++p) {
        int32_t s = (mode.pair_base - static_cast<int32_t>(primary->distances[p])) * mode.pair_factor;
        if (floor > 0 && s < 2 * floor) s = floor + s / 2;
        score += s;
        if (!counting) continue;
        uint8_t& flag = repeat_flags[keypoint_index(b, primary->probe[p])];
        if (flag != 0) {
            primary->repeat_score = static_cast<uint16_t>(primary->repeat_score + static_cast<uint32_t>(s));
            primary->repeat_count = static_cast<uint16_t>(primary->repeat_count + 1);
        } else {
            flag = 1;
        }
    }
    return score < 0 ? 0 : score;
}

/* Hands the pair list to the caller's record, its arrays shrunk to the count. */
void hand_over(match_result* primary, match_result* result) {
    const uint32_t n = static_cast<uint32_t>(primary->count);
    if (n < static_cast<uint32_t>(primary->capacity)) {
        void* d = algo_realloc(primary->distances, n * sizeof(uint32_t));
        if (d != nullptr) primary->distances = static_cast<uint32_t*>(d);
        void* r = algo_realloc(primary->reference, n * sizeof(keypoint*));
        if (r != nullptr) primary->reference = static_cast<keypoint**>(r);
        void* p = algo_realloc(primary->probe, n * sizeof(keypoint*));
        if (p != nullptr) primary->probe = static_cast<keypoint**>(p);
        /* Every array holds at least the pairs now, shrunk or not. */
        primary->capacity = primary->count;
    }
    *result = *primary;
}

}  // namespace

void match_list_append(match_result* list, keypoint* a, keypoint* b, uint32_t distance) {
    if (list->count >= list->capacity) return;
    list->reference[list->count] = a;
    list->probe[list->count] = b;
    list->distances[list->count] = distance;
    ++list->count;
}

void match_list_add(match_result* list, keypoint* a, keypoint* b, uint32_t distance) {
    const int32_t i = match_list_find_probe(list, b);
    if (i < 0) {
        match_list_append(list, a, b, distance);
    } else if (list->distances[i] > distance) {
        list->reference[i] = a;
        list->distances[i] = distance;
    }
}

void match_list_compact(match_result* list) {
    int32_t kept = 0;
    for (int32_t i = 0; i < list->count; ++i) {
        if ((list->distances[i] & PAIR_OUTLIER) != 0) continue;
        list->reference[kept] = list->reference[i];
        list->probe[kept] = list->probe[i];
        list->distances[kept] = list->distances[i];
        ++kept;
    }
    list->count = kept;
}

int32_t match_list_find_probe(const match_result* list, const keypoint* kp) {
    for (int32_t i = 0; i < list->count; ++i)
        if (list->probe[i] == kp) return i;
    return -1;
}

int32_t match_list_find_reference(const match_result* list, const keypoint* kp) {
    for (int32_t i = 0; i < list->count; ++i)
        if (list->reference[i] == kp) return i;
    return -1;
}

void match_result_bump_life(match_result* result) {
    for (int32_t p = 0; p < result->count; ++p) {
        if (result->reference[p]->life < LIFE_MAX) ++result->reference[p]->life;
        if (result->probe[p]->life < LIFE_MAX) ++result->probe[p]->life;
    }
}

namespace {

/* match_features, with the nearest probe keypoints searched, searched and
 * noted the other way round, or taken from a note. */
int32_t match_with(const feature_record* a, feature_record* b, const int32_t* params, match_result* result,
                   int32_t coarse, uint8_t* repeat_flags, descriptor_images* images, const pairing_source& from) {
    if (from.note != nullptr) from.note->count = -1;
    if (a->count <= 0 || b->count <= 0) {
        if (result != nullptr) result->count = 0;
        return 0;
    }
    const match_mode mode = mode_for(b, params, coarse);
    const int32_t capacity = a->count < b->count ? a->count : b->count;
    match_result primary{};
    match_result secondary{};
    match_scratch scratch;
    const bool use_secondary = params[PARAM_SECONDARY_PAIRS] == 1;
    if (match_result_init(&primary, capacity) != ALGO_OK ||
        (use_secondary && match_result_init(&secondary, capacity) != ALGO_OK) ||
        !match_scratch_alloc(&scratch, a, b, mode.words, from.note != nullptr)) {
        match_result_release(&primary);
        match_result_release(&secondary);
        if (result != nullptr) result->count = 0;
        return ALGO_ERR_NO_MEMORY;
    }

    pair_keypoints(a, b, params, mode, &primary, use_secondary ? &secondary : nullptr, &scratch, from);

    bool verified = true;
    if (primary.count > 0) {
        if (filter_rotation_outliers(&primary, params[PARAM_ANGLE_TOLERANCE]) <= 1) {
            match_list_compact(&primary);
            verified = false;
        } else {
            align_probe(b, &primary, params);
            if (use_secondary && primary.count >= SECONDARY_MIN_PRIMARY) join_secondary(&primary, &secondary, params);
        }
    }
    match_result_release(&secondary);

    int32_t base = 0;
    if (verified && primary.count >= params[PARAM_MIN_PAIRS]) {
        if (images != nullptr) {
            if (b->image != nullptr &&
                prepare_descriptor_images(images, b->image, b->width, b->height, params) == ALGO_OK)
                extend_matches_from_image(a, b, images, &primary, mode.second_limit,
                                          mode.words, repeat_flags, params);
        } else {
            base = neighbour_check(a, b, params, mode, &primary, &scratch);
        }
    }
    match_scratch_release(&scratch);

    const int32_t score = score_pairs(b, params, mode, base, &primary, repeat_flags);
    if (result != nullptr) hand_over(&primary, result);
    else match_result_release(&primary);
    return score;
}

/* Fine mode without repeat flags, with descriptor images when b has an
 * attached image (made and released here). */
int32_t match_fine_with(const feature_record* a, feature_record* b, const int32_t* params, match_result* result,
                        const pairing_source& from) {
    descriptor_images holder{};
    const int32_t score =
        match_with(a, b, params, result, 0, nullptr, b->image != nullptr ? &holder : nullptr, from);
    descriptor_images_release(&holder);
    return score;
}

}  // namespace

int32_t match_features(const feature_record* a, feature_record* b, const int32_t* params, match_result* result,
                       int32_t coarse, uint8_t* repeat_flags, descriptor_images* images) {
    return match_with(a, b, params, result, coarse, repeat_flags, images, pairing_source{nullptr, nullptr});
}

int32_t match_features_fine(const feature_record* a, feature_record* b, const int32_t* params,
                            match_result* result) {
    return match_fine_with(a, b, params, result, pairing_source{nullptr, nullptr});
}

int32_t match_features_fine_noting(const feature_record* a, feature_record* b, const int32_t* params,
                                   match_result* result, pairing_memo* note) {
    /* A note without room for b is left marked empty, so that no earlier
     * pair's note is taken for this one. */
    if (note != nullptr && note->room < b->count) {
        note->count = -1;
        note = nullptr;
    }
    return match_fine_with(a, b, params, result, pairing_source{note, nullptr});
}

int32_t match_features_fine_given(const feature_record* a, feature_record* b, const int32_t* params,
                                  match_result* result, const pairing_memo* given) {
    return match_fine_with(a, b, params, result, pairing_source{nullptr, given});
}

int32_t match_pair_keypoints(const feature_record* a, const feature_record* b, const int32_t* params, int32_t coarse,
                             match_result* primary, match_result* secondary) {
    if (a->count <= 0 || b->count <= 0) return ALGO_OK;
    const match_mode mode = mode_for(b, params, coarse);
    match_scratch scratch;
    if (!match_scratch_alloc(&scratch, a, b, mode.words, false)) return ALGO_ERR_NO_MEMORY;
    pair_keypoints(a, b, params, mode, primary, secondary, &scratch, pairing_source{nullptr, nullptr});
    match_scratch_release(&scratch);
    return ALGO_OK;
}

int32_t pairing_memo_init(pairing_memo* memo, int32_t n) {
    *memo = pairing_memo{nullptr, nullptr, nullptr, 0, -1, 0};
    if (n < 0 || uint64_t{3} * static_cast<uint64_t>(n) * sizeof(int32_t) > ALGO_MAX_BLOCK) return ALGO_ERR_NO_MEMORY;
    int32_t* block = static_cast<int32_t*>(algo_malloc(3 * static_cast<uint32_t>(n) * sizeof(int32_t)));
    if (block == nullptr) return ALGO_ERR_NO_MEMORY;
    *memo = pairing_memo{block, block + n, block + 2 * n, n, -1, 0};
    return ALGO_OK;
}

void pairing_memo_release(pairing_memo* memo) {
    algo_free(memo->nearest);
    *memo = pairing_memo{nullptr, nullptr, nullptr, 0, -1, 0};
}
