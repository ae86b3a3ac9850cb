/*
 * The classifier's vote: fifteen pairwise linear decision functions over the
 * shifted features, and the rules that correct the voted class.
 */
#include "algorithm/algo_memory.h"
#include "algorithm/quality_classifier.h"

namespace {

// f1 and f2 are percentage shares, so 100 − f1 − f2 is the percentage of the remaining blocks.
constexpr int32_t PERCENT = 100;

/* Features of the rules: f0 .. f7, and two values derived from them. */
enum rule_value : int32_t { F0, F1, F2, F3, F4, F5, F6, F7, QA, MIX };
enum rule_op : int32_t { GT, GE, LT, LE, EQ };

// value indexes the array that refine_quality_class builds: f0 to f7, then QA and MIX.
struct rule_condition {
    rule_value value;
    rule_op op;
    int32_t bound;
};

// The blank-image rule uses all eight conditions.
constexpr int32_t MAX_CONDITIONS = 8;

/* A rule fires when all its conditions hold; it then turns the class voted
 * `from` into `becomes`. Rules apply in table order, and a later rule that
 * fires overrides an earlier one (so a later group outranks an earlier). */
struct refine_rule {
    int32_t from;
    int32_t becomes;
    // Only the first count conditions are tested, so count must not exceed the entries given or
    // MAX_CONDITIONS.
    int32_t count;
    rule_condition conditions[MAX_CONDITIONS];
};

// Only classes 0, 2 and 4 have rules, so 1, 3 and 5 pass unchanged. If a rule to 3 and the later
// rule to 2 both fire on class 0, the answer is 2.
constexpr refine_rule kRefineRules[] = {
    /* From 0, group 1: to 3. */
    {0, 3, 4, {{F0, GT, 223}, {F3, GT, 15900}, {F5, GT, 135}, {F6, GE, 2}}},
    {0, 3, 4, {{F0, GT, 200}, {F3, GT, 11800}, {F5, GT, 171}, {F6, EQ, 2}}},
    {0, 3, 2, {{MIX, GE, 17}, {F3, GT, 12000}}},
    {0, 3, 5, {{F0, GT, 220}, {F3, GT, 9000}, {F1, GT, 20}, {F5, GT, 119}, {F7, LT, 120}}},
    {0, 3, 4, {{F0, GT, 250}, {F2, GT, 50}, {F3, GT, 11500}, {F5, GT, 150}}},
    /* From 0, group 2: to 4. */
    {0, 4, 5, {{F0, GT, 204}, {F2, GT, 14}, {F3, GT, 11500}, {F4, GT, 80}, {F5, GT, 153}}},
    {0, 4, 5, {{F0, GT, 125}, {F2, GT, 27}, {F3, GT, 10300}, {F4, LT, 37}, {F6, LE, 2}}},
    {0, 4, 4, {{F3, GT, 9000}, {F4, EQ, 100}, {F5, GT, 119}, {F7, LT, 160}}},
    {0, 4, 5, {{F0, GT, 170}, {F3, GT, 8200}, {F2, GT, 25}, {F5, GT, 129}, {F6, EQ, 2}}},
    /* From 0, group 3: to 5. */
    {0, 5, 5, {{F0, GT, 100}, {F2, GT, 50}, {F3, GT, 7000}, {F5, GT, 135}, {F6, EQ, 2}}},
    /* From 0, group 4: to 2. */
    {0, 2, 4, {{MIX, GE, 28}, {MIX, LE, 46}, {F0, LT, 140}, {F7, LT, 130}}},
    /* From 2, group 1: to 3. */
    {2, 3, 5, {{F0, GT, 232}, {F1, GT, 49}, {F3, GT, 8300}, {F5, GT, 138}, {F6, GE, 3}}},
    {2, 3, 4, {{F0, GT, 220}, {F3, GT, 15000}, {F5, GT, 150}, {F6, GE, 2}}},
    /* From 2, group 2: to 4. */
    {2, 4, 6, {{QA, GT, 161}, {F2, GT, 27}, {F3, GT, 6900}, {F5, GT, 107}, {F6, EQ, 2}, {F7, GT, 143}}},
    {2, 4, 4, {{F0, GT, 172}, {F2, GT, 29}, {F3, GT, 10000}, {F7, GT, 154}}},
    {2, 4, 5, {{F0, GT, 148}, {F2, GT, 54}, {F3, GT, 9100}, {F5, GT, 125}, {F7, GT, 208}}},
    {2, 4, 5, {{F0, GT, 180}, {F2, GT, 15}, {F3, GT, 13000}, {F5, GT, 200}, {F6, LE, 2}}},
    {2, 4, 4, {{F0, GT, 200}, {F2, GT, 16}, {F5, GT, 169}, {F6, EQ, 2}}},
    {2, 4, 4, {{F0, GT, 159}, {F2, GT, 29}, {F5, GT, 150}, {F6, EQ, 2}}},
    /* From 2, group 3: to 1 (a blank image). */
    {2, 1, 8, {{F0, EQ, 0}, {F1, EQ, 0}, {F2, EQ, 0}, {F3, EQ, 0}, {F4, EQ, 0}, {F5, EQ, 0}, {F6, EQ, 0}, {F7, EQ, 254}}},
    /* From 4, group 1: to 3. */
    {4, 3, 3, {{F0, GT, 240}, {F3, GT, 15000}, {F2, LT, 15}}},
    {4, 3, 3, {{F0, GT, 249}, {F3, GT, 15000}, {F6, EQ, 4}}},
};

bool holds(const rule_condition& c, const int32_t values[]) {
    const int32_t v = values[c.value];
    switch (c.op) {
        case GT: return v > c.bound;
        case GE: return v >= c.bound;
        case LT: return v < c.bound;
        case LE: return v <= c.bound;
        case EQ: return v == c.bound;
    }
    // This line is reached only for an op outside rule_op.
    return false;
}

// Checking stops at the first failing condition; a count of 0 would always fire.
bool fires(const refine_rule& rule, const int32_t values[]) {
    for (int32_t i = 0; i < rule.count; ++i)
        if (!holds(rule.conditions[i], values)) return false;
    return true;
}

// A left shift is done unsigned, so negative values are shifted without signed overflow; bits
// shifted out are lost.
int32_t shifted(int32_t value, int32_t shift) {
    return shift >= 0 ? static_cast<int32_t>(static_cast<uint32_t>(value) << shift) : value >> -shift;
}

}  // namespace

// pair_count = c(c − 1)/2, which is 15 for 6 classes; the guard stops class_count − 1 from
// wrapping at 0. Weights and biases stay null until the caller sets them. A partial failure frees
// whatever was allocated.
svm_context* svm_context_create(uint32_t feature_count, uint32_t class_count) {
    auto* context = static_cast<svm_context*>(quality_calloc(1, sizeof(svm_context)));
    if (context == nullptr) return nullptr;
    context->feature_count = feature_count;
    context->class_count = class_count;
    context->pair_count = class_count * (class_count > 0 ? class_count - 1 : 0) / 2;
    context->decision_values = static_cast<int32_t*>(quality_calloc(context->pair_count, sizeof(int32_t)));
    context->features = static_cast<int32_t*>(quality_calloc(feature_count, sizeof(int32_t)));
    context->shifts = static_cast<int32_t*>(quality_calloc(feature_count, sizeof(int32_t)));
    if (context->decision_values == nullptr || context->features == nullptr || context->shifts == nullptr) {
        svm_context_free(context);
        return nullptr;
    }
    return context;
}

void svm_context_free(svm_context* context) {
    if (context == nullptr) return;
    algo_free(context->decision_values);
    algo_free(context->features);
    algo_free(context->shifts);
    algo_free(context);
}

// Sums in uint32, so overflow wraps modulo 2³² instead of being undefined.
int32_t svm_dot(const int32_t* weights, const int32_t* values, int32_t n) {
    uint32_t sum = 0;
    for (int32_t i = 0; i < n; ++i) sum += static_cast<uint32_t>(weights[i]) * static_cast<uint32_t>(values[i]);
    return static_cast<int32_t>(sum);
}

// The function returns 0 without writing decision values when there are fewer than 2 classes or
// more features or classes than the local arrays hold. The weight row of pair p starts at p ·
// features, with pairs ordered (0,1) = 0, ..., (0,5) = 4, (1,2) = 5, ..., (4,5) = 14.
int32_t svm_classify(svm_context* context) {
    const int32_t features = static_cast<int32_t>(context->feature_count);
    const int32_t classes = static_cast<int32_t>(context->class_count);
    if (classes < 2) return 0;
    int32_t values[QUALITY_FEATURES];
    if (features > QUALITY_FEATURES) return 0;
    for (int32_t k = 0; k < features; ++k) values[k] = shifted(context->features[k], context->shifts[k]);
    int32_t votes[QUALITY_CLASSES] = {};
    if (classes > QUALITY_CLASSES) return 0;
    int32_t pair = 0;
    for (int32_t i = 0; i < classes; ++i) {
        for (int32_t j = i + 1; j < classes; ++j, ++pair) {
            const uint32_t dot = static_cast<uint32_t>(svm_dot(context->weights + pair * features, values, features));
            const int32_t d = static_cast<int32_t>(dot - static_cast<uint32_t>(context->biases[pair]));
            context->decision_values[pair] = d;
            // A decision value of exactly 0 gives the vote to j.
            ++votes[d > 0 ? i : j];
        }
    }
    int32_t winner = 0;
    // Only a strictly larger count replaces the winner, so the lowest class wins ties.
    for (int32_t c = 1; c < classes; ++c)
        if (votes[c] > votes[winner]) winner = c;
    return winner;
}

int32_t refine_quality_class(int32_t quality_class, const svm_context* context) {
    if (context->class_count != QUALITY_CLASSES || context->feature_count != QUALITY_FEATURES || quality_class < 0)
        return quality_class;
    const int32_t* f = context->features;
    int32_t values[MIX + 1];
    for (int32_t k = 0; k < QUALITY_FEATURES; ++k) values[k] = f[k];
    // QA rescales f0 to the blocks that are not bright: for f0 = 120 and f2 = 25 it is 160.
    values[QA] = f[2] < PERCENT ? f[0] * PERCENT / (PERCENT - f[2]) : f[0];
    // For example, f3 = 12800, f7 = 128, f0 = 200, f1 = f2 = 10 gives 100 · 128 · 200 / 65536 =
    // 39, then 39 · 100 / 80 = 48. MIX is 0 once the shares reach 100.
    values[MIX] = f[1] + f[2] < PERCENT ? ((f[3] / 128) * (256 - f[7]) * f[0] / 65536) * PERCENT / (PERCENT - f[1] - f[2]) : 0;
    int32_t refined = quality_class;
    for (const refine_rule& rule : kRefineRules)
        if (rule.from == quality_class && fires(rule, values)) refined = rule.becomes;
    return refined;
}
