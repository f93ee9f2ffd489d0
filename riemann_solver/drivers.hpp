// Flux drivers: computeflux (first order) and computefluxO2 (second order).
#pragma once

#include "medium.hpp"
#include "route.hpp"
#include "views.hpp"

namespace rs {

// Both return the pair (left-edge fluxes, right-edge fluxes) as NumPy arrays,
// following the plan of their call.
Ref computeflux(const View<2>& U, const Medium& medium, double dx, const CallPlan& plan);
Ref computefluxO2(View<2>& U, const Medium& medium, const Step& step, const CallPlan& plan);

}  // namespace rs
