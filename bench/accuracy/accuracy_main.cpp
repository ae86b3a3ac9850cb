// yv-accuracy: the algorithm's accuracy on synthetic fingers or on a folder
// of captures, through the interface the device uses.
//
//   yv-accuracy [--fingers 100] [--first-seed 1] [--enrol-offers 32]
//               [--probes 8] [--impostor-probes 1] [--adaptive 0]
//               [--folder DIR] [--touches 16] [--out DIR] [--csv FILE]
//               [--period-range MIN:MAX] [--placement PIXELS]
//
// With --folder, the impressions are read from DIR (<finger>_<touch>.pgm or
// .png, <finger>-<touch>.png, or <finger>/<touch>.png); otherwise synthetic fingers with seeds
// first-seed .. first-seed + fingers - 1 are drawn. The report goes to the
// standard output, scores.png and det.png to the --out folder (default the
// current one), every comparison to the --csv file when given.
// --period-range and --placement draw synthetic fingers more varied than the
// generator's own (mean ridge period in pixels; per-finger touch offset).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "bench/accuracy/accuracy_eval.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: yv-accuracy [--fingers N] [--first-seed S] [--enrol-offers N] [--probes N]\n"
                 "                   [--impostor-probes N] [--adaptive N] [--folder DIR] [--touches N]\n"
                 "                   [--out DIR] [--csv FILE] [--period-range MIN:MAX] [--placement PIXELS]\n");
    return 2;
}

bool Number(const char* text, uint64_t* value) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0') return false;
    *value = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    accuracy::SyntheticSet set;
    accuracy::Settings settings;
    std::string folder, out = ".", csv;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return Usage();
        const char* value = argv[++i];
        uint64_t n = 0;
        if (arg == "--folder") folder = value;
        else if (arg == "--period-range") {
            if (std::sscanf(value, "%lf:%lf", &set.period_min, &set.period_max) != 2 || set.period_min <= 0 ||
                set.period_max < set.period_min)
                return Usage();
        } else if (arg == "--placement") {
            set.placement_spread = std::atof(value);
        }
        else if (arg == "--out") out = value;
        else if (arg == "--csv") csv = value;
        else if (!Number(value, &n)) return Usage();
        else if (arg == "--fingers") set.fingers = static_cast<uint32_t>(n);
        else if (arg == "--first-seed") set.first_seed = n;
        else if (arg == "--enrol-offers") set.enrol_offers = static_cast<uint32_t>(n);
        else if (arg == "--probes") set.probes = static_cast<uint32_t>(n);
        else if (arg == "--impostor-probes") settings.impostor_probes = static_cast<uint32_t>(n);
        else if (arg == "--adaptive") set.adaptive = static_cast<uint32_t>(n);
        else if (arg == "--touches") settings.touches = static_cast<uint32_t>(n);
        else return Usage();
    }

    std::vector<accuracy::Finger> fingers;
    std::string error;
    if (!folder.empty()) {
        if (!accuracy::FolderFingers(folder, set.enrol_offers, set.probes, &fingers, &error)) {
            std::fprintf(stderr, "yv-accuracy: %s\n", error.c_str());
            return 1;
        }
        std::cout << "folder " << folder << ": " << fingers.size() << " fingers\n";
    } else {
        fingers = accuracy::SyntheticFingers(set);
        if (set.period_max > 0 || set.placement_spread > 0)
            std::cout << "varied: mean ridge period " << set.period_min << " to " << set.period_max
                      << " pixels, touches moved by up to " << set.placement_spread << " pixels per finger\n";
        std::cout << "synthetic fingers " << set.first_seed << " to " << set.first_seed + set.fingers - 1 << ", "
                  << set.probes << " genuine probes each, " << settings.impostor_probes
                  << " impostor probe(s) per other finger\n";
    }
    std::cout << "enrolment with " << settings.touches << " touches, redundant images counted\n";

    const accuracy::Results results = accuracy::Evaluate(fingers, settings);
    const accuracy::Summary summary = accuracy::Summarise(results);
    std::cout << accuracy::Report(results, summary);
    if (!accuracy::WritePlots(results, summary, out, &error)) {
        std::fprintf(stderr, "yv-accuracy: %s\n", error.c_str());
        return 1;
    }
    std::cout << "plots: " << out << "/scores.png, " << out << "/det.png\n";
    if (!csv.empty()) {
        std::ofstream file(csv);
        file << "kind,template_finger,probe_finger,probe,score,matched\n";
        for (const auto* list : {&results.genuine, &results.impostor})
            for (const accuracy::Comparison& c : *list)
                file << (list == &results.genuine ? "genuine" : "impostor") << ',' << fingers[c.template_finger].name << ','
                     << fingers[c.probe_finger].name << ',' << c.probe << ',' << c.score << ',' << c.matched << '\n';
        if (!file) {
            std::fprintf(stderr, "yv-accuracy: cannot write %s\n", csv.c_str());
            return 1;
        }
    }
    return 0;
}
