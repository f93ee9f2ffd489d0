// The interface core: the arithmetic of one interface, written once and
// called by every route (the serial loop, the blocks and the one pass), each
// with the accessors of its own storage (views, block columns, the pass's
// windows) and its own way of dividing (checked where a divisor may be zero,
// plain where every divisor was shown not to be): the reconstructed values,
// the side of an interface from its law value, the interface state, the
// inner wave speeds, the star-state fluxes, the HLL fluxes and the rule of
// the ghost rows.  No interpreter here: the routes decide what reaches it.
//
// Each formula is templated on the number type it computes in: double, or
// Ordered (ordered.hpp), which keeps NaN operands in the order written; the
// routes compute in Ordered numbers wherever a NaN comes out.
//
// State columns: 0 strain, 1 rho*v, 2 damage, 3 carried along, 4 beta*q, 5 p.
#pragma once

#include "star_math.hpp"

#include <cmath>

namespace rs {

// ---------------------------------------------------------------------------
// Reconstruction
// ---------------------------------------------------------------------------
// A value half a cell towards its row's upper edge, and towards its lower
// edge, with its slope s.
template <class T = double>
[[gnu::always_inline]] inline double upper_half_value(double u, double s) {
    return value(T{u} + 0.5 * T{s});
}
template <class T = double>
[[gnu::always_inline]] inline double lower_half_value(double u, double s) {
    return value(T{u} - 0.5 * T{s});
}

// Value of row i half a cell towards its upper edge, and of row k half a
// cell towards its lower edge; U is read before the slope.
template <class T = double, class Mat>
double upper_half(const Mat& U, const Mat& S, Py_ssize_t i, Py_ssize_t col) {
    const double u = U(i, col);
    const double s = S(i, col);
    return upper_half_value<T>(u, s);
}
template <class T = double, class Mat>
double lower_half(const Mat& U, const Mat& S, Py_ssize_t k, Py_ssize_t col) {
    const double u = U(k, col);
    const double s = S(k, col);
    return lower_half_value<T>(u, s);
}

// ---------------------------------------------------------------------------
// The side of an interface from its law value
// ---------------------------------------------------------------------------
// Stress and wave speed of one side as doubles.
struct Side {
    double sig, c;
};
// sig = A * eps and c = sqrt(A / rho), for a quotient that is a plain root
// (not negative, not NaN): the correctly rounded root NumPy gives it.
template <class T = double>
[[gnu::always_inline]] inline Side side_of_law_value(double A, double eps, double rho) {
    const double sig = value(T{A} * T{eps});
    const double c = std::sqrt(value(T{A} / T{rho}));
    return {sig, c};
}

// Speeds of the inner waves: cdL = -sqrt(lc*lc/beta), cdR = sqrt(lc*lc/beta),
// from a quotient lc*lc/beta that is a plain root.
struct InnerSpeeds {
    double cdL, cdR;
};
[[gnu::always_inline]] inline InnerSpeeds inner_speeds_of(double quotient) {
    const double root = std::sqrt(quotient);
    return {-root, root};
}

// ---------------------------------------------------------------------------
// The interface state and its star-state fluxes
// ---------------------------------------------------------------------------
// An interface state vector (v, sig, 0, lc*lc*p, q).
struct InterfaceState {
    double v, sig, lc2_p, q;
};
// The state of a side from its velocity v = rho*v / rho, its stress, its p
// and its q = beta*q / beta (each divided as its route divides).
template <class T = double>
[[gnu::always_inline]] inline InterfaceState interface_state(double v, double sig, double p,
                                                             double lc2, double q) {
    return {v, sig, value(T{p} * T{lc2}), q};
}
template <class Vec>
void write_state(const Vec& Q, const InterfaceState& s) {
    Q.set(0, s.v);
    Q.set(1, s.sig);
    Q.set(2, 0.0);
    Q.set(3, s.lc2_p);
    Q.set(4, s.q);
}

// Entries of C++-owned storage, read like a view.
struct Entries {
    const double* v;
    double operator()(Py_ssize_t j) const { return v[j]; }
};

// The flux of a star state: (-Q[0], -Q[1], 0, 0, -Q[3], -Q[4]).
using FluxRow = double[6];
template <class Vec>
void star_flux(const Vec& Qstar, FluxRow& flux) {
    flux[0] = -Qstar(0);
    flux[1] = -Qstar(1);
    flux[2] = 0.0;
    flux[3] = 0.0;
    flux[4] = -Qstar(3);
    flux[5] = -Qstar(4);
}

template <class Mat>
void write_flux_row(const Mat& f, Py_ssize_t row, const FluxRow& values) {
    for (Py_ssize_t col = 0; col < 6; ++col) f.set(row, col, values[col]);
}

// The fluxes of the two star states between the interface states `left`
// and `right`, as the native star-state solver computes them: through the
// left edge of the upper cell from the right star state, through the right
// edge of the lower cell from the left one.
template <class T = double, class Division>
[[gnu::always_inline]] inline void star_state_fluxes(const InterfaceState& left,
                                                     const InterfaceState& right,
                                                     const WaveSpeeds& speeds,
                                                     FluxRow& upper_left_edge,
                                                     FluxRow& lower_right_edge, Division divide) {
    const double QL[5] = {left.v, left.sig, 0.0, left.lc2_p, left.q};
    const double QR[5] = {right.v, right.sig, 0.0, right.lc2_p, right.q};
    double star_left[5], star_right[5];
    star::WaveBlock R;
    star::FiveEntries UstarL{star_left}, UstarR{star_right};
    star::solve<T>(
        Entries{QL}, Entries{QR}, speeds, R, UstarL, UstarR, [] { return Py_ssize_t{5}; }, divide);
    star_flux(Entries{star_right}, upper_left_edge);
    star_flux(Entries{star_left}, lower_right_edge);
}

// What computeLRFluxes takes of the two cells of an interface, and the
// constants of a call.
struct CellPair {
    double pL, pR, qL, qR;  // q already divided by beta
    double sigL, sigR, cL, cR;
    double rvL, rvR, epsL, epsR;
};
struct HllConstants {
    double rho, beta, lc2, cdL, cdR;
};

// The HLL flux of computeLRFluxes at one interface: columns 4 and 5 with the
// inner speeds cdL and cdR, columns 0 and 1 with -cL and cR.
template <class T = double, class Division>
[[gnu::always_inline]] inline void hll_flux(const CellPair& c, const HllConstants& k, FluxRow& flux,
                                            Division divide) {
    const T pL = c.pL, pR = c.pR, qL = c.qL, qR = c.qR, sigL = c.sigL, sigR = c.sigR;
    const T cL = c.cL, cR = c.cR, rvL = c.rvL, rvR = c.rvR, epsL = c.epsL, epsR = c.epsR;
    const T rho = k.rho, beta = k.beta, lc2 = k.lc2, cdL = k.cdL, cdR = k.cdR;
    const T col4 = divide(
        -((pL * cdR) * lc2 - (pR * cdL) * lc2 - (beta * qR - beta * qL) * (cdL * cdR)), cdR - cdL);
    const T col5 = divide(-(qL * cdR - qR * cdL - (pR - pL) * (cdL * cdR)), cdR - cdL);

    const T sigstar = divide(-((cL * cR) * (rvR - rvL) + (sigL * cR + cL * sigR)), cL + cR);
    const T vstar = divide(
        -(divide(cL * rvR, rho) + divide(cR * rvL, rho) + (cL * cR) * (epsR - epsL)), cL + cR);

    flux[0] = value(vstar);
    flux[1] = value(sigstar);
    flux[2] = 0.0;
    flux[3] = 0.0;
    flux[4] = value(col4);
    flux[5] = value(col5);
}

// ---------------------------------------------------------------------------
// The ghost rows
// ---------------------------------------------------------------------------
// Ghost rows 0 and 1 mirror rows 3 and 2, ghost rows nCells + 2 and
// nCells + 3 mirror rows nCells + 1 and nCells: a copy, but the momentum
// mirrored about rho*vd on the left (velocity vd imposed) and about zero on
// the right, and the last column negated (it changes sign under reflection).
// (In Ordered numbers on every route: it is four rows.)
namespace ghost {
// (rho + rho) * vd: the left end's momentum mirror, doubled.
inline double left_mirror(double rho, double vd) {
    return value((Ordered{rho} + Ordered{rho}) * Ordered{vd});
}
inline double left_momentum(double w, double source) { return value(Ordered{w} - Ordered{source}); }
[[gnu::always_inline]] inline double right_momentum(double source) { return -source; }
[[gnu::always_inline]] inline double last_column(double source) { return -source; }
}  // namespace ghost

// Division where every divisor was shown not to be zero beforehand.
struct PlainDivision {
    template <class T>
    T operator()(T numerator, T divisor) const {
        return numerator / divisor;
    }
};

}  // namespace rs
