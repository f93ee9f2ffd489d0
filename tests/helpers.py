"""Helpers shared by the tests."""

import numpy as np


def bits(a):
    """Bit patterns of a float64 array, with every NaN mapped to one pattern.

    Signs of zero and the positions of NaNs are compared exactly; the sign and
    payload of a NaN are not, since IEEE 754 leaves them to the hardware when
    several NaNs meet in one operation.
    """
    a = np.array(a, dtype=np.float64, copy=True, order="C")
    a[np.isnan(a)] = np.nan
    return a.view(np.uint64)


def assert_same_bits(actual, expected):
    actual = np.asarray(actual)
    expected = np.asarray(expected)
    assert actual.shape == expected.shape
    np.testing.assert_array_equal(bits(actual), bits(expected))


def raw_bits(a):
    """Exact bit patterns, NaN signs and payloads included."""
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


# The module's functions, in the order they are bound, with their parameters.
PARAMETERS = {
    "imposedVelocity": ["U", "rho", "vd"],
    "transmissiveBoundary": ["U"],
    "freeBoundary": ["U"],
    "computeflux": ["U", "rho", "beta", "lc", "damagedTangentModulus", "dt", "dx", "nCells", "vd"],
    "computefluxO2": [
        "U", "rho", "beta", "lc", "damagedTangentModulus", "dt", "dx", "nCells", "vd",
        "limiter", "solver",
    ],
    "computefluxpente": ["U", "rho", "beta", "lc", "damagedTangentModulus", "Uslopelimit", "dx"],
    "computeLRFluxes": ["U", "rho", "beta", "lc", "damagedTangentModulus"],
}
FUNCTIONS = list(PARAMETERS)


def assert_same_result(a, b):
    """Two results of a module function (a flux pair or a view) hold the same bits."""
    if isinstance(a, tuple):
        assert isinstance(b, tuple) and len(a) == len(b) == 2
        for x, y in zip(a, b):
            assert_same_bits(x, y)
    else:
        assert_same_bits(np.asarray(a), np.asarray(b))


def entry_names(exc):
    """Traceback entry names of an exception, from the first of the module's on."""
    import traceback

    names = [frame.name for frame in traceback.extract_tb(exc.__traceback__)]
    first = next(k for k, n in enumerate(names) if n.startswith("riemann_solver."))
    return names[first:]


def axis(k):
    """Pattern of the bounds message naming axis k."""
    return rf"^Out of bounds on buffer access \(axis {k}\)$"


def assert_flux_pair_layout(left_edge, right_edge):
    """A flux pair of a state with seven columns: row 0 of the left-edge and
    the last row of the right-edge fluxes are zero, so are columns 2, 3 and 6;
    the two arrays hold each interface once, shifted by one row."""
    rows = left_edge.shape[0]
    assert_same_bits(left_edge[0], np.zeros(7))
    assert_same_bits(right_edge[-1], np.zeros(7))
    assert_same_bits(left_edge[:, [2, 3, 6]], np.zeros((rows, 3)))
    assert_same_bits(right_edge[:, [2, 3, 6]], np.zeros((rows, 3)))
    assert np.all(left_edge[1:, [0, 1, 4, 5]] != 0.0)
    np.testing.assert_allclose(left_edge[1:], right_edge[:-1], rtol=1e-12, atol=1e-15)
