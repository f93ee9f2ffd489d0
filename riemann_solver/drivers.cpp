// Flux drivers: computeflux (first order, zero slopes) and computefluxO2
// (ghost rows, limited slopes, fluxes, half-step predictor, fluxes again).
// Both reach the flux kernel through the name computefluxpente of the module
// namespace, looked up at the moment of each call.
#include "drivers.hpp"

#include "boundary.hpp"
#include "flux_kernels.hpp"
#include "slopes.hpp"
#include "spare_arrays.hpp"
#include "vector_clones.hpp"
#include "worker_pool.hpp"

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
FluxPair flux_kernel(const View<2>& U, const Medium& medium, const View<2>& S, double dx) {
    Ref kernel = lookup_global(module_state.kernel_name.get());
    Ref result;
    if (kernel.get() == module_state.kernel_fn.get()) {
        // The module's own kernel, called without the Python round trip.
        // While np.asarray is NumPy's own, the arrays it would return are the
        // very memory of the views, so the views are kept.
        std::optional<FluxPair> views;
        result = traced("riemann_solver.computefluxpente", [&]() -> Ref {
            FluxPair f = computefluxpente(U, medium, S);
            if (numpy_untouched(NumpyAttr::asarray)) {
                views.emplace(std::move(f));
                return Ref();
            }
            return as_array_pair(f);
        });
        if (views) return std::move(*views);
    } else {
        Ref rho = new_float(medium.rho), beta = new_float(medium.beta), lc = new_float(medium.lc),
            dx_object = new_float(dx);
        result = call(kernel.get(), {U.object(), rho.get(), beta.get(), lc.get(), medium.law,
                                     S.object(), dx_object.get()});
    }
    return unpack_flux_pair(result.get());
}

// The half-step predictor over every entry, ghost rows included:
//   Utemp = U - ((dt/dx) * (fL - fR)) * 0.5
// where fL holds the right-edge fluxes and fR the left-edge ones.  The
// right-edge flux is read (and index-tested) before the left-edge one.
template <class Mat>
void half_step_entries(const Mat& U, const Mat& left_edge, const Mat& right_edge, double ratio,
                       const Mat& Utemp, Py_ssize_t N, Py_ssize_t M) {
    for (Py_ssize_t i = 0; i < N; ++i) {
        for (Py_ssize_t j = 0; j < M; ++j) {
            const double u = U(i, j);
            const double right = right_edge(i, j);
            const double left = left_edge(i, j);
            Utemp.set(i, j, u - ((ratio * (right - left)) * 0.5));
        }
    }
}

// The same over arrays whose rows are all contiguous with M columns: one run
// of N * M entries in the same order, streamed to Utemp when `stream`.
// (Utemp is not declared apart from the others: the compiler then tests for
// overlap before it takes several entries at once.)
RS_VECTOR_CLONES void half_step_run(const char* u, const char* left_edge, const char* right_edge,
                                    double ratio, char* utemp, Py_ssize_t from, Py_ssize_t to,
                                    bool stream) {
    constexpr Py_ssize_t d = sizeof(double);
    write_entries(utemp, from, to, stream,
                  [&](char* out, Py_ssize_t begin, Py_ssize_t end) __attribute__((always_inline)) {
                      for (Py_ssize_t f = begin; f < end; ++f) {
                          const double value = load_double(u + f * d);
                          const double right = load_double(right_edge + f * d);
                          const double left = load_double(left_edge + f * d);
                          store_double(out + (f - begin) * d,
                                       value - ((ratio * (right - left)) * 0.5));
                      }
                  });
}

// `threads`: how many threads the loop may use; from 1 on, Utemp shares no
// memory with the other arrays (0: it may).
void half_step(const View<2>& U, const FluxPair& f, double dt, double dx, View<2>& Utemp,
               int threads) {
    const Py_ssize_t N = U.extent(0), M = U.extent(1);
    if (N == 0 || M == 0) return;
    const double ratio = divide(dt, dx);
    if (f.right_edge.covers(N, M) && f.left_edge.covers(N, M) && Utemp.covers(N, M)) {
        const auto u = U.unchecked(), left = f.left_edge.unchecked(),
                   right = f.right_edge.unchecked(), utemp = Utemp.unchecked();
        if (u.rows_contiguous(M) && left.rows_contiguous(M) && right.rows_contiguous(M) &&
            utemp.rows_contiguous(M)) {
            const bool stream = threads > 0 && N * M >= kStreamedEntries;
            const auto run = [&](Py_ssize_t begin, Py_ssize_t end) {
                half_step_run(u.data(), left.data(), right.data(), ratio, utemp.data(), begin, end,
                              stream);
            };
            if (threads < 2 || N * M < kThreadedEntries || !split_over_threads(N * M, threads, run))
                run(0, N * M);
            return;
        }
    }
    with_access(
        f.right_edge.covers(N, M) && f.left_edge.covers(N, M) && Utemp.covers(N, M),
        [&](const auto& u, const auto& left_edge, const auto& right_edge, const auto& utemp) {
            half_step_entries(u, left_edge, right_edge, ratio, utemp, N, M);
        },
        U, f.left_edge, f.right_edge, Utemp);
}

// How many threads the array loops of computefluxO2 may use: those the
// switch allows, on the native route only (a compiled law without Python
// code, NumPy untouched); 0 while NumPy's zeros is not NumPy's own (the
// arrays it makes may then share memory with others).
int array_threads(const Medium& medium) {
    if (!numpy_untouched(NumpyAttr::zeros)) return 0;
    if (medium.threads < 2 || !numpy_untouched(NumpyAttr::sqrt) ||
        !CompiledLaw::of(medium.law).python_free())
        return 1;
    return medium.threads;
}

}  // namespace

Ref computeflux(const View<2>& U, const Medium& medium, double dx) {
    const View<2> Uslopelimit = zeros_like_shape(U.object());
    const FluxPair f = flux_kernel(U, medium, Uslopelimit, dx);
    return as_array_pair(f);
}

Ref computefluxO2(View<2>& U, const Medium& medium, const Step& step) {
    const int threads = array_threads(medium);
    bool zeroed = true;  // the predictor writes every entry of an unfilled Utemp
    View<2> Utemp = zeros_like_shape(U.object(), zeroed);

    boundarycondition(U, step.nCells, medium.rho, step.vd, 2);
    View<2> Uslopelimit = computeslope(U, step.limiter, threads);
    FluxPair first = flux_kernel(U, medium, Uslopelimit, step.dx);

    half_step(U, first, step.dt, step.dx, Utemp, threads);
    if (!zeroed) keep_zero_outside(Utemp, 0, U.extent(0), U.extent(1));
    // The predictor's slopes and fluxes are done with: released now, their
    // arrays can serve the corrector.
    Uslopelimit = View<2>();
    first = FluxPair{};

    boundarycondition(Utemp, step.nCells, medium.rho, step.vd, 2);
    Uslopelimit = computeslope(Utemp, step.limiter, threads);
    const FluxPair second = flux_kernel(Utemp, medium, Uslopelimit, step.dx);
    return as_array_pair(second);
}

}  // namespace rs
