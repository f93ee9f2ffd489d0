"""Type information for the compiled module riemann_solver.

With a compiled material law (a ctypes function pointer or a capsule), calls
of large states may use several threads when the environment variable
RIEMANN_SOLVER_NUM_THREADS asks for them (a count, or "auto"); unset, 0 or 1:
one thread.  Those are the threads of GNU OpenMP when the process has it
loaded (numba's omp threading layer does), the module's own otherwise or with
RIEMANN_SOLVER_THREAD_POOL="own".  Results are the same for every thread
count and either kind of thread.
"""

from collections.abc import Callable
from types import ModuleType
from typing import Any, Protocol, SupportsFloat, SupportsIndex, SupportsInt

import numpy
from numpy.typing import NDArray
from typing_extensions import Buffer, CapsuleType, TypeAlias

# The NumPy module the functions use, looked up at every call; rebinding it
# changes what later calls use.
np: ModuleType

# An array argument: any object exporting a writable buffer of doubles
# (NumPy arrays are listed as well because their buffer export is visible to
# type checkers only for Python 3.12 and later).
_Array: TypeAlias = Buffer | numpy.ndarray[Any, Any]
# A number converted to a C double (float, int, bool, NumPy scalars, or any
# object with __float__ or __index__).
_Double: TypeAlias = SupportsFloat | SupportsIndex
# A number converted to a 32-bit C int (int, bool, float truncated toward zero,
# NumPy scalars, or any object with __int__).
_Int: TypeAlias = SupportsInt
# What the material law may return: a real number that can be multiplied by
# and divided by a Python float.
_Modulus: TypeAlias = float | numpy.floating[Any] | numpy.integer[Any]
# A material law called as damagedTangentModulus(D, eps) with two floats: a
# Python function, a numba CFunc, a NumPy ufunc (numba's included) or a ctypes
# function pointer.
_CallableLaw: TypeAlias = Callable[[float, float], _Modulus]

class _LowLevelCallable(Protocol):
    """A scipy.LowLevelCallable: a capsule with its context and signature."""

    @property
    def function(self) -> object: ...
    @property
    def user_data(self) -> object: ...
    @property
    def signature(self) -> str: ...

# A material law of any kind, what every flux function takes as
# damagedTangentModulus: a callable, a LowLevelCallable or a capsule; a public
# name for annotations of your own under typing.TYPE_CHECKING (the module
# itself has no such name at run time).
MaterialLaw: TypeAlias = _CallableLaw | _LowLevelCallable | CapsuleType

# A flux pair: left-edge fluxes first, right-edge fluxes second.
_FluxPair: TypeAlias = tuple[NDArray[numpy.float64], NDArray[numpy.float64]]

class _CellState(Protocol):
    """One cell's state vector as returned by the boundary functions.

    It exports its memory as writable doubles through the buffer protocol
    (numpy.asarray wraps it without copying) and can be passed back wherever
    a one-axis array is expected.
    """

    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __len__(self) -> int: ...
    def __getitem__(self, index: SupportsIndex, /) -> float: ...
    def __setitem__(self, index: SupportsIndex, value: _Double, /) -> None: ...
    @property
    def shape(self) -> tuple[int, ...]: ...
    @property
    def ndim(self) -> int: ...
    @property
    def strides(self) -> tuple[int, ...]: ...
    @property
    def itemsize(self) -> int: ...

def imposedVelocity(U: _Array, rho: _Double, vd: _Double) -> _CellState:
    """Ghost state of an end driven at velocity vd.

    A copy of the cell state U with the momentum (entry 1) replaced by
    2·rho·vd − U[1], so that the mean velocity across the end is vd.
    U is not modified.

    Parameters
    ----------
    U : buffer of float64, one axis
        The state of the cell next to the end (at least two entries).
    rho : float
        Density.
    vd : float
        Imposed velocity.

    Returns
    -------
    view
        A one-axis view object over a new float64 array of U's length
        (buffer protocol, len, integer indexing and item assignment, shape,
        ndim, strides, itemsize); numpy.asarray wraps it without copying.

    Raises
    ------
    TypeError
        "imposedVelocity() takes exactly 3 positional arguments (k given)",
        or an unknown or repeated keyword; U exports no buffer; rho or vd is
        refused by float().
    ValueError
        "Buffer has wrong number of dimensions (expected 1, got %d)";
        "Buffer dtype mismatch, expected 'double' but got ..."; a read-only
        array ("buffer source array is read-only"; other read-only
        exporters raise BufferError).
    IndexError
        "Out of bounds on buffer access (axis 0)": U has fewer than two
        entries.
    """

def transmissiveBoundary(U: _Array) -> _CellState:
    """Ghost state of a transmissive end: a copy of the cell state U.

    U is not modified.

    Parameters
    ----------
    U : buffer of float64, one axis
        The state of the cell next to the end (any length).

    Returns
    -------
    view
        A one-axis view object over a new float64 array of U's length
        (buffer protocol, len, integer indexing and item assignment, shape,
        ndim, strides, itemsize); numpy.asarray wraps it without copying.

    Raises
    ------
    TypeError
        "transmissiveBoundary() takes exactly 1 positional argument
        (k given)", or an unknown or repeated keyword; U exports no buffer.
    ValueError
        "Buffer has wrong number of dimensions (expected 1, got %d)";
        "Buffer dtype mismatch, expected 'double' but got ..."; a read-only
        array ("buffer source array is read-only"; other read-only
        exporters raise BufferError).
    """

def freeBoundary(U: _Array) -> _CellState:
    """Ghost state of a free (stress-free) end.

    A copy of the cell state U with the strain (entry 0) negated.
    U is not modified.

    Parameters
    ----------
    U : buffer of float64, one axis
        The state of the cell next to the end (at least one entry).

    Returns
    -------
    view
        A one-axis view object over a new float64 array of U's length
        (buffer protocol, len, integer indexing and item assignment, shape,
        ndim, strides, itemsize); numpy.asarray wraps it without copying.

    Raises
    ------
    TypeError
        "freeBoundary() takes exactly 1 positional argument (k given)", or
        an unknown or repeated keyword; U exports no buffer.
    ValueError
        "Buffer has wrong number of dimensions (expected 1, got %d)";
        "Buffer dtype mismatch, expected 'double' but got ..."; a read-only
        array ("buffer source array is read-only"; other read-only
        exporters raise BufferError).
    IndexError
        "Out of bounds on buffer access (axis 0)": U is empty.
    """

def computeflux(
    U: _Array,
    rho: _Double,
    beta: _Double,
    lc: _Double,
    damagedTangentModulus: MaterialLaw,
    dt: _Double,
    dx: _Double,
    nCells: _Int,
    vd: _Double,
) -> _FluxPair:
    """First-order Godunov fluxes of the state U as it is.

    The fluxes of the five-wave linearised star states at every interface
    between neighbouring rows of U, from the cell values (zero slopes). The
    ghost rows are used as they are, not filled: fill them yourself (see
    transmissiveBoundary, freeBoundary, imposedVelocity). U is not
    modified. The fluxes come from the function bound to the module name
    computefluxpente, looked up at every call (with zero slopes, dx passed
    on).

    Parameters
    ----------
    U : buffer of float64, two axes
        The state, nCells + 4 rows (two ghost rows at each end) and at least
        six columns: 0 strain eps, 1 momentum rho·v, 2 damage D, 3 carried
        along, 4 beta·q, 5 p. Any strides.
    rho : float
        Density.
    beta : float
        Coefficient of q in column 4.
    lc : float
        Length scale of the (p, q) system, whose wave speeds are
        ±sqrt(lc²/beta).
    damagedTangentModulus : callable
        The law A = damagedTangentModulus(D, eps), called with two floats
        (damage and strain of one side of an interface), 2·(N − 1) times for
        N rows, never cached; sig = A * eps and c = numpy.sqrt(A / rho).
        A compiled law (ctypes pointer double(double, double), capsule or
        LowLevelCallable, NumPy ufunc with a dd->d loop) is called directly,
        with identical results; a ctypes pointer or capsule may then be
        called in another order, and again for some interfaces, so it must
        have no side effects.
    dt : float
        Converted, no effect.
    dx : float
        Cell size; no effect on the module's own fluxes.
    nCells : int
        Converted (32-bit int), no effect.
    vd : float
        Converted, no effect.

    Returns
    -------
    tuple of two float64 arrays of U's shape
        (left-edge fluxes, right-edge fluxes): row i of the first is the
        flux through the left edge of cell i, row i of the second through
        its right edge, F = (−v, −sig, 0, 0, −lc²·p, −q) of the star state.
        Row 0 of the first, the last row of the second and columns 2, 3 (and
        any beyond 5) are zero.

    Raises
    ------
    TypeError
        "computeflux() takes exactly 9 positional arguments (k given)", or
        an unknown or repeated keyword; U exports no buffer; a number that
        float() refuses; nCells: "an integer is required".
    OverflowError
        "value too large to convert to int": nCells outside the 32-bit range.
    ValueError
        "Buffer has wrong number of dimensions (expected 2, got %d)";
        "Buffer dtype mismatch, expected 'double' but got ..."; a read-only
        array ("buffer source array is read-only"; other read-only
        exporters raise BufferError); "damagedTangentModulus is a NULL
        function pointer" at the first evaluation of a NULL ctypes pointer.
    IndexError
        "Out of bounds on buffer access (axis 1)": fewer than six columns.
    ZeroDivisionError
        "float division": beta, lc or A (either side of an interface) is 0,
        or rho is 0 (for a Python law A / rho fails first: "float division
        by zero").

    Exceptions raised by the law, or by A * eps, A / rho and numpy.sqrt on
    its result, propagate unchanged; a negative A gives NaN fluxes (NumPy
    may warn).
    """

def computefluxO2(
    U: _Array,
    rho: _Double,
    beta: _Double,
    lc: _Double,
    damagedTangentModulus: MaterialLaw,
    dt: _Double,
    dx: _Double,
    nCells: _Int,
    vd: _Double,
    limiter: _Int,
    solver: str | None,
) -> _FluxPair:
    """Second-order Godunov fluxes with a half-step predictor.

    1. Rewrites the ghost rows of U in place (rows 0, 1, nCells + 2,
       nCells + 3 mirror rows 3, 2, nCells + 1, nCells): momentum mirrored
       about rho·vd on the left (velocity vd imposed) and about 0 on the
       right (fixed end), the last column mirrored with a change of sign,
       the other columns mirrored.
    2. Limited slopes, then the fluxes of the five-wave linearised star
       states from U[i] ± 0.5·slope[i].
    3. The predicted state Utemp = U − 0.5·(dt/dx)·(right − left) over every
       entry, its ghost rows refilled the same way.
    4. Slopes and fluxes of Utemp, which are returned.

    The interior of U is not changed. nCells is not checked against the
    number of rows of U: the rows it names are the ones written. The fluxes
    come from the function bound to the module name computefluxpente,
    looked up at every evaluation.

    Parameters
    ----------
    U : buffer of float64, two axes
        The state, nCells + 4 rows (two ghost rows at each end) and at least
        six columns: 0 strain eps, 1 momentum rho·v, 2 damage D, 3 carried
        along, 4 beta·q, 5 p. Any strides; its ghost rows are overwritten.
    rho : float
        Density.
    beta : float
        Coefficient of q in column 4.
    lc : float
        Length scale of the (p, q) system, whose wave speeds are
        ±sqrt(lc²/beta).
    damagedTangentModulus : callable
        The law A = damagedTangentModulus(D, eps), called with two floats
        (damage and strain of one side of an interface), 2·(N − 1) times per
        flux evaluation for N rows, so 4·(N − 1) times per call; never
        cached; sig = A * eps and c = numpy.sqrt(A / rho). A compiled law
        (ctypes pointer double(double, double), capsule or LowLevelCallable,
        NumPy ufunc with a dd->d loop) is called directly, with identical
        results; a ctypes pointer or capsule may then be called in another
        order (tile by tile, the two evaluations interleaved), and again for
        some interfaces, so it must have no side effects.
    dt : float
        Time step of the predictor.
    dx : float
        Cell size.
    nCells : int
        Number of interior cells (32-bit int); places the right ghost rows.
    vd : float
        Velocity imposed at the left end.
    limiter : int
        0 minmod, 1 van Leer, 2 superbee (columns 0 to 4 only, column 5 gets
        no slope), anything else zero slopes (first-order fluxes of the
        predicted state). Slopes are plain differences of neighbouring
        rows (not divided by dx); the first and last rows get none.
    solver : str or None
        Accepted (exactly a str, or None), no effect.

    Returns
    -------
    tuple of two float64 arrays of U's shape
        (left-edge fluxes, right-edge fluxes) of the predicted state: row i
        of the first is the flux through the left edge of cell i, row i of
        the second through its right edge, F = (−v, −sig, 0, 0, −lc²·p, −q)
        of the star state. Row 0 of the first, the last row of the second
        and columns 2, 3 (and any beyond 5) are zero.

    Raises
    ------
    TypeError
        "computefluxO2() takes exactly 11 positional arguments (k given)",
        or an unknown or repeated keyword; U exports no buffer; a number
        that float() refuses; nCells or limiter: "an integer is required";
        "Argument 'solver' has incorrect type (expected str, got ...)".
    OverflowError
        "value too large to convert to int": nCells or limiter outside the
        32-bit range.
    ValueError
        "Buffer has wrong number of dimensions (expected 2, got %d)";
        "Buffer dtype mismatch, expected 'double' but got ..."; a read-only
        array ("buffer source array is read-only"; other read-only
        exporters raise BufferError); "damagedTangentModulus is a NULL
        function pointer" at the first evaluation of a NULL ctypes pointer.
    IndexError
        "Out of bounds on buffer access (axis %d)": a row nCells names does
        not exist (axis 0), fewer than six columns (axis 1).
    ZeroDivisionError
        "float division": dx, beta, lc or A (either side of an interface)
        is 0, or rho is 0 (for a Python law A / rho fails first: "float
        division by zero").

    Exceptions raised by the law, or by A * eps, A / rho and numpy.sqrt on
    its result, propagate unchanged; a negative A gives NaN fluxes (NumPy
    may warn). After a failure the ghost rows already written stay written.
    """

def computefluxpente(
    U: _Array,
    rho: _Double,
    beta: _Double,
    lc: _Double,
    damagedTangentModulus: MaterialLaw,
    Uslopelimit: _Array,
    dx: _Double,
) -> _FluxPair:
    """Godunov fluxes of the states reconstructed with given slopes.

    At the interface between rows i and i + 1 the left state is
    U[i] + 0.5·Uslopelimit[i] and the right state
    U[i + 1] − 0.5·Uslopelimit[i + 1]; the fluxes are those of the
    five-wave linearised star states (speeds −cL, −sqrt(lc²/beta), 0,
    +sqrt(lc²/beta), cR with c = sqrt(A/rho) on each side). The flux
    through the left edge of the upper cell comes from the right star
    state, that through the right edge of the lower cell from the left
    one. Neither U nor Uslopelimit is modified.

    Parameters
    ----------
    U : buffer of float64, two axes
        The state, one row per cell and at least six columns: 0 strain eps,
        1 momentum rho·v, 2 damage D, 3 carried along, 4 beta·q, 5 p. Ghost
        rows are used as they are. Any strides.
    rho : float
        Density.
    beta : float
        Coefficient of q in column 4.
    lc : float
        Length scale of the (p, q) system.
    damagedTangentModulus : callable
        The law A = damagedTangentModulus(D, eps), called with two floats
        (the reconstructed damage and strain of one side of an interface),
        2·(N − 1) times for N rows, never cached; sig = A * eps and
        c = numpy.sqrt(A / rho). A compiled law (ctypes pointer
        double(double, double), capsule or LowLevelCallable, NumPy ufunc
        with a dd->d loop) is called directly, with identical results.
    Uslopelimit : buffer of float64, two axes
        Slopes per cell, as plain differences (not divided by dx); at least
        the rows of U and six columns.
    dx : float
        Converted, no effect.

    Returns
    -------
    tuple of two float64 arrays of U's shape
        (left-edge fluxes, right-edge fluxes): row i of the first is the
        flux through the left edge of cell i, row i of the second through
        its right edge, F = (−v, −sig, 0, 0, −lc²·p, −q) of the star state.
        Row 0 of the first, the last row of the second and columns 2, 3 (and
        any beyond 5) are zero.

    Raises
    ------
    TypeError
        "computefluxpente() takes exactly 7 positional arguments (k given)",
        or an unknown or repeated keyword; U or Uslopelimit exports no
        buffer; a number that float() refuses.
    ValueError
        "Buffer has wrong number of dimensions (expected 2, got %d)";
        "Buffer dtype mismatch, expected 'double' but got ..."; a read-only
        array ("buffer source array is read-only"; other read-only
        exporters raise BufferError); "damagedTangentModulus is a NULL
        function pointer" at the first evaluation of a NULL ctypes pointer.
    IndexError
        "Out of bounds on buffer access (axis %d)": fewer than six columns
        in U or Uslopelimit (axis 1), fewer rows in Uslopelimit than in U
        (axis 0).
    ZeroDivisionError
        "float division": beta, lc or A (either side of an interface) is 0,
        or rho is 0 (for a Python law A / rho fails first: "float division
        by zero").

    Exceptions raised by the law, or by A * eps, A / rho and numpy.sqrt on
    its result, propagate unchanged; a negative A gives NaN fluxes (NumPy
    may warn).
    """

def computeLRFluxes(
    U: _Array,
    rho: _Double,
    beta: _Double,
    lc: _Double,
    damagedTangentModulus: MaterialLaw,
) -> _FluxPair:
    """First-order HLL fluxes from the cell values.

    At the interface between rows i and i + 1: the HLL flux of columns 0
    and 1 with speeds −cL and cR (c = sqrt(A/rho) from the law on each
    side), that of columns 4 and 5 with speeds ±sqrt(lc²/beta). Both edges
    of an interface receive the same flux. Ghost rows are used as they
    are; U is not modified.

    Parameters
    ----------
    U : buffer of float64, two axes
        The state, one row per cell and at least six columns: 0 strain eps,
        1 momentum rho·v, 2 damage D, 3 carried along, 4 beta·q, 5 p. Any
        strides.
    rho : float
        Density.
    beta : float
        Coefficient of q in column 4.
    lc : float
        Length scale of the (p, q) system.
    damagedTangentModulus : callable
        The law A = damagedTangentModulus(D, eps), called with two floats
        (damage and strain of one cell), 2·(N − 1) times for N rows, never
        cached; sig = A * eps and c = numpy.sqrt(A / rho). A compiled law
        (ctypes pointer double(double, double), capsule or LowLevelCallable,
        NumPy ufunc with a dd->d loop) is called directly, with identical
        results.

    Returns
    -------
    tuple of two float64 arrays of U's shape
        (left-edge fluxes, right-edge fluxes): row i of the first is the
        flux through the left edge of cell i, row i of the second through
        its right edge. Row 0 of the first, the last row of the second and
        columns 2, 3 (and any beyond 5) are zero.

    Raises
    ------
    TypeError
        "computeLRFluxes() takes exactly 5 positional arguments (k given)",
        or an unknown or repeated keyword; U exports no buffer; a number
        that float() refuses.
    ValueError
        "Buffer has wrong number of dimensions (expected 2, got %d)";
        "Buffer dtype mismatch, expected 'double' but got ..."; a read-only
        array ("buffer source array is read-only"; other read-only
        exporters raise BufferError); "damagedTangentModulus is a NULL
        function pointer" at the first evaluation of a NULL ctypes pointer.
    IndexError
        "Out of bounds on buffer access (axis 1)": fewer than six columns.
    ZeroDivisionError
        "float division": beta or lc is 0, A is 0 on the left of an
        interface, or rho is 0 (for a Python law A / rho
        fails first: "float division by zero").

    Exceptions raised by the law, or by A * eps, A / rho and numpy.sqrt on
    its result, propagate unchanged; a negative A gives NaN fluxes (NumPy
    may warn).
    """
