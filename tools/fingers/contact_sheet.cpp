/*
 * Draws a contact sheet of synthetic fingers onto one canvas. Geometry turns a layout into sheet
 * sizes, and the SheetGeometry methods place each row, tile and label from those sizes.
 * MakeContactSheet works one finger at a time: it labels the seed, pastes the master at half size
 * and traces each touch's sensor window on it in that touch's colour. For each touch it then fills
 * a coloured tile and pastes the impression inside it, so the colour is left showing as a frame.
 * Geometry and the drawing code share the same constants, so the sheet is exactly as large as
 * Geometry reports.
 */
#include "tools/fingers/contact_sheet.h"

#include <string>
#include <vector>

#include "sim/fingers/synthetic_finger.h"
#include "sim/picture.h"

namespace tools::fingers {
namespace {

using sim::fingers::kMasterHeight;
using sim::fingers::kMasterWidth;
using sim::fingers::kSensorHeight;
using sim::fingers::kSensorWidth;

constexpr uint32_t kGap = 6;       /* between pictures */
constexpr uint32_t kFrame = 2;     /* around an impression */
constexpr uint32_t kLabelGap = 3;  /* between a label and what it names */
constexpr sim::Colour kPaper = {96, 96, 96}; /* the sheet's grey */
constexpr sim::Colour kInk = {255, 255, 255}; /* the labels */
// The master is shown at half size. Shrink drops a trailing odd row or column, since the width and
// height are divided with integer division.
constexpr uint32_t kMasterShrink = 2;

using sim::Canvas;
using sim::Colour;

/* One colour per touch, repeating after eight. */
constexpr Colour kTouchColours[] = {{230, 40, 40},  {40, 170, 40},  {40, 90, 240},  {230, 160, 0},
                                    {180, 40, 200}, {0, 180, 190},  {240, 110, 170}, {120, 120, 0}};

/* The master picture at 1/kMasterShrink, each output pixel the mean of a
 * block. */
sim::GrayImage Shrink(const sim::GrayImage& picture) {
    sim::GrayImage small;
    small.width = picture.width / kMasterShrink;
    small.height = picture.height / kMasterShrink;
    small.pixels.resize(size_t{small.width} * small.height);
    for (uint32_t y = 0; y < small.height; ++y) {
        for (uint32_t x = 0; x < small.width; ++x) {
            // A block holds at most kMasterShrink² = 4 pixels of at most 255, so the sum fits
            // easily in 32 bits.
            uint32_t sum = 0;
            for (uint32_t j = 0; j < kMasterShrink; ++j) {
                for (uint32_t i = 0; i < kMasterShrink; ++i) {
                    sum += picture.pixels[size_t{y * kMasterShrink + j} * picture.width + x * kMasterShrink + i];
                }
            }
            // The mean is rounded to the nearest value, with halves rounded up. For a block 10,
            // 11, 12, 13 the sum is 46, and (46 + 2) / 4 gives 12.
            small.pixels[size_t{y} * small.width + x] =
                static_cast<uint8_t>((sum + kMasterShrink * kMasterShrink / 2) / (kMasterShrink * kMasterShrink));
        }
    }
    return small;
}

/* Traces the border of a touch's sensor window on the shrunk master drawn
 * at (x, y) with `scale`. */
void TraceWindow(Canvas* canvas, const sim::fingers::MasterFinger& finger,
                 const sim::fingers::ImpressionParams& params, long x, long y, uint32_t scale, Colour c) {
    // The master is shrunk by kMasterShrink and then pasted at `scale`, so one master pixel covers
    // scale / 2 sheet pixels. At scale 2 the factor is 1.0; at scale 3 it is 1.5.
    const double factor = static_cast<double>(scale) / kMasterShrink;
    // The window's edges run through the centres of the sensor's outer pixels, columns 0 .. 69 and
    // rows 0 .. 56.
    const double right = kSensorWidth - 1.0;
    const double bottom = kSensorHeight - 1.0;
    auto plot = [&](double column, double row) {
        const sim::fingers::Point p = sim::fingers::SensorToMaster(finger, params, column, row);
        // The cast truncates toward zero, so a master point at 10.8 with factor 1 lands on sheet
        // pixel x + 10.
        canvas->Set(x + static_cast<long>(p.x * factor), y + static_cast<long>(p.y * factor), c);
    };
    // Steps of half a sensor pixel leave no gaps in the traced border at the scales used. The top
    // and bottom edges take 139 points each, from t = 0 to 69.
    for (double t = 0.0; t <= right; t += 0.5) {
        plot(t, 0.0);
        plot(t, bottom);
    }
    for (double t = 0.0; t <= bottom; t += 0.5) {
        plot(0.0, t);
        plot(right, t);
    }
}

/* Labels grow with the sheet, at half its scale. */
uint32_t LabelScale(uint32_t scale) { return (scale + 1) / 2; }

}  // namespace

std::string SeedLabel(uint64_t seed) { return "SEED " + std::to_string(seed); }

std::string TouchLabel(uint32_t touch) { return "TOUCH " + std::to_string(touch); }

// With the default scale 2, a tile is 70·2 + 4 = 144 by 57·2 + 4 = 118 pixels. Four touches then
// add 4 · (6 + 144) = 600 pixels to the width, after the gap and the master. Each row is as tall
// as the taller of the shrunk master and a tile, with its label band above it.
SheetGeometry Geometry(const ContactSheetLayout& layout) {
    SheetGeometry g;
    g.master_width = kMasterWidth / kMasterShrink * layout.scale;
    const uint32_t master_height = kMasterHeight / kMasterShrink * layout.scale;
    g.tile_width = kSensorWidth * layout.scale + 2 * kFrame;
    g.tile_height = kSensorHeight * layout.scale + 2 * kFrame;
    g.row_height = master_height > g.tile_height ? master_height : g.tile_height;
    g.label_scale = LabelScale(layout.scale);
    g.label_band = sim::Canvas::kGlyphHeight * g.label_scale + kLabelGap;
    g.width = kGap + g.master_width + layout.touches * (kGap + g.tile_width) + kGap;
    g.height = kGap + layout.fingers * (g.label_band + g.row_height + kGap);
    return g;
}

long SheetGeometry::RowTop(uint32_t finger) const {
    // Finger f's row begins after f whole bands (label, row and gap) and the first gap. Its own
    // label band is then skipped, so the result is where the picture starts and the label sits
    // above it.
    return kGap + static_cast<long>(finger) * (label_band + row_height + kGap) + label_band;
}

long SheetGeometry::TileLeft(uint32_t touch) const {
    return kGap + master_width + kGap + static_cast<long>(touch) * (tile_width + kGap);
}

long SheetGeometry::TileTop(uint32_t finger) const {
    // row_height is the larger of the master height and the tile height, so the unsigned
    // difference is never negative. It centres the tile vertically beside the master.
    return RowTop(finger) + static_cast<long>(row_height - tile_height) / 2;
}

long SheetGeometry::MasterLeft() { return kGap; }

sim::RgbImage MakeContactSheet(const ContactSheetLayout& layout) {
    const SheetGeometry g = Geometry(layout);
    Canvas canvas(g.width, g.height, kPaper);
    for (uint32_t f = 0; f < layout.fingers; ++f) {
        // Consecutive fingers use consecutive seeds. The caller must keep first_seed + fingers − 1
        // from wrapping.
        const uint64_t seed = layout.first_seed + f;
        const auto finger = sim::fingers::MakeMasterFinger(seed);
        const long top = g.RowTop(f);
        // The seed over the master, the touch numbers over the impressions.
        canvas.Text(SheetGeometry::MasterLeft(), top - static_cast<long>(g.label_band), SeedLabel(seed), kInk,
                    g.label_scale);
        canvas.Paste(Shrink(sim::fingers::MasterImage(finger)), SheetGeometry::MasterLeft(), top, layout.scale);
        for (uint32_t t = 0; t < layout.touches; ++t) {
            // Touch colours cycle through the eight entries, so touch 8 reuses touch 0's red.
            const Colour colour = kTouchColours[t % (sizeof kTouchColours / sizeof kTouchColours[0])];
            const auto params = sim::fingers::DrawImpressionParams(finger, t);
            TraceWindow(&canvas, finger, params, SheetGeometry::MasterLeft(), top, layout.scale, colour);
            const long left = g.TileLeft(t);
            const long tile_top = g.TileTop(f);
            canvas.Text(left, tile_top - static_cast<long>(g.label_band), TouchLabel(t), kInk, g.label_scale);
            // The tile is filled before the impression is pasted. Only the kFrame border of the
            // colour stays visible, matching the window traced on the master.
            canvas.Fill(left, tile_top, g.tile_width, g.tile_height, colour);
            canvas.Paste(sim::fingers::RenderImpression(finger, params), left + kFrame, tile_top + kFrame,
                         layout.scale);
        }
    }
    return canvas.Take();
}

}  // namespace tools::fingers
