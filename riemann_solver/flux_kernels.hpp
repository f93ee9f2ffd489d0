// Interface fluxes of a state array: computefluxpente (reconstructed states
// and star states) and computeLRFluxes (HLL fluxes of the cell values).
#pragma once

#include "material.hpp"
#include "views.hpp"

namespace rs {

// Two flux arrays of the shape of the state: for every cell, the flux
// through its left edge and the flux through its right edge.  Returned to
// Python in this order.
struct FluxPair {
    View<2> left_edge, right_edge;
};

FluxPair computefluxpente(const View<2>& U, const Medium& medium, const View<2>& Uslopelimit);
FluxPair computeLRFluxes(const View<2>& U, const Medium& medium);

// (np.asarray(left_edge), np.asarray(right_edge))
Ref as_array_pair(const FluxPair& f);

}  // namespace rs
