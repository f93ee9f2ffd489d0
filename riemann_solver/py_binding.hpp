// Argument binding of the Python-visible functions: positional or keyword,
// every parameter required, with the module's messages.
#pragma once

#include "py_errors.hpp"

#include <array>
#include <cstddef>

namespace rs {

// The name of a function and its parameter names, in order.  `keys` holds
// the interned parameter names, made at start-up and kept for the process.
struct SignatureRef {
    const char* name;
    Py_ssize_t count;
    const char* const* parameters;
    PyObject** keys;
};

template <std::size_t N>
struct Signature {
    const char* name;
    std::array<const char*, N> parameters;
    std::array<PyObject*, N> keys{};

    SignatureRef ref() { return {name, Py_ssize_t{N}, parameters.data(), keys.data()}; }
};

// Fills `out` (borrowed references) with one value per parameter.
void bind_arguments(const SignatureRef& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out);

// The arguments of a vectorcall, one borrowed value per parameter.
template <std::size_t N>
std::array<PyObject*, N> bind(Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    std::array<PyObject*, N> bound;
    bind_arguments(sig.ref(), args, nargs, kwnames, bound.data());
    return bound;
}

}  // namespace rs
