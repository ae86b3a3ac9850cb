// Accuracy of the fingerprint algorithm, measured through its interface the
// way the device uses it: each finger is enrolled with the device's settings
// (16 counted touches, redundant images counted), then genuine impressions
// are verified against their own finger's template and impostor impressions
// against every other finger's, one template per verification. The scores
// give the failure-to-enrol rate, the false reject and false accept rates at
// the fixed match threshold with exact binomial bounds, the equal error
// rate, the DET curve, and, after a run of adaptive updates, the sizes the
// templates grow to.
//
// Fingers come from the synthetic generator or from a folder of 70 × 57
// impressions named by finger and touch.
#ifndef YV_BENCH_ACCURACY_ACCURACY_EVAL_H
#define YV_BENCH_ACCURACY_ACCURACY_EVAL_H

#include <cstdint>
#include <string>
#include <vector>

#include "sim/image_file.h"

namespace accuracy {

// The impressions of one finger: those offered to enrolment, in order, and
// those verified against its template.
struct Finger {
    std::string name;
    std::vector<std::string> sources;      // the files its images were read from (none when synthetic)
    std::vector<sim::GrayImage> enrol;
    std::vector<sim::GrayImage> probes;
    std::vector<sim::GrayImage> adaptive;  // further touches for the run of updates
};

struct SyntheticSet {
    uint64_t first_seed = 1;
    uint32_t fingers = 100;
    uint32_t enrol_offers = 32;       // touches 0 .. offers - 1, until the enrolment completes
    uint32_t probes = 8;              // touches 1000 ..
    uint32_t adaptive = 0;            // touches 2000 ..
    // Fingers more varied than the generator draws them, through its public
    // parameters: a finger's mean ridge period drawn from this range (0: the
    // generator's own), and every touch of a finger moved by an offset of up
    // to this many pixels drawn for the finger (the generator centres touches
    // on the core).
    double period_min = 0;
    double period_max = 0;
    double placement_spread = 0;
};
std::vector<Finger> SyntheticFingers(const SyntheticSet& set);

// Reads every <finger>_<touch>.pgm|png or <finger>-<touch>.pgm|png in the
// folder (yv-fingers' <finger>-touch-<touch>.png is finger <finger>), and
// every <finger>/<touch>.pgm|png below it (touch a decimal number, images
// 70 × 57).
// Each finger's touches in order: the first enrol_offers are offered to
// enrolment, the rest verified; fingers with no more images than that are
// enrolled from all but their last `probes` images. A folder whose fingers
// could not complete an enrolment of `touches` touches and leave a probe
// (fewer than touches + probes images, and no more than enrol_offers), or
// that holds fewer than two fingers, is refused with the reason.
bool FolderFingers(const std::string& folder, uint32_t enrol_offers, uint32_t probes, uint32_t touches,
                   std::vector<Finger>* fingers, std::string* error);

// Every image file (.pgm or .png) in the folder and in the folders of its
// fingers, whether its name makes it an impression or not.
std::vector<std::string> FolderImages(const std::string& folder);

struct Settings {
    uint32_t sensor_type = 7;
    uint32_t touches = 16;            // key 1215, as the device sets it
    uint32_t redundant_accept = 1;    // key 1229
    uint32_t impostor_probes = 1;     // probes of each other finger tried against a template
};

struct Enrolment {
    bool enrolled = false;
    uint32_t offered = 0;             // impressions handed to the enrolment step
    uint32_t refused = 0;             // answered -1 (few keypoints) or -8 (redundant, refused)
    std::vector<uint8_t> sealed;      // the sealed template
};

struct Comparison {
    uint32_t template_finger;
    uint32_t probe_finger;
    uint32_t probe;
    int32_t score;
    bool matched;                     // the interface reported a match
};

struct AdaptiveRun {
    uint32_t finger;
    uint32_t size_before;             // sealed template bytes
    uint32_t size_after;
    uint32_t updates;
    uint32_t matches;
    uint32_t attempts;
};

struct Results {
    int32_t threshold = 0;            // the sensor type's match threshold
    std::vector<Enrolment> enrolments;
    uint32_t probe_failures = 0;      // probes whose feature could not be extracted
    std::vector<Comparison> genuine;
    std::vector<Comparison> impostor;
    std::vector<AdaptiveRun> adaptive;
};

// Runs everything through the n5api_ interface (the library is initialised
// and uninitialised here).
Results Evaluate(const std::vector<Finger>& fingers, const Settings& settings);

// ---- Figures -------------------------------------------------------------------

// An error rate with its two-sided 95% Clopper-Pearson interval.
struct Rate {
    uint64_t errors = 0;
    uint64_t trials = 0;
    double rate = 0, low = 0, high = 0;
};
Rate ClopperPearson(uint64_t errors, uint64_t trials, double confidence = 0.95);

struct Distribution {
    size_t count = 0;
    int32_t min = 0, max = 0;
    double mean = 0;
    int32_t p01 = 0, p05 = 0, p50 = 0, p95 = 0, p99 = 0, p999 = 0;
};
Distribution Describe(std::vector<int32_t> scores);

// (FAR, FRR) at threshold t: a score at or above t is accepted.
struct DetPoint {
    int32_t threshold;
    double far;
    double frr;
};
std::vector<DetPoint> DetCurve(const std::vector<int32_t>& genuine, const std::vector<int32_t>& impostor);

struct EqualErrorRate {
    double rate = 0;
    int32_t threshold_low = 0;        // thresholds where the two rates cross (or, when
    int32_t threshold_high = 0;       // the scores separate, every threshold between)
};
EqualErrorRate Eer(const std::vector<DetPoint>& curve);

std::vector<int32_t> Scores(const std::vector<Comparison>& comparisons);

struct Summary {
    Rate fte;
    Rate frr;
    Rate far;
    Distribution genuine;
    Distribution impostor;
    EqualErrorRate eer;
    std::vector<DetPoint> det;
};
Summary Summarise(const Results& results);

// The report as text, and the two plots (score distributions with the
// threshold, DET curve with the operating point).
std::string Report(const Results& results, const Summary& summary);
sim::RgbImage ScorePlot(const Results& results);
sim::RgbImage DetPlot(const Results& results, const Summary& summary);

// The DET plot's title: the rates at the threshold and the equal error
// rate, all to the same precision.
std::string DetTitle(const Results& results, const Summary& summary);

// What the DET plot says, a line each, when it has no curve to show: when
// the scores separate completely every rate is 0 at one threshold or
// another, so each point lies on an axis; or a kind of score is missing.
// Empty when there is a curve.
std::vector<std::string> DetNote(const Summary& summary);

}  // namespace accuracy

#endif
