// The medium and its material law: stress and wave speed from the caller's
// damaged tangent modulus, and the square roots of the wave speeds.
//
//   A   = damagedTangentModulus(D, eps)
//   sig = A * eps
//   c   = np.sqrt(A / rho)
#pragma once

#include "compiled_law.hpp"
#include "interface_core.hpp"
#include "medium.hpp"
#include "module_state.hpp"
#include "py_convert.hpp"

#include <cmath>

namespace rs {

// A number that comes back from Python: a double when the arithmetic could
// be carried out natively with the same result, otherwise the Python object.
class Number {
public:
    Number() = default;
    Number(double value) : value_(value) {}  // NOLINT: a double is a number
    explicit Number(Ref object) : object_(std::move(object)) {}

    bool is_native() const { return !object_; }
    double native() const { return value_; }
    PyObject* object() const { return object_.get(); }
    // The value as a Python object (a new float for a native number).
    Ref as_object() const { return object_ ? Ref::borrowed(object_.get()) : new_float(value_); }
    // Conversion to a double by the module's rule.
    double to_double() const { return object_ ? rs::to_double(object_.get()) : value_; }
    // Python negation.
    Number negated() const {
        if (object_) return Number(Ref::checked(PyNumber_Negative(object_.get())));
        return Number(-value_);
    }

private:
    double value_ = 0.0;
    Ref object_;
};

// A double parameter that is handed to Python code as a float, made once.
class FloatArgument {
public:
    explicit FloatArgument(double value) : value(value) {}
    PyObject* object() {
        if (!object_) object_ = new_float(value);
        return object_.get();
    }
    const double value;

private:
    Ref object_;
};

// The caller's material law with what every evaluation hands it.  The two
// argument floats are made anew unless the previous ones are referenced by
// nobody but us, in which case they take the new values: a float nobody else
// holds cannot be told apart from a fresh one.
class MaterialLaw {
public:
    MaterialLaw(const Medium& medium, const CompiledLaw& kind)
        : law(medium.law), rho(medium.rho), compiled(kind) {}
    MaterialLaw(const MaterialLaw&) = delete;
    MaterialLaw& operator=(const MaterialLaw&) = delete;

    // A = law(D, eps); `eps_object` receives the float handed over as eps.
    Ref evaluate(double D, double eps, PyObject*& eps_object) {
        PyObject* args[2] = {argument(0, D), argument(1, eps)};
        eps_object = args[1];
        return Ref::checked(PyObject_Vectorcall(law, args, 2, nullptr));
    }

    // Whether this evaluation calls the compiled function directly: always
    // for a capsule, for a ctypes pointer while NumPy is untouched.
    bool direct() const {
        return compiled.available() &&
               (compiled.only_directly() || numpy_untouched(NumpyAttr::sqrt));
    }
    // The same, for a function that is there and a density that is not 0:
    // the value then needs no further check before the root.
    bool plain_direct() const { return compiled.plain() && rho.value != 0.0 && direct(); }

    PyObject* const law;
    FloatArgument rho;
    const CompiledLaw compiled;

    // A ufunc's values for the next evaluations, computed ahead by one call
    // of its loop over their (D, eps); nothing when that raised a
    // floating-point exception.  The loop has no other effect, so values
    // computed ahead and never used cannot be told from values not
    // computed.
    static constexpr int kAhead = 128;
    void compute_ahead(const double* D, const double* eps, int n) {
        ahead_count_ = ahead_next_ = 0;
        if (compiled.ufunc_values(D, eps, ahead_, n)) ahead_count_ = n;
    }
    bool take_ahead(double& A) {
        if (ahead_next_ >= ahead_count_) return false;
        A = ahead_[ahead_next_++];
        return true;
    }
    void drop_ahead() { ahead_count_ = ahead_next_ = 0; }

private:
    double ahead_[kAhead];
    int ahead_count_ = 0, ahead_next_ = 0;

    PyObject* argument(int slot, double value) {
        Ref& o = arguments_[slot];
        if (o && Py_REFCNT(o.get()) == 1) {
            reinterpret_cast<PyFloatObject*>(o.get())->ob_fval = value;
            return o.get();
        }
        o = new_float(value);
        return o.get();
    }
    Ref arguments_[2];
};

// np.sqrt as found at the moment of the lookup.  While it is NumPy's own
// function, a non-negative double (an exact float or NumPy float64 included)
// has the correctly rounded root as its square root, with nothing reported:
// that case is computed natively.
class NumpySqrt {
public:
    NumpySqrt() : untouched_(numpy_untouched(NumpyAttr::sqrt)) {
        if (!untouched_) function_ = numpy_attr(NumpyAttr::sqrt);
    }
    Number operator()(const Number& x) const {
        double value;
        if (untouched_ && plain_argument(x, value)) return Number(std::sqrt(value));
        return through_python(x);
    }

private:
    static bool plain_argument(const Number& x, double& value) {
        if (x.is_native()) {
            value = x.native();
        } else {
            PyObject* o = x.object();
            if (!PyFloat_CheckExact(o) && Py_TYPE(o) != module_state.float64_type()) return false;
            value = PyFloat_AS_DOUBLE(o);
        }
        return value >= 0.0;  // false for NaN and negative numbers
    }
    Number through_python(const Number& x) const;

    const bool untouched_;  // the function NumPy had at start-up
    Ref function_;
};

// Stress and wave speed of one side of an interface.
struct StressAndSpeed {
    Number sig;
    Number c;
};
StressAndSpeed compute_sigma(MaterialLaw& law, double D, double eps);

// The same as doubles, the stress converted first (Side of interface_core.hpp).
// The side from a law value `A` that is a float (a Python law's, or a
// compiled law's called directly, which is the float a call from Python
// would return): as compute_sigma does it after the call.
Side float_side(MaterialLaw& law, double A, double eps);
// compute_sigma and the conversion of its two results, stress first.
Side evaluated_side(MaterialLaw& law, double D, double eps);
// The same for a law called as a Python callable.
Side python_side(MaterialLaw& law, double D, double eps);

// float_side with a plain root computed right there (rho not 0).
[[gnu::always_inline]] inline Side float_value_side(MaterialLaw& law, double a, double eps) {
    const double quotient = value(Ordered{a} / Ordered{law.rho.value});
    if (quotient >= 0.0 && numpy_untouched(NumpyAttr::sqrt))
        return side_of_law_value<Ordered>(a, eps, law.rho.value);
    return float_side(law, a, eps);
}

// Inlined into the interface loops: a compiled law with a plain root is
// computed right there.
[[gnu::always_inline]] inline Side material_state(MaterialLaw& law, double D, double eps) {
    if (law.plain_direct()) return float_value_side(law, law.compiled(D, eps), eps);
    if (law.compiled.none()) return python_side(law, D, eps);
    return evaluated_side(law, D, eps);
}

// Speeds of the inner waves: cdL = -np.sqrt(lc*lc/beta) and
// cdR = np.sqrt(lc*lc/beta), two separate roots at every interface.  While
// np.sqrt is NumPy's own and the quotient is not negative, both are the
// correctly rounded root, computed once per call.
class InnerWaveSpeeds {
public:
    explicit InnerWaveSpeeds(const Medium& medium) : lc_(medium.lc), beta_(medium.beta) {}
    InnerSpeeds operator()() {
        if (native_ready_ && numpy_untouched(NumpyAttr::sqrt)) return native_;
        return evaluate();
    }

private:
    InnerSpeeds evaluate();

    const double lc_, beta_;
    bool native_ready_ = false;
    InnerSpeeds native_{};
};

}  // namespace rs
