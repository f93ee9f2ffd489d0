// The result of every flux function: two flux arrays of the shape of the
// state.
#pragma once

#include "array_view.hpp"

namespace rs {

// For every cell, the flux through its left edge and the flux through its
// right edge; returned to Python in this order.
struct FluxPair {
    View<2> left_edge, right_edge;
};

}  // namespace rs
