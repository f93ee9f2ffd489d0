// The seven Python-visible functions: their signatures, the conversion of
// their arguments in parameter order, and the method table.  This is the one
// place that knows parameter names and positions.
#include "api.hpp"

#include "boundary.hpp"
#include "drivers.hpp"
#include "flux_kernels.hpp"
#include "module_state.hpp"
#include "py_binding.hpp"
#include "py_convert.hpp"
#include "route.hpp"

#include <string>

namespace rs {

namespace {

Signature<3> imposedVelocity_signature{"imposedVelocity", {"U", "rho", "vd"}};
Signature<1> transmissiveBoundary_signature{"transmissiveBoundary", {"U"}};
Signature<1> freeBoundary_signature{"freeBoundary", {"U"}};
Signature<9> computeflux_signature{
    "computeflux", {"U", "rho", "beta", "lc", "damagedTangentModulus", "dt", "dx", "nCells", "vd"}};
Signature<11> computefluxO2_signature{"computefluxO2",
                                      {"U", "rho", "beta", "lc", "damagedTangentModulus", "dt",
                                       "dx", "nCells", "vd", "limiter", "solver"}};
Signature<7> computefluxpente_signature{
    "computefluxpente", {"U", "rho", "beta", "lc", "damagedTangentModulus", "Uslopelimit", "dx"}};
Signature<5> computeLRFluxes_signature{"computeLRFluxes",
                                       {"U", "rho", "beta", "lc", "damagedTangentModulus"}};

// The first five parameters of every flux function, converted in order:
// U, rho, beta, lc and damagedTangentModulus (passed on unchecked).
struct StateArguments {
    View<2> U;
    Medium medium;
};
StateArguments convert_state(PyObject* const* a) {
    View<2> U = to_view<2>(a[0]);
    const double rho = to_double(a[1]);
    const double beta = to_double(a[2]);
    const double lc = to_double(a[3]);
    return StateArguments{std::move(U), Medium{rho, beta, lc, a[4]}};
}

PyObject* py_imposedVelocity(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return python_entry("riemann_solver.imposedVelocity", [&] {
        const auto a = bind(imposedVelocity_signature, args, nargs, kwnames);
        const View<1> U = to_view<1>(a[0]);
        const double rho = to_double(a[1]);
        const double vd = to_double(a[2]);
        return Ref::borrowed(imposedVelocity(U, rho, vd).object());
    });
}

PyObject* py_transmissiveBoundary(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    return python_entry("riemann_solver.transmissiveBoundary", [&] {
        const auto a = bind(transmissiveBoundary_signature, args, nargs, kwnames);
        const View<1> U = to_view<1>(a[0]);
        return Ref::borrowed(transmissiveBoundary(U).object());
    });
}

PyObject* py_freeBoundary(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return python_entry("riemann_solver.freeBoundary", [&] {
        const auto a = bind(freeBoundary_signature, args, nargs, kwnames);
        const View<1> U = to_view<1>(a[0]);
        return Ref::borrowed(freeBoundary(U).object());
    });
}

PyObject* py_computeflux(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return python_entry("riemann_solver.computeflux", [&] {
        const auto a = bind(computeflux_signature, args, nargs, kwnames);
        StateArguments s = convert_state(a.data());
        (void)to_double(a[5]);  // dt: converted, not used
        const double dx = to_double(a[6]);
        (void)to_int(a[7]);     // nCells: converted, not used
        (void)to_double(a[8]);  // vd: converted, not used
        const CallPlan plan = plan_call(Kernel::computeflux, s.U, s.medium);
        return computeflux(s.U, s.medium, dx, plan);
    });
}

PyObject* py_computefluxO2(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return python_entry("riemann_solver.computefluxO2", [&] {
        const auto a = bind(computefluxO2_signature, args, nargs, kwnames);
        StateArguments s = convert_state(a.data());
        Step step{};
        step.dt = to_double(a[5]);
        step.dx = to_double(a[6]);
        step.nCells = to_int(a[7]);
        step.vd = to_double(a[8]);
        step.limiter = to_int(a[9]);
        PyObject* solver = a[10];  // accepted, no effect
        if (solver != Py_None && !PyUnicode_CheckExact(solver)) {
            PyErr_Format(PyExc_TypeError,
                         "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                         "solver", "str", Py_TYPE(solver)->tp_name);
            rethrow_python_error();
        }
        const CallPlan plan = plan_call(Kernel::computefluxO2, s.U, s.medium, &step);
        return computefluxO2(s.U, s.medium, step, plan);
    });
}

PyObject* py_computefluxpente(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return python_entry("riemann_solver.computefluxpente", [&] {
        const auto a = bind(computefluxpente_signature, args, nargs, kwnames);
        StateArguments s = convert_state(a.data());
        const View<2> Uslopelimit = to_view<2>(a[5]);
        (void)to_double(a[6]);  // dx: converted, not used
        const CallPlan plan = plan_call(Kernel::computefluxpente, s.U, s.medium);
        return as_array_pair(computefluxpente(s.U, s.medium, Uslopelimit, plan));
    });
}

PyObject* py_computeLRFluxes(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return python_entry("riemann_solver.computeLRFluxes", [&] {
        const auto a = bind(computeLRFluxes_signature, args, nargs, kwnames);
        StateArguments s = convert_state(a.data());
        const CallPlan plan = plan_call(Kernel::computeLRFluxes, s.U, s.medium);
        return as_array_pair(computeLRFluxes(s.U, s.medium, plan));
    });
}

// ---------------------------------------------------------------------------
// The method table, in the order the functions are bound
// ---------------------------------------------------------------------------
using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
struct PythonFunction {
    SignatureRef signature;
    FastFunction function;
};

const PythonFunction kFunctions[] = {
    {imposedVelocity_signature.ref(), py_imposedVelocity},
    {transmissiveBoundary_signature.ref(), py_transmissiveBoundary},
    {freeBoundary_signature.ref(), py_freeBoundary},
    {computeflux_signature.ref(), py_computeflux},
    {computefluxO2_signature.ref(), py_computefluxO2},
    {computefluxpente_signature.ref(), py_computefluxpente},
    {computeLRFluxes_signature.ref(), py_computeLRFluxes},
};
constexpr int kFunctionCount = sizeof kFunctions / sizeof kFunctions[0];

// Method definitions live as long as the process: their text signatures
// ("name(a, b)\n--\n\n") give inspect the parameter names and leave __doc__
// None.
PyMethodDef method_defs[kFunctionCount];
std::string method_docs[kFunctionCount];

#ifdef RIEMANN_SOLVER_ROUTE_PROBE
// A test build only: _routes_taken() names the routes the calls since the
// last flux call's plan took, in the order of RouteTaken.
PyObject* py_routes_taken(PyObject*, PyObject*) {
    return python_entry("riemann_solver._routes_taken", [] {
        static const char* const kNames[] = {"one pass", "one pass stopped", "blocks", "serial",
                                             "threads"};
        Ref names = Ref::checked(PyList_New(0));
        for (unsigned k = 0; k < sizeof kNames / sizeof kNames[0]; ++k) {
            if ((routes_taken & (1u << k)) == 0) continue;
            Ref name = Ref::checked(PyUnicode_FromString(kNames[k]));
            if (PyList_Append(names.get(), name.get()) < 0) rethrow_python_error();
        }
        return names;
    });
}
PyMethodDef route_probe_def = {"_routes_taken", py_routes_taken, METH_NOARGS, nullptr};

void bind_route_probe(PyObject* module) {
    Ref function = Ref::checked(PyCFunction_NewEx(&route_probe_def, module, nullptr));
    if (PyObject_SetAttrString(module, "_routes_taken", function.get()) < 0)
        rethrow_python_error();
}
#endif

}  // namespace

void bind_functions(PyObject* module) {
    Ref module_name = Ref::checked(PyUnicode_FromString("riemann_solver"));
    for (int f = 0; f < kFunctionCount; ++f) {
        const SignatureRef& sig = kFunctions[f].signature;
        std::string doc = std::string(sig.name) + "(";
        for (Py_ssize_t p = 0; p < sig.count; ++p) {
            if (sig.keys[p] == nullptr)
                sig.keys[p] = Ref::checked(PyUnicode_InternFromString(sig.parameters[p])).release();
            if (p > 0) doc += ", ";
            doc += sig.parameters[p];
        }
        method_docs[f] = doc + ")\n--\n\n";
        method_defs[f] = PyMethodDef{
            sig.name,
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kFunctions[f].function)),
            METH_FASTCALL | METH_KEYWORDS, method_docs[f].c_str()};
        Ref function = Ref::checked(PyCFunction_NewEx(&method_defs[f], module, module_name.get()));
        if (PyObject_SetAttrString(module, sig.name, function.get()) < 0) rethrow_python_error();
        if (kFunctions[f].function == py_computefluxpente)
            module_state.kernel_fn = std::move(function);
    }
#ifdef RIEMANN_SOLVER_ROUTE_PROBE
    bind_route_probe(module);
#endif
}

}  // namespace rs
