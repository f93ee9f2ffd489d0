// Binding the arguments of a call to the parameters of a function.
#include "py_binding.hpp"

namespace rs {

namespace {

[[noreturn]] void count_error(const SignatureRef& sig, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 sig.name, "exactly", sig.count, sig.count == 1 ? "" : "s", given);
    rethrow_python_error();
}

bool same_name(PyObject* a, PyObject* b) {
    if (a == b) return true;
    return PyUnicode_Check(a) && PyUnicode_Check(b) && PyUnicode_Compare(a, b) == 0;
}

// Position of `name` among the keywords, or -1.
Py_ssize_t find_keyword(PyObject* kwnames, PyObject* name) {
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < n; ++k)
        if (PyTuple_GET_ITEM(kwnames, k) == name) return k;
    for (Py_ssize_t k = 0; k < n; ++k)
        if (same_name(PyTuple_GET_ITEM(kwnames, k), name)) return k;
    return -1;
}

Py_ssize_t find_parameter(const SignatureRef& sig, PyObject* key) {
    for (Py_ssize_t p = 0; p < sig.count; ++p)
        if (sig.keys[p] == key) return p;
    for (Py_ssize_t p = 0; p < sig.count; ++p)
        if (same_name(key, sig.keys[p])) return p;
    return -1;
}

}  // namespace

void bind_arguments(const SignatureRef& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out) {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs > sig.count) count_error(sig, nargs);
    for (Py_ssize_t p = 0; p < nargs; ++p) out[p] = args[p];
    if (nkw == 0) {
        if (nargs != sig.count) count_error(sig, nargs);
        return;
    }
    PyObject* const* kwvalues = args + nargs;
    Py_ssize_t used = 0;
    for (Py_ssize_t p = nargs; p < sig.count; ++p) {
        const Py_ssize_t k = find_keyword(kwnames, sig.keys[p]);
        if (k < 0) count_error(sig, p);
        out[p] = kwvalues[k];
        ++used;
    }
    if (used == nkw) return;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        const Py_ssize_t p = find_parameter(sig, key);
        if (p >= nargs) continue;
        if (p >= 0)
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         sig.name, key);
        else
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name,
                         key);
        rethrow_python_error();
    }
}

}  // namespace rs
