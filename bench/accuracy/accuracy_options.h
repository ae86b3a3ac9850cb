// yv-accuracy's command line: the options, their defaults and ranges, and
// the help text.
#ifndef YV_BENCH_ACCURACY_ACCURACY_OPTIONS_H
#define YV_BENCH_ACCURACY_ACCURACY_OPTIONS_H

#include <string>
#include <vector>

#include "bench/accuracy/accuracy_eval.h"
#include "tools/cli/run_files.h"

namespace accuracy {

// The ranges the options take. Every impression is drawn before the first
// enrolment (about 4 kB each), so the counts are bounded to keep a run in
// memory; a touch count outside 1 to 100 is one the enrolment refuses.
constexpr uint32_t kMinFingers = 2;  // the impostor comparisons need another finger
constexpr uint32_t kMaxFingers = 1000;
constexpr uint32_t kMaxEnrolOffers = 200;
constexpr uint32_t kMaxProbes = 100;
constexpr uint32_t kMaxAdaptive = 100;
constexpr uint32_t kMaxTouches = 100;
constexpr double kMinPeriod = 3;   // below this the ridges cannot be drawn on the pixel grid
constexpr double kMaxPeriod = 20;
constexpr double kMaxPlacement = 50;

struct Options {
    SyntheticSet set;
    Settings settings;
    std::string folder;
    std::string out = ".";
    std::string csv;
    bool force = false;  // the outputs may replace files that exist
    bool help = false;
};

// The plots' file names in the --out folder.
constexpr char kScoresFile[] = "scores.png";
constexpr char kDetFile[] = "det.png";

// Reads the arguments (without the program name); false with a message
// that names the wrong argument and what it takes.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error);

// Whether the run's results can be kept: --out an existing folder, and the
// plots in it and --csv files this process may write, none of them one of
// the folder's images (an earlier run's plots aside) or a file that exists
// (unless --force). Checked
// before the run, which can take minutes; the outputs are then known to
// `files`, which writes them. False with the reason.
bool CheckOutputs(const Options& options, const std::vector<Finger>& fingers, cli::RunFiles* files,
                  std::string* error);

// What --help prints.
std::string HelpText();

}  // namespace accuracy

#endif
