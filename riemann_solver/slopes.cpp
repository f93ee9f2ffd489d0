// Limited slopes: plain differences of neighbouring cells (not divided by the
// cell size), limited entry by entry from the backward difference a and the
// forward difference b of each cell.
//
//   0  minmod     a*b > 0:                the one of smaller magnitude (b on ties)
//   1  van Leer   a*b > 0 and |a+b| > 0:  2ab / (a + b)
//   2  superbee   a*b > 0:                max(min(|a|, 2|b|), min(2|a|, |b|)),
//                 negated whenever a < 0 (columns 0 to 4 only)
//   any other code: zero slopes
#include "slopes.hpp"

#include "interface_core.hpp"
#include "module_state.hpp"
#include "py_convert.hpp"
#include "spare_arrays.hpp"
#include "thread_switch.hpp"
#include "vector_clones.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace rs {

namespace {

// Selections written on the bits of the doubles, so that the compiler emits
// no branch: the signs of neighbouring differences follow no pattern a
// branch predictor could learn.
std::uint64_t all_ones_if(bool condition) { return -static_cast<std::uint64_t>(condition); }
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// x where `keep` holds, +0.0 elsewhere.
double kept_or_zero(bool keep, double x) {
    return std::bit_cast<double>(bits(x) & all_ones_if(keep));
}
// x where `first` holds, y elsewhere.
double either(bool first, double x, double y) {
    const std::uint64_t m = all_ones_if(first);
    return std::bit_cast<double>((bits(x) & m) | (bits(y) & ~m));
}
// -x where `negate` holds (the sign bit flipped, as negation does), x elsewhere.
double negated_if(bool negate, double x) {
    return std::bit_cast<double>(bits(x) ^ (static_cast<std::uint64_t>(negate) << 63));
}

double minmod(double a, double b, double prod) {
    const double smaller = either(std::fabs(b) > std::fabs(a), a, b);
    return kept_or_zero(prod > 0.0, smaller);
}

double van_leer(double a, double b, double prod) {
    const double somme = a + b;
    // The quotient is formed unconditionally and used only where somme is
    // not zero.
    const double harmonic = (2.0 * prod) / somme;
    return kept_or_zero((prod > 0.0) & (std::fabs(somme) > 0.0), harmonic);
}

// min and max return their first argument unless the second is strictly
// smaller (larger); the operands here are never NaN.
double min_of(double x, double y) { return y < x ? y : x; }
double max_of(double x, double y) { return y > x ? y : x; }

double superbee(double a, double b, double prod) {
    const double limited =
        max_of(min_of(std::fabs(a), 2.0 * std::fabs(b)), min_of(2.0 * std::fabs(a), std::fabs(b)));
    return negated_if(a < 0.0, kept_or_zero(prod > 0.0, limited));
}

// U[i + 1, j] - U[i, j], the upper row read first.
template <class Mat>
double forward_difference(const Mat& U, Py_ssize_t i, Py_ssize_t j) {
    const double upper = U(i + 1, j);
    const double lower = U(i, j);
    return upper - lower;
}

// Forward differences of rows 0 to N - 2; row N - 1 stays 0.
template <class Mat>
void differences(const Mat& U, const Mat& Uslope, Py_ssize_t N, Py_ssize_t M) {
    for (Py_ssize_t i = 0; M > 0 && i < N - 1; ++i)
        for (Py_ssize_t j = 0; j < M; ++j) Uslope.set(i, j, forward_difference(U, i, j));
}

// The differences as stored in Uslope.  Row 0 reads its backward difference
// at row -1, the last row of the slope array, which is never written.
template <class Mat>
struct StoredDifferences {
    const Mat& Uslope;
    Py_ssize_t last_row;
    double backward(Py_ssize_t i, Py_ssize_t j) const {
        return Uslope(i > 0 ? i - 1 : last_row, j);
    }
    double forward(Py_ssize_t i, Py_ssize_t j) const { return Uslope(i, j); }
};

// The same values taken from the state itself, for a slope array of exactly
// N rows: its row N - 1 (row -1) holds zeros.
template <class Mat>
struct StateDifferences {
    const Mat& U;
    double backward(Py_ssize_t i, Py_ssize_t j) const {
        return i > 0 ? forward_difference(U, i - 1, j) : 0.0;
    }
    double forward(Py_ssize_t i, Py_ssize_t j) const { return forward_difference(U, i, j); }
};

// The limiting pass over rows 0 to N - 2 and the given columns.
template <class Differences, class Mat, class Rule>
void limit(const Differences& d, const Mat& Uslopelimit, Py_ssize_t N, Py_ssize_t columns,
           Rule limiter) {
    for (Py_ssize_t i = 0; columns > 0 && i < N - 1; ++i) {
        for (Py_ssize_t j = 0; j < columns; ++j) {
            const double a = d.backward(i, j);
            const double b = d.forward(i, j);
            Uslopelimit.set(i, j, limiter(a, b, a * b));
        }
    }
}

// The same pass over the state itself, its rows and those of the slopes
// contiguous with M columns: rows 1 to N - 2 as one run of entries
// [M, (N - 1) M), each entry's neighbours M entries before and after it, taken
// here from `from` to `to` and written from `out` on.  Row 0 (no backward
// difference) is left to the pass above; superbee's columns from 5 on are
// computed here and set back to zero by the caller.
// The limited slope of an entry from its neighbours in the rows below and
// above.
template <class Rule>
[[gnu::always_inline]] inline double limited_slope(double below, double here, double above,
                                                   Rule limiter) {
    const double a = here - below;  // U[i, j] - U[i - 1, j]
    const double b = above - here;  // U[i + 1, j] - U[i, j]
    return limiter(a, b, a * b);
}

template <class Rule>
[[gnu::always_inline]] inline void limit_run(const char* __restrict u, char* __restrict out,
                                             Py_ssize_t M, Py_ssize_t from, Py_ssize_t to,
                                             Rule limiter) {
    constexpr Py_ssize_t d = sizeof(double);
    for (Py_ssize_t f = from; f < to; ++f) {
        const double below = load_double(u + (f - M) * d);
        const double here = load_double(u + f * d);
        const double above = load_double(u + (f + M) * d);
        store_double(out + (f - from) * d, limited_slope(below, here, above, limiter));
    }
}
template <class Rule>
[[gnu::always_inline]] inline void limit_into(const char* __restrict u, char* __restrict slopes,
                                              Py_ssize_t M, Py_ssize_t from, Py_ssize_t to,
                                              bool stream, Rule limiter) {
    write_entries(
        slopes, from, to, stream,
        [u, M, limiter](char* __restrict out, Py_ssize_t begin, Py_ssize_t end)
            __attribute__((always_inline)) { limit_run(u, out, M, begin, end, limiter); });
}

// The same over one column, each entry's half values written instead of its
// slope.
template <class Rule>
[[gnu::always_inline]] inline void halves_run(const double* u, double* __restrict upper,
                                              double* __restrict lower, Py_ssize_t from,
                                              Py_ssize_t to, Rule limiter) {
    for (Py_ssize_t f = from; f < to; ++f) {
        const double below = u[f - 1], here = u[f], above = u[f + 1];
        const double s = limited_slope(below, here, above, limiter);
        upper[f] = upper_half_value(here, s);
        lower[f] = lower_half_value(here, s);
    }
}

// run(limiter) with the arithmetic of `limiter` (inlined into the vector
// loops); nothing for none.
template <class Run>
[[gnu::always_inline]] inline void with_limiter(Limiter limiter, Run&& run) {
    switch (limiter) {
        case Limiter::minmod: run([](double a, double b, double p) { return minmod(a, b, p); }); break;
        case Limiter::van_leer:
            run([](double a, double b, double p) { return van_leer(a, b, p); });
            break;
        case Limiter::superbee:
            run([](double a, double b, double p) { return superbee(a, b, p); });
            break;
        case Limiter::none: break;
    }
}
}  // namespace

RS_VECTOR_CLONES void limit_entries(Limiter limiter, const char* __restrict u, char* __restrict slopes,
                                    Py_ssize_t M, Py_ssize_t from, Py_ssize_t to, bool stream) {
    with_limiter(limiter, [&](auto l) __attribute__((always_inline)) {
        limit_into(u, slopes, M, from, to, stream, l);
    });
}

RS_VECTOR_CLONES void limit_halves(Limiter limiter, const double* u, double* upper, double* lower,
                                   Py_ssize_t from, Py_ssize_t to) {
    with_limiter(limiter, [&](auto l) __attribute__((always_inline)) {
        halves_run(u, upper, lower, from, to, l);
    });
}

namespace {

// Rows 1 to N - 2 of the contiguous case, on threads when allowed and worth it.
void limit_rows_contiguous(Limiter limiter, const char* u, char* slopes, Py_ssize_t N, Py_ssize_t M,
                           int threads) {
    const Py_ssize_t count = (N - 2) * M;
    if (count <= 0) return;
    const bool stream = count >= kStreamedEntries;
    if (threads > 1 && shared_over_threads(count, threads, [&](Py_ssize_t begin, Py_ssize_t end) {
            limit_entries(limiter, u, slopes, M, M + begin, M + end, stream);
        }))
        return;
    limit_entries(limiter, u, slopes, M, M, M + count, stream);
}

template <class Differences, class Mat>
void limit_with(Limiter limiter, const Differences& d, const Mat& Uslopelimit, Py_ssize_t N,
                Py_ssize_t M) {
    const Py_ssize_t columns = columns_limited(limiter, M);
    with_limiter(limiter, [&](auto l) { limit(d, Uslopelimit, N, columns, l); });
}

}  // namespace

View<2> computeslope(const View<2>& U, int code, int threads) {
    const Limiter limiter = limiter_of(code);
    return traced("riemann_solver.computeslope", [&] {
        // N, M = np.shape(U); Uslope and Uslopelimit are zeros of that shape
        Ref shape_fn = numpy_attr(NumpyAttr::shape);
        Ref shape = shape_of(shape_fn.get(), U.object());
        const Py_ssize_t N = to_index(item_at(shape.get(), 0).get());
        const Py_ssize_t M = to_index(item_at(shape.get(), 1).get());
        const Py_ssize_t columns = columns_limited(limiter, M);
        if (numpy_untouched(NumpyAttr::zeros) && numpy_untouched(NumpyAttr::shape) &&
            U.covers(N, M) && columns <= M) {
            // NumPy would give Uslope exactly N rows and no read could fail:
            // the differences are taken from U where they are needed, and
            // Uslope, which nothing else sees, is not made.
            Ref zeros = numpy_attr(NumpyAttr::zeros);
            bool zeroed = true;
            View<2> Uslopelimit = spare_arrays.zeros_or_spare<2>(zeros.get(), shape.get(), zeroed);
            const auto u = U.unchecked();
            const auto slopes = Uslopelimit.unchecked();
            const StateDifferences<decltype(u)> d{u};
            const bool limited = limiter != Limiter::none;
            if (limited && N >= 2 && u.rows_contiguous(M) && slopes.rows_contiguous(M)) {
                limit_with(limiter, d, slopes, 2, M);  // row 0
                // Superbee's columns from 5 on get their zeros back below.
                limit_rows_contiguous(limiter, u.data(), slopes.data(), N, M, threads);
                zeroed = zeroed && limiter != Limiter::superbee;
            } else {
                limit_with(limiter, d, slopes, N, M);
            }
            // Rows 0 to N - 2 of the limited columns are written.
            if (!zeroed) keep_zero_outside(Uslopelimit, 0, limited ? N - 1 : 0, columns);
            return Uslopelimit;
        }
        Ref zeros = numpy_attr(NumpyAttr::zeros);
        View<2> Uslope = spare_arrays.zeros<2>(zeros.get(), shape.get());
        Ref zeros_again = numpy_attr(NumpyAttr::zeros);
        View<2> Uslopelimit = spare_arrays.zeros<2>(zeros_again.get(), shape.get());
        // Forward differences (row N - 1 stays 0), then the limiter.
        with_access(
            U.covers(N, M) && Uslope.covers(N, M),
            [&](const auto& u, const auto& slope) { differences(u, slope, N, M); }, U, Uslope);
        const Py_ssize_t last_row = Uslope.extent(0) - 1;  // row -1
        with_access(
            Uslope.covers(N, columns) && Uslopelimit.covers(N, columns),
            [&](const auto& slope, const auto& limited) {
                using Slopes = std::remove_cvref_t<decltype(slope)>;
                limit_with(limiter, StoredDifferences<Slopes>{slope, last_row}, limited, N, M);
            },
            Uslope, Uslopelimit);
        return Uslopelimit;
    });
}

}  // namespace rs
