"""The calls of tools/ufunc_race.sh: a numba ufunc law on threads, run by a
build of the module with ThreadSanitizer.

    python tools/ufunc_race.py BUILD_DIR ROUNDS

Every call on 2, 4 or 8 threads must give the outcome of one thread: the
results, the state after the call, the exception and the warnings, bit for
bit.
"""

import hashlib
import math
import os
import sys
import warnings

import numpy as np

sys.path.insert(0, os.path.abspath(sys.argv[1]))
import riemann_solver as rs  # noqa: E402

assert os.path.dirname(rs.__file__) == os.path.abspath(sys.argv[1]), rs.__file__
import numba  # noqa: E402

ROWS = 20004  # above the size from which threads are used
RHO, BETA, LC, DT, DX, VD = 1.5, 0.5, 0.25, 1e-5, 1e-4, 0.2


@numba.vectorize(["float64(float64, float64)"])
def law(D, eps):
    if D < -0.5:
        raise ValueError("the damage is below -0.5")
    if D > 2.0:
        return 1.0 / (D - D)
    return 2.0 * (1.0 - D) * (1.0 - D) + eps * eps


CALLS = {
    "computefluxO2": lambda U, S: rs.computefluxO2(U, RHO, BETA, LC, law, DT, DX, ROWS - 4, VD,
                                                   1, None),
    "computeflux": lambda U, S: rs.computeflux(U, RHO, BETA, LC, law, DT, DX, ROWS - 4, VD),
    "computefluxpente": lambda U, S: rs.computefluxpente(U, RHO, BETA, LC, law, S, DX),
    "computeLRFluxes": lambda U, S: rs.computeLRFluxes(U, RHO, BETA, LC, law),
}
# (D, eps) put at rows: raising, warning, NaN and tiny law values.
KINDS = [(-1.0, 1e-3), (3.0, 1e-3), (math.nan, 1e-3), (1.0, 1e-80)]


def outcome(name, U, S, threads):
    os.environ["RIEMANN_SOLVER_NUM_THREADS"] = threads
    U = U.copy()
    digest = hashlib.sha256()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            for a in CALLS[name](U, S):
                digest.update(np.ascontiguousarray(a).tobytes())
        except Exception as exc:  # noqa: BLE001 - the exception is the outcome
            digest.update(f"{type(exc).__name__}: {exc} {getattr(exc, '__notes__', '')}".encode())
    digest.update(repr([str(w.message) for w in caught]).encode())
    digest.update(U.tobytes())
    return digest.hexdigest()


def main(rounds):
    rng = np.random.default_rng(7)
    wrong = calls = 0
    for r in range(rounds):
        U = np.zeros((ROWS, 6))
        U[:, 0] = rng.uniform(-1e-3, 1e-3, ROWS)
        U[:, 1] = rng.uniform(-1.0, 1.0, ROWS)
        U[:, 2] = rng.uniform(0.0, 0.5, ROWS)
        U[:, 4] = rng.uniform(-1.0, 1.0, ROWS)
        U[:, 5] = rng.uniform(-1.0, 1.0, ROWS)
        # No stop in the first rounds; then up to 6 of random kinds.
        for row in rng.integers(0, ROWS, size=min(r, 6)):
            U[row, 2], U[row, 0] = KINDS[rng.integers(len(KINDS))]
        S = np.zeros_like(U)
        for name in CALLS:
            expected = outcome(name, U, S, "1")
            for threads in ("2", "4", "8"):
                calls += 1
                wrong += outcome(name, U, S, threads) != expected
    print(f"ufunc_race: {calls} calls on threads, {wrong} not as on one thread")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[2])))
