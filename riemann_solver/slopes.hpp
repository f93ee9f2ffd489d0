// Limited slopes of a state array.
#pragma once

#include "limiter.hpp"
#include "views.hpp"

namespace rs {

// The limited slopes of U (0 minmod, 1 van Leer, 2 superbee, any other
// code: zeros), a new array of the shape of U.
// `threads`: how many threads its loop may use.
View<2> computeslope(const View<2>& U, int limiter, int threads);

// The limited slopes of the entries [from, to) of a state whose rows are
// contiguous with M columns, each entry's neighbours M entries before and
// after it in `u` (so `from` is at least M); entry f is written at
// slopes + f doubles, or streamed there (vector_clones.hpp).  Limiters other than none
// only (none writes nothing); superbee writes every column, and the
// caller sets those from 5 on back to zero.
void limit_entries(Limiter limiter, const char* __restrict u, char* __restrict slopes, Py_ssize_t M,
                   Py_ssize_t from, Py_ssize_t to, bool stream);

// The same for the entries [from, to) of one column of contiguous entries
// (from at least 1), each entry's two half values instead of its limited
// slope s: upper[f] = u[f] + 0.5 * s and lower[f] = u[f] - 0.5 * s, the
// values an interface takes of the row above and of the row below it
// (interface_core.hpp).
void limit_halves(Limiter limiter, const double* u, double* upper, double* lower, Py_ssize_t from,
                  Py_ssize_t to);

}  // namespace rs
