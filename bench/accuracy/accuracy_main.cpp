// yv-accuracy: the algorithm's accuracy on synthetic fingers or on a folder
// of captures, through the interface the device uses.
//
// With --folder, the impressions are read from DIR; otherwise synthetic
// fingers with seeds first-seed .. first-seed + fingers - 1 are drawn (the
// options, their ranges and what a folder must hold: yv-accuracy --help).
// The report goes to the standard output, scores.png and det.png to the
// --out folder (default the current one), every comparison to the --csv
// file when given.
// --period-range and --placement draw synthetic fingers more varied than the
// generator's own (mean ridge period in pixels; per-finger touch offset).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/accuracy/accuracy_eval.h"
#include "bench/accuracy/accuracy_options.h"

int main(int argc, char** argv) {
    accuracy::Options options;
    std::string error;
    if (!accuracy::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
        std::fprintf(stderr, "yv-accuracy: %s\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::cout << accuracy::HelpText();
        return 0;
    }
    const accuracy::SyntheticSet& set = options.set;
    const accuracy::Settings& settings = options.settings;
    const std::string& folder = options.folder;
    const std::string& out = options.out;
    const std::string& csv = options.csv;

    if (!accuracy::CheckOutputs(options, &error)) {
        std::fprintf(stderr, "yv-accuracy: %s\n", error.c_str());
        return 1;
    }

    std::vector<accuracy::Finger> fingers;
    if (!folder.empty()) {
        if (!accuracy::FolderFingers(folder, set.enrol_offers, set.probes, settings.touches, &fingers, &error)) {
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
