#!/usr/bin/python3
"""Foreground PSNR of the brain-extracted mricron-data volumes at 0.25, 0.5 and 1 bits per voxel of
the whole file: the lossless file truncated to the rate (as bench/compare_codecs.py does), coded
by the core coder alone (--kind image) and with the background kind (auto), beside the JPEG XL
figures of bench/results/lossy.tsv. The foreground: the voxels above the volume's lowest value.

Usage: bench/kinds_lossy.py [BUILD] [FOLDER]   (defaults: build, /usr/share/mricron/templates)
"""
import csv
import os
import subprocess
import sys
import tempfile

import nibabel
import numpy as np

RATES = (0.25, 0.5, 1.0)
VOLUMES = ("ch2bet", "ch2better")


def Run(*arguments):
    subprocess.run(arguments, check=True, capture_output=True)


def Psnr(source, decoded, where):
    error = decoded[where].astype(np.float64) - source[where]
    peak = float(source.max()) - float(source.min())
    return 10 * np.log10(peak * peak / np.mean(error * error)) if error.any() else float("inf")


def At_Rate(codec, lossless, rate, voxels, folder):
    """The truncated file within 1 % of the rate (the container's own bytes corrected for), decoded."""
    cut, decoded = os.path.join(folder, "cut.zv3"), os.path.join(folder, "cut.nii")
    asked = rate
    for _ in range(4):
        Run(codec, "truncate", lossless, cut, "--rate", f"{asked:.6g}", "-q", "-f")
        size = os.path.getsize(cut)
        if abs(size * 8 / voxels / rate - 1) <= 0.005:
            break
        asked -= (size * 8 / voxels - rate)
    Run(codec, "decompress", cut, decoded, "-q", "-f")
    return size * 8 / voxels, np.asanyarray(nibabel.load(decoded).dataobj)


def Jpeg_Xl(results):
    table = {}
    with open(results) as rows:
        for row in csv.DictReader(rows, delimiter="\t"):
            if row["codec"] == "JPEG XL (libjxl)" and row["psnr_foreground_db"]:
                table[(row["volume"], float(row["target_bpv"]))] = float(row["psnr_foreground_db"])
    return table


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    folder = sys.argv[2] if len(sys.argv) > 2 else "/usr/share/mricron/templates"
    codec = os.path.join(build, "src", "codec3D")
    jxl = Jpeg_Xl(os.path.join(os.path.dirname(os.path.abspath(__file__)), "results", "lossy.tsv"))
    print("| volume | bits/voxel | core coder only | with background | gain dB | JPEG XL |")
    print("|---|---:|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as work:
        for name in VOLUMES:
            path = os.path.join(folder, name + ".nii.gz")
            source = np.asanyarray(nibabel.load(path).dataobj)
            foreground = source != source.min()
            files = {}
            for kind in ("image", "auto"):
                files[kind] = os.path.join(work, f"{name}_{kind}.zv3")
                Run(codec, "compress", path, files[kind], "--kind", kind, "-q", "-f")
            for rate in RATES:
                psnr = {}
                for kind, lossless in files.items():
                    _, decoded = At_Rate(codec, lossless, rate, source.size, work)
                    psnr[kind] = Psnr(source, decoded, foreground)
                print(f"| {name} | {rate:g} | {psnr['image']:.2f} | {psnr['auto']:.2f} | "
                      f"{psnr['auto'] - psnr['image']:+.2f} | {jxl.get((name, rate), float('nan')):.2f} |", flush=True)


if __name__ == "__main__":
    main()
