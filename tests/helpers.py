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
