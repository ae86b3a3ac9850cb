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
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sim/fingers/synthetic_finger.h"
#include "sim/image_file.h"
#include "tools/fingers/contact_sheet.h"

namespace {

/* Limits that keep a sheet a picture rather than a memory exhaustion. */
constexpr uint64_t kMaxTouches = 1000;
constexpr uint64_t kMaxSheetFingers = 64;
constexpr uint64_t kMaxSheetTouches = 16;
constexpr uint64_t kMaxScale = 8;

int Usage() {
    std::fprintf(stderr,
                 "usage: yv-fingers impressions SEED COUNT DIR\n"
                 "       yv-fingers sheet FIRST_SEED FINGERS TOUCHES FILE [SCALE]\n"
                 "SEED: a 64-bit number, decimal or 0x hexadecimal\n");
    return 2;
}

/* A whole decimal or 0x-hexadecimal number in lo .. hi. */
bool ParseNumber(const char* text, uint64_t lo, uint64_t hi, uint64_t* value) {
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0' || parsed < lo || parsed > hi) return false;
    *value = parsed;
    return true;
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
    if (argc != 5 || !ParseNumber(argv[2], 0, UINT64_MAX, &seed) ||
        !ParseNumber(argv[3], 1, kMaxTouches, &count)) {
        return Usage();
    }
    const std::filesystem::path dir = argv[4];
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
        std::fprintf(stderr, "yv-fingers: %s: %s\n", dir.c_str(), error.message().c_str());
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
    if ((argc != 6 && argc != 7) || !ParseNumber(argv[2], 0, UINT64_MAX, &layout.first_seed) ||
        !ParseNumber(argv[3], 1, kMaxSheetFingers, &fingers) ||
        !ParseNumber(argv[4], 1, kMaxSheetTouches, &touches) ||
        (argc == 7 && !ParseNumber(argv[6], 1, kMaxScale, &scale))) {
        return Usage();
    }
    layout.fingers = static_cast<uint32_t>(fingers);
    layout.touches = static_cast<uint32_t>(touches);
    layout.scale = static_cast<uint32_t>(scale);
    std::string error;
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
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    if (command == "impressions") return WriteImpressions(argc, argv);
    if (command == "sheet") return WriteSheet(argc, argv);
    return Usage();
}
