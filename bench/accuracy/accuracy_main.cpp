// yv-accuracy: the algorithm's accuracy on synthetic fingers or on a folder
// of captures, through the interface the device uses.
//
// With --folder, the impressions are read from DIR; otherwise synthetic
// fingers with seeds first-seed .. first-seed + fingers - 1 are drawn (the
// options, their ranges and what a folder must hold: yv-accuracy --help).
// The report goes to the standard output, scores.png and det.png to the
// --out folder (default the current one), every comparison to the --csv
// file when given; none of them replaces a file unless --force allows it,
// and none ever replaces one of the folder's images (an earlier run's plots
// there aside).
// --period-range and --placement draw synthetic fingers more varied than the
// generator's own (mean ridge period in pixels; per-finger touch offset).
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/accuracy/accuracy_eval.h"
#include "bench/accuracy/accuracy_options.h"
#include "sim/image_file.h"
#include "tools/cli/arguments.h"
#include "tools/cli/counted.h"
#include "tools/cli/run_files.h"
#include "tools/cli/standard_streams.h"

namespace {

int Fail(const std::string& why) { return cli::Fail("yv-accuracy", why); }

// Every comparison, a line each.
std::string Csv(const accuracy::Results& results, const std::vector<accuracy::Finger>& fingers) {
    std::ostringstream text;
    text << "kind,template_finger,probe_finger,probe,score,matched\n";
    for (const auto* list : {&results.genuine, &results.impostor})
        for (const accuracy::Comparison& c : *list)
            text << (list == &results.genuine ? "genuine" : "impostor") << ',' << fingers[c.template_finger].name << ','
                 << fingers[c.probe_finger].name << ',' << c.probe << ',' << c.score << ',' << c.matched << '\n';
    return text.str();
}

bool WritePng(cli::RunFiles* files, const std::string& path, const sim::RgbImage& picture, std::string* error) {
    std::vector<uint8_t> bytes;
    if (sim::EncodePng(picture, &bytes, error)) return files->Write(path, bytes, false, error);
    *error = path + ": " + *error;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    cli::GuardStandardStreams("yv-accuracy");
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

    std::vector<accuracy::Finger> fingers;
    if (!folder.empty() &&
        !accuracy::FolderFingers(folder, set.enrol_offers, set.probes, settings.touches, &fingers, &error)) {
        return Fail(error);
    }
    cli::RunFiles files(options.force);
    if (!accuracy::CheckOutputs(options, fingers, &files, &error)) return Fail(error);

    if (!folder.empty()) {
        std::cout << "folder " << folder << ": " << cli::Counted(fingers.size(), "finger", "fingers") << "\n";
    } else {
        fingers = accuracy::SyntheticFingers(set);
        if (set.period_max > 0 || set.placement_spread > 0)
            std::cout << "varied: mean ridge period " << set.period_min << " to " << set.period_max
                      << " pixels, touches moved by up to " << set.placement_spread << " pixels per finger\n";
        std::cout << "synthetic fingers " << set.first_seed << " to " << set.first_seed + set.fingers - 1 << ", "
                  << cli::Counted(set.probes, "genuine probe", "genuine probes") << " each, "
                  << cli::Counted(settings.impostor_probes, "impostor probe", "impostor probes")
                  << " per other finger\n";
    }
    std::cout << "enrolment with " << cli::Counted(settings.touches, "touch", "touches")
              << ", redundant images counted\n";

    const accuracy::Results results = accuracy::Evaluate(fingers, settings);
    const accuracy::Summary summary = accuracy::Summarise(results);
    std::cout << accuracy::Report(results, summary);
    const std::string scores = out + "/" + accuracy::kScoresFile;
    const std::string det = out + "/" + accuracy::kDetFile;
    if (!WritePng(&files, scores, accuracy::ScorePlot(results), &error) ||
        !WritePng(&files, det, accuracy::DetPlot(results, summary), &error)) {
        return Fail(error);
    }
    std::cout << "plots: " << scores << ", " << det << "\n";
    if (!csv.empty()) {
        const std::string text = Csv(results, fingers);
        if (!files.Write(csv, text.data(), text.size(), false, &error)) return Fail(error);
    }
    return 0;
}
