"""Failures of the flux kernels and drivers: which check fires first, with
which exception, and that the caller's arrays are left alone."""

from functools import partial

import numpy as np
import pytest

import riemann_solver as rs
from helpers import assert_same_bits, axis, bits, entry_names, numpy_namespace, uniform_state

RHO, BETA, LC, DX, DT = 2.0, 0.5, 0.3, 0.1, 0.01

make_state = partial(uniform_state, seed=3)


class Law:
    """A positive modulus that counts its calls."""

    def __init__(self):
        self.calls = 0

    def __call__(self, D, eps):
        self.calls += 1
        return 4.0 * (1.0 - 0.5 * D)


def raising_law(D, eps):
    raise LookupError("law reached")



NEGATIVE_LENGTH = "negative dimensions are not allowed"  # NumPy's own words
NO_AXES = r"^Buffer has wrong number of dimensions \(expected 2, got 0\)$"
FLOAT_DIVISION = "^float division$"


def shaped(shape):
    return None if shape is None else make_state(*shape)


# ---------------------------------------------------------------------------
# computefluxpente, and computeflux (which hands it zero slopes)
# ---------------------------------------------------------------------------
# (id, U shape, slope shape, beta, lc, exception, message, law calls, last entry)
KERNEL = "riemann_solver.computefluxpente"
STARS = "riemann_solver.computeStarStates"
PENTE_CASES = [
    ("five-columns", (3, 5), (3, 6), BETA, LC, IndexError, axis(1), 0, KERNEL),
    ("one-column", (3, 1), (3, 6), BETA, LC, IndexError, axis(1), 0, KERNEL),
    ("beta-0-before-column-5", (2, 5), (2, 6), 0.0, LC, ZeroDivisionError, FLOAT_DIVISION, 0, KERNEL),
    ("column-4-before-beta-0", (2, 4), (2, 6), 0.0, LC, IndexError, axis(1), 0, KERNEL),
    ("beta-0", (4, 6), (4, 6), 0.0, LC, ZeroDivisionError, FLOAT_DIVISION, 0, KERNEL),
    ("lc-0", (4, 6), (4, 6), BETA, 0.0, ZeroDivisionError, FLOAT_DIVISION, 2, STARS),
    ("no-columns", (3, 0), (3, 0), BETA, LC, ValueError, NEGATIVE_LENGTH, 0, KERNEL),
    ("no-columns-one-row", (1, 0), (1, 0), BETA, LC, ValueError, NEGATIVE_LENGTH, 0, KERNEL),
    ("no-columns-no-row", (0, 0), (0, 0), BETA, LC, ValueError, NEGATIVE_LENGTH, 0, KERNEL),
    ("U-None", None, (3, 6), BETA, LC, ValueError, NO_AXES, 0, KERNEL),
    # slopes too small
    ("slope-rows-at-interface-2", (4, 6), (3, 6), BETA, LC, IndexError, axis(0), 4, KERNEL),
    ("slope-one-row", (3, 6), (1, 6), BETA, LC, IndexError, axis(0), 0, KERNEL),
    ("slope-no-row", (3, 6), (0, 6), BETA, LC, IndexError, axis(0), 0, KERNEL),
    ("slope-five-columns", (3, 6), (3, 5), BETA, LC, IndexError, axis(1), 0, KERNEL),
    ("slope-two-columns", (3, 6), (3, 2), BETA, LC, IndexError, axis(1), 0, KERNEL),
    ("beta-0-before-slope-column-5", (3, 6), (3, 5), 0.0, LC, ZeroDivisionError, FLOAT_DIVISION, 0, KERNEL),
    # U[0, 1] is tested before the slope S[0, 1] of the same statement
    ("U-before-slope", (2, 1), (0, 6), BETA, LC, IndexError, axis(1), 0, KERNEL),
    # an unset view has no extent on either axis: both indices fail
    ("slope-None", (3, 6), None, BETA, LC, IndexError, axis(1), 0, KERNEL),
]


@pytest.mark.parametrize(
    "U_shape, S_shape, beta, lc, error, message, calls, last",
    [case[1:] for case in PENTE_CASES],
    ids=[case[0] for case in PENTE_CASES],
)
def test_computefluxpente_failures(route, U_shape, S_shape, beta, lc, error, message, calls, last):
    law = Law()
    with pytest.raises(error, match=message) as info:
        rs.computefluxpente(shaped(U_shape), RHO, beta, lc, law, shaped(S_shape), DX)
    assert law.calls == calls
    assert entry_names(info.value)[-1] == last


FLUX_CASES = [case for case in PENTE_CASES if case[2] is not None and case[2] == case[1]]


@pytest.mark.parametrize(
    "U_shape, beta, lc, error, message, calls, last",
    [(c[1], *c[3:]) for c in FLUX_CASES],
    ids=[c[0] for c in FLUX_CASES],
)
def test_computeflux_passes_on_kernel_failures(route, U_shape, beta, lc, error, message, calls, last):
    law = Law()
    with pytest.raises(error, match=message) as info:
        rs.computeflux(make_state(*U_shape), RHO, beta, lc, law, DT, DX, 1, 0.0)
    assert law.calls == calls
    assert entry_names(info.value) == ["riemann_solver.computeflux", KERNEL] + [STARS] * (last == STARS)


def test_computeflux_with_U_None_fails_before_the_kernel(route):
    called = []
    rs.computefluxpente = lambda *args: called.append(args)
    with pytest.raises(ValueError, match=NO_AXES) as info:
        rs.computeflux(None, RHO, BETA, LC, Law(), DT, DX, 1, 0.0)
    assert called == []
    assert entry_names(info.value) == ["riemann_solver.computeflux"]


# Without an interface nothing is read or divided: beta, lc and rho of 0, a
# law that raises and slopes of any size change nothing.
FEW_ROWS = [(0, 6), (1, 6), (1, 3), (0, 1), (1, 1)]


@pytest.mark.parametrize("shape", FEW_ROWS)
@pytest.mark.parametrize("S_shape", [(0, 0), (5, 8), None])
def test_computefluxpente_without_interface_returns_zero_arrays(route, shape, S_shape):
    U = make_state(*shape)
    S = shaped(S_shape)
    first, second = rs.computefluxpente(U, 0.0, 0.0, 0.0, raising_law, S, 0.0)
    for f in (first, second):
        assert f.dtype == np.float64 and f.shape == shape
        assert_same_bits(f, np.zeros(shape))


@pytest.mark.parametrize(
    "function, shape",
    [("computeflux", shape) for shape in FEW_ROWS]
    + [("computeLRFluxes", shape) for shape in FEW_ROWS + [(1, 0), (0, 0)]],
)
def test_drivers_without_interface_return_zero_arrays(route, function, shape):
    U = make_state(*shape)
    if function == "computeflux":
        result = rs.computeflux(U, 0.0, 0.0, 0.0, raising_law, 0.0, 0.0, 0, 0.0)
    else:
        result = rs.computeLRFluxes(U, 0.0, 0.0, 0.0, raising_law)
    for f in result:
        assert f.dtype == np.float64 and f.shape == shape
        assert_same_bits(f, np.zeros(shape))


# ---------------------------------------------------------------------------
# computeLRFluxes: the reads of an interface, then the law, then the guards
# ---------------------------------------------------------------------------
LR = "riemann_solver.computeLRFluxes"
LR_CASES = [
    ("two-columns", (3, 2), BETA, LC, RHO, Law, IndexError, axis(1), 0),
    ("four-columns", (3, 4), BETA, LC, RHO, Law, IndexError, axis(1), 0),
    ("five-columns", (3, 5), BETA, LC, RHO, Law, IndexError, axis(1), 0),
    ("no-columns", (3, 0), BETA, LC, RHO, Law, IndexError, axis(1), 0),
    ("U-None", None, BETA, LC, RHO, Law, ValueError, NO_AXES, 0),
    ("column-2-before-beta-0", (2, 2), 0.0, LC, RHO, Law, IndexError, axis(1), 0),
    ("beta-0-before-column-5", (2, 5), 0.0, LC, RHO, Law, ZeroDivisionError, FLOAT_DIVISION, 0),
    ("beta-0-before-law", (3, 6), 0.0, LC, RHO, lambda: raising_law, ZeroDivisionError, FLOAT_DIVISION, 0),
    ("column-5-before-law", (3, 5), BETA, LC, RHO, lambda: raising_law, IndexError, axis(1), 0),
    ("law-before-lc-guard", (3, 6), BETA, 0.0, RHO, lambda: raising_law, LookupError, "law reached", 0),
    ("law-before-rho-guard", (3, 6), BETA, LC, 0.0, lambda: raising_law, LookupError, "law reached", 0),
    ("lc-0", (3, 6), BETA, 0.0, RHO, Law, ZeroDivisionError, FLOAT_DIVISION, 2),
    ("negative-lc-0", (3, 6), BETA, -0.0, RHO, Law, ZeroDivisionError, FLOAT_DIVISION, 2),
]


@pytest.mark.parametrize(
    "U_shape, beta, lc, rho, make_law, error, message, calls",
    [case[1:] for case in LR_CASES],
    ids=[case[0] for case in LR_CASES],
)
def test_computeLRFluxes_failures(route, U_shape, beta, lc, rho, make_law, error, message, calls):
    law = make_law()
    with pytest.raises(error, match=message) as info:
        rs.computeLRFluxes(shaped(U_shape), rho, beta, lc, law)
    assert getattr(law, "calls", 0) == calls
    assert entry_names(info.value)[0] == LR
    if error is not LookupError:
        assert entry_names(info.value) == [LR]


def test_computeLRFluxes_opposite_speeds_fail(route):
    # A square root that answers the right cell's quotient with the negated
    # left speed makes cL + cR zero, which only the last guard catches.
    sqrt = np.sqrt
    U = make_state(2)
    U[0, 2], U[1, 2] = 0.25, 0.75
    law = lambda D, eps: 4.0 if D == 0.25 else 9.0  # noqa: E731
    saved = rs.np
    rs.np = numpy_namespace(sqrt=lambda x: -sqrt(4.0) if x == 9.0 else sqrt(x))
    try:
        with pytest.raises(ZeroDivisionError, match=FLOAT_DIVISION):
            rs.computeLRFluxes(U, 1.0, BETA, LC, law)
        rs.np = numpy_namespace(sqrt=lambda x: -sqrt(9.0) if x == 9.0 else sqrt(x))
        fm, fp = rs.computeLRFluxes(U, 1.0, BETA, LC, law)
    finally:
        rs.np = saved
    assert np.isfinite(fm).all()


# ---------------------------------------------------------------------------
# computefluxO2
# ---------------------------------------------------------------------------
SLOPES = "riemann_solver.computeslope"


def o2(U, law, *, beta=BETA, dx=DX, n_cells=None, limiter=0):
    n_cells = len(U) - 4 if n_cells is None else n_cells
    return rs.computefluxO2(U, RHO, beta, LC, law, DT, dx, n_cells, 0.2, limiter, None)


@pytest.mark.parametrize(
    "case, shape, kwargs, error, message, calls, entries",
    [
        ("dx-0", (7, 6), {"dx": 0.0}, ZeroDivisionError, FLOAT_DIVISION, 12, []),
        ("beta-0", (7, 6), {"beta": 0.0}, ZeroDivisionError, FLOAT_DIVISION, 0, [KERNEL]),
        ("minmod-four-columns", (6, 4), {}, IndexError, axis(1), 0, [KERNEL]),
        ("superbee-four-columns", (6, 4), {"limiter": 2}, IndexError, axis(1), 0, [SLOPES]),
        ("superbee-three-columns", (6, 3), {"limiter": 2}, IndexError, axis(1), 0, [SLOPES]),
    ],
)
def test_computefluxO2_failures_after_the_ghost_rows(
    route, case, shape, kwargs, error, message, calls, entries
):
    U = make_state(*shape)
    n_cells = shape[0] - 4
    law = Law()
    with pytest.raises(error, match=message) as info:
        o2(U, law, **kwargs)
    assert law.calls == calls
    # the boundary condition ran before the failure
    assert_same_bits(U[[0, 1, n_cells + 2, n_cells + 3], 0], U[[3, 2, n_cells + 1, n_cells], 0])
    assert entry_names(info.value) == ["riemann_solver.computefluxO2"] + entries


def test_computefluxO2_with_U_None_fails_first(route):
    with pytest.raises(ValueError, match=NO_AXES) as info:
        rs.computefluxO2(None, RHO, BETA, LC, raising_law, DT, 0.0, 10**6, 0.2, 2, None)
    assert entry_names(info.value) == ["riemann_solver.computefluxO2"]


# ---------------------------------------------------------------------------
# The caller's arrays are only read, whatever happens
# ---------------------------------------------------------------------------
def fail_on_third_call():
    law = Law()

    def failing(D, eps):
        if law.calls == 2:
            raise LookupError("third call")
        return law(D, eps)

    return failing


def caller_arrays():
    U = make_state(6)
    U[2, 3] = -0.0
    U[4, 3] = np.frombuffer(np.uint64(0x7FF8_0000_DEAD_BEEF).tobytes(), np.float64)[0]
    S = uniform_state(*U.shape, seed=5, low=-0.2, high=0.2)
    S[1, 1] = -0.0
    return U, S


CALLS = {
    "computefluxpente": lambda U, S, law, beta: rs.computefluxpente(U, RHO, beta, LC, law, S, DX),
    "computeflux": lambda U, S, law, beta: rs.computeflux(U, RHO, beta, LC, law, DT, DX, 2, 0.2),
    "computeLRFluxes": lambda U, S, law, beta: rs.computeLRFluxes(U, RHO, beta, LC, law),
}


@pytest.mark.parametrize("function", CALLS)
@pytest.mark.parametrize(
    "make_law, beta, error",
    [(Law, BETA, None), (fail_on_third_call, BETA, LookupError), (Law, 0.0, ZeroDivisionError)],
    ids=["success", "law-fails", "beta-0"],
)
def test_caller_arrays_are_not_written(route, function, make_law, beta, error):
    U, S = caller_arrays()
    U_bits, S_bits = bits(U).copy(), bits(S).copy()
    if error is None:
        CALLS[function](U, S, make_law(), beta)
    else:
        with pytest.raises(error):
            CALLS[function](U, S, make_law(), beta)
    np.testing.assert_array_equal(bits(U), U_bits)
    np.testing.assert_array_equal(bits(S), S_bits)
