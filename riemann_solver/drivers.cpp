// Flux drivers: computeflux (first order, zero slopes) and computefluxO2
// (ghost rows, limited slopes, fluxes, half-step predictor, fluxes again).
// Both reach the flux kernel through the name computefluxpente of the module
// namespace, looked up at the moment of each call.
#include "drivers.hpp"

#include "boundary.hpp"
#include "error_notes.hpp"
#include "flux_kernels.hpp"
#include "module_state.hpp"
#include "one_pass.hpp"
#include "predictor.hpp"
#include "slopes.hpp"
#include "spare_arrays.hpp"

#include <algorithm>
#include <optional>

namespace rs {

namespace {

[[noreturn]] void raise_need_more_values(Py_ssize_t found) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found,
                 found == 1 ? "" : "s");
    rethrow_python_error();
}

[[noreturn]] void raise_too_many_values() {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    rethrow_python_error();
}

// first, second = result; then each item becomes a two-axis view, the first
// one first.
FluxPair unpack_flux_pair(PyObject* result) {
    Ref first, second;
    if (PyTuple_CheckExact(result) || PyList_CheckExact(result)) {
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(result);
        if (size > 2) raise_too_many_values();
        if (size < 2) raise_need_more_values(size);
        first = Ref::borrowed(PySequence_Fast_GET_ITEM(result, 0));
        second = Ref::borrowed(PySequence_Fast_GET_ITEM(result, 1));
    } else {
        Ref iterator = Ref::checked(PyObject_GetIter(result));
        Ref* items[] = {&first, &second};
        for (Py_ssize_t n = 0; n < 2; ++n) {
            *items[n] = Ref(PyIter_Next(iterator.get()));
            if (!*items[n]) {
                if (PyErr_Occurred()) rethrow_python_error();
                raise_need_more_values(n);
            }
        }
        Ref extra(PyIter_Next(iterator.get()));
        if (extra) raise_too_many_values();
        if (PyErr_Occurred()) rethrow_python_error();
    }
    View<2> a = to_view<2>(first.get());
    View<2> b = to_view<2>(second.get());
    return FluxPair{std::move(a), std::move(b)};
}

// computefluxpente(U, rho, beta, lc, damagedTangentModulus, S, dx), looked
// up by name; the pair it returns.
FluxPair flux_kernel(const View<2>& U, const Medium& medium, const View<2>& S, double dx,
                     const CallPlan& plan) {
    Ref kernel = lookup_global(module_state.kernel_name.get());
    Ref result;
    if (kernel.get() == module_state.kernel_fn.get()) {
        // The module's own kernel, called without the Python round trip.
        // While np.asarray is NumPy's own, the arrays it would return are the
        // very memory of the views, so the views are kept.
        std::optional<FluxPair> views;
        result = traced("riemann_solver.computefluxpente", [&]() -> Ref {
            FluxPair f = computefluxpente(U, medium, S, plan);
            if (numpy_untouched(NumpyAttr::asarray)) {
                views.emplace(std::move(f));
                return Ref();
            }
            return as_array_pair(f);
        });
        if (views) return std::move(*views);
    } else {
        plan.python_may_have_run = true;
        Ref rho = new_float(medium.rho), beta = new_float(medium.beta), lc = new_float(medium.lc),
            dx_object = new_float(dx);
        result = call(kernel.get(), {U.object(), rho.get(), beta.get(), lc.get(), medium.law,
                                     S.object(), dx_object.get()});
    }
    return unpack_flux_pair(result.get());
}

// The fluxes of computefluxO2's predicted state; a failure is noted as one
// of the second flux evaluation, whose rows are not the caller's.
FluxPair predicted_state_fluxes(const View<2>& Utemp, const Medium& medium, const View<2>& S,
                                double dx, const CallPlan& plan) {
    try {
        return flux_kernel(Utemp, medium, S, dx, plan);
    } catch (const PyErrorRaised&) {
        add_note(
            "in the second flux evaluation of computefluxO2: the fluxes of the state predicted "
            "half a time step ahead (not of U itself)");
        throw;
    }
}

}  // namespace

Ref computeflux(const View<2>& U, const Medium& medium, double dx, const CallPlan& plan) {
    if (plan.one_pass)
        if (std::optional<FluxPair> f = first_order_in_one_pass(U, plan))
            return as_array_pair(*f);
    const View<2> Uslopelimit = zeros_like_shape(U.object());
    const FluxPair f = flux_kernel(U, medium, Uslopelimit, dx, plan);
    return as_array_pair(f);
}

Ref computefluxO2(View<2>& U, const Medium& medium, const Step& step, const CallPlan& plan) {
    bool zeroed = true;  // the predictor writes every entry of an unfilled Utemp
    View<2> Utemp = zeros_like_shape(U.object(), zeroed);

    boundarycondition(U, step.nCells, medium.rho, step.vd, 2);
    if (plan.one_pass)
        if (std::optional<FluxPair> second = second_order_in_one_pass(U, medium, step, plan))
            return as_array_pair(*second);
    // The array loops go on threads only for a plan that has them.
    const int threads = plan.entry_threads(U.extent(0) * U.extent(1));
    View<2> Uslopelimit = computeslope(U, step.limiter, threads);
    FluxPair first = flux_kernel(U, medium, Uslopelimit, step.dx, plan);

    half_step(U, first, step.dt, step.dx, Utemp, threads, plan.fresh_outputs);
    if (!zeroed) keep_zero_outside(Utemp, 0, U.extent(0), U.extent(1));
    // The predictor's slopes and fluxes are done with: released now, their
    // arrays can serve the corrector.
    Uslopelimit = View<2>();
    first = FluxPair{};

    boundarycondition(Utemp, step.nCells, medium.rho, step.vd, 2);
    Uslopelimit = computeslope(Utemp, step.limiter, threads);
    const FluxPair second = predicted_state_fluxes(Utemp, medium, Uslopelimit, step.dx, plan);
    return as_array_pair(second);
}

}  // namespace rs
