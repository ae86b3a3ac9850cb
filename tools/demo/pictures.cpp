#include "tools/demo/pictures.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>

#include "sim/fingers/synthetic_finger.h"
#include "sim/picture.h"

namespace demo {
namespace {

// Each image at twice its size, eight to a row, a frame of 3 pixels; the
// texts under it at twice the font's size, a longer name at its own size.
constexpr uint32_t kSheetScale = 2;
constexpr uint32_t kTextScale = 2;
constexpr uint32_t kSmallTextScale = 1;
constexpr uint32_t kSmallLines = 2;
constexpr uint32_t kColumns = 8;
constexpr uint32_t kGap = 12;
constexpr uint32_t kFrame = 3;
constexpr uint32_t kTextLines = 4;  // what for, the finger presented, what came of it, more on that
constexpr size_t kOutcomeLine = 2;  // of TileWords
constexpr size_t kDetailLine = 3;
constexpr sim::Colour kPaper = {40, 40, 40};
constexpr sim::Colour kInk = {230, 230, 230};
constexpr sim::Colour kGood = {60, 200, 90};
constexpr sim::Colour kBad = {230, 70, 60};

constexpr char kSheetPrefix[] = "contact-sheet-touch";
constexpr char kTouchMark[] = "-touch";
constexpr char kPngSuffix[] = ".png";

uint32_t CharactersIn(uint32_t width, uint32_t scale) {
    return (width + scale) / (sim::Canvas::kGlyphAdvance * scale);
}

// The words of `text` in lines of at most `room` characters; a word longer
// than a line is cut where the line ends.
std::vector<std::string> Wrap(const std::string& text, uint32_t room) {
    std::vector<std::string> lines;
    std::string line;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(at, end - at);
        at = end + 1;
        while (!word.empty()) {
            const size_t needed = line.empty() ? word.size() : line.size() + 1 + word.size();
            if (needed <= room) {
                line += (line.empty() ? "" : " ") + word;
                word.clear();
            } else if (line.empty()) {
                lines.push_back(word.substr(0, room));
                word.erase(0, room);
            } else {
                lines.push_back(line);
                line.clear();
            }
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// More on the outcome, under it: at the captions' size when it fits the
// tile, else smaller, over two lines, broken between words where that
// leaves room for all of it (a long finger's name is cut where a line ends).
void DrawDetail(sim::Canvas& canvas, long left, long top, uint32_t width, const std::string& detail, sim::Colour c) {
    if (detail.size() <= CharactersIn(width, kTextScale)) {
        canvas.Text(left, top, detail, c, kTextScale);
        return;
    }
    const uint32_t room = CharactersIn(width, kSmallTextScale);
    std::vector<std::string> lines = Wrap(detail, room);
    if (lines.size() > kSmallLines) {
        lines.clear();
        for (size_t at = 0; at < detail.size(); at += room) lines.push_back(detail.substr(at, room));
    }
    const uint32_t line = sim::Canvas::kGlyphHeight * kSmallTextScale + 1;
    for (uint32_t n = 0; n < kSmallLines && n < lines.size(); ++n) {
        canvas.Text(left, top + static_cast<long>(n * line), lines[n], c, kSmallTextScale);
    }
}

// Why a tile has no picture, written where the picture would be.
void DrawNoPicture(sim::Canvas& canvas, long left, long top, uint32_t width, uint32_t height, const std::string& why) {
    canvas.Fill(left, top, width, height, kPaper);
    const uint32_t line = sim::Canvas::kGlyphHeight * kTextScale + kGap / 2;
    const std::vector<std::string> lines = Wrap(why, CharactersIn(width, kTextScale));
    long y = top + static_cast<long>(height / 2) - static_cast<long>(lines.size() * line / 2);
    for (const std::string& text : lines) {
        const long x = left + static_cast<long>((width - sim::Canvas::TextWidth(text, kTextScale)) / 2);
        canvas.Text(x, y, text, kInk, kTextScale);
        y += line;
    }
}

// The number at `at` in `name`, moving `at` past it; false when there is none.
bool TakeNumber(const std::string& name, size_t* at, uint32_t* number) {
    const size_t start = *at;
    uint64_t value = 0;
    while (*at < name.size() && name[*at] >= '0' && name[*at] <= '9' && value <= UINT32_MAX) {
        value = value * 10 + static_cast<uint64_t>(name[(*at)++] - '0');
    }
    *number = static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
    return *at > start;
}

}  // namespace

std::vector<std::string> TileWords(const SheetTouch& touch) {
    std::vector<std::string> words = {touch.caption, "finger " + std::to_string(touch.finger), touch.outcome};
    if (!touch.detail.empty()) words.push_back(touch.detail);
    return words;
}

sim::RgbImage DrawContactSheet(const std::vector<SheetTouch>& touches) {
    const uint32_t image_width = sim::fingers::kSensorWidth * kSheetScale;
    const uint32_t image_height = sim::fingers::kSensorHeight * kSheetScale;
    const uint32_t line = sim::Canvas::kGlyphHeight * kTextScale + kGap / 2;
    const uint32_t tile_width = image_width + 2 * kFrame;
    const uint32_t tile_height = image_height + 2 * kFrame + kTextLines * line;
    const uint32_t count = static_cast<uint32_t>(std::max<size_t>(touches.size(), 1));
    const uint32_t columns = std::min(kColumns, count);
    const uint32_t rows = (count + columns - 1) / columns;
    sim::Canvas canvas(kGap + columns * (tile_width + kGap), kGap + rows * (tile_height + kGap), kPaper);
    for (size_t n = 0; n < touches.size(); ++n) {
        const SheetTouch& t = touches[n];
        const sim::Colour verdict = t.good ? kGood : kBad;
        const long left = kGap + static_cast<long>(n % columns) * (tile_width + kGap);
        const long top = kGap + static_cast<long>(n / columns) * (tile_height + kGap);
        canvas.Fill(left, top, tile_width, image_height + 2 * kFrame, verdict);
        if (t.image.pixels.empty()) {
            DrawNoPicture(canvas, left + kFrame, top + kFrame, image_width, image_height, t.no_picture);
        } else {
            canvas.Paste(t.image, left + kFrame, top + kFrame, kSheetScale);
        }
        // What the touch was for and the finger presented in ink, what came
        // of it in the verdict's colour.
        const std::vector<std::string> words = TileWords(t);
        for (size_t w = 0; w < words.size(); ++w) {
            const long y = kGap / 2 + static_cast<long>(image_height + 2 * kFrame + w * line) + top;
            if (w == kDetailLine) {
                DrawDetail(canvas, left, y, tile_width, words[w], verdict);
            } else {
                canvas.Text(left, y, words[w], w < kOutcomeLine ? kInk : verdict, kTextScale);
            }
        }
    }
    return canvas.Take();
}

std::string ContactSheetName(const std::vector<SheetTouch>& touches) {
    std::string name = kSheetPrefix;
    if (!touches.empty()) {
        name += std::to_string(touches.front().touch);
        if (touches.back().touch != touches.front().touch) name += "-" + std::to_string(touches.back().touch);
    }
    return name + kPngSuffix;
}

uint32_t LastTouchPictured(const std::string& folder) {
    uint32_t last = 0;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return last;
    const size_t suffix = std::strlen(kPngSuffix);
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, kPngSuffix) != 0) continue;
        const size_t mark = name.rfind(kTouchMark);
        if (mark == std::string::npos) continue;
        size_t at = mark + std::strlen(kTouchMark);
        uint32_t number = 0;
        // "touchN", or a sheet's "touchA-B".
        while (TakeNumber(name, &at, &number)) {
            last = std::max(last, number);
            if (at < name.size() && name[at] == '-') ++at;
        }
    }
    closedir(dir);
    return last;
}

}  // namespace demo
