"""The two example scripts: grid convergence of the schemes and the damaged bar."""

import os
import sys

import numpy as np
import pytest

from helpers import PNG, assert_run_prints_and_writes_figure, load

pytest.importorskip("matplotlib")
pytest.importorskip("tqdm")


@pytest.fixture(scope="module")
def convergence():
    return load("convergence")


@pytest.fixture(scope="module")
def damage_bar():
    return load("damage_bar")


# ---------------------------------------------------------------------------
# Convergence study
# ---------------------------------------------------------------------------

def test_exact_solution_solves_both_wave_systems(convergence):
    """The d'Alembert solutions satisfy U_t + F(U)_x = 0 for both pairs."""
    setup = convergence.Setup()
    x = np.linspace(0.2, 0.8, 61)
    t, h = 0.1, 1e-5

    def state(x, t):
        return convergence.amplitudes_to_state(convergence.exact_amplitudes(x, t, setup), setup)

    U_t = (state(x, t + h) - state(x, t - h)) / (2 * h)
    U_x = (state(x + h, t) - state(x - h, t)) / (2 * h)
    residuals = {
        "eps": U_t[:, 0] - U_x[:, 1] / setup.rho,
        "rho v": U_t[:, 1] - setup.E * U_x[:, 0],
        "beta q": U_t[:, 4] - setup.lc * setup.lc * U_x[:, 5],
        "p": U_t[:, 5] - U_x[:, 4] / setup.beta,
    }
    scale = np.abs(U_t).max()
    for name, residual in residuals.items():
        assert np.abs(residual).max() < 1e-7 * scale, name
    w = convergence.exact_amplitudes(x, t, setup)
    np.testing.assert_allclose(
        convergence.state_to_amplitudes(convergence.amplitudes_to_state(w, setup), setup),
        w, rtol=0, atol=1e-14 * np.abs(w).max(),
    )


@pytest.fixture(scope="module")
def orders(convergence):
    """Observed orders between the two finest grids, per scheme and pair."""
    grids = (100, 200, 400, 800)
    results = convergence.study(grids)
    observed = {}
    for name, rows in results.items():
        elastic = convergence.observed_orders([r.elastic for r in rows], grids)
        second = convergence.observed_orders([r.second for r in rows], grids)
        observed[name] = (elastic[-1], second[-1])
    return observed


# Bounds from what the schemes give on this smooth pulse (the finest pair of
# grids, 400 and 800 cells): first order about 0.95, the limited second-order
# schemes 1.8 to 2.  The superbee slopes cover columns 0 to 4 only, so p
# (column 5) is reconstructed without slope and the (beta q, p) pair stays
# first order with that limiter.
@pytest.mark.parametrize(
    "scheme, elastic_bounds, second_bounds",
    [
        ("first order", (0.85, 1.1), (0.85, 1.1)),
        ("minmod", (1.7, 2.2), (1.7, 2.2)),
        ("van Leer", (1.85, 2.2), (1.85, 2.2)),
        ("superbee", (1.6, 2.2), (0.85, 1.1)),
    ],
)
def test_observed_orders(orders, scheme, elastic_bounds, second_bounds):
    elastic, second = orders[scheme]
    assert elastic_bounds[0] < elastic < elastic_bounds[1], f"elastic pair: order {elastic:.3f}"
    assert second_bounds[0] < second < second_bounds[1], f"(beta q, p) pair: order {second:.3f}"


# ---------------------------------------------------------------------------
# Damaged bar
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("limiter", [0, 1, 2])
def test_damage_bar_physics(damage_bar, limiter):
    """The driven end launches the right wave; damage grows, never falls, stays below 1."""
    bar = damage_bar.Bar()
    result = damage_bar.simulate(n_cells=40, end_time=1.5, limiter=limiter, progress=False)

    # Not yet reached by the wave reflected at the fixed end (at x = 0.5 by
    # t = 1.5): the incident wave v = vd, eps = -vd / c0.
    near = result.x < 0.25
    np.testing.assert_allclose(result.velocity[near], bar.vd, rtol=1e-2)
    np.testing.assert_allclose(result.strain[near], -bar.vd / bar.c0, rtol=1e-2)

    history = result.damage_history
    assert len(history) == result.steps + 1  # every step is recorded on a grid this small
    assert np.all(np.diff(history, axis=0) >= 0.0)
    assert history.max() <= bar.damage_max < 1.0
    # Damage appears where the reflected wave doubled the strain.
    assert result.damage.max() > 0.5
    assert result.x[np.argmax(result.damage)] > 0.75
    assert np.all(result.damage[near] == 0.0)

    # The update is conservative: the momentum changes by the impulse of the
    # forces at the two ends.
    assert abs(result.momentum_change - result.boundary_impulse) <= 1e-12 * abs(
        result.boundary_impulse
    )
    assert 0.0 < result.energy < result.driver_work


def test_damage_bar_energy_balance(damage_bar):
    """The work done on the bar goes into its energy or is dissipated by the
    damage (Y dD/dt, Y = -dpsi/dD) or by the scheme, measured apart: the three
    add up to rounding.  The damage term is the physical one; the scheme's
    shrinks on a finer grid.  (Y taken at the damage before the update instead
    of the mean leaves 4e-3 of the work unaccounted for, Y = E (1 - D)^2 eps^2
    4e-2.)"""
    bar = damage_bar.Bar()
    D, eps, h = np.array([0.1, 0.5, 0.85]), np.array([-0.03, 0.01, 0.2]), 1e-6

    def psi(D):
        return 0.5 * bar.E * (1.0 - D) ** 2 * eps**2

    np.testing.assert_allclose(damage_bar.energy_release_rate(D, eps, bar.E),
                               -(psi(D + h) - psi(D - h)) / (2 * h), rtol=1e-8)

    coarse, fine = (damage_bar.simulate(n_cells=n, progress=False) for n in (25, 100))
    for result in (coarse, fine):
        assert abs(result.energy_imbalance) <= 1e-12 * result.work
        assert result.damage_dissipated > 0.05 * result.work
        assert result.scheme_dissipated > 0.0
        assert abs(result.fixed_end_work) <= 1e-12 * result.work
        # The running totals of the snapshots end at the totals; damage never
        # gives energy back.
        np.testing.assert_array_equal(
            result.energy_history[-1],
            [result.work, result.energy, result.damage_dissipated, result.scheme_dissipated])
        assert np.all(np.diff(result.energy_history[:, 2]) >= 0.0)
    assert fine.scheme_dissipated < 0.6 * coarse.scheme_dissipated

    undamaged = damage_bar.simulate(n_cells=25, bar=damage_bar.Bar(eps_threshold=1.0),
                                    progress=False)
    assert undamaged.damage_dissipated == 0.0 and undamaged.damage.max() == 0.0
    assert 0.0 < undamaged.scheme_dissipated
    assert abs(undamaged.energy_imbalance) <= 1e-12 * undamaged.work

    table = "\n".join(damage_bar.energy_table(coarse))
    for words in ("work of the driver", "dissipated by the damage, integral of Y dD/dt",
                  "dissipated by the scheme", "the three add up"):
        assert words in table


@pytest.mark.parametrize(
    "script, argv, expected",
    [
        (
            "damage_bar",
            ["--cells", "30", "--end-time", "1.2", "--limiter", "superbee", "--no-progress"],
            ["steps:", "time per step", "peak damage", "momentum balance", "energy balance",
             "dissipated by the damage", "dissipated by the scheme", "riemann_solver "],
        ),
        ("convergence", ["--grids", "20", "40"], ["scheme", "van Leer", "superbee", "order"]),
    ],
)
def test_script_writes_summary_and_figure(script, argv, expected, tmp_path, capsys):
    output = tmp_path / "figure.png"
    assert_run_prints_and_writes_figure(script, argv, expected, output, capsys)


def interpreter_runs_of(code, run):
    """run() and how often the interpreter started executing `code` during it
    (None where sys.monitoring is not available, before Python 3.12)."""
    monitoring = getattr(sys, "monitoring", None)
    if monitoring is None:
        return run(), None
    tool = next(t for t in range(6) if monitoring.get_tool(t) is None)
    runs = 0

    def started(code, offset):
        nonlocal runs
        runs += 1

    monitoring.use_tool_id(tool, "test_examples")
    try:
        monitoring.register_callback(tool, monitoring.events.PY_START, started)
        monitoring.set_local_events(tool, code, monitoring.events.PY_START)
        return run(), runs
    finally:
        monitoring.set_local_events(tool, code, 0)
        monitoring.register_callback(tool, monitoring.events.PY_START, None)
        monitoring.free_tool_id(tool)


@pytest.mark.skipif(bool(os.environ.get("RIEMANN_SOLVER_SANITIZED")),
                    reason="numba's compiler is not run under the sanitizer runtimes")
def test_damage_bar_compiled_law_agrees_with_python_law(damage_bar, tmp_path, capsys):
    pytest.importorskip("numba")
    # 60 cells up to the default end time: damage reaches its cap at the fixed
    # end, and (on x86-64 Linux at least) the results of the two laws differ
    # in the last bits.
    argv = ["--cells", "60", "--limiter", "vanleer", "--no-progress"]
    law_code = damage_bar.make_law(damage_bar.Bar().E).__code__
    results, printed, runs = {}, {}, {}
    for law in ("python", "numba"):
        output = tmp_path / f"{law}.png"
        results[law], runs[law] = interpreter_runs_of(
            law_code, lambda: damage_bar.main([*argv, "--law", law, "--output", str(output)]))
        printed[law] = capsys.readouterr().out
        assert output.read_bytes()[:8] == PNG
    assert "material law: python" in printed["python"]
    assert "material law: numba" in printed["numba"]
    assert "time loop" in printed["numba"]
    if runs["numba"] is not None:
        # The module calls the compiled code: the law's Python source never
        # runs (it would if the CFunc object itself were passed).
        assert runs["python"] > 0
        assert runs["numba"] == 0

    # The compiled law and Python's ** may round E (1 - D)**2 differently in
    # the last bit (relative 1e-16).  The scheme and the damage rule are
    # Lipschitz-continuous in the modulus (limiters, wave speeds, the max/min
    # of the damage rule have no jumps), so such differences stay at rounding
    # level: up to about 1e-13 of a field's largest value after the 1440 steps
    # of the default 400-cell run, less here.  1e-9 of that value leaves a wide
    # margin and is still many orders below the effect of any change of the
    # law or the scheme, which moves these fields by percents.
    python, numba = results["python"], results["numba"]
    assert numba.steps == python.steps
    for name in ("state", "strain_history", "damage_history"):
        expected, actual = getattr(python, name), getattr(numba, name)
        np.testing.assert_allclose(actual, expected, rtol=0, atol=1e-9 * np.abs(expected).max(),
                                   err_msg=name)
    for name in ("momentum_change", "boundary_impulse", "driver_work", "energy"):
        assert getattr(numba, name) == pytest.approx(getattr(python, name), rel=1e-9, abs=0), name


def test_damage_bar_compiled_law_without_numba(damage_bar, monkeypatch):
    monkeypatch.setitem(sys.modules, "numba", None)  # numba cannot be imported
    with pytest.raises(SystemExit) as exit_info:
        damage_bar.main(["--cells", "10", "--law", "numba", "--no-progress"])
    assert 'pip install ".[fast]"' in str(exit_info.value.code)
