// Flux drivers: computeflux (first order, zero slopes) and computefluxO2
// (ghost rows, limited slopes, fluxes, half-step predictor, fluxes again).
// Both reach the flux kernel through the name computefluxpente of the module
// namespace, looked up at the moment of each call.
#include "kernels.hpp"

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

// a, b = result; then each item becomes a two-axis view, the first one first.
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

// (f1, f2) = computefluxpente(U, rho, beta, lc, damagedTangentModulus, S, dx)
FluxPair flux_kernel(const View<2>& U, double rho, double beta, double lc, PyObject* law,
                     const View<2>& S, double dx) {
    Ref kernel = lookup_global(names.computefluxpente);
    Ref result;
    if (kernel.get() == names.kernel_fn) {
        // The module's own kernel, called without the Python round trip.
        // While np.asarray is NumPy's own, the arrays it would return are the
        // very memory of the views, so the views are kept.
        std::optional<FluxPair> views;
        result = traced("riemann_solver.computefluxpente", [&]() -> Ref {
            FluxPair f = computefluxpente(U, rho, beta, lc, law, S);
            if (numpy_pristine(NumpyAttr::asarray)) {
                views.emplace(std::move(f));
                return Ref();
            }
            return as_array_pair(f.left_edge, f.right_edge);
        });
        if (views) return std::move(*views);
    } else {
        Ref rho_obj = new_float(rho), beta_obj = new_float(beta), lc_obj = new_float(lc),
            dx_obj = new_float(dx);
        result = call(kernel.get(), {U.object(), rho_obj.get(), beta_obj.get(), lc_obj.get(), law,
                                     S.object(), dx_obj.get()});
    }
    return unpack_flux_pair(result.get());
}

Ref computeflux(const View<2>& U, double rho, double beta, double lc, PyObject* law, double dx) {
    const View<2> Uslopelimit = numpy_zeros_like_shape(U.object());
    const FluxPair f = flux_kernel(U, rho, beta, lc, law, Uslopelimit, dx);
    return as_array_pair(f.left_edge, f.right_edge);
}

// Utemp = U - (dt/dx) (fL - fR) / 2 over every entry, ghost rows included.
template <class Mat>
void half_step_entries(const Mat& U, const Mat& fL, const Mat& fR, double ratio, const Mat& Utemp,
                       Py_ssize_t N, Py_ssize_t M) {
    for (Py_ssize_t i = 0; i < N; ++i) {
        for (Py_ssize_t j = 0; j < M; ++j) {
            const double u = U(i, j);
            const double right = fL(i, j);
            const double left = fR(i, j);
            Utemp.set(i, j, u - ((ratio * (right - left)) * 0.5));
        }
    }
}

void half_step(const View<2>& U, const FluxPair& f, double dt, double dx, View<2>& Utemp) {
    const Py_ssize_t N = U.extent(0), M = U.extent(1);
    if (N == 0 || M == 0) return;
    const double ratio = divide(dt, dx);
    const View<2>& fR = f.left_edge;
    const View<2>& fL = f.right_edge;
    if (fL.covers(N, M) && fR.covers(N, M) && Utemp.covers(N, M))
        half_step_entries(U.strided(), fL.strided(), fR.strided(), ratio, Utemp.strided(), N, M);
    else
        half_step_entries(U, fL, fR, ratio, Utemp, N, M);
}

Ref computefluxO2(View<2>& U, double rho, double beta, double lc, PyObject* law, double dt,
                  double dx, int nCells, double vd, int limiter) {
    View<2> Utemp = numpy_zeros_like_shape(U.object());

    boundarycondition(U, nCells, rho, vd, 2);
    View<2> Uslopelimit = computeslope(U, limiter);
    FluxPair first = flux_kernel(U, rho, beta, lc, law, Uslopelimit, dx);

    half_step(U, first, dt, dx, Utemp);
    // The predictor's slopes and fluxes are done with: released now, their
    // arrays can serve the corrector.
    Uslopelimit = View<2>();
    first = FluxPair{};

    boundarycondition(Utemp, nCells, rho, vd, 2);
    Uslopelimit = computeslope(Utemp, limiter);
    const FluxPair second = flux_kernel(Utemp, rho, beta, lc, law, Uslopelimit, dx);
    return as_array_pair(second.left_edge, second.right_edge);
}

const char* const kFirstOrderParameters[] = {"U", "rho", "beta", "lc", "damagedTangentModulus",
                                             "dt", "dx", "nCells", "vd"};
PyObject* kFirstOrderKeys[9];
const char* const kSecondOrderParameters[] = {"U",  "rho", "beta",   "lc", "damagedTangentModulus",
                                              "dt", "dx",  "nCells", "vd", "limiter",
                                              "solver"};
PyObject* kSecondOrderKeys[11];

}  // namespace

const Signature computeflux_signature{"computeflux", 9, kFirstOrderParameters, kFirstOrderKeys};
const Signature computefluxO2_signature{"computefluxO2", 11, kSecondOrderParameters,
                                        kSecondOrderKeys};

PyObject* py_computeflux(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return python_entry("riemann_solver.computeflux", [&] {
        PyObject* a[9];
        bind_arguments(computeflux_signature, args, nargs, kwnames, a);
        const StateArguments s = convert_state_arguments(a);
        (void)to_double(a[5]);  // dt: converted, not used
        const double dx = to_double(a[6]);
        (void)to_int(a[7]);     // nCells: converted, not used
        (void)to_double(a[8]);  // vd: converted, not used
        return computeflux(s.U, s.rho, s.beta, s.lc, s.law, dx);
    });
}

PyObject* py_computefluxO2(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return python_entry("riemann_solver.computefluxO2", [&] {
        PyObject* a[11];
        bind_arguments(computefluxO2_signature, args, nargs, kwnames, a);
        StateArguments s = convert_state_arguments(a);
        const double dt = to_double(a[5]);
        const double dx = to_double(a[6]);
        const int nCells = to_int(a[7]);
        const double vd = to_double(a[8]);
        const int limiter = to_int(a[9]);
        PyObject* solver = a[10];
        if (solver != Py_None && !PyUnicode_CheckExact(solver)) {
            PyErr_Format(PyExc_TypeError,
                         "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                         "solver", "str", Py_TYPE(solver)->tp_name);
            rethrow_python_error();
        }
        return computefluxO2(s.U, s.rho, s.beta, s.lc, s.law, dt, dx, nCells, vd, limiter);
    });
}

}  // namespace rs
