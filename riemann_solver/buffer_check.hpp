// Validation of a buffer exported for an array view.
#pragma once

#include "py_errors.hpp"

namespace rs {

// Throws with the module's message unless `b` has exactly `ndim` axes of
// native doubles that can be addressed directly.
void check_buffer(const Py_buffer& b, int ndim);

}  // namespace rs
