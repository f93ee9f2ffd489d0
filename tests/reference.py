"""A plain-Python model of the numerical kernels, used as the oracle of the
bit-exact tests.

Every value is a Python float (an IEEE double), every operation is written in
the order and grouping the kernels use, so the results carry the same bits as
the compiled module.  Only the success paths are modelled: a division by zero
raises Python's own ZeroDivisionError, nothing else is checked.

Arrays come in as NumPy arrays and are read element by element with
``float(a[i, j])``; results go out as new float64 arrays.
"""

import math

import numpy as np


def _sqrt(x):
    """Square root of a double; a negative or NaN argument gives NumPy's NaN."""
    if x >= 0.0:
        return math.sqrt(x)
    with np.errstate(invalid="ignore"):
        return float(np.sqrt(np.float64(x)))


# ---------------------------------------------------------------------------
# Material law and local Riemann problem


def compute_sigma(law, D, eps, rho):
    """Stress and wave speed of one side: sig = A*eps, c = sqrt(A/rho)."""
    A = law(D, eps)
    sig = A * eps
    c = _sqrt(float(A / rho))
    return float(sig), c


def star_states(UL, UR, cL, cR, cdL, cdR, rho, beta):
    """Left and right star states of the linear five-wave problem.

    UL and UR are lists of doubles (v, sig, 0, lc*lc*p, q, 0, ...); the speeds
    are signed (left ones negative).  Returns two new lists.
    """
    n = len(UL)
    R = [[0.0] * n for _ in range(n)]
    R[0][0] = -1.0 / (rho * cL)
    R[0][4] = -1.0 / (rho * cR)
    R[1][0] = 1.0
    R[1][4] = 1.0
    R[2][2] = 1.0
    R[3][1] = (-beta) * cdL
    R[3][3] = (-beta) * cdR
    R[4][1] = 1.0
    R[4][3] = 1.0

    dU0 = UR[0] - UL[0]
    dU1 = UR[1] - UL[1]
    dU3 = UR[3] - UL[3]
    dU4 = UR[4] - UL[4]
    delta0 = (dU0 * cR * rho + dU1) * cL / (cL - cR)
    delta4 = ((-cL) * dU0 * rho - dU1) * cR / (cL - cR)
    delta1 = -(dU3 + (beta * cdR) * dU4) / ((cdL - cdR) * beta)
    delta3 = (dU3 + (beta * cdL) * dU4) / ((cdL - cdR) * beta)

    starL = [0.0] * n
    starR = [0.0] * n
    for j in range(n):
        starL[j] = (R[j][0] * delta0 + UL[j]) + R[j][1] * delta1
        starR[j] = (UR[j] - R[j][3] * delta3) - R[j][4] * delta4
    return starL, starR


# ---------------------------------------------------------------------------
# Flux kernels


def compute_flux_pente(U, rho, beta, lc, law, S, dx=1.0):
    """Interface fluxes from half-slope reconstructed states.

    Returns (left-edge fluxes, right-edge fluxes) of every cell.
    """
    n, m = U.shape
    f_left_edge = np.zeros((n, m))
    f_right_edge = np.zeros((n, m))
    QL = [0.0] * (m - 1)
    QR = [0.0] * (m - 1)
    lc2 = lc * lc
    for i in range(n - 1):
        k = i + 1
        rvL = float(U[i, 1]) + 0.5 * float(S[i, 1])
        rvR = float(U[k, 1]) - 0.5 * float(S[k, 1])
        DL = float(U[i, 2]) + 0.5 * float(S[i, 2])
        DR = float(U[k, 2]) - 0.5 * float(S[k, 2])
        epsL = float(U[i, 0]) + 0.5 * float(S[i, 0])
        epsR = float(U[k, 0]) - 0.5 * float(S[k, 0])
        qL = (float(U[i, 4]) + 0.5 * float(S[i, 4])) / beta
        qR = (float(U[k, 4]) - 0.5 * float(S[k, 4])) / beta
        pL = float(U[i, 5]) + 0.5 * float(S[i, 5])
        pR = float(U[k, 5]) - 0.5 * float(S[k, 5])

        sigL, cL = compute_sigma(law, DL, epsL, rho)
        cL = -cL
        sigR, cR = compute_sigma(law, DR, epsR, rho)
        cdL = -_sqrt(lc2 / beta)
        cdR = _sqrt(lc2 / beta)

        QL[0:5] = [rvL / rho, sigL, 0.0, pL * lc2, qL]
        QR[0:5] = [rvR / rho, sigR, 0.0, pR * lc2, qR]
        starL, starR = star_states(QL, QR, cL, cR, cdL, cdR, rho, beta)

        f_left_edge[k, :6] = [-starR[0], -starR[1], 0.0, 0.0, -starR[3], -starR[4]]
        f_right_edge[i, :6] = [-starL[0], -starL[1], 0.0, 0.0, -starL[3], -starL[4]]
    return f_left_edge, f_right_edge


def compute_flux(U, rho, beta, lc, law):
    """First-order fluxes: the interface kernel with zero slopes."""
    return compute_flux_pente(U, rho, beta, lc, law, np.zeros(U.shape))


def compute_lr_fluxes(U, rho, beta, lc, law):
    """HLL fluxes of the cell values, (left-edge, right-edge) of every cell."""
    n, m = U.shape
    fm = np.zeros((n, m))
    fp = np.zeros((n, m))
    lc2 = lc * lc
    for i in range(n - 1):
        k = i + 1
        DL = float(U[i, 2])
        DR = float(U[k, 2])
        qL = float(U[i, 4]) / beta
        qR = float(U[k, 4]) / beta
        pL = float(U[i, 5])
        pR = float(U[k, 5])
        sigL, cL = compute_sigma(law, DL, float(U[i, 0]), rho)
        sigR, cR = compute_sigma(law, DR, float(U[k, 0]), rho)
        cdL = -_sqrt(lc2 / beta)
        cdR = _sqrt(lc2 / beta)
        if (rho + rho) * (cL * cL) == 0.0 or rho == 0.0:
            raise ZeroDivisionError("float division")

        f4 = -((pL * cdR) * lc2 - (pR * cdL) * lc2 - (beta * qR - beta * qL) * (cdL * cdR)) / (
            cdR - cdL
        )
        f5 = -(qL * cdR - qR * cdL - (pR - pL) * (cdL * cdR)) / (cdR - cdL)
        rvL = float(U[i, 1])
        rvR = float(U[k, 1])
        sigstar = -((cL * cR) * (rvR - rvL) + (sigL * cR + cL * sigR)) / (cL + cR)
        vstar = -(
            (cL * rvR) / rho + (cR * rvL) / rho + (cL * cR) * (float(U[k, 0]) - float(U[i, 0]))
        ) / (cL + cR)

        row = [vstar, sigstar, 0.0, 0.0, f4, f5]
        fm[k, :6] = row
        fp[i, :6] = row
    return fm, fp


# ---------------------------------------------------------------------------
# Slopes, ghost rows and the second-order driver

MINMOD, VAN_LEER, SUPERBEE = 0, 1, 2


def compute_slope(U, limiter):
    """Limited differences of neighbouring cells (row 0 and row N-1 stay 0)."""
    N, M = U.shape
    d = [[0.0] * M for _ in range(N)]
    for i in range(N - 1):
        for j in range(M):
            d[i][j] = float(U[i + 1, j]) - float(U[i, j])
    out = np.zeros((N, M))
    if limiter not in (MINMOD, VAN_LEER, SUPERBEE):
        return out
    columns = 5 if limiter == SUPERBEE else M
    for i in range(N - 1):
        for j in range(columns):
            a = d[i - 1][j]  # row -1 is the last row, which holds 0
            b = d[i][j]
            prod = a * b
            value = 0.0
            if limiter == MINMOD:
                if prod > 0.0:
                    value = a if abs(b) > abs(a) else b
            elif limiter == VAN_LEER:
                somme = a + b
                if prod > 0.0 and abs(somme) > 0.0:
                    value = (2.0 * prod) / somme
            else:
                if prod > 0.0:
                    value = max(min(abs(a), 2.0 * abs(b)), min(2.0 * abs(a), abs(b)))
                if a < 0.0:
                    value = -value
            out[i, j] = value
    return out


def enforced_velocity_o2(U, nCells, rho, vd):
    """Fill the two ghost rows at each end of U in place."""
    last = U.shape[1]
    n = nCells
    for c in range(last - 1):
        U[0, c] = float(U[3, c])
        U[1, c] = float(U[2, c])
        U[n + 2, c] = float(U[n + 1, c])
        U[n + 3, c] = float(U[n, c])
    w = (rho + rho) * vd
    U[0, 1] = w - float(U[3, 1])
    U[1, 1] = w - float(U[2, 1])
    U[n + 2, 1] = -float(U[n + 1, 1])
    U[n + 3, 1] = -float(U[n, 1])
    L = last - 1
    U[0, L] = -float(U[3, L])
    U[1, L] = -float(U[2, L])
    U[n + 2, L] = -float(U[n + 1, L])
    U[n + 3, L] = -float(U[n, L])


def predictor(U, f_left_edge, f_right_edge, dt, dx):
    """Half-step predicted state U - dt/(2 dx) * (right-edge minus left-edge flux)."""
    N, M = U.shape
    Utemp = np.zeros((N, M))
    for i in range(N):
        for j in range(M):
            Utemp[i, j] = float(U[i, j]) - (
                (dt / dx) * (float(f_right_edge[i, j]) - float(f_left_edge[i, j]))
            ) * 0.5
    return Utemp


def compute_flux_o2(U, rho, beta, lc, law, dt, dx, nCells, vd, limiter):
    """Second-order fluxes; the ghost rows of U are rewritten in place."""
    enforced_velocity_o2(U, nCells, rho, vd)
    S = compute_slope(U, limiter)
    f_left_edge, f_right_edge = compute_flux_pente(U, rho, beta, lc, law, S, dx)
    Utemp = predictor(U, f_left_edge, f_right_edge, dt, dx)
    enforced_velocity_o2(Utemp, nCells, rho, vd)
    S = compute_slope(Utemp, limiter)
    return compute_flux_pente(Utemp, rho, beta, lc, law, S, dx)


# ---------------------------------------------------------------------------
# Test data


def random_state(rng, n, m=6):
    """A state of n cells with realistic magnitudes in every column."""
    U = rng.standard_normal((n, m))
    U[:, 0] = rng.uniform(-1e-3, 1e-3, n)  # strain
    U[:, 1] = rng.uniform(-1.0, 1.0, n)  # rho * v
    U[:, 2] = rng.uniform(0.0, 0.9, n)  # damage
    U[:, 4] = rng.uniform(-1.0, 1.0, n)  # beta * q
    U[:, 5] = rng.uniform(-1.0, 1.0, n)  # p
    return U
