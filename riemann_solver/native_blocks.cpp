// The native route of the interface loops, block by block, on the calling
// thread or shared out over threads.
#include "native_blocks.hpp"

#include "interface_core.hpp"
#include "py_convert.hpp"
#include "route.hpp"
#include "thread_switch.hpp"
#include "vector_clones.hpp"
#include "worker_pool.hpp"

#include <algorithm>
#include <optional>

namespace rs {

namespace {

// What a block of computeLRFluxes keeps of every interface: the values
// read, then the law values.
namespace lr {
enum { DL, DR, bqL, bqR, pL, pR, epsL, epsR, rvL, rvR, AL, AR, kInputs };
}

// The reads of interfaces begin .. begin + count - 1, side by side.  The law
// runs no Python code, so nothing can change the state between the reads and
// the law calls: they may all come first.
RS_VECTOR_CLONES void pente_reads(UncheckedAccess<2> U, UncheckedAccess<2> S, Py_ssize_t begin,
                                  Py_ssize_t count, PenteInputs& __restrict in) {
    using namespace pente;
    auto& x = in.v;
    for (Py_ssize_t n = 0; n < count; ++n) {
        const Py_ssize_t i = begin + n, k = i + 1;
        x[rvL][n] = upper_half(U, S, i, 1);
        x[rvR][n] = lower_half(U, S, k, 1);
        x[DL][n] = upper_half(U, S, i, 2);
        x[DR][n] = lower_half(U, S, k, 2);
        x[epsL][n] = upper_half(U, S, i, 0);
        x[epsR][n] = lower_half(U, S, k, 0);
        x[bqL][n] = upper_half(U, S, i, 4);
        x[bqR][n] = lower_half(U, S, k, 4);
        x[pL][n] = upper_half(U, S, i, 5);
        x[pR][n] = lower_half(U, S, k, 5);
    }
}
// The same over rows of six contiguous entries: each row's half slopes are
// made once, for the interface above the row and the one below.
RS_VECTOR_CLONES void pente_reads_rows(const char* __restrict U, const char* __restrict S,
                                       Py_ssize_t begin, Py_ssize_t count,
                                       PenteInputs& __restrict in) {
    using namespace pente;
    constexpr Py_ssize_t kRow = 6 * Py_ssize_t{sizeof(double)}, d = sizeof(double);
    constexpr int kColumn[] = {1, 2, 0, 4, 5};
    constexpr int kLeft[] = {rvL, DL, epsL, bqL, pL}, kRight[] = {rvR, DR, epsR, bqR, pR};
    auto& x = in.v;
    // Row begin + r is the left side of interface r and the right side of
    // interface r - 1.
    for (Py_ssize_t r = 0; r <= count; ++r) {
        const char *u = U + (begin + r) * kRow, *s = S + (begin + r) * kRow;
        for (int c = 0; c < 5; ++c) {
            const double value = load_double(u + kColumn[c] * d);
            const double slope = load_double(s + kColumn[c] * d);
            if (r < count) x[kLeft[c]][r] = upper_half_value(value, slope);
            if (r > 0) x[kRight[c]][r - 1] = lower_half_value(value, slope);
        }
    }
}
RS_VECTOR_CLONES void lr_reads(UncheckedAccess<2> U, Py_ssize_t begin, Py_ssize_t count,
                               Columns<lr::kInputs>& __restrict in) {
    using namespace lr;
    auto& x = in.v;
    for (Py_ssize_t n = 0; n < count; ++n) {
        const Py_ssize_t i = begin + n, k = i + 1;
        x[DL][n] = U(i, 2), x[DR][n] = U(k, 2);
        x[bqL][n] = U(i, 4), x[bqR][n] = U(k, 4);
        x[pL][n] = U(i, 5), x[pR][n] = U(k, 5);
        x[epsL][n] = U(i, 0), x[epsR][n] = U(k, 0);
        x[rvL][n] = U(i, 1), x[rvR][n] = U(k, 1);
    }
}

// The arithmetic of interface j of a block of computefluxpente, its star
// states natively, in numbers of type T.
template <class T>
[[gnu::always_inline]] inline void pente_interface(const PenteColumns& in, Py_ssize_t j,
                                                   const NativeMedium& m, FluxRow& upper_left_edge,
                                                   FluxRow& lower_right_edge) {
    using namespace pente;
    const auto& x = in.v;
    const double rho = m.rho, beta = m.beta;
    const Side sideL = side_of_law_value<T>(x[AL][j], x[epsL][j], rho);
    const double cL = -sideL.c;  // the left wave runs to the left
    const Side sideR = side_of_law_value<T>(x[AR][j], x[epsR][j], rho);
    const double cR = sideR.c;
    const InterfaceState left = interface_state<T>(value(T{x[rvL][j]} / T{rho}), sideL.sig,
                                                   x[pL][j], m.lc2, value(T{x[bqL][j]} / T{beta}));
    const InterfaceState right = interface_state<T>(value(T{x[rvR][j]} / T{rho}), sideR.sig,
                                                    x[pR][j], m.lc2, value(T{x[bqR][j]} / T{beta}));
    star_state_fluxes<T>(left, right, {cL, cR, m.cdL, m.cdR, rho, beta}, upper_left_edge,
                         lower_right_edge, PlainDivision{});
}

// Interface j of computefluxpente again in Ordered numbers, for a result with
// a NaN.
[[gnu::noinline, gnu::cold]] void pente_ordered(const PenteColumns& in, Py_ssize_t j,
                                                const NativeMedium& m, double* const* y) {
    FluxRow upper_left_edge, lower_right_edge;
    pente_interface<Ordered>(in, j, m, upper_left_edge, lower_right_edge);
    y[0][j] = upper_left_edge[0], y[1][j] = upper_left_edge[1];
    y[2][j] = upper_left_edge[4], y[3][j] = upper_left_edge[5];
    y[4][j] = lower_right_edge[0], y[5][j] = lower_right_edge[1];
    y[6][j] = lower_right_edge[4], y[7][j] = lower_right_edge[5];
}

// The arithmetic of interfaces [from, to) of a block of computefluxpente in
// doubles.  (Each output column a parameter of its own, so that the compiler
// knows that none overlaps another.)
[[gnu::always_inline]] inline void pente_arithmetic(const PenteColumns& in, double* __restrict y0,
                                                    double* __restrict y1, double* __restrict y2,
                                                    double* __restrict y3, double* __restrict y4,
                                                    double* __restrict y5, double* __restrict y6,
                                                    double* __restrict y7, Py_ssize_t from,
                                                    Py_ssize_t to, const NativeMedium& m) {
    for (Py_ssize_t j = from; j < to; ++j) {
        FluxRow upper_left_edge, lower_right_edge;
        pente_interface<double>(in, j, m, upper_left_edge, lower_right_edge);
        y0[j] = upper_left_edge[0], y1[j] = upper_left_edge[1];
        y2[j] = upper_left_edge[4], y3[j] = upper_left_edge[5];
        y4[j] = lower_right_edge[0], y5[j] = lower_right_edge[1];
        y6[j] = lower_right_edge[4], y7[j] = lower_right_edge[5];
    }
}

// The interfaces [0, n) of a block whose result has a NaN, done again in
// Ordered numbers.
[[gnu::noinline, gnu::cold]] void order_nan_results(const PenteColumns& in, double* const* y,
                                                    Py_ssize_t n, const NativeMedium& m) {
    for (Py_ssize_t j = 0; j < n; ++j)
        if (any_nan(y[0][j], y[1][j], y[2][j], y[3][j], y[4][j], y[5][j], y[6][j], y[7][j]))
            pente_ordered(in, j, m, y);
}

// The HLL flux of interface j of a block of computeLRFluxes, in numbers of
// type T.
template <class T>
[[gnu::always_inline]] inline void lr_interface(const Columns<lr::kInputs>& in, Py_ssize_t j,
                                                const NativeMedium& m, FluxRow& flux) {
    using namespace lr;
    const auto& x = in.v;
    const double rho = m.rho, beta = m.beta;
    const HllConstants constants{rho, beta, m.lc2, m.cdL, m.cdR};
    const Side left = side_of_law_value<T>(x[AL][j], x[epsL][j], rho);
    const Side right = side_of_law_value<T>(x[AR][j], x[epsR][j], rho);
    const CellPair cells{x[pL][j],
                         x[pR][j],
                         value(T{x[bqL][j]} / T{beta}),
                         value(T{x[bqR][j]} / T{beta}),
                         left.sig,
                         right.sig,
                         left.c,
                         right.c,
                         x[rvL][j],
                         x[rvR][j],
                         x[epsL][j],
                         x[epsR][j]};
    hll_flux<T>(cells, constants, flux, PlainDivision{});
}

[[gnu::noinline, gnu::cold]] void lr_ordered(const Columns<lr::kInputs>& in, Py_ssize_t j,
                                             const NativeMedium& m, Columns<4>& out) {
    FluxRow flux;
    lr_interface<Ordered>(in, j, m, flux);
    auto& y = out.v;
    y[0][j] = flux[0], y[1][j] = flux[1], y[2][j] = flux[4], y[3][j] = flux[5];
}

// The arithmetic of a block of computeLRFluxes, as that of computefluxpente.
RS_VECTOR_CLONES void lr_arithmetic(const Columns<lr::kInputs>& __restrict in,
                                    Columns<4>& __restrict out, Py_ssize_t n,
                                    const NativeMedium& m) {
    auto& y = out.v;
    for (Py_ssize_t j = 0; j < n; ++j) {
        FluxRow flux;
        lr_interface<double>(in, j, m, flux);
        y[0][j] = flux[0], y[1][j] = flux[1], y[2][j] = flux[4], y[3][j] = flux[5];
    }
    if (!nan_among(0, n, y[0], y[1], y[2], y[3])) [[likely]]
        return;
    for (Py_ssize_t j = 0; j < n; ++j)
        if (any_nan(y[0][j], y[1][j], y[2][j], y[3][j])) lr_ordered(in, j, m, out);
}

// A half value that is NaN may come from a NaN value and a NaN slope, whose
// order the compiler may have swapped: such values are made again in
// Ordered numbers before the law takes them.
RS_VECTOR_CLONES bool nan_in_reads(const PenteInputs& in, Py_ssize_t count) {
    unsigned nan = 0;
    for (int c = pente::rvL; c <= pente::pR; ++c)
        for (Py_ssize_t n = 0; n < count; ++n) nan |= unsigned{any_nan(in.v[c][n])};
    return nan != 0;
}
void order_nan_reads(const UncheckedAccess<2>& U, const UncheckedAccess<2>& S, Py_ssize_t begin,
                     Py_ssize_t count, PenteInputs& in) {
    using namespace pente;
    auto& x = in.v;
    if (!nan_in_reads(in, count)) [[likely]]
        return;
    constexpr int kColumn[] = {1, 1, 2, 2, 0, 0, 4, 4, 5, 5};  // of rvL .. pR
    for (int c = rvL; c <= pR; ++c) {
        const bool left = (c - rvL) % 2 == 0;
        for (Py_ssize_t n = 0; n < count; ++n) {
            if (!any_nan(x[c][n])) continue;
            const Py_ssize_t i = begin + n;
            x[c][n] = left ? upper_half<Ordered>(U, S, i, kColumn[c])
                           : lower_half<Ordered>(U, S, i + 1, kColumn[c]);
        }
    }
}

}  // namespace

// The law values of a few interfaces at a time, each group's arithmetic
// after the law values of the next: the divisions of one group run while
// the law is called for the next.
RS_VECTOR_CLONES Py_ssize_t pente_values(const PenteColumns& in, const FluxColumns& out,
                                         Py_ssize_t count, const NativeMedium& m,
                                         TakenValues& taken) {
    using namespace pente;
    // (A ufunc's loop is called once for all of them.)
    const Py_ssize_t group = m.law->is_ufunc() ? count : 8;
    const auto& x = in.v;
    const LawValues law(m);
    const auto& y = out.v;
    // Law values taken for [0, through), arithmetic done for [0, done).
    for (Py_ssize_t done = 0, through = 0;;) {
        const Py_ssize_t end = std::min(count, through + group);
        const Py_ssize_t next =
            law.take(x[DL], x[epsL], x[AL], x[DR], x[epsR], x[AR], through, end, taken);
        const bool last = next < end || end == count;
        pente_arithmetic(in, y[0], y[1], y[2], y[3], y[4], y[5], y[6], y[7], done,
                         last ? next : through, m);
        if (last) {
            // One look over the results of the block for NaNs.
            if (nan_among(0, next, y[0], y[1], y[2], y[3], y[4], y[5], y[6], y[7])) [[unlikely]]
                order_nan_results(in, y, next, m);
            return next;
        }
        done = through;
        through = next;
    }
}

Py_ssize_t pente_block(const UncheckedAccess<2>& U, const UncheckedAccess<2>& S,
                       const UncheckedAccess<2>& left_edge, const UncheckedAccess<2>& right_edge,
                       const NativeMedium& m, Py_ssize_t begin, Py_ssize_t end,
                       TakenValues& taken) {
    PenteInputs in;
    if (U.rows_contiguous(6) && S.rows_contiguous(6))
        pente_reads_rows(U.data(), S.data(), begin, end - begin, in);
    else
        pente_reads(U, S, begin, end - begin, in);
    order_nan_reads(U, S, begin, end - begin, in);
    PenteOutputs out;
    const Py_ssize_t n = pente_values(columns_of(in), columns_of(out), end - begin, m, taken);
    write_pente_rows(out, n, left_edge, right_edge, begin, m.stream);
    return begin + n;
}

Py_ssize_t lr_block(const UncheckedAccess<2>& U, const UncheckedAccess<2>& left_edge,
                    const UncheckedAccess<2>& right_edge, const NativeMedium& m, Py_ssize_t begin,
                    Py_ssize_t end, TakenValues& taken) {
    using namespace lr;
    Columns<kInputs> in;
    auto& x = in.v;
    lr_reads(U, begin, end - begin, in);
    const Py_ssize_t n =
        LawValues(m).take(x[DL], x[epsL], x[AL], x[DR], x[epsR], x[AR], 0, end - begin, taken);

    Columns<4> out;  // columns 0, 1, 4, 5 of the flux row
    lr_arithmetic(in, out, n, m);
    write_lr_rows(out, n, left_edge, right_edge, begin, m.stream);
    return begin + n;
}

namespace {

// Shares of a few blocks taken in turns by the threads; a share whose block
// stops gives where, and shares beyond the first stop are not taken.  (A
// pointer law's block stops with the values it took, a ufunc's block with
// none: either way the serial loop does the interface on the calling
// thread, with the lock, and evaluates the law for it again.)
template <class Block>
Py_ssize_t on_threads(Py_ssize_t count, int threads, const NativeMedium& m, Block&& block) {
    constexpr Py_ssize_t kTake = 4 * kBlockInterfaces;
    std::optional<Py_ssize_t> stop;
    {
        const WithoutInterpreterLock unlocked;
        stop = share_out((count + kTake - 1) / kTake, threads, [&](int, Py_ssize_t s) {
            const Py_ssize_t end = std::min(count, (s + 1) * kTake);
            for (Py_ssize_t i = s * kTake; i < end;) {
                TakenValues taken;
                const Py_ssize_t block_end = std::min(end, i + kBlockInterfaces);
                i = block(i, block_end, taken);
                if (i < block_end) return i;
            }
            return kNoStop;
        });
    }
    if (m.law->is_ufunc()) CompiledLaw::forget_errors_of_unlocked_loops();
    if (!stop) return 0;
    took(kTookThreads | kTookBlocks);
    return *stop == kNoStop ? count : *stop;
}

}  // namespace

Py_ssize_t pente_on_threads(const UncheckedAccess<2>& U, const UncheckedAccess<2>& S,
                            const UncheckedAccess<2>& left_edge,
                            const UncheckedAccess<2>& right_edge, const NativeMedium& m,
                            Py_ssize_t count, int threads) {
    return on_threads(count, threads, m, [&](Py_ssize_t begin, Py_ssize_t end, TakenValues& taken) {
        return pente_block(U, S, left_edge, right_edge, m, begin, end, taken);
    });
}

Py_ssize_t lr_on_threads(const UncheckedAccess<2>& U, const UncheckedAccess<2>& left_edge,
                         const UncheckedAccess<2>& right_edge, const NativeMedium& m,
                         Py_ssize_t count, int threads) {
    return on_threads(count, threads, m, [&](Py_ssize_t begin, Py_ssize_t end, TakenValues& taken) {
        return lr_block(U, left_edge, right_edge, m, begin, end, taken);
    });
}

}  // namespace rs
