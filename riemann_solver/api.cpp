// The seven Python-visible functions: their signatures, the conversion of
// their arguments in parameter order, and the method table.  This is the one
// place that knows parameter names and positions.
#include "api.hpp"

#include "boundary.hpp"
#include "drivers.hpp"
#include "error_notes.hpp"
#include "flux_kernels.hpp"
#include "module_state.hpp"
#include "py_binding.hpp"
#include "py_convert.hpp"
#include "route.hpp"

#include <algorithm>
#include <string>

namespace rs {

namespace {

// Each py_ wrapper binds the call's arguments to slots, converts them in slot order through
// argument(), and runs the numerical function inside explained(). The flux wrappers share
// convert_state() for their first five slots and obtain a plan from plan_call() once every
// conversion has succeeded. argument() annotates a failed conversion on the spot, while a failed
// body is annotated by note_flux_failure() or note_cell_failure(); either way the exception
// travels on to python_entry(). At start-up bind_functions() walks kFunctions, fills in the
// signatures' key objects and puts the function objects in the module.
Signature<3> imposedVelocity_signature{"imposedVelocity", {"U", "rho", "vd"}};
Signature<1> transmissiveBoundary_signature{"transmissiveBoundary", {"U"}};
Signature<1> freeBoundary_signature{"freeBoundary", {"U"}};
// The wrappers fetch arguments by literal slot number, so an inserted or moved name must be
// matched there: here dt is slot 5, dx 6, nCells 7 and vd 8.
Signature<9> computeflux_signature{
    "computeflux", {"U", "rho", "beta", "lc", "damagedTangentModulus", "dt", "dx", "nCells", "vd"}};
Signature<11> computefluxO2_signature{"computefluxO2",
                                      {"U", "rho", "beta", "lc", "damagedTangentModulus", "dt",
                                       "dx", "nCells", "vd", "limiter", "solver"}};
Signature<7> computefluxpente_signature{
    "computefluxpente", {"U", "rho", "beta", "lc", "damagedTangentModulus", "Uslopelimit", "dx"}};
Signature<5> computeLRFluxes_signature{"computeLRFluxes",
                                       {"U", "rho", "beta", "lc", "damagedTangentModulus"}};

// ---------------------------------------------------------------------------
// Notes on failures (error_notes.hpp): the argument that could not be
// converted, and what a failure of a body had to do with the arguments
// (a state too small, a constant that is divided by, None given for U)
// ---------------------------------------------------------------------------
// What an argument becomes, and its description for a note.
struct AsDouble {
    // The text completes the phrase "is taken as ..." in the note built by argument(), so it has
    // to read as a noun phrase.
    static constexpr const char* kind = "a double";
    double operator()(PyObject* value) const { return to_double(value); }
};
struct AsInt {
    static constexpr const char* kind = "a 32-bit int";
    int operator()(PyObject* value) const { return to_int(value); }
};
template <int ND>
struct AsView {
    static constexpr const char* kind =
        ND == 1 ? "a writable one-axis buffer of doubles (a NumPy float64 array) or None"
                : "a writable two-axis buffer of doubles (a NumPy float64 array) or None";
    // None does not fail here: it gives a view whose extents are all 0, and the error appears only
    // when the body uses it.
    View<ND> operator()(PyObject* value) const { return to_view<ND>(value); }
};

// Argument `p` of a call of `sig`, converted; a failure is noted with the
// parameter and the value given.
template <class As>
auto argument(const SignatureRef& sig, PyObject* const* a, Py_ssize_t p, As as) {
    try {
        return as(a[p]);
    } catch (const PyErrorRaised&) {
        // The note is attached while the Python exception is pending, and the rethrow leaves its
        // type alone. Positions count from 0: a string given for rho in computeflux is reported as
        // "argument 'rho' of computeflux (position 1) is taken as a double".
        add_note([&] {
            return "argument '" + std::string(sig.parameters[p]) + "' of " + sig.name +
                   " (position " + std::to_string(p) + ") is taken as " + As::kind +
                   "; it was given " + value_text(a[p]);
        });
        throw;
    }
}

// Runs the body of a function; a failure gets the notes explain() adds.
template <class Body, class Explain>
Ref explained(Body&& body, Explain&& explain) {
    // Only PyErrorRaised is caught, so a std::bad_alloc passes through without notes. explain()
    // has to run before the rethrow, while the Python exception is pending, because the note
    // functions choose their text by its type through raising().
    try {
        return body();
    } catch (const PyErrorRaised&) {
        explain();
        throw;
    }
}

std::string count_text(Py_ssize_t n) { return std::to_string(n); }

// "(n, m)"
std::string shape_text(const View<2>& v) {
    return "(" + count_text(v.extent(0)) + ", " + count_text(v.extent(1)) + ")";
}

void note_U_is_None() {
    add_note("U is None: it passes conversion (as an unset view) and fails where it is first used");
}

// The first five parameters of every flux function, converted in order:
// U, rho, beta, lc and damagedTangentModulus (passed on unchecked).
struct StateArguments {
    View<2> U;
    Medium medium;
    // Kept beside the view because extents alone cannot tell None from an empty array: both show
    // 0. It is a plain pointer with no reference taken here, valid only as long as the caller's
    // arguments.
    PyObject* U_given;
};
StateArguments convert_state(const SignatureRef& sig, PyObject* const* a) {
    // One statement per conversion fixes their order, so when several arguments are bad, the first
    // in parameter order is the one reported.
    View<2> U = argument(sig, a, 0, AsView<2>{});
    const double rho = argument(sig, a, 1, AsDouble{});
    const double beta = argument(sig, a, 2, AsDouble{});
    const double lc = argument(sig, a, 3, AsDouble{});
    return StateArguments{std::move(U), Medium{rho, beta, lc, a[4]}, a[0]};
}

// A failure in the body of a flux function `name`: U given as None, a state
// too small for the function (with `step`, computefluxO2's), slopes too
// small (`S`: computefluxpente's), a zero beta or rho (the first divisors of
// every interface).
void note_flux_failure(const char* name, const StateArguments& s, const Step* step = nullptr,
                       const View<2>* S = nullptr, PyObject* S_given = nullptr) {
    // None is settled first because its view has extents of 0, which would otherwise trigger the
    // notes on missing rows and columns below.
    if (s.U_given == Py_None) return note_U_is_None();
    const Py_ssize_t n = s.U.extent(0), m = s.U.extent(1);
    if (raising(PyExc_IndexError)) {
        // The sum is formed in Py_ssize_t so that an nCells near the int limit cannot overflow,
        // and a negative nCells is left out because it gives no meaningful row count. With nCells
        // = 10 and 12 rows, 12 < 14 holds and the note asks for 14.
        if (step != nullptr && step->nCells >= 0 && n < Py_ssize_t{step->nCells} + 4)
            add_note([&] {
                return "U has " + count_text(n) + " rows and nCells = " + count_text(step->nCells) +
                       ": computefluxO2 needs nCells + 4 = " +
                       count_text(step->nCells + Py_ssize_t{4}) +
                       " rows (two ghost rows at each end)";
            });
        // A U with fewer than two rows has no neighbouring pair to form an interface, so its
        // columns are not blamed, except for computefluxO2, recognised by its step. This test is
        // independent of the one above: a 4 x 3 U with nCells = 2 gets both notes.
        if (m < 6 && (n >= 2 || step != nullptr))
            add_note([&] {
                return "U has shape " + shape_text(s.U) + ": " + name +
                       " needs 6 columns (strain, rho*v, damage, one carried along, beta*q, p)";
            });
        // None is tested ahead of the shape, since its view would be reported as (0, 0). The shape
        // test asks only for as many columns as U has, up to 6, so a narrow U is not blamed on the
        // slopes: for a (10, 4) U, slopes of (10, 4) draw no note but (9, 6) do.
        if (S != nullptr && n >= 2 && S_given == Py_None)
            add_note("Uslopelimit is None: computefluxpente reads a slope for each entry of U");
        else if (S != nullptr && n >= 2 && !S->covers(n, std::min<Py_ssize_t>(m, 6)))
            add_note([&] {
                return "Uslopelimit has shape " + shape_text(*S) + " and U " + shape_text(s.U) +
                       ": computefluxpente reads the slopes of 6 columns in every row of U";
            });
    } else if (raising(PyExc_ZeroDivisionError)) {
        // Only one constant is named, beta before rho when both are zero. If neither is zero the
        // division failed elsewhere, for instance in Python code that was called, and no note is
        // added.
        if (s.medium.beta == 0.0)
            add_note([&] {
                return "beta = " + number_text(s.medium.beta) +
                       ": the fluxes divide beta*q (column 4 of U) by beta";
            });
        else if (s.medium.rho == 0.0)
            add_note([&] {
                return "rho = " + number_text(s.medium.rho) +
                       ": the fluxes divide by rho (A / rho for the wave speeds, rho*v / rho for "
                       "the velocities)";
            });
    }
}

// A failure of a boundary function `name`, which writes entry `entry` (-1:
// none): U given as None, or a vector too short.
void note_cell_failure(const char* name, PyObject* U_given, const View<1>& U, Py_ssize_t entry) {
    if (U_given == Py_None) return note_U_is_None();
    const Py_ssize_t n = U.extent(0);
    // An entry of -1 makes this false for every length, so a function that writes nothing gets no
    // length note. With entry 1 and a U of one entry, 1 <= 1 holds and the note asks for 2.
    if (raising(PyExc_IndexError) && n <= entry)
        add_note([&] {
            return "U has " + count_text(n) + (n == 1 ? " entry: " : " entries: ") + name +
                   " sets entry " + count_text(entry) + ", so it needs " + count_text(entry + 1);
        });
}

PyObject* py_imposedVelocity(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    // The interpreter calls this as a C function, so no C++ exception may leave it; python_entry
    // turns a failure into a NULL return with the Python exception set.
    return python_entry("riemann_solver.imposedVelocity", [&] {
        const SignatureRef sig = imposedVelocity_signature.ref();
        const auto a = bind(imposedVelocity_signature, args, nargs, kwnames);
        const View<1> U = argument(sig, a.data(), 0, AsView<1>{});
        const double rho = argument(sig, a.data(), 1, AsDouble{});
        const double vd = argument(sig, a.data(), 2, AsDouble{});
        // The returned view is a temporary and object() only lends its reference, so Ref::borrowed
        // takes one of its own before the view is destroyed. Entry 1 is the one imposedVelocity
        // overwrites, which makes two entries the minimum.
        return explained([&] { return Ref::borrowed(imposedVelocity(U, rho, vd).object()); },
                         [&] { note_cell_failure(sig.name, a[0], U, 1); });
    });
}

PyObject* py_transmissiveBoundary(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    return python_entry("riemann_solver.transmissiveBoundary", [&] {
        const SignatureRef sig = transmissiveBoundary_signature.ref();
        const auto a = bind(transmissiveBoundary_signature, args, nargs, kwnames);
        const View<1> U = argument(sig, a.data(), 0, AsView<1>{});
        // The -1 says that no entry is written, which leaves the None note as the only one
        // possible.
        return explained([&] { return Ref::borrowed(transmissiveBoundary(U).object()); },
                         [&] { note_cell_failure(sig.name, a[0], U, -1); });
    });
}

PyObject* py_freeBoundary(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return python_entry("riemann_solver.freeBoundary", [&] {
        const SignatureRef sig = freeBoundary_signature.ref();
        const auto a = bind(freeBoundary_signature, args, nargs, kwnames);
        const View<1> U = argument(sig, a.data(), 0, AsView<1>{});
        // Entry 0 is the one whose sign is changed, so only an empty U can lead to the length
        // note.
        return explained([&] { return Ref::borrowed(freeBoundary(U).object()); },
                         [&] { note_cell_failure(sig.name, a[0], U, 0); });
    });
}

PyObject* py_computeflux(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return python_entry("riemann_solver.computeflux", [&] {
        const SignatureRef sig = computeflux_signature.ref();
        const auto a = bind(computeflux_signature, args, nargs, kwnames);
        StateArguments s = convert_state(sig, a.data());
        (void)argument(sig, a.data(), 5, AsDouble{});  // dt: converted, not used
        // The unused arguments around dx are converted in their own places, so a bad dt is
        // reported before a bad dx, and both before a bad nCells.
        const double dx = argument(sig, a.data(), 6, AsDouble{});
        (void)argument(sig, a.data(), 7, AsInt{});     // nCells: converted, not used
        (void)argument(sig, a.data(), 8, AsDouble{});  // vd: converted, not used
        // Conversions may run the caller's Python code, such as a __float__ method, so the plan is
        // made after the last of them and directly before the body that uses it. It lies outside
        // explained(), so a failure here gets no flux notes.
        const CallPlan plan = plan_call(Kernel::computeflux, s.U, s.medium);
        return explained([&] { return computeflux(s.U, s.medium, dx, plan); },
                         [&] { note_flux_failure(sig.name, s); });
    });
}

PyObject* py_computefluxO2(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return python_entry("riemann_solver.computefluxO2", [&] {
        const SignatureRef sig = computefluxO2_signature.ref();
        const auto a = bind(computefluxO2_signature, args, nargs, kwnames);
        StateArguments s = convert_state(sig, a.data());
        // Filled one field at a time so that the conversions follow the parameter order, whatever
        // order the fields have in Step.
        Step step{};
        step.dt = argument(sig, a.data(), 5, AsDouble{});
        step.dx = argument(sig, a.data(), 6, AsDouble{});
        step.nCells = argument(sig, a.data(), 7, AsInt{});
        step.vd = argument(sig, a.data(), 8, AsDouble{});
        step.limiter = argument(sig, a.data(), 9, AsInt{});
        PyObject* solver = a[10];  // accepted, no effect
        // The check is exact: None and str pass, while a subclass of str is refused. It comes
        // last, so a bad value in an earlier slot is reported first, and it bypasses argument(),
        // so no note is added.
        if (solver != Py_None && !PyUnicode_CheckExact(solver)) {
            PyErr_Format(PyExc_TypeError,
                         "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                         "solver", "str", Py_TYPE(solver)->tp_name);
            // PyErr_Format only sets the Python exception; this throw is what stops the call.
            rethrow_python_error();
        }
        // Of the four flux functions, this is the only one that hands its step to the plan and to
        // the failure note, where nCells decides how many rows are needed.
        const CallPlan plan = plan_call(Kernel::computefluxO2, s.U, s.medium, &step);
        return explained([&] { return computefluxO2(s.U, s.medium, step, plan); },
                         [&] { note_flux_failure(sig.name, s, &step); });
    });
}

PyObject* py_computefluxpente(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return python_entry("riemann_solver.computefluxpente", [&] {
        const SignatureRef sig = computefluxpente_signature.ref();
        const auto a = bind(computefluxpente_signature, args, nargs, kwnames);
        StateArguments s = convert_state(sig, a.data());
        const View<2> Uslopelimit = argument(sig, a.data(), 5, AsView<2>{});
        (void)argument(sig, a.data(), 6, AsDouble{});  // dx: converted, not used
        const CallPlan plan = plan_call(Kernel::computefluxpente, s.U, s.medium);
        // Building the result pair is part of the body, so a failure there reaches the note
        // function too. The null step marks this as not computefluxO2, and a[5] is passed beside
        // the view to tell a None from an empty slope array.
        return explained(
            [&] { return as_array_pair(computefluxpente(s.U, s.medium, Uslopelimit, plan)); },
            [&] { note_flux_failure(sig.name, s, nullptr, &Uslopelimit, a[5]); });
    });
}

PyObject* py_computeLRFluxes(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return python_entry("riemann_solver.computeLRFluxes", [&] {
        const SignatureRef sig = computeLRFluxes_signature.ref();
        const auto a = bind(computeLRFluxes_signature, args, nargs, kwnames);
        StateArguments s = convert_state(sig, a.data());
        const CallPlan plan = plan_call(Kernel::computeLRFluxes, s.U, s.medium);
        return explained([&] { return as_array_pair(computeLRFluxes(s.U, s.medium, plan)); },
                         [&] { note_flux_failure(sig.name, s); });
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

// Keep this table below the signatures: objects at namespace scope in one source file are
// initialised in order of definition, and the entries take references to them.
const PythonFunction kFunctions[] = {
    {imposedVelocity_signature.ref(), py_imposedVelocity},
    {transmissiveBoundary_signature.ref(), py_transmissiveBoundary},
    {freeBoundary_signature.ref(), py_freeBoundary},
    {computeflux_signature.ref(), py_computeflux},
    {computefluxO2_signature.ref(), py_computefluxO2},
    {computefluxpente_signature.ref(), py_computefluxpente},
    {computeLRFluxes_signature.ref(), py_computeLRFluxes},
};
// Derived from the table, so a new row also enlarges the two arrays below.
constexpr int kFunctionCount = sizeof kFunctions / sizeof kFunctions[0];

// Method definitions live as long as the process: their text signatures
// ("name(a, b)\n--\n\n") give inspect the parameter names and leave __doc__
// None.
PyMethodDef method_defs[kFunctionCount];
// Each method definition stores only the c_str() pointer, so these strings must not move or change
// once bound. A fixed array ensures the first; a growing container could relocate them, and short
// texts may lie inside the string object itself.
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
            // Bit k stands for kNames[k]: a value of 20 has bits 2 and 4 set and gives ["blocks",
            // "threads"].
            if ((routes_taken & (1u << k)) == 0) continue;
            Ref name = Ref::checked(PyUnicode_FromString(kNames[k]));
            // PyList_Append takes its own reference, so `name` can drop its one at the end of each
            // pass.
            if (PyList_Append(names.get(), name.get()) < 0) rethrow_python_error();
        }
        return names;
    });
}
// The function object keeps a pointer to this definition, hence its static storage.
PyMethodDef route_probe_def = {"_routes_taken", py_routes_taken, METH_NOARGS, nullptr};

void bind_route_probe(PyObject* module) {
    Ref function = Ref::checked(PyCFunction_NewEx(&route_probe_def, module, nullptr));
    if (PyObject_SetAttrString(module, "_routes_taken", function.get()) < 0)
        rethrow_python_error();
}
#endif

}  // namespace

// Failures leave as PyErrorRaised, so the caller must catch it; functions bound before the failure
// stay in the module.
void bind_functions(PyObject* module) {
    // Passed as the third argument of PyCFunction_NewEx, this becomes the __module__ of every
    // function in the table.
    Ref module_name = Ref::checked(PyUnicode_FromString("riemann_solver"));
    for (int f = 0; f < kFunctionCount; ++f) {
        const SignatureRef& sig = kFunctions[f].signature;
        std::string doc = std::string(sig.name) + "(";
        for (Py_ssize_t p = 0; p < sig.count; ++p) {
            // A key that is already set is kept, so a repeated run does not intern it again.
            // release() hands the reference to the key array, where it stays; nothing here drops
            // it.
            if (sig.keys[p] == nullptr)
                sig.keys[p] = Ref::checked(PyUnicode_InternFromString(sig.parameters[p])).release();
            if (p > 0) doc += ", ";
            doc += sig.parameters[p];
        }
        // The text must be final before the next statement takes its c_str(), since a later change
        // could leave that pointer dangling.
        method_docs[f] = doc + ")\n--\n\n";
        // The casts erase the real four-parameter type, and the two METH_ flags are what tells the
        // interpreter to call with it. The flags and FastFunction must therefore change together.
        method_defs[f] = PyMethodDef{
            sig.name,
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kFunctions[f].function)),
            METH_FASTCALL | METH_KEYWORDS, method_docs[f].c_str()};
        Ref function = Ref::checked(PyCFunction_NewEx(&method_defs[f], module, module_name.get()));
        if (PyObject_SetAttrString(module, sig.name, function.get()) < 0) rethrow_python_error();
        // The move empties `function`, so it has to follow the attribute assignment; the module
        // holds its own reference by then.
        if (kFunctions[f].function == py_computefluxpente)
            module_state.kernel_fn = std::move(function);
    }
#ifdef RIEMANN_SOLVER_ROUTE_PROBE
    bind_route_probe(module);
#endif
}

}  // namespace rs
