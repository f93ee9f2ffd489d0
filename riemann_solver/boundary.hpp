// Ghost states: one-cell ghost states, and the ghost rows of a state array.
#pragma once

#include "views.hpp"

namespace rs {

// A ghost state for one cell: a modified copy (np.copy) of the interior
// state U, never U itself.
View<1> transmissiveBoundary(const View<1>& U);
View<1> freeBoundary(const View<1>& U);
View<1> imposedVelocity(const View<1>& U, double rho, double vd);

// Fills the two ghost rows at each end of U in place (order 2) and returns U.
View<2>& boundarycondition(View<2>& U, int nCells, double rho, double vd, int order);

}  // namespace rs
