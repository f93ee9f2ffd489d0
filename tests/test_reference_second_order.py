"""Bit-exact checks of computefluxO2 against the plain-Python model in
reference.py: ghost rows written into the caller's state, limited slopes seen
by the interface kernel, the half-step predictor and the returned fluxes."""

import numpy as np
import pytest

import reference as ref
import riemann_solver as rs
from helpers import assert_flux_pair, assert_flux_pair_layout, assert_same_bits, bits, model_state
from test_reference_fluxes import LAWS, QUADRATIC, lay_out

RHO, BETA, LC = 2.7, 0.8, 0.35
DT, DX, VD = 0.004, 0.05, 0.3
LIMITERS = [0, 1, 2, 3, -1]


def o2(U, limiter, *, law=QUADRATIC, dt=DT, n_cells=None, solver=None):
    n_cells = U.shape[0] - 4 if n_cells is None else n_cells
    return rs.computefluxO2(U, RHO, BETA, LC, law, dt, DX, n_cells, VD, limiter, solver)


def o2_model(U, limiter, *, law=QUADRATIC, dt=DT):
    """Reference fluxes and the caller's state after the call."""
    after = np.array(U, copy=True)
    fluxes = ref.compute_flux_o2(after, RHO, BETA, LC, law, dt, DX, U.shape[0] - 4, VD, limiter)
    return fluxes, after


@pytest.fixture
def calls():
    """Rebind the interface kernel to a recorder that returns zero fluxes.

    Each call appends copies of the (state, slopes) it received."""
    seen = []

    def record(U, rho, beta, lc, law, S, dx):
        U, S = np.array(U, copy=True), np.array(S, copy=True)
        seen.append((U, S))
        return np.zeros(U.shape), np.zeros(U.shape)

    rs.computefluxpente = record
    return seen


# ---------------------------------------------------------------------------
# Fluxes and ghost rows against the reference


@pytest.mark.parametrize("limiter", LIMITERS)
@pytest.mark.parametrize("m", [6, 7])
@pytest.mark.parametrize("n_cells", [0, 1, 2, 3, 36])
def test_random_states(route, limiter, m, n_cells):
    U = model_state(n_cells + 4, m, seed=1000 + 10 * n_cells + m)
    original = U.copy()
    expected, after = o2_model(U, limiter)
    assert_flux_pair(o2(U, limiter), expected)
    assert_same_bits(U, after)
    interior = slice(2, n_cells + 2)
    assert_same_bits(U[interior], original[interior])


@pytest.mark.parametrize("m", [6, 7])
def test_ghost_rows_follow_the_boundary_rule(route, m):
    n = 3
    U = model_state(n + 4, m, seed=2)
    original = U.copy()
    o2(U, 0)
    last = m - 1
    mirror = {0: 3, 1: 2, n + 2: n + 1, n + 3: n}
    copied = [c for c in range(m) if c not in (1, last)]
    for ghost, inner in mirror.items():
        assert_same_bits(U[ghost, copied], original[inner, copied])
        assert bits(U[ghost, last]) == bits(-original[inner, last])
    w = (RHO + RHO) * VD
    assert_same_bits(U[[0, 1], 1], [w - original[3, 1], w - original[2, 1]])
    assert_same_bits(U[[n + 2, n + 3], 1], [-original[n + 1, 1], -original[n, 1]])
    assert_same_bits(U[2 : n + 2], original[2 : n + 2])


def test_rows_beyond_the_layout_are_kept(route):
    U = model_state(11, seed=3)
    original = U.copy()
    o2(U, 1, n_cells=4)
    assert_same_bits(U[8:], original[8:])
    assert_same_bits(U[2:6], original[2:6])


@pytest.mark.parametrize("limiter", [0, 1, 2])
@pytest.mark.parametrize("law", list(LAWS))
def test_material_laws(route, limiter, law):
    U = model_state(12, seed=4)
    expected, after = o2_model(U, limiter, law=LAWS[law])
    assert_flux_pair(o2(U, limiter, law=LAWS[law]), expected)
    assert_same_bits(U, after)


@pytest.mark.parametrize("limiter", [0, 2, 3])
@pytest.mark.parametrize("layout", ["F", "strided", "reversed"])
def test_memory_layouts(route, limiter, layout):
    U = model_state(14, 7, seed=5)
    view = lay_out(U, layout)
    base = view.base.copy() if view.base is not None else None
    contiguous = U.copy()
    got = o2(view, limiter)
    assert_flux_pair(got, o2(contiguous, limiter))
    assert_same_bits(view, contiguous)  # ghost rows written through the view
    if layout == "strided":  # elements outside the view are left alone
        outside = np.ones(view.base.shape, bool)
        outside[: 2 * 14 : 2, : 2 * 7 : 2] = False
        assert_same_bits(view.base[outside], base[outside])
    expected, after = o2_model(U, limiter)
    assert_flux_pair(got, expected)
    assert_same_bits(view, after)


@pytest.mark.parametrize("solver", ["HLL", "LR", "AS", "any text", "", None])
def test_solver_changes_nothing(route, solver):
    U = model_state(10, seed=6)
    expected, _ = o2_model(U, 1)
    assert_flux_pair(o2(U, 1, solver=solver), expected)


@pytest.mark.parametrize("limiter", LIMITERS)
def test_column_3_changes_no_flux(route, limiter):
    U = model_state(10, seed=7)
    expected = o2(U.copy(), limiter)
    U[:, 3] = np.linspace(-1e3, 1e3, 10) ** 3
    assert_flux_pair(o2(U, limiter), expected)


@pytest.mark.parametrize("limiter", LIMITERS)
def test_zero_time_step_repeats_the_first_evaluation(route, limiter):
    # With dt = 0 the predicted state is the boundary-filled state itself, so
    # the second evaluation receives the very state and slopes of the first.
    seen = []
    kernel = rs.computefluxpente

    def passing_through(U, rho, beta, lc, law, S, dx):
        seen.append((np.array(U, copy=True), np.array(S, copy=True)))
        seen.append(kernel(U, rho, beta, lc, law, S, dx))
        return seen[-1]

    rs.computefluxpente = passing_through
    U = model_state(13, seed=8)
    got = o2(U, limiter, dt=0.0)
    (U1, S1), first, (U2, S2), second = seen
    assert_same_bits(U1, U)
    assert_same_bits(S1, ref.compute_slope(U, limiter))
    assert_same_bits(U2, U1)
    assert_same_bits(S2, S1)
    assert_flux_pair(first, second)
    assert_flux_pair(got, second)
    expected, _ = o2_model(model_state(13, seed=8), limiter, dt=0.0)
    assert_flux_pair(got, expected)


@pytest.mark.parametrize("limiter", LIMITERS)
def test_pair_order_and_zero_rows(route, limiter):
    U = model_state(12, 7, seed=9)
    left_edge, right_edge = o2(U, limiter)
    assert_flux_pair_layout(left_edge, right_edge)


# ---------------------------------------------------------------------------
# Limited slopes, as the interface kernel receives them


@pytest.mark.parametrize(
    "limiter, a, b, slope",
    [
        (0, 1.0, 2.0, 1.0),
        (0, -1.0, -3.0, -1.0),
        (0, 2.0, 1.0, 1.0),
        (0, 1.0, -1.0, 0.0),
        (0, 0.0, 5.0, 0.0),
        (0, -2.0, 3.0, 0.0),
        (1, 1.0, 3.0, 1.5),
        (1, -2.0, -2.0, -2.0),
        (1, 1.0, 2.0, 4.0 / 3.0),
        (1, 1.0, -1.0, 0.0),
        (1, 0.0, -4.0, 0.0),
        (2, 1.0, 3.0, 2.0),
        (2, 1.0, 1.5, 1.5),
        (2, -1.0, -3.0, -2.0),
        (2, -1.0, 2.0, -0.0),
        (2, 1.0, -2.0, 0.0),
        (2, 0.0, 3.0, 0.0),
        (3, 1.0, 2.0, 0.0),
        (-1, -1.0, -3.0, 0.0),
    ],
)
def test_slope_table(route, calls, limiter, a, b, slope):
    # Interior cells 2, 3, 4 hold 0, a, a + b in every column: cell 3 has the
    # backward difference a and the forward difference b.
    U = np.zeros((7, 6))
    U[3] = a
    U[4] = a + b
    o2(U, limiter)
    assert len(calls) == 2
    columns = 5 if limiter == 2 else 6
    for state, S in calls:
        assert_same_bits(S[3, :columns], np.full(columns, slope))
        assert_same_bits(S[3, columns:], np.zeros(6 - columns))
        assert_same_bits(S, ref.compute_slope(state, limiter))
    assert_same_bits(calls[0][0], U)


@pytest.mark.parametrize("limiter", LIMITERS)
@pytest.mark.parametrize("m", [6, 7])
def test_slopes_of_random_states(route, calls, limiter, m):
    U = model_state(20, m, seed=10 + m)
    o2(U, limiter)
    for state, S in calls:
        assert_same_bits(S, ref.compute_slope(state, limiter))
        assert_same_bits(S[[0, -1]], np.zeros((2, m)))
        if limiter == 2:
            assert_same_bits(S[:, 5:], np.zeros((20, m - 5)))
        elif limiter in (0, 1):
            assert np.all(np.any(S[1:-1] != 0.0, axis=0))
        else:
            assert_same_bits(S, np.zeros((20, m)))


@pytest.mark.parametrize("limiter", [0, 1, 2])
@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_nan_difference_gives_zero_slope(route, calls, limiter, bad):
    # Two neighbouring cells holding the same infinity have a NaN difference.
    U = model_state(10, seed=12)
    U[5, 2] = bad
    U[6, 2] = bad
    with np.errstate(invalid="ignore"):
        o2(U, limiter)
        for state, S in calls:
            assert_same_bits(S, ref.compute_slope(state, limiter))
            d = np.diff(state[:, 2])
            with_nan = np.isnan(d[:-1]) | np.isnan(d[1:])  # cells 1 .. N-2
            assert with_nan.any()
            # zero, of the sign of the backward difference for superbee
            assert np.all(S[1:-1, 2][with_nan] == 0.0)

