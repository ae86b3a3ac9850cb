#include "sim/fingers/finger_math.h"

#include <cmath>

namespace sim::fingers {
namespace {

/* π/2 split in two so that k · kHalfPiHigh is exact for the small k used here
 * (the first 33 bits of π/2, then the rest). */
constexpr double kHalfPiHigh = 1.57079632673412561417e+00;
constexpr double kHalfPiLow = 6.07710050650619224932e-11;
constexpr double kTwoOverPi = 6.36619772367581382433e-01;
/* ln 2 split the same way. */
constexpr double kLn2High = 6.93147180369123816490e-01;
constexpr double kLn2Low = 1.90821492927058770002e-10;
constexpr double kInverseLn2 = 1.44269504088896338700e+00;

/* Taylor series on |r| ≤ π/4; the first omitted term is below 1e-18. */
double SinKernel(double r) {
    const double r2 = r * r;
    double p = -1.0 / 355687428096000.0;            /* −1/17! */
    p = p * r2 + 1.0 / 1307674368000.0;             /* 1/15! */
    p = p * r2 - 1.0 / 6227020800.0;                /* −1/13! */
    p = p * r2 + 1.0 / 39916800.0;                  /* 1/11! */
    p = p * r2 - 1.0 / 362880.0;                    /* −1/9! */
    p = p * r2 + 1.0 / 5040.0;                      /* 1/7! */
    p = p * r2 - 1.0 / 120.0;                       /* −1/5! */
    p = p * r2 + 1.0 / 6.0;                         /* 1/3! */
    return r - r * r2 * p;
}

double CosKernel(double r) {
    const double r2 = r * r;
    double p = 1.0 / 20922789888000.0;              /* 1/16! */
    p = p * r2 - 1.0 / 87178291200.0;               /* −1/14! */
    p = p * r2 + 1.0 / 479001600.0;                 /* 1/12! */
    p = p * r2 - 1.0 / 3628800.0;                   /* −1/10! */
    p = p * r2 + 1.0 / 40320.0;                     /* 1/8! */
    p = p * r2 - 1.0 / 720.0;                       /* −1/6! */
    p = p * r2 + 1.0 / 24.0;                        /* 1/4! */
    p = p * r2 - 0.5;                               /* −1/2! */
    return 1.0 + r2 * p;
}

/* x = k · π/2 + r with |r| ≤ π/4; answers r and k mod 4. */
double ReduceQuarterTurns(double x, int* quadrant) {
    const double k = std::floor(x * kTwoOverPi + 0.5);
    *quadrant = static_cast<int>(static_cast<long>(k) & 3);
    return (x - k * kHalfPiHigh) - k * kHalfPiLow;
}

/* atan on |t| ≤ tan(π/16): odd Taylor series; the first omitted term is
 * below 1e-19. */
double AtanKernel(double t) {
    const double t2 = t * t;
    double p = 0.0;
    for (int n = 12; n >= 1; --n) {
        const double term = 1.0 / (2.0 * n + 1.0);
        p = (n % 2 == 1 ? -term : term) + t2 * p;
    }
    return t + t * t2 * p;
}

/* atan on 0 ≤ x ≤ 1: two half-angle steps, atan x = 2 atan(x / (1 + √(1 + x²))),
 * bring the argument below tan(π/16). */
double AtanUnit(double x) {
    const double once = x / (1.0 + std::sqrt(1.0 + x * x));
    const double twice = once / (1.0 + std::sqrt(1.0 + once * once));
    return 4.0 * AtanKernel(twice);
}

}  // namespace

double Sin(double x) {
    int quadrant = 0;
    const double r = ReduceQuarterTurns(x, &quadrant);
    switch (quadrant) {
        case 0: return SinKernel(r);
        case 1: return CosKernel(r);
        case 2: return -SinKernel(r);
        default: return -CosKernel(r);
    }
}

double Cos(double x) {
    int quadrant = 0;
    const double r = ReduceQuarterTurns(x, &quadrant);
    switch (quadrant) {
        case 0: return CosKernel(r);
        case 1: return -SinKernel(r);
        case 2: return -CosKernel(r);
        default: return SinKernel(r);
    }
}

double Exp(double x) {
    if (x < -700.0) return 0.0;
    const double k = std::floor(x * kInverseLn2 + 0.5);
    const double r = (x - k * kLn2High) - k * kLn2Low; /* |r| ≤ 0.35 */
    double p = 1.0;
    for (int n = 15; n >= 1; --n) p = 1.0 + p * r / n;
    return std::ldexp(p, static_cast<int>(k));
}

double Atan2(double y, double x) {
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    if (ax == 0.0 && ay == 0.0) return 0.0;
    double a = ay <= ax ? AtanUnit(ay / ax) : kPi / 2.0 - AtanUnit(ax / ay);
    if (x < 0.0) a = kPi - a;
    return y < 0.0 ? -a : a;
}

double SmoothStep(double edge0, double edge1, double x) {
    const double t = Clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

double Clamp(double x, double lo, double hi) {
    return x < lo ? lo : (x > hi ? hi : x);
}

long RoundToLong(double x) {
    return static_cast<long>(x < 0.0 ? -std::floor(-x + 0.5) : std::floor(x + 0.5));
}

uint8_t ToGrey(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 255.0) return 255;
    return static_cast<uint8_t>(RoundToLong(value));
}

}  // namespace sim::fingers
