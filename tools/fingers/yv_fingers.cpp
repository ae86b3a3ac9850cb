/*
 * yv-fingers: writes synthetic fingers as PNG so that a person can look at
 * what the simulated sensor sees.
 *
 *   yv-fingers impressions SEED COUNT DIR
 *       DIR/finger-SEED-master.png and DIR/finger-SEED-touch-N.png for the
 *       touches N = 0 .. COUNT − 1 (the 70 × 57 frames themselves).
 *   yv-fingers sheet FIRST_SEED FINGERS TOUCHES FILE [SCALE]
 *       a contact sheet of the fingers FIRST_SEED, FIRST_SEED + 1, ...: one
 *       row per finger, its master with the touches' windows traced in
 *       colour, then the impressions framed in the same colours, magnified
 *       SCALE times (default 2).
 */
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "sim/fingers/synthetic_finger.h"
#include "sim/image_file.h"
#include "tools/cli/arguments.h"
#include "tools/fingers/contact_sheet.h"

namespace {

/* Limits that keep a sheet a picture rather than a memory exhaustion. */
constexpr uint64_t kMaxTouches = 1000;
constexpr uint64_t kMaxSheetFingers = 64;
constexpr uint64_t kMaxSheetTouches = 16;
constexpr uint64_t kMaxScale = 8;

constexpr char kUsage[] =
    "usage: yv-fingers impressions SEED COUNT DIR\n"
    "       yv-fingers sheet FIRST_SEED FINGERS TOUCHES FILE [SCALE]\n";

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
        "               FIRST_SEED + 1, ..., its master with the touches' windows traced\n"
        "               in colour, then the impressions framed in the same colours.\n"
        "               FINGERS: 1 to %llu; TOUCHES: 1 to %llu; SCALE: the enlargement,\n"
        "               1 to %llu (default 2).\n"
        "SEED and FIRST_SEED: 0 to 2^64 - 1, decimal or 0x hexadecimal.\n",
        kUsage, static_cast<unsigned long long>(kMaxTouches), static_cast<unsigned long long>(kMaxSheetFingers),
        static_cast<unsigned long long>(kMaxSheetTouches), static_cast<unsigned long long>(kMaxScale));
}

// A wrong command line: what is wrong, and where the usage is.
int Misuse(const std::string& why) {
    std::fprintf(stderr, "yv-fingers: %s (yv-fingers --help shows the usage)\n", why.c_str());
    return 2;
}

bool Write(const std::string& path, const sim::GrayImage& image) {
    std::string error;
    if (!sim::WriteGrayPng(path, image, &error)) {
        std::fprintf(stderr, "yv-fingers: %s\n", error.c_str());
        return false;
    }
    return true;
}

int WriteImpressions(int argc, char** argv) {
    uint64_t seed = 0;
    uint64_t count = 0;
    std::string error;
    if (argc != 5) return Misuse("impressions takes SEED COUNT DIR, three arguments, not " + std::to_string(argc - 2));
    if (!cli::WholeNumber("SEED", argv[2], 0, UINT64_MAX, &seed, &error, true) ||
        !cli::WholeNumber("COUNT", argv[3], 1, kMaxTouches, &count, &error)) {
        return Misuse(error);
    }
    const std::filesystem::path dir = argv[4];
    std::error_code made;
    std::filesystem::create_directories(dir, made);
    if (made) {
        std::fprintf(stderr, "yv-fingers: cannot make the folder %s: %s\n", dir.c_str(), made.message().c_str());
        return 1;
    }
    const auto finger = sim::fingers::MakeMasterFinger(seed);
    const std::string stem = "finger-" + std::to_string(seed);
    if (!Write((dir / (stem + "-master.png")).string(), sim::fingers::MasterImage(finger))) return 1;
    for (uint64_t touch = 0; touch < count; ++touch) {
        const auto image = sim::fingers::MakeImpression(finger, static_cast<uint32_t>(touch));
        if (!Write((dir / (stem + "-touch-" + std::to_string(touch) + ".png")).string(), image)) return 1;
    }
    std::printf("%s: %s, %llu impressions in %s\n", stem.c_str(),
                sim::fingers::FingerClassName(finger.pattern.finger_class),
                static_cast<unsigned long long>(count), dir.c_str());
    return 0;
}

int WriteSheet(int argc, char** argv) {
    tools::fingers::ContactSheetLayout layout;
    uint64_t fingers = 0;
    uint64_t touches = 0;
    uint64_t scale = 2;
    std::string error;
    if (argc != 6 && argc != 7) {
        return Misuse("sheet takes FIRST_SEED FINGERS TOUCHES FILE [SCALE], four or five arguments, not " +
                      std::to_string(argc - 2));
    }
    if (!cli::WholeNumber("FIRST_SEED", argv[2], 0, UINT64_MAX, &layout.first_seed, &error, true) ||
        !cli::WholeNumber("FINGERS", argv[3], 1, kMaxSheetFingers, &fingers, &error) ||
        !cli::WholeNumber("TOUCHES", argv[4], 1, kMaxSheetTouches, &touches, &error) ||
        (argc == 7 && !cli::WholeNumber("SCALE", argv[6], 1, kMaxScale, &scale, &error))) {
        return Misuse(error);
    }
    layout.fingers = static_cast<uint32_t>(fingers);
    layout.touches = static_cast<uint32_t>(touches);
    layout.scale = static_cast<uint32_t>(scale);
    if (!sim::WriteRgbPng(argv[5], tools::fingers::MakeContactSheet(layout), &error)) {
        std::fprintf(stderr, "yv-fingers: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s: %llu fingers from seed %llu, %llu touches each\n", argv[5],
                static_cast<unsigned long long>(fingers),
                static_cast<unsigned long long>(layout.first_seed),
                static_cast<unsigned long long>(touches));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "%s(yv-fingers --help says more)\n", kUsage);
        return 2;
    }
    const std::string command = argv[1];
    if (cli::IsHelp(command)) {
        Help();
        return 0;
    }
    if (command == "impressions") return WriteImpressions(argc, argv);
    if (command == "sheet") return WriteSheet(argc, argv);
    return Misuse("unknown command '" + command + "'");
}
