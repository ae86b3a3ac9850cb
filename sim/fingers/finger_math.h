/*
 * Reproducible elementary functions for the synthetic fingers.
 *
 * A synthetic finger must come out byte for byte the same from the same seed
 * on every machine and with every compiler. The C library's sin, cos, exp and
 * atan2 may differ in their last bits between libraries, so the generator
 * uses these instead: range reduction and polynomials built only from
 * addition, multiplication, division and square root, which IEEE 754 rounds
 * exactly. The library is compiled without contraction into fused
 * multiply-adds, so every operation rounds as written.
 */
#ifndef YV_SIM_FINGERS_FINGER_MATH_H
#define YV_SIM_FINGERS_FINGER_MATH_H

#include <cstdint>

namespace sim::fingers {

constexpr double kPi = 3.14159265358979323846;

/* For |x| up to about 1e9 (the generator's angles stay within a few turns). */
double Sin(double x);
double Cos(double x);
/* e^x; 0 below −700. */
double Exp(double x);
/* The angle of (x, y) in −π..π; 0 for (0, 0). */
double Atan2(double y, double x);

/* 0 below edge0, 1 above edge1, the cubic 3t² − 2t³ between. */
double SmoothStep(double edge0, double edge1, double x);
double Clamp(double x, double lo, double hi);
/* The nearest integer, halves away from zero. */
long RoundToLong(double x);
/* A grey level: the nearest of 0..255, clamped before the conversion (which
 * would be undefined out of range); not-a-number gives 0. */
uint8_t ToGrey(double value);

}  // namespace sim::fingers

#endif
