"""Runs of damage_bar.py and tension.py kept as netCDF files (--save), drawn
again by examples/replot.py, and animated (--animate)."""

import contextlib
import importlib.metadata
import importlib.util
import io
from datetime import datetime

import numpy as np
import pytest

from helpers import PNG, load

pytest.importorskip("matplotlib")
pytest.importorskip("tqdm")
PIL = pytest.importorskip("PIL.Image")

VERSION = importlib.metadata.version("riemann_solver")

# A short run of each script, with its limiter, and the arrays of its result
# that the saved file must give back exactly.
RUNS = {
    "damage_bar": (["--cells", "24", "--end-time", "1.4", "--limiter", "minmod"], "minmod",
                   ["x", "times", "strain_history", "damage_history", "energy_history",
                    "state"]),
    "tension": (["--cells", "12", "--end-time", "2", "--limiter", "superbee"], "superbee",
                ["x", "t", "snapshot_times", "strain_history", "damage_history", "state",
                 "nominal_strain", "mid_stress", "law_stress", "pulled_end_stress"]),
}


@pytest.fixture(scope="module", params=sorted(RUNS))
def saved(request, tmp_path_factory):
    """A script run with --save, --animate and --output, and what it wrote and printed."""
    pytest.importorskip("xarray")
    pytest.importorskip("h5netcdf")
    name = request.param
    argv, limiter, arrays = RUNS[name]
    folder = tmp_path_factory.mktemp(name)
    files = {kind: folder / f"run.{kind}" for kind in ("png", "nc", "gif")}
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        result = load(name).main([*argv, "--no-progress", "--output", str(files["png"]),
                                  "--save", str(files["nc"]), "--animate", str(files["gif"])])
    return name, result, files, limiter, arrays, printed.getvalue()


def test_saved_run_is_self_describing_and_exact(saved):
    import xarray as xr

    name, result, files, limiter, arrays, printed = saved
    assert f"run saved: {files['nc']}" in printed
    with xr.open_dataset(files["nc"]) as dataset:  # any engine xarray picks
        attrs = dict(dataset.attrs)
        assert set(dataset["final_state"].coords["component"].values) >= {"strain", "damage"}
        for variable in ("strain", "stress", "damage", "final_strain", "final_damage"):
            assert dataset[variable].attrs["long_name"]
    assert attrs["source"] == f"examples/{name}.py"
    assert attrs["riemann_solver_version"] == VERSION
    assert datetime.fromisoformat(attrs["created"]).tzinfo is not None
    assert attrs["limiter"] == limiter
    assert "E * (1 - D) ** 2" in attrs["law"] and "damage_max" in attrs["damage_rule"]
    assert attrs["cells"] == result.n_cells
    parameters = result.bar if name == "damage_bar" else result.specimen
    prefix = "bar_" if name == "damage_bar" else "specimen_"
    for field, value in vars(parameters).items():
        assert attrs[prefix + field] == value, field

    # Read back, the run is the same bit for bit.
    module, results = load(name), load("results")
    back = module.from_dataset(results.read_dataset(files["nc"]))
    for array in arrays:
        assert np.array_equal(getattr(back, array), getattr(result, array)), array
    assert back.description == result.description
    assert module.summary(back).splitlines()[-1] == module.summary(result).splitlines()[-1]


def test_replot_draws_the_saved_run_again(saved, tmp_path, capsys):
    """The figure of the saved run is the script's own figure, byte for byte;
    so is the animation."""
    name, result, files, _, _, printed = saved
    again, movie = tmp_path / "again.png", tmp_path / "again.gif"
    load("replot").main([str(files["nc"]), "--output", str(again), "--animate", str(movie)])
    assert f"figure: {again}" in capsys.readouterr().out
    assert files["png"].read_bytes()[:8] == PNG
    assert again.read_bytes() == files["png"].read_bytes()
    assert movie.read_bytes() == files["gif"].read_bytes()

    # The PNG file says where it came from.
    with PIL.open(again) as image:
        description = image.text["Description"]
    assert f"riemann_solver {VERSION}, {name}.py" in description
    assert f"cells = {result.n_cells}" in description
    assert description in printed  # the summary's last line


def test_animation_has_a_frame_per_snapshot(saved):
    name, result, files, _, _, printed = saved
    snapshots = len(result.times if name == "damage_bar" else result.snapshot_times)
    frames = min(snapshots, load("results").MAX_FRAMES)
    assert f"animation: {files['gif']} ({frames} frames)" in printed
    with PIL.open(files["gif"]) as image:
        assert image.n_frames == frames
        first = np.asarray(image.convert("RGB"))
        image.seek(frames - 1)
        last = np.asarray(image.convert("RGB"))
    assert first.shape == last.shape and not np.array_equal(first, last)


def test_frame_rows_keep_the_first_and_last_snapshot():
    frame_rows = load("results").frame_rows
    assert frame_rows(5, limit=10) == [0, 1, 2, 3, 4]
    rows = frame_rows(1000, limit=150)
    assert rows[0] == 0 and rows[-1] == 999 and len(rows) == 150
    assert all(b > a for a, b in zip(rows, rows[1:]))


@pytest.mark.parametrize("script", ["damage_bar", "tension"])
def test_options_checked_before_the_run(script, tmp_path, monkeypatch, capsys):
    main = load(script).main
    figure = tmp_path / "figure.png"
    base = ["--cells", "10", "--no-progress", "--output", str(figure)]
    with pytest.raises(SystemExit) as refused:
        main([*base, "--animate", str(tmp_path / "bar.avi")])
    assert refused.value.code == 2
    assert ".gif or .mp4" in capsys.readouterr().err

    real_find_spec = importlib.util.find_spec
    monkeypatch.setattr(
        importlib.util, "find_spec",
        lambda name, *rest: None if name == "xarray" else real_find_spec(name, *rest))
    with pytest.raises(SystemExit) as refused:
        main([*base, "--save", str(tmp_path / "run.nc")])
    assert 'pip install ".[save]"' in str(refused.value.code)
    monkeypatch.undo()

    from matplotlib import animation

    monkeypatch.setattr(animation.writers, "is_available", lambda name: False)
    with pytest.raises(SystemExit) as refused:
        main([*base, "--animate", str(tmp_path / "bar.mp4")])
    assert "ffmpeg" in str(refused.value.code)
    assert not figure.exists()


def test_replot_refuses_other_files(tmp_path):
    xr = pytest.importorskip("xarray")
    pytest.importorskip("h5netcdf")
    other = tmp_path / "other.nc"
    xr.Dataset({"a": ("x", [1.0, 2.0])}, attrs={"source": "elsewhere"}).to_netcdf(
        other, engine="h5netcdf")
    with pytest.raises(SystemExit) as refused:
        load("replot").main([str(other)])
    assert "not written by damage_bar.py or tension.py" in str(refused.value.code)
