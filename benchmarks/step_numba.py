"""The second-order step of the README's time loop written by hand with numba
loops, and the update of the state after a call of the module, in numba:
what `bench_step.py` times the module's step against.

The scheme is the one `computefluxO2` computes (docs/guide.md gives the order
of its parts), written as a user would write it from that recipe: the ghost
rows, the limited slopes, the interface fluxes, the half-step predicted state,
its ghost rows, slopes and fluxes, then the conservative update of the
interior.  Every operation is written in the order and grouping the module
uses (the plain-Python model in tests/reference.py), terms that multiply by a
zero of the eigenvector matrix included, so that the state after a step has
the module's bits; `bench_step.py` checks this before it times anything.
Work arrays are made once, outside the step.  Van Leer slopes only (the
limiter of the README's loop).

Every loop over rows is a `numba.prange`: compiled with `parallel=True` the
phases run on numba's threads, compiled without it the very same code runs
serially (numba then reads `prange` as `range`).  numba's default options
(its Python error model: a division by zero raises ZeroDivisionError; no
fastmath, which would change the bits).
"""

import numpy as np

try:
    import numba
except ImportError:  # the benchmark skips what needs numba
    numba = None


def make_update(parallel=True):
    """update(U, fleft, fright, ratio): the README's one-line update

        U[2:-2] -= ratio * (fright[2:-2] - fleft[2:-2])

    as one numba loop over the rows (on numba's threads with parallel), each
    value made by the same three operations in the same order, so with the
    same bits."""
    prange = numba.prange

    @numba.njit(parallel=parallel)
    def update(U, fleft, fright, ratio):
        for i in prange(2, U.shape[0] - 2):
            for j in range(U.shape[1]):
                U[i, j] = U[i, j] - ratio * (fright[i, j] - fleft[i, j])

    return update


def make_scheme(law, parallel):
    """A Scheme of the law (a Python function of D and eps that numba can
    compile), its loops on numba's threads or, without parallel, serial."""
    prange = numba.prange
    modulus = numba.njit(law)
    jit = numba.njit(parallel=parallel)

    @numba.njit
    def fill_ghost_rows(U, n, rho, vd):
        last = U.shape[1] - 1
        for c in range(last):
            U[0, c] = U[3, c]
            U[1, c] = U[2, c]
            U[n + 2, c] = U[n + 1, c]
            U[n + 3, c] = U[n, c]
        w = (rho + rho) * vd
        U[0, 1] = w - U[3, 1]
        U[1, 1] = w - U[2, 1]
        U[n + 2, 1] = -U[n + 1, 1]
        U[n + 3, 1] = -U[n, 1]
        U[0, last] = -U[3, last]
        U[1, last] = -U[2, last]
        U[n + 2, last] = -U[n + 1, last]
        U[n + 3, last] = -U[n, last]

    @jit
    def van_leer_slopes(U, S):
        rows, columns = U.shape
        for i in prange(rows):
            for j in range(columns):
                value = 0.0
                if 0 < i < rows - 1:
                    a = U[i, j] - U[i - 1, j]
                    b = U[i + 1, j] - U[i, j]
                    prod = a * b
                    somme = a + b
                    if prod > 0.0 and abs(somme) > 0.0:
                        value = (2.0 * prod) / somme
                S[i, j] = value

    @jit
    def interface_fluxes(U, S, fleft, fright, rho, beta, lc2, cd):
        # fleft[0], fright[-1] and columns 2 and 3 stay as made: zero.
        for i in prange(U.shape[0] - 1):
            k = i + 1
            rvL = U[i, 1] + 0.5 * S[i, 1]
            rvR = U[k, 1] - 0.5 * S[k, 1]
            DL = U[i, 2] + 0.5 * S[i, 2]
            DR = U[k, 2] - 0.5 * S[k, 2]
            epsL = U[i, 0] + 0.5 * S[i, 0]
            epsR = U[k, 0] - 0.5 * S[k, 0]
            qL = (U[i, 4] + 0.5 * S[i, 4]) / beta
            qR = (U[k, 4] - 0.5 * S[k, 4]) / beta
            pL = U[i, 5] + 0.5 * S[i, 5]
            pR = U[k, 5] - 0.5 * S[k, 5]
            AL = modulus(DL, epsL)
            AR = modulus(DR, epsR)
            sigL = AL * epsL
            sigR = AR * epsR
            cL = -np.sqrt(AL / rho)
            cR = np.sqrt(AR / rho)
            cdL = -cd
            cdR = cd
            # the two sides (v, sig, 0, lc*lc*p, q) and the star states
            uL0, uL1, uL3, uL4 = rvL / rho, sigL, pL * lc2, qL
            uR0, uR1, uR3, uR4 = rvR / rho, sigR, pR * lc2, qR
            dU0 = uR0 - uL0
            dU1 = uR1 - uL1
            dU3 = uR3 - uL3
            dU4 = uR4 - uL4
            delta0 = (dU0 * cR * rho + dU1) * cL / (cL - cR)
            delta4 = ((-cL) * dU0 * rho - dU1) * cR / (cL - cR)
            delta1 = -(dU3 + (beta * cdR) * dU4) / ((cdL - cdR) * beta)
            delta3 = (dU3 + (beta * cdL) * dU4) / ((cdL - cdR) * beta)
            R00 = -1.0 / (rho * cL)
            R04 = -1.0 / (rho * cR)
            R31 = (-beta) * cdL
            R33 = (-beta) * cdR
            fright[i, 0] = -((R00 * delta0 + uL0) + 0.0 * delta1)
            fright[i, 1] = -((delta0 + uL1) + 0.0 * delta1)
            fright[i, 4] = -((0.0 * delta0 + uL3) + R31 * delta1)
            fright[i, 5] = -((0.0 * delta0 + uL4) + delta1)
            fleft[k, 0] = -((uR0 - 0.0 * delta3) - R04 * delta4)
            fleft[k, 1] = -((uR1 - 0.0 * delta3) - delta4)
            fleft[k, 4] = -((uR3 - R33 * delta3) - 0.0 * delta4)
            fleft[k, 5] = -((uR4 - delta3) - 0.0 * delta4)

    @jit
    def predict(U, fleft, fright, ratio, Utemp):
        for i in prange(U.shape[0]):
            for j in range(U.shape[1]):
                Utemp[i, j] = U[i, j] - (ratio * (fright[i, j] - fleft[i, j])) * 0.5

    update = make_update(parallel)

    @numba.njit
    def step(U, rho, beta, lc, dt, dx, n, vd, S, fleft, fright, Utemp):
        lc2 = lc * lc
        cd = np.sqrt(lc2 / beta)
        ratio = dt / dx
        fill_ghost_rows(U, n, rho, vd)
        van_leer_slopes(U, S)
        interface_fluxes(U, S, fleft, fright, rho, beta, lc2, cd)
        predict(U, fleft, fright, ratio, Utemp)
        fill_ghost_rows(Utemp, n, rho, vd)
        van_leer_slopes(Utemp, S)
        interface_fluxes(Utemp, S, fleft, fright, rho, beta, lc2, cd)
        update(U, fleft, fright, ratio)

    return Scheme(step)


class Scheme:
    """The hand-written step and its work arrays, made at the first use of a
    shape and kept."""

    def __init__(self, step):
        self._step = step
        self._work = {}

    def __call__(self, U, rho, beta, lc, dt, dx, n_cells, vd):
        """One step of U in place (its ghost rows are filled, as the module
        fills them)."""
        work = self._work.get(U.shape)
        if work is None:
            work = self._work[U.shape] = tuple(np.zeros(U.shape) for _ in range(4))
        self._step(U, rho, beta, lc, dt, dx, n_cells, vd, *work)
