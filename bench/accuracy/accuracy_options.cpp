/*
 * Turns yv-accuracy's arguments into an Options, checks that the rules linking the options hold,
 * checks the outputs before a run, and builds the help text. ParseOptions reads the arguments in
 * one pass. It refuses unknown ones, records each option in a cli::OnceEach and range-checks each
 * value into `set` or `settings`, then checks the rules between options. CheckOutputs takes the
 * fingers' source paths and registers them as inputs of the RunFiles, then the plots and the CSV
 * as its outputs; that RunFiles later writes them. HelpText draws its ranges from the same
 * constants and its defaults from a default-constructed Options.
 */
#include "bench/accuracy/accuracy_options.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>
#include <vector>

#include "tools/cli/arguments.h"

namespace accuracy {

namespace {

// Options that only shape the synthetic fingers, refused beside --folder.
const std::set<std::string> kSyntheticOnly = {"--fingers", "--first-seed", "--period-range", "--placement",
                                              "--adaptive"};

// Splits at the first colon, and both halves must be decimal numbers from kMinPeriod to kMaxPeriod
// with MIN at most MAX: "5:9" sets 5 and 9, while "9:5" or "7" fail.
bool PeriodRange(const std::string& text, SyntheticSet* set, std::string* error) {
    const size_t colon = text.find(':');
    // The bounds are printed as ints ("3 to 20"), and this single message replaces whatever
    // DecimalNumber wrote into `ignored`, so every malformed form gets the same explanation.
    const std::string wanted = "--period-range: '" + text + "' is not MIN:MAX, two numbers from " +
                               std::to_string(static_cast<int>(kMinPeriod)) + " to " +
                               std::to_string(static_cast<int>(kMaxPeriod)) + " with MIN at most MAX";
    std::string ignored;
    if (colon == std::string::npos ||
        !cli::DecimalNumber("--period-range", text.substr(0, colon), kMinPeriod, kMaxPeriod, &set->period_min,
                            &ignored) ||
        !cli::DecimalNumber("--period-range", text.substr(colon + 1), kMinPeriod, kMaxPeriod, &set->period_max,
                            &ignored) ||
        set->period_max < set->period_min) {
        *error = wanted;
        return false;
    }
    return true;
}

// Whether `path` is, by device and inode, one of the files `others` name.
bool SameFileAsOneOf(const std::string& path, const std::vector<std::string>& others) {
    // Matching on device and inode catches different spellings of one file, such as
    // "out/scores.png" and "./out//scores.png". A `path` that cannot be stat'ed matches nothing,
    // and an `other` that cannot be stat'ed is passed over.
    struct stat file;
    if (stat(path.c_str(), &file) != 0) return false;
    for (const std::string& other : others) {
        struct stat s;
        if (stat(other.c_str(), &s) == 0 && s.st_dev == file.st_dev && s.st_ino == file.st_ino) return true;
    }
    return false;
}

}  // namespace

// --force is the only option without a value; each other option takes the very next argument. A
// help argument ends parsing at once.
bool ParseOptions(const std::vector<std::string>& args, Options* o, std::string* error) {
    cli::OnceEach given;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Any arguments after help are never looked at, so even a wrong one after it still prints
        // the help and succeeds.
        if (cli::IsHelp(arg)) {
            o->help = true;
            return true;
        }
        const bool known = arg == "--folder" || arg == "--out" || arg == "--csv" || arg == "--period-range" ||
                           arg == "--placement" || arg == "--fingers" || arg == "--first-seed" ||
                           arg == "--enrol-offers" || arg == "--probes" || arg == "--impostor-probes" ||
                           arg == "--adaptive" || arg == "--touches";
        // Unknown arguments are refused before Take, so they get this message rather than whatever
        // Take reports.
        if (!known && arg != cli::kForce) {
            *error = "unknown argument '" + arg + "' (--help lists the options)";
            return false;
        }
        // Take records the option in `given`, which the --folder check after the loop reads
        // through Given; a false return stops parsing with Take's message.
        if (!given.Take(arg, error)) return false;
        if (arg == cli::kForce) {
            o->force = true;
            continue;
        }
        if (i + 1 >= args.size()) {
            *error = arg + " needs a value";
            return false;
        }
        // The value is consumed whatever it looks like: "--out --force" sets out to "--force" and
        // leaves --force unset.
        const std::string& value = args[++i];
        uint64_t n = 0;
        bool ok = true;
        if (arg == "--folder") o->folder = value;
        else if (arg == "--out") o->out = value;
        else if (arg == "--csv") o->csv = value;
        else if (arg == "--period-range") ok = PeriodRange(value, &o->set, error);
        else if (arg == "--placement")
            ok = cli::DecimalNumber(arg, value, 0, kMaxPlacement, &o->set.placement_spread, error);
        else if (arg == "--first-seed") {
            // Any 64-bit value is allowed here; whether first_seed + fingers - 1 still fits is
            // checked after the loop, once --fingers is known.
            ok = cli::WholeNumber(arg, value, 0, UINT64_MAX, &n, error, true);
            o->set.first_seed = n;
        } else {
            // The final else branch can only be --touches, because `known` and the branches above
            // leave no other option. Every `hi` is at most 1000, so the uint32_t cast below keeps
            // the value.
            uint64_t lo = 1, hi = 0;
            uint32_t* field = nullptr;
            if (arg == "--fingers") lo = kMinFingers, hi = kMaxFingers, field = &o->set.fingers;
            else if (arg == "--enrol-offers") hi = kMaxEnrolOffers, field = &o->set.enrol_offers;
            else if (arg == "--probes") hi = kMaxProbes, field = &o->set.probes;
            else if (arg == "--impostor-probes") hi = kMaxProbes, field = &o->settings.impostor_probes;
            else if (arg == "--adaptive") lo = 0, hi = kMaxAdaptive, field = &o->set.adaptive;
            else lo = 1, hi = kMaxTouches, field = &o->settings.touches;
            ok = cli::WholeNumber(arg, value, lo, hi, &n, error);
            *field = static_cast<uint32_t>(n);
        }
        if (!ok) return false;
    }

    // What each option means depends on the others.
    if (!o->folder.empty()) {
        // Only the options that shape synthetic fingers are refused; --touches, --enrol-offers,
        // --probes and --impostor-probes apply to folders too.
        for (const std::string& option : kSyntheticOnly)
            if (given.Given(option)) {
                *error = option + " shapes the synthetic fingers and has no meaning with --folder";
                return false;
            }
    }
    // These checks run after the loop, so they also compare against defaults of options that were
    // not given: "--touches 10" alone is refused if the default enrol_offers is below 10.
    if (o->set.enrol_offers < o->settings.touches) {
        *error = "--touches " + std::to_string(o->settings.touches) + " is more than --enrol-offers " +
                 std::to_string(o->set.enrol_offers) + ": no enrolment could complete (give --enrol-offers " +
                 std::to_string(o->settings.touches) + " or more)";
        return false;
    }
    // The impostor probes come out of each finger's genuine probes, so asking for more than
    // --probes cannot be met.
    if (o->settings.impostor_probes > o->set.probes) {
        *error = "--impostor-probes " + std::to_string(o->settings.impostor_probes) + " is more than --probes " +
                 std::to_string(o->set.probes) + " (the impostor probes are taken from each finger's probes)";
        return false;
    }
    // The last seed is first_seed + fingers - 1. With 3 fingers the largest allowed first seed is
    // UINT64_MAX - 2, so the seeds never wrap past 2^64.
    if (o->set.first_seed > UINT64_MAX - (o->set.fingers - 1)) {
        *error = "--first-seed " + std::to_string(o->set.first_seed) + " leaves no room for " +
                 std::to_string(o->set.fingers) + " fingers below 2^64";
        return false;
    }
    return true;
}

bool CheckOutputs(const Options& o, const std::vector<Finger>& fingers, cli::RunFiles* files, std::string* error) {
    struct stat s;
    // The --out folder must already exist; errno gives the reason a missing or unreachable one is
    // refused.
    if (stat(o.out.c_str(), &s) != 0) {
        *error = "--out " + o.out + ": " + std::strerror(errno) + " (the plots go into an existing folder)";
        return false;
    }
    if (!S_ISDIR(s.st_mode)) {
        *error = "--out " + o.out + ": not a folder (the plots go into an existing folder)";
        return false;
    }
    // Each finger's sources are registered before any output, so that a later Output naming one of
    // them can be judged against them; the first refusal stops the check.
    for (const Finger& finger : fingers)
        for (const std::string& source : finger.sources)
            if (!files->Input(source, error)) return false;
    const std::vector<std::string> plots = {o.out + "/" + kScoresFile, o.out + "/" + kDetFile};
    // The folder's other images are not read, but no output replaces one
    // either; one that cannot be read cannot be written over by this user.
    // The plots of an earlier run there are no impressions (their names
    // never are): they are this run's outputs, kept unless --force, and
    // known by what they are, whatever the spelling of --out.
    if (!o.folder.empty())
        for (const std::string& image : FolderImages(o.folder)) {
            // An earlier run's plot is matched by device and inode against this run's plot paths.
            // It is skipped here, so it is treated only as an output below.
            if (SameFileAsOneOf(image, plots)) continue;
            // Both the result and the message are dropped: an image that Input refuses is just not
            // registered, and the check goes on.
            std::string unread;
            (void)files->Input(image, &unread);
        }
    // The two plots are registered in order, scores then DET; --csv is registered only when one
    // was given.
    for (const std::string& plot : plots)
        if (!files->Output(plot, error)) return false;
    return o.csv.empty() || files->Output(o.csv, error);
}

std::string HelpText() {
    // A default-constructed Options supplies the printed defaults, so the text follows whatever
    // SyntheticSet and Settings default to.
    const Options d;
    std::ostringstream s;
    s << "usage: yv-accuracy [OPTION VALUE]... [--force]\n"
         "Measures the fingerprint algorithm's accuracy through the interface the device\n"
         "uses: each finger is enrolled with the device's settings, its own probes are\n"
         "verified against its template (genuine) and other fingers' probes too\n"
         "(impostor). Reports failure to enrol, the score distributions, FRR and FAR at\n"
         "the match threshold with 95% intervals, the equal error rate, and writes\n"
         << kScoresFile << " and " << kDetFile
      << ". Without --folder the fingers are synthetic (drawn by\n"
         "the simulator's generator), so the figures describe synthetic fingers.\n"
         "\n"
         "Synthetic fingers:\n"
         "  --fingers N          fingers, "
      << kMinFingers << " to " << kMaxFingers << " (default " << d.set.fingers
      << ")\n"
         "  --first-seed S       seed of the first finger, decimal or 0x hexadecimal\n"
         "                       (010 is ten); the others follow (default "
      << d.set.first_seed
      << ")\n"
         "  --period-range A:B   mean ridge period drawn from A to B pixels, "
      << kMinPeriod << " to " << kMaxPeriod
      << "\n"
         "                       (default: the generator's own, 6.3 to 7.2)\n"
         "  --placement P        every touch of a finger moved by up to P pixels,\n"
         "                       0 to "
      << kMaxPlacement << " (default 0)\n"
      << "  --adaptive N         further genuine touches verified in a run of template\n"
         "                       updates, 0 to "
      << kMaxAdaptive << " (default " << d.set.adaptive
      << ")\n"
         "\n"
         "Fingers from a folder:\n"
         "  --folder DIR         read the impressions from DIR\n"
         "                       (default: synthetic fingers)\n"
         "\n"
         "Both:\n"
         "  --touches N          counted touches an enrolment needs, 1 to "
      << kMaxTouches << "\n"
      << "                       (default " << d.settings.touches
      << ", as the device)\n"
         "  --enrol-offers N     impressions offered to an enrolment until it completes,\n"
         "                       from --touches to "
      << kMaxEnrolOffers << " (default " << d.set.enrol_offers
      << ")\n"
         "  --probes N           genuine probes of each finger, 1 to "
      << kMaxProbes << " (default " << d.set.probes
      << ")\n"
         "  --impostor-probes N  probes of every other finger tried against a template,\n"
         "                       1 to --probes (default "
      << d.settings.impostor_probes
      << ")\n"
         "  --out DIR            an existing folder for "
      << kScoresFile << " and " << kDetFile
      << "\n"
         "                       (default: the current one)\n"
         "  --csv FILE           every comparison as CSV (default: none)\n"
         "  --force              let the plots and --csv write over files that exist\n"
         "                       (default: refused before the run); never over an image\n"
         "                       of --folder but an earlier run's plots\n"
         "  --help               this text\n"
         "\n"
         "A --folder holds the impressions of at least 2 fingers as grey images of the\n"
         "sensor's size, 70 x 57 pixels: binary PGM (P5) of any largest value up to\n"
         "65535, or grey PNG of 1 to 16 bits a pixel, whose stored values are scaled to\n"
         "8 bits (colour, palette and alpha PNG are refused). They are named\n"
         "  FINGER_TOUCH.pgm, FINGER-TOUCH.png, FINGER-touch-TOUCH.png (as yv-fingers\n"
         "  names them), or FINGER/TOUCH.png (a folder per finger; TOUCH may follow\n"
         "  other characters),\n"
         "TOUCH a decimal number. Each finger's images are taken in touch order: the\n"
         "first --enrol-offers are offered to enrolment and the rest are probes; a finger\n"
         "with no more than --enrol-offers images keeps its last --probes images as\n"
         "probes. So each finger needs at least --touches + --probes images (24 with\n"
         "the defaults; an enrolment refuses images with too few keypoints, so give it\n"
         "some more), or more than --enrol-offers. Other files are skipped, and no output\n"
         "replaces any image in the folder but the plots of an earlier run.\n";
    return s.str();
}

}  // namespace accuracy
