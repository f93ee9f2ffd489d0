"""Names the functions look up in the module namespace while they run: `np`
at every NumPy use and `computefluxpente` at every kernel call of a driver."""

import builtins
import collections
import contextlib
import types
from functools import partial

import numpy as np
import pytest

import riemann_solver as rs
from helpers import LAW_KINDS, assert_same_bits, assert_same_result, call_with, entry_names, numpy_namespace, same_bits
from helpers import softening_modulus as modulus
from helpers import uniform_state

RHO, BETA, LC, DX, DT = 2.0, 0.5, 0.3, 0.1, 0.01
ROWS = 6  # two ghost rows on each side of two cells
N_CELLS = ROWS - 4
DELETED = object()

make_state = partial(uniform_state, rows=ROWS, cols=6, seed=11)


@contextlib.contextmanager
def bound(name, value):
    """Binds (or, with DELETED, removes) a module name for the block, then
    puts the old value back at its old place in the namespace."""
    namespace = vars(rs)
    order = list(namespace)
    saved = namespace[name]
    if value is DELETED:
        del namespace[name]
    else:
        namespace[name] = value
    try:
        yield
    finally:
        namespace[name] = saved
        for key in order[order.index(name) + 1 :]:
            if key in namespace:
                namespace[key] = namespace.pop(key)


class CountingNumpy:
    """Forwards every attribute to `target` and records the name asked for."""

    def __init__(self, target):
        self._target = target
        self.lookups = []

    def __getattr__(self, name):
        self.lookups.append(name)
        return getattr(self._target, name)

    @property
    def counts(self):
        return collections.Counter(self.lookups)


KERNELS = {
    "computefluxpente": lambda U, law, rho=RHO: rs.computefluxpente(
        U, rho, BETA, LC, law, np.zeros_like(U), DX
    ),
    "computeflux": lambda U, law, rho=RHO: rs.computeflux(U, rho, BETA, LC, law, DT, DX, N_CELLS, 0.2),
    "computefluxO2": lambda U, law, rho=RHO: rs.computefluxO2(
        U, rho, BETA, LC, law, DT, DX, N_CELLS, 0.2, 0, None
    ),
    "computeLRFluxes": lambda U, law, rho=RHO: rs.computeLRFluxes(U, rho, BETA, LC, law),
}
CELL_FUNCTIONS = {
    "transmissiveBoundary": lambda u: rs.transmissiveBoundary(u),
    "freeBoundary": lambda u: rs.freeBoundary(u),
    "imposedVelocity": lambda u: rs.imposedVelocity(u, RHO, 0.2),
}
FIRST_USE = {name: "zeros" for name in KERNELS} | {name: "copy" for name in CELL_FUNCTIONS}


def call(name, law=modulus):
    if name in KERNELS:
        return KERNELS[name](make_state(), law)
    return CELL_FUNCTIONS[name](make_state()[3])


# ---------------------------------------------------------------------------
# np rebound, deleted, or found among the builtins
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("name", FIRST_USE)
def test_np_rebound_to_None(route, name):
    with bound("np", None), pytest.raises(AttributeError) as info:
        call(name)
    assert str(info.value) == f"'NoneType' object has no attribute '{FIRST_USE[name]}'"
    assert entry_names(info.value) == [f"riemann_solver.{name}"]


@pytest.mark.parametrize("name", FIRST_USE)
def test_np_deleted(route, name):
    with bound("np", DELETED), pytest.raises(NameError, match="^name 'np' is not defined$") as info:
        call(name)
    assert entry_names(info.value) == [f"riemann_solver.{name}"]


@pytest.mark.parametrize("name", FIRST_USE)
def test_np_deleted_falls_back_to_builtins(route, monkeypatch, name):
    expected = call(name)
    proxy = CountingNumpy(rs.np)
    monkeypatch.setattr(builtins, "np", proxy, raising=False)
    with bound("np", DELETED):
        got = call(name)
    assert_same_result(got, expected)
    assert proxy.lookups and proxy.lookups[0] == FIRST_USE[name]


# Lookups of one call, by attribute name, for a state of ROWS rows.
INTERFACES = ROWS - 1
PENTE = {"zeros": 4 + 3 * INTERFACES, "shape": 5 + 5 * INTERFACES, "sqrt": 4 * INTERFACES, "asarray": 2}
LOOKUPS = {
    "computefluxpente": PENTE,
    "computeflux": PENTE | {"zeros": PENTE["zeros"] + 1, "shape": PENTE["shape"] + 1, "asarray": 4},
    "computeLRFluxes": {"zeros": 2, "shape": 3, "sqrt": 4 * INTERFACES, "asarray": 2},
    # the slope routine's use of np.shape is left out; each kernel call
    # returns np.asarray of its arrays, and so does the driver
    "computefluxO2": {
        "zeros": 1 + 2 * (2 + PENTE["zeros"]),
        "sqrt": 2 * PENTE["sqrt"],
        "asarray": 2 + 2 * 2,
        "copy": 0,
    },
    "transmissiveBoundary": {"copy": 1},
    "freeBoundary": {"copy": 1},
    "imposedVelocity": {"copy": 1},
}


@pytest.mark.parametrize("name", LOOKUPS)
def test_counting_proxy_sees_every_numpy_use(route, name):
    expected = call(name)
    proxy = CountingNumpy(rs.np)
    with bound("np", proxy):
        got = call(name)
    assert_same_result(got, expected)
    counts = proxy.counts
    if name != "computefluxO2":
        assert set(counts) == set(LOOKUPS[name])
    assert {attr: counts[attr] for attr in LOOKUPS[name]} == LOOKUPS[name]


# ---------------------------------------------------------------------------
# np rebound by the material law in the middle of a call
# ---------------------------------------------------------------------------
def rebinding_law(on_call, value):
    calls = []

    def law(D, eps):
        calls.append((D, eps))
        if len(calls) == on_call:
            if value is DELETED:
                del rs.np
            else:
                rs.np = value
        return modulus(D, eps)

    law.calls = calls
    return law


LAW_CALLS = {"computefluxpente": 2 * INTERFACES, "computeflux": 2 * INTERFACES,
             "computefluxO2": 4 * INTERFACES, "computeLRFluxes": 2 * INTERFACES}


@pytest.mark.parametrize("name", LAW_CALLS)
@pytest.mark.parametrize("which", ["first", "second", "last"])
@pytest.mark.parametrize("value", [None, DELETED], ids=["None", "deleted"])
def test_np_taken_away_by_the_law_fails_at_the_next_use(route, name, which, value):
    on_call = {"first": 1, "second": 2, "last": LAW_CALLS[name]}[which]
    law = rebinding_law(on_call, value)
    error = AttributeError if value is None else NameError
    with bound("np", rs.np), pytest.raises(error) as info:
        KERNELS[name](make_state(), law)
    if value is None:
        assert str(info.value) == "'NoneType' object has no attribute 'sqrt'"
    else:
        assert str(info.value) == "name 'np' is not defined"
    assert len(law.calls) == on_call
    assert entry_names(info.value)[-1] == "riemann_solver.compute_sigma"


@pytest.mark.parametrize("name", LAW_CALLS)
def test_np_lookup_comes_before_the_density_division(route, name):
    law = rebinding_law(1, None)
    with bound("np", rs.np), pytest.raises(AttributeError, match="attribute 'sqrt'"):
        KERNELS[name](make_state(), law, rho=0.0)


@pytest.mark.parametrize("name", ["computefluxpente", "computeLRFluxes"])
@pytest.mark.parametrize("on_call", [1, 2, 2 * INTERFACES])
def test_proxy_swapped_in_by_the_law_is_used_from_then_on(route, name, on_call):
    expected = KERNELS[name](make_state(), modulus)
    proxy = CountingNumpy(rs.np)
    law = rebinding_law(on_call, proxy)
    with bound("np", rs.np):
        got = KERNELS[name](make_state(), law)
    assert_same_result(got, expected)
    done, right_side = divmod(on_call - 1, 2)  # interfaces finished before the swap
    left = INTERFACES - done
    remaining = {"sqrt": 4 * left - right_side, "asarray": 2}
    if name == "computefluxpente":
        remaining |= {"zeros": 3 * left, "shape": 5 * left}
    assert proxy.counts == remaining


# ---------------------------------------------------------------------------
# computefluxpente rebound
# ---------------------------------------------------------------------------
DRIVERS = {  # rho, beta and lc given as ints
    "computeflux": lambda U, law=modulus, dx=DX: rs.computeflux(U, 2, 1, 3, law, DT, dx, N_CELLS, 0.2),
    "computefluxO2": lambda U, law=modulus, dx=DX: rs.computefluxO2(
        U, 2, 1, 3, law, DT, dx, N_CELLS, 0.2, 0, None
    ),
}


class Kernel:
    """Stands in for computefluxpente: records what it is given and returns
    `answer(call_number, U)`."""

    def __init__(self, answer=None):
        self.answer = answer or (lambda k, U: fresh_pair(k, np.shape(U)))
        self.calls = []
        self.returned = []

    def __call__(self, *args, **kwargs):
        U, S = np.asarray(args[0]), np.asarray(args[5])
        self.calls.append({"args": args, "kwargs": kwargs, "U": U.copy(), "S": S.copy(), "U_array": U})
        result = self.answer(len(self.calls), args[0])
        self.returned.append(result)
        return result


def fresh_pair(k, shape):
    rng = np.random.default_rng(100 + k)
    return rng.uniform(-1.0, 1.0, shape), rng.uniform(-1.0, 1.0, shape)


@pytest.mark.parametrize("driver", DRIVERS)
def test_drivers_call_the_rebound_kernel_with_seven_positional_arguments(route, driver):
    U = make_state()
    kernel = Kernel()
    rs.computefluxpente = kernel
    DRIVERS[driver](U, modulus)
    assert len(kernel.calls) == {"computeflux": 1, "computefluxO2": 2}[driver]
    for k, c in enumerate(kernel.calls):
        args = c["args"]
        assert c["kwargs"] == {} and len(args) == 7
        for view in (args[0], args[5]):
            assert not isinstance(view, np.ndarray)
            assert view.ndim == 2 and view.shape == U.shape and view.itemsize == 8
        numbers = [(type(a), a) for a in args[1:4] + args[6:]]
        assert numbers == [(float, 2.0), (float, 1.0), (float, 3.0), (float, DX)]
        assert args[4] is modulus
        # the first state is the caller's array itself, the second the driver's own
        assert np.shares_memory(c["U_array"], U) == (k == 0)
    if driver == "computeflux":
        assert_same_bits(kernel.calls[0]["U"], U)
        assert_same_bits(kernel.calls[0]["S"], np.zeros(U.shape))


@pytest.mark.parametrize("driver", DRIVERS)
def test_driver_returns_the_kernels_arrays_over_the_same_memory(route, driver):
    kernel = Kernel()
    rs.computefluxpente = kernel
    first, second = DRIVERS[driver](make_state())
    returned = kernel.returned[-1]
    for got, own in zip((first, second), returned):
        assert_same_bits(got, own)
        assert np.shares_memory(got, own)
    first[1, 2] = 123.0
    assert returned[0][1, 2] == 123.0


def builtin_kernel_is_used(monkeypatch):
    kernel = Kernel()
    monkeypatch.setattr(builtins, "computefluxpente", kernel, raising=False)
    return kernel


@pytest.mark.parametrize("driver", DRIVERS)
def test_kernel_deleted(route, monkeypatch, driver):
    U = make_state()
    with bound("computefluxpente", DELETED):
        with pytest.raises(NameError, match="^name 'computefluxpente' is not defined$") as info:
            DRIVERS[driver](U)
        assert entry_names(info.value) == [f"riemann_solver.{driver}"]
        kernel = builtin_kernel_is_used(monkeypatch)
        DRIVERS[driver](make_state())
    assert len(kernel.calls) == {"computeflux": 1, "computefluxO2": 2}[driver]


def pair_of(k, U):
    return fresh_pair(k, np.shape(U))


def generator_of(count, then=None):
    def answer(k, U):
        def items():
            yield from pair_of(k, U)[:count] if count <= 2 else pair_of(k, U) + pair_of(k, U)[: count - 2]
            if then is not None:
                raise then("third item")
        return items()
    return answer


ACCEPTED = {
    "tuple": pair_of,
    "list": lambda k, U: list(pair_of(k, U)),
    "iterator": lambda k, U: iter(pair_of(k, U)),
    "generator": generator_of(2),
}


@pytest.mark.parametrize("driver", DRIVERS)
@pytest.mark.parametrize("form", ACCEPTED)
def test_kernel_results_that_unpack_into_two_items(route, driver, form):
    kernel = Kernel(ACCEPTED[form])
    rs.computefluxpente = kernel
    result = DRIVERS[driver](make_state())
    expected = pair_of(len(kernel.calls), make_state())
    assert_same_result(result, expected)


TOO_MANY = "too many values to unpack (expected 2)"
UNPACKING = [
    ("tuple-3", lambda k, U: pair_of(k, U) + pair_of(k, U)[:1], ValueError, TOO_MANY),
    ("list-4", lambda k, U: list(pair_of(k, U)) * 2, ValueError, TOO_MANY),
    ("generator-3", generator_of(3), ValueError, TOO_MANY),
    ("tuple-1", lambda k, U: pair_of(k, U)[:1], ValueError, "need more than 1 value to unpack"),
    ("list-0", lambda k, U: [], ValueError, "need more than 0 values to unpack"),
    ("tuple-0", lambda k, U: (), ValueError, "need more than 0 values to unpack"),
    ("generator-1", generator_of(1), ValueError, "need more than 1 value to unpack"),
    ("generator-0", generator_of(0), ValueError, "need more than 0 values to unpack"),
    ("None", lambda k, U: None, TypeError, "'NoneType' object is not iterable"),
    ("int", lambda k, U: 5, TypeError, "'int' object is not iterable"),
    ("generator-raising-after-two", generator_of(2, RuntimeError), RuntimeError, "third item"),
]


@pytest.mark.parametrize("driver", DRIVERS)
@pytest.mark.parametrize(
    "answer, error, message", [case[1:] for case in UNPACKING], ids=[case[0] for case in UNPACKING]
)
def test_kernel_results_that_do_not_unpack(route, driver, answer, error, message):
    U = make_state()
    rs.computefluxpente = Kernel(answer)
    with pytest.raises(error) as info:
        DRIVERS[driver](U)
    assert str(info.value) == message
    assert entry_names(info.value)[0] == f"riemann_solver.{driver}"


def view_error(item):
    """What converting `item` to a two-axis view raises as an argument."""
    with pytest.raises(Exception) as info:
        rs.computeLRFluxes(item, 1.0, 1.0, 1.0, modulus)
    return info.type, str(info.value)


def read_only(shape):
    a = np.zeros(shape)
    a.flags.writeable = False
    return a


DIMS = "Buffer has wrong number of dimensions (expected 2, got {})"
MISMATCH = "Buffer dtype mismatch, expected 'double' but got '{}'"
BAD_ITEMS = [  # (id, items for a state shape s, expected error; None: as for an argument)
    ("float32-before-1d", lambda s: (np.zeros(s, np.float32), np.zeros(s[0])), MISMATCH.format("float")),
    ("second-1d", lambda s: (np.zeros(s), np.zeros(s[0])), DIMS.format(1)),
    ("int64-first", lambda s: (np.zeros(s, np.int64), np.zeros(s)), MISMATCH.format("long")),
    ("big-endian-second", lambda s: (np.zeros(s), np.zeros(s, ">f8")),
     "Big-endian buffer not supported on little-endian compiler"),
    ("read-only-second", lambda s: (np.zeros(s), read_only(s)), None),
    ("list-first", lambda s: (np.zeros(s).tolist(), np.zeros(s)), None),
    ("3d-first", lambda s: (np.zeros(s + (1,)), np.zeros(s)), DIMS.format(3)),
]


@pytest.mark.parametrize("driver", DRIVERS)
@pytest.mark.parametrize(
    "make_items, expected", [case[1:] for case in BAD_ITEMS], ids=[case[0] for case in BAD_ITEMS]
)
def test_kernel_items_that_are_not_double_matrices(route, driver, make_items, expected):
    items = make_items((ROWS, 6))
    if expected is None:  # the exporter's or the interpreter's own error
        bad = next(i for i in items if not (isinstance(i, np.ndarray) and i.flags.writeable))
        expected = view_error(bad)
    else:
        expected = (ValueError, expected)
    rs.computefluxpente = Kernel(lambda k, U: items)
    with pytest.raises(expected[0]) as info:
        DRIVERS[driver](make_state())
    assert str(info.value) == expected[1]


# The predictor reads U[i, j], then fL[i, j] (the second item), then fR[i, j].
SHORT = [
    ("fR-rows", (ROWS - 1, 6), (ROWS, 6), 0),
    ("fL-rows", (ROWS, 6), (ROWS - 1, 6), 0),
    ("fR-columns", (ROWS, 5), (ROWS, 6), 1),
    ("fL-columns", (ROWS, 6), (ROWS, 5), 1),
    # both fail at entry (0, 0): the axis tells which was tested first
    ("fL-columns-before-fR-rows", (0, 6), (ROWS, 0), 1),
    ("fL-rows-before-fR-columns", (ROWS, 0), (0, 6), 0),
    ("fL-unset", (ROWS, 6), None, 1),
    ("fR-unset", None, (ROWS, 6), 1),
]


@pytest.mark.parametrize(
    "fR_shape, fL_shape, axis", [case[1:] for case in SHORT], ids=[case[0] for case in SHORT]
)
def test_predictor_with_short_flux_arrays(route, fR_shape, fL_shape, axis):
    items = tuple(None if s is None else np.zeros(s) for s in (fR_shape, fL_shape))
    kernel = Kernel(lambda k, U: items)
    rs.computefluxpente = kernel
    with pytest.raises(IndexError, match=rf"^Out of bounds on buffer access \(axis {axis}\)$") as info:
        DRIVERS["computefluxO2"](make_state())
    assert len(kernel.calls) == 1
    assert entry_names(info.value) == ["riemann_solver.computefluxO2"]


def test_predictor_tests_dx_before_reading_the_fluxes(route):
    rs.computefluxpente = Kernel(lambda k, U: (None, None))
    with pytest.raises(ZeroDivisionError, match="^float division$"):
        DRIVERS["computefluxO2"](make_state(), dx=0.0)


def test_predictor_ignores_what_lies_beyond_the_state(route):
    big = fresh_pair(0, (ROWS + 2, 8))
    kernel = Kernel(lambda k, U: big)
    rs.computefluxpente = kernel
    first, second = DRIVERS["computefluxO2"](make_state())
    assert len(kernel.calls) == 2
    assert np.shares_memory(first, big[0]) and np.shares_memory(second, big[1])


def _three_rows(a):
    return (3, 6)


@pytest.mark.parametrize("kind", list(LAW_KINDS))
@pytest.mark.parametrize("name", ["computefluxpente", "computeflux", "computefluxO2"])
def test_np_shape_changed_in_place(name, kind):
    """np.shape's code swapped in place changes no dictionary; the calls see
    it at once and give what they give through a plain namespace, whatever
    the kind of law."""
    law = LAW_KINDS[kind]()
    function = getattr(np.shape, "_implementation", np.shape)
    if not isinstance(function, types.FunctionType):
        pytest.skip("np.shape is no Python function here")
    U = uniform_state(8, 6, seed=4)
    S = uniform_state(8, 6, seed=5, low=-0.01, high=0.01)

    def evaluate():
        try:
            return call_with(name, dict(rho=1.5, beta=0.5, lc=0.25, dt=0.01, dx=0.1, nCells=4,
                                        vd=0.2, limiter=1, solver=None),
                             U=U.copy(), damagedTangentModulus=law, Uslopelimit=S)
        except IndexError as exc:
            return (type(exc), str(exc), entry_names(exc))

    untouched = evaluate()
    original = function.__code__
    function.__code__ = _three_rows.__code__
    try:
        swapped = evaluate()
        rs.np = numpy_namespace(shape=np.shape)
        literal = evaluate()
    finally:
        function.__code__ = original
        rs.np = np
    if isinstance(literal[0], type):
        assert swapped == literal
    else:
        assert_same_result(swapped, literal)
        assert not same_bits(swapped[0], untouched[0])
    assert_same_result(evaluate(), untouched)
