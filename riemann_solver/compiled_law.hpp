// Material laws that are compiled functions, called without Python:
//
// - a ctypes function pointer whose restype is c_double and whose argtypes
//   are exactly (c_double, c_double), of a plain C calling convention;
// - a capsule named "double (double, double)" or
//   "double (double, double, void *)", bare or as the first item of a tuple
//   subclass that cannot be called (a LowLevelCallable); the second form
//   receives the capsule's context as its third argument.
//
// - a NumPy ufunc of two inputs and one output (or a numba DUFunc around one)
//   whose loop for two Python floats is its float64 loop dd->d: that loop is
//   called on the two doubles (numba's loops on many pairs at once).  A
//   ufunc reports floating-point exceptions and returns NumPy scalars, so
//   every evaluation that raises a floating-point exception (in the loop or
//   in the arithmetic on its result) is done again through Python instead;
//   the loop has no other effects.
//
// Called from Python, such a ctypes pointer converts both floats to doubles
// and returns a float: the same values as the direct call.  A capsule has no
// Python-callable form; it is called as a ctypes pointer to the same function
// would be.
#pragma once

#include "py_errors.hpp"

#include <cfenv>
#if defined(__x86_64__) && defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace rs {

class CompiledLaw {
public:
    // The compiled function behind `law`, or none: the law is then called as
    // a Python callable.  Nothing is called, imported or changed to find out.
    static CompiledLaw of(PyObject* law);

    bool available() const { return kind_ != Kind::none && kind_ != Kind::ufunc; }
    // No compiled function: the law is called as a Python callable.
    bool none() const { return kind_ == Kind::none; }
    bool is_ufunc() const { return kind_ == Kind::ufunc; }
    // A function that can be called at once (not NULL, not a ufunc).
    bool plain() const {
        return kind_ == Kind::ctypes || kind_ == Kind::capsule || kind_ == Kind::with_context;
    }
    // The ufunc's loop on (D, eps): false when it raised a floating-point
    // exception or set a Python error (which is cleared).
    bool ufunc_value(double D, double eps, double& A) const;
    // Whether the loop may run over many pairs at once with the values it
    // gives each pair alone: numba's loops, unless numba uses SVML.  (NumPy's
    // own loops may take vectorised paths for longer arrays.)
    bool batches() const { return batches_; }
    // The loop over n pairs at once: false as above, for any of them.
    bool ufunc_values(const double* D, const double* eps, double* A, Py_ssize_t n) const;
    // The loop alone, the floating-point exception flags left as it leaves
    // them: false when it set a Python error (which is cleared).  On a thread
    // that holds no interpreter state (a worker of the pool, or the caller
    // while the lock is let go) no Python error can be asked about: every
    // value is NaN before the loop, and a value the loop could not make
    // (numba's loop stores nothing for an element whose kernel raised) stays
    // NaN, which no block lets through.
    bool ufunc_loop(const double* D, const double* eps, double* A, Py_ssize_t n) const;
    // After loops run without the interpreter lock, with it again: the
    // Python error a raising kernel left in the caller's thread state
    // (numba's loop takes the lock for a moment to set it) is cleared; the
    // interface it belongs to stops its block, and the serial loop raises
    // the exception anew.  Any other thread's was dropped with the state
    // numba made for it.
    static void forget_errors_of_unlocked_loops() {
        if (PyErr_Occurred()) PyErr_Clear();
    }
    // Whether the ufunc `law` (a numba DUFunc whose loops batch) may run
    // Python code in its loop: a kernel compiled in object mode (forceobj,
    // or numba's fallback when nopython compilation fails), whose loop takes
    // the interpreter lock and calls Python for every value.  Asked only of a
    // call that would go on threads: it looks up the compiled kernels
    // (attribute lookups that run no code of the law's); anything it cannot
    // find out counts as Python code.
    static bool ufunc_may_run_python(PyObject* law);
    // A plain function that runs no Python code of its own: not a ctypes
    // callback made from a Python callable.  Only such a function may be
    // called for many interfaces before their arithmetic is done.
    bool python_free() const { return plain() && !python_callback_; }
    // A ctypes pointer may as well be called through Python; a capsule (or a
    // NULL pointer, which would crash there) only this way.
    bool only_directly() const { return kind_ != Kind::ctypes; }

    // The function itself when it takes no context, or nullptr.
    using Plain = double (*)(double, double);
    Plain without_context() const {
        return kind_ == Kind::ctypes || kind_ == Kind::capsule ? plain_ : nullptr;
    }

    double operator()(double D, double eps) const {
        if (kind_ == Kind::with_context) return with_context_(D, eps, context_);
        if (kind_ == Kind::null) [[unlikely]]
            raise_null();
        return plain_(D, eps);
    }

private:
    enum class Kind { none, ctypes, capsule, with_context, null, ufunc };
    using Loop = void (*)(char** args, const Py_ssize_t* dimensions, const Py_ssize_t* steps,
                          void* data);
    static CompiledLaw ufunc_law(PyObject* ufunc);
    [[noreturn]] static void raise_null();

    Kind kind_ = Kind::none;
    double (*plain_)(double, double) = nullptr;
    double (*with_context_)(double, double, void*) = nullptr;
    void* context_ = nullptr;
    Loop loop_ = nullptr;
    void* loop_data_ = nullptr;
    bool batches_ = false;
    bool python_callback_ = false;
};

// The floating-point exception flags from construction on.  On x86-64
// double arithmetic is SSE arithmetic, whose flags live in MXCSR: reading
// and writing that register is much cheaper than the C library's whole
// floating-point environment.
class FpExceptions {
public:
#if defined(__x86_64__) && defined(__SSE2__)
    FpExceptions() { _mm_setcsr(_mm_getcsr() & ~kAllFlags); }
    // None of invalid, divide-by-zero, overflow and underflow was raised.
    bool none() const { return (_mm_getcsr() & kReported) == 0; }

private:
    static constexpr unsigned kAllFlags = 0x3F;  // IE DE ZE OE UE PE
    static constexpr unsigned kReported = 0x1D;  // IE ZE OE UE
#else
    FpExceptions() { std::feclearexcept(FE_ALL_EXCEPT); }
    bool none() const {
        return std::fetestexcept(FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID) == 0;
    }
#endif
};

// `x` as the optimiser must take it at this point: computed before, read
// after (so arithmetic stays between the clearing and the test of flags).
inline void fence(double& x) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    asm volatile("" : "+x"(x)::"memory");
#elif defined(__GNUC__) && defined(__aarch64__)
    asm volatile("" : "+w"(x)::"memory");
#else
    volatile double v = x;
    x = v;
#endif
}

}  // namespace rs
