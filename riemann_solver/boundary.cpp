// Ghost states.  The one-cell functions return a modified copy of an interior
// state; boundarycondition fills the two ghost rows at each end of a state
// array in place:
//
//   rows 0, 1                      mirror rows 3, 2
//   rows nCells + 2, nCells + 3    mirror rows nCells + 1, nCells
//
// Momentum is mirrored about rho*vd on the left (imposed velocity vd) and
// about zero on the right; the last column changes sign at both ends.
#include "kernels.hpp"

namespace rs {

namespace {

// Ug = np.copy(U), as a one-axis view.
View<1> copy_of(const View<1>& U) {
    Ref copy = numpy_attr(NumpyAttr::copy);
    return to_view<1>(call(copy.get(), {U.object()}).get());
}

void enforcedVelocityO2(View<2>& U, int nCells, double rho, double vd) {
    traced("riemann_solver.enforcedVelocityO2", [&] {
        const int last = to_int(numpy_shape_item(U.object(), 1).get());
        const Py_ssize_t n = nCells;  // row indices are formed without overflow
        for (Py_ssize_t c = 0; c < Py_ssize_t{last} - 1; ++c) {
            U.set(0, c, U(3, c));
            U.set(1, c, U(2, c));
            U.set(n + 2, c, U(n + 1, c));
            U.set(n + 3, c, U(n, c));
        }
        // velocity vd imposed at the left end
        const double w = (rho + rho) * vd;
        U.set(0, 1, w - U(3, 1));
        U.set(1, 1, w - U(2, 1));
        // velocity zero at the right end
        U.set(n + 2, 1, -U(n + 1, 1));
        U.set(n + 3, 1, -U(n, 1));
        // the last column changes sign under reflection
        const Py_ssize_t L = Py_ssize_t{last} - 1;
        U.set(0, L, -U(3, L));
        U.set(1, L, -U(2, L));
        U.set(n + 2, L, -U(n + 1, L));
        U.set(n + 3, L, -U(n, L));
    });
}

const char* const kOneCellParameters[] = {"U"};
PyObject* kTransmissiveKeys[1];
PyObject* kFreeKeys[1];
const char* const kImposedParameters[] = {"U", "rho", "vd"};
PyObject* kImposedKeys[3];

}  // namespace

View<2>& boundarycondition(View<2>& U, int nCells, double rho, double vd, int order) {
    return traced("riemann_solver.boundarycondition", [&]() -> View<2>& {
        if (order == 2) enforcedVelocityO2(U, nCells, rho, vd);
        return U;
    });
}

const Signature transmissiveBoundary_signature{"transmissiveBoundary", 1, kOneCellParameters,
                                               kTransmissiveKeys};
const Signature freeBoundary_signature{"freeBoundary", 1, kOneCellParameters, kFreeKeys};
const Signature imposedVelocity_signature{"imposedVelocity", 3, kImposedParameters, kImposedKeys};

PyObject* py_transmissiveBoundary(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    return python_entry("riemann_solver.transmissiveBoundary", [&] {
        PyObject* a[1];
        bind_arguments(transmissiveBoundary_signature, args, nargs, kwnames, a);
        const View<1> U = to_view<1>(a[0]);
        const View<1> Ug = copy_of(U);
        return Ref::borrowed(Ug.object());
    });
}

PyObject* py_freeBoundary(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return python_entry("riemann_solver.freeBoundary", [&] {
        PyObject* a[1];
        bind_arguments(freeBoundary_signature, args, nargs, kwnames, a);
        const View<1> U = to_view<1>(a[0]);
        View<1> Ug = copy_of(U);
        Ug.set(0, -U(0));
        return Ref::borrowed(Ug.object());
    });
}

PyObject* py_imposedVelocity(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return python_entry("riemann_solver.imposedVelocity", [&] {
        PyObject* a[3];
        bind_arguments(imposedVelocity_signature, args, nargs, kwnames, a);
        const View<1> U = to_view<1>(a[0]);
        const double rho = to_double(a[1]);
        const double vd = to_double(a[2]);
        View<1> Ug = copy_of(U);
        Ug.set(1, (rho + rho) * vd - U(1));
        return Ref::borrowed(Ug.object());
    });
}

}  // namespace rs
