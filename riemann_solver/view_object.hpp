// The layout of view objects, shared by the sources that implement them.
#pragma once

#include "py_errors.hpp"

namespace rs {

struct ViewObject {
    PyObject_HEAD Py_buffer buffer;  // the exporter's buffer, held while the view lives
    int ndim;
    char* data;
    Py_ssize_t shape[2];
    Py_ssize_t strides[2];
};

inline ViewObject* as_view(PyObject* self) { return reinterpret_cast<ViewObject*>(self); }

// The view's shape attribute: a new tuple of its extents (NULL and an
// exception set when it cannot be made).
PyObject* view_shape_tuple(PyObject* view);

// What view objects offer Python code beyond the buffer protocol, indexing
// and their attributes (view_extras.cpp): tolist(), iteration over axis 0
// and a repr with the values.
extern PyMethodDef view_methods[];
PyObject* view_iter(PyObject* self);
PyObject* view_repr(PyObject* self);
extern PyTypeObject ViewIteratorType;

}  // namespace rs
