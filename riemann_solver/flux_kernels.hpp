// Interface fluxes of a state array: computefluxpente (reconstructed states
// and star states) and computeLRFluxes (HLL fluxes of the cell values).
#pragma once

#include "flux_pair.hpp"
#include "medium.hpp"
#include "route.hpp"
#include "views.hpp"

namespace rs {

// Both follow the plan of the call they belong to.
FluxPair computefluxpente(const View<2>& U, const Medium& medium, const View<2>& Uslopelimit,
                          const CallPlan& plan);
FluxPair computeLRFluxes(const View<2>& U, const Medium& medium, const CallPlan& plan);

// (np.asarray(left_edge), np.asarray(right_edge))
Ref as_array_pair(const FluxPair& f);

}  // namespace rs
