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

namespace sim::fingers {

constexpr double kPi = 3.14159265358979323846;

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

}  // namespace sim::fingers

#endif
