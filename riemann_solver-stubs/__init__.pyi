"""Type information for the compiled module riemann_solver."""

from collections.abc import Callable
from types import ModuleType
from typing import Any, Protocol, SupportsFloat, SupportsIndex, SupportsInt

import numpy
from numpy.typing import NDArray
from typing_extensions import Buffer, TypeAlias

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
# The material law, called as damagedTangentModulus(D, eps) with two floats.
_MaterialLaw: TypeAlias = Callable[[float, float], _Modulus]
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

def imposedVelocity(U: _Array, rho: _Double, vd: _Double) -> _CellState: ...
def transmissiveBoundary(U: _Array) -> _CellState: ...
def freeBoundary(U: _Array) -> _CellState: ...
def computeflux(
    U: _Array,
    rho: _Double,
    beta: _Double,
    lc: _Double,
    damagedTangentModulus: _MaterialLaw,
    dt: _Double,
    dx: _Double,
    nCells: _Int,
    vd: _Double,
) -> _FluxPair: ...
def computefluxO2(
    U: _Array,
    rho: _Double,
    beta: _Double,
    lc: _Double,
    damagedTangentModulus: _MaterialLaw,
    dt: _Double,
    dx: _Double,
    nCells: _Int,
    vd: _Double,
    limiter: _Int,
    solver: str | None,
) -> _FluxPair: ...
def computefluxpente(
    U: _Array,
    rho: _Double,
    beta: _Double,
    lc: _Double,
    damagedTangentModulus: _MaterialLaw,
    Uslopelimit: _Array,
    dx: _Double,
) -> _FluxPair: ...
def computeLRFluxes(
    U: _Array,
    rho: _Double,
    beta: _Double,
    lc: _Double,
    damagedTangentModulus: _MaterialLaw,
) -> _FluxPair: ...
