// The pictures a run leaves in its pictures folder: every captured image,
// enlarged, and, for a run of several touches, a contact sheet of them. Each
// tile of the sheet is framed in green (the touch counted, or it matched) or
// red, and says what the touch was for, the finger presented, what came of
// it, the enrolled finger a match matched, and why a tile has no picture.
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
    uint64_t finger = 0;      // the finger presented
    std::string outcome;      // "taken", "match", "no image", ...
    bool good = false;
    std::string detail;       // more on the outcome: the enrolled finger a match matched, ...
    sim::GrayImage image;     // empty when there is no picture
    std::string no_picture;   // why there is none
};

// A run of a single touch (a verification) leaves its picture alone: a
// sheet of one tile would only repeat it.
constexpr size_t kFewestTouchesOnASheet = 2;

// What a tile says under its picture, a line each: what the touch was for,
// the finger presented, what came of it, and more on that when there is more.
std::vector<std::string> TileWords(const SheetTouch& touch);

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
