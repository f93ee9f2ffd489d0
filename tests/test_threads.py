"""Several threads calling the module at once, each on its own arrays, with a
material law that lets the other threads run in the middle of every call
(time.sleep(0) gives up the interpreter lock).  Every result must be
bit-identical to the one a serial run gives, whatever the interleaving.
"""

import sys
import threading
import time

import numpy as np
import pytest

import reference as ref
import riemann_solver as rs
from helpers import assert_same_bits, model_state, numpy_module, numpy_namespace
from helpers import softening_modulus as modulus

RHO, BETA, LC, DX, DT, VD = 2.0, 0.5, 0.3, 0.1, 0.01, 0.2
N_CELLS = 6
THREADS = 8
ROUNDS = 4


@pytest.fixture(autouse=True)
def _frequent_switches():
    """Makes the interpreter hand the lock over as often as it can."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def yielding(D, eps):
    time.sleep(0)
    return modulus(D, eps)


def state(seed):
    return model_state(N_CELLS + 4, seed=seed)


def second_order(U, law, limiter):
    return rs.computefluxO2(U, RHO, BETA, LC, law, DT, DX, N_CELLS, VD, limiter, None)


CALLS = {  # name: (make the input of a thread, call)
    "computefluxO2": (state, lambda U, law: second_order(U, law, 1)),
    "computefluxO2 superbee": (state, lambda U, law: second_order(U, law, 2)),
    "computeflux": (state, lambda U, law: rs.computeflux(U, RHO, BETA, LC, law, DT, DX, N_CELLS, VD)),
    "computefluxpente": (
        state,
        lambda U, law: rs.computefluxpente(U, RHO, BETA, LC, law, np.flipud(U) * 0.01, DX),
    ),
    "computeLRFluxes": (state, lambda U, law: rs.computeLRFluxes(U, RHO, BETA, LC, law)),
    "boundary functions": (
        lambda seed: state(seed)[3],
        lambda U, law: (
            np.asarray(rs.transmissiveBoundary(U)),
            np.asarray(rs.imposedVelocity(rs.freeBoundary(U), RHO, law(U[2], U[0]))),
        ),
    ),
}


def one_round(name, seed, law):
    """One call on a fresh copy of the thread's input: its result and the
    input as the call left it."""
    make, call = CALLS[name]
    U = make(seed)
    result = call(U, law)
    return [np.array(a, copy=True) for a in result], U.copy()


def run_threads(work, count=THREADS):
    """Runs work(k) on `count` threads started together; returns the results
    in thread order and re-raises the first exception of a thread."""
    barrier = threading.Barrier(count)
    results = [None] * count
    errors = []

    def target(k):
        try:
            barrier.wait()
            results[k] = work(k)
        except BaseException as e:  # handed to the main thread
            errors.append(e)

    threads = [threading.Thread(target=target, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


def assert_same_rounds(got, expected):
    for (result, final), (result_e, final_e) in zip(got, expected):
        assert len(result) == len(result_e)
        for a, e in zip(result, result_e):
            assert_same_bits(a, e)
        assert_same_bits(final, final_e)


@pytest.mark.serial  # counts thread switches: needs the threads scheduled promptly
@pytest.mark.parametrize("name", ["computefluxO2", "computefluxO2 superbee"])
def test_second_order_calls_on_many_threads_match_a_serial_run(route, name):
    order = []

    def law(D, eps):
        order.append(threading.get_ident())
        # A real wait, not only sleep(0): on a loaded machine another thread
        # may not be scheduled in the moment the lock is free.
        time.sleep(1e-5)
        return modulus(D, eps)

    serial = [[one_round(name, 10 + k, yielding) for _ in range(ROUNDS)] for k in range(THREADS)]
    threaded = run_threads(lambda k: [one_round(name, 10 + k, law) for _ in range(ROUNDS)])
    for got, expected in zip(threaded, serial):
        assert_same_rounds(got, expected)
    # The calls did overlap: the law ran on one thread, then another, many times.
    switches = sum(a != b for a, b in zip(order, order[1:]))
    assert switches > 10 * THREADS


def test_every_function_on_its_own_thread_at_once(route):
    names = list(CALLS)
    count = 2 * len(names)
    serial = [[one_round(names[k % len(names)], 20 + k, yielding) for _ in range(ROUNDS)]
              for k in range(count)]
    threaded = run_threads(
        lambda k: [one_round(names[k % len(names)], 20 + k, yielding) for _ in range(ROUNDS)], count
    )
    for got, expected in zip(threaded, serial):
        assert_same_rounds(got, expected)


def test_serial_run_agrees_with_the_model(route):
    """The serial baseline itself is the second-order result of the model."""
    result, final = one_round("computefluxO2", 10, yielding)
    U = state(10)
    expected = ref.compute_flux_o2(U, RHO, BETA, LC, modulus, DT, DX, N_CELLS, VD, 1)
    for a, e in zip(result, expected):
        assert_same_bits(a, e)
    assert_same_bits(final, U)


def test_bindings_flipped_by_another_thread_while_the_others_compute(route):
    """A thread keeps rebinding `np` (NumPy, a plain namespace, a module
    holding NumPy's functions) and `computefluxpente` (the module's kernel
    or a Python function calling it) while the workers run: all of these
    bindings compute the same thing, so not a bit may change."""
    namespace = numpy_namespace()
    module_copy = numpy_module()
    kernel = rs.computefluxpente

    def wrapper(*args):
        return kernel(*args)

    nps = [np, namespace, module_copy]
    kernels = [kernel, wrapper]
    names = ["computefluxO2", "computeflux", "computeLRFluxes", "boundary functions"]
    serial = [[one_round(names[k % 4], 30 + k, yielding) for _ in range(ROUNDS)]
              for k in range(THREADS)]
    stop = threading.Event()
    flips = [0]

    def flipper():
        while not stop.is_set():
            flips[0] += 1
            rs.np = nps[flips[0] % 3]
            rs.computefluxpente = kernels[flips[0] % 2]
            time.sleep(0)

    initial = rs.np
    t = threading.Thread(target=flipper)
    t.start()
    try:
        threaded = run_threads(
            lambda k: [one_round(names[k % 4], 30 + k, yielding) for _ in range(ROUNDS)]
        )
    finally:
        stop.set()
        t.join()
        rs.np, rs.computefluxpente = initial, kernel
    assert flips[0] > THREADS
    for got, expected in zip(threaded, serial):
        assert_same_rounds(got, expected)


class CountingLaw:
    """One law object shared by every thread, counting its calls."""

    def __init__(self):
        self.lock = threading.Lock()
        self.calls = 0

    def __call__(self, D, eps):
        with self.lock:
            self.calls += 1
        time.sleep(0)
        return modulus(D, eps)


def test_threads_sharing_one_law_object(route):
    law = CountingLaw()
    serial = [one_round("computefluxO2", 40 + k, yielding) for k in range(THREADS)]
    threaded = run_threads(lambda k: one_round("computefluxO2", 40 + k, law))
    assert_same_rounds(threaded, serial)
    assert law.calls == THREADS * 2 * 2 * (N_CELLS + 3)


class LawError(Exception):
    pass


def test_failing_threads_leave_the_others_alone(route):
    """Odd threads have a law that raises after some calls; their exception
    is their own, and the even threads still get the serial results."""

    def failing_law(k):
        calls = [0]

        def law(D, eps):
            calls[0] += 1
            time.sleep(0)
            if calls[0] == 3 + k:
                raise LawError(k)
            return modulus(D, eps)

        return law

    serial = {k: one_round("computefluxO2", 50 + k, yielding) for k in range(0, THREADS, 2)}

    def work(k):
        if k % 2 == 0:
            return one_round("computefluxO2", 50 + k, yielding)
        try:
            one_round("computefluxO2", 50 + k, failing_law(k))
        except LawError as e:
            return e
        return None

    threaded = run_threads(work)
    for k, got in enumerate(threaded):
        if k % 2:
            assert isinstance(got, LawError) and got.args == (k,)
        else:
            assert_same_rounds([got], [serial[k]])
