// Flux drivers: computeflux (first order) and computefluxO2 (second order).
#pragma once

#include "material.hpp"
#include "views.hpp"

namespace rs {

// The arguments of computefluxO2 beyond the state and the medium.
struct Step {
    double dt, dx;
    int nCells;
    double vd;
    int limiter;
};

// Both return the pair (left-edge fluxes, right-edge fluxes) as NumPy arrays.
Ref computeflux(const View<2>& U, const Medium& medium, double dx);
Ref computefluxO2(View<2>& U, const Medium& medium, const Step& step);

}  // namespace rs
