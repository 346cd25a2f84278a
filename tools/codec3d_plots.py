#!/usr/bin/python3
"""Pictures of coded volumes: rate-distortion plots and slice montages.

codec3D runs this script (sweep --plot, slices) and so does bench/compare_codecs.py, each with its
data in files:

  codec3d_plots.py rd DATA.tsv OUT.png [--title TITLE]
      DATA.tsv: a header line, then one line a point; the columns series, bits_per_voxel and psnr_db,
      and optionally psnr_foreground_db (a second panel) and colour (a matplotlib colour for the
      series). Points of one series join in a line; the first series is drawn boldest. Infinite PSNR
      (exact decoding) is left out.
  codec3d_plots.py montage MANIFEST.json OUT.png
      MANIFEST.json: {"title", "width", "height", "peak", "source": FILE, "rows": [{"name",
      "images": [{"bits_per_voxel", "file"}]}]}; each FILE holds width x height float64 values
      (little-endian, line after line), named relative to the manifest. Every row shows its decoded
      slices and their error maps; the error maps of one column share one scale.

  codec3d_plots.py check
      Only says, by its exit status, whether it can draw.

Exit status 0 on success, 1 on bad data, 3 when python3-matplotlib is missing.
"""
import argparse
import csv
import json
import math
import os
import sys

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np
except ImportError as missing:
    print(f"codec3d_plots: {missing}: drawing needs python3-matplotlib "
          "(apt-get install python3-matplotlib)", file=sys.stderr)
    sys.exit(3)

RATE_TICKS = [0.03125, 0.0625, 0.125, 0.25, 0.5, 1, 2, 4, 8, 16]


class Bad_Data(Exception):
    """Data the script cannot draw; the message names the file."""


def Read_Points(path):
    """{series: [(bits per voxel, psnr, psnr foreground or None)]}, in the order of the file, and
    {series: colour} where the file gives them."""
    series, colours = {}, {}
    with open(path, newline="") as file:
        rows = csv.DictReader(file, delimiter="\t")
        missing = {"series", "bits_per_voxel", "psnr_db"} - set(rows.fieldnames or [])
        if missing:
            raise Bad_Data(f"{path}: the header lacks the column(s) {', '.join(sorted(missing))}")
        for line, row in enumerate(rows, start=2):
            try:
                foreground = row.get("psnr_foreground_db")
                point = (float(row["bits_per_voxel"]), float(row["psnr_db"]),
                         float(foreground) if foreground not in (None, "") else None)
            except (TypeError, ValueError):
                raise Bad_Data(f"{path}: line {line} holds a value that is not a number")
            series.setdefault(row["series"], []).append(point)
            if row.get("colour"):
                colours[row["series"]] = row["colour"]
    if not series:
        raise Bad_Data(f"{path}: no points to draw")
    return series, colours


def Draw_Panel(axes, series, colours, column, ylabel):
    rates = []
    for index, (name, points) in enumerate(series.items()):
        finite = sorted((p[0], p[column]) for p in points
                        if p[column] is not None and math.isfinite(p[column]) and p[0] > 0)
        if not finite:
            continue
        x, y = zip(*finite)
        rates += x
        axes.plot(x, y, marker="o" if len(x) < 12 else ".", linewidth=2.6 if index == 0 else 1.4,
                  markersize=5 if index == 0 else 4, label=name, zorder=3 if index == 0 else 2,
                  color=colours.get(name, f"C{index}"))
    axes.set_xscale("log", base=2)
    if rates:
        low, high = min(rates) / 1.15, max(rates) * 1.15
        axes.set_xlim(low, high)
        ticks = [t for t in RATE_TICKS if low <= t <= high]
        axes.set_xticks(ticks)
        axes.set_xticklabels([f"{t:g}" for t in ticks])
    axes.set_xlabel("bits per voxel")
    axes.set_ylabel(ylabel)
    axes.grid(True, which="major", alpha=0.35)
    axes.legend(loc="best", fontsize=9)


def Rate_Distortion(args):
    series, colours = Read_Points(args.data)
    foreground = any(p[2] is not None for points in series.values() for p in points)
    figure, panels = plt.subplots(1, 2 if foreground else 1, figsize=(12 if foreground else 6.5, 4.8),
                                  squeeze=False)
    Draw_Panel(panels[0][0], series, colours, 1, "PSNR, whole volume (dB)")
    if foreground:
        Draw_Panel(panels[0][1], series, colours, 2, "PSNR, foreground voxels (dB)")
    figure.suptitle(args.title or os.path.basename(args.data))
    figure.tight_layout()
    figure.savefig(args.out, format="png", dpi=110)


def Read_Slice(folder, name, width, height):
    path = os.path.join(folder, name)
    values = np.fromfile(path, dtype="<f8")
    if values.size != width * height:
        raise Bad_Data(f"{path}: {values.size} values, not the {width} x {height} of the manifest")
    return values.reshape(height, width)


def Read_Manifest(path):
    try:
        with open(path) as file:
            manifest = json.load(file)
        folder = os.path.dirname(os.path.abspath(path))
        width, height = int(manifest["width"]), int(manifest["height"])
        source = Read_Slice(folder, manifest["source"], width, height)
        rows = [(row["name"], [(float(image["bits_per_voxel"]), Read_Slice(folder, image["file"], width, height))
                               for image in row["images"]]) for row in manifest["rows"]]
        return manifest.get("title", ""), float(manifest["peak"]), source, rows
    except (KeyError, TypeError, ValueError) as error:
        raise Bad_Data(f"{path}: not a montage manifest ({error})")


def Slice_PSNR(decoded, source, peak):
    mse = float(np.mean((decoded - source) ** 2))
    return math.inf if mse == 0 else 10 * math.log10(max(peak, 1.0) ** 2 / mse)


def Label(axes, text):
    axes.text(0.95, 0.5, text, ha="right", va="center", fontsize=11, transform=axes.transAxes)


def Montage(args):
    title, peak, source, rows = Read_Manifest(args.manifest)
    columns = 1 + max((len(images) for _, images in rows), default=0)
    aspect = source.shape[0] / source.shape[1]
    figure, grid = plt.subplots(2 * len(rows), columns, squeeze=False, layout="constrained",
                                figsize=(2.6 * columns, (2.4 * aspect + 0.7) * 2 * len(rows) + 0.6))
    for axes in grid.flat:
        axes.set_axis_off()
    low, high = float(source.min()), float(source.max())
    grid[0][0].imshow(source, cmap="gray", vmin=low, vmax=high, origin="lower")
    grid[0][0].set_title("source", fontsize=10)
    for r, (name, _) in enumerate(rows):
        if r > 0:
            Label(grid[2 * r][0], name)
        Label(grid[2 * r + 1][0], f"{name}:\ndecoded − source")
    for column in range(1, columns):
        errors = [images[column - 1][1] - source for _, images in rows if column - 1 < len(images)]
        limit = max(1.0, max(float(np.abs(e).max()) for e in errors))  # one scale for a column's rate
        shown = None
        for r, (name, images) in enumerate(rows):
            if column - 1 >= len(images):
                continue
            rate, decoded = images[column - 1]
            error = decoded - source
            top, bottom = grid[2 * r][column], grid[2 * r + 1][column]
            top.imshow(decoded, cmap="gray", vmin=low, vmax=high, origin="lower")
            psnr = Slice_PSNR(decoded, source, peak)
            quality = f"slice PSNR {psnr:.1f} dB" if math.isfinite(psnr) else "exact"
            top.set_title(f"{name}\n{rate:g} bits/voxel, {quality}", fontsize=10)
            shown = bottom.imshow(error, cmap="RdBu_r", vmin=-limit, vmax=limit, origin="lower")
            bottom.set_title(f"largest error {float(np.abs(error).max()):g}", fontsize=9)
        figure.colorbar(shown, ax=grid[-1, column], orientation="horizontal", fraction=0.05, pad=0.02, shrink=0.9)
    figure.suptitle(title, fontsize=12)
    figure.savefig(args.out, format="png", dpi=100)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    rd = commands.add_parser("rd", help="PSNR against bits per voxel")
    rd.add_argument("data")
    rd.add_argument("out")
    rd.add_argument("--title", default="")
    rd.set_defaults(run=Rate_Distortion)
    montage = commands.add_parser("montage", help="a slice decoded at several rates, with its error maps")
    montage.add_argument("manifest")
    montage.add_argument("out")
    montage.set_defaults(run=Montage)
    commands.add_parser("check", help="exit status 0 where drawing works").set_defaults(run=lambda args: None)
    args = parser.parse_args()
    try:
        args.run(args)
    except (Bad_Data, OSError) as error:
        print(f"codec3d_plots: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
