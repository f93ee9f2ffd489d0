// The half-step predictor of computefluxO2, over every entry of the state,
// ghost rows included:
//   Utemp = U - ((dt/dx) * (fL - fR)) * 0.5
// where fL holds the right-edge fluxes and fR the left-edge ones.
#pragma once

#include "flux_pair.hpp"

namespace rs {

// Over the arrays: dt / dx is formed first (ZeroDivisionError "float
// division" for dx = 0), then each entry, the right-edge flux read (and
// index-tested) before the left-edge one.  `threads`: how many threads the
// loop may use; `fresh`: Utemp shares no memory with the other arrays (its
// entries may then be streamed).
void half_step(const View<2>& U, const FluxPair& f, double dt, double dx, View<2>& Utemp,
               int threads, bool fresh);

// Entries [from, to) of arrays whose rows are all contiguous with the same
// number of columns, in order, with ratio = dt / dx; streamed to Utemp when
// `stream` (vector_clones.hpp).
void half_step_run(const char* u, const char* left_edge, const char* right_edge, double ratio,
                   char* utemp, Py_ssize_t from, Py_ssize_t to, bool stream);

}  // namespace rs
