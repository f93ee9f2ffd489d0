// The slope limiters and the columns each one limits: asked by the slopes
// of the step-by-step route and by the one pass alike, so that a limiter is
// added in one place (slopes.cpp has the arithmetic).
#pragma once

#include "index.hpp"

namespace rs {

// limiter codes 0, 1 and 2; any other code means zero slopes.
enum class Limiter { minmod, van_leer, superbee, none };

inline Limiter limiter_of(int code) {
    switch (code) {
        case 0: return Limiter::minmod;
        case 1: return Limiter::van_leer;
        case 2: return Limiter::superbee;
        default: return Limiter::none;
    }
}

// The columns the limiting pass goes over in a state of M columns: all of
// them, but superbee's first five only (whether they exist or not: a state
// of fewer has no column 4 to read).
inline Py_ssize_t columns_limited(Limiter limiter, Py_ssize_t M) {
    return limiter == Limiter::superbee ? 5 : M;
}

// Whether column c gets limited slopes (the others keep zero slopes).
inline bool limits_column(Limiter limiter, Py_ssize_t c) {
    return limiter != Limiter::none && c < columns_limited(limiter, c + 1);
}

}  // namespace rs
