/*
 * Measures the fingerprint algorithm's accuracy by driving its enrol, extract and verify calls
 * over sets of fingers, then turning the scores into figures. Fingers come from the synthetic
 * generator, with one seeded master per finger and touches numbered apart for enrolment, probes
 * and adaptive updates. They can also come from a folder, which is listed into fingers and touches
 * and split into enrolment and probe images. Evaluate resets and initialises the library for the
 * sensor, enrols every finger, extracts each probe once, verifies genuine and impostor probes one
 * template per call, then replays adaptive touches against a template that each update replaces.
 * Summarise turns the collected Results into binomial intervals, score distributions, a DET curve
 * and its equal error rate, and Report prints them.
 */
#include "bench/accuracy/accuracy_eval.h"

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <sstream>
#include <sys/stat.h>

#include "algorithm/algo_adapter.h"
#include "algorithm/algo_params.h"
#include "algorithm/n5api_state.h"
#include "sim/fingers/synthetic_finger.h"
#include "tools/cli/counted.h"

namespace accuracy {
namespace {

// Every image handed to the algorithm is taken as this size; FolderFingers refuses files of any
// other size and spells the size out as 70 x 57 in its message, so both must change together.
constexpr uint32_t kWidth = 70;
constexpr uint32_t kHeight = 57;
// Capacity of the buffer a probe's sealed feature is extracted into; the interface writes the
// actual length back.
constexpr uint32_t kFeatureCapacity = 40960 + 5;
// Capacity of the buffer verification may write an updated sealed template into.
constexpr uint32_t kTemplateCapacity = 0x3C000;
// First touch numbers of a synthetic finger's probes and adaptive touches; enrolment uses 0 ..
// enrol_offers - 1, so the three sets are distinct touches while enrol_offers and probes each stay
// below 1000.
constexpr uint32_t kProbeTouch = 1000;
constexpr uint32_t kAdaptiveTouch = 2000;

// ---- Fingers from a folder -------------------------------------------------------

bool IsImageName(const std::string& name, std::string* stem) {
    // Only these four exact suffixes count, and the name must be longer than its suffix, so a bare
    // ".png" is not an image.
    for (const char* ext : {".pgm", ".png", ".PGM", ".PNG"}) {
        const size_t n = std::strlen(ext);
        if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) {
            *stem = name.substr(0, name.size() - n);
            return true;
        }
    }
    return false;
}

bool ParseTouch(const std::string& text, uint32_t* touch) {
    // At most 9 digits keeps the value below 10^9, inside uint32_t; leading zeros are allowed, so
    // "017" and "17" are both touch 17.
    if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
    *touch = static_cast<uint32_t>(std::stoul(text));
    return true;
}

bool IsDirectory(const std::string& path) {
    struct stat s;
    return stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    // A folder that cannot be opened yields no entries; names starting with a dot, "." and ".."
    // included, are left out.
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    // Sorted so the listing, and which of two files with the same finger and touch is kept, do not
    // depend on the directory's own order.
    std::sort(names.begin(), names.end());
    return names;
}

using Touches = std::map<uint32_t, std::string>;  // touch → path

// yv-fingers names a finger's impressions FINGER-touch-TOUCH.png: the
// finger is what comes before "-touch".
std::string FingerName(const std::string& before_touch) {
    // "thumb-touch" gives "thumb"; a name ending in neither word, or consisting of the word alone,
    // is kept whole.
    for (const char* word : {"-touch", "_touch"}) {
        const size_t n = std::strlen(word);
        if (before_touch.size() > n && before_touch.compare(before_touch.size() - n, n, word) == 0)
            return before_touch.substr(0, before_touch.size() - n);
    }
    return before_touch;
}

// What a folder holds: its impressions by finger and touch, every image
// file in it or in a folder of a finger (an impression or not), and the
// files taken as no impression, by their names below the folder.
struct Listing {
    std::map<std::string, Touches> fingers;
    std::vector<std::string> images;
    std::vector<std::string> skipped;
};

// FINGER/...TOUCH.png: the touch is the digits at the end of the name.
bool TouchInFingerFolder(const std::string& stem, uint32_t* touch) {
    // Walks back over the trailing digits: stem "scan12" gives touch 12, "12" gives 12, and "scan"
    // leaves an empty text that ParseTouch rejects.
    size_t digits = stem.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(stem[digits - 1]))) --digits;
    return ParseTouch(stem.substr(digits), touch);
}

// FINGER_TOUCH.png or FINGER-TOUCH.png.
bool FingerAndTouch(const std::string& stem, std::string* finger, uint32_t* touch) {
    // Splits at the last '_' or '-': "thumb-touch-3" gives touch 3 and, through FingerName, finger
    // "thumb"; "a_b-3" gives finger "a_b". A separator at position 0 would leave no finger name,
    // so it is refused.
    const size_t cut = stem.find_last_of("_-");
    if (cut == std::string::npos || cut == 0 || !ParseTouch(stem.substr(cut + 1), touch)) return false;
    *finger = FingerName(stem.substr(0, cut));
    return true;
}

Listing List(const std::string& folder) {
    Listing listing;
    // One entry: `name` below the folder, of finger `in_finger` when it lies
    // in a finger's folder.
    const auto take = [&listing, &folder](const std::string& name, const std::string& in_finger,
                                          const std::string& base) {
        // path is what gets read; name, relative to the folder, is what the skipped list and
        // NamesTaken show.
        const std::string path = folder + "/" + name;
        std::string stem, finger = in_finger;
        uint32_t touch = 0;
        const bool image = IsImageName(base, &stem);
        if (image) listing.images.push_back(path);
        const bool impression = image && (in_finger.empty() ? FingerAndTouch(stem, &finger, &touch)
                                                            : TouchInFingerFolder(stem, &touch));
        // A later file with the same finger and touch replaces the earlier one, which then appears
        // in neither fingers nor skipped: "a_07.png" sorts before "a_7.png", so "a_7.png" is kept,
        // and a .png replaces a .pgm of the same stem.
        if (impression) listing.fingers[finger][touch] = path;
        else listing.skipped.push_back(name);
    };
    for (const std::string& name : Entries(folder)) {
        // Only one level of folders is read: anything inside a finger's folder, a folder included,
        // goes to take as a file and is skipped unless its name ends like an image.
        if (!IsDirectory(folder + "/" + name)) {
            take(name, "", name);
            continue;
        }
        for (const std::string& inner : Entries(folder + "/" + name)) take(name + "/" + inner, name, inner);
    }
    // Sorted again by full name because a finger folder's entries were appended at the folder's
    // own place, so "a/x" would otherwise precede "a-1.png".
    std::sort(listing.skipped.begin(), listing.skipped.end());
    return listing;
}

// The names a folder's impressions have, and what of the folder was not
// taken: for a folder with too few fingers.
std::string NamesTaken(const Listing& listing) {
    // At most five skipped names are spelled out; the rest are only counted.
    constexpr size_t kSkippedNamed = 5;
    std::string text =
        "impressions are named FINGER_TOUCH or FINGER-TOUCH (.pgm or .png; yv-fingers' FINGER-touch-TOUCH.png "
        "too) or FINGER/TOUCH, TOUCH a decimal number such as 0, 7 or 017";
    const std::vector<std::string>& skipped = listing.skipped;
    // With nothing skipped and no finger found, the folder held nothing that take was given.
    if (skipped.empty()) return text + (listing.fingers.empty() ? "; the folder holds no files" : "");
    text += "; skipped " + cli::Counted(skipped.size(), "file", "files") + " named otherwise: ";
    for (size_t i = 0; i < std::min(skipped.size(), kSkippedNamed); ++i) text += (i > 0 ? ", " : "") + skipped[i];
    if (skipped.size() > kSkippedNamed) text += " and " + std::to_string(skipped.size() - kSkippedNamed) + " more";
    return text;
}

// ---- The interface ------------------------------------------------------------------

std::vector<uint8_t> ExtractProbe(const sim::GrayImage& image) {
    // size goes in as the buffer's capacity and comes back as the sealed feature's length; on a
    // non-zero return the empty vector is the failure that Evaluate counts in probe_failures and
    // then skips.
    std::vector<uint8_t> sealed(kFeatureCapacity);
    uint32_t size = kFeatureCapacity;
    int cookie = 0;
    if (algo_extract_feature(image.pixels.data(), kWidth, kHeight, sealed.data(), &size, &cookie) != 0) return {};
    sealed.resize(size);
    return sealed;
}

Enrolment Enrol(const Finger& finger, const Settings& settings) {
    Enrolment e;
    enroll_context* context = algo_enroll_init();
    // A context that cannot be created leaves the finger not enrolled, with nothing offered.
    if (context == nullptr) return e;
    // Both keys are set before the first image, so every step counts touches and redundant images
    // with these settings.
    algo_set_enroll_context(context, KEY_TOUCHES, settings.touches);
    algo_set_enroll_context(context, KEY_REDUNDANT_ACCEPT, settings.redundant_accept);
    int32_t result = 0;
    for (const sim::GrayImage& image : finger.enrol) {
        int32_t progress = 0;
        result = algo_enroll(image.pixels.data(), kWidth, kHeight, context, &progress);
        ++e.offered;
        // Only these two answers count as refusals; every image handed over counts as offered
        // whatever the answer.
        if (result == ALGO_ERR_FEW_KEYPOINTS || result == ALGO_ERR_REDUNDANT_REFUSED) ++e.refused;
        // Stops at the completing step, so later images are neither offered nor counted; when the
        // images run out first, result holds the last step's answer and the finger fails to enrol.
        if (result == ENROLL_STEP_COMPLETE) break;
    }
    if (result == ENROLL_STEP_COMPLETE) {
        uint32_t size = 0;
        // The template is copied out before algo_enroll_uninit releases the context the pointer
        // was read from.
        const uint8_t* sealed = algo_get_enroll_template(context, &size);
        if (sealed != nullptr) {
            e.sealed.assign(sealed, sealed + size);
            e.enrolled = true;
        }
    }
    algo_enroll_uninit(context);
    return e;
}

// One verification of one sealed probe against one sealed template; the
// updated template, when there is one, replaces *updated.
verify_request VerifyOnce(const std::vector<uint8_t>& sealed_template, const std::vector<uint8_t>& probe,
                          std::vector<uint8_t>* updated, int32_t* result) {
    // Each call initialises verification with this single template and uninitialises it
    // afterwards, so one template is compared per verification.
    const uint8_t* templates[1] = {sealed_template.data()};
    const uint32_t sizes[1] = {static_cast<uint32_t>(sealed_template.size())};
    const verify_init_request init{templates, sizes, 1};
    algo_verify_init(&init);
    std::vector<uint8_t> output(kTemplateCapacity);
    verify_request request{probe.data(), static_cast<uint32_t>(probe.size()), output.data(), 0, 0, -1, 0, 0};
    *result = algo_verify(&request);
    algo_verify_uninit();
    // An update is copied only when the call returned 0, a slot matched and the interface flagged
    // an update; output_size gives its length within the buffer.
    if (updated != nullptr && *result == 0 && request.matched_slot >= 0 && request.updated != 0)
        updated->assign(output.begin(), output.begin() + request.output_size);
    // The whole request is returned so callers can read best_score.
    return request;
}

// Three numbers in [0, 1) from a seed (splitmix64), for the variations.
void Uniforms(uint64_t seed, double u[3]) {
    uint64_t z = seed;
    for (int i = 0; i < 3; ++i) {
        z += 0x9E3779B97F4A7C15ull;
        uint64_t x = z;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        x ^= x >> 31;
        // The top 53 bits divided by 2^53 give a double in [0, 1).
        u[i] = static_cast<double>(x >> 11) / static_cast<double>(uint64_t{1} << 53);
    }
}

}  // namespace

std::vector<Finger> SyntheticFingers(const SyntheticSet& set) {
    std::vector<Finger> fingers;
    // Seeds first_seed .. first_seed + fingers - 1, one finger each.
    for (uint64_t seed = set.first_seed; seed < set.first_seed + set.fingers; ++seed) {
        double u[3];
        Uniforms(seed, u);
        sim::fingers::FingerPattern pattern =
            sim::fingers::DrawFingerPattern(seed, sim::fingers::kMasterWidth, sim::fingers::kMasterHeight);
        // With period_max 0 the generator's period stands; otherwise u[0] = 0.25 over a range 8 ..
        // 12 gives period 9.
        if (set.period_max > 0) pattern.period = set.period_min + (set.period_max - set.period_min) * u[0];
        const sim::fingers::MasterFinger master = sim::fingers::MakeMasterFinger(seed, pattern);
        // dx and dy lie in [-spread, spread) and are drawn once per finger, so every touch of the
        // finger shifts by the same offset.
        const double dx = (2 * u[1] - 1) * set.placement_spread;
        const double dy = (2 * u[2] - 1) * set.placement_spread;
        auto touch = [&](uint32_t t) {
            sim::fingers::ImpressionParams params = sim::fingers::DrawImpressionParams(master, t);
            params.offset_x += dx;
            params.offset_y += dy;
            return sim::fingers::RenderImpression(master, params);
        };
        Finger f;
        f.name = "synthetic-" + std::to_string(seed);
        for (uint32_t t = 0; t < set.enrol_offers; ++t) f.enrol.push_back(touch(t));
        for (uint32_t t = 0; t < set.probes; ++t) f.probes.push_back(touch(kProbeTouch + t));
        for (uint32_t t = 0; t < set.adaptive; ++t) f.adaptive.push_back(touch(kAdaptiveTouch + t));
        fingers.push_back(std::move(f));
    }
    return fingers;
}

bool FolderFingers(const std::string& folder, uint32_t enrol_offers, uint32_t probes, uint32_t touches,
                   std::vector<Finger>* fingers, std::string* error) {
    struct stat s;
    // A path that cannot be examined reports the system's reason through errno.
    if (stat(folder.c_str(), &s) != 0) {
        *error = "--folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(s.st_mode)) {
        *error = "--folder " + folder + ": not a folder";
        return false;
    }
    const Listing listing = List(folder);
    const std::map<std::string, Touches>& found = listing.fingers;
    // Impostor comparisons need a template and a probe of different fingers, hence two fingers at
    // least.
    if (found.size() < 2) {
        *error = folder + ": " +
                 (found.empty() ? "no file is named as an impression of a finger, and at least 2 fingers are needed"
                                : "impressions of 1 finger ('" + found.begin()->first + "'); at least 2 are needed") +
                 ": " + NamesTaken(listing) + " (yv-accuracy --help)";
        return false;
    }
    // Enough images to complete an enrolment and leave a probe: the first
    // enrol_offers images enrol when there are more, otherwise all but the
    // last `probes`.
    const uint64_t needed = std::min<uint64_t>(uint64_t{touches} + probes, uint64_t{enrol_offers} + 1);
    size_t short_fingers = 0;
    std::string first_short;
    // Fingers are checked in name order; only the first short one is named, the others just
    // counted.
    for (const auto& [name, images] : found)
        if (images.size() < needed && short_fingers++ == 0)
            first_short = "finger '" + name + "' has " + cli::Counted(images.size(), "image", "images");
    // The message explains whichever bound set needed: touches plus probes, or one probe after
    // enrol_offers.
    if (short_fingers != 0) {
        const size_t more = short_fingers - 1;
        *error = folder + ": " + first_short +
                 (more > 0 ? ", and " + cli::Counted(more, "more finger has", "more fingers have") + " too few" : "") +
                 "; each finger needs at least " + std::to_string(needed) + ": " + std::to_string(touches) +
                 " to complete an enrolment (--touches) and " +
                 (needed == uint64_t{touches} + probes ? cli::Counted(probes, "probe", "probes") + " (--probes)"
                                                        : "1 probe after the first " +
                                                              std::to_string(enrol_offers) + " (--enrol-offers)");
        return false;
    }
    for (const auto& [name, touches] : found) {
        Finger f;
        f.name = name;
        // With enrol_offers 32 and probes 8, a finger of 40 images gives 32 to enrol and 8 probes;
        // one of 24 images gives 16 and 8.
        const size_t enrol = touches.size() > enrol_offers ? enrol_offers
                                                          : touches.size() > probes ? touches.size() - probes : 0;
        size_t i = 0;
        // Touches come in ascending number, so enrolment takes the lowest ones; a read or size
        // failure returns at once, leaving the fingers already pushed in *fingers.
        for (const auto& [touch, path] : touches) {
            sim::GrayImage image;
            if (!sim::ReadGrayImage(path, &image, error)) return false;
            if (image.width != kWidth || image.height != kHeight) {
                *error = path + ": " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                         " pixels; the sensor's images are 70 x 57";
                return false;
            }
            (i++ < enrol ? f.enrol : f.probes).push_back(std::move(image));
            f.sources.push_back(path);
        }
        fingers->push_back(std::move(f));
    }
    return true;
}

// Every image file the listing saw, whether or not its name made it an impression.
std::vector<std::string> FolderImages(const std::string& folder) { return List(folder).images; }

Results Evaluate(const std::vector<Finger>& fingers, const Settings& settings) {
    Results r;
    // The library is reset and initialised for the sensor before any call, and the threshold is
    // read only after initialisation has filled algo_params.
    n5api_library_reset();
    uint8_t decision[DECISION_DATA_SIZE] = {};
    algo_initialization_by_sensor(decision, sizeof decision, settings.sensor_type);
    r.threshold = algo_params[PARAM_MATCH_THRESHOLD];

    for (const Finger& f : fingers) r.enrolments.push_back(Enrol(f, settings));

    // Each probe is extracted once and reused against every template; an empty entry marks a
    // failed extraction.
    std::vector<std::vector<std::vector<uint8_t>>> probes(fingers.size());
    for (size_t i = 0; i < fingers.size(); ++i)
        for (const sim::GrayImage& image : fingers[i].probes) {
            probes[i].push_back(ExtractProbe(image));
            if (probes[i].back().empty()) ++r.probe_failures;
        }

    for (uint32_t t = 0; t < fingers.size(); ++t) {
        // A finger that failed to enrol has no template, so it adds no comparisons as a template;
        // its probes still serve against other templates.
        if (!r.enrolments[t].enrolled) continue;
        for (uint32_t p = 0; p < fingers.size(); ++p) {
            const bool genuine = p == t;
            // Genuine: every probe of the finger; impostor: only the first impostor_probes of each
            // other finger, e.g. 100 fingers with 1 impostor probe give 99 impostor comparisons
            // per template.
            const size_t count = genuine ? probes[p].size() : std::min<size_t>(settings.impostor_probes, probes[p].size());
            for (uint32_t k = 0; k < count; ++k) {
                if (probes[p][k].empty()) continue;
                int32_t result = 0;
                // matched records the interface's answer, while Summarise judges each comparison
                // by its score against the threshold.
                const verify_request v = VerifyOnce(r.enrolments[t].sealed, probes[p][k], nullptr, &result);
                (genuine ? r.genuine : r.impostor).push_back({t, p, k, v.best_score, result == VERIFY_MATCHED});
            }
        }
    }

    // The run of adaptive updates: each finger's template as the device keeps
    // it, replaced by every update.
    for (uint32_t t = 0; t < fingers.size(); ++t) {
        if (!r.enrolments[t].enrolled || fingers[t].adaptive.empty()) continue;
        AdaptiveRun run{t, static_cast<uint32_t>(r.enrolments[t].sealed.size()), 0, 0, 0, 0};
        // current starts as the enrolled template and is replaced by each update, so later touches
        // are verified against the template as it has grown.
        std::vector<uint8_t> current = r.enrolments[t].sealed;
        for (const sim::GrayImage& image : fingers[t].adaptive) {
            const std::vector<uint8_t> probe = ExtractProbe(image);
            // A touch whose feature cannot be extracted is skipped and not counted in attempts.
            if (probe.empty()) continue;
            std::vector<uint8_t> updated;
            int32_t result = 0;
            VerifyOnce(current, probe, &updated, &result);
            ++run.attempts;
            if (result == VERIFY_MATCHED) ++run.matches;
            if (!updated.empty()) {
                ++run.updates;
                current = std::move(updated);
            }
        }
        run.size_after = static_cast<uint32_t>(current.size());
        r.adaptive.push_back(run);
    }
    // Uninitialised with the same decision buffer, then reset as at the start.
    algo_uninitialization(decision, sizeof decision);
    n5api_library_reset();
    return r;
}

// ---- Figures -----------------------------------------------------------------------

namespace {

// log of the binomial probability of k errors in n trials at rate p.
double LogBinomial(uint64_t n, uint64_t k, double p) {
    // lgamma keeps the binomial coefficient in logarithms so large n does not overflow; log1p
    // keeps log(1 - p) accurate for small p.
    return std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) + k * std::log(p) +
           (n - k) * std::log1p(-p);
}

// P(X <= k) for X ~ Binomial(n, p).
double BinomialCdf(uint64_t n, uint64_t k, double p) {
    // At p = 0 no error occurs, so P(X <= k) is 1; at p = 1 every trial errs, so it is 1 only when
    // k reaches n.
    if (p <= 0) return 1;
    if (p >= 1) return k >= n ? 1 : 0;
    double sum = 0;
    // Sums k + 1 terms, so each evaluation costs time in proportion to k.
    for (uint64_t i = 0; i <= k; ++i) sum += std::exp(LogBinomial(n, i, p));
    // Clamped because rounding in the summed terms can push the total just above 1.
    return std::min(sum, 1.0);
}

// The p in [0, 1] where a decreasing function of p crosses the target.
template <typename F>
double Solve(F decreasing, double target) {
    double lo = 0, hi = 1;
    // Each step halves [lo, hi], and 100 halvings narrow it far below double precision; a value
    // above target means the crossing lies at larger p.
    for (int i = 0; i < 100; ++i) {
        const double mid = (lo + hi) / 2;
        if (decreasing(mid) > target) lo = mid;
        else hi = mid;
    }
    return (lo + hi) / 2;
}

int32_t Percentile(const std::vector<int32_t>& sorted, double q) {
    if (sorted.empty()) return 0;
    // Rounded index q·(n - 1): n = 10 and q = 0.5 give floor(4.5 + 0.5) = index 5; n = 101 and q =
    // 0.01 give index 1.
    const size_t i = static_cast<size_t>(std::floor(q * (sorted.size() - 1) + 0.5));
    return sorted[std::min(i, sorted.size() - 1)];
}

std::string Percent(double v) {
    char text[32];
    // v is a fraction: 0.0125 prints as "1.250%".
    std::snprintf(text, sizeof text, "%.3f%%", 100 * v);
    return text;
}

std::string RateText(const Rate& r) {
    std::ostringstream s;
    s << Percent(r.rate) << " (" << r.errors << " of " << r.trials << "; 95% interval " << Percent(r.low) << " to "
      << Percent(r.high) << ")";
    return s.str();
}

std::string DistributionText(const Distribution& d) {
    std::ostringstream s;
    // The mean is rounded to the nearest integer; the percentiles are scores themselves.
    s << cli::Counted(d.count, "score", "scores") << ": min " << d.min << ", 1% " << d.p01 << ", 5% " << d.p05 << ", median " << d.p50 << ", 95% "
      << d.p95 << ", 99% " << d.p99 << ", 99.9% " << d.p999 << ", max " << d.max << ", mean " << std::lround(d.mean);
    return s.str();
}

}  // namespace

Rate ClopperPearson(uint64_t errors, uint64_t trials, double confidence) {
    Rate r;
    r.errors = errors;
    r.trials = trials;
    // No trials: every rate and bound stays 0.
    if (trials == 0) return r;
    const double alpha = 1 - confidence;
    r.rate = static_cast<double>(errors) / trials;
    // Lower: P(X >= k; p) = alpha / 2; upper: P(X <= k; p) = alpha / 2.
    r.low = errors == 0 ? 0 : Solve([&](double p) { return BinomialCdf(trials, errors - 1, p); }, 1 - alpha / 2);
    // With every trial an error the upper bound is 1.
    r.high = errors == trials ? 1 : Solve([&](double p) { return BinomialCdf(trials, errors, p); }, alpha / 2);
    return r;
}

// Taken by value so sorting leaves the caller's scores in their order; an empty list gives all
// zeros.
Distribution Describe(std::vector<int32_t> scores) {
    Distribution d;
    if (scores.empty()) return d;
    std::sort(scores.begin(), scores.end());
    d.count = scores.size();
    d.min = scores.front();
    d.max = scores.back();
    double sum = 0;
    for (int32_t s : scores) sum += s;
    d.mean = sum / scores.size();
    d.p01 = Percentile(scores, 0.01);
    d.p05 = Percentile(scores, 0.05);
    d.p50 = Percentile(scores, 0.5);
    d.p95 = Percentile(scores, 0.95);
    d.p99 = Percentile(scores, 0.99);
    d.p999 = Percentile(scores, 0.999);
    return d;
}

std::vector<DetPoint> DetCurve(const std::vector<int32_t>& genuine, const std::vector<int32_t>& impostor) {
    std::vector<int32_t> g = genuine, i = impostor;
    std::sort(g.begin(), g.end());
    std::sort(i.begin(), i.end());
    std::vector<int32_t> thresholds;
    // Candidate thresholds are each genuine score, the lowest threshold that still accepts it, and
    // each impostor score + 1, the lowest that rejects it, plus 0: genuine {50, 80} and impostor
    // {10, 60} give 0, 11, 50, 61, 80.
    for (int32_t s : g) thresholds.push_back(s);
    for (int32_t s : i) thresholds.push_back(s + 1);
    thresholds.push_back(0);
    std::sort(thresholds.begin(), thresholds.end());
    thresholds.erase(std::unique(thresholds.begin(), thresholds.end()), thresholds.end());
    std::vector<DetPoint> curve;
    for (int32_t t : thresholds) {
        // lower_bound counts genuine scores below t, the rejected ones; at t = 61 in the example
        // FRR is 1/2 and FAR 0/2.
        const double frr = g.empty() ? 0 : static_cast<double>(std::lower_bound(g.begin(), g.end(), t) - g.begin()) / g.size();
        const double far = i.empty() ? 0 : static_cast<double>(i.end() - std::lower_bound(i.begin(), i.end(), t)) / i.size();
        curve.push_back({t, far, frr});
    }
    return curve;
}

EqualErrorRate Eer(const std::vector<DetPoint>& curve) {
    EqualErrorRate e;
    if (curve.empty()) return e;
    // Thresholds rise: FAR falls, FRR rises. Where both are 0 the scores
    // separate; otherwise take the first threshold where FRR reaches FAR.
    bool separated = false;
    // Keeps the first and last threshold where both rates are 0, with rate left at 0.
    for (const DetPoint& p : curve) {
        if (p.far == 0 && p.frr == 0) {
            if (!separated) e.threshold_low = p.threshold;
            separated = true;
            e.threshold_high = p.threshold;
        }
    }
    if (separated) return e;
    for (size_t k = 0; k < curve.size(); ++k) {
        // Skips thresholds where FRR is still below FAR.
        if (curve[k].frr < curve[k].far) continue;
        // FRR already reaches FAR at the lowest threshold: the mean of the two is taken there.
        if (k == 0) {
            e.rate = (curve[0].far + curve[0].frr) / 2;
            e.threshold_low = e.threshold_high = curve[0].threshold;
        } else {
            const DetPoint& a = curve[k - 1];
            const DetPoint& b = curve[k];
            // The crossing of the two straight lines between a and b.
            const double da = a.far - a.frr;
            const double db = b.far - b.frr;
            // a: FAR 0.3, FRR 0.1 and b: FAR 0.1, FRR 0.2 give da 0.2, db -0.1, s = 2/3 and rate
            // 0.3 - 2/3 · 0.2 ≈ 0.167, where FRR also reaches 0.1 + 2/3 · 0.1.
            const double s = da / (da - db);
            e.rate = a.far + s * (b.far - a.far);
            e.threshold_low = a.threshold;
            e.threshold_high = b.threshold;
        }
        return e;
    }
    // FRR never reaches FAR: the last threshold's FRR is taken.
    e.rate = curve.back().frr;
    e.threshold_low = e.threshold_high = curve.back().threshold;
    return e;
}

std::vector<int32_t> Scores(const std::vector<Comparison>& comparisons) {
    std::vector<int32_t> s;
    for (const Comparison& c : comparisons) s.push_back(c.score);
    return s;
}

Summary Summarise(const Results& results) {
    Summary s;
    uint64_t failed = 0;
    for (const Enrolment& e : results.enrolments)
        if (!e.enrolled) ++failed;
    // Counted over every finger, enrolled or not.
    s.fte = ClopperPearson(failed, results.enrolments.size());
    uint64_t rejects = 0, accepts = 0;
    // Same rule as the DET curve: a score below the threshold is a reject, one at or above it an
    // accept.
    for (const Comparison& c : results.genuine)
        if (c.score < results.threshold) ++rejects;
    for (const Comparison& c : results.impostor)
        if (c.score >= results.threshold) ++accepts;
    s.frr = ClopperPearson(rejects, results.genuine.size());
    s.far = ClopperPearson(accepts, results.impostor.size());
    const std::vector<int32_t> genuine = Scores(results.genuine);
    const std::vector<int32_t> impostor = Scores(results.impostor);
    s.genuine = Describe(genuine);
    s.impostor = Describe(impostor);
    s.det = DetCurve(genuine, impostor);
    s.eer = Eer(s.det);
    return s;
}

std::string Report(const Results& results, const Summary& s) {
    std::ostringstream out;
    uint64_t offered = 0, refused = 0;
    for (const Enrolment& e : results.enrolments) {
        offered += e.offered;
        refused += e.refused;
    }
    out << "fingers: " << results.enrolments.size() << "; match threshold " << results.threshold << "\n";
    out << "failure to enrol: " << RateText(s.fte) << "\n";
    out << "enrolment: " << cli::Counted(offered, "impression", "impressions") << " offered, " << refused
        << " refused (few keypoints or redundant)\n";
    out << "probes whose feature could not be extracted: " << results.probe_failures << "\n";
    out << "genuine: " << DistributionText(s.genuine) << "\n";
    out << "impostor: " << DistributionText(s.impostor) << "\n";
    out << "FRR at " << results.threshold << ": " << RateText(s.frr) << "\n";
    out << "FAR at " << results.threshold << ": " << RateText(s.far) << "\n";
    // A zero rate with a curve is read as separated scores, where Eer returned the range of
    // thresholds.
    if (s.eer.rate == 0 && !s.det.empty())
        out << "EER: 0 (the scores separate: every threshold from " << s.eer.threshold_low << " to " << s.eer.threshold_high
            << ")\n";
    else
        out << "EER: " << Percent(s.eer.rate) << " (between thresholds " << s.eer.threshold_low << " and "
            << s.eer.threshold_high << ")\n";
    out << "(comparisons of one finger are not independent: the intervals assume they are)\n";
    if (!results.adaptive.empty()) {
        uint64_t before = 0, after = 0, updates = 0, matches = 0, attempts = 0;
        uint32_t largest = 0;
        for (const AdaptiveRun& a : results.adaptive) {
            before += a.size_before;
            after += a.size_after;
            updates += a.updates;
            matches += a.matches;
            attempts += a.attempts;
            largest = std::max(largest, a.size_after);
        }
        const size_t n = results.adaptive.size();
        // Integer means of the sizes; n is at least 1 since the list is not empty.
        out << "adaptive run: " << cli::Counted(n, "template", "templates") << ", "
            << cli::Counted(attempts, "genuine verification", "genuine verifications") << ", " << matches
            << " matched, " << cli::Counted(updates, "update", "updates") << "; sealed template size mean " << before / n << " -> " << after / n
            << " bytes, largest after " << largest << " bytes\n";
    }
    return out.str();
}

}  // namespace accuracy
