"""Bit-for-bit comparison of the results of two builds of riemann_solver.

    python tools/compare_results.py PYTHON_A PYTHON_B

Each interpreter (a virtual environment with one build installed) evaluates
every flux function, limiter and route on the same states, NaNs and
infinities included, and saves the results; the two sets are then compared
bit for bit, once exactly and once with every NaN taken as one pattern (the
sign of a NaN made where two NaNs meet is the compiler's choice of operand
order).  The script also reports where the two routes of one build differ.
"""

import os
import subprocess
import sys
import tempfile

import numpy as np

DUMP = r'''
import sys, types, warnings
import numpy as np
import riemann_solver as rs
warnings.simplefilter("ignore")
laws = {
    "realistic": lambda D, eps: 1.0 * (1.0 - D) ** 2,
    "numpy": lambda D, eps: np.float64(2.0) * (1.0 - D),
    "negative": lambda D, eps: -1.0 if eps > 0 else 1.0,
}
literal = types.SimpleNamespace(sqrt=np.sqrt, zeros=np.zeros, shape=np.shape,
                                asarray=np.asarray, copy=np.copy)
rng = np.random.default_rng(7)
cases = []
for n in (1, 2, 5, 40, 300):
    for m in (6, 7):
        U = rng.normal(size=(n, m)) * 1e-2
        U[:, 2] = rng.uniform(0, 0.3, size=n)
        if n > 5:
            U[3, 0] = np.nan; U[4, 1] = np.inf; U[7, 4] = -np.nan; U[9, 5] = np.nan
        cases.append((n, m, U, rng.normal(size=(n, m)) * 1e-3))
out = {}
for route in ("fast", "literal"):
    rs.np = np if route == "fast" else literal
    for n, m, U, S in cases:
        for name, law in laws.items():
            for beta, lc in ((1.0, 0.1), (-0.5, 0.1), (1.0, np.nan)):
                key = f"{route}|{n}x{m} {name} beta={beta} lc={lc} "
                out[key + "pente"] = np.array(rs.computefluxpente(U, 1.0, beta, lc, law, S, 0.1))
                out[key + "flux"] = np.array(
                    rs.computeflux(U, 1.0, beta, lc, law, 0.01, 0.1, n - 4, 0.0))
                try:
                    out[key + "LR"] = np.array(rs.computeLRFluxes(U, 1.0, beta, lc, law))
                except ZeroDivisionError:
                    out[key + "LR"] = np.array([0.0])
                if n >= 5:
                    for limiter in (0, 1, 2, 3):
                        V = U.copy()
                        out[key + f"O2 L{limiter}"] = np.array(rs.computefluxO2(
                            V, 1.0, beta, lc, law, 0.01, 0.1, n - 4, 0.3, limiter, None))
                        out[key + f"O2 L{limiter} state"] = V
np.savez(sys.argv[1], **out)
'''


def canonical(a):
    a = a.copy()
    a[np.isnan(a)] = np.nan
    return a.view(np.uint64)


def differing(x, y, keys, compare):
    return [k for k in keys if x[k].shape != y[k].shape or not np.array_equal(compare(x[k]), compare(y[k]))]


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    with tempfile.TemporaryDirectory() as tmp:
        results = []
        for label, python in zip("AB", argv[1:]):
            path = os.path.join(tmp, f"{label}.npz")
            subprocess.run([python, "-c", DUMP, path], check=True)
            results.append(np.load(path))
        a, b = results
        if a.files != b.files:
            print("the two builds produced different sets of results")
            return 1
        raw = lambda x: x.view(np.uint64)  # noqa: E731
        for route in ("fast", "literal"):
            keys = [k for k in a.files if k.startswith(route + "|")]
            exact = differing(a, b, keys, raw)
            nan = differing(a, b, keys, canonical)
            print(f"{route} route, A against B: {len(keys)} results, {len(exact)} differ in some bit, "
                  f"{len(nan)} when every NaN counts as one pattern")
            for k in nan[:5]:
                print("   ", k)
        for label, r in (("A", a), ("B", b)):
            keys = [k for k in r.files if k.startswith("fast|")]
            exact = [k for k in keys if not np.array_equal(raw(r[k]), raw(r["literal|" + k[5:]]))]
            nan = [k for k in keys if not np.array_equal(canonical(r[k]), canonical(r["literal|" + k[5:]]))]
            print(f"{label}: fast against literal route: {len(exact)} differ in some bit, "
                  f"{len(nan)} when every NaN counts as one pattern")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
