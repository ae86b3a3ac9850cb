/*
 * Pictures for people to look at: a colour canvas that grey images are
 * pasted onto (enlarged by whole pixels), with frames and short captions in
 * a small built-in 5 x 7 font. The demonstration and the finger tools use
 * it for their contact sheets.
 */
#ifndef YV_SIM_PICTURE_H
#define YV_SIM_PICTURE_H

#include <cstdint>
#include <string>

#include "sim/image_file.h"

namespace sim {

struct Colour {
    uint8_t r, g, b;
};

/* The image with every pixel a square of factor × factor pixels. */
GrayImage Enlarge(const GrayImage& image, uint32_t factor);

class Canvas {
public:
    /* Caption glyphs: 5 × 7 cells, one column apart, at `scale` canvas
     * pixels a cell. */
    static constexpr uint32_t kGlyphWidth = 5;
    static constexpr uint32_t kGlyphHeight = 7;
    static constexpr uint32_t kGlyphAdvance = kGlyphWidth + 1;

    Canvas(uint32_t width, uint32_t height, Colour paper);

    /* Pixels outside the canvas are left out. */
    void Set(long x, long y, Colour c);
    void Fill(long x, long y, uint32_t width, uint32_t height, Colour c);
    /* A straight line `width` pixels wide. */
    void Line(double x0, double y0, double x1, double y1, Colour c, uint32_t width = 1);
    /* A grey picture with its top left at (x, y), each pixel a square of
     * `scale` canvas pixels. */
    void Paste(const GrayImage& picture, long x, long y, uint32_t scale);
    /* Letters (drawn as capitals), digits and " -.,:%/()="; any other
     * character is drawn as a space. */
    void Text(long x, long y, const std::string& text, Colour c, uint32_t scale);
    static uint32_t TextWidth(const std::string& text, uint32_t scale);

    RgbImage Take() { return std::move(image_); }

private:
    RgbImage image_;
};

}  // namespace sim

#endif
