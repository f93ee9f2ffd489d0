"""Array views: what array arguments are accepted, how they are read and
written, how the unset view behaves, and the view objects the boundary
functions return.
"""

import array
import ctypes
import gc
import math
import sys
import struct
from functools import partial

import numpy as np
import pytest

import riemann_solver
from helpers import (
    CELL_CALLS,
    assert_same_bits,
    assert_same_result,
    graded_state,
    numpy_namespace,
    raw_bits,
)
from helpers import stiffening_modulus as modulus


def assert_copied_exactly(actual, expected):
    """Same shape and bits, the sign and payload of NaNs included."""
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.shape == expected.shape
    np.testing.assert_array_equal(raw_bits(actual), raw_bits(expected))


def special_values(n):
    """n doubles including -0.0, an infinity, a subnormal and a NaN with payload."""
    payload_nan = struct.unpack("<d", struct.pack("<Q", 0x7FF8_0000_0000_1234))[0]
    pool = [0.25, -0.0, 3.5, math.inf, 5e-324, payload_nan, -1.75, 1e300, 0.1, -2.0]
    return np.array([pool[i % len(pool)] + (0 if i < len(pool) else i) for i in range(n)])


states = partial(graded_state, square_columns=True)


def view_of(values):
    """A view object holding `values` (a fresh array, by transmissiveBoundary)."""
    return riemann_solver.transmissiveBoundary(np.array(values, dtype=float))


# ---------------------------------------------------------------------------
# One axis: layouts
# ---------------------------------------------------------------------------
def one_axis_layouts():
    big = special_values(24)
    grid = np.arange(42, dtype=float).reshape(6, 7) * 0.5 - 3.0
    return {
        "contiguous": big[:7].copy(),
        "every second": big[::2],
        "every third from 1": big[1::3],
        "reversed": big[::-1],
        "reversed strided": big[-2::-3],
        "column of a row-major array": grid[:, 3],
        "row of a column-major array": np.asfortranarray(grid)[2],
        "empty": np.zeros(0),
        "empty strided": big[5:5:2],
        "single": big[3:4],
    }


ONE_AXIS = one_axis_layouts()


@pytest.mark.parametrize("layout", ONE_AXIS)
def test_one_axis_layout_is_read_exactly(route, layout):
    source = ONE_AXIS[layout]
    before = source.copy()
    result = riemann_solver.transmissiveBoundary(source)
    assert_copied_exactly(result, source)
    assert_copied_exactly(source, before)


@pytest.mark.parametrize("layout", [k for k, v in ONE_AXIS.items() if v.size >= 2])
@pytest.mark.parametrize("function", CELL_CALLS)
def test_one_axis_layout_gives_the_contiguous_result(route, layout, function):
    source = ONE_AXIS[layout]
    f = CELL_CALLS[function]
    assert_same_result(f(source), f(np.ascontiguousarray(source)))


def test_standard_library_double_array(route):
    a = array.array("d", [1.0, -0.0, 2.5])
    result = riemann_solver.freeBoundary(a)
    assert_same_bits(np.asarray(result), np.array([-1.0, -0.0, 2.5]))
    assert a.tolist() == [1.0, -0.0, 2.5]


@pytest.mark.parametrize(
    "exporter",
    [
        lambda: memoryview(bytearray(struct.pack("3d", 1.0, 2.0, 3.0))).cast("d"),
        lambda: (ctypes.c_double * 3)(1.0, 2.0, 3.0),  # format '<d'
        lambda: memoryview(bytearray(struct.pack("6d", 1.0, 9.0, 2.0, 9.0, 3.0, 9.0))).cast("d")[::2],
    ],
    ids=["memoryview", "ctypes", "strided memoryview"],
)
def test_other_exporters_of_doubles(route, exporter):
    result = riemann_solver.transmissiveBoundary(exporter())
    assert_same_bits(np.asarray(result), np.array([1.0, 2.0, 3.0]))


@pytest.mark.parametrize("fmt", ["d", "@d", "=d", "<d"])
def test_native_and_little_endian_prefixes_are_accepted(route, fmt):
    testbuffer = pytest.importorskip("_testbuffer")
    source = testbuffer.ndarray([1.0, 2.0, 3.0], shape=[3], format=fmt, flags=testbuffer.ND_WRITABLE)
    assert_same_bits(np.asarray(riemann_solver.transmissiveBoundary(source)), np.array([1.0, 2.0, 3.0]))


# ---------------------------------------------------------------------------
# Two axes: layouts
# ---------------------------------------------------------------------------
def two_axis_layouts():
    big = states(14, 20)
    return {
        "row-major": big[:6, :6].copy(),
        "column-major": np.asfortranarray(big[:6, :6]),
        "every 2nd row, every 3rd column": big[::2, ::3][:, :6],
        "reversed rows": big[:6, :6][::-1],
        "reversed columns": big[:6, :6][:, ::-1],
        "both reversed": big[1:7, 2:8][::-1, ::-1],
        "transposed": big[:6, :6].T.copy().T,
        "seven columns, strided": big[1::2, 1::2][:, :7],
        "one row": big[3:4, :6],
        "no rows": big[0:0, :6],
    }


TWO_AXES = two_axis_layouts()
FLUX_FUNCTIONS = {
    "computeLRFluxes": lambda U: riemann_solver.computeLRFluxes(U, 1.2, 2.0, 0.7, modulus),
    "computeflux": lambda U: riemann_solver.computeflux(U, 1.2, 2.0, 0.7, modulus, 0.1, 0.5, 2, 0.3),
    "computefluxpente": lambda U: riemann_solver.computefluxpente(
        U, 1.2, 2.0, 0.7, modulus, np.full(np.shape(U), 0.01), 0.5
    ),
}


@pytest.mark.parametrize("layout", TWO_AXES)
@pytest.mark.parametrize("function", FLUX_FUNCTIONS)
def test_two_axis_layout_gives_the_contiguous_result(route, layout, function):
    source = TWO_AXES[layout]
    before = source.copy()
    f = FLUX_FUNCTIONS[function]
    result = f(source)
    assert_same_result(result, f(np.ascontiguousarray(source)))
    for a in result:
        assert a.shape == source.shape
    assert_same_bits(source, before)


@pytest.mark.parametrize(
    "layout", ["every 2nd row, every 3rd column", "reversed rows", "reversed columns", "both reversed"]
)
def test_slope_layout_gives_the_contiguous_result(route, layout):
    U = TWO_AXES["row-major"]
    big = states(14, 20) * 0.01
    slopes = {
        "every 2nd row, every 3rd column": big[::2, ::3][:, :6],
        "reversed rows": big[:6, :6][::-1],
        "reversed columns": big[:6, :6][:, ::-1],
        "both reversed": big[1:7, 2:8][::-1, ::-1],
    }[layout]

    def f(S):
        return riemann_solver.computefluxpente(U, 1.2, 2.0, 0.7, modulus, S, 0.5)

    assert_same_result(f(slopes), f(np.ascontiguousarray(slopes)))


def test_ctypes_two_axis_array(route):
    source = ((ctypes.c_double * 6) * 6)()
    np.copyto(np.ctypeslib.as_array(source), TWO_AXES["row-major"])
    f = FLUX_FUNCTIONS["computeLRFluxes"]
    assert_same_result(f(source), f(TWO_AXES["row-major"]))


# (memory order of the larger array, the part of it given as the state)
WRITE_LAYOUTS = {
    "row-major": ("C", lambda a: a[:7, :6]),
    "column-major": ("F", lambda a: a[:7, :6]),
    "every 2nd row, every 3rd column": ("C", lambda a: a[::2, ::3][:7, :6]),
    "reversed rows": ("C", lambda a: a[:7, :6][::-1]),
    "both reversed": ("F", lambda a: a[2:9, 3:9][::-1, ::-1]),
}


@pytest.mark.parametrize("layout", WRITE_LAYOUTS)
def test_writes_go_to_the_callers_memory_through_any_strides(route, layout):
    # computefluxO2 fills the ghost rows of the caller's array in place
    order, take = WRITE_LAYOUTS[layout]
    big = np.array(states(16, 20), order=order)
    U = take(big)
    assert np.shares_memory(U, big)
    original = U.copy()
    mask = np.zeros(big.shape, dtype=bool)
    take(mask)[...] = True
    untouched = big[~mask].copy()
    contiguous = np.ascontiguousarray(U)

    def f(A):
        return riemann_solver.computefluxO2(A, 1.2, 2.0, 0.7, modulus, 0.1, 0.5, 3, 0.3, 1, None)

    assert_same_result(f(U), f(contiguous))
    assert_same_bits(U, contiguous)
    assert not np.array_equal(U, original)  # the ghost rows were written
    assert_same_bits(big[~mask], untouched)


# ---------------------------------------------------------------------------
# Refused exporters
# ---------------------------------------------------------------------------
class _PyBuffer(ctypes.Structure):
    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.c_void_p),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p),
        ("shape", ctypes.c_void_p),
        ("strides", ctypes.c_void_p),
        ("suboffsets", ctypes.c_void_p),
        ("internal", ctypes.c_void_p),
    ]


_PYBUF_RECORDS = 0x1D  # strides, writable, format


def writable_buffer_request_error(obj):
    """What a request for a writable, formatted, strided buffer raises."""
    view = _PyBuffer()
    try:
        ctypes.pythonapi.PyObject_GetBuffer(ctypes.py_object(obj), ctypes.byref(view), _PYBUF_RECORDS)
    except Exception as e:
        return type(e), str(e)
    ctypes.pythonapi.PyBuffer_Release(ctypes.byref(view))
    raise AssertionError(f"{type(obj).__name__} exports a writable buffer")


def read_only(a):
    a = np.array(a, dtype=float)
    a.flags.writeable = False
    return a


REFUSED_ONE_AXIS = {
    "read-only array": lambda: read_only([1.0, 2.0]),
    "broadcast array": lambda: np.broadcast_to(np.float64(1.0), (3,)),
    "bytes": lambda: struct.pack("2d", 1.0, 2.0),
    "read-only memoryview": lambda: memoryview(struct.pack("2d", 1.0, 2.0)).cast("d"),
    "list": lambda: [1.0, 2.0],
    "tuple": lambda: (1.0, 2.0),
    "float": lambda: 1.0,
    "str": lambda: "1.0",
    "NumPy scalar": lambda: np.float64(1.0),
}


@pytest.mark.parametrize("kind", REFUSED_ONE_AXIS)
def test_one_axis_refused_with_the_exporters_exception(route, kind):
    obj = REFUSED_ONE_AXIS[kind]()
    expected = writable_buffer_request_error(obj)
    with pytest.raises(Exception) as excinfo:
        riemann_solver.transmissiveBoundary(obj)
    assert (type(excinfo.value), str(excinfo.value)) == expected


def test_read_only_array_message_is_numpys(route):
    with pytest.raises(ValueError, match="^buffer source array is read-only$"):
        riemann_solver.freeBoundary(read_only([1.0, 2.0]))
    with pytest.raises(BufferError, match=r"^Object is not writable\.$"):
        riemann_solver.freeBoundary(b"\0" * 16)
    with pytest.raises(TypeError, match="^a bytes-like object is required, not 'list'$"):
        riemann_solver.freeBoundary([1.0, 2.0])


@pytest.mark.parametrize(
    "kind", ["read-only", "list of lists", "bytes"],
)
def test_two_axis_refused_with_the_exporters_exception(route, kind):
    obj = {
        "read-only": read_only(states(6, 6)),
        "list of lists": states(6, 6).tolist(),
        "bytes": states(6, 6).tobytes(),
    }[kind]
    expected = writable_buffer_request_error(obj)
    with pytest.raises(Exception) as excinfo:
        riemann_solver.computeLRFluxes(obj, 1.2, 2.0, 0.7, modulus)
    assert (type(excinfo.value), str(excinfo.value)) == expected
    with pytest.raises(Exception) as excinfo:
        riemann_solver.computefluxpente(states(6, 6), 1.2, 2.0, 0.7, modulus, obj, 0.5)
    assert (type(excinfo.value), str(excinfo.value)) == expected


# ---------------------------------------------------------------------------
# Number of axes and element type
# ---------------------------------------------------------------------------
def dims_message(expected, got):
    return f"Buffer has wrong number of dimensions (expected {expected}, got {got})"


@pytest.mark.parametrize("source", [np.zeros(()), np.zeros((2, 3)), np.zeros((2, 2, 2))], ids=["0-d", "2-d", "3-d"])
@pytest.mark.parametrize("function", CELL_CALLS)
def test_one_axis_parameter_with_wrong_number_of_axes(route, source, function):
    with pytest.raises(ValueError) as excinfo:
        CELL_CALLS[function](source)
    assert str(excinfo.value) == dims_message(1, source.ndim)


@pytest.mark.parametrize(
    "source", [np.zeros(()), np.zeros(6), np.zeros((2, 6, 1)), np.zeros((1, 1, 1, 1))], ids=["0-d", "1-d", "3-d", "4-d"]
)
def test_two_axis_parameters_with_wrong_number_of_axes(route, source):
    for f in FLUX_FUNCTIONS.values():
        with pytest.raises(ValueError) as excinfo:
            f(source)
        assert str(excinfo.value) == dims_message(2, source.ndim)
    with pytest.raises(ValueError) as excinfo:
        riemann_solver.computefluxpente(states(6, 6), 1.2, 2.0, 0.7, modulus, source, 0.5)
    assert str(excinfo.value) == dims_message(2, source.ndim)
    with pytest.raises(ValueError) as excinfo:
        riemann_solver.computefluxO2(source, 1.2, 2.0, 0.7, modulus, 0.1, 0.5, 2, 0.3, 1, None)
    assert str(excinfo.value) == dims_message(2, source.ndim)


def test_view_object_given_for_two_axes(route):
    v = view_of([1.0, 2.0, 3.0])
    with pytest.raises(ValueError) as excinfo:
        riemann_solver.computeLRFluxes(v, 1.2, 2.0, 0.7, modulus)
    assert str(excinfo.value) == dims_message(2, 1)


def test_number_of_axes_is_tested_before_the_element_type(route):
    with pytest.raises(ValueError) as excinfo:
        riemann_solver.computeLRFluxes(np.zeros(6, dtype=np.float32), 1.2, 2.0, 0.7, modulus)
    assert str(excinfo.value) == dims_message(2, 1)
    with pytest.raises(ValueError) as excinfo:
        riemann_solver.transmissiveBoundary(np.zeros((2, 2), dtype=">f8"))
    assert str(excinfo.value) == dims_message(1, 2)


BIG_ENDIAN = "Big-endian buffer not supported on little-endian compiler"
DTYPE_ERRORS = [
    (np.float32, "Buffer dtype mismatch, expected 'double' but got 'float'"),
    (np.int64, "Buffer dtype mismatch, expected 'double' but got 'long'"),
    (">f8", BIG_ENDIAN),
    (">f4", BIG_ENDIAN),
    (">i8", BIG_ENDIAN),
    (np.float16, "Does not understand character buffer dtype format string ('e')"),
    # A repeat count or a boolean is an element type, not an unknown character.
    (np.bool_, "Buffer dtype mismatch, expected 'double' but got 'bool'"),
    ("S8", "Buffer dtype mismatch, expected 'double' but got a string"),
    ("S3", "Buffer dtype mismatch, expected 'double' but got a string"),
]


@pytest.mark.parametrize("dtype,message", DTYPE_ERRORS, ids=[str(d) for d, _ in DTYPE_ERRORS])
def test_element_type_errors(route, dtype, message):
    with pytest.raises(ValueError) as excinfo:
        riemann_solver.transmissiveBoundary(np.zeros(3, dtype=dtype))
    assert str(excinfo.value) == message
    with pytest.raises(ValueError) as excinfo:
        riemann_solver.computeLRFluxes(np.zeros((3, 6), dtype=dtype), 1.2, 2.0, 0.7, modulus)
    assert str(excinfo.value) == message
    with pytest.raises(ValueError) as excinfo:
        riemann_solver.computefluxpente(states(3, 6), 1.2, 2.0, 0.7, modulus, np.zeros((3, 6), dtype=dtype), 0.5)
    assert str(excinfo.value) == message


@pytest.mark.parametrize("dtype", [np.int32, np.uint64, np.complex128, np.int8, np.uint8, np.longdouble])
def test_other_element_types_are_a_dtype_mismatch(route, dtype):
    with pytest.raises(ValueError) as excinfo:
        riemann_solver.transmissiveBoundary(np.zeros(3, dtype=dtype))
    assert str(excinfo.value).startswith("Buffer dtype mismatch, expected 'double' but got ")


def test_empty_arrays_of_another_type_are_still_refused(route):
    with pytest.raises(ValueError) as excinfo:
        riemann_solver.transmissiveBoundary(np.zeros(0, dtype=np.float32))
    assert str(excinfo.value) == "Buffer dtype mismatch, expected 'double' but got 'float'"


def test_big_endian_exporters(route):
    be = (ctypes.c_double.__ctype_be__ * 3)()
    with pytest.raises(ValueError) as excinfo:
        riemann_solver.transmissiveBoundary(be)
    assert str(excinfo.value) == BIG_ENDIAN


@pytest.mark.parametrize("fmt", [">d", "!d"])
def test_big_endian_prefixes(route, fmt):
    testbuffer = pytest.importorskip("_testbuffer")
    source = testbuffer.ndarray([1.0, 2.0], shape=[2], format=fmt, flags=testbuffer.ND_WRITABLE)
    with pytest.raises(ValueError) as excinfo:
        riemann_solver.transmissiveBoundary(source)
    assert str(excinfo.value) == BIG_ENDIAN


# ---------------------------------------------------------------------------
# Unset view (None)
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("function", ["computeLRFluxes", "computeflux", "computefluxpente"])
def test_unset_state_fails_at_the_first_array_made_from_its_shape(route, function):
    # np.zeros(np.shape(None)) has no axes
    with pytest.raises(ValueError) as excinfo:
        FLUX_FUNCTIONS[function](None)
    assert str(excinfo.value) == dims_message(2, 0)


def test_unset_state_of_the_second_order_driver(route):
    with pytest.raises(ValueError) as excinfo:
        riemann_solver.computefluxO2(None, 1.2, 2.0, 0.7, modulus, 0.1, 0.5, 2, 0.3, 1, None)
    assert str(excinfo.value) == dims_message(2, 0)


def test_unset_two_axis_view_names_axis_1(route):
    # an element access on an unset two-axis view has both indices out of
    # range, and then axis 1 is named
    with pytest.raises(IndexError) as excinfo:
        riemann_solver.computefluxpente(states(6, 6), 1.2, 2.0, 0.7, modulus, None, 0.5)
    assert str(excinfo.value) == "Out of bounds on buffer access (axis 1)"


def test_unset_two_axis_view_without_an_access_passes(route):
    # one row: no interface, so the slopes are never read
    fR, fL = riemann_solver.computefluxpente(states(1, 6), 1.2, 2.0, 0.7, modulus, None, 0.5)
    assert_same_bits(fR, np.zeros((1, 6)))
    assert_same_bits(fL, np.zeros((1, 6)))


@pytest.mark.parametrize(
    "shape,axis",
    [((0, 6), 0), ((1, 6), 0), ((0, 0), 1), ((6, 0), 1), ((6, 1), 1), ((1, 1), 1)],
)
def test_two_axis_index_rules_seen_through_the_slopes(route, shape, axis):
    # first reads: S[0, 1], then S[1, 1]; when both indices are out of range
    # axis 1 is named
    with pytest.raises(IndexError) as excinfo:
        riemann_solver.computefluxpente(states(6, 6), 1.2, 2.0, 0.7, modulus, np.zeros(shape), 0.5)
    assert str(excinfo.value) == f"Out of bounds on buffer access (axis {axis})"


@pytest.mark.parametrize("function", ["freeBoundary", "imposedVelocity"])
def test_unset_one_axis_view_names_axis_0(monkeypatch, function):
    # np.copy replaced so that the copy is a proper vector; the access to
    # the unset argument then fails
    monkeypatch.setattr(riemann_solver, "np", numpy_namespace(copy=lambda U: np.zeros(3)))
    with pytest.raises(IndexError) as excinfo:
        CELL_CALLS[function](None)
    assert str(excinfo.value) == "Out of bounds on buffer access (axis 0)"


def test_unset_one_axis_view_reaches_numpy_as_none(monkeypatch):
    seen = []

    def copy(U):
        seen.append(U)
        return np.zeros(3)

    monkeypatch.setattr(riemann_solver, "np", numpy_namespace(copy=copy))
    result = riemann_solver.transmissiveBoundary(None)
    assert seen == [None]
    assert_same_bits(np.asarray(result), np.zeros(3))


# ---------------------------------------------------------------------------
# View objects
# ---------------------------------------------------------------------------
def test_view_object_exports_its_memory(route):
    v = view_of([1.0, 2.0, 3.0])
    a = np.asarray(v)
    assert a.dtype == np.float64 and a.shape == (3,)
    b = np.asarray(v)
    a[0] = 9.0
    assert v[0] == 9.0 and b[0] == 9.0
    c = np.copy(v)
    c[1] = -5.0
    assert v[1] == 2.0
    assert np.shares_memory(a, b) and not np.shares_memory(a, c)
    m = memoryview(v)
    assert m.format == "d"
    assert m.shape == (3,) and m.strides == (8,) and m.ndim == 1 and m.itemsize == 8
    assert m.readonly is False
    m[2] = 7.5
    assert v[2] == 7.5
    assert m.tolist() == [9.0, 2.0, 7.5]


@pytest.mark.parametrize("step", [2, -1, -3])
def test_view_object_keeps_the_strides_of_its_memory(monkeypatch, step):
    values = np.array([1.0, 2.0, 3.0])

    def copy(U):
        backing = np.full(3 * abs(step), np.nan)
        strided = backing[::step][:3]
        strided[...] = np.asarray(U)
        return strided

    monkeypatch.setattr(riemann_solver, "np", numpy_namespace(copy=copy))
    v = riemann_solver.transmissiveBoundary(values)
    assert v.strides == (8 * step,)
    m = memoryview(v)
    assert m.strides == (8 * step,) and m.shape == (3,) and m.format == "d"
    assert m.tolist() == [1.0, 2.0, 3.0]
    a = np.asarray(v)
    assert a.strides == (8 * step,)
    assert a.tolist() == [1.0, 2.0, 3.0]
    assert [v[0], v[1], v[2], v[-1]] == [1.0, 2.0, 3.0, 3.0]
    v[1] = 20.0
    assert a[1] == 20.0


def test_view_object_length_and_indexing():
    v = view_of([1.5, -0.0, 2.5])
    assert len(v) == 3
    assert len(view_of([])) == 0
    for i, expected in [(0, 1.5), (1, -0.0), (2, 2.5), (-1, 2.5), (-2, -0.0), (-3, 1.5)]:
        item = v[i]
        assert type(item) is float
        assert raw_bits(np.float64(item)) == raw_bits(np.float64(expected))
    assert v[np.int64(1)] == -0.0 and v[np.intp(-1)] == 2.5


def test_view_object_items_keep_their_bits():
    values = special_values(10)
    v = riemann_solver.transmissiveBoundary(values)
    for i in range(10):
        assert_copied_exactly(np.float64(v[i]), values[i])


@pytest.mark.parametrize("index", [3, 4, -4, -100, 2**31, -(2**31)])
def test_view_object_index_out_of_range(index):
    v = view_of([1.0, 2.0, 3.0])
    with pytest.raises(IndexError) as excinfo:
        v[index]
    assert str(excinfo.value) == "Out of bounds on buffer access (axis 0)"
    with pytest.raises(IndexError) as excinfo:
        v[index] = 0.0
    assert str(excinfo.value) == "Out of bounds on buffer access (axis 0)"
    assert np.asarray(v).tolist() == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("index", [2**63, -(2**63) - 1, 2**100])
def test_view_object_huge_index_is_out_of_range(index):
    v = view_of([1.0, 2.0, 3.0])
    with pytest.raises(IndexError) as excinfo:
        v[index]
    assert str(excinfo.value) == "Out of bounds on buffer access (axis 0)"


def test_two_element_view_negative_indices():
    v = view_of([10.0, 20.0])
    assert v[-1] == 20.0 and v[-2] == 10.0
    with pytest.raises(IndexError) as excinfo:
        v[-3]
    assert str(excinfo.value) == "Out of bounds on buffer access (axis 0)"


def test_empty_view_has_no_element():
    v = view_of([])
    for i in (0, -1):
        with pytest.raises(IndexError) as excinfo:
            v[i]
        assert str(excinfo.value) == "Out of bounds on buffer access (axis 0)"


@pytest.mark.parametrize(
    "index,value,expected",
    [
        (1, 5.0, [1.0, 5.0, 3.0]),
        (-1, 2, [1.0, 2.0, 2.0]),
        (-3, True, [1.0, 2.0, 3.0]),
        (0, np.float32(0.1), [float(np.float32(0.1)), 2.0, 3.0]),
        (2, -0.0, [1.0, 2.0, -0.0]),
    ],
)
def test_view_object_assignment(index, value, expected):
    v = view_of([1.0, 2.0, 3.0])
    a = np.asarray(v)
    v[index] = value
    assert_same_bits(a, np.array(expected))


def test_view_object_assignment_converts_the_value_first():
    v = view_of([1.0, 2.0, 3.0])
    # the conversion fails before the index is tested
    with pytest.raises(TypeError) as excinfo:
        v[5] = "x"
    assert str(excinfo.value) == "must be real number, not str"
    raised = LookupError("from __float__")

    class Raising:
        def __float__(self):
            raise raised

    with pytest.raises(LookupError) as excinfo:
        v[-7] = Raising()
    assert excinfo.value is raised
    with pytest.raises(TypeError):
        v[0] = None
    assert np.asarray(v).tolist() == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("name,value", [("shape", (3,)), ("ndim", 1), ("strides", (8,)), ("itemsize", 8)])
def test_view_object_read_only_attributes(name, value):
    v = view_of([1.0, 2.0, 3.0])
    got = getattr(v, name)
    assert got == value and type(got) is type(value)
    with pytest.raises(AttributeError):
        setattr(v, name, value)
    with pytest.raises(AttributeError):
        delattr(v, name)
    assert getattr(v, name) == value


def test_view_object_as_argument_is_used_without_a_copy(monkeypatch):
    v = view_of([1.0, 2.0, 3.0])
    seen = []

    def copy(U):
        seen.append(U)
        return np.copy(U)

    monkeypatch.setattr(riemann_solver, "np", numpy_namespace(copy=copy))
    result = riemann_solver.transmissiveBoundary(v)
    assert len(seen) == 1
    # what reached np.copy covers the memory of the view object itself
    assert np.shares_memory(np.asarray(seen[0]), np.asarray(v))
    assert np.asarray(result).tolist() == [1.0, 2.0, 3.0]
    assert not np.shares_memory(np.asarray(result), np.asarray(v))


def test_view_object_memory_is_written_through_a_second_result(monkeypatch):
    # with a copy that hands back its argument, the result of the second
    # call covers the memory of the first
    v = view_of([1.0, 2.0, 3.0])
    monkeypatch.setattr(riemann_solver, "np", numpy_namespace(copy=lambda U: U))
    second = riemann_solver.transmissiveBoundary(v)
    second[1] = 9.0
    assert v[1] == 9.0
    riemann_solver.freeBoundary(v)
    assert np.asarray(v).tolist() == [-1.0, 9.0, 3.0]
    riemann_solver.imposedVelocity(v, 2.0, 1.0)
    assert np.asarray(v).tolist() == [-1.0, 4.0 - 9.0, 3.0]


def test_view_object_as_argument_of_each_boundary_function(route):
    values = np.array([0.1, 3.0, 0.5])
    v = riemann_solver.transmissiveBoundary(values)
    for f in CELL_CALLS.values():
        assert_same_result(f(v), f(values))
    assert np.asarray(v).tolist() == [0.1, 3.0, 0.5]


def test_view_object_keeps_its_memory_alive(monkeypatch):
    def copy(U):
        return np.array(np.asarray(U) * 1.0)  # the only reference is the view's

    monkeypatch.setattr(riemann_solver, "np", numpy_namespace(copy=copy))
    v = riemann_solver.transmissiveBoundary(np.array([4.0, 5.0, 6.0]))
    gc.collect()
    np.zeros(1000)  # reuse freed memory, if any
    assert [v[0], v[1], v[2]] == [4.0, 5.0, 6.0]
    a = np.asarray(v)
    del v
    gc.collect()
    assert a.tolist() == [4.0, 5.0, 6.0]


def test_view_object_shape_through_numpy(route):
    v = view_of([1.0, 2.0])
    assert np.shape(v) == (2,)
    assert_same_bits(np.copy(v), np.array([1.0, 2.0]))


# ---------------------------------------------------------------------------
# Buffers are held while a view exists and released afterwards.  A memoryview
# refuses release() while a buffer it exported is still held.
# ---------------------------------------------------------------------------
def doubles_memoryview(values):
    values = np.asarray(values, dtype=float)
    return memoryview(bytearray(values.tobytes())).cast("d", list(values.shape))


def assert_released(m):
    m.release()  # raises BufferError while an export is still held


ONE_AXIS_CALLS = {
    "transmissive": lambda m: riemann_solver.transmissiveBoundary(m),
    "free": lambda m: riemann_solver.freeBoundary(m),
    "imposed": lambda m: riemann_solver.imposedVelocity(m, 2.0, 1.0),
    "imposed, rho fails": lambda m: riemann_solver.imposedVelocity(m, "x", 1.0),
    "imposed, vd fails": lambda m: riemann_solver.imposedVelocity(m, 1.0, None),
}


@pytest.mark.parametrize("call", ONE_AXIS_CALLS)
def test_argument_buffer_is_released_after_the_call(route, call):
    m = doubles_memoryview([0.1, 3.0, 0.5])
    try:
        ONE_AXIS_CALLS[call](m)
    except TypeError:
        pass
    assert_released(m)


@pytest.mark.parametrize("values", [[], [1.0]], ids=["empty", "one"])
def test_argument_buffer_is_released_after_an_index_error(route, values):
    m = memoryview(bytearray(np.array(values, dtype=float).tobytes())).cast("d")
    with pytest.raises(IndexError):
        riemann_solver.imposedVelocity(m, 2.0, 1.0)
    assert_released(m)


@pytest.mark.parametrize("fmt,ndim", [("f", 1), ("q", 1), ("d", 2)])
def test_refused_buffer_is_released(route, fmt, ndim):
    m = memoryview(bytearray(struct.calcsize(fmt) * 4)).cast(fmt, [4] if ndim == 1 else [2, 2])
    with pytest.raises(ValueError):
        riemann_solver.transmissiveBoundary(m)
    assert_released(m)


TWO_AXIS_CALLS = {
    "computeLRFluxes": lambda U, S: riemann_solver.computeLRFluxes(U, 1.2, 2.0, 0.7, modulus),
    "computeflux": lambda U, S: riemann_solver.computeflux(U, 1.2, 2.0, 0.7, modulus, 0.1, 0.5, 2, 0.3),
    "computefluxO2": lambda U, S: riemann_solver.computefluxO2(
        U, 1.2, 2.0, 0.7, modulus, 0.1, 0.5, 2, 0.3, 1, None
    ),
    "computefluxpente": lambda U, S: riemann_solver.computefluxpente(U, 1.2, 2.0, 0.7, modulus, S, 0.5),
    "computefluxpente, dx fails": lambda U, S: riemann_solver.computefluxpente(
        U, 1.2, 2.0, 0.7, modulus, S, "x"
    ),
    "computeLRFluxes, beta zero": lambda U, S: riemann_solver.computeLRFluxes(U, 1.2, 0.0, 0.7, modulus),
}


@pytest.mark.parametrize("call", TWO_AXIS_CALLS)
def test_two_axis_argument_buffers_are_released(route, call):
    U = doubles_memoryview(states(6, 6))
    S = doubles_memoryview(np.full((6, 6), 0.01))
    try:
        TWO_AXIS_CALLS[call](U, S)
    except (TypeError, ZeroDivisionError):
        pass
    assert_released(U)
    assert_released(S)


def test_view_object_holds_the_buffer_until_it_is_freed(monkeypatch):
    monkeypatch.setattr(riemann_solver, "np", numpy_namespace(copy=lambda U: U))
    m = doubles_memoryview([1.0, 2.0, 3.0])
    v = riemann_solver.transmissiveBoundary(m)
    assert v[2] == 3.0
    with pytest.raises(BufferError):
        m.release()
    del v
    gc.collect()
    assert_released(m)


@pytest.mark.parametrize("step", [2, -1, -2])
def test_strided_view_object_as_argument(route, step):
    # a view object over strided memory, made with a copy that keeps the
    # strides, then handed back with NumPy as the route binds it
    values = special_values(5)

    def strided_copy(U):
        backing = np.zeros(5 * abs(step))
        s = backing[::step][:5]
        s[...] = np.asarray(U)
        return s

    bound = riemann_solver.np
    riemann_solver.np = numpy_namespace(copy=strided_copy)
    try:
        v = riemann_solver.transmissiveBoundary(values)
    finally:
        riemann_solver.np = bound
    assert v.strides == (8 * step,)
    for f in CELL_CALLS.values():
        assert_same_result(f(v), f(values))
    assert_copied_exactly(v, values)


# ---------------------------------------------------------------------------
# What view objects offer besides the listed behaviour: tolist(), iteration
# and a repr with the values.
# ---------------------------------------------------------------------------
def two_axis_view(U):
    """The view object the drivers hand to a Python kernel for `U`."""
    seen = []

    def kernel(U, rho, beta, lc, law, S, dx):
        seen.append(U)
        return np.zeros(np.shape(U)), np.zeros(np.shape(U))

    original = riemann_solver.computefluxpente
    riemann_solver.computefluxpente = kernel
    try:
        riemann_solver.computeflux(U, 1.0, 1.0, 0.1, modulus, 0.1, 0.1, 1, 0.0)
    finally:
        riemann_solver.computefluxpente = original
    return seen[0]


def test_one_axis_view_lists_iterates_and_shows_its_values():
    v = riemann_solver.transmissiveBoundary(np.array([1.0, -0.0, 2.5]))
    assert v.tolist() == [1.0, -0.0, 2.5]
    assert math.copysign(1.0, v.tolist()[1]) == -1.0
    assert list(v) == [1.0, -0.0, 2.5]
    assert all(type(x) is float for x in v)
    assert repr(v) == "view([1.0, -0.0, 2.5])"


def test_two_axis_view_lists_rows():
    U = np.arange(12.0).reshape(2, 6)[:, ::-1]
    v = two_axis_view(U)
    assert v.tolist() == U.tolist()
    assert list(v) == U.tolist()
    assert repr(v) == "view(" + repr(U.tolist()) + ")"


def test_iteration_sees_writes_made_meanwhile():
    v = riemann_solver.transmissiveBoundary(np.array([1.0, 2.0, 3.0]))
    references = sys.getrefcount(v)
    it = iter(v)
    assert sys.getrefcount(v) == references + 1
    assert next(it) == 1.0
    v[1] = 9.0
    assert list(it) == [9.0, 3.0]
    assert list(it) == []
    assert sys.getrefcount(v) == references  # an exhausted iterator lets go


def test_repr_of_long_views_is_shortened():
    v = riemann_solver.transmissiveBoundary(np.arange(2000.0))
    assert repr(v) == "view([0.0, 1.0, 2.0, ..., 1997.0, 1998.0, 1999.0])"
    empty = riemann_solver.transmissiveBoundary(np.zeros(0))
    assert repr(empty) == "view([])" and empty.tolist() == [] and list(empty) == []


@pytest.mark.parametrize("key", [slice(None), slice(0, 2)])
def test_slicing_stays_refused(key):
    v = riemann_solver.transmissiveBoundary(np.array([1.0, 2.0, 3.0]))
    with pytest.raises(TypeError, match="^view indices must be integers, not slice$"):
        v[key]
