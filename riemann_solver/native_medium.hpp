// The constants of a call on the native route, and the bounds of the test
// that lets a law value through a block or a pass (law_values.hpp).
#pragma once

namespace rs {

class CompiledLaw;

struct NativeMedium {
    double rho, beta, lc2, cdL, cdR;
    const CompiledLaw* law;
    // The flux arrays are new, with rows of six contiguous entries, and
    // large: their rows are streamed (vector_clones.hpp).
    bool stream = false;
};

// A law value lets its interface through a block or a pass when A / rho is
// clearly above kSmallestQuotient: the wave speed is then above 1e-75, so
// that with |rho| of at least kSmallestDensity no product or sum of the
// block's arithmetic that the serial loop divides by or tests against zero
// can be zero.  NaN, negative and tiny quotients are left to the serial
// loop.
inline constexpr double kSmallestQuotient = 1e-150;
inline constexpr double kSmallestDensity = 1e-100;

}  // namespace rs
