// The accuracy program's two pictures, drawn into RGB images with a small
// bitmap font: the genuine and impostor score distributions (log scale, the
// match threshold marked) and the DET curve on normal-deviate axes with the
// operating point at the threshold and the equal error rate.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>

#include "bench/accuracy/accuracy_eval.h"

namespace accuracy {
namespace {

struct Colour {
    uint8_t r, g, b;
};
constexpr Colour kWhite{255, 255, 255};
constexpr Colour kBlack{0, 0, 0};
constexpr Colour kGrey{215, 215, 215};
constexpr Colour kGenuine{30, 150, 60};
constexpr Colour kImpostor{200, 40, 40};
constexpr Colour kThreshold{40, 70, 220};

// 5 × 7 glyphs, one byte a row, bit 4 the leftmost column.
struct Glyph {
    char c;
    uint8_t rows[7];
};
constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {'%', {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}}, {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}}, {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}},
    {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}}, {'=', {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}}, {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}}, {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}}, {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}}, {'Y', {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}}, {',', {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}},
};

constexpr int kScale = 2;                        // glyph pixels per font pixel
constexpr int kAdvance = 6 * kScale;

class Canvas {
public:
    Canvas(uint32_t w, uint32_t h) {
        image_.width = w;
        image_.height = h;
        image_.pixels.assign(static_cast<size_t>(w) * h * 3, 255);
    }
    void Dot(int x, int y, Colour c) {
        if (x < 0 || y < 0 || x >= static_cast<int>(image_.width) || y >= static_cast<int>(image_.height)) return;
        uint8_t* p = &image_.pixels[(static_cast<size_t>(y) * image_.width + x) * 3];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    }
    void Line(double x0, double y0, double x1, double y1, Colour c, int width = 1) {
        const int steps = static_cast<int>(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0))) + 1;
        for (int i = 0; i <= steps; ++i) {
            const double x = x0 + (x1 - x0) * i / steps;
            const double y = y0 + (y1 - y0) * i / steps;
            for (int dx = 0; dx < width; ++dx)
                for (int dy = 0; dy < width; ++dy) Dot(static_cast<int>(x) + dx - width / 2, static_cast<int>(y) + dy - width / 2, c);
        }
    }
    void Box(int x0, int y0, int x1, int y1, Colour c) {
        for (int y = std::min(y0, y1); y <= std::max(y0, y1); ++y)
            for (int x = std::min(x0, x1); x <= std::max(x0, x1); ++x) Dot(x, y, c);
    }
    // Text with its top-left corner at (x, y); anchor 0 left, 1 centre, 2 right.
    void Text(int x, int y, const std::string& text, Colour c, int anchor = 0) {
        x -= anchor * static_cast<int>(text.size()) * kAdvance / 2;
        for (char ch : text) {
            const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            for (const Glyph& g : kFont) {
                if (g.c != upper) continue;
                for (int row = 0; row < 7; ++row)
                    for (int col = 0; col < 5; ++col)
                        if ((g.rows[row] >> (4 - col) & 1) != 0) Box(x + col * kScale, y + row * kScale, x + col * kScale + kScale - 1, y + row * kScale + kScale - 1, c);
            }
            x += kAdvance;
        }
    }
    const sim::RgbImage& image() const { return image_; }

private:
    sim::RgbImage image_;
};

constexpr int kWidth = 900;
constexpr int kHeight = 600;
constexpr int kLeft = 110, kRight = 30, kTop = 70, kBottom = 80;
constexpr int kTitleY = 10;
constexpr int kAxisLabelY = 40;

struct Axes {
    double x0, x1, y0, y1;  // data range
    double X(double x) const { return kLeft + (x - x0) / (x1 - x0) * (kWidth - kLeft - kRight); }
    double Y(double y) const { return kHeight - kBottom - (y - y0) / (y1 - y0) * (kHeight - kTop - kBottom); }
};

void Frame(Canvas& c) {
    c.Line(kLeft, kTop, kLeft, kHeight - kBottom, kBlack);
    c.Line(kLeft, kHeight - kBottom, kWidth - kRight, kHeight - kBottom, kBlack);
    c.Line(kWidth - kRight, kTop, kWidth - kRight, kHeight - kBottom, kBlack);
    c.Line(kLeft, kTop, kWidth - kRight, kTop, kBlack);
}

std::string Number(double v) {
    char text[32];
    if (v >= 1 || v == 0) std::snprintf(text, sizeof text, "%g", v);
    else std::snprintf(text, sizeof text, "%.4g", v);
    return text;
}

// The standard normal quantile, by bisection on erfc.
double Probit(double p) {
    double lo = -10, hi = 10;
    for (int i = 0; i < 100; ++i) {
        const double mid = (lo + hi) / 2;
        if (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p) lo = mid;
        else hi = mid;
    }
    return (lo + hi) / 2;
}

sim::RgbImage ScorePlot(const Results& results) {
    Canvas c(kWidth, kHeight);
    const std::vector<int32_t> genuine = Scores(results.genuine);
    const std::vector<int32_t> impostor = Scores(results.impostor);
    int32_t top = results.threshold * 2;
    for (int32_t s : genuine) top = std::max(top, s);
    for (int32_t s : impostor) top = std::max(top, s);
    const int32_t step = top <= 2000 ? 250 : top <= 6000 ? 500 : top <= 12000 ? 1000 : 2000;
    const int32_t bin = std::max(step / 10, 1);
    const int32_t end = (top / step + 1) * step;
    const Axes axes{0, static_cast<double>(end), -4, 0};   // log10 of the share of scores in a bin
    for (int d = -4; d <= 0; ++d) {
        c.Line(kLeft, axes.Y(d), kWidth - kRight, axes.Y(d), kGrey);
        c.Text(kLeft - 8, static_cast<int>(axes.Y(d)) - 7, Number(std::pow(10.0, d)), kBlack, 2);
    }
    for (int32_t x = 0; x <= end; x += step) {
        c.Line(axes.X(x), kHeight - kBottom, axes.X(x), kHeight - kBottom + 6, kBlack);
        c.Text(static_cast<int>(axes.X(x)), kHeight - kBottom + 12, std::to_string(x), kBlack, 1);
    }
    auto draw = [&](const std::vector<int32_t>& scores, Colour colour, int offset) {
        if (scores.empty()) return;
        std::vector<size_t> counts(static_cast<size_t>(end / bin) + 1, 0);
        for (int32_t s : scores) ++counts[static_cast<size_t>(std::max(s, 0) / bin)];
        for (size_t k = 0; k < counts.size(); ++k) {
            if (counts[k] == 0) continue;
            const double share = std::max(std::log10(static_cast<double>(counts[k]) / scores.size()), -4.0);
            const int x0 = static_cast<int>(axes.X(static_cast<double>(k * bin))) + offset;
            const int x1 = static_cast<int>(axes.X(static_cast<double>((k + 1) * bin))) - 1 + offset;
            c.Box(x0, static_cast<int>(axes.Y(share)), x1, static_cast<int>(axes.Y(-4)), colour);
        }
    };
    draw(impostor, kImpostor, 0);
    draw(genuine, kGenuine, 0);
    c.Line(axes.X(results.threshold), kTop, axes.X(results.threshold), kHeight - kBottom, kThreshold, 2);
    Frame(c);
    c.Text(kWidth / 2, kTitleY, "SCORES: GENUINE (GREEN), IMPOSTOR (RED), THRESHOLD " + std::to_string(results.threshold) + " (BLUE)",
           kBlack, 1);
    c.Text(kWidth / 2, kHeight - 35, "SCORE", kBlack, 1);
    c.Text(10, kAxisLabelY, "SHARE OF SCORES", kBlack, 0);
    return c.image();
}

sim::RgbImage DetPlot(const Results& results, const Summary& s) {
    Canvas c(kWidth, kHeight);
    const double floor = 1e-5;
    const Axes axes{Probit(floor), Probit(0.5), Probit(floor), Probit(0.5)};
    const double ticks[] = {1e-5, 1e-4, 1e-3, 1e-2, 0.05, 0.2, 0.5};
    const char* labels[] = {"0.001%", "0.01%", "0.1%", "1%", "5%", "20%", "50%"};
    for (size_t i = 0; i < sizeof ticks / sizeof ticks[0]; ++i) {
        const double v = Probit(ticks[i]);
        c.Line(axes.X(v), kTop, axes.X(v), kHeight - kBottom, kGrey);
        c.Line(kLeft, axes.Y(v), kWidth - kRight, axes.Y(v), kGrey);
        c.Text(static_cast<int>(axes.X(v)), kHeight - kBottom + 12, labels[i], kBlack, 1);
        c.Text(kLeft - 8, static_cast<int>(axes.Y(v)) - 7, labels[i], kBlack, 2);
    }
    auto at = [&](double far, double frr) {
        return std::pair<double, double>{axes.X(Probit(std::clamp(far, floor, 0.5))),
                                         axes.Y(Probit(std::clamp(frr, floor, 0.5)))};
    };
    bool first = true;
    std::pair<double, double> last{};
    for (const DetPoint& p : s.det) {
        if (p.far > 0.5 && p.frr > 0.5) continue;
        const auto here = at(p.far, p.frr);
        if (!first) c.Line(last.first, last.second, here.first, here.second, kImpostor, 2);
        last = here;
        first = false;
    }
    c.Line(axes.X(axes.x0), axes.Y(axes.y0), axes.X(axes.x1), axes.Y(axes.y1), kGrey);  // FAR = FRR
    const auto point = at(s.far.rate, s.frr.rate);
    c.Box(static_cast<int>(point.first) - 5, static_cast<int>(point.second) - 5, static_cast<int>(point.first) + 5,
          static_cast<int>(point.second) + 5, kThreshold);
    Frame(c);
    char title[160];
    std::snprintf(title, sizeof title, "DET: FRR %.3f%% FAR %.4f%% AT %d (BLUE), EER %.3f%%", 100 * s.frr.rate,
                  100 * s.far.rate, results.threshold, 100 * s.eer.rate);
    c.Text(kWidth / 2, kTitleY, title, kBlack, 1);
    c.Text(kWidth / 2, kHeight - 35, "FALSE ACCEPT RATE (RATES OF 0 DRAWN AT 0.001%)", kBlack, 1);
    c.Text(10, kAxisLabelY, "FALSE REJECT RATE", kBlack, 0);
    return c.image();
}

}  // namespace

bool WritePlots(const Results& results, const Summary& summary, const std::string& folder, std::string* error) {
    return sim::WriteRgbPng(folder + "/scores.png", ScorePlot(results), error) &&
           sim::WriteRgbPng(folder + "/det.png", DetPlot(results, summary), error);
}

}  // namespace accuracy
