// The half-step predictor of computefluxO2.
#include "predictor.hpp"

#include "error_notes.hpp"
#include "py_convert.hpp"
#include "thread_switch.hpp"
#include "vector_clones.hpp"

namespace rs {

namespace {

// U - (ratio * (right - left)) * 0.5 for one entry, in numbers of type T.
// (Only a NaN ratio can meet a NaN difference of fluxes; the entries are
// then computed in Ordered numbers, ordered.hpp.)
template <class T = double>
[[gnu::always_inline]] inline double predicted(double u, double right, double left, double ratio) {
    // With u = 10, ratio = 0.5, right = 4 and left = 2 this gives 10 - (0.5 * 2) * 0.5 = 9.5. The
    // grouping is part of the result: folding the 0.5 into the ratio or the difference could
    // change the rounding.
    return value(T{u} - ((T{ratio} * (T{right} - T{left})) * 0.5));
}

// Entry by entry, through accessors of any layout.
template <class T, class Mat>
void half_step_entries(const Mat& U, const Mat& left_edge, const Mat& right_edge, double ratio,
                       const Mat& Utemp, Py_ssize_t N, Py_ssize_t M) {
    for (Py_ssize_t i = 0; i < N; ++i) {
        for (Py_ssize_t j = 0; j < M; ++j) {
            // Named locals fix the order of the reads; as arguments of one call, their accesses
            // could be evaluated in any order.
            const double u = U(i, j);
            const double right = right_edge(i, j);
            const double left = left_edge(i, j);
            Utemp.set(i, j, predicted<T>(u, right, left, ratio));
        }
    }
}

// The inputs are indexed from entry 0, but `utemp` already points at entry `from`: with from = 6,
// the first value is read 48 bytes into `u` and written at `utemp` + 0.
[[gnu::noinline, gnu::cold]] void half_step_ordered(const char* u, const char* left_edge,
                                                    const char* right_edge, double ratio,
                                                    char* utemp, Py_ssize_t from, Py_ssize_t to) {
    constexpr Py_ssize_t d = sizeof(double);
    for (Py_ssize_t f = from; f < to; ++f)
        store_double(utemp + (f - from) * d,
                     predicted<Ordered>(load_double(u + f * d), load_double(right_edge + f * d),
                                        load_double(left_edge + f * d), ratio));
}

// dt / dx; a zero dx is noted with the values.
double step_ratio(double dt, double dx) {
    try {
        return divide(dt, dx);
    } catch (const PyErrorRaised&) {
        // The Python error stays the one divide raised; the note only adds the two operands before
        // it is passed on.
        add_note([&] {
            return "the half-step predictor of computefluxO2 divides dt = " + number_text(dt) +
                   " by dx = " + number_text(dx);
        });
        throw;
    }
}

}  // namespace

// (Utemp is not declared apart from the others: the compiler then tests for
// overlap before it takes several entries at once.)
RS_VECTOR_CLONES void half_step_run(const char* u, const char* left_edge, const char* right_edge,
                                    double ratio, char* utemp, Py_ssize_t from, Py_ssize_t to,
                                    bool stream) {
    constexpr Py_ssize_t d = sizeof(double);
    // One test for the whole run is enough, since the ratio is the same for every entry. This path
    // ignores `stream`.
    if (any_nan(ratio)) [[unlikely]]
        return half_step_ordered(u, left_edge, right_edge, ratio, utemp + from * d, from, to);
    // `out` is where entry `begin` goes, so writes are offset by f - begin while the inputs keep
    // the full index f.
    write_entries(utemp, from, to, stream,
                  [&](char* out, Py_ssize_t begin, Py_ssize_t end) __attribute__((always_inline)) {
                      for (Py_ssize_t f = begin; f < end; ++f) {
                          const double value = load_double(u + f * d);
                          const double right = load_double(right_edge + f * d);
                          const double left = load_double(left_edge + f * d);
                          store_double(out + (f - begin) * d,
                                       predicted(value, right, left, ratio));
                      }
                  });
}

void half_step(const View<2>& U, const FluxPair& f, double dt, double dx, View<2>& Utemp,
               int threads, bool fresh) {
    const Py_ssize_t N = U.extent(0), M = U.extent(1);
    // An empty state returns before the division, so dx = 0 raises nothing for it.
    if (N == 0 || M == 0) return;
    // Formed before any entry is written: a zero dx leaves Utemp as it was.
    const double ratio = step_ratio(dt, dx);
    if (f.right_edge.covers(N, M) && f.left_edge.covers(N, M) && Utemp.covers(N, M)) {
        const auto u = U.unchecked(), left = f.left_edge.unchecked(),
                   right = f.right_edge.unchecked(), utemp = Utemp.unchecked();
        // With contiguous rows of M entries, entry (i, j) is flat entry i * M + j in all four
        // arrays, (2, 3) being 15 for M = 6, so one loop serves both dimensions.
        if (u.rows_contiguous(M) && left.rows_contiguous(M) && right.rows_contiguous(M) &&
            utemp.rows_contiguous(M)) {
            const bool stream = fresh && N * M >= kStreamedEntries;
            // Each entry needs only the same flat index of the inputs, so a share may begin or end
            // in the middle of a row.
            const auto run = [&](Py_ssize_t begin, Py_ssize_t end) {
                half_step_run(u.data(), left.data(), right.data(), ratio, utemp.data(), begin, end,
                              stream);
            };
            if (threads < 2 || !shared_over_threads(N * M, threads, run)) run(0, N * M);
            return;
        }
    }
    // Arrays of other layouts or extents come here. The arrays at the end must stay in the order
    // of the lambda's parameters: exchanging the two edges would flip the sign of the correction.
    with_access(
        f.right_edge.covers(N, M) && f.left_edge.covers(N, M) && Utemp.covers(N, M),
        [&](const auto& u, const auto& left_edge, const auto& right_edge, const auto& utemp) {
            // The number type is chosen once, outside the loops, by the same NaN test as in
            // half_step_run.
            if (any_nan(ratio))
                half_step_entries<Ordered>(u, left_edge, right_edge, ratio, utemp, N, M);
            else
                half_step_entries<double>(u, left_edge, right_edge, ratio, utemp, N, M);
        },
        U, f.left_edge, f.right_edge, Utemp);
}

}  // namespace rs
