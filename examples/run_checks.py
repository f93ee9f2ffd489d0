"""Checks the example scripts make before a run of the second-order driver.

``computefluxO2`` advances with an explicit midpoint method.  It is stable and
converges up to a CFL number of 0.5 of the faster wave: above it a one-sided
slope makes the linearised scheme grow (1.48 per step at CFL 0.6), and minmod
at CFL 0.9 gives a larger error on 1600 cells than on 800.  With superbee
(limiter 2) long runs grow without bound at every CFL number measured, 0.2 to
0.9: superbee limits the columns of the state one by one, and Heun's method
with the same slopes grows as well; limiting the characteristic amplitudes
instead keeps it bounded (``examples/stability_map.py``,
``examples/heun_loop.py --study``).
"""

from __future__ import annotations

import sys

#: Largest CFL number (of the faster wave) at which the driver is stable and converges.
CFL_LIMIT = 0.5
#: Runs longer than this many wave transits warn about superbee.
SUPERBEE_TRANSITS = 3.0
SUPERBEE = 2


def check_cfl(cfl: float, unsafe: bool) -> None:
    """Stop (SystemExit with a message) when cfl exceeds 0.5, unless unsafe is set."""
    if cfl > CFL_LIMIT and not unsafe:
        raise SystemExit(
            f"CFL {cfl:g} refused: the second-order driver (computefluxO2) is stable and "
            f"converges only up to CFL {CFL_LIMIT:g} of the faster wave (above it a one-sided "
            "slope is linearly unstable, and minmod at CFL 0.9 no longer converges).  "
            "Pass --unsafe-cfl to run anyway."
        )


def warn_superbee(limiter: int, transits: float) -> None:
    """Warn on stderr when superbee (limiter 2) runs for more than a few wave transits."""
    if limiter == SUPERBEE and transits > SUPERBEE_TRANSITS:
        print(
            f"warning: superbee over {transits:.3g} wave transits: with the second-order "
            "driver superbee grows without bound in long runs (at every CFL number measured, "
            "0.2 to 0.9), because it limits the columns of the state one by one.  Use van "
            "Leer or minmod, or the loop of examples/heun_loop.py with --slopes characteristic "
            "(Heun's method with the driver's slopes grows too).",
            file=sys.stderr,
        )
