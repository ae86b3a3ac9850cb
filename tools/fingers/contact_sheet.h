/*
 * A contact sheet of synthetic fingers: one row per finger, its master
 * finger (shrunk to half size, each touch's sensor window traced on it in
 * the touch's colour) followed by the impressions, each framed in the same
 * colour.
 */
#ifndef YV_TOOLS_FINGERS_CONTACT_SHEET_H
#define YV_TOOLS_FINGERS_CONTACT_SHEET_H

#include <cstdint>

#include "sim/image_file.h"

namespace tools::fingers {

struct ContactSheetLayout {
    uint64_t first_seed = 1;
    uint32_t fingers = 8;
    uint32_t touches = 4;
    uint32_t scale = 2; /* pixels of the sheet per sensor pixel */
};

sim::RgbImage MakeContactSheet(const ContactSheetLayout& layout);

}  // namespace tools::fingers

#endif
