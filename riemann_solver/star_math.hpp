// Star states of the linear five-wave Riemann problem between two interface
// state vectors (v, sig, 0, lc*lc*p, q): the arithmetic alone, templated on
// the accessors of the vectors and on the way doubles are divided, shared by
// every route, and on the number type (double, or Ordered where the order
// of NaN operands must be the written one: ordered.hpp).  No interpreter here.
#pragma once

#include "index.hpp"
#include "ordered.hpp"

namespace rs {

// Signed speeds: the left ones negative, the right ones positive.
struct WaveSpeeds {
    double cL, cR, cdL, cdR, rho, beta;
};

// ---------------------------------------------------------------------------
// The arithmetic (namespace star).  The jump UR - UL is split along the
// wave vectors (the columns of R):
//
//   wave      0: cL      1: cdL          2: stationary  3: cdR          4: cR
//   entry 0   -1/(rho cL)  0              0              0              -1/(rho cR)
//   entry 1   1            0              0              0              1
//   entry 2   0            0              1              0              0
//   entry 3   0            (-beta) cdL    0              (-beta) cdR    0
//   entry 4   0            1              0              1              0
//
// The left star state crosses the two left waves from UL, the right star
// state crosses the two right waves back from UR.
// ---------------------------------------------------------------------------
namespace star {

// The wave block and star vectors of the native routes: fixed 5 by 5 and 5
// entries, every index a constant below 5.
struct WaveBlock {
    double v[25];
    double operator()(Py_ssize_t j, Py_ssize_t k) const { return v[j * 5 + k]; }
    void set(Py_ssize_t j, Py_ssize_t k, double x) { v[j * 5 + k] = x; }
};
struct FiveEntries {
    double* v;
    double operator()(Py_ssize_t j) const { return v[j]; }
    void set(Py_ssize_t j, double x) { v[j] = x; }
};

template <class T, class Matrix, class Division>
[[gnu::always_inline]] inline void fill_wave_vectors(Matrix& R, const WaveSpeeds& w,
                                                     Division divide) {
    const T rho = w.rho, cL = w.cL, cR = w.cR, beta = w.beta;
    const double r00 = value(divide(T{-1.0}, rho * cL));
    R.set(0, 0, r00);
    R.set(0, 1, 0.0);
    R.set(0, 2, 0.0);
    R.set(0, 3, 0.0);
    const double r04 = value(divide(T{-1.0}, rho * cR));
    R.set(0, 4, r04);

    R.set(1, 0, 1.0);
    R.set(1, 1, 0.0);
    R.set(1, 2, 0.0);
    R.set(1, 3, 0.0);
    R.set(1, 4, 1.0);

    R.set(2, 0, 0.0);
    R.set(2, 1, 0.0);
    R.set(2, 2, 1.0);
    R.set(2, 3, 0.0);
    R.set(2, 4, 0.0);

    R.set(3, 0, 0.0);
    R.set(3, 1, value((-beta) * T{w.cdL}));
    R.set(3, 2, 0.0);
    R.set(3, 3, value((-beta) * T{w.cdR}));
    R.set(3, 4, 0.0);

    R.set(4, 0, 0.0);
    R.set(4, 1, 1.0);
    R.set(4, 2, 0.0);
    R.set(4, 3, 1.0);
    R.set(4, 4, 0.0);
}

struct Strengths {
    double delta0, delta1, delta3, delta4;
};

template <class T, class Vec, class Division>
[[gnu::always_inline]] inline Strengths wave_strengths(const Vec& UL, const Vec& UR,
                                                       const WaveSpeeds& w, Division divide) {
    const T rho = w.rho, cL = w.cL, cR = w.cR, cdL = w.cdL, cdR = w.cdR, beta = w.beta;
    const T ur0 = UR(0), ul0 = UL(0);
    const T dU0 = ur0 - ul0;
    const T ur1 = UR(1), ul1 = UL(1);
    const T dU1 = ur1 - ul1;
    Strengths s{};
    const T elastic = cL - cR;
    s.delta0 = value(divide((dU0 * cR * rho + dU1) * cL, elastic));
    s.delta4 = value(divide(((-cL) * dU0 * rho - dU1) * cR, elastic));

    const T ur4 = UR(4), ul4 = UL(4);
    const T dU4 = ur4 - ul4;
    const T ur3 = UR(3), ul3 = UL(3);
    const T dU3 = ur3 - ul3;
    const T inner = (cdL - cdR) * beta;
    s.delta1 = value(divide(-(dU3 + (beta * cdR) * dU4), inner));
    s.delta3 = value(divide(dU3 + (beta * cdL) * dU4, inner));
    return s;
}

// Every entry, those multiplied by zeros of R included, so that an infinite
// or NaN strength reaches every entry of its side.
template <class T, class Matrix, class Vec, class Vector>
[[gnu::always_inline]] inline void star_entries(const Matrix& R, const Vec& UL, const Vec& UR,
                                                const Strengths& s, Py_ssize_t n, Vector& UstarL,
                                                Vector& UstarR) {
    const T delta0 = s.delta0, delta1 = s.delta1, delta3 = s.delta3, delta4 = s.delta4;
    for (Py_ssize_t j = 0; j < n; ++j) {
        const T r0 = R(j, 0), ul = UL(j), r1 = R(j, 1);
        UstarL.set(j, value((r0 * delta0 + ul) + r1 * delta1));
        const T ur = UR(j), r3 = R(j, 3), r4 = R(j, 4);
        UstarR.set(j, value((ur - r3 * delta3) - r4 * delta4));
    }
}

// `count` gives the number of star entries once the strengths are known.
template <class T, class Vec, class Matrix, class Vector, class Count, class Division>
[[gnu::always_inline]] inline void solve(const Vec& UL, const Vec& UR, const WaveSpeeds& w,
                                         Matrix& R, Vector& UstarL, Vector& UstarR, Count&& count,
                                         Division divide) {
    fill_wave_vectors<T>(R, w, divide);
    const Strengths s = wave_strengths<T>(UL, UR, w, divide);
    star_entries<T>(R, UL, UR, s, count(), UstarL, UstarR);
}

}  // namespace star

}  // namespace rs
