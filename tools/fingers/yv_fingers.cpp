/*
 * yv-fingers: writes synthetic fingers as PNG so that a person can look at
 * what the simulated sensor sees.
 *
 *   yv-fingers impressions [--force] SEED COUNT DIR
 *       DIR/finger-SEED-master.png and DIR/finger-SEED-touch-N.png for the
 *       touches N = 0 .. COUNT − 1 (the 70 × 57 frames themselves).
 *   yv-fingers sheet [--force] FIRST_SEED FINGERS TOUCHES FILE [SCALE]
 *       a contact sheet of the fingers FIRST_SEED, FIRST_SEED + 1, ...: one
 *       row per finger, labelled with its seed, its master with the
 *       touches' windows traced in colour, then the impressions framed in
 *       the same colours and labelled with their touch numbers, magnified
 *       SCALE times (default 2).
 * Files that exist are refused unless --force allows writing over them.
 */
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/fingers/synthetic_finger.h"
#include "sim/image_file.h"
#include "tools/cli/arguments.h"
#include "tools/cli/counted.h"
#include "tools/cli/run_files.h"
#include "tools/cli/standard_streams.h"
#include "tools/fingers/contact_sheet.h"

namespace {

/* Limits that keep a sheet a picture rather than a memory exhaustion. */
constexpr uint64_t kMaxTouches = 1000;
constexpr uint64_t kMaxSheetFingers = 64;
constexpr uint64_t kMaxSheetTouches = 16;
constexpr uint64_t kMaxScale = 8;

// Printed both by Help and, with a pointer to --help, when no command is given.
constexpr char kUsage[] =
    "usage: yv-fingers impressions [--force] SEED COUNT DIR\n"
    "       yv-fingers sheet [--force] FIRST_SEED FINGERS TOUCHES FILE [SCALE]\n";

// Prints to standard output. The limits are filled in from the constants above, so the help text
// follows any change to them.
void Help() {
    std::printf(
        "%s"
        "Writes synthetic fingers as PNG, to look at what the simulated sensor sees.\n"
        "The same seed is always the same finger; every touch is a new impression of it.\n"
        "\n"
        "  impressions  DIR/finger-SEED-master.png, the whole fingertip, and\n"
        "               DIR/finger-SEED-touch-N.png for the touches N = 0 .. COUNT - 1,\n"
        "               the 70 x 57 frames themselves; DIR is made when missing.\n"
        "               COUNT: 1 to %llu.\n"
        "  sheet        a contact sheet in FILE: one row per finger FIRST_SEED,\n"
        "               FIRST_SEED + 1, ..., labelled with its seed: its master with\n"
        "               the touches' windows traced in colour, then the impressions\n"
        "               framed in the same colours, each labelled with its touch N.\n"
        "               FINGERS: 1 to %llu; TOUCHES: 1 to %llu; SCALE: the enlargement,\n"
        "               1 to %llu (default 2).\n"
        "  --force      write over files that exist (default: they are refused, and\n"
        "               nothing is written).\n"
        "SEED and FIRST_SEED: 0 to 2^64 - 1, decimal or 0x hexadecimal (a leading 0\n"
        "is decimal: 010 is ten).\n",
        kUsage, static_cast<unsigned long long>(kMaxTouches), static_cast<unsigned long long>(kMaxSheetFingers),
        static_cast<unsigned long long>(kMaxSheetTouches), static_cast<unsigned long long>(kMaxScale));
}

// Misuse reports a wrong command line and Fail reports a failure while working. Both return the
// exit status that the command functions pass up to main.
int Misuse(const std::string& why) { return cli::Misuse("yv-fingers", why); }

int Fail(const std::string& why) { return cli::Fail("yv-fingers", why); }

// What a command was given: --force taken out, the rest in order.
struct Words {
    std::vector<std::string> values;
    bool force = false;
};

int WriteImpressions(const Words& words) {
    const std::vector<std::string>& v = words.values;
    uint64_t seed = 0;
    uint64_t count = 0;
    std::string error;
    // The count of values is checked before any of them is parsed, so a missing argument is
    // reported as a count rather than as a bad number.
    if (v.size() != 3) return Misuse("impressions takes SEED COUNT DIR, three arguments, not " + std::to_string(v.size()));
    if (!cli::WholeNumber("SEED", v[0], 0, UINT64_MAX, &seed, &error, true) ||
        !cli::WholeNumber("COUNT", v[1], 1, kMaxTouches, &count, &error)) {
        return Misuse(error);
    }
    const std::filesystem::path dir = v[2];
    std::error_code made;
    // The folder is made before the output files are checked. A refused file can therefore still
    // leave a new, empty folder behind.
    std::filesystem::create_directories(dir, made);
    if (made) return Fail(dir.string() + ": cannot make the folder: " + made.message());
    const auto finger = sim::fingers::MakeMasterFinger(seed);
    const std::string stem = "finger-" + std::to_string(seed);
    // Path 0 is the master and path i is touch i − 1. For SEED 5 and COUNT 3 this gives
    // finger-5-master.png and finger-5-touch-0.png through finger-5-touch-2.png, four files in
    // all.
    std::vector<std::string> paths = {(dir / (stem + "-master.png")).string()};
    for (uint64_t touch = 0; touch < count; ++touch) {
        paths.push_back((dir / (stem + "-touch-" + std::to_string(touch) + ".png")).string());
    }
    // Every file checked before the first is written.
    cli::RunFiles files(words.force);
    for (const std::string& path : paths)
        if (!files.Output(path, &error)) return Fail(error);
    for (size_t i = 0; i < paths.size(); ++i) {
        // Touch i − 1 is rendered from the same master finger, so each touch number always yields
        // the same impression for a given seed.
        const sim::GrayImage image = i == 0 ? sim::fingers::MasterImage(finger)
                                            : sim::fingers::MakeImpression(finger, static_cast<uint32_t>(i - 1));
        std::vector<uint8_t> bytes;
        if (!sim::EncodePng(image, &bytes, &error) || !files.Write(paths[i], bytes, false, &error)) return Fail(error);
    }
    // The summary names the finger's pattern class and counts only the impressions, not the
    // master.
    std::printf("%s: %s, %s in %s\n", stem.c_str(), sim::fingers::FingerClassName(finger.pattern.finger_class),
                cli::Counted(count, "impression", "impressions").c_str(), dir.c_str());
    return 0;
}

int WriteSheet(const Words& words) {
    const std::vector<std::string>& v = words.values;
    tools::fingers::ContactSheetLayout layout;
    uint64_t fingers = 0;
    uint64_t touches = 0;
    // Stays 2 when SCALE is omitted, because the || chain parses SCALE only when there are five
    // values.
    uint64_t scale = 2;
    std::string error;
    if (v.size() != 4 && v.size() != 5) {
        return Misuse("sheet takes FIRST_SEED FINGERS TOUCHES FILE [SCALE], four or five arguments, not " +
                      std::to_string(v.size()));
    }
    if (!cli::WholeNumber("FIRST_SEED", v[0], 0, UINT64_MAX, &layout.first_seed, &error, true) ||
        !cli::WholeNumber("FINGERS", v[1], 1, kMaxSheetFingers, &fingers, &error) ||
        !cli::WholeNumber("TOUCHES", v[2], 1, kMaxSheetTouches, &touches, &error) ||
        (v.size() == 5 && !cli::WholeNumber("SCALE", v[4], 1, kMaxScale, &scale, &error))) {
        return Misuse(error);
    }
    // FINGERS is at least 1, so fingers − 1 cannot underflow. The last seed, first_seed + fingers
    // − 1, must fit in 64 bits. For example, FIRST_SEED 2^64 − 2 allows at most 2 fingers.
    if (layout.first_seed > UINT64_MAX - (fingers - 1)) {
        return Misuse("FIRST_SEED: " + v[0] + " leaves no room for " + cli::Counted(fingers, "finger", "fingers") +
                      " below 2^64");
    }
    // These narrowing casts keep every value, because parsing bounded them to 64, 16 and 8.
    layout.fingers = static_cast<uint32_t>(fingers);
    layout.touches = static_cast<uint32_t>(touches);
    layout.scale = static_cast<uint32_t>(scale);
    const std::string& path = v[3];
    cli::RunFiles files(words.force);
    std::vector<uint8_t> bytes;
    // The output is checked before the sheet is built. With || short-circuiting, a refused file
    // costs no drawing or encoding.
    if (!files.Output(path, &error) || !sim::EncodePng(tools::fingers::MakeContactSheet(layout), &bytes, &error) ||
        !files.Write(path, bytes, false, &error)) {
        return Fail(error);
    }
    std::printf("%s: %s from seed %llu, %s each\n", path.c_str(), cli::Counted(fingers, "finger", "fingers").c_str(),
                static_cast<unsigned long long>(layout.first_seed),
                cli::Counted(touches, "touch", "touches").c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    cli::GuardStandardStreams("yv-fingers");
    // With no command there is nothing to dispatch. The usage goes to standard error and the exit
    // status is 2.
    if (argc < 2) {
        std::fprintf(stderr, "%s(yv-fingers --help says more)\n", kUsage);
        return 2;
    }
    const std::string command = argv[1];
    // Help is recognised only as the command word, before any other word is looked at.
    if (cli::IsHelp(command)) {
        Help();
        return 0;
    }
    Words words;
    cli::OnceEach once;
    std::string twice;
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == cli::kForce) {
            // A second --force is rejected rather than ignored.
            if (!once.Take(word, &twice)) return Misuse(twice);
            words.force = true;
        } else if (word.size() > 1 && word[0] == '-' && !(word[1] >= '0' && word[1] <= '9')) {
            return Misuse("unknown option '" + word + "'");
        } else {
            words.values.push_back(word);
        }
    }
    // Commands are chosen only after every word has been read. An unknown option is therefore
    // reported before an unknown command.
    if (command == "impressions") return WriteImpressions(words);
    if (command == "sheet") return WriteSheet(words);
    return Misuse("unknown command '" + command + "'");
}
