/*
 * Turns a 70 × 57 sensor image into a serialised feature record through the algorithm library, and
 * can draw the keypoints it finds over an enlarged copy of the image. Run parses the words, checks
 * every path through RunFiles, reads the image, calls ExtractFeatures, optionally encodes the
 * picture from DrawKeypoints as PNG, and only then writes the record and the picture.
 * ExtractFeatures owns the library's parameter block, feature record and serialised buffer through
 * unique_ptr deleters and copies out what the drawing needs before they are freed.
 * PictureCoordinate maps a keypoint from the working image back onto the picture.
 */
#include "tools/features/feature_tool.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "algorithm/algo_memory.h"
#include "algorithm/algo_params.h"
#include "algorithm/feature_extraction.h"
#include "algorithm/feature_record.h"
#include "algorithm/record_format.h"
#include "algorithm/row_image.h"
#include "tools/cli/arguments.h"
#include "tools/cli/counted.h"
#include "tools/cli/run_files.h"

namespace features_tool {
namespace {

constexpr uint32_t kMaxZoom = 32;
constexpr uint32_t kResizeFractionBits = 10; /* the resize works in Q10 */
constexpr double kPi = 3.14159265358979323846;

// Each deleter hands the pointer back to the library's own free function, so every early return
// releases it.
struct ParamsDeleter {
    void operator()(int32_t* params) const { params_free(params); }
};
struct FeatureDeleter {
    void operator()(feature_record* record) const { feature_free(record); }
};
struct BufferDeleter {
    void operator()(uint8_t* buffer) const { algo_free(buffer); }
};

struct Rgb {
    uint8_t r, g, b;
};
constexpr Rgb kPolarityOne = {255, 48, 48};
constexpr Rgb kPolarityZero = {40, 140, 255};

// Points outside the picture are dropped silently, so circles and lines near an edge come out
// clipped.
void Plot(sim::RgbImage* picture, long x, long y, Rgb colour) {
    if (x < 0 || y < 0 || x >= static_cast<long>(picture->width) || y >= static_cast<long>(picture->height)) return;
    uint8_t* p = &picture->pixels[(static_cast<size_t>(y) * picture->width + static_cast<size_t>(x)) * 3];
    p[0] = colour.r;
    p[1] = colour.g;
    p[2] = colour.b;
}

void Line(sim::RgbImage* picture, double x0, double y0, double x1, double y1, Rgb colour) {
    // One step per pixel along the longer axis, plus one, with i running to steps inclusive so
    // both ends are plotted; from (0, 0) to (3, 1) that is 4 steps at t = 0, 0.25 and so on up to
    // 1.
    const int steps = static_cast<int>(std::ceil(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0)))) + 1;
    for (int i = 0; i <= steps; ++i) {
        const double t = static_cast<double>(i) / steps;
        Plot(picture, std::lround(x0 + (x1 - x0) * t), std::lround(y0 + (y1 - y0) * t), colour);
    }
}

void Circle(sim::RgbImage* picture, double cx, double cy, double radius, Rgb colour) {
    // About one point per pixel of circumference, plus 8 so small circles stay closed; a radius of
    // 8 gives 50 + 8 = 58 points.
    const int steps = static_cast<int>(2 * kPi * radius) + 8;
    for (int i = 0; i < steps; ++i) {
        const double a = 2 * kPi * i / steps;
        Plot(picture, std::lround(cx + radius * std::cos(a)), std::lround(cy + radius * std::sin(a)), colour);
    }
}

void Usage(std::ostream& out) {
    out << "usage: yv-features [--png PICTURE.png] [--zoom N] [--force] IMAGE RECORD\n"
           "Extracts the features of IMAGE, a sensor image of 70 x 57 pixels, with the\n"
           "sensor's settings and writes the clear 'G' feature record to RECORD.\n"
           "IMAGE: a binary PGM (P5) of any largest value up to 65535,\n"
           "or a grey PNG of 1 to 16 bits a pixel, whose stored values are scaled to\n"
           "8 bits (a 16-bit copy of an 8-bit image gives the same keypoints);\n"
           "colour, palette and alpha PNG are refused.\n"
           "\n"
           "  --png PICTURE.png  also draw the keypoints on the image: a red circle for\n"
           "                     polarity 1, a blue one for 0, a line in the keypoint's\n"
           "                     direction (default: no picture)\n"
           "  --zoom N           the picture's enlargement of the working image, 1 to "
        << kMaxZoom << "\n"
        << "                     (default " << kDefaultZoom
        << ")\n"
           "  --force            let RECORD and PICTURE write over files that exist\n"
           "                     (default: refused); never over IMAGE\n"
           "  --help             this text\n";
}

}  // namespace

double PictureCoordinate(int32_t position, uint32_t source, uint32_t working, uint32_t picture) {
    /* The resize samples working pixel p at source position (p - 1/2) · step,
     * with the step source / working in Q10 (truncated), in coordinates
     * where source pixel k is centred on k; positions before the first
     * pixel or at the last take that pixel without interpolation. The
     * picture shows source pixel k over [k, k + 1) · picture / source, and
     * picture pixel i is centred on i + 1/2 of that scale. */
    const double step = static_cast<double>((source << kResizeFractionBits) / working) / (1 << kResizeFractionBits);
    // Positions before the first pixel clamp to 0, and those beyond the last to source - 1.
    const double at_source = std::min(std::max((position - 0.5) * step, 0.0), source - 1.0);
    return (at_source + 0.5) * picture / source - 0.5;
}

bool ExtractFeatures(const sim::GrayImage& image, Extraction* extraction, std::string* error) {
    // Any other size is refused before any library memory is taken.
    if (image.width != kSensorWidth || image.height != kSensorHeight) {
        *error = "the image is " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                 " pixels, not the sensor's 70 x 57";
        return false;
    }
    std::unique_ptr<int32_t, ParamsDeleter> params(params_alloc_default());
    row_image pixels = image_alloc(static_cast<int32_t>(image.width), static_cast<int32_t>(image.height));
    // On an allocation failure the parameter block is released by its deleter and pixels by hand.
    if (params == nullptr || pixels == nullptr) {
        algo_free(pixels);
        *error = "out of memory";
        return false;
    }
    set_sensor_params(kSensorType, params.get());
    // Writes width × height values from pixels[0] onward, which takes the rows from image_alloc to
    // be one contiguous block.
    std::copy(image.pixels.begin(), image.pixels.end(), pixels[0]);
    feature_record* raw = nullptr;
    const int32_t status = extract_feature_from_image(&pixels, static_cast<int32_t>(image.width),
                                                      static_cast<int32_t>(image.height), &raw, params.get());
    // The input image is freed whatever the status; the record is owned from the next line on, so
    // a failure below still frees it.
    algo_free(pixels);
    std::unique_ptr<feature_record, FeatureDeleter> feature(raw);
    if (status != 0 || feature == nullptr) {
        *error = "feature extraction failed (" + std::to_string(status) + ")";
        return false;
    }
    uint8_t* raw_bytes = nullptr;
    uint32_t size = 0;
    const int32_t serialized = feature_serialize(feature.get(), &raw_bytes, &size);
    std::unique_ptr<uint8_t, BufferDeleter> bytes(raw_bytes);
    if (serialized != 0) {
        *error = "the feature record cannot be written (" + std::to_string(serialized) + ")";
        return false;
    }
    extraction->working_width = feature->width;
    extraction->working_height = feature->height;
    extraction->foreground_share = feature->foreground_share;
    extraction->keypoints.clear();
    // Keypoints are copied by value, so they outlive the feature record freed on return.
    for (int32_t i = 0; i < feature->count; ++i) extraction->keypoints.push_back(*feature->keypoints[i]);
    extraction->record.assign(bytes.get(), bytes.get() + size);
    return true;
}

sim::RgbImage DrawKeypoints(const sim::GrayImage& image, const Extraction& extraction, uint32_t zoom) {
    sim::RgbImage picture;
    // The picture enlarges the working image rather than the source, so its size is the working
    // size × zoom.
    picture.width = extraction.working_width * zoom;
    picture.height = extraction.working_height * zoom;
    picture.pixels.resize(static_cast<size_t>(picture.width) * picture.height * 3);
    for (uint32_t y = 0; y < picture.height; ++y) {
        // Nearest source row by truncation, computed in 64 bits; with 57 source rows and a 114-row
        // picture, row 3 reads source row 3 × 57 / 114 = 1.
        const uint32_t sy = static_cast<uint32_t>(static_cast<uint64_t>(y) * image.height / picture.height);
        for (uint32_t x = 0; x < picture.width; ++x) {
            const uint32_t sx = static_cast<uint32_t>(static_cast<uint64_t>(x) * image.width / picture.width);
            const uint8_t v = image.pixels[static_cast<size_t>(sy) * image.width + sx];
            uint8_t* p = &picture.pixels[(static_cast<size_t>(y) * picture.width + x) * 3];
            p[0] = p[1] = p[2] = v;
        }
    }
    for (const keypoint& kp : extraction.keypoints) {
        // A non-zero flag draws in red, zero in blue.
        const Rgb colour = kp.flag != 0 ? kPolarityOne : kPolarityZero;
        const double cx = PictureCoordinate(kp.x, image.width, extraction.working_width, picture.width);
        const double cy = PictureCoordinate(kp.y, image.height, extraction.working_height, picture.height);
        // The circle's radius is 2 × zoom and the direction line is twice that, so at zoom 4 the
        // circle has radius 8 and the line is 16 long.
        const double radius = 2.0 * zoom;
        // Degrees become radians; a positive angle turns clockwise as the picture is seen.
        const double angle = kp.angle * kPi / 180.0; /* y grows downwards */
        Circle(&picture, cx, cy, radius, colour);
        Line(&picture, cx, cy, cx + 2 * radius * std::cos(angle), cy + 2 * radius * std::sin(angle), colour);
    }
    return picture;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::string png_path;
    uint32_t zoom = kDefaultZoom;
    bool force = false;
    std::vector<std::string> paths;
    cli::OnceEach once;
    std::string twice;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // --help anywhere answers at once with status 0, even if words after it are wrong.
        if (a == "--help" || a == "-h") {
            Usage(out);
            return 0;
        }
        // Each of --force, --png and --zoom may appear once; a repeat exits with status 2.
        if ((a == cli::kForce || a == "--png" || a == "--zoom") && !once.Take(a, &twice)) {
            err << "yv-features: " << twice << " (yv-features --help shows the usage)\n";
            return 2;
        }
        if (a == cli::kForce) {
            force = true;
            continue;
        }
        // The next word is consumed as the value even if it starts with '-', so --png --force
        // names a picture file called '--force'.
        if ((a == "--png" || a == "--zoom") && i + 1 < args.size()) {
            const std::string& value = args[++i];
            if (a == "--png") {
                png_path = value;
                continue;
            }
            uint64_t z = 0;
            std::string unused;
            // A non-numeric or out-of-range zoom is reported with this fixed message; the one
            // WholeNumber writes is set aside.
            if (!cli::WholeNumber("--zoom", value, 1, kMaxZoom, &z, &unused)) {
                err << "yv-features: --zoom takes a whole number from 1 to " << kMaxZoom << "\n";
                return 2;
            }
            zoom = static_cast<uint32_t>(z);
            continue;
        }
        if (a == "--png" || a == "--zoom") {
            err << "yv-features: " << a << " needs a value (yv-features --help shows the usage)\n";
            return 2;
        }
        // Any word starting with '-', a lone '-' included, is an unknown option here.
        if (!a.empty() && a[0] == '-') {
            err << "yv-features: unknown option '" << a << "' (yv-features --help shows the usage)\n";
            return 2;
        }
        paths.push_back(a);
    }
    if (paths.size() != 2) {
        err << "yv-features: takes two files, IMAGE and RECORD, not " << paths.size()
            << " (yv-features --help shows the usage)\n";
        return 2;
    }

    const std::string& image_path = paths[0];
    const std::string& record_path = paths[1];
    cli::RunFiles files(force);
    sim::GrayImage image;
    std::string error;
    Extraction extraction;
    std::vector<uint8_t> picture;
    // All paths pass through RunFiles before the image is read; the picture path is checked only
    // when --png was given.
    const bool checked = files.Input(image_path, &error) && files.Output(record_path, &error) &&
                         (png_path.empty() || files.Output(png_path, &error));
    if (!checked || !sim::ReadGrayImage(image_path, &image, &error)) {
        err << "yv-features: " << error << "\n";
        return 1;
    }
    // Extraction and drawing both finish before anything is written; failures from here on exit
    // with 1, usage mistakes above with 2.
    if (!ExtractFeatures(image, &extraction, &error) ||
        (!png_path.empty() && !sim::EncodePng(DrawKeypoints(image, extraction, zoom), &picture, &error))) {
        err << "yv-features: " << image_path << ": " << error << "\n";
        return 1;
    }
    // The record is written first, so if writing the picture then fails, the record stays written.
    if (!files.Write(record_path, extraction.record, false, &error) ||
        (!png_path.empty() && !files.Write(png_path, picture, false, &error))) {
        err << "yv-features: " << error << "\n";
        return 1;
    }
    // Reports the keypoint count, the working size, the foreground share out of 128 and the
    // record's length in bytes.
    out << image_path << ": " << cli::Counted(extraction.keypoints.size(), "keypoint", "keypoints") << " in the "
        << extraction.working_width
        << " x " << extraction.working_height << " working image, foreground share "
        << extraction.foreground_share << "/128, record " << extraction.record.size() << " bytes\n";
    return 0;
}

}  // namespace features_tool
