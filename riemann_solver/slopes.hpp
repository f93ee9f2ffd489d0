// Limited slopes of a state array.
#pragma once

#include "views.hpp"

namespace rs {

// The limited slopes of U (0 minmod, 1 van Leer, 2 superbee, any other
// code: zeros), a new array of the shape of U.
// `threads`: how many threads its loop may use (0 or 1: one).
View<2> computeslope(const View<2>& U, int limiter, int threads);

}  // namespace rs
