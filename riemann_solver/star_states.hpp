// Star states of the linear five-wave Riemann problem through NumPy's arrays
// (the arithmetic is in star_math.hpp).
#pragma once

#include "module_state.hpp"
#include "py_convert.hpp"
#include "star_math.hpp"
#include "views.hpp"

namespace rs {

struct StarStates {
    View<1> left, right;
};

// Division in the star states, as CheckedDivision: a zero divisor fails,
// and the failure is noted with the divisor and the speeds it came from
// (error_notes.hpp).
[[noreturn]] void raise_star_state_division(const WaveSpeeds& speeds);
struct StarStateDivision {
    const WaveSpeeds& speeds;
    template <class T>
    T operator()(T numerator, T divisor) const {
        if (value(divisor) == 0.0) [[unlikely]]
            raise_star_state_division(speeds);
        return numerator / divisor;
    }
};
// Through NumPy: the arrays as NumPy makes them, every index checked.
StarStates computeStarStates(const View<1>& UL, const View<1>& UR, const WaveSpeeds& speeds);

// Whether the star states of work vectors UL and UR are computed natively
// (star_state_fluxes of interface_core.hpp): while NumPy would make zero
// arrays of at least five entries.
inline bool star_states_are_native(const View<1>& UL, const View<1>& UR) {
    const Py_ssize_t n = UL.extent(0);
    return numpy_untouched(NumpyAttr::shape) && numpy_untouched(NumpyAttr::zeros) && n >= 5 &&
           UR.extent(0) >= n;
}

}  // namespace rs
