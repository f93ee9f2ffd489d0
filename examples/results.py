"""Keeping what a run of damage_bar.py or tension.py produced, and looking at it again.

- ``--save out/run.nc`` writes the run as a netCDF file through xarray (the
  h5netcdf engine): the space-time fields, the final profiles and the numbers
  of the summary, with the parameters, the law, the limiter, the version of
  riemann_solver and the date of the run as attributes.  xarray, h5netcdf and
  h5py are the optional extra ``save`` (``pip install ".[save]"``).
- ``examples/replot.py out/run.nc`` draws the figure (and, with ``--animate``,
  the animation) of a saved run without running it again.
- ``--animate out/bar.gif`` (or ``.mp4``) writes an animation of the profiles
  against x, one frame per snapshot (at most MAX_FRAMES), with the time shown.
  GIF files are written with Pillow, which matplotlib installs; MP4 files go
  through matplotlib's ffmpeg writer and need the ffmpeg program.

matplotlib and xarray are imported when they are used, not with this module.
"""

from __future__ import annotations

import argparse
import importlib.util
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import NDArray

if TYPE_CHECKING:
    import xarray as xr
    from matplotlib.artist import Artist
    from matplotlib.figure import Figure

ENGINE = "h5netcdf"
SAVE_MISSING = (
    "saving and reading runs needs xarray, h5netcdf and h5py, which are not all installed here; "
    'install them with: pip install ".[save]"'
)
FFMPEG_MISSING = (
    "an MP4 animation needs the ffmpeg program, which matplotlib cannot find here; "
    "install it (Debian: apt-get install ffmpeg) or write a GIF file instead"
)
ANIMATION_SUFFIXES = (".gif", ".mp4")
MAX_FRAMES = 150  # frames of an animation, at most
FPS = 15
DPI = 80
#: The columns of the state array, as the saved files name them.
COMPONENTS = ("strain", "momentum", "damage", "carried", "beta_q", "p")


# ---------------------------------------------------------------------------
# Options and checks made before a run
# ---------------------------------------------------------------------------
def animation_path(text: str) -> Path:
    """The --animate argument: a file name ending in .gif or .mp4."""
    path = Path(text)
    if path.suffix.lower() not in ANIMATION_SUFFIXES:
        raise argparse.ArgumentTypeError(
            f"{text!r}: an animation is written as {' or '.join(ANIMATION_SUFFIXES)}"
        )
    return path


def add_keep_options(parser: argparse.ArgumentParser) -> None:
    """--save FILE.nc and --animate FILE.gif|FILE.mp4."""
    parser.add_argument(
        "--save", type=Path, default=None, metavar="FILE.nc",
        help="also write the run as a netCDF file (fields, profiles, summary, parameters; "
        'needs xarray and h5netcdf: pip install ".[save]"); examples/replot.py draws it again',
    )
    add_animate_option(parser)


def add_animate_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--animate", type=animation_path, default=None, metavar="FILE.gif",
        help="also write an animation of the profiles against x (.gif, or .mp4 with ffmpeg)",
    )


def check_save(path: Path | None) -> None:
    """Stop (SystemExit) before a run whose --save cannot be written."""
    if path is not None:
        require_xarray()


def require_xarray() -> None:
    if any(importlib.util.find_spec(name) is None for name in ("xarray", ENGINE, "h5py")):
        raise SystemExit(SAVE_MISSING)


def check_animation(path: Path | None) -> None:
    """Stop (SystemExit) before a run whose --animate cannot be written."""
    if path is None or path.suffix.lower() != ".mp4":
        return
    from matplotlib import animation

    if not animation.writers.is_available("ffmpeg"):
        raise SystemExit(FFMPEG_MISSING)


# ---------------------------------------------------------------------------
# netCDF files
# ---------------------------------------------------------------------------
def write_dataset(dataset: xr.Dataset, path: Path) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    dataset.to_netcdf(path, engine="h5netcdf")


def read_dataset(path: Path) -> xr.Dataset:
    """A saved run, read whole into memory (the file is closed again)."""
    require_xarray()
    import xarray as xr

    with xr.open_dataset(path, engine=ENGINE) as dataset:
        return dataset.load()


def number(dataset: xr.Dataset, name: str) -> float:
    """A number stored as a variable of no dimension."""
    return float(dataset[name].values)


def array(dataset: xr.Dataset, name: str) -> NDArray[np.float64]:
    result: NDArray[np.float64] = np.asarray(dataset[name].values, dtype=np.float64)
    return result


# ---------------------------------------------------------------------------
# Animations
# ---------------------------------------------------------------------------
@dataclass(frozen=True)
class Panel:
    """One field of an animation: frames x cells values on an axis [low, high].

    Values beyond the axis are drawn at its edge, and the extreme value of the
    frame is written in the corner."""

    label: str
    values: NDArray[np.float64]
    low: float
    high: float
    colour: str
    reference: tuple[float, ...] = ()  # levels drawn as dashed lines


def frame_rows(count: int, limit: int = MAX_FRAMES) -> list[int]:
    """At most `limit` rows out of `count`, evenly spread, the first and the last included."""
    if count <= limit:
        return list(range(count))
    return sorted({int(round(k)) for k in np.linspace(0, count - 1, limit)})


def animate(
    path: Path, x: NDArray[np.float64], times: NDArray[np.float64], panels: Sequence[Panel],
    caption: Callable[[float], str], description: str,
) -> int:
    """Write the animation of `panels` against x / L (`x`, from 0 to 1; GIF
    through Pillow, MP4 through matplotlib's ffmpeg writer), captioned by
    caption(time) at every frame.  Returns the frame count."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.artist import Artist

    rows = frame_rows(len(times))
    fig, axes = plt.subplots(len(panels), 1, sharex=True, figsize=(8.0, 1.9 * len(panels) + 0.9),
                             dpi=DPI, layout="constrained")
    axes = np.atleast_1d(axes)
    lines, notes = [], []
    for ax, panel in zip(axes, panels):
        (line,) = ax.plot(x, np.clip(panel.values[rows[0]], panel.low, panel.high),
                          color=panel.colour)
        for level in panel.reference:
            ax.axhline(level, color="gray", linestyle="--", linewidth=0.8)
        ax.set(ylabel=panel.label, ylim=(panel.low, panel.high), xlim=(0.0, 1.0))
        lines.append(line)
        notes.append(ax.text(0.99, 0.94, "", transform=ax.transAxes, ha="right", va="top",
                             fontsize=8, color=panel.colour))
    axes[-1].set_xlabel("x / L")
    clock = fig.suptitle(caption(float(times[rows[0]])))
    moving: list[Artist] = [*lines, *notes, clock]
    # The layout is made once, for the first frame: laid out again at every
    # frame it would take most of the time.
    fig.canvas.draw()
    fig.set_layout_engine("none")

    def draw(row: int) -> None:
        for line, note, panel in zip(lines, notes, panels):
            values = panel.values[row]
            line.set_ydata(np.clip(values, panel.low, panel.high))
            off = []
            if values.max() > panel.high:
                off.append(f"peak {values.max():.3g}")
            if values.min() < panel.low:
                off.append(f"lowest {values.min():.3g}")
            note.set_text(f"off scale: {', '.join(off)}" if off else "")
        clock.set_text(caption(float(times[row])))

    path.parent.mkdir(parents=True, exist_ok=True)
    if path.suffix.lower() == ".mp4":
        from matplotlib import animation

        writer = animation.FFMpegWriter(fps=FPS, metadata={"comment": description})
        with writer.saving(fig, str(path), dpi=DPI):
            for row in rows:
                draw(row)
                writer.grab_frame()
    else:
        write_gif(fig, moving, draw, rows, path, description)
    plt.close(fig)
    return len(rows)


def write_gif(fig: Figure, moving: Sequence[Artist], draw: Callable[[int], None],
              rows: Sequence[int], path: Path, description: str) -> None:
    """A GIF file of the frames draw(row), through Pillow.  The still parts of the
    figure are drawn once; each frame draws only the `moving` artists over them."""
    from PIL import Image

    canvas = fig.canvas
    for artist in moving:
        artist.set_animated(True)
    canvas.draw()
    background = canvas.copy_from_bbox(fig.bbox)  # type: ignore[attr-defined]
    frames = []
    palette: Image.Image | None = None
    for row in rows:
        draw(row)
        canvas.restore_region(background)  # type: ignore[attr-defined]
        for artist in moving:
            fig.draw_artist(artist)
        rgb = Image.frombuffer("RGBA", canvas.get_width_height(),
                               canvas.buffer_rgba(),  # type: ignore[attr-defined]
                               "raw", "RGBA", 0, 1).convert("RGB")
        # One palette, made for the first frame: the colours stay the same.
        palette = palette or rgb.quantize(colors=255)
        frames.append(rgb.quantize(palette=palette))
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=round(1000 / FPS),
                   loop=0, comment=description.encode())
