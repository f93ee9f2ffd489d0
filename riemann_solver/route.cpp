// The call plan.
#include "route.hpp"

#include "interface_core.hpp"
#include "module_state.hpp"
#include "thread_switch.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace rs {

#ifdef RIEMANN_SOLVER_ROUTE_PROBE
unsigned routes_taken = 0;
#endif

namespace {

// The module's own kernel is what the lookups by name would find (a plain
// dictionary: the lookup runs no code).
bool own_kernel_bound() {
    PyObject* kernel = PyDict_GetItemWithError(module_state.dict, module_state.kernel_name.get());
    if (kernel == nullptr) PyErr_Clear();
    return kernel != nullptr && kernel == module_state.kernel_fn.get();
}

bool numpy_functions_untouched() {
    return numpy_untouched(NumpyAttr::sqrt) && numpy_untouched(NumpyAttr::zeros) &&
           numpy_untouched(NumpyAttr::shape) && numpy_untouched(NumpyAttr::asarray);
}

// The state rows the one pass takes at least (fewer leave no room for the
// ghost rows of both ends and the rows they mirror), and its columns.
constexpr Py_ssize_t kSmallestPassState = 8;
constexpr Py_ssize_t kPassColumns = 6;

// Whether the one pass can take a call of computefluxO2 (with its step) or
// of computeflux on U, and its constants.
// (Python code cannot run in the call yet: NumPy and computefluxpente are
// untouched.)
bool one_pass_possible(CallPlan& p, const View<2>& U, const Medium& medium, const Step* step) {
    const Py_ssize_t N = U.extent(0);
    if (step != nullptr && (N != Py_ssize_t{step->nCells} + 4 || step->dx == 0.0)) return false;
    if (!p.fresh_outputs || U.extent(1) != kPassColumns || N < kSmallestPassState ||
        !U.unchecked().rows_contiguous(kPassColumns))
        return false;
    if (!native_constants(p, p.law, medium, true, p.pass)) return false;
    p.pass.law = nullptr;
    return true;
}

#ifdef RIEMANN_SOLVER_ROUTE_PROBE
// RIEMANN_SOLVER_ROUTE=serial or blocks keeps the plan from the routes above
// it (a test build only).
void force_route(CallPlan& p) {
    const char* forced = std::getenv("RIEMANN_SOLVER_ROUTE");
    if (forced == nullptr) return;
    if (std::strcmp(forced, "serial") == 0) p.native = false;
    if (std::strcmp(forced, "serial") == 0 || std::strcmp(forced, "blocks") == 0)
        p.one_pass = false;
}
#endif

}  // namespace

CallPlan plan_call(Kernel kernel, const View<2>& U, const Medium& medium, const Step* step) {
    CallPlan p;
    p.law = CompiledLaw::of(medium.law);
    p.native = p.law.python_free() || p.law.batches();
    p.fresh_outputs = numpy_untouched(NumpyAttr::zeros);
    const bool drives = kernel == Kernel::computeflux || kernel == Kernel::computefluxO2;
    p.python_may_have_run = !numpy_functions_untouched() || (drives && !own_kernel_bound());
#ifdef RIEMANN_SOLVER_ROUTE_PROBE
    routes_taken = 0;
#endif
    if (drives && p.native && !p.python_may_have_run)
        p.one_pass = one_pass_possible(p, U, medium, kernel == Kernel::computefluxO2 ? step : nullptr);
#ifdef RIEMANN_SOLVER_ROUTE_PROBE
    force_route(p);
#endif
    // Only a call that could share work out asks for threads.
    const Py_ssize_t N = U.extent(0), M = U.extent(1);
    const bool large = N - 1 >= kThreadedInterfaces ||
                       (kernel == Kernel::computefluxO2 && N * M >= kThreadedEntries);
    // (A native law that runs no Python code on success: a pointer that is
    // no callback into Python, or a numba ufunc of nopython kernels, whose
    // loop takes the lock itself only to set the error of a kernel that
    // raised.)
    if (p.native && p.fresh_outputs && !p.python_may_have_run && large &&
        (p.law.python_free() || !CompiledLaw::ufunc_may_run_python(medium.law)))
        p.threads = requested_threads();
    return p;
}

bool native_constants(const CallPlan& plan, const CompiledLaw& law, const Medium& medium,
                      bool star_states, NativeMedium& out) {
    if (!plan.native || !(law.python_free() || law.batches())) return false;
    if (!numpy_untouched(NumpyAttr::sqrt)) return false;
    if (star_states && !(numpy_untouched(NumpyAttr::shape) && numpy_untouched(NumpyAttr::zeros)))
        return false;
    if (!(std::fabs(medium.rho) >= kSmallestDensity) || medium.beta == 0.0) return false;
    // cdL = -np.sqrt(lc*lc/beta), cdR = np.sqrt(lc*lc/beta), natively
    const double q = (medium.lc * medium.lc) / medium.beta;
    if (!(q >= 0.0)) return false;
    const InnerSpeeds cd = inner_speeds_of(q);
    out = NativeMedium{medium.rho, medium.beta, medium.lc * medium.lc, cd.cdL, cd.cdR, &law};
    // The inner waves' divisors.
    return out.cdR - out.cdL != 0.0 && (out.cdL - out.cdR) * out.beta != 0.0;
}

}  // namespace rs
