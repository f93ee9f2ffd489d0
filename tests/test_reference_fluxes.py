"""Bit-exact checks of computefluxpente, computeflux and computeLRFluxes
against the plain-Python model in reference.py, worked examples with known
star states, and the exact positions of NaN and infinity in the fluxes."""

import numpy as np
import pytest

import reference as ref
import riemann_solver as rs
from helpers import assert_flux_pair, assert_flux_pair_layout, assert_same_bits, model_state

LAWS = {
    "constant": lambda D, eps: 1.5,
    "int": lambda D, eps: 3,
    "quadratic": lambda D, eps: 2.0 * (1.0 - D) ** 2,
    "strain": lambda D, eps: 2.0 * (1.0 - D) ** 2 * (1.0 + 300.0 * abs(eps)),
    "numpy-scalar": lambda D, eps: np.float64(2.5) * (1.0 - D),
}
QUADRATIC = LAWS["quadratic"]

# (rho, beta, lc)
PARAMETERS = [(1.0, 1.0, 1.0), (2.7, 0.8, 0.35), (0.9, 3.1, 1.7)]
RHO, BETA, LC = PARAMETERS[1]


# Every kernel as (module call, reference call); the first array of each pair
# holds the left-edge fluxes, the second the right-edge fluxes.
def _pente(U, S, p, law, dx=0.25):
    return rs.computefluxpente(U, *p, law, S, dx)


def _flux(U, S, p, law, dx=0.25):
    return rs.computeflux(U, *p, law, 0.01, dx, 3, 0.5)


def _lr(U, S, p, law, dx=0.25):
    return rs.computeLRFluxes(U, *p, law)


KERNELS = {
    "computefluxpente": (_pente, lambda U, S, p, law: ref.compute_flux_pente(U, *p, law, S)),
    "computeflux": (_flux, lambda U, S, p, law: ref.compute_flux(U, *p, law)),
    "computeLRFluxes": (_lr, lambda U, S, p, law: ref.compute_lr_fluxes(U, *p, law)),
}
kernel_names = pytest.mark.parametrize("kernel", list(KERNELS))


def random_slopes(rng, U):
    """Slopes of the size of neighbouring differences, column by column."""
    scale = np.array([2e-4, 0.2, 0.05, 1.0, 0.2, 0.2] + [1.0] * (U.shape[1] - 6))
    return rng.uniform(-1.0, 1.0, U.shape) * scale


def lay_out(a, layout):
    """The values of `a` in the memory layout named by `layout`."""
    if layout == "C":
        return np.ascontiguousarray(a)
    if layout == "F":
        return np.asfortranarray(a)
    if layout == "strided":  # every 2nd row and every 2nd column of a larger array
        big = np.full((2 * a.shape[0] + 1, 2 * a.shape[1] + 1), np.nan)
        big[::2, ::2][: a.shape[0], : a.shape[1]] = a
        return big[: 2 * a.shape[0] : 2, : 2 * a.shape[1] : 2]
    if layout == "reversed":  # negative row stride
        return np.ascontiguousarray(a[::-1])[::-1]
    raise AssertionError(layout)


# ---------------------------------------------------------------------------
# Random states against the reference


@kernel_names
@pytest.mark.parametrize("m", [6, 7])
@pytest.mark.parametrize("n", [0, 1, 2, 3, 40])
def test_random_states(route, kernel, n, m):
    rng = np.random.default_rng(100 * n + m)
    U = ref.random_state(rng, n, m)
    S = random_slopes(rng, U)
    run, model = KERNELS[kernel]
    assert_flux_pair(run(U, S, (RHO, BETA, LC), QUADRATIC), model(U, S, (RHO, BETA, LC), QUADRATIC))


@kernel_names
@pytest.mark.parametrize("law", list(LAWS))
@pytest.mark.parametrize("params", PARAMETERS)
def test_material_laws_and_parameters(route, kernel, law, params):
    rng = np.random.default_rng(7)
    U = ref.random_state(rng, 9)
    S = random_slopes(rng, U)
    run, model = KERNELS[kernel]
    assert_flux_pair(run(U, S, params, LAWS[law]), model(U, S, params, LAWS[law]))


@kernel_names
@pytest.mark.parametrize("layout", ["F", "strided", "reversed"])
def test_memory_layouts(route, kernel, layout):
    rng = np.random.default_rng(11)
    U = ref.random_state(rng, 12, 7)
    S = random_slopes(rng, U)
    run, model = KERNELS[kernel]
    p = (RHO, BETA, LC)
    Uv, Sv = lay_out(U, layout), lay_out(S, layout)
    before = Uv.copy()
    got = run(Uv, Sv, p, QUADRATIC)
    assert_flux_pair(got, run(np.ascontiguousarray(Uv), np.ascontiguousarray(Sv), p, QUADRATIC))
    assert_flux_pair(got, model(U, S, p, QUADRATIC))
    assert_same_bits(Uv, before)


@pytest.mark.parametrize("slopes", ["random", "zero", "larger"])
def test_fluxpente_slopes(route, slopes):
    rng = np.random.default_rng(5)
    U = ref.random_state(rng, 15)
    if slopes == "random":
        S = random_slopes(rng, U)
    elif slopes == "zero":
        S = np.zeros(U.shape)
    else:  # extra rows and columns are never read
        S = rng.uniform(-1e-2, 1e-2, (U.shape[0] + 3, U.shape[1] + 2))
        S[:, 0] *= 1e-3
    got = rs.computefluxpente(U, RHO, BETA, LC, QUADRATIC, S, 0.1)
    assert_flux_pair(got, ref.compute_flux_pente(U, RHO, BETA, LC, QUADRATIC, S))
    assert_flux_pair(got, rs.computefluxpente(U, RHO, BETA, LC, QUADRATIC, S[:15, :6].copy(), 0.1))


@pytest.mark.parametrize("m", [6, 7])
def test_computeflux_is_fluxpente_with_zero_slopes(route, m):
    rng = np.random.default_rng(21)
    U = ref.random_state(rng, 10, m)
    Ucopy = U.copy()
    first = rs.computeflux(U, RHO, BETA, LC, QUADRATIC, 0.3, 0.05, 7, -2.0)
    assert_flux_pair(first, rs.computefluxpente(U, RHO, BETA, LC, QUADRATIC, np.zeros(U.shape), 0.05))
    assert_same_bits(U, Ucopy)


# ---------------------------------------------------------------------------
# Worked examples: law 1.0, rho 1, beta 1, lc 1 and zero slopes give the
# interface state (v, sig, 0, p, q) = (U1, U0, 0, U5, U4) with speeds -1 and 1;
# a left cell of zeros makes the left interface state 0.

UNIT = (1.0, 1.0, 1.0)


def unit_law(D, eps):
    return 1.0


@pytest.mark.parametrize(
    "right_cell, star, m",
    [
        # right interface state (0, 2, 0, 0, 0): star states (1, 1, 0, 0, 0)
        ({0: 2.0}, (1.0, 1.0, 0.0, 0.0, 0.0), 6),
        ({0: 2.0}, (1.0, 1.0, 0.0, 0.0, 0.0), 7),
        # right interface state (1, 0, 0, 0, 0): star states (0.5, 0.5, 0, 0, 0)
        ({1: 1.0}, (0.5, 0.5, 0.0, 0.0, 0.0), 6),
        # right interface state (0, 0, 0, 0, 2): star states (0, 0, 0, 1, 1)
        ({4: 2.0}, (0.0, 0.0, 0.0, 1.0, 1.0), 6),
        # a damage jump alone leaves both star states at their sides (here 0)
        ({2: 0.5}, (0.0, 0.0, 0.0, 0.0, 0.0), 6),
    ],
)
def test_star_state_examples(route, right_cell, star, m):
    U = np.zeros((2, m))
    for column, value in right_cell.items():
        U[1, column] = value
    left_edge, right_edge = rs.computefluxpente(U, *UNIT, unit_law, np.zeros(U.shape), 1.0)
    flux = np.zeros(m)
    flux[[0, 1, 4, 5]] = [-star[0], -star[1], -star[3], -star[4]]
    np.testing.assert_array_equal(left_edge[1], flux)
    np.testing.assert_array_equal(right_edge[0], flux)
    assert_same_bits(left_edge[0], np.zeros(m))
    assert_same_bits(right_edge[1], np.zeros(m))
    assert_flux_pair((left_edge, right_edge), ref.compute_flux_pente(U, *UNIT, unit_law, np.zeros(U.shape)))


def physical_flux(row, rho, beta, lc, A):
    """(-v, -sig, 0, 0, -lc*lc*p, -q) of one cell, each value formed like the kernel's."""
    flux = np.zeros(row.shape)
    flux[[0, 1, 4, 5]] = [-(row[1] / rho), -(A * row[0]), -(row[5] * (lc * lc)), -(row[4] / beta)]
    return flux


@pytest.mark.parametrize("params", PARAMETERS)
def test_damage_jump_alone(route, params):
    # With a constant law the damage changes neither stress nor speed: both
    # interface states are the same and so is the flux on either side.
    row = model_state(1, seed=3)[0]
    U = np.array([row, row])
    U[1, 2] = 0.85 - U[0, 2]
    left_edge, right_edge = rs.computefluxpente(U, *params, LAWS["constant"], np.zeros(U.shape), 1.0)
    flux = physical_flux(row, *params, 1.5)
    np.testing.assert_array_equal(left_edge[1], flux)
    np.testing.assert_array_equal(right_edge[0], flux)


@pytest.mark.parametrize("kernel", ["computefluxpente", "computeflux"])
@pytest.mark.parametrize("params", PARAMETERS)
def test_uniform_state_gives_physical_flux(route, kernel, params):
    row = model_state(1, 7, seed=4)[0]
    U = np.tile(row, (8, 1))
    left_edge, right_edge = KERNELS[kernel][0](U, np.zeros(U.shape), params, QUADRATIC)
    flux = physical_flux(row, *params, QUADRATIC(row[2], row[0]))
    for r in range(1, 8):
        np.testing.assert_array_equal(left_edge[r], flux)
        np.testing.assert_array_equal(right_edge[r - 1], flux)


@kernel_names
def test_zero_rows_and_columns_and_pair_order(route, kernel):
    rng = np.random.default_rng(8)
    U = ref.random_state(rng, 12, 7)
    left_edge, right_edge = KERNELS[kernel][0](U, random_slopes(rng, U), (RHO, BETA, LC), QUADRATIC)
    assert_flux_pair_layout(left_edge, right_edge)
    if kernel == "computeLRFluxes":
        assert_same_bits(left_edge[1:], right_edge[:-1])


@kernel_names
def test_dx_and_sign_of_lc_change_nothing(route, kernel):
    rng = np.random.default_rng(9)
    U = ref.random_state(rng, 10)
    S = random_slopes(rng, U)
    run = KERNELS[kernel][0]
    expected = run(U, S, (RHO, BETA, LC), QUADRATIC, 0.25)
    for dx in (1e6, 0.0, -3.0):
        assert_flux_pair(run(U, S, (RHO, BETA, LC), QUADRATIC, dx), expected)
    assert_flux_pair(run(U, S, (RHO, BETA, -LC), QUADRATIC, 0.25), expected)


@kernel_names
@pytest.mark.parametrize("column3", [0.0, 1e300, np.nan, -np.inf])
def test_column_3_is_never_read(route, kernel, column3):
    rng = np.random.default_rng(10)
    U = ref.random_state(rng, 10)
    S = random_slopes(rng, U)
    run = KERNELS[kernel][0]
    expected = run(U, S, (RHO, BETA, LC), QUADRATIC)
    U[:, 3] = column3
    S[:, 3] = column3
    assert_flux_pair(run(U, S, (RHO, BETA, LC), QUADRATIC), expected)


@pytest.mark.parametrize("params", PARAMETERS)
def test_hll_of_identical_cells_is_physical_flux(route, params):
    row = model_state(1, seed=12)[0]
    U = np.array([row, row])
    fm, fp = rs.computeLRFluxes(U, *params, QUADRATIC)
    flux = physical_flux(row, *params, QUADRATIC(row[2], row[0]))
    np.testing.assert_allclose(fm[1], flux, rtol=1e-14, atol=0.0)
    assert_same_bits(fp[0], fm[1])
    assert_flux_pair((fm, fp), ref.compute_lr_fluxes(U, *params, QUADRATIC))


# ---------------------------------------------------------------------------
# NaN and infinity

F, NAN, PINF, NINF = "f", "nan", "+inf", "-inf"


def pattern(row):
    return tuple(NAN if np.isnan(x) else PINF if x == np.inf else NINF if x == -np.inf else F for x in row)


def negative_modulus_law(D, eps):
    return -1.0 if D > 0.95 else 2.0 * (1.0 - D) ** 2


def cases_with_bad_values():
    """(name, state, law, beta) with one odd value in cell 4 of 8."""
    U = model_state(8, seed=13)
    negative = U.copy()
    negative[4, 2] = 0.97  # modulus -1: wave speed NaN
    infinite_p = U.copy()
    infinite_p[4, 5] = np.inf  # infinite jump in lc*lc*p: infinite strengths
    infinite_modulus = U.copy()
    infinite_modulus[4, 2] = 0.97
    return {
        "negative-modulus": (negative, negative_modulus_law, BETA),
        "infinite-p": (infinite_p, QUADRATIC, BETA),
        "infinite-modulus": (infinite_modulus, lambda D, eps: np.inf if D > 0.95 else 2.0, BETA),
        "negative-beta": (U, QUADRATIC, -BETA),
    }


BAD = cases_with_bad_values()

# Expected patterns of the interface fluxes at the two interfaces of cell 4, as
# (right edge of cell 3, left edge of cell 4, right edge of cell 4, left edge
# of cell 5); columns 2 and 3 are always finite zeros.
ALL_NAN = (NAN, NAN, F, F, NAN, NAN)
STAR_PATTERNS = {
    # a NaN speed makes the elastic strengths NaN, and zero times NaN reaches every entry
    "negative-modulus": (ALL_NAN,) * 4,
    "infinite-modulus": (ALL_NAN,) * 4,
    # infinite inner strengths: zero entries of the wave vectors turn them into NaN
    "infinite-p": (
        (NAN, NAN, F, F, NINF, NINF),
        (NAN, NAN, F, F, NAN, NINF),
        (NAN, NAN, F, F, NAN, PINF),
        (NAN, NAN, F, F, NINF, PINF),
    ),
}


@pytest.mark.parametrize("kernel", ["computefluxpente", "computeflux"])
@pytest.mark.parametrize("case", list(STAR_PATTERNS))
def test_nan_and_infinity_positions_star_states(route, kernel, case):
    U, law, beta = BAD[case]
    p = (RHO, beta, LC)
    S = np.zeros(U.shape)
    with np.errstate(invalid="ignore"):
        got = KERNELS[kernel][0](U, S, p, law)
        expected = ref.compute_flux_pente(U, *p, law, S)
    left_edge, right_edge = got
    assert [pattern(right_edge[3]), pattern(left_edge[4]), pattern(right_edge[4]), pattern(left_edge[5])] == list(
        STAR_PATTERNS[case]
    )
    others = np.ones(8, bool)
    others[[3, 4]] = False
    assert np.all(np.isfinite(right_edge[others])) and np.all(np.isfinite(left_edge[1:][others[:-1]]))
    assert_flux_pair(got, expected)


def test_negative_beta_spreads_nan_everywhere(route):
    U, law, beta = BAD["negative-beta"]
    with np.errstate(invalid="ignore"):
        got = rs.computefluxpente(U, RHO, beta, LC, law, np.zeros(U.shape), 1.0)
        expected = ref.compute_flux_pente(U, RHO, beta, LC, law, np.zeros(U.shape))
    assert {pattern(r) for r in got[0][1:]} == {ALL_NAN}
    assert {pattern(r) for r in got[1][:-1]} == {ALL_NAN}
    assert_flux_pair(got, expected)


HLL_PATTERNS = {
    # the HLL flux keeps the two wave systems apart
    "negative-modulus": ((NAN, NAN, F, F, F, F),) * 2,
    "infinite-modulus": ((NAN, NAN, F, F, F, F),) * 2,
    "infinite-p": ((F, F, F, F, NINF, NINF), (F, F, F, F, NINF, PINF)),
    "negative-beta": ((F, F, F, F, NAN, NAN),) * 2,
}


@pytest.mark.parametrize("case", list(HLL_PATTERNS))
def test_nan_and_infinity_positions_hll(route, case):
    U, law, beta = BAD[case]
    with np.errstate(invalid="ignore"):
        got = rs.computeLRFluxes(U, RHO, beta, LC, law)
        expected = ref.compute_lr_fluxes(U, RHO, beta, LC, law)
    fm, fp = got
    if case != "negative-beta":
        assert [pattern(fm[4]), pattern(fm[5])] == list(HLL_PATTERNS[case])
        assert_same_bits(fp[3:5], fm[4:6])
        assert np.all(np.isfinite(fm[[1, 2, 3, 6, 7]]))
    else:
        assert {pattern(r) for r in fm[1:]} == {HLL_PATTERNS[case][0]}
    assert_flux_pair(got, expected)


def test_hll_zero_right_speed(route):
    # A right cell without stiffness is accepted; the left one keeps cL + cR > 0.
    U = model_state(2, seed=14)
    U[1, 2] = 0.97
    law = lambda D, eps: 0.0 if D > 0.95 else 2.0  # noqa: E731
    got = rs.computeLRFluxes(U, RHO, BETA, LC, law)
    assert np.all(np.isfinite(got[0]))
    assert_flux_pair(got, ref.compute_lr_fluxes(U, RHO, BETA, LC, law))
