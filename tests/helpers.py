"""Helpers shared by the tests."""

import numpy as np

def bits(a):
    """Exact bit pattern of a float64 array (distinguishes -0.0 and NaN payloads)."""
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def assert_same_bits(actual, expected):
    actual = np.asarray(actual)
    expected = np.asarray(expected)
    assert actual.shape == expected.shape
    np.testing.assert_array_equal(bits(actual), bits(expected))
