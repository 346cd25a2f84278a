#!/usr/bin/python3
"""Sizes of 4D and small-frame files under each layout, against gzip -9 and xz -9 of the .nii.

Real files: nibabel's example4d.nii.gz and functional.nii, dcm2niix conversions of nibabel's
mosaic DTI (0.dcm, 1.dcm: 36 x 36 x 48 x 2) and DWI (siemens_dwi_*.dcm.gz: 128 x 128 x 48 x 2);
fMRI-like series made from example4d: its two time points' mean, cropped or whole, with a slow
signal and noise (64 x 64 x 24 x 60 and 128 x 96 x 24 x 100, int16). Every coding is decompressed
and compared with its source byte for byte. Prints a Markdown table; the README holds its output.

Usage: bench/layouts.py [BUILD]   BUILD = CMake build folder, default build.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import nibabel as nib
import numpy as np

NIBABEL = os.path.dirname(nib.__file__)
DATA = os.path.join(NIBABEL, "tests", "data")
NICOM = os.path.join(NIBABEL, "nicom", "tests", "data")


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw)


def dcm2niix(work, name, dicoms):
    folder = os.path.join(work, name)
    os.makedirs(folder)
    for d in dicoms:
        target = os.path.join(folder, os.path.basename(d).removesuffix(".gz"))
        if d.endswith(".gz"):
            with open(target, "wb") as out:
                out.write(run("zcat", d).stdout)
        else:
            shutil.copy(d, target)
    run("dcm2niix", "-z", "n", "-o", folder, "-f", name, folder)
    return os.path.join(folder, name + ".nii")


def fmri_like(work, name, shape, seed):
    """A series of `shape` (x, y, z, t) from example4d's mean volume: a slow signal and noise."""
    image = nib.load(os.path.join(DATA, "example4d.nii.gz"))
    base = np.asarray(image.dataobj, dtype=np.float64).mean(axis=3)
    x0, y0 = (base.shape[0] - shape[0]) // 2, (base.shape[1] - shape[1]) // 2
    base = base[x0:x0 + shape[0], y0:y0 + shape[1], :shape[2]]
    rng = np.random.default_rng(seed)
    t = np.arange(shape[3])
    drift = 1 + 0.01 * np.sin(2 * np.pi * t / 20)
    series = base[..., None] * drift + rng.normal(0, 0.02 * base.mean(), shape)
    path = os.path.join(work, name + ".nii")
    nib.save(nib.Nifti1Image(series.round().clip(-32768, 32767).astype(np.int16), image.affine), path)
    return path


def plain_nii(work, path):
    """The source as an uncompressed .nii, for gzip and xz to code."""
    image = nib.load(path)
    out = os.path.join(work, os.path.basename(path).replace(".nii.gz", "") .removesuffix(".nii") + "_raw.nii")
    nib.save(nib.Nifti1Image(np.asarray(image.dataobj), image.affine, image.header), out)
    return out


def size_of(command, path):
    return len(run(*command, "-c", path).stdout)


def coded(codec, source, layout, work):
    out = os.path.join(work, "coded.zv3")
    start = time.monotonic()
    run(codec, "compress", source, out, "--layout", layout, "-f", "-q", "--threads", "1")
    seconds = time.monotonic() - start
    back = os.path.join(work, "back.nii")
    run(codec, "decompress", out, back, "-f", "-q")
    raw = plain_nii(work, source) if source.endswith(".gz") else source
    if not np.array_equal(np.asarray(nib.load(back).dataobj), np.asarray(nib.load(raw).dataobj)):
        sys.exit(f"{source}: the {layout} layout does not decode to its source")
    info = json.loads(run(codec, "info", out, "--json").stdout)
    first = info["streams"][0]
    return os.path.getsize(out), f"{first['layout']} {first['kind']}", len(info["streams"]), seconds


def main():
    build = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else "build")
    codec = os.path.join(build, "src", "codec3D")
    work = tempfile.mkdtemp()
    try:
        files = [
            ("example4d (128x96x24x2)", os.path.join(DATA, "example4d.nii.gz")),
            ("functional (17x21x3x20)", os.path.join(DATA, "functional.nii")),
            ("DTI mosaic (36x36x48x2)", dcm2niix(work, "dti36", [os.path.join(NICOM, f) for f in ("0.dcm", "1.dcm")])),
            ("DWI (128x128x48x2)", dcm2niix(work, "dwi", [os.path.join(NICOM, f"siemens_dwi_{b}.dcm.gz")
                                                           for b in (0, 1000)])),
            ("fMRI-like 64x64x24x60", fmri_like(work, "fmri64", (64, 64, 24, 60), 1)),
            ("fMRI-like 128x96x24x100", fmri_like(work, "fmri128", (128, 96, 24, 100), 2)),
        ]
        print("| file | gzip -9 | xz -9 | slices (before) | auto: layout kind, streams | auto bytes | auto / gzip -9 "
              "| auto / xz -9 | auto / slices | compress s (slices, auto) |")
        print("|---|---:|---:|---:|---|---:|---:|---:|---:|---:|")
        for name, path in files:
            raw = plain_nii(work, path)
            gz, xz = size_of(["gzip", "-9"], raw), size_of(["xz", "-9"], raw)
            before, _, _, t0 = coded(codec, raw, "slices", work)
            after, layout, streams, t1 = coded(codec, raw, "auto", work)
            print(f"| {name} | {gz} | {xz} | {before} | {layout}, {streams} | {after} | {after / gz:.3f} "
                  f"| {after / xz:.3f} | {after / before:.3f} | {t0:.2f}, {t1:.2f} |")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
