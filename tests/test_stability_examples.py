"""The stability examples: run_checks, the stability map and the Heun loop."""


import numpy as np
import pytest

from helpers import assert_run_prints_and_writes_figure, load

pytest.importorskip("matplotlib")
pytest.importorskip("tqdm")


@pytest.mark.parametrize("script", ["stability_map", "heun_loop", "convergence"])
def test_help(script, capsys):
    with pytest.raises(SystemExit) as exit_info:
        load(script).main(["--help"])
    assert exit_info.value.code == 0
    printed = capsys.readouterr().out
    assert "--output" in printed
    assert ("--unsafe-cfl" in printed) == (script != "stability_map")


@pytest.mark.parametrize(
    "script, argv, expected",
    [
        (
            "stability_map",
            ["--cells", "20", "--end-time", "1.5", "--cfl", "0.4", "0.9",
             "--limiter", "minmod", "vanleer", "--no-progress"],
            ["CFL 0.4", "CFL 0.9", "minmod", "van Leer", "bounded", "peak ratio"],
        ),
        (
            "heun_loop",
            ["--cells", "20", "--end-time", "1.5", "--limiter", "vanleer", "--no-progress"],
            ["heun loop, conserved slopes", "heun/conserved", "bounded"],
        ),
        (
            "heun_loop",
            ["--study", "--cells", "16", "--end-time", "1", "--grids", "20", "40",
             "--no-progress"],
            ["computefluxO2", "heun/conserved", "heun/characteristic",
             "midpoint/characteristic", "order"],
        ),
        (
            "convergence",
            ["--grids", "20", "40", "--cfl", "0.9", "--unsafe-cfl"],
            ["CFL 0.9", "van Leer", "order"],
        ),
    ],
)
def test_small_run_prints_and_writes_figure(script, argv, expected, tmp_path, capsys):
    output = tmp_path / "out" / "figure.png"
    assert_run_prints_and_writes_figure(script, argv, expected, output, capsys)


@pytest.mark.parametrize(
    "script, argv",
    [
        ("convergence", ["--grids", "20", "40", "--cfl", "0.6"]),
        ("heun_loop", ["--cells", "20", "--end-time", "1", "--cfl", "0.51", "--no-progress"]),
    ],
)
def test_cfl_above_half_is_refused_without_unsafe_cfl(script, argv, tmp_path):
    with pytest.raises(SystemExit) as exit_info:
        load(script).main([*argv, "--output", str(tmp_path / "figure.png")])
    message = str(exit_info.value.code)
    assert "0.5" in message and "--unsafe-cfl" in message
    assert not (tmp_path / "figure.png").exists()


@pytest.mark.parametrize(
    "cfl, unsafe, refused",
    [(0.2, False, False), (0.5, False, False), (0.500001, False, True), (0.9, False, True),
     (0.9, True, False)],
)
def test_check_cfl(cfl, unsafe, refused):
    check_cfl = load("run_checks").check_cfl
    if refused:
        with pytest.raises(SystemExit, match="--unsafe-cfl"):
            check_cfl(cfl, unsafe)
    else:
        assert check_cfl(cfl, unsafe) is None


@pytest.mark.parametrize(
    "limiter, transits, warns",
    [(2, 12.0, True), (2, 3.5, True), (2, 3.0, False), (2, 0.2, False), (0, 12.0, False),
     (1, 12.0, False), (3, 12.0, False)],
)
def test_superbee_warning(limiter, transits, warns, capsys):
    load("run_checks").warn_superbee(limiter, transits)
    captured = capsys.readouterr()
    assert captured.out == ""
    if warns:
        assert "superbee" in captured.err and "without bound" in captured.err
        assert "van Leer" in captured.err and "heun_loop.py" in captured.err
    else:
        assert captured.err == ""


@pytest.mark.parametrize("slopes, warns", [("conserved", True), ("characteristic", False)])
def test_heun_loop_warns_for_a_long_superbee_run(slopes, warns, tmp_path, capsys):
    load("heun_loop").main(["--cells", "10", "--end-time", "4", "--limiter", "superbee",
                            "--slopes", slopes, "--no-progress",
                            "--output", str(tmp_path / "figure.png")])
    assert ("superbee grows without bound" in capsys.readouterr().err) == warns


@pytest.mark.parametrize("limiter", [0, 1, 2, 7])
def test_numpy_slopes_and_ghost_rows_reproduce_computefluxO2(limiter):
    """The loop's pieces, stepped with computefluxO2's midpoint method, give
    computefluxO2's results: the NumPy limiters and the ghost rows built from
    the boundary functions are the module's, to the bit."""
    heun_loop, stability_map = load("heun_loop"), load("stability_map")
    bar, n = stability_map.Bar(), 40
    rng = np.random.default_rng(limiter)
    U = np.zeros((n + 4, 6))
    U[2:-2] = rng.uniform(-1e-2, 1e-2, (n, 6))
    U[2:-2, 2] = rng.uniform(0.0, 0.5, n)  # damage: the modulus differs cell by cell
    U[2:10] = 0.0  # and a part at rest, as in a run from rest
    expected, actual = U.copy(), U.copy()
    reference = stability_map.o2_stepper(bar, n, limiter)
    loop = heun_loop.bar_stepper(bar, n, limiter, "conserved", "midpoint")
    for _ in range(30):
        reference(expected, 0.4 / n)
        loop(actual, 0.4 / n)
    assert np.array_equal(actual, expected)
    assert not np.array_equal(actual, U)


def test_superbee_growth_comes_from_limiting_the_state_columns():
    """Noise in the elastic pair of a bar at rest, held at both ends, 8 wave
    transits with superbee at CFL 0.5.  The exact solution keeps |eps| below
    twice the initial bound 0.015 (its two characteristic amplitudes are
    bounded by it).  With the state's columns limited one by one the strain
    grows far past that, whatever the time stepping (computefluxO2's midpoint
    method or Heun's); with the characteristic amplitudes limited it stays
    below."""
    heun_loop, stability_map = load("heun_loop"), load("stability_map")
    bar = stability_map.Bar(vd=0.0)
    n, cfl, transits = 100, 0.5, 8
    rng = np.random.default_rng(0)
    start = np.zeros((n + 4, 6))
    start[2:-2, 0:2] = rng.uniform(-0.015, 0.015, (n, 2))
    bound = 2 * 0.015
    largest = {}
    for name in ("computefluxO2", "heun/conserved", "heun/characteristic"):
        step = heun_loop.variants([name])[0].make(bar, n, heun_loop.SUPERBEE)
        U = start.copy()
        peak = 0.0
        for _ in range(int(transits * n / cfl)):
            step(U, cfl / n)
            peak = max(peak, float(np.abs(U[2:-2, 0]).max()))
        largest[name] = peak
    assert largest["computefluxO2"] > 3 * bound, largest
    assert largest["heun/conserved"] > 3 * bound, largest
    assert largest["heun/characteristic"] <= bound, largest


def test_heun_loop_converges_at_second_order_with_van_leer():
    """The smooth pulse of examples/convergence.py on 100, 200 and 400 cells:
    the errors of both pairs fall at order 1.8 or more between the two finer
    grids, and stay within 1 % of those of computefluxO2 (the same spatial
    scheme)."""
    heun_loop = load("heun_loop")
    grids = (100, 200, 400)
    results = heun_loop.convergence_study(grids, heun_loop.VAN_LEER, 0.5,
                                          ("computefluxO2", "heun/conserved"))
    convergence = load("convergence")
    rows = results["heun/conserved"]
    for pair in ("elastic", "second"):
        values = [getattr(row, pair) for row in rows]
        order = convergence.observed_orders(values, grids)[-1]
        assert order >= 1.8, (pair, order)
        reference = [getattr(row, pair) for row in results["computefluxO2"]]
        np.testing.assert_allclose(values, reference, rtol=1e-2)
