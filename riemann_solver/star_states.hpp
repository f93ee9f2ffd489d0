// Star states of the linear five-wave Riemann problem between two interface
// state vectors (v, sig, 0, lc*lc*p, q).
#pragma once

#include "views.hpp"

namespace rs {

// Signed speeds: the left ones negative, the right ones positive.
struct WaveSpeeds {
    double cL, cR, cdL, cdR, rho, beta;
};

struct StarStates {
    View<1> left, right;
};
// Through NumPy: the arrays as NumPy makes them, every index checked.
StarStates computeStarStates(const View<1>& UL, const View<1>& UR, const WaveSpeeds& speeds);

// Natively, while NumPy would make zero arrays of at least five entries:
// the five entries of each star state that the flux kernel reads.
struct StarScratch {
    double left[5];
    double right[5];
};
bool star_states_are_native(const View<1>& UL, const View<1>& UR);
void computeStarStates_native(const UncheckedAccess<1>& UL, const UncheckedAccess<1>& UR,
                              const WaveSpeeds& speeds, StarScratch& scratch);

}  // namespace rs
