// The accuracy program's two pictures, drawn into RGB images with a small
// bitmap font: the genuine and impostor score distributions (log scale, the
// match threshold marked) and the DET curve on normal-deviate axes with the
// operating point at the threshold and the equal error rate.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "bench/accuracy/accuracy_eval.h"
#include "sim/picture.h"

namespace accuracy {
namespace {

using sim::Colour;
// The titles name these colours in words (green, red, blue), so a colour change needs the matching
// title changed too.
constexpr Colour kWhite{255, 255, 255};
constexpr Colour kBlack{0, 0, 0};
constexpr Colour kGrey{215, 215, 215};
constexpr Colour kGenuine{30, 150, 60};
constexpr Colour kImpostor{200, 40, 40};
constexpr Colour kThreshold{40, 70, 220};

constexpr uint32_t kTextScale = 2;  // picture pixels per font pixel

// A plot: the shared canvas on white, boxes by their corners, and text
// anchored at its left (0), centre (1) or right (2).
class Plot {
public:
    Plot(uint32_t w, uint32_t h) : canvas_(w, h, kWhite) {}
    void Line(double x0, double y0, double x1, double y1, Colour c, int width = 1) {
        canvas_.Line(x0, y0, x1, y1, c, static_cast<uint32_t>(width));
    }
    // The corners may be given in either order and both are included: (10, 5, 7, 5) fills x 7 to
    // 10, four pixels wide and one high.
    void Box(int x0, int y0, int x1, int y1, Colour c) {
        canvas_.Fill(std::min(x0, x1), std::min(y0, y1), static_cast<uint32_t>(std::abs(x1 - x0) + 1),
                     static_cast<uint32_t>(std::abs(y1 - y0) + 1), c);
    }
    // The text is shifted left by anchor times half its width: with a width of 100, anchor 1
    // starts at x - 50 and anchor 2 at x - 100.
    void Text(int x, int y, const std::string& text, Colour c, int anchor = 0) {
        const int width = static_cast<int>(sim::Canvas::TextWidth(text, kTextScale));
        canvas_.Text(x - anchor * width / 2, y, text, c, kTextScale);
    }
    sim::RgbImage Take() { return canvas_.Take(); }

private:
    sim::Canvas canvas_;
};

// The plot area runs from x 110 to 870 and from y 70 to 520. The axes, frame and note box are all
// derived from these margins.
constexpr int kWidth = 900;
constexpr int kHeight = 600;
constexpr int kLeft = 110, kRight = 30, kTop = 70, kBottom = 80;
constexpr int kTitleY = 10;
constexpr int kNoteLine = 24;    // a line of text at kTextScale, and a gap
constexpr int kNoteMargin = 20;
constexpr int kAxisLabelY = 40;

// Maps data to pixels. x0 goes to kLeft and x1 to the right margin, while Y is flipped, so y0
// lands at the bottom (520) and y1 at the top (70); each range must not be empty.
struct Axes {
    double x0, x1, y0, y1;  // data range
    double X(double x) const { return kLeft + (x - x0) / (x1 - x0) * (kWidth - kLeft - kRight); }
    double Y(double y) const { return kHeight - kBottom - (y - y0) / (y1 - y0) * (kHeight - kTop - kBottom); }
};

// It is drawn after the bars and curve, so the frame lies over their edges.
void Frame(Plot& c) {
    c.Line(kLeft, kTop, kLeft, kHeight - kBottom, kBlack);
    c.Line(kLeft, kHeight - kBottom, kWidth - kRight, kHeight - kBottom, kBlack);
    c.Line(kWidth - kRight, kTop, kWidth - kRight, kHeight - kBottom, kBlack);
    c.Line(kLeft, kTop, kWidth - kRight, kTop, kBlack);
}

// Values of 1 or more, and 0, print with %g ("1", "0"), while values below 1 use %.4g, so labels
// such as 0.001 keep their digits.
std::string Number(double v) {
    char text[32];
    if (v >= 1 || v == 0) std::snprintf(text, sizeof text, "%g", v);
    else std::snprintf(text, sizeof text, "%.4g", v);
    return text;
}

// The standard normal quantile, by bisection on erfc.
double Probit(double p) {
    // The interval [-10, 10] is halved 100 times, far below double precision. The function 0.5 *
    // erfc(-x / sqrt 2) is the normal CDF and increases, so moving `lo` up while it is below p
    // closes in on the quantile: p = 0.5 gives 0.
    double lo = -10, hi = 10;
    for (int i = 0; i < 100; ++i) {
        const double mid = (lo + hi) / 2;
        if (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p) lo = mid;
        else hi = mid;
    }
    return (lo + hi) / 2;
}

}  // namespace

sim::RgbImage ScorePlot(const Results& results) {
    Plot c(kWidth, kHeight);
    const std::vector<int32_t> genuine = Scores(results.genuine);
    const std::vector<int32_t> impostor = Scores(results.impostor);
    // The axis reaches at least twice the threshold, so the threshold line never sits at the right
    // edge.
    int32_t top = results.threshold * 2;
    for (int32_t s : genuine) top = std::max(top, s);
    for (int32_t s : impostor) top = std::max(top, s);
    // For example, top 1800 gives step 250, bin 25 and end (7 + 1) * 250 = 2000; every score is
    // below `end`, so its bin index is at most end / bin.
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
        // Negative scores are counted in the first bin.
        for (int32_t s : scores) ++counts[static_cast<size_t>(std::max(s, 0) / bin)];
        for (size_t k = 0; k < counts.size(); ++k) {
            if (counts[k] == 0) continue;
            // The share is clamped at 10^-4, so a bin holding fewer than one score in ten thousand
            // still shows as a one-pixel bar on the bottom line.
            const double share = std::max(std::log10(static_cast<double>(counts[k]) / scores.size()), -4.0);
            const int x0 = static_cast<int>(axes.X(static_cast<double>(k * bin))) + offset;
            const int x1 = static_cast<int>(axes.X(static_cast<double>((k + 1) * bin))) - 1 + offset;
            c.Box(x0, static_cast<int>(axes.Y(share)), x1, static_cast<int>(axes.Y(-4)), colour);
        }
    };
    // Impostors are drawn first, so where bins overlap the genuine bars cover them; the threshold
    // line comes after both bars.
    draw(impostor, kImpostor, 0);
    draw(genuine, kGenuine, 0);
    c.Line(axes.X(results.threshold), kTop, axes.X(results.threshold), kHeight - kBottom, kThreshold, 2);
    Frame(c);
    c.Text(kWidth / 2, kTitleY, "SCORES: GENUINE (GREEN), IMPOSTOR (RED), THRESHOLD " + std::to_string(results.threshold) + " (BLUE)",
           kBlack, 1);
    c.Text(kWidth / 2, kHeight - 35, "SCORE", kBlack, 1);
    c.Text(10, kAxisLabelY, "SHARE OF SCORES", kBlack, 0);
    return c.Take();
}

sim::RgbImage DetPlot(const Results& results, const Summary& s) {
    Plot c(kWidth, kHeight);
    const double floor = 1e-5;
    // Both axes run from the normal quantile of 1e-5 (about -4.26) to 0, the quantile of 0.5, so
    // the grey diagonal drawn later is where FAR equals FRR.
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
    // Rates are clamped into [1e-5, 0.5] before mapping, so a rate of 0 sits on the bottom or left
    // edge, as the axis label says.
    auto at = [&](double far, double frr) {
        return std::pair<double, double>{axes.X(Probit(std::clamp(far, floor, 0.5))),
                                         axes.Y(Probit(std::clamp(frr, floor, 0.5)))};
    };
    bool first = true;
    std::pair<double, double> last{};
    for (const DetPoint& p : s.det) {
        // Points with both rates above one half are skipped; each kept point is joined to the
        // previous kept one.
        if (p.far > 0.5 && p.frr > 0.5) continue;
        const auto here = at(p.far, p.frr);
        if (!first) c.Line(last.first, last.second, here.first, here.second, kImpostor, 2);
        last = here;
        first = false;
    }
    c.Line(axes.X(axes.x0), axes.Y(axes.y0), axes.X(axes.x1), axes.Y(axes.y1), kGrey);  // FAR = FRR
    // The operating point at the threshold is marked with an 11 by 11 pixel square.
    const auto point = at(s.far.rate, s.frr.rate);
    c.Box(static_cast<int>(point.first) - 5, static_cast<int>(point.second) - 5, static_cast<int>(point.first) + 5,
          static_cast<int>(point.second) + 5, kThreshold);
    Frame(c);
    const std::vector<std::string> note = DetNote(s);
    if (!note.empty()) {
        // On white, over the grid, in the middle of the frame.
        const int top = (kTop + kHeight - kBottom) / 2 - static_cast<int>(note.size()) * kNoteLine / 2;
        c.Box(kLeft + kNoteMargin, top - kNoteMargin, kWidth - kRight - kNoteMargin,
              top + static_cast<int>(note.size()) * kNoteLine + kNoteMargin, kWhite);
        for (size_t i = 0; i < note.size(); ++i)
            c.Text((kLeft + kWidth - kRight) / 2, top + static_cast<int>(i) * kNoteLine, note[i], kBlack, 1);
    }
    c.Text(kWidth / 2, kTitleY, DetTitle(results, s), kBlack, 1);
    c.Text(kWidth / 2, kHeight - 35, "FALSE ACCEPT RATE (RATES OF 0 DRAWN AT 0.001%)", kBlack, 1);
    c.Text(10, kAxisLabelY, "FALSE REJECT RATE", kBlack, 0);
    return c.Take();
}

// The checks run in order: missing genuine scores, then missing impostor scores, then complete
// separation (highest impostor below lowest genuine); otherwise there is no note.
std::vector<std::string> DetNote(const Summary& s) {
    if (s.genuine.count == 0) return {"NO CURVE: THERE ARE NO GENUINE SCORES"};
    if (s.impostor.count == 0) return {"NO CURVE: THERE ARE NO IMPOSTOR SCORES"};
    if (s.impostor.max >= s.genuine.min) return {};
    const std::string lowest = std::to_string(s.genuine.min);
    const std::string highest = std::to_string(s.impostor.max);
    return {"NO CURVE: THE SCORES SEPARATE COMPLETELY", "EVERY GENUINE SCORE (LOWEST " + lowest + ") IS ABOVE",
            "EVERY IMPOSTOR SCORE (HIGHEST " + highest + "): ANY THRESHOLD",
            "ABOVE " + highest + " AND UP TO " + lowest + " MAKES NO ERROR ON THESE",
            "SCORES, SO EVERY POINT LIES ON AN AXIS"};
}

std::string DetTitle(const Results& results, const Summary& s) {
    char title[160];
    // snprintf cuts the title short rather than overrunning the 160-byte buffer.
    std::snprintf(title, sizeof title, "DET: FRR %.3f%% FAR %.3f%% AT %d (BLUE), EER %.3f%%", 100 * s.frr.rate,
                  100 * s.far.rate, results.threshold, 100 * s.eer.rate);
    return title;
}

}  // namespace accuracy
