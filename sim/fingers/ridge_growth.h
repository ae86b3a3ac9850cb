/*
 * Ridges grown from noise by oriented filtering.
 *
 * The raster starts as white noise and is filtered again and again with a
 * Gabor filter tuned, pixel by pixel, to the local ridge orientation and
 * period, the result being amplified and clipped after each pass. Ridges
 * emerge along the flow; where the phases grown from different places meet,
 * they end or fork, so every seed gives its own ridge endings and
 * bifurcations, where a real finger has its minutiae.
 */
#ifndef YV_SIM_FINGERS_RIDGE_GROWTH_H
#define YV_SIM_FINGERS_RIDGE_GROWTH_H

#include <cstdint>
#include <vector>

namespace sim::fingers {

struct RidgeGrowthInput {
    uint32_t width = 0;
    uint32_t height = 0;
    const std::vector<double>* orientation = nullptr; /* per pixel, 0..π */
    const std::vector<double>* period = nullptr;      /* per pixel, pixels */
    uint64_t seed = 0;                                /* the starting noise */
};

/* The grown ridge field, width × height, row-major: positive on ridges and
 * negative in valleys, about ±1 at their middles. */
std::vector<double> GrowRidges(const RidgeGrowthInput& input);

}  // namespace sim::fingers

#endif
