// Integer conversions.
#include "py_convert.hpp"

#include <climits>

namespace rs {

namespace {

// An int, or the result of the value's __int__.
Ref integer_of(PyObject* value) {
    // Subclasses of int, bool included, pass as they are, without a call of their __int__.
    if (PyLong_Check(value)) return Ref::borrowed(value);
    PyNumberMethods* nb = Py_TYPE(value)->tp_as_number;
    if (nb == nullptr || nb->nb_int == nullptr) raise(PyExc_TypeError, "an integer is required");
    // A float has this slot too and is truncated: 2.7 becomes 2.
    Ref result(nb->nb_int(value));
    if (!result) {
        if (!PyErr_Occurred()) raise(PyExc_TypeError, "an integer is required");
        rethrow_python_error();
    }
    if (!PyLong_CheckExact(result.get())) {
        if (!PyLong_Check(result.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         Py_TYPE(result.get())->tp_name);
            rethrow_python_error();
        }
        // The result is negative when the warning filters turn the warning into an exception;
        // otherwise the subclass instance is used.
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an "
                             "instance of a strict subclass of int is deprecated, and may be "
                             "removed in a future version of Python.",
                             Py_TYPE(result.get())->tp_name) < 0)
            rethrow_python_error();
    }
    return result;
}

long long integer_value(PyObject* value, long long lo, long long hi) {
    Ref integer = integer_of(value);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(integer.get(), &overflow);
    // -1 is also a valid value, so the error indicator decides. An int beyond long long sets
    // overflow but no exception, and is caught by the range check below.
    if (v == -1 && PyErr_Occurred()) rethrow_python_error();
    if (overflow != 0 || v < lo || v > hi)
        raise(PyExc_OverflowError, "value too large to convert to int");
    return v;
}

}  // namespace

int to_int(PyObject* value) { return static_cast<int>(integer_value(value, INT_MIN, INT_MAX)); }

Py_ssize_t to_index(PyObject* value) {
    // The bounds passed are those of Py_ssize_t, so the cast loses nothing.
    return static_cast<Py_ssize_t>(integer_value(value, PY_SSIZE_T_MIN, PY_SSIZE_T_MAX));
}

}  // namespace rs
