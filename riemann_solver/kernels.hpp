// Routines that the sources of the module call across files: the material
// law, the star-state solver, the flux kernels, the boundary routines and the
// slopes, plus the Python-visible functions bound at start-up.
#pragma once

#include "common.hpp"

#include <cmath>

namespace rs {

// ---------------------------------------------------------------------------
// Numbers that come back from Python: a double when the arithmetic could be
// carried out natively with the same result, otherwise the Python object.
// ---------------------------------------------------------------------------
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
    MaterialLaw(PyObject* law, double rho) : law(law), rho(rho) {}
    MaterialLaw(const MaterialLaw&) = delete;
    MaterialLaw& operator=(const MaterialLaw&) = delete;
    ~MaterialLaw() {
        Py_XDECREF(arguments_[0]);
        Py_XDECREF(arguments_[1]);
    }
    // A = law(D, eps); `eps_object` receives the float handed over as eps.
    Ref evaluate(double D, double eps, PyObject*& eps_object) {
        PyObject* args[2] = {argument(0, D), argument(1, eps)};
        eps_object = args[1];
        return Ref::checked(PyObject_Vectorcall(law, args, 2, nullptr));
    }

    PyObject* const law;
    FloatArgument rho;

private:
    PyObject* argument(int slot, double value) {
        PyObject*& o = arguments_[slot];
        if (o != nullptr && Py_REFCNT(o) == 1) {
            reinterpret_cast<PyFloatObject*>(o)->ob_fval = value;
            return o;
        }
        Py_XDECREF(o);
        o = PyFloat_FromDouble(value);
        if (o == nullptr) rethrow_python_error();
        return o;
    }
    PyObject* arguments_[2] = {nullptr, nullptr};
};

// np.sqrt as found at the moment of the lookup.  While it is NumPy's own
// function, a non-negative double (an exact float or NumPy float64 included)
// has the correctly rounded root as its square root, with nothing reported:
// that case is computed natively.
class NumpySqrt {
public:
    NumpySqrt() : original_(numpy_pristine(NumpyAttr::sqrt)) {
        if (!original_) function_ = numpy_attr(NumpyAttr::sqrt);
    }
    Number operator()(const Number& x) const {
        double value;
        if (original_ && plain_argument(x, value)) return Number(std::sqrt(value));
        return through_python(x);
    }

private:
    static bool plain_argument(const Number& x, double& value) {
        if (x.is_native()) {
            value = x.native();
        } else {
            PyObject* o = x.object();
            if (!PyFloat_CheckExact(o) && Py_TYPE(o) != names.float64) return false;
            value = PyFloat_AS_DOUBLE(o);
        }
        return value >= 0.0;  // false for NaN and negative numbers
    }
    Number through_python(const Number& x) const;

    const bool original_;  // the function NumPy had at start-up
    Ref function_;
};

// Stress and wave speed of one side of an interface.
struct StressAndSpeed {
    Number sig;
    Number c;
};
StressAndSpeed compute_sigma(MaterialLaw& law, double D, double eps);

// ---------------------------------------------------------------------------
// Star states of the five-wave linear Riemann problem
// ---------------------------------------------------------------------------
struct WaveSpeeds {
    double cL, cR, cdL, cdR, rho, beta;
};
struct StarStates {
    View<1> left, right;
};
// Through NumPy: the arrays of the text, every index checked.
StarStates computeStarStates(const View<1>& UL, const View<1>& UR, const WaveSpeeds& speeds);

// Natively, while NumPy would make zero arrays of at least five entries:
// the five entries of each star state that the flux kernel reads.
struct StarScratch {
    double left[5];
    double right[5];
};
bool star_states_are_native(const View<1>& UL, const View<1>& UR);
void computeStarStates_native(const View<1>::Strided& UL, const View<1>::Strided& UR,
                              const WaveSpeeds& speeds, StarScratch& scratch);

// ---------------------------------------------------------------------------
// Flux kernels.  A pair holds the left-edge fluxes first.
// ---------------------------------------------------------------------------
struct FluxPair {
    View<2> left_edge, right_edge;
};
FluxPair computefluxpente(const View<2>& U, double rho, double beta, double lc,
                          PyObject* damagedTangentModulus, const View<2>& Uslopelimit);
FluxPair computeLRFluxes(const View<2>& U, double rho, double beta, double lc,
                         PyObject* damagedTangentModulus);
// (np.asarray(first), np.asarray(second))
Ref as_array_pair(const View<2>& first, const View<2>& second);

// ---------------------------------------------------------------------------
// Boundary and slopes
// ---------------------------------------------------------------------------
View<2>& boundarycondition(View<2>& U, int nCells, double rho, double vd, int order);
View<2> computeslope(const View<2>& U, int limiter);

// ---------------------------------------------------------------------------
// Python-visible functions, in the order they are bound
// ---------------------------------------------------------------------------

// (U, rho, beta, lc, damagedTangentModulus): the first five parameters of
// every flux function, converted in that order.
struct StateArguments {
    View<2> U;
    double rho, beta, lc;
    PyObject* law;
};
StateArguments convert_state_arguments(PyObject* const* bound);

using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
struct PythonFunction {
    const Signature& signature;
    FastFunction function;
};

extern const Signature imposedVelocity_signature, transmissiveBoundary_signature,
    freeBoundary_signature, computeflux_signature, computefluxO2_signature,
    computefluxpente_signature, computeLRFluxes_signature;

PyObject* py_imposedVelocity(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* py_transmissiveBoundary(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* py_freeBoundary(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* py_computeflux(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* py_computefluxO2(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* py_computefluxpente(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* py_computeLRFluxes(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

}  // namespace rs
