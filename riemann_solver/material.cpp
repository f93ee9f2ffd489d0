// Stress and wave speed from the caller's damaged tangent modulus.
//
// The arithmetic is Python arithmetic on whatever the law returns.  When A is
// an exact float the products and quotients are computed natively, which is
// what the float operators do; np.sqrt is computed natively only while it is
// NumPy's own function and the argument is a non-negative double, the case in
// which NumPy returns the correctly rounded root and reports nothing.
#include "material.hpp"

#include "error_notes.hpp"

namespace rs {

Number NumpySqrt::through_python(const Number& x) const {
    PyObject* fn = untouched_ ? module_state.numpy_function(NumpyAttr::sqrt) : function_.get();
    Ref argument = x.as_object();
    return Number(call(fn, {argument.get()}));
}

namespace {

// The arithmetic on a law value A that is a float (returned by a Python law,
// or by a compiled one called directly, which is the float a call from Python
// would return): that of the float operators.
StressAndSpeed float_sigma(MaterialLaw& law, double a, double eps) {
    Number sig(value(Ordered{a} * Ordered{eps}));
    const NumpySqrt sqrt;  // looked up before the division
    Number quotient =
        law.rho.value != 0.0
            ? Number(value(Ordered{a} / Ordered{law.rho.value}))
            : Number(Ref::checked(PyNumber_TrueDivide(new_float(a).get(), law.rho.object())));
    Number c = sqrt(quotient);
    return {std::move(sig), std::move(c)};
}

// A = law(D, eps) by the ufunc's loop, with the arithmetic of the NumPy
// scalars it would return: false (nothing computed) when any step raises a
// floating-point exception, which NumPy would report, or the root is not a
// plain one.
bool ufunc_sigma(MaterialLaw& law, double D, double eps, StressAndSpeed& out) {
    double a = 0.0;
    if (!law.take_ahead(a) && !law.compiled.ufunc_value(D, eps, a)) return false;
    if (law.rho.value == 0.0) return false;
    double e = eps, rho = law.rho.value;
    const FpExceptions fp;
    fence(a);
    fence(e);
    fence(rho);
    double sig = value(Ordered{a} * Ordered{e});
    double quotient = value(Ordered{a} / Ordered{rho});
    fence(sig);
    fence(quotient);
    if (!fp.none() || !(quotient >= 0.0)) return false;
    out = {Number(sig), Number(std::sqrt(quotient))};
    return true;
}

// A * eps for a law value A that is a NumPy float64: NumPy's product (its
// warnings included), except that a NaN product is the NaN of the operands
// in the order written (ordered.hpp), as on every other route.  (NumPy's
// scalars, like Python's floats, give the second operand's NaN where two
// meet.)
Number law_value_product(PyObject* A, PyObject* eps_object, Ref product) {
    const PyTypeObject* float64 = module_state.float64_type();
    if (Py_TYPE(A) == float64 && PyFloat_CheckExact(eps_object) && Py_TYPE(product.get()) == float64 &&
        any_nan(PyFloat_AS_DOUBLE(product.get())))
        return Number(value(Ordered{PyFloat_AS_DOUBLE(A)} * Ordered{PyFloat_AS_DOUBLE(eps_object)}));
    return Number(std::move(product));
}

// Python arithmetic on whatever the law returned.
StressAndSpeed python_sigma(MaterialLaw& law, PyObject* A, PyObject* eps_object) {
    Number sig = law_value_product(
        A, eps_object,
        checked_noting(PyNumber_Multiply(A, eps_object), "the material law returned", A));
    const NumpySqrt sqrt;  // looked up before the division
    Number quotient(
        checked_noting(PyNumber_TrueDivide(A, law.rho.object()), "the material law returned", A));
    Number c = sqrt(quotient);
    return {std::move(sig), std::move(c)};
}

// The stress, then the wave speed, as doubles.
Side side_of(const StressAndSpeed& m) {
    const double sig = to_double_noting(m.sig, "the stress A*eps");
    const double c = to_double_noting(m.c, "the wave speed np.sqrt(A/rho)");
    return {sig, c};
}

}  // namespace

Side float_side(MaterialLaw& law, double A, double eps) {
    return side_of(
        traced("riemann_solver.compute_sigma", [&] { return float_sigma(law, A, eps); }));
}

StressAndSpeed compute_sigma(MaterialLaw& law, double D, double eps) {
    return traced("riemann_solver.compute_sigma", [&]() -> StressAndSpeed {
        if (law.direct()) return float_sigma(law, law.compiled(D, eps), eps);
        if (law.compiled.is_ufunc()) {
            if (numpy_untouched(NumpyAttr::sqrt)) {
                StressAndSpeed native;
                if (ufunc_sigma(law, D, eps, native)) return native;
            }
            // Through Python from here on: Python code may change anything.
            law.drop_ahead();
        }
        PyObject* eps_object = nullptr;
        Ref A = law.evaluate(D, eps, eps_object);
        if (PyFloat_CheckExact(A.get())) return float_sigma(law, PyFloat_AS_DOUBLE(A.get()), eps);
        return python_sigma(law, A.get(), eps_object);
    });
}

InnerSpeeds InnerWaveSpeeds::evaluate() {
    if (numpy_untouched(NumpyAttr::sqrt)) {
        if (native_ready_) return native_;
        const double q = divide(lc_ * lc_, beta_);
        if (q >= 0.0) {
            native_ = inner_speeds_of(q);
            native_ready_ = true;
            return native_;
        }
    }
    InnerSpeeds s{};
    {
        const NumpySqrt sqrt;
        s.cdL = sqrt(divide(lc_ * lc_, beta_)).negated().to_double();
    }
    const NumpySqrt sqrt;
    s.cdR = sqrt(divide(lc_ * lc_, beta_)).to_double();
    return s;
}

Side evaluated_side(MaterialLaw& law, double D, double eps) {
    return side_of(compute_sigma(law, D, eps));
}

Side python_side(MaterialLaw& law, double D, double eps) {
    // compute_sigma for a Python callable, the law's float value taken on as
    // a compiled law's is.
    PyObject* eps_object = nullptr;
    Ref A =
        traced("riemann_solver.compute_sigma", [&] { return law.evaluate(D, eps, eps_object); });
    if (PyFloat_CheckExact(A.get()) && law.rho.value != 0.0)
        return float_value_side(law, PyFloat_AS_DOUBLE(A.get()), eps);
    return side_of(traced("riemann_solver.compute_sigma", [&]() -> StressAndSpeed {
        const Ref value = std::move(A);  // let go before the conversions, as compute_sigma does
        if (PyFloat_CheckExact(value.get()))
            return float_sigma(law, PyFloat_AS_DOUBLE(value.get()), eps);
        return python_sigma(law, value.get(), eps_object);
    }));
}

}  // namespace rs
