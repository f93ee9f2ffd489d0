// Interface fluxes of a state array: computefluxpente (reconstructed states
// and star states) and computeLRFluxes (HLL fluxes of the cell values).
//
// State columns: 0 strain, 1 rho*v, 2 damage, 3 carried along, 4 beta*q, 5 p.
#include "kernels.hpp"

#include <cmath>

namespace rs {

namespace {

// The loops below are written once over element accessors: either views
// (every index tested) or their Strided copies (indices known to be in range).

// Value of row i half a cell towards its upper edge, and of row k half a
// cell towards its lower edge; U is read before the slope.
template <class Mat>
double upper_half(const Mat& U, const Mat& S, Py_ssize_t i, Py_ssize_t col) {
    const double u = U(i, col);
    const double s = S(i, col);
    return u + 0.5 * s;
}
template <class Mat>
double lower_half(const Mat& U, const Mat& S, Py_ssize_t k, Py_ssize_t col) {
    const double u = U(k, col);
    const double s = S(k, col);
    return u - 0.5 * s;
}

struct InnerSpeeds {
    double cdL, cdR;
};

// cdL = -np.sqrt(lc*lc/beta) and cdR = np.sqrt(lc*lc/beta), two separate
// roots at every interface.  While np.sqrt is NumPy's own and the quotient is
// not negative, both are the correctly rounded root, computed once per call.
class InnerWaveSpeeds {
public:
    InnerWaveSpeeds(double lc, double beta) : lc_(lc), beta_(beta) {}
    InnerSpeeds operator()() {
        if (numpy_pristine(NumpyAttr::sqrt)) {
            if (native_ready_) return native_;
            const double q = divide(lc_ * lc_, beta_);
            if (q >= 0.0) {
                const double root = std::sqrt(q);
                native_ = InnerSpeeds{-root, root};
                native_ready_ = true;
                return native_;
            }
        }
        InnerSpeeds s{};
        {
            const NumpySqrt sqrt;
            s.cdL = sqrt(divide(lc_ * lc_, beta_)).negated().to_double();
        }
        const NumpySqrt sqrt;
        s.cdR = sqrt(divide(lc_ * lc_, beta_)).to_double();
        return s;
    }

private:
    const double lc_, beta_;
    bool native_ready_ = false;
    InnerSpeeds native_{};
};

// Stress and speed of one side as doubles, the stress converted first.
struct Side {
    double sig, c;
};
Side material_state(MaterialLaw& law, double D, double eps) {
    const StressAndSpeed m = compute_sigma(law, D, eps);
    const double sig = m.sig.to_double();
    const double c = m.c.to_double();
    return {sig, c};
}

Py_ssize_t interface_count(const View<2>& U) {
    return to_index(numpy_shape_item(U.object(), 0).get()) - 1;
}

// np.zeros(np.shape(U)[1] - 1)
View<1> work_array(const View<2>& U) {
    Ref zeros = numpy_attr(NumpyAttr::zeros);
    Ref m = numpy_shape_item(U.object(), 1);
    Ref one = Ref::checked(PyLong_FromLong(1));
    Ref length = Ref::checked(PyNumber_Subtract(m.get(), one.get()));
    return spare_arrays.zeros<1>(zeros.get(), length.get());
}

template <class Vec>
void write_interface_state(const Vec& Q, double v, double sig, double lc2_p, double q) {
    Q.set(0, v);
    Q.set(1, sig);
    Q.set(2, 0.0);
    Q.set(3, lc2_p);
    Q.set(4, q);
}

// Entries of C++-owned storage, read like a view.
struct Entries {
    const double* v;
    double operator()(Py_ssize_t j) const { return v[j]; }
};

// The flux of a star state: (-Q[0], -Q[1], 0, 0, -Q[3], -Q[4]).
template <class Vec>
void star_flux(const Vec& Qstar, double (&flux)[6]) {
    flux[0] = -Qstar(0);
    flux[1] = -Qstar(1);
    flux[2] = 0.0;
    flux[3] = 0.0;
    flux[4] = -Qstar(3);
    flux[5] = -Qstar(4);
}

// Row `row` of f = the six values of an HLL flux.
template <class Mat>
void write_flux_row(const Mat& f, Py_ssize_t row, const double (&values)[6]) {
    for (Py_ssize_t col = 0; col < 6; ++col) f.set(row, col, values[col]);
}

}  // namespace

Ref as_array_pair(const View<2>& first, const View<2>& second) {
    Ref asarray_first = numpy_attr(NumpyAttr::asarray);
    Ref a = call(asarray_first.get(), {first.object()});
    Ref asarray_second = numpy_attr(NumpyAttr::asarray);
    Ref b = call(asarray_second.get(), {second.object()});
    return Ref::checked(PyTuple_Pack(2, a.get(), b.get()));
}

namespace {

// Interfaces i = 0 .. count - 1 of computefluxpente, between rows i and i + 1.
// QL and QR are also needed as views: the star-state solver hands them to
// NumPy when it goes through Python.
template <class Mat, class Vec>
void pente_interfaces(const Mat& U, const Mat& S, const Mat& fL, const Mat& fR, const Vec& QLa,
                      const Vec& QRa, const View<1>& QL, const View<1>& QR, Py_ssize_t count,
                      double rho, double beta, double lc, PyObject* law) {
    MaterialLaw material(law, rho);
    InnerWaveSpeeds inner_wave_speeds(lc, beta);
    StarScratch scratch;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const Py_ssize_t k = i + 1;
        const double rvL = upper_half(U, S, i, 1);
        const double rvR = lower_half(U, S, k, 1);
        const double DL = upper_half(U, S, i, 2);
        const double DR = lower_half(U, S, k, 2);
        const double epsL = upper_half(U, S, i, 0);
        const double epsR = lower_half(U, S, k, 0);
        const double qL = divide(upper_half(U, S, i, 4), beta);
        const double qR = divide(lower_half(U, S, k, 4), beta);
        const double pL = upper_half(U, S, i, 5);
        const double pR = lower_half(U, S, k, 5);

        const Side left = material_state(material, DL, epsL);
        const double cL = -left.c;  // the left wave runs to the left
        const Side right = material_state(material, DR, epsR);
        const double cR = right.c;
        const InnerSpeeds cd = inner_wave_speeds();

        write_interface_state(QLa, divide(rvL, rho), left.sig, pL * (lc * lc), qL);
        write_interface_state(QRa, divide(rvR, rho), right.sig, pR * (lc * lc), qR);

        const WaveSpeeds speeds{cL, cR, cd.cdL, cd.cdR, rho, beta};
        // Row k of fR from the right star state, then row i of fL from the left.
        double right_flux[6], left_flux[6];
        if (star_states_are_native(QL, QR)) {
            computeStarStates_native(QL.strided(), QR.strided(), speeds, scratch);
            star_flux(Entries{scratch.right}, right_flux);
            star_flux(Entries{scratch.left}, left_flux);
        } else {
            const StarStates star = computeStarStates(QL, QR, speeds);
            if (star.right.covers(5) && star.left.covers(5)) {
                star_flux(star.right.strided(), right_flux);
                star_flux(star.left.strided(), left_flux);
            } else {
                star_flux(star.right, right_flux);
                star_flux(star.left, left_flux);
            }
        }
        write_flux_row(fR, k, right_flux);
        write_flux_row(fL, i, left_flux);
    }
}

// Interfaces of computeLRFluxes.
template <class Mat>
void lr_interfaces(const Mat& U, const Mat& fm, const Mat& fp, Py_ssize_t count, double rho,
                   double beta, double lc, PyObject* law) {
    MaterialLaw material(law, rho);
    InnerWaveSpeeds inner_wave_speeds(lc, beta);
    const double lc2 = lc * lc;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const Py_ssize_t k = i + 1;
        const double DL = U(i, 2);
        const double DR = U(k, 2);
        const double qL = divide(U(i, 4), beta);
        const double qR = divide(U(k, 4), beta);
        const double pL = U(i, 5);
        const double pR = U(k, 5);
        const Side left = material_state(material, DL, U(i, 0));
        const Side right = material_state(material, DR, U(k, 0));
        const double sigL = left.sig, cL = left.c;
        const double sigR = right.sig, cR = right.c;
        const InnerSpeeds cd = inner_wave_speeds();
        const double cdL = cd.cdL, cdR = cd.cdR;

        // A left cell without elastic wave speed, or no density, is refused.
        if ((rho + rho) * (cL * cL) == 0.0 || rho == 0.0)
            raise(PyExc_ZeroDivisionError, "float division");

        // HLL fluxes of columns 4 and 5, speeds cdL and cdR.
        const double col4 = divide(
            -((pL * cdR) * lc2 - (pR * cdL) * lc2 - (beta * qR - beta * qL) * (cdL * cdR)),
            cdR - cdL);
        const double col5 = divide(-(qL * cdR - qR * cdL - (pR - pL) * (cdL * cdR)), cdR - cdL);

        // HLL fluxes of columns 0 and 1, speeds -cL and cR.
        const double rvR = U(k, 1), rvL = U(i, 1);
        const double sigstar =
            divide(-((cL * cR) * (rvR - rvL) + (sigL * cR + cL * sigR)), cL + cR);
        const double epsR = U(k, 0), epsL = U(i, 0);
        const double vstar =
            divide(-(divide(cL * rvR, rho) + divide(cR * rvL, rho) + (cL * cR) * (epsR - epsL)),
                   cL + cR);

        const double flux[6] = {vstar, sigstar, 0.0, 0.0, col4, col5};
        write_flux_row(fm, k, flux);
        write_flux_row(fp, i, flux);
    }
}

}  // namespace

FluxPair computefluxpente(const View<2>& U, double rho, double beta, double lc,
                          PyObject* damagedTangentModulus, const View<2>& Uslopelimit) {
    View<2> fL = numpy_zeros_like_shape(U.object());
    View<2> fR = numpy_zeros_like_shape(U.object());
    View<1> QL = work_array(U);
    View<1> QR = work_array(U);
    const Py_ssize_t count = interface_count(U);

    const View<2>& S = Uslopelimit;
    const Py_ssize_t rows = count + 1;
    if (U.covers(rows, 6) && S.covers(rows, 6) && fL.covers(rows, 6) && fR.covers(rows, 6) &&
        QL.covers(5) && QR.covers(5))
        pente_interfaces(U.strided(), S.strided(), fL.strided(), fR.strided(), QL.strided(),
                         QR.strided(), QL, QR, count, rho, beta, lc, damagedTangentModulus);
    else
        pente_interfaces(U, S, fL, fR, QL, QR, QL, QR, count, rho, beta, lc,
                         damagedTangentModulus);
    return FluxPair{std::move(fR), std::move(fL)};
}

FluxPair computeLRFluxes(const View<2>& U, double rho, double beta, double lc,
                         PyObject* damagedTangentModulus) {
    View<2> fm = numpy_zeros_like_shape(U.object());
    View<2> fp = numpy_zeros_like_shape(U.object());
    const Py_ssize_t count = interface_count(U);

    const Py_ssize_t rows = count + 1;
    if (U.covers(rows, 6) && fm.covers(rows, 6) && fp.covers(rows, 6))
        lr_interfaces(U.strided(), fm.strided(), fp.strided(), count, rho, beta, lc,
                      damagedTangentModulus);
    else
        lr_interfaces(U, fm, fp, count, rho, beta, lc, damagedTangentModulus);
    return FluxPair{std::move(fm), std::move(fp)};
}

// ---------------------------------------------------------------------------
// Python-visible functions
// ---------------------------------------------------------------------------
namespace {
const char* const kPenteParameters[] = {"U", "rho", "beta", "lc", "damagedTangentModulus",
                                        "Uslopelimit", "dx"};
PyObject* kPenteKeys[7];
const char* const kLRParameters[] = {"U", "rho", "beta", "lc", "damagedTangentModulus"};
PyObject* kLRKeys[5];
}  // namespace

StateArguments convert_state_arguments(PyObject* const* bound) {
    View<2> U = to_view<2>(bound[0]);
    const double rho = to_double(bound[1]);
    const double beta = to_double(bound[2]);
    const double lc = to_double(bound[3]);
    return StateArguments{std::move(U), rho, beta, lc, bound[4]};
}

const Signature computefluxpente_signature{"computefluxpente", 7, kPenteParameters, kPenteKeys};
const Signature computeLRFluxes_signature{"computeLRFluxes", 5, kLRParameters, kLRKeys};

PyObject* py_computefluxpente(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return python_entry("riemann_solver.computefluxpente", [&] {
        PyObject* a[7];
        bind_arguments(computefluxpente_signature, args, nargs, kwnames, a);
        const StateArguments s = convert_state_arguments(a);
        const View<2> Uslopelimit = to_view<2>(a[5]);
        (void)to_double(a[6]);  // dx: converted, not used
        const FluxPair f = computefluxpente(s.U, s.rho, s.beta, s.lc, s.law, Uslopelimit);
        return as_array_pair(f.left_edge, f.right_edge);
    });
}

PyObject* py_computeLRFluxes(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return python_entry("riemann_solver.computeLRFluxes", [&] {
        PyObject* a[5];
        bind_arguments(computeLRFluxes_signature, args, nargs, kwnames, a);
        const StateArguments s = convert_state_arguments(a);
        const FluxPair f = computeLRFluxes(s.U, s.rho, s.beta, s.lc, s.law);
        return as_array_pair(f.left_edge, f.right_edge);
    });
}

}  // namespace rs
