"""The caller's material law as the flux functions see it: when and with what
it is called, and what becomes of the values it returns."""

from functools import partial

import numpy as np
import pytest

import riemann_solver as rs
from helpers import EVALUATIONS, FLUX_FUNCTIONS, assert_same_bits, call_with, entry_names
from helpers import softening_modulus as modulus
from helpers import uniform_state

RHO, BETA, LC, DX, DT = 2.0, 0.5, 0.3, 0.1, 0.01
N_CELLS = 3  # second-order layout: 7 rows
ARGUMENTS = dict(beta=BETA, lc=LC, dt=DT, dx=DX, nCells=N_CELLS, vd=0.2, limiter=0, solver=None)

make_state = partial(uniform_state, seed=1)


class Recorder:
    """A law that records every call and answers with `law`."""

    def __init__(self, law=modulus):
        self.law = law
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.law(*args, **kwargs)

    @property
    def arguments(self):
        return [args for args, _ in self.calls]


def run(name, U, law, rho=RHO, S=None):
    """Calls one of the four flux functions with the usual parameters (and
    zero slopes unless given)."""
    if S is None and name == "computefluxpente":
        S = np.zeros_like(U)
    return call_with(name, ARGUMENTS, U=U, rho=rho, damagedTangentModulus=law, Uslopelimit=S)


ENTRY = {  # traceback entries of the function down to compute_sigma
    "computefluxpente": ["riemann_solver.computefluxpente"],
    "computeflux": ["riemann_solver.computeflux", "riemann_solver.computefluxpente"],
    "computefluxO2": ["riemann_solver.computefluxO2", "riemann_solver.computefluxpente"],
    "computeLRFluxes": ["riemann_solver.computeLRFluxes"],
}


def cell_sides(U, S=None):
    """(D, eps) of the left then the right side of every interface, half a
    slope from each cell centre (the cell values themselves without S)."""
    if S is None:
        return np.array([U[j, [2, 0]] for i in range(len(U) - 1) for j in (i, i + 1)])
    sides = []
    for i in range(len(U) - 1):
        sides.append((U[i, 2] + 0.5 * S[i, 2], U[i, 0] + 0.5 * S[i, 0]))
        sides.append((U[i + 1, 2] - 0.5 * S[i + 1, 2], U[i + 1, 0] - 0.5 * S[i + 1, 0]))
    return np.array(sides, dtype=np.float64).reshape(-1, 2)


# ---------------------------------------------------------------------------
# How the law is called
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("name", FLUX_FUNCTIONS)
@pytest.mark.parametrize("uniform", [False, True], ids=["varied", "uniform"])
def test_called_twice_per_interface_positionally_with_floats(route, name, uniform):
    U = make_state(N_CELLS + 4)
    if uniform:  # identical arguments every time: still no caching
        U[:] = U[2]
    law = Recorder()
    run(name, U, law)
    assert len(law.calls) == 2 * (len(U) - 1) * EVALUATIONS[name]
    for args, kwargs in law.calls:
        assert kwargs == {}
        assert len(args) == 2
        assert all(type(a) is float for a in args)


@pytest.mark.parametrize(
    "name, reconstructed",
    [("computeflux", True), ("computeLRFluxes", False)],
)
def test_cell_values_are_passed_exactly(route, name, reconstructed):
    # computeflux reconstructs with zero slopes (-0.0 + 0.5 * 0.0 is +0.0 on
    # the left side); computeLRFluxes hands the cell values on as they are.
    U = make_state(6)
    U[3, 0] = -0.0
    law = Recorder()
    run(name, U, law)
    expected = cell_sides(U, np.zeros_like(U)) if reconstructed else cell_sides(U)
    assert_same_bits(np.array(law.arguments), expected)


def test_reconstructed_values_are_passed_exactly(route):
    U = make_state(6)
    S = np.random.default_rng(7).uniform(-0.3, 0.3, U.shape)
    law = Recorder()
    rs.computefluxpente(U, RHO, BETA, LC, law, S, DX)
    assert_same_bits(np.array(law.arguments), cell_sides(U, S))


def test_second_order_driver_passes_the_ghost_filled_state(route):
    # No limiter (zero slopes) and dt = 0: the first evaluation sees the cells
    # of U as the boundary condition left them, the second the same state.
    U = make_state(N_CELLS + 4)
    law = Recorder()
    rs.computefluxO2(U, RHO, BETA, LC, law, 0.0, DX, N_CELLS, 0.2, 7, None)
    first, second = np.split(np.array(law.arguments), 2)
    assert_same_bits(first, cell_sides(U, np.zeros_like(U)))
    assert_same_bits(second, first)


# ---------------------------------------------------------------------------
# What the law returns
# ---------------------------------------------------------------------------
def integer_modulus(D, eps):
    return 1 + round(10 * D)


@pytest.mark.parametrize("name", FLUX_FUNCTIONS)
@pytest.mark.parametrize("kind", [int, np.float64], ids=["int", "float64"])
def test_int_and_numpy_moduli_give_the_float_results(route, name, kind):
    expected = run(name, make_state(N_CELLS + 4), lambda D, eps: float(integer_modulus(D, eps)))
    got = run(name, make_state(N_CELLS + 4), lambda D, eps: kind(integer_modulus(D, eps)))
    for g, e in zip(got, expected):
        assert_same_bits(g, e)


def two_cells():
    U = make_state(2)
    U[0, 2], U[1, 2] = 0.25, 0.75
    return U


def zero_on(D_zero):
    return lambda D, eps: 0 if D == D_zero else 4.0


@pytest.mark.parametrize(
    "name, D_zero, fails",
    [
        ("computefluxpente", 0.25, True),
        ("computefluxpente", 0.75, True),
        ("computefluxpente", None, True),
        ("computeflux", 0.25, True),
        ("computeflux", 0.75, True),
        ("computeLRFluxes", 0.25, True),
        ("computeLRFluxes", None, True),
        # a right cell without wave speed is accepted when the left one has one
        ("computeLRFluxes", 0.75, False),
    ],
)
def test_zero_modulus(route, name, D_zero, fails):
    law = (lambda D, eps: 0) if D_zero is None else zero_on(D_zero)
    if not fails:
        fm, fp = run(name, two_cells(), law)
        assert np.isfinite(fm).all() and np.isfinite(fp).all()
        assert_same_bits(fm[1], fp[0])
        return
    with pytest.raises(ZeroDivisionError, match="^float division$") as info:
        run(name, two_cells(), law)
    last = "computeLRFluxes" if name == "computeLRFluxes" else "computeStarStates"
    assert entry_names(info.value)[-1] == f"riemann_solver.{last}"


@pytest.mark.parametrize("name", FLUX_FUNCTIONS)
def test_negative_modulus_gives_nan_speeds_without_exception(route, name):
    U = make_state(N_CELLS + 4)
    with np.errstate(invalid="ignore"):
        first, second = run(name, U, lambda D, eps: -1.0)
    nan_columns = [0, 1] if name == "computeLRFluxes" else [0, 1, 4, 5]
    finite_columns = [c for c in range(6) if c not in nan_columns]
    for f, rows in ((first, slice(1, None)), (second, slice(None, -1))):
        assert np.isnan(f[rows][:, nan_columns]).all()
        assert np.isfinite(f[rows][:, finite_columns]).all()
    assert not first[0].any() and not second[-1].any()


@pytest.mark.parametrize("name", ["computefluxpente", "computeLRFluxes"])
def test_square_root_follows_numpy_error_state(route, name):
    with np.errstate(invalid="raise"), pytest.raises(FloatingPointError) as info:
        run(name, make_state(3), lambda D, eps: -1.0)
    assert entry_names(info.value) == ENTRY[name] + ["riemann_solver.compute_sigma"]


def product_error(value):
    with pytest.raises(Exception) as info:
        value * 0.5
    return info


def conversion_error(value):
    with pytest.raises(Exception) as info:
        float(np.sqrt(value / RHO))
    return info


@pytest.mark.parametrize("name", FLUX_FUNCTIONS)
@pytest.mark.parametrize(
    "value, python_error, in_sigma",
    [
        (None, product_error, True),
        ("4.0", product_error, True),
        ([4.0], product_error, True),
        (np.array([4.0, 9.0]), conversion_error, False),
    ],
    ids=["None", "str", "list", "array"],
)
def test_unusable_modulus_raises_the_interpreters_error(route, name, value, python_error, in_sigma):
    expected = python_error(value)
    with pytest.raises(expected.type) as info:
        run(name, make_state(N_CELLS + 4), lambda D, eps: value)
    assert str(info.value) == str(expected.value)
    assert entry_names(info.value) == ENTRY[name] + ["riemann_solver.compute_sigma"] * in_sigma


@pytest.mark.parametrize("name", FLUX_FUNCTIONS)
@pytest.mark.parametrize("on_call", [1, 4])
def test_exception_of_the_law_reaches_the_caller(route, name, on_call):
    raised = KeyError("no modulus")
    law = Recorder()

    def failing_law(D, eps):
        law(D, eps)
        if len(law.calls) == on_call:
            raise raised
        return 4.0

    with pytest.raises(KeyError) as info:
        run(name, make_state(N_CELLS + 4), failing_law)
    assert info.value is raised
    assert len(law.calls) == on_call
    assert entry_names(info.value) == ENTRY[name] + ["riemann_solver.compute_sigma", "failing_law"]


@pytest.mark.parametrize("name", FLUX_FUNCTIONS)
@pytest.mark.parametrize("kind", [float, int])
def test_zero_density_with_python_modulus_fails_in_the_division(route, name, kind):
    with pytest.raises(ZeroDivisionError) as expected:
        kind(4) / 0.0
    with pytest.raises(ZeroDivisionError) as info:
        run(name, make_state(N_CELLS + 4), lambda D, eps: kind(4), rho=0.0)
    assert str(info.value) == str(expected.value)
    assert entry_names(info.value) == ENTRY[name] + ["riemann_solver.compute_sigma"]


@pytest.mark.parametrize("name", FLUX_FUNCTIONS)
def test_zero_density_with_numpy_modulus_fails_at_the_interface_state(route, name):
    law = Recorder(lambda D, eps: np.float64(4.0))
    with np.errstate(divide="ignore"), pytest.raises(ZeroDivisionError, match="^float division$") as info:
        run(name, make_state(N_CELLS + 4), law, rho=0.0)
    assert len(law.calls) == 2
    assert entry_names(info.value) == ENTRY[name]
