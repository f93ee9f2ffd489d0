"""The ghost rows that computefluxO2 writes into the caller's state array:
their values, the rows left alone, and the writes made before a failure."""


import numpy as np
import pytest

import riemann_solver as rs
from helpers import assert_same_bits, axis, bits, entry_names, uniform_state

RHO, BETA, LC, DX, DT, VD = 2.0, 0.5, 0.3, 0.1, 0.01, 0.375
W = (RHO + RHO) * VD  # the left ghost momenta are W minus their mirror values


def make_state(rows, cols=6, seed=21):
    U = uniform_state(rows, cols, seed=seed)
    if rows > 3 and cols > 1:
        U[3, -1] = 0.0  # its mirror images in the last column become -0.0
    return U


def law(D, eps):
    return 4.0


def o2(U, n_cells, limiter=0):
    return rs.computefluxO2(U, RHO, BETA, LC, law, DT, DX, n_cells, VD, limiter, None)



def ghost_filled(U, n):
    """The state after the boundary condition, statement by statement."""
    U = U.copy()
    last = U.shape[1] - 1
    for c in range(last):
        U[0, c] = U[3, c]
        U[1, c] = U[2, c]
        U[n + 2, c] = U[n + 1, c]
        U[n + 3, c] = U[n, c]
    U[0, 1] = W - U[3, 1]
    U[1, 1] = W - U[2, 1]
    U[n + 2, 1] = -U[n + 1, 1]
    U[n + 3, 1] = -U[n, 1]
    for dst, src in ((0, 3), (1, 2), (n + 2, n + 1), (n + 3, n)):
        U[dst, last] = -U[src, last]
    return U


@pytest.mark.parametrize("extra_rows", [0, 2])
@pytest.mark.parametrize("cols", [6, 7])
def test_ghost_rows_of_three_cells(route, extra_rows, cols):
    U = make_state(7 + extra_rows, cols)
    before = U.copy()
    o2(U, 3)
    last = cols - 1
    mirrored = [c for c in range(last) if c != 1]
    ghosts, mirrors = [0, 1, 5, 6], [3, 2, 4, 3]
    assert_same_bits(U[np.ix_(ghosts, mirrored)], before[np.ix_(mirrors, mirrored)])
    assert_same_bits(U[ghosts, 1], [W - before[3, 1], W - before[2, 1], -before[4, 1], -before[3, 1]])
    assert_same_bits(U[ghosts, last], -before[mirrors, last])
    # interior cells and rows beyond the right ghost rows are left alone
    assert_same_bits(U[2:5], before[2:5])
    assert_same_bits(U[7:], before[7:])


@pytest.mark.parametrize(
    "rows, cols, n_cells",
    [
        (7, 6, 3),
        (10, 6, 3),
        (6, 8, 2),
        (8, 6, -4),  # the rows of four cells, counted from the end
        (8, 6, -3),  # the last right ghost row is row 0
        (9, 6, -6),
    ],
)
def test_ghost_rows_follow_the_statement_order(route, rows, cols, n_cells):
    U = make_state(rows, cols)
    expected = ghost_filled(U, n_cells)
    o2(U, n_cells)
    assert_same_bits(U, expected)


def test_negative_cell_count_counts_rows_from_the_end(route):
    U = make_state(8)
    by_count = o2(U.copy(), 4)
    from_end = o2(U.copy(), -4)
    for a, b in zip(from_end, by_count):
        assert_same_bits(a, b)


@pytest.mark.parametrize("limiter, failing", [(0, "computefluxpente"), (2, "computeslope")])
def test_two_columns_end_with_negated_momenta(route, limiter, failing):
    # With two columns the last column is the momentum: the sign-flipped
    # mirror comes last and overwrites the imposed velocity.
    U = make_state(7, 2)
    U[2, 1] = 0.0
    before = U.copy()
    with pytest.raises(IndexError, match=axis(1)) as info:
        o2(U, 3, limiter)
    assert_same_bits(U[[0, 1, 5, 6], 0], before[[3, 2, 4, 3], 0])
    assert_same_bits(U[[0, 1, 5, 6], 1], -before[[3, 2, 4, 3], 1])
    assert_same_bits(U[2:5], before[2:5])
    assert entry_names(info.value) == ["riemann_solver.computefluxO2", f"riemann_solver.{failing}"]


BOUNDARY_ENTRIES = [
    "riemann_solver.computefluxO2",
    "riemann_solver.boundarycondition",
    "riemann_solver.enforcedVelocityO2",
]


@pytest.mark.parametrize(
    "rows, n_cells, writes",
    [
        (6, 3, [(0, 3), (1, 2), (5, 4)]),  # U[6, 0] is the first missing row
        (5, 3, [(0, 3), (1, 2)]),  # U[5, 0] = U[4, 0]: the value is read, the write fails
        (4, 3, [(0, 3), (1, 2)]),  # U[4, 0] cannot be read
        (7, 10, [(0, 3), (1, 2)]),
        (7, -8, [(0, 3), (1, 2), (1, 0)]),  # rows -7 and -6 exist, row -8 does not
        (7, -9, [(0, 3), (1, 2)]),
        (7, 2**31 - 1, [(0, 3), (1, 2)]),
        (7, 2**31 - 2, [(0, 3), (1, 2)]),
        (7, -(2**31), [(0, 3), (1, 2)]),
    ],
)
def test_writes_before_a_missing_row_stay(route, rows, n_cells, writes):
    U = make_state(rows)
    expected = U.copy()
    for dst, src in writes:
        expected[dst, 0] = expected[src, 0]
    with pytest.raises(IndexError, match=axis(0)) as info:
        o2(U, n_cells)
    assert_same_bits(U, expected)
    assert entry_names(info.value) == BOUNDARY_ENTRIES


@pytest.mark.parametrize(
    "rows, cols, n_cells, axis_",
    [
        (3, 6, 3, 0),
        (3, 2, -1, 0),
        (1, 6, 0, 0),
        (0, 6, 0, 0),
        (7, 1, 3, 1),  # with one column the first access is in column 1
        (2, 1, 3, 1),
        (7, 0, 3, 1),
        (0, 0, 0, 1),
    ],
)
def test_too_small_states_fail_before_any_write(route, rows, cols, n_cells, axis_):
    U = make_state(rows, cols)
    before = bits(U).copy()
    with pytest.raises(IndexError, match=axis(axis_)) as info:
        o2(U, n_cells)
    np.testing.assert_array_equal(bits(U), before)
    assert entry_names(info.value) == BOUNDARY_ENTRIES


def test_predicted_state_gets_its_own_ghost_rows(route):
    # A stand-in kernel with uneven fluxes makes the predicted state differ
    # from U; its ghost rows are filled again from its own interior rows.
    states = []

    def kernel(U, rho, beta, lc, damagedTangentModulus, Uslopelimit, dx):
        states.append(np.array(U, copy=True))
        rng = np.random.default_rng(len(states))
        return rng.uniform(-1.0, 1.0, np.shape(U)), rng.uniform(-1.0, 1.0, np.shape(U))

    rs.computefluxpente = kernel
    U = make_state(7)
    o2(U, 3)
    first, predicted = states
    assert_same_bits(first, U)
    rng = np.random.default_rng(1)
    fR, fL = rng.uniform(-1.0, 1.0, U.shape), rng.uniform(-1.0, 1.0, U.shape)
    half_step = U - ((DT / DX) * (fL - fR)) * 0.5
    assert_same_bits(predicted, ghost_filled(half_step, 3))
