// Material laws that are compiled functions, called without Python:
//
// - a ctypes function pointer whose restype is c_double and whose argtypes
//   are exactly (c_double, c_double), of a plain C calling convention;
// - a capsule named "double (double, double)" or
//   "double (double, double, void *)", bare or as the first item of a tuple
//   subclass that cannot be called (a LowLevelCallable); the second form
//   receives the capsule's context as its third argument.
//
// Called from Python, such a ctypes pointer converts both floats to doubles
// and returns a float: the same values as the direct call.  A capsule has no
// Python-callable form; it is called as a ctypes pointer to the same function
// would be.
#pragma once

#include "py_errors.hpp"

namespace rs {

class CompiledLaw {
public:
    // The compiled function behind `law`, or none: the law is then called as
    // a Python callable.  Nothing is called, imported or changed to find out.
    static CompiledLaw of(PyObject* law);

    bool available() const { return kind_ != Kind::none; }
    // A ctypes pointer may as well be called through Python; a capsule (or a
    // NULL pointer, which would crash there) only this way.
    bool only_directly() const { return kind_ != Kind::ctypes; }

    double operator()(double D, double eps) const {
        if (kind_ == Kind::with_context) return with_context_(D, eps, context_);
        if (kind_ == Kind::null) [[unlikely]]
            raise_null();
        return plain_(D, eps);
    }

private:
    enum class Kind { none, ctypes, capsule, with_context, null };
    [[noreturn]] static void raise_null();

    Kind kind_ = Kind::none;
    double (*plain_)(double, double) = nullptr;
    double (*with_context_)(double, double, void*) = nullptr;
    void* context_ = nullptr;
};

}  // namespace rs
