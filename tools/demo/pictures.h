// The pictures a run leaves in its pictures folder: every captured image,
// enlarged, and a contact sheet of the run's touches. Each tile of the sheet
// is framed in green (the touch counted, or it matched) or red, and says
// what the touch was for, what came of it, the finger a match matched, and
// why a tile has no picture.
#ifndef YV_TOOLS_DEMO_PICTURES_H
#define YV_TOOLS_DEMO_PICTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "sim/image_file.h"

namespace demo {

struct SheetTouch {
    uint32_t touch = 0;       // the touch number, counted from 1
    std::string caption;      // what it was for: "enrol 3", "verify 17"
    std::string outcome;      // "taken", "match", "no image", ...
    bool good = false;
    std::string detail;       // the enrolled finger a match matched
    sim::GrayImage image;     // empty when there is no picture
    std::string no_picture;   // why there is none
};

sim::RgbImage DrawContactSheet(const std::vector<SheetTouch>& touches);

// The sheet's file name, after the run's touches
// ("contact-sheet-touch17-23.png"), so that no run's sheet takes the name
// of another's.
std::string ContactSheetName(const std::vector<SheetTouch>& touches);

// The highest touch number that the names of the pictures in `folder` carry
// ("NNN-KIND-touchN.png", "contact-sheet-touchA-B.png"); 0 when none does.
uint32_t LastTouchPictured(const std::string& folder);

}  // namespace demo

#endif
