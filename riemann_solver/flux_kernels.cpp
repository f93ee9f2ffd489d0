// Interface fluxes.  For the interface between rows i and k = i + 1, row k of
// the left-edge array and row i of the right-edge array receive its flux.
// The loops here are the serial route; the native route (native_blocks)
// takes over whole blocks of interfaces where it can.
#include "flux_kernels.hpp"

#include "interface_core.hpp"
#include "loop_law.hpp"
#include "material.hpp"
#include "native_blocks.hpp"
#include "spare_arrays.hpp"
#include "star_states.hpp"
#include "vector_clones.hpp"

#include <algorithm>
#include <type_traits>

namespace rs {

namespace {

// numerator / divisor in Ordered numbers; a zero divisor fails.
double ordered_quotient(double numerator, double divisor) {
    return value(divide(Ordered{numerator}, Ordered{divisor}));
}

Py_ssize_t interface_count(const View<2>& U) {
    return to_index(numpy_shape_item(U.object(), 0).get()) - 1;
}

// np.zeros(np.shape(U)[1] - 1)
View<1> work_vector(const View<2>& U) {
    Ref zeros = numpy_attr(NumpyAttr::zeros);
    Ref m = numpy_shape_item(U.object(), 1);
    Ref one = Ref::checked(PyLong_FromLong(1));
    Ref length = Ref::checked(PyNumber_Subtract(m.get(), one.get()));
    return spare_arrays.zeros<1>(zeros.get(), length.get());
}

// The work vectors QL and QR of computefluxpente, written for every
// interface and handed to the star-state solver.
class WorkVectors {
public:
    explicit WorkVectors(const View<2>& U)
        : QL(work_vector(U)), QR(work_vector(U)), in_range_(QL.covers(5) && QR.covers(5)) {}

    void write_left(const InterfaceState& s) const { write(QL, s); }
    void write_right(const InterfaceState& s) const { write(QR, s); }

    // Whether the star states are computed natively at every interface.
    bool native() const { return star_states_are_native(QL, QR); }

    // The fluxes of the two star states, `left` and `right` being what the
    // work vectors hold: through the left edge of the upper cell from the
    // right star state, through the right edge of the lower cell from the
    // left one.  (Inlined into the interface loop: the fluxes then stay in
    // registers.)
    [[gnu::always_inline]] void star_fluxes(const InterfaceState& left, const InterfaceState& right,
                                            const WaveSpeeds& speeds, FluxRow& upper_left_edge,
                                            FluxRow& lower_right_edge) {
        if (native()) [[likely]] {
            traced("riemann_solver.computeStarStates", [&] {
                star_state_fluxes<Ordered>(left, right, speeds, upper_left_edge,
                                           lower_right_edge, StarStateDivision{speeds});
            });
            return;
        }
        star_fluxes_through_numpy(speeds, upper_left_edge, lower_right_edge);
    }

private:
    [[gnu::noinline]] void star_fluxes_through_numpy(const WaveSpeeds& speeds,
                                                     FluxRow& upper_left_edge,
                                                     FluxRow& lower_right_edge) const {
        const StarStates star = computeStarStates(QL, QR, speeds);
        with_access(
            star.right.covers(5) && star.left.covers(5),
            [&](const auto& right, const auto& left) {
                star_flux(right, upper_left_edge);
                star_flux(left, lower_right_edge);
            },
            star.right, star.left);
    }

    [[gnu::always_inline]] void write(const View<1>& Q, const InterfaceState& s) const {
        with_access(in_range_, [&](const auto& q) { write_state(q, s); }, Q);
    }

    const View<1> QL, QR;
    const bool in_range_;  // both have the five entries written
};

// Whether the native route streams the flux rows: new arrays (NumPy's zeros
// made them) of rows of six contiguous entries, of a large state.
template <class Mat>
bool streamed(const Mat& left_edge, const Mat& right_edge, Py_ssize_t count,
              const CallPlan& plan) {
    if constexpr (kUnchecked<Mat>)
        return 6 * count >= kStreamedEntries && left_edge.rows_contiguous(6) &&
               right_edge.rows_contiguous(6) && plan.fresh_outputs &&
               numpy_untouched(NumpyAttr::zeros);
    (void)left_edge, (void)right_edge, (void)count, (void)plan;
    return false;
}

// Interfaces i = 0 .. count - 1 of computefluxpente.
template <class Mat>
void pente_interfaces(const Mat& U, const Mat& S, const Mat& left_edge, const Mat& right_edge,
                      WorkVectors& Q, const Medium& medium, Py_ssize_t count,
                      const CallPlan& plan) {
    const double rho = medium.rho, beta = medium.beta, lc2 = medium.lc * medium.lc;
    // (Blocks solve the star states natively: only while the work vectors'
    // would be, which the gate asks of NumPy's shape and zeros.)
    LoopLaw<Mat> l(medium, plan, true, streamed(left_edge, right_edge, count, plan));
    MaterialLaw& law = l.law;
    InnerWaveSpeeds inner_wave_speeds(medium);
    Py_ssize_t i = 0;
    if constexpr (kUnchecked<Mat>) {
        if (const int threads = l.threads(count); threads > 1)
            i = pente_on_threads(U, S, left_edge, right_edge, l.native, count, threads);
    }
    while (i < count) {
        if constexpr (kUnchecked<Mat>) {
            const auto block = [&](Py_ssize_t begin, Py_ssize_t end, TakenValues& taken) {
                return pente_block(U, S, left_edge, right_edge, l.native, begin, end, taken);
            };
            if (!l.serial_at(i, count, block)) continue;
        }
        l.serial_interface(i);
        compute_ahead(law, U, i, count, [&](Py_ssize_t j, double* D, double* eps) {
            D[0] = upper_half(U, S, j, 2), eps[0] = upper_half(U, S, j, 0);
            D[1] = lower_half(U, S, j + 1, 2), eps[1] = lower_half(U, S, j + 1, 0);
        });
        const Py_ssize_t k = i + 1;
        const double rvL = upper_half<Ordered>(U, S, i, 1);
        const double rvR = lower_half<Ordered>(U, S, k, 1);
        const double DL = upper_half<Ordered>(U, S, i, 2);
        const double DR = lower_half<Ordered>(U, S, k, 2);
        const double epsL = upper_half<Ordered>(U, S, i, 0);
        const double epsR = lower_half<Ordered>(U, S, k, 0);
        const double qL = ordered_quotient(upper_half<Ordered>(U, S, i, 4), beta);
        const double qR = ordered_quotient(lower_half<Ordered>(U, S, k, 4), beta);
        const double pL = upper_half<Ordered>(U, S, i, 5);
        const double pR = lower_half<Ordered>(U, S, k, 5);

        const Side left = l.side(0, DL, epsL);
        const double cL = -left.c;  // the left wave runs to the left
        const Side right = l.side(1, DR, epsR);
        const double cR = right.c;
        const InnerSpeeds cd = inner_wave_speeds();

        const InterfaceState left_state =
            interface_state<Ordered>(ordered_quotient(rvL, rho), left.sig, pL, lc2, qL);
        const InterfaceState right_state =
            interface_state<Ordered>(ordered_quotient(rvR, rho), right.sig, pR, lc2, qR);
        Q.write_left(left_state);
        Q.write_right(right_state);

        FluxRow upper_left_edge, lower_right_edge;
        Q.star_fluxes(left_state, right_state, {cL, cR, cd.cdL, cd.cdR, rho, beta}, upper_left_edge,
                      lower_right_edge);
        write_flux_row(left_edge, k, upper_left_edge);
        write_flux_row(right_edge, i, lower_right_edge);
        ++i;
        if (l.taken.count != 0) l.resume(true);
    }
}

// Interfaces i = 0 .. count - 1 of computeLRFluxes.
template <class Mat>
void lr_interfaces(const Mat& U, const Mat& left_edge, const Mat& right_edge, const Medium& medium,
                   Py_ssize_t count, const CallPlan& plan) {
    const double rho = medium.rho, beta = medium.beta;
    LoopLaw<Mat> l(medium, plan, false, streamed(left_edge, right_edge, count, plan));
    MaterialLaw& law = l.law;
    InnerWaveSpeeds inner_wave_speeds(medium);
    const double lc2 = medium.lc * medium.lc;
    Py_ssize_t i = 0;
    if constexpr (kUnchecked<Mat>) {
        if (const int threads = l.threads(count); threads > 1)
            i = lr_on_threads(U, left_edge, right_edge, l.native, count, threads);
    }
    while (i < count) {
        if constexpr (kUnchecked<Mat>) {
            const auto block = [&](Py_ssize_t begin, Py_ssize_t end, TakenValues& taken) {
                return lr_block(U, left_edge, right_edge, l.native, begin, end, taken);
            };
            if (!l.serial_at(i, count, block)) continue;
        }
        l.serial_interface(i);
        compute_ahead(law, U, i, count, [&](Py_ssize_t j, double* D, double* eps) {
            D[0] = U(j, 2), eps[0] = U(j, 0);
            D[1] = U(j + 1, 2), eps[1] = U(j + 1, 0);
        });
        const Py_ssize_t k = i + 1;
        const double DL = U(i, 2);
        const double DR = U(k, 2);
        const double qL = ordered_quotient(U(i, 4), beta);
        const double qR = ordered_quotient(U(k, 4), beta);
        const double pL = U(i, 5);
        const double pR = U(k, 5);
        const Side left = l.side(0, DL, U(i, 0));
        const Side right = l.side(1, DR, U(k, 0));
        const InnerSpeeds cd = inner_wave_speeds();

        // A left cell without elastic wave speed, or no density, is refused.
        if ((rho + rho) * (left.c * left.c) == 0.0 || rho == 0.0)
            raise_left_cell_refused(rho, left.c);

        const double rvR = U(k, 1), rvL = U(i, 1);
        const double epsR = U(k, 0), epsL = U(i, 0);
        const CellPair cells{pL,     pR,      qL,  qR,  left.sig, right.sig,
                             left.c, right.c, rvL, rvR, epsL,     epsR};
        FluxRow flux;
        hll_flux<Ordered>(cells, {rho, beta, lc2, cd.cdL, cd.cdR}, flux, HllDivision{cells, cd});
        write_flux_row(left_edge, k, flux);
        write_flux_row(right_edge, i, flux);
        ++i;
        if (l.taken.count != 0) l.resume(false);
    }
}

// The interface loops write columns 0 to 5 of rows 1 .. count of the
// left-edge array and of rows 0 .. count - 1 of the right-edge array; an
// array taken back unfilled gets zeros everywhere else.
void zero_what_was_not_written(const View<2>& left_edge, bool left_zeroed,
                               const View<2>& right_edge, bool right_zeroed, Py_ssize_t count) {
    if (!left_zeroed) keep_zero_outside(left_edge, 1, count + 1, 6);
    if (!right_zeroed) keep_zero_outside(right_edge, 0, count, 6);
}

}  // namespace

Ref as_array_pair(const FluxPair& f) {
    Ref asarray_first = numpy_attr(NumpyAttr::asarray);
    Ref a = call(asarray_first.get(), {f.left_edge.object()});
    Ref asarray_second = numpy_attr(NumpyAttr::asarray);
    Ref b = call(asarray_second.get(), {f.right_edge.object()});
    return Ref::checked(PyTuple_Pack(2, a.get(), b.get()));
}

FluxPair computefluxpente(const View<2>& U, const Medium& medium, const View<2>& Uslopelimit,
                          const CallPlan& plan) {
    // The text's fL (right edges) is made first, then fR (left edges).
    bool right_zeroed = true, left_zeroed = true;
    View<2> right_edge = zeros_like_shape(U.object(), right_zeroed);
    View<2> left_edge = zeros_like_shape(U.object(), left_zeroed);
    WorkVectors Q(U);
    const Py_ssize_t count = interface_count(U);

    const View<2>& S = Uslopelimit;
    const Py_ssize_t rows = count + 1;
    with_access(
        U.covers(rows, 6) && S.covers(rows, 6) && left_edge.covers(rows, 6) &&
            right_edge.covers(rows, 6),
        [&](const auto& u, const auto& s, const auto& le, const auto& re) {
            pente_interfaces(u, s, le, re, Q, medium, count, plan);
        },
        U, S, left_edge, right_edge);
    zero_what_was_not_written(left_edge, left_zeroed, right_edge, right_zeroed, count);
    return FluxPair{std::move(left_edge), std::move(right_edge)};
}

FluxPair computeLRFluxes(const View<2>& U, const Medium& medium, const CallPlan& plan) {
    bool left_zeroed = true, right_zeroed = true;
    View<2> left_edge = zeros_like_shape(U.object(), left_zeroed);
    View<2> right_edge = zeros_like_shape(U.object(), right_zeroed);
    const Py_ssize_t count = interface_count(U);

    const Py_ssize_t rows = count + 1;
    with_access(
        U.covers(rows, 6) && left_edge.covers(rows, 6) && right_edge.covers(rows, 6),
        [&](const auto& u, const auto& le, const auto& re) {
            lr_interfaces(u, le, re, medium, count, plan);
        },
        U, left_edge, right_edge);
    zero_what_was_not_written(left_edge, left_zeroed, right_edge, right_zeroed, count);
    return FluxPair{std::move(left_edge), std::move(right_edge)};
}

}  // namespace rs
