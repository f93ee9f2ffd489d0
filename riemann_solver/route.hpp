// The call plan: how a flux call is carried out, decided once, after its
// arguments are converted and before its body runs.  Every route and kernel
// takes the plan; none decides anew what the plan has decided.
//
// The routes, fastest first.  No caller can tell them apart but by speed:
// every one makes the same values with the same operations in the same
// order, raises the same exceptions and issues the same warnings.
//
//   route     what it does                     when the plan takes it            when it stops
//   --------  -------------------------------  --------------------------------  -----------------------------
//   one pass  computefluxO2 after its first    a native law (below); NumPy and   at a law value that would end
//             ghost rows, or computeflux:      computefluxpente untouched; a     a block: nothing of the pass
//             every step, tile by tile, over   state of 6 contiguous columns     is left, and the call goes on
//             the state once (one_pass.cpp)    and at least 8 rows (computef-    step by step (blocks, then
//                                              luxO2: nCells + 4 rows, dx != 0)  serial)
//   blocks    the interface loops of           a native law; NumPy untouched     at the interface whose law
//             computefluxpente and             when the loop starts; every       value ends its block: the
//             computeLRFluxes, 128 interfaces  index in range; constants with    serial loop does that one,
//             at a time (blocks.cpp)         which only a law value can fail   then blocks again
//   serial    interface by interface, entry    always                            -
//             by entry, every index checked;
//             while NumPy is not untouched
//             every lookup and call as written
//             (the literal route), else with
//             the Python round trips skipped
//             (the fast route)
//
// A native law is a compiled function that runs no Python code (a ctypes
// pointer without a callback into Python, a capsule), or a numba ufunc whose
// loop may take many values at once.
//
// Threads.  Only a call that could share work out reads the thread switch
// (thread_switch.hpp): a law that runs no Python code (a pointer, a capsule,
// or a numba ufunc whose kernels are all nopython: its loop takes the
// interpreter lock only to set the error of a kernel that raised, and the
// block then stops there, docs/compiled-laws.md), NumPy untouched (so
// that the arrays NumPy's zeros makes share memory with nothing), and at
// least kThreadedInterfaces interfaces or, for the array loops of
// computefluxO2, kThreadedEntries entries.  Every other call runs on the
// calling thread and never reads it.
//
// Python code may run during a call only with a Python law (or a ctypes
// pointer with a callback into Python), with a ufunc at an interface that
// stops its block (through Python, with its warnings), or while NumPy is not
// untouched.  Only those calls ask again, at every use, whether NumPy is
// untouched, and classify the law again for each kernel, as the code run
// meanwhile may change either.
#pragma once

#include "array_view.hpp"
#include "compiled_law.hpp"
#include "medium.hpp"
#include "native_medium.hpp"

namespace rs {

// The flux functions a plan is made for.
enum class Kernel { computeflux, computefluxO2, computefluxpente, computeLRFluxes };

// Below this many interfaces, interface loops stay on the calling thread.
// Measured with a warm pool (benchmarks/bench_threads.py --routes on a build
// with the constant lowered, docs/threads.md): the blocks, in shares of 512
// interfaces, gain nothing at 1,024 interfaces and 1.3 to 1.7 times from
// 1,536 to 2,048 on; the one pass, then in shares of 1,024, 1.4 to 1.7
// times at 2,048 interfaces (two shares), 2 to 2.8 times at 4,096
// (share_out wakes no more threads than there are shares).  In shares of
// 256 (pass_tiles.hpp) it takes 35 us at 2,100 cells where one thread takes
// 110 (a numba.cfunc law, 15 threads).
inline constexpr Py_ssize_t kThreadedInterfaces = 2048;
// Below this many entries an array loop (slopes, predictor) stays on one
// thread: the arrays of smaller states sit in the caches of the calling
// thread's core, and other cores would first have to fetch them (measured
// again with a warm pool, as above: threads made computefluxO2 on a state
// the one pass does not take 10-20 % slower up to 32,768 rows, and gained
// nothing to speak of below 65,536 rows of 6 columns).
inline constexpr Py_ssize_t kThreadedEntries = 6 * 65536;

struct CallPlan {
    CompiledLaw law;      // the law's kind, from one classification
    bool native = false;  // blocks and the one pass may take the call's loops
    bool one_pass = false;   // computefluxO2 and computeflux try the one pass first
    int threads = 1;         // threads the call may use, the caller's included
    // NumPy's zeros is NumPy's own when the call starts: the arrays it makes
    // share memory with nothing, so their entries may be streamed and
    // written by several threads.
    bool fresh_outputs = false;
    // The constants of the one pass, when it is tried (its law, the plan's,
    // is set where the pass runs: the plan may be moved).
    NativeMedium pass{};

    // Whether Python code may have run since the plan was made: from the
    // start while NumPy or computefluxpente is not untouched; from the first
    // interface of a serial loop on (a Python law, a law value through
    // np.sqrt with its warnings, a ufunc through Python), and from a call of
    // a computefluxpente of the caller's.
    mutable bool python_may_have_run = false;

    // The law a kernel of the call calls: the plan's, or classified again
    // once Python code may have run (it may have changed the object).
    CompiledLaw law_now(PyObject* law_object) const {
        return python_may_have_run ? CompiledLaw::of(law_object) : law;
    }
    // Threads for a loop over `count` interfaces, or over `entries` entries.
    int interface_threads(Py_ssize_t count) const {
        return count >= kThreadedInterfaces ? threads : 1;
    }
    int entry_threads(Py_ssize_t entries) const {
        return entries >= kThreadedEntries ? threads : 1;
    }
};

// The plan of a call of `kernel` on U (step: computefluxO2's arguments).
// Reads the thread switch when the call could share work out; that read
// may warn, and the warning may raise.
CallPlan plan_call(Kernel kernel, const View<2>& U, const Medium& medium,
                   const Step* step = nullptr);

// Whether a loop of a kernel may go native now, and its constants: the
// plan's native law `law` (the kernel's, see law_now), NumPy untouched (with
// `star_states`, the star states of computefluxpente, also its shape and
// zeros), and constants with which only the law values can make an
// interface fail.
bool native_constants(const CallPlan& plan, const CompiledLaw& law, const Medium& medium,
                      bool star_states, NativeMedium& out);

// ---------------------------------------------------------------------------
// The routes a call took, for the tests (a build with
// RIEMANN_SOLVER_ROUTE_PROBE only; nothing otherwise)
// ---------------------------------------------------------------------------
enum RouteTaken : unsigned {
    kTookOnePass = 1,         // the one pass made the call's result
    kOnePassStopped = 2,      // the one pass was tried and stopped
    kTookBlocks = 4,          // a block did interfaces
    kTookSerial = 8,          // the serial loop did interfaces
    kTookThreads = 16,        // work was shared out over threads
};
#ifdef RIEMANN_SOLVER_ROUTE_PROBE
extern unsigned routes_taken;
inline void took(unsigned route) { routes_taken |= route; }
#else
inline void took(unsigned) {}
#endif

}  // namespace rs
