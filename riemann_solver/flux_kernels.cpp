// Interface fluxes of a state array: computefluxpente (reconstructed states
// and star states) and computeLRFluxes (HLL fluxes of the cell values).
//
// State columns: 0 strain, 1 rho*v, 2 damage, 3 carried along, 4 beta*q, 5 p.
#include "kernels.hpp"

namespace rs {

namespace {

// Value of row i half a cell towards its upper edge, and of row k half a
// cell towards its lower edge; U is read before the slope.
double upper_half(const View<2>& U, const View<2>& S, Py_ssize_t i, Py_ssize_t col) {
    const double u = U(i, col);
    const double s = S(i, col);
    return u + 0.5 * s;
}
double lower_half(const View<2>& U, const View<2>& S, Py_ssize_t k, Py_ssize_t col) {
    const double u = U(k, col);
    const double s = S(k, col);
    return u - 0.5 * s;
}

struct InnerSpeeds {
    double cdL, cdR;
};

// cdL = -np.sqrt(lc*lc/beta) and cdR = np.sqrt(lc*lc/beta), two separate roots.
InnerSpeeds inner_wave_speeds(double lc, double beta) {
    InnerSpeeds s{};
    {
        const NumpySqrt sqrt;
        s.cdL = sqrt(divide(lc * lc, beta)).negated().to_double();
    }
    const NumpySqrt sqrt;
    s.cdR = sqrt(divide(lc * lc, beta)).to_double();
    return s;
}

// Stress and speed of one side as doubles, the stress converted first.
struct Side {
    double sig, c;
};
Side material_state(PyObject* law, double D, double eps, FloatArgument& rho) {
    const StressAndSpeed m = compute_sigma(law, D, eps, rho);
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
    return to_view<1>(call(zeros.get(), {length.get()}).get());
}

void write_interface_state(View<1>& Q, double v, double sig, double lc2_p, double q) {
    Q.set(0, v);
    Q.set(1, sig);
    Q.set(2, 0.0);
    Q.set(3, lc2_p);
    Q.set(4, q);
}

// Row `row` of f = (-Q[0], -Q[1], 0, 0, -Q[3], -Q[4]).
void write_star_flux(View<2>& f, Py_ssize_t row, const View<1>& Qstar) {
    f.set(row, 0, -Qstar(0));
    f.set(row, 1, -Qstar(1));
    f.set(row, 2, 0.0);
    f.set(row, 3, 0.0);
    f.set(row, 4, -Qstar(3));
    f.set(row, 5, -Qstar(4));
}

}  // namespace

Ref as_array_pair(const View<2>& first, const View<2>& second) {
    Ref asarray_first = numpy_attr(NumpyAttr::asarray);
    Ref a = call(asarray_first.get(), {first.object()});
    Ref asarray_second = numpy_attr(NumpyAttr::asarray);
    Ref b = call(asarray_second.get(), {second.object()});
    return Ref::checked(PyTuple_Pack(2, a.get(), b.get()));
}

FluxPair computefluxpente(const View<2>& U, double rho, double beta, double lc,
                          PyObject* damagedTangentModulus, const View<2>& Uslopelimit) {
    const View<2>& S = Uslopelimit;
    View<2> fL = to_view<2>(numpy_zeros_like_shape(U.object()).get());
    View<2> fR = to_view<2>(numpy_zeros_like_shape(U.object()).get());
    View<1> QL = work_array(U);
    View<1> QR = work_array(U);
    const Py_ssize_t interfaces = interface_count(U);

    FloatArgument rho_arg(rho);
    StarScratch scratch;
    for (Py_ssize_t i = 0; i < interfaces; ++i) {
        const Py_ssize_t k = i + 1;  // the interface lies between rows i and k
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

        const Side left = material_state(damagedTangentModulus, DL, epsL, rho_arg);
        const double cL = -left.c;  // the left wave runs to the left
        const Side right = material_state(damagedTangentModulus, DR, epsR, rho_arg);
        const double cR = right.c;
        const InnerSpeeds cd = inner_wave_speeds(lc, beta);

        write_interface_state(QL, divide(rvL, rho), left.sig, pL * (lc * lc), qL);
        write_interface_state(QR, divide(rvR, rho), right.sig, pR * (lc * lc), qR);

        const StarStates star =
            computeStarStates(QL, QR, WaveSpeeds{cL, cR, cd.cdL, cd.cdR, rho, beta}, scratch);
        write_star_flux(fR, k, star.right);
        write_star_flux(fL, i, star.left);
    }
    return FluxPair{std::move(fR), std::move(fL)};
}

FluxPair computeLRFluxes(const View<2>& U, double rho, double beta, double lc,
                         PyObject* damagedTangentModulus) {
    View<2> fm = to_view<2>(numpy_zeros_like_shape(U.object()).get());
    View<2> fp = to_view<2>(numpy_zeros_like_shape(U.object()).get());
    const Py_ssize_t interfaces = interface_count(U);

    FloatArgument rho_arg(rho);
    const double lc2 = lc * lc;
    for (Py_ssize_t i = 0; i < interfaces; ++i) {
        const Py_ssize_t k = i + 1;
        const double DL = U(i, 2);
        const double DR = U(k, 2);
        const double qL = divide(U(i, 4), beta);
        const double qR = divide(U(k, 4), beta);
        const double pL = U(i, 5);
        const double pR = U(k, 5);
        const Side left = material_state(damagedTangentModulus, DL, U(i, 0), rho_arg);
        const Side right = material_state(damagedTangentModulus, DR, U(k, 0), rho_arg);
        const double sigL = left.sig, cL = left.c;
        const double sigR = right.sig, cR = right.c;
        const InnerSpeeds cd = inner_wave_speeds(lc, beta);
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

        for (const auto& [f, row] : {std::pair{&fm, k}, std::pair{&fp, i}}) {
            f->set(row, 0, vstar);
            f->set(row, 1, sigstar);
            f->set(row, 2, 0.0);
            f->set(row, 3, 0.0);
            f->set(row, 4, col4);
            f->set(row, 5, col5);
        }
    }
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

const Signature computefluxpente_signature{"computefluxpente", 7, kPenteParameters, kPenteKeys};
const Signature computeLRFluxes_signature{"computeLRFluxes", 5, kLRParameters, kLRKeys};

PyObject* py_computefluxpente(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return python_entry("riemann_solver.computefluxpente", [&] {
        PyObject* a[7];
        bind_arguments(computefluxpente_signature, args, nargs, kwnames, a);
        const View<2> U = to_view<2>(a[0]);
        const double rho = to_double(a[1]);
        const double beta = to_double(a[2]);
        const double lc = to_double(a[3]);
        PyObject* law = a[4];
        const View<2> S = to_view<2>(a[5]);
        (void)to_double(a[6]);  // dx: converted, not used
        const FluxPair f = computefluxpente(U, rho, beta, lc, law, S);
        return as_array_pair(f.left_edge, f.right_edge);
    });
}

PyObject* py_computeLRFluxes(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return python_entry("riemann_solver.computeLRFluxes", [&] {
        PyObject* a[5];
        bind_arguments(computeLRFluxes_signature, args, nargs, kwnames, a);
        const View<2> U = to_view<2>(a[0]);
        const double rho = to_double(a[1]);
        const double beta = to_double(a[2]);
        const double lc = to_double(a[3]);
        const FluxPair f = computeLRFluxes(U, rho, beta, lc, a[4]);
        return as_array_pair(f.left_edge, f.right_edge);
    });
}

}  // namespace rs
