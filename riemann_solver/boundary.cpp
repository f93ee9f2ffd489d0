// Ghost states.  The one-cell functions return a modified copy of an interior
// state; boundarycondition fills the two ghost rows at each end of a state
// array in place:
//
//   rows 0, 1                      mirror rows 3, 2
//   rows nCells + 2, nCells + 3    mirror rows nCells + 1, nCells
//
// Momentum is mirrored about rho*vd on the left (imposed velocity vd) and
// about zero on the right; the last column changes sign at both ends.
#include "boundary.hpp"

#include "interface_core.hpp"
#include "module_state.hpp"
#include "py_convert.hpp"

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
        const double w = ghost::left_mirror(rho, vd);
        U.set(0, 1, ghost::left_momentum(w, U(3, 1)));
        U.set(1, 1, ghost::left_momentum(w, U(2, 1)));
        // velocity zero at the right end
        U.set(n + 2, 1, ghost::right_momentum(U(n + 1, 1)));
        U.set(n + 3, 1, ghost::right_momentum(U(n, 1)));
        // the last column changes sign under reflection
        const Py_ssize_t L = Py_ssize_t{last} - 1;
        U.set(0, L, ghost::last_column(U(3, L)));
        U.set(1, L, ghost::last_column(U(2, L)));
        U.set(n + 2, L, ghost::last_column(U(n + 1, L)));
        U.set(n + 3, L, ghost::last_column(U(n, L)));
    });
}

}  // namespace

View<1> transmissiveBoundary(const View<1>& U) { return copy_of(U); }

View<1> freeBoundary(const View<1>& U) {
    View<1> Ug = copy_of(U);
    Ug.set(0, -U(0));
    return Ug;
}

View<1> imposedVelocity(const View<1>& U, double rho, double vd) {
    View<1> Ug = copy_of(U);
    Ug.set(1, (rho + rho) * vd - U(1));
    return Ug;
}

View<2>& boundarycondition(View<2>& U, int nCells, double rho, double vd, int order) {
    return traced("riemann_solver.boundarycondition", [&]() -> View<2>& {
        if (order == 2) enforcedVelocityO2(U, nCells, rho, vd);
        return U;
    });
}

}  // namespace rs
