"""Threads for compiled laws, on request (RIEMANN_SOLVER_NUM_THREADS).

Whatever the number of threads, every result, exception, warning and ghost
row is that of one thread; Python code never runs on another thread; the
pool survives a fork and serves several Python threads."""

import ctypes
import ctypes.util
import math
import os
import platform
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import numpy as np
import pytest

import riemann_solver as rs
from helpers import LAW_KINDS, assert_same_result, call_with, entry_names, model_state, numpy_namespace

SWITCH = "RIEMANN_SOLVER_NUM_THREADS"
POOL_SWITCH = "RIEMANN_SOLVER_THREAD_POOL"
LAW_TYPE = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_double)
ROWS = 20004  # above the size from which threads are used
ARGUMENTS = {"rho": 1.5, "beta": 0.5, "lc": 0.25, "dt": 1e-5, "dx": 1e-4, "nCells": ROWS - 4,
             "vd": 0.2, "solver": None}
CALLS = [("computefluxO2", limiter) for limiter in (0, 1, 2, 3)] + [
    (name, 1) for name in ("computeflux", "computefluxpente", "computeLRFluxes")
]
COUNTS = ["1", "2", "3", "8", "auto"]


def outcome(monkeypatch, threads, name, law, U, **values):
    """Result and state after the call, or the exception (type, message,
    traceback entries), with the warnings issued, under `threads`."""
    monkeypatch.setenv(SWITCH, threads)
    U = U.copy()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter(values.pop("action", "always"))
        try:
            S = values.pop("S", np.full_like(U, 1e-4))
            result = ("result", call_with(name, ARGUMENTS, values, U=U,
                                          damagedTangentModulus=law, Uslopelimit=S), U)
        except Exception as exc:  # noqa: BLE001 - the exception is the outcome
            result = ("error", type(exc), str(exc), entry_names(exc), U)
    return result, [(w.category, str(w.message)) for w in caught]


def assert_same(a, b):
    (ra, wa), (rb, wb) = a, b
    assert ra[0] == rb[0] and wa == wb
    if ra[0] == "result":
        assert_same_result(ra[1], rb[1])
    else:
        assert ra[1:4] == rb[1:4]
    np.testing.assert_array_equal(ra[-1].view(np.uint64), rb[-1].view(np.uint64))


@pytest.mark.parametrize("name,limiter", CALLS)
def test_every_thread_count_gives_the_same_bits(monkeypatch, hypot, name, limiter):
    U = model_state(ROWS, seed=51)
    expected = outcome(monkeypatch, "1", name, hypot, U, limiter=limiter)
    for threads in COUNTS[1:]:
        assert_same(outcome(monkeypatch, threads, name, hypot, U, limiter=limiter), expected)


@pytest.mark.parametrize("limiter", [0, 1, 2, 3])
def test_slopes_and_predictor_on_threads_give_the_same_bits(monkeypatch, hypot, limiter):
    """A state large enough for the slopes and the predictor to be shared out
    too."""
    U = model_state(70004, seed=55)
    values = {"limiter": limiter, "nCells": 70000}
    expected = outcome(monkeypatch, "1", "computefluxO2", hypot, U, **values)
    for threads in ("3", "8"):
        assert_same(outcome(monkeypatch, threads, "computefluxO2", hypot, U, **values), expected)


@pytest.mark.parametrize("name", ["computefluxO2", "computeflux", "computefluxpente",
                                  "computeLRFluxes"])
def test_large_states_give_the_bits_of_the_literal_route(monkeypatch, hypot, name):
    """Outputs of large states are written past the caches; with NumPy's
    functions rebound (the literal route) they are written plainly."""
    U = model_state(70004, seed=56)
    values = {"limiter": 1, "nCells": 70000}
    fast = outcome(monkeypatch, "1", name, hypot, U, **values)
    monkeypatch.setattr(rs, "np", numpy_namespace())
    assert_same(outcome(monkeypatch, "1", name, hypot, U, **values), fast)


# Law values placed at one interface in the last thread's share (copysign(D,
# eps) = |D| with the sign of eps): a zero modulus fails there, a negative one
# warns there (an error under the "error" filter).
@pytest.mark.parametrize("name", ["computefluxO2", "computeflux", "computefluxpente",
                                  "computeLRFluxes"])
@pytest.mark.parametrize("D,eps", [(0.0, 1.0), (0.5, -1.0), (math.nan, 1.0)],
                         ids=["zero", "negative", "NaN"])
@pytest.mark.parametrize("action", ["always", "error"])
def test_a_failing_interface_decides_as_on_one_thread(monkeypatch, copysign, name, D, eps, action):
    limiter = 1
    U = model_state(ROWS, seed=52)
    U[:, 0] = np.abs(U[:, 0]) + 1e-3
    U[:, 2] = np.abs(U[:, 2]) + 0.1
    U[15001, 2] = D
    U[15001, 0] = math.copysign(U[15001, 0], eps)
    S = np.zeros_like(U)
    expected = outcome(monkeypatch, "1", name, copysign, U, limiter=limiter, S=S, action=action)
    for threads in ("2", "8"):
        got = outcome(monkeypatch, threads, name, copysign, U, limiter=limiter, S=S,
                      action=action)
        assert_same(got, expected)


FE_UPWARD = 0x800  # <fenv.h> on x86-64


@pytest.mark.skipif(platform.machine() not in ("x86_64", "AMD64"), reason="x86-64 rounding codes")
@pytest.mark.parametrize("name", ["computefluxO2", "computefluxpente"])
def test_threads_compute_with_the_callers_rounding(monkeypatch, hypot, name):
    """The pool's threads were started before the caller changed its rounding
    direction: they still round as the caller does now."""
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    U = model_state(ROWS, seed=58)
    outcome(monkeypatch, "4", name, hypot, U, limiter=1)  # the threads exist
    to_nearest = outcome(monkeypatch, "1", name, hypot, U, limiter=1)
    before = libm.fegetround()
    assert libm.fesetround(FE_UPWARD) == 0
    try:
        upward = outcome(monkeypatch, "1", name, hypot, U, limiter=1)
        got = outcome(monkeypatch, "4", name, hypot, U, limiter=1)
    finally:
        libm.fesetround(before)
    assert_same(got, upward)
    assert not np.array_equal(upward[0][1][0], to_nearest[0][1][0])


@pytest.mark.parametrize("make_law", [
    pytest.param(lambda seen: lambda D, eps: seen.add(threading.get_ident()) or 2.0 + D,
                 id="python function"),
    pytest.param(lambda seen: LAW_TYPE(lambda D, eps: seen.add(threading.get_ident()) or 2.0 + D),
                 id="ctypes callback"),
])
def test_python_laws_run_on_the_calling_thread_only(monkeypatch, make_law):
    seen = set()
    law = make_law(seen)
    monkeypatch.setenv(SWITCH, "8")
    U = model_state(ROWS, seed=53)
    rs.computefluxO2(U, 1.5, 0.5, 0.25, law, 1e-5, 1e-4, ROWS - 4, 0.2, 1, None)
    assert seen == {threading.get_ident()}


@pytest.mark.parametrize("value", ["abc", "-2", "2.5", "", " 4", "four"])
def test_a_value_that_is_not_a_count_warns_and_uses_one_thread(monkeypatch, hypot, value):
    U = model_state(ROWS, seed=54)
    expected = outcome(monkeypatch, "1", "computeLRFluxes", hypot, U)
    got = outcome(monkeypatch, value, "computeLRFluxes", hypot, U)
    message = (f"RIEMANN_SOLVER_NUM_THREADS={value!r} is not a thread count "
               f"(a whole number or \"auto\"): one thread is used")
    assert got[1] == [(RuntimeWarning, message)]
    assert_same((got[0], []), expected)
    monkeypatch.setenv(SWITCH, value)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="is not a thread count") as info:
            rs.computeLRFluxes(U, 1.5, 0.5, 0.25, hypot)
    assert entry_names(info.value) == ["riemann_solver.computeLRFluxes"]


def test_concurrent_python_threads(monkeypatch, hypot):
    monkeypatch.setenv(SWITCH, "4")
    states = [model_state(ROWS, seed=60 + k) for k in range(4)]

    def second_order(U):
        U = U.copy()
        return rs.computefluxO2(U, 1.5, 0.5, 0.25, hypot, 1e-5, 1e-4, ROWS - 4, 0.2, 1, None), U

    expected = [second_order(U) for U in states]
    got = [None] * len(states)

    def work(k):
        for _ in range(3):
            got[k] = second_order(states[k])

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(states))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for (fluxes, U), (want_fluxes, want_U) in zip(got, expected):
        assert_same_result(fluxes, want_fluxes)
        assert_same_result(U, want_U)


SCRIPT = textwrap.dedent("""
    import ctypes, ctypes.util, os, signal, sys
    import numpy as np
    import riemann_solver as rs
    from helpers import threads_of_pool

    if sys.argv[4] == "openmp":  # as numba's omp threading layer loads it
        ctypes.CDLL(ctypes.util.find_library("gomp"))
    hypot = ctypes.CDLL(ctypes.util.find_library("m")).hypot
    hypot.restype = ctypes.c_double
    hypot.argtypes = (ctypes.c_double, ctypes.c_double)
    rng = np.random.default_rng(7)
    U = rng.uniform(0.1, 0.2, size=(int(sys.argv[2]), 6))

    def call():
        if sys.argv[3] == "computefluxO2":
            n = U.shape[0] - 4
            return rs.computefluxO2(U.copy(), 1.5, 0.5, 0.25, hypot, 1e-5, 1e-4, n, 0.2, 1, None)
        return rs.computeLRFluxes(U, 1.5, 0.5, 0.25, hypot)

    def threads_of_process():
        return len(os.listdir("/proc/self/task"))

    before = threads_of_process()
    expected = call()
    after = threads_of_process()
    print("started", after - before)
    print("of the pool", threads_of_pool())
    if sys.argv[1] == "fork":
        pid = os.fork()
        if pid == 0:
            signal.alarm(60)  # a deadlock ends the child
            got = call()
            same = all(np.array_equal(a, b) for a, b in zip(got, expected))
            os._exit(0 if same and threads_of_pool() > 0 else 1)
        _, status = os.waitpid(pid, 0)
        print("child", os.waitstatus_to_exitcode(status))
        print("parent again", all(np.array_equal(a, b) for a, b in zip(call(), expected)))
    if sys.argv[1] == "alternate":
        signal.alarm(60)  # a deadlock ends the run
        many = str(min(64, 4 * len(os.sched_getaffinity(0))))
        same = True
        for n in range(1500):
            os.environ["RIEMANN_SOLVER_NUM_THREADS"] = ("2", many)[n % 2]
            same = all(np.array_equal(a, b) for a, b in zip(call(), expected)) and same
        print("alternated", same)
""")


def run_script(threads, mode="plain", rows=20004, name="computeLRFluxes", runtime="",
               pool=None):
    """What SCRIPT prints, with `runtime` "openmp" once GNU OpenMP is loaded
    into its process, and RIEMANN_SOLVER_THREAD_POOL set to `pool`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("RIEMANN_SOLVER_")}
    tests = os.path.dirname(os.path.abspath(__file__))  # for helpers
    env["PYTHONPATH"] = os.pathsep.join([tests, env.get("PYTHONPATH", "")])
    if threads is not None:
        env[SWITCH] = threads
    if pool is not None:
        env[POOL_SWITCH] = pool
    done = subprocess.run([sys.executable, "-c", SCRIPT, mode, str(rows), name, runtime or "-"],
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.split("\n")


CPUS = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
@pytest.mark.parametrize("threads,started", [
    (None, 0), ("0", 0), ("1", 0), ("4", min(4, CPUS) - 1),
    # Never more threads than the CPUs the process may use.
    ("1000", CPUS - 1), ("auto", CPUS - 1),
])
def test_threads_are_started_only_on_request(threads, started):
    assert run_script(threads)[:2] == [f"started {started}", f"of the pool {started}"]


GOMP = ctypes.util.find_library("gomp")
needs_gomp = pytest.mark.skipif(GOMP is None or not os.path.isdir("/proc/self/task"),
                                reason="needs GNU OpenMP and /proc")


# With GNU OpenMP loaded (numba's omp threading layer, an extension built with
# OpenMP) the calls run on its threads: the module starts none of its own,
# unless the second switch says so.
@needs_gomp
@pytest.mark.parametrize("threads,pool,started,of_pool", [
    (None, None, 0, 0), ("1", None, 0, 0),
    ("4", None, min(4, CPUS) - 1, 0), ("auto", "auto", CPUS - 1, 0),
    ("4", "own", min(4, CPUS) - 1, min(4, CPUS) - 1),
])
def test_calls_run_on_the_threads_of_a_loaded_openmp_runtime(threads, pool, started, of_pool):
    lines = run_script(threads, runtime="openmp", pool=pool)
    assert lines[:2] == [f"started {started}", f"of the pool {of_pool}"]


@pytest.mark.parametrize("value", ["openmp", "", "OWN", "own "])
def test_a_pool_that_is_not_known_warns_and_uses_the_modules_threads(monkeypatch, hypot, value):
    U = model_state(ROWS, seed=54)
    expected = outcome(monkeypatch, "1", "computeLRFluxes", hypot, U)
    monkeypatch.setenv(POOL_SWITCH, value)
    got = outcome(monkeypatch, "4", "computeLRFluxes", hypot, U)
    message = (f"RIEMANN_SOLVER_THREAD_POOL={value!r} is not a pool (\"auto\" or \"own\"): "
               "the module's own threads are used")
    assert got[1] == [(RuntimeWarning, message)]
    assert_same((got[0], []), expected)
    # Read only with a count above one.
    assert outcome(monkeypatch, "1", "computeLRFluxes", hypot, U)[1] == []


# Interface loops are shared out from 2,048 interfaces (2,049 rows) on, the
# blocks in shares of 512 interfaces, the one pass of computefluxO2 in up to
# four shares a thread of 256 interfaces or more.  No thread is started that
# could get no share.
@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
@pytest.mark.parametrize("name,rows,started", [
    ("computeLRFluxes", 2048, 0), ("computeLRFluxes", 2049, min(4, CPUS) - 1),
    ("computefluxO2", 2048, 0), ("computefluxO2", 2049, min(4, CPUS) - 1),
])
def test_threads_start_from_the_smallest_shared_state(name, rows, started):
    assert run_script("4", rows=rows, name=name)[0] == f"started {started}"


@pytest.mark.parametrize("name,rows,stop_row", [
    # the one pass in eight shares of 256 interfaces
    ("computefluxO2", 2049, None), ("computefluxO2", 2049, 1000),
    ("computefluxO2", 3500, 2500), ("computeflux", 3500, 2500),
    # below the shared sizes: on the calling thread
    ("computefluxO2", 2048, 1500),
    # the blocks in four shares of 512 interfaces
    ("computeLRFluxes", 2049, None), ("computeLRFluxes", 2049, 1500),
    ("computefluxpente", 2049, 700),
])
def test_the_smallest_shared_states_give_the_bits_of_one_thread(monkeypatch, copysign, name,
                                                                 rows, stop_row):
    """States at the smallest shared sizes, with a failing interface (zero
    modulus) in one of the shares or none; every call but the first after a
    pause long enough for the pool's threads to fall asleep."""
    U = model_state(rows, seed=57)
    U[:, 0] = np.abs(U[:, 0]) + 1e-3
    U[:, 2] = np.abs(U[:, 2]) + 0.1
    if stop_row is not None:
        U[stop_row, 2] = 0.0
    values = {"limiter": 1, "nCells": rows - 4, "S": np.zeros_like(U)}
    expected = outcome(monkeypatch, "1", name, copysign, U, **dict(values))
    for threads in ("2", "3", "auto"):
        assert_same(outcome(monkeypatch, threads, name, copysign, U, **dict(values)), expected)
        time.sleep(0.01)
        assert_same(outcome(monkeypatch, threads, name, copysign, U, **dict(values)), expected)


@pytest.mark.parametrize("law,rows", [
    pytest.param("python", ROWS, id="python law"),
    pytest.param("compiled", 40, id="compiled law, small state"),
    pytest.param("numba ufunc", 40, id="numba ufunc, small state"),
])
@pytest.mark.parametrize("name", ["computefluxO2", "computeflux", "computefluxpente",
                                  "computeLRFluxes"])
def test_calls_that_cannot_share_work_never_read_the_switch(monkeypatch, hypot, law, rows,
                                                            name):
    law = {"python": lambda: lambda D, eps: hypot(D, eps), "compiled": lambda: hypot,
           "numba ufunc": LAW_KINDS["numba ufunc"]}[law]()
    monkeypatch.setenv(SWITCH, "not a count")
    U = model_state(rows, seed=55)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        call_with(name, ARGUMENTS, {"nCells": rows - 4, "limiter": 1}, U=U,
                  damagedTangentModulus=law, Uslopelimit=np.full_like(U, 1e-4))


@pytest.mark.skipif(not hasattr(os, "fork") or not os.path.isdir("/proc/self/task"),
                    reason="needs fork and /proc")
@pytest.mark.parametrize("runtime", ["", pytest.param("openmp", marks=needs_gomp)])
def test_a_forked_child_makes_its_own_pool(runtime):
    # GNU OpenMP's threads do not come with the child either: it uses the pool.
    lines = run_script("4", "fork", runtime=runtime)
    own = 0 if runtime else min(4, CPUS) - 1
    assert lines[:4] == [f"started {min(4, CPUS) - 1}", f"of the pool {own}", "child 0",
                         "parent again True"]


@pytest.mark.serial  # as many threads as CPUs, 1,500 times, within the script's 60 s alarm
@pytest.mark.skipif(not hasattr(os, "sched_getaffinity"), reason="needs sched_getaffinity")
@pytest.mark.parametrize("runtime", ["", pytest.param("openmp", marks=needs_gomp)])
def test_calls_alternating_between_few_and_many_threads(runtime):
    # The helpers that a two-thread call does not need are often descheduled
    # while the next call, which needs them, is posted: each must still do
    # each call's share once (taking a later call's share for an earlier one
    # crashed or hung within a few hundred calls, with four times more threads
    # than processors; the switch now asks for at most as many as there are,
    # and tools/pool_race.sh runs the pool itself with more).
    assert run_script("2", "alternate", runtime=runtime)[2:] == ["alternated True", ""]
