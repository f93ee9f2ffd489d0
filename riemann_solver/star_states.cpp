// Star states of the linear five-wave Riemann problem between UL and UR.
//
// The jump UR - UL is split along the wave vectors (the columns of R):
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
#include "star_states.hpp"

#include "module_state.hpp"
#include "py_convert.hpp"

namespace rs {

namespace {

// The wave block and star vectors of the native path: fixed 5 by 5 and 5
// entries in the caller's scratch storage, every index a constant below 5.
struct WaveBlock {
    double v[25];
    double operator()(Py_ssize_t j, Py_ssize_t k) const { return v[j * 5 + k]; }
    void set(Py_ssize_t j, Py_ssize_t k, double x) { v[j * 5 + k] = x; }
};
struct FiveEntries {
    double* v;
    void set(Py_ssize_t j, double x) { v[j] = x; }
};

template <class Matrix>
void fill_wave_vectors(Matrix& R, const WaveSpeeds& w) {
    const double r00 = divide(-1.0, w.rho * w.cL);
    R.set(0, 0, r00);
    R.set(0, 1, 0.0);
    R.set(0, 2, 0.0);
    R.set(0, 3, 0.0);
    const double r04 = divide(-1.0, w.rho * w.cR);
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
    R.set(3, 1, (-w.beta) * w.cdL);
    R.set(3, 2, 0.0);
    R.set(3, 3, (-w.beta) * w.cdR);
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

template <class Vec>
Strengths wave_strengths(const Vec& UL, const Vec& UR, const WaveSpeeds& w) {
    const double ur0 = UR(0), ul0 = UL(0);
    const double dU0 = ur0 - ul0;
    const double ur1 = UR(1), ul1 = UL(1);
    const double dU1 = ur1 - ul1;
    Strengths s{};
    const double elastic = w.cL - w.cR;
    s.delta0 = divide((dU0 * w.cR * w.rho + dU1) * w.cL, elastic);
    s.delta4 = divide(((-w.cL) * dU0 * w.rho - dU1) * w.cR, elastic);

    const double ur4 = UR(4), ul4 = UL(4);
    const double dU4 = ur4 - ul4;
    const double ur3 = UR(3), ul3 = UL(3);
    const double dU3 = ur3 - ul3;
    const double inner = (w.cdL - w.cdR) * w.beta;
    s.delta1 = divide(-(dU3 + (w.beta * w.cdR) * dU4), inner);
    s.delta3 = divide(dU3 + (w.beta * w.cdL) * dU4, inner);
    return s;
}

// Every entry, those multiplied by zeros of R included, so that an infinite
// or NaN strength reaches every entry of its side.
template <class Matrix, class Vec, class Vector>
void star_entries(const Matrix& R, const Vec& UL, const Vec& UR, const Strengths& s, Py_ssize_t n,
                  Vector& UstarL, Vector& UstarR) {
    for (Py_ssize_t j = 0; j < n; ++j) {
        const double r0 = R(j, 0), ul = UL(j), r1 = R(j, 1);
        UstarL.set(j, (r0 * s.delta0 + ul) + r1 * s.delta1);
        const double ur = UR(j), r3 = R(j, 3), r4 = R(j, 4);
        UstarR.set(j, (ur - r3 * s.delta3) - r4 * s.delta4);
    }
}

// `count` gives the number of star entries once the strengths are known.
template <class Vec, class Matrix, class Vector, class Count>
void solve(const Vec& UL, const Vec& UR, const WaveSpeeds& w, Matrix& R, Vector& UstarL,
           Vector& UstarR, Count&& count) {
    fill_wave_vectors(R, w);
    const Strengths s = wave_strengths(UL, UR, w);
    star_entries(R, UL, UR, s, count(), UstarL, UstarR);
}

}  // namespace

bool star_states_are_native(const View<1>& UL, const View<1>& UR) {
    const Py_ssize_t n = UL.extent(0);
    return numpy_untouched(NumpyAttr::shape) && numpy_untouched(NumpyAttr::zeros) && n >= 5 &&
           UR.extent(0) >= n;
}

void computeStarStates_native(const UncheckedAccess<1>& UL, const UncheckedAccess<1>& UR,
                              const WaveSpeeds& speeds, StarScratch& scratch) {
    traced("riemann_solver.computeStarStates", [&] {
        // NumPy would make zero arrays of n >= 5 entries, and no read can
        // fail: the wave block and the five entries the flux kernel reads are
        // all there is to compute.
        WaveBlock R;
        FiveEntries left{scratch.left}, right{scratch.right};
        solve(UL, UR, speeds, R, left, right, [] { return Py_ssize_t{5}; });
    });
}

StarStates computeStarStates(const View<1>& UL, const View<1>& UR, const WaveSpeeds& speeds) {
    return traced("riemann_solver.computeStarStates", [&]() -> StarStates {
        // R = np.zeros((np.shape(UL)[0], np.shape(UL)[0]))
        Ref zeros = numpy_attr(NumpyAttr::zeros);
        Ref rows = numpy_shape_item(UL.object(), 0);
        Ref cols = numpy_shape_item(UL.object(), 0);
        Ref dims = Ref::checked(PyTuple_Pack(2, rows.get(), cols.get()));
        View<2> R = to_view<2>(call(zeros.get(), {dims.get()}).get());
        // UstarL = np.zeros(np.shape(UL)[0]), then UstarR
        View<1> UstarL, UstarR;
        for (View<1>* star : {&UstarL, &UstarR}) {
            Ref zeros_fn = numpy_attr(NumpyAttr::zeros);
            Ref length = numpy_shape_item(UL.object(), 0);
            *star = to_view<1>(call(zeros_fn.get(), {length.get()}).get());
        }
        solve(UL, UR, speeds, R, UstarL, UstarR,
              [&] { return to_index(numpy_shape_item(UL.object(), 0).get()); });
        return StarStates{std::move(UstarL), std::move(UstarR)};
    });
}

}  // namespace rs
