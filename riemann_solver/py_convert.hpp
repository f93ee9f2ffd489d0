// Conversions of Python values to typed values, and the division of doubles.
#pragma once

#include "ordered.hpp"
#include "py_errors.hpp"

namespace rs {

// Double: an exact float is taken directly, anything else goes through the
// interpreter's float conversion.
inline double to_double(PyObject* value) {
    if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
    const double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) rethrow_python_error();
    return d;
}

// 32-bit signed int: ints by value, other values through their __int__.
int to_int(PyObject* value);
// The same rules for a count or an index that lives in Py_ssize_t.
Py_ssize_t to_index(PyObject* value);

// Division of two typed doubles: a zero divisor (of either sign) fails.
template <class T>
T divide(T numerator, T divisor) {
    if (value(divisor) == 0.0) raise(PyExc_ZeroDivisionError, "float division");
    return numerator / divisor;
}

// Division for the interface core (interface_core.hpp) as above: a zero
// divisor fails (the core's other way is PlainDivision).
struct CheckedDivision {
    template <class T>
    T operator()(T numerator, T divisor) const {
        return divide(numerator, divisor);
    }
};

}  // namespace rs
