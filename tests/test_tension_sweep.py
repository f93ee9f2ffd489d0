"""The tension test (examples/tension.py) and its parameter sweep on Dask (examples/sweep.py)."""

import csv
import io
import sys

import numpy as np
import pytest

from helpers import PNG, load

pytest.importorskip("matplotlib")
pytest.importorskip("tqdm")


@pytest.fixture(scope="module")
def tension():
    return load("tension")


# ---------------------------------------------------------------------------
# Tension test
# ---------------------------------------------------------------------------

@pytest.fixture(scope="module")
def tension_run(tension, tmp_path_factory):
    """The script on 40 cells up to t c0/L = 22: past localisation and the break."""
    output = tmp_path_factory.mktemp("tension") / "tension.png"
    result = tension.main(["--cells", "40", "--end-time", "22", "--no-progress",
                           "--output", str(output)])
    return result, output


def test_tension_writes_figure(tension, tension_run):
    result, output = tension_run
    assert output.read_bytes()[:8] == PNG
    text = tension.summary(result)
    for words in ("peak stress at the pulled end", "localisation at", "final state"):
        assert words in text


def test_mid_bar_follows_the_law_until_localisation(tension_run):
    """Pulled slowly, the bar stretches uniformly and its middle follows the
    law's own stress-strain curve, until the weakened section localises the
    deformation; then the middle unloads and the section takes a large strain.

    Tolerances, both at the same instant, before localisation:
    - strain: within 1.5 % of the nominal strain, plus 5 % of |vd| / c0.
      Uniform stretching gives exactly the nominal strain but for the waves
      of the start and the elongation the weakened section takes beyond it.
      The waves: a sudden pull would send a strain step of |vd| / c0 to and
      fro; the smooth ramp leaves less than 2 % of that (measured).  The
      section: localisation is declared when the largest strain reaches 1.25
      times the nominal one, so before that the section (width 0.05 L) takes
      at most 0.05 x 0.25 = 1.25 % of the elongation away from the rest.
    - stress: within 1 % of the law's peak.  On 20 to 200 cells the largest
      difference is 0.2 to 0.35 %: the middle has slightly less strain and,
      having had less, slightly less damage, which act on the stress in opposite
      directions.  1 % is three times that and still discriminates: a 10 %
      change of the damage time moves the law's curve by 4 % of its peak, a
      1 % change of the threshold by 2 %.
    """
    result, _ = tension_run
    specimen = result.specimen
    assert specimen.vd < 0.0
    localised = result.localisation_step
    assert localised is not None
    before = slice(1, localised)
    nominal = result.nominal_strain[before]
    law_peak = result.law_stress.max()

    # The bar is stretched (not compressed), up to well past the threshold.
    assert nominal[-1] > 1.4 * specimen.eps_threshold
    np.testing.assert_allclose(result.mid_strain[before], nominal, rtol=0.015,
                               atol=0.05 * abs(specimen.vd) / specimen.c0)
    np.testing.assert_allclose(result.mid_stress[before], result.law_stress[before],
                               rtol=0, atol=0.01 * law_peak)
    # The comparison covers the softening branch, past the law's peak.
    assert result.law_stress[localised] < 0.9 * law_peak
    # Quasi-static: the pulled end carries the law's peak stress.
    assert result.pulled_end_stress.max() == pytest.approx(law_peak, rel=0.01)

    # After localisation: the weakened section takes the strain, the middle unloads.
    strain = result.state[:, 0]
    where = result.x[np.argmax(strain)] / specimen.length
    assert abs(where - specimen.weak_centre) <= specimen.weak_width
    assert strain.max() > 5.0 * result.nominal_strain[-1]
    assert result.mid_strain[-1] < specimen.eps_threshold
    assert result.state[:, 2].max() == specimen.damage_max


@pytest.mark.parametrize("script", ["tension", "damage_bar"])
def test_cfl_and_superbee_checks(script, tmp_path, capsys):
    main = load(script).main
    base = ["--cells", "12", "--no-progress", "--output", str(tmp_path / "figure.png")]
    with pytest.raises(SystemExit) as refused:
        main([*base, "--cfl", "0.8"])
    assert "--unsafe-cfl" in str(refused.value.code)
    assert not (tmp_path / "figure.png").exists()

    main([*base, "--cfl", "0.8", "--unsafe-cfl", "--limiter", "superbee", "--end-time", "3.5"])
    captured = capsys.readouterr()
    assert "superbee" in captured.err
    assert (tmp_path / "figure.png").read_bytes()[:8] == PNG


# ---------------------------------------------------------------------------
# Sweep on Dask
# ---------------------------------------------------------------------------

GRID = ["--vd", "-0.004", "-0.008", "--threshold", "0.015", "0.02", "--cells", "20",
        "--final-strain-ratio", "3", "--no-progress"]
PAIRS = {(-0.004, 0.015), (-0.004, 0.02), (-0.008, 0.015), (-0.008, 0.02)}


@pytest.fixture(scope="module")
def sweep():
    pytest.importorskip("dask")
    pytest.importorskip("distributed")
    return load("sweep")


@pytest.fixture(scope="module")
def cluster(sweep):
    """A LocalCluster of two single-threaded workers in this process (threads),
    reached over the loopback interface as a cluster given by --scheduler would be."""
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=False, protocol="tcp://",
                      host="127.0.0.1", dashboard_address="127.0.0.1:0") as cluster, \
            Client(cluster) as client:
        yield cluster, client


def csv_rows(path):
    with path.open(newline="") as handle:
        return list(csv.DictReader(handle))


def without_timing(rows):
    return {(row["vd"], row["threshold"]): {k: v for k, v in row.items() if k != "seconds"}
            for row in rows}


def test_sweep_writes_and_resumes(sweep, cluster, tmp_path, capsys):
    local, client = cluster
    workers = set(client.scheduler_info()["workers"])
    table, figure = tmp_path / "sweep.csv", tmp_path / "sweep.png"
    argv = [*GRID, "--scheduler", local.scheduler_address, "--csv", str(table),
            "--output", str(figure)]

    rows, computed = sweep.main(argv)
    assert sorted(computed) == sorted(PAIRS)
    assert figure.read_bytes()[:8] == PNG
    first = csv_rows(table)
    assert {(float(r["vd"]), float(r["threshold"])) for r in first} == PAIRS
    for row in rows:
        # Every run localises, at the law's strength; the strength grows with
        # the threshold and with the pull speed.
        assert not np.isnan(row["localisation_strain"])
        assert row["peak_damage"] > 0.5
        assert row["peak_stress"] == pytest.approx(row["law_peak_stress"], rel=0.02)
    strength = {(row["vd"], row["threshold"]): row["peak_stress"] for row in rows}
    assert strength[-0.004, 0.015] < strength[-0.004, 0.02]
    assert strength[-0.004, 0.015] < strength[-0.008, 0.015]

    # Started again: nothing to compute, the file unchanged.
    capsys.readouterr()
    _, computed = sweep.main(argv)
    assert computed == []
    assert "0 to compute" in capsys.readouterr().out
    assert csv_rows(table) == first

    # One row lost: exactly that run is computed again, with the same results.
    lost = first[2]
    kept = [row for row in first if row is not lost]
    with table.open("w", newline="") as handle:
        writer = csv.DictWriter(handle, fieldnames=list(first[0]))
        writer.writeheader()
        writer.writerows(kept)
        handle.write(",".join(lost[k] for k in list(lost)[:5]))  # and a row cut short
    _, computed = sweep.main(argv)
    assert computed == [(float(lost["vd"]), float(lost["threshold"]))]
    assert without_timing(csv_rows(table)) == without_timing(first)

    # The cluster given by --scheduler is left as it was.
    assert local.status.name == "running"
    assert set(client.scheduler_info()["workers"]) == workers


def test_sweep_refuses_a_file_of_other_settings(sweep, cluster, tmp_path):
    local, _ = cluster
    table = tmp_path / "sweep.csv"
    common = ["--vd", "-0.008", "--threshold", "0.02", "--final-strain-ratio", "2",
              "--no-progress", "--scheduler", local.scheduler_address, "--csv", str(table),
              "--output", str(tmp_path / "sweep.png")]
    sweep.main([*common, "--cells", "12"])
    before = table.read_bytes()
    with pytest.raises(SystemExit) as refused:
        sweep.main([*common, "--cells", "16"])
    assert "other settings" in str(refused.value.code)
    assert table.read_bytes() == before


def test_sweep_on_its_own_local_cluster(sweep, tmp_path):
    """Without --scheduler the sweep starts a LocalCluster of worker processes;
    the code of the two scripts reaches them with the tasks."""
    table = tmp_path / "sweep.csv"
    rows, computed = sweep.main(["--vd", "-0.008", "--threshold", "0.015", "0.02", "--cells",
                                 "12", "--final-strain-ratio", "2", "--workers", "2",
                                 "--no-progress", "--csv", str(table),
                                 "--output", str(tmp_path / "sweep.png")])
    assert set(computed) == {(-0.008, 0.015), (-0.008, 0.02)}
    assert {(float(r["vd"]), float(r["threshold"])) for r in csv_rows(table)} == set(computed)


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("output, progress", [("terminal", True), ("pipe", True),
                                              ("pipe", False)])
def test_sweep_progress(sweep, cluster, tmp_path, monkeypatch, capsys, output, progress):
    """A bar on a terminal; elsewhere a line per finished run (tqdm's
    carriage-return updates would fill a log); nothing with --no-progress."""
    _, client = cluster
    if output == "terminal":
        monkeypatch.setattr(sys, "stderr", Terminal())
    pairs = [(-0.008, 0.015), (-0.008, 0.02)]
    sweep.run_sweep(client, pairs, 12, 2.0, tmp_path / "sweep.csv", progress=progress)
    lines = [line for line in capsys.readouterr().out.splitlines() if " finished: vd " in line]
    bar = sys.stderr.getvalue() if output == "terminal" else ""
    if output == "terminal":
        assert "runs: 100%" in bar and "2/2" in bar
        assert lines == []
    else:
        assert len(lines) == (2 if progress else 0)
        assert not lines or lines[-1].startswith("run 2/2 finished: vd -0.008, threshold 0.0")
