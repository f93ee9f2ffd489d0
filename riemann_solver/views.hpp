// View objects (the Python form of array views) and the conversion of a
// Python value to an array view.
#pragma once

#include "array_view.hpp"

namespace rs {

extern PyTypeObject ViewType;

// Converts a Python value to a view with ND axes: None gives the unset view,
// one of our view objects is used as it is, anything else is asked for a
// writable buffer of native doubles with ND axes.
template <int ND>
View<ND> to_view(PyObject* value);
extern template View<1> to_view<1>(PyObject*);
extern template View<2> to_view<2>(PyObject*);

}  // namespace rs
