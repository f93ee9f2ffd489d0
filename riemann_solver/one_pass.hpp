// computefluxO2 in one pass on the native route.
//
// With a compiled law that runs no Python code, NumPy untouched and the
// module's own computefluxpente in the namespace, nothing the call does
// between its first boundary condition and its result can be seen: the
// slopes, the first fluxes, the predicted state and its slopes are the
// module's own arrays, and no Python code runs meanwhile.  The pass then
// goes once over the state, a tile of rows at a time, each tile through
// every step (slopes, fluxes, predictor, ghost rows of the predicted state,
// its slopes, the final fluxes) while its rows are in the caches; only the
// state is read and only the two final flux arrays are written.  Every value
// is made by the same operations as the steps one after the other make it.
// The law is called once for each side of each interface of both flux
// evaluations, tile by tile.
#pragma once

#include "flux_pair.hpp"
#include "medium.hpp"
#include "route.hpp"

#include <optional>

namespace rs {

// Steps 3 to 8 of computefluxO2 after the boundary condition of the state,
// for a call whose plan tries the one pass: the final pair of flux arrays,
// or nothing when a law value stops it (zero, negative, NaN or tiny, as for
// the blocks of native_blocks.hpp).  The caller then goes step by step,
// which gives what the law's values make of the call: nothing of the pass
// is left anywhere.
std::optional<FluxPair> second_order_in_one_pass(const View<2>& U, const Medium& medium,
                                                 const Step& step, const CallPlan& plan);

// computeflux the same way: the fluxes of the state with zero slopes, without
// an array of zeros to read them from.
std::optional<FluxPair> first_order_in_one_pass(const View<2>& U, const CallPlan& plan);

}  // namespace rs
