/*
 * A contact sheet of synthetic fingers: one row per finger, labelled with
 * its seed, its master finger (shrunk to half size, each touch's sensor
 * window traced on it in the touch's colour) followed by the impressions,
 * each framed in the same colour and labelled with its touch number.
 */
#ifndef YV_TOOLS_FINGERS_CONTACT_SHEET_H
#define YV_TOOLS_FINGERS_CONTACT_SHEET_H

#include <cstdint>
#include <string>

#include "sim/image_file.h"

namespace tools::fingers {

struct ContactSheetLayout {
    uint64_t first_seed = 1;
    uint32_t fingers = 8;
    uint32_t touches = 4;
    uint32_t scale = 2; /* pixels of the sheet per sensor pixel */
};

/* Where things lie on a sheet, in sheet pixels. A row's label band (the
 * seed over the master) lies just above its top; a touch's label lies as
 * far above its tile. */
struct SheetGeometry {
    uint32_t width = 0, height = 0;
    uint32_t master_width = 0;
    uint32_t tile_width = 0, tile_height = 0;
    uint32_t row_height = 0;
    uint32_t label_scale = 0; /* sheet pixels per font cell */
    uint32_t label_band = 0;  /* a label's height and the gap below it */
    long RowTop(uint32_t finger) const;
    long TileLeft(uint32_t touch) const;
    long TileTop(uint32_t finger) const;
    static long MasterLeft();
};
SheetGeometry Geometry(const ContactSheetLayout& layout);

/* The labels' texts. */
std::string SeedLabel(uint64_t seed);
std::string TouchLabel(uint32_t touch);

sim::RgbImage MakeContactSheet(const ContactSheetLayout& layout);

}  // namespace tools::fingers

#endif
