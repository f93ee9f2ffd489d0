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

// shape_fn(a), shape_fn being what np.shape was found to be.  NumPy's own
// function (its code unchanged) returns a.shape for one of the module's view
// objects, a type for which no override of its dispatch can exist: that tuple
// is then made here, without the round trip through the Python function.
Ref shape_of(PyObject* shape_fn, PyObject* a);
// np.shape(a)[index]
Ref numpy_shape_item(PyObject* a, Py_ssize_t index);

}  // namespace rs
