// Limited slopes: plain differences of neighbouring cells (not divided by the
// cell size), limited entry by entry from the backward difference a and the
// forward difference b of each cell.
//
//   0  minmod     a*b > 0:                the one of smaller magnitude (b on ties)
//   1  van Leer   a*b > 0 and |a+b| > 0:  2ab / (a + b)
//   2  superbee   a*b > 0:                max(min(|a|, 2|b|), min(2|a|, |b|)),
//                 negated whenever a < 0 (columns 0 to 4 only)
//   any other code: zero slopes
#include "kernels.hpp"

#include <cmath>

namespace rs {

namespace {

double minmod(double a, double b, double prod) {
    if (!(prod > 0.0)) return 0.0;
    return std::fabs(b) > std::fabs(a) ? a : b;
}

double van_leer(double a, double b, double prod) {
    const double somme = a + b;
    if (!(prod > 0.0 && std::fabs(somme) > 0.0)) return 0.0;
    return divide(2.0 * prod, somme);
}

// min and max return their first argument unless the second is strictly
// smaller (larger); the operands here are never NaN.
double min_of(double x, double y) { return y < x ? y : x; }
double max_of(double x, double y) { return y > x ? y : x; }

double superbee(double a, double b, double prod) {
    double value = 0.0;
    if (prod > 0.0) {
        value = max_of(min_of(std::fabs(a), 2.0 * std::fabs(b)),
                       min_of(2.0 * std::fabs(a), std::fabs(b)));
    }
    return a < 0.0 ? -value : value;
}

}  // namespace

View<2> computeslope(const View<2>& U, int limiter) {
    // N, M = np.shape(U); Uslope and Uslopelimit are zeros of that shape
    Ref shape_fn = numpy_attr(NumpyAttr::shape);
    Ref shape = call(shape_fn.get(), {U.object()});
    const Py_ssize_t N = to_index(item_at(shape.get(), 0).get());
    const Py_ssize_t M = to_index(item_at(shape.get(), 1).get());
    Ref zeros = numpy_attr(NumpyAttr::zeros);
    View<2> Uslope = to_view<2>(call(zeros.get(), {shape.get()}).get());
    Ref zeros_again = numpy_attr(NumpyAttr::zeros);
    View<2> Uslopelimit = to_view<2>(call(zeros_again.get(), {shape.get()}).get());
    // Forward differences; row N - 1 stays 0.  (Rows without columns are
    // skipped as a whole.)
    for (Py_ssize_t i = 0; M > 0 && i < N - 1; ++i) {
        for (Py_ssize_t j = 0; j < M; ++j) {
            const double upper = U(i + 1, j);
            const double lower = U(i, j);
            Uslope.set(i, j, upper - lower);
        }
    }
    if (limiter < 0 || limiter > 2) return Uslopelimit;

    // Row 0 reads its backward difference at row -1, the last row, which is 0.
    const Py_ssize_t columns = limiter == 2 ? 5 : M;
    for (Py_ssize_t i = 0; columns > 0 && i < N - 1; ++i) {
        for (Py_ssize_t j = 0; j < columns; ++j) {
            const double a = Uslope(i - 1, j);
            const double b = Uslope(i, j);
            const double prod = a * b;
            double value = 0.0;
            switch (limiter) {
                case 0: value = minmod(a, b, prod); break;
                case 1: value = van_leer(a, b, prod); break;
                default: value = superbee(a, b, prod); break;
            }
            Uslopelimit.set(i, j, value);
        }
    }
    return Uslopelimit;
}

}  // namespace rs
