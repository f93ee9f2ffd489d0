// Owned references to Python objects.
//
// The one ownership rule of this code base: a raw `PyObject*` is always
// borrowed.  Whoever owns a reference holds it in a `Ref`, which releases it
// when it goes.  A function that returns a new reference returns a `Ref`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <utility>

namespace rs {

// Thrown when a Python exception is set (raised by the interpreter, by NumPy,
// by the caller's material law or by one of the module's own checks).  The
// Python-visible functions catch it at their boundary and return NULL.
struct PyErrorRaised {};

[[noreturn]] inline void rethrow_python_error() { throw PyErrorRaised{}; }

class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller owns (may be NULL).
    explicit Ref(PyObject* owned) noexcept : p_(owned) {}
    // Takes over a new reference returned by the C API; throws when it is
    // NULL, which means a Python exception is set.
    static Ref checked(PyObject* owned) {
        if (owned == nullptr) rethrow_python_error();
        return Ref(owned);
    }
    // A reference of our own to a borrowed object (may be NULL).
    static Ref borrowed(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    [[gnu::always_inline]] ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    // Hands the reference over to the caller (to return it to Python).
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

inline Ref new_float(double value) { return Ref::checked(PyFloat_FromDouble(value)); }

// callable(*args), positional arguments only.
inline Ref call(PyObject* callable, std::initializer_list<PyObject*> args) {
    return Ref::checked(
        PyObject_Vectorcall(callable, const_cast<PyObject**>(args.begin()), args.size(), nullptr));
}

// sequence[index], with Python indexing.
inline Ref item_at(PyObject* sequence, Py_ssize_t index) {
    Ref key = Ref::checked(PyLong_FromSsize_t(index));
    return Ref::checked(PyObject_GetItem(sequence, key.get()));
}

}  // namespace rs
