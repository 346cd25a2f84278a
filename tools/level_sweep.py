#!/usr/bin/python3
"""Codes every integer volume of Debian's mricron-data, and its background mask (a uint8 0/1 volume of
the voxels equal to the volume's lowest value), with `codec3D compress --kind image --verify --levels S,T`
at every level pair that codec3D allows for it, and reports the pairs that fail. Masks and label maps
drive the core coder through long runs of one symbol, which natural volumes seldom reach; the kind is
forced, since by itself codec3D would give them to the general-purpose coder of label maps.

    tools/level_sweep.py [--build BUILD] [--folder FOLDER] [--jobs N] [--threads N]

Runs N codings at once (default 4), each on --threads threads (default 1). Prints a line per volume and
a summary; exit status 1 when any coding failed, 77 when the folder holds no volume.
"""
import argparse
import concurrent.futures
import pathlib
import re
import subprocess
import sys
import tempfile
import time

import nibabel as nib
import numpy as np

ALLOWED = re.compile(r"one of: ([0-9, ]+)$")


def background_mask(source, folder):
    """The voxels of `source` equal to its lowest value, as a uint8 0/1 volume of the same geometry."""
    image = nib.load(source)
    data = np.asanyarray(image.dataobj)
    header = image.header.copy()
    header.set_data_dtype(np.uint8)
    header.set_slope_inter(1, 0)
    path = folder / (source.name.replace(".nii.gz", "") + "_mask.nii.gz")
    nib.save(nib.Nifti1Image((data == data.min()).astype(np.uint8), image.affine, header), path)
    return path


def allowed_pairs(codec, source, folder):
    """The level pairs codec3D takes for `source`: those it lists when it refuses a pair of none."""
    run = subprocess.run([codec, "compress", source, folder / "refused.zv3", "--levels", "0,0", "-q"],
                         capture_output=True, text=True)
    found = ALLOWED.search(run.stderr.strip())
    if run.returncode != 1 or not found:
        raise SystemExit(f"level_sweep: no list of allowed levels for {source}: {run.stderr.strip()}")
    return found.group(1).split()


def code(codec, source, pair, folder, threads):
    """One coding with verification; the failure's message, or None."""
    out = folder / f"{source.name}.{pair}.zv3"
    run = subprocess.run([codec, "compress", source, out, "--kind", "image", "--levels", pair, "--verify",
                          "--threads", str(threads), "-f", "-q"], capture_output=True, text=True)
    out.unlink(missing_ok=True)
    return None if run.returncode == 0 else f"exit {run.returncode}: {run.stderr.strip()}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="the build folder holding src/codec3D")
    parser.add_argument("--folder", default="/usr/share/mricron/templates", help="the .nii.gz volumes")
    parser.add_argument("--jobs", type=int, default=4, help="codings at once")
    parser.add_argument("--threads", type=int, default=1, help="threads of each coding")
    options = parser.parse_args()
    codec = pathlib.Path(options.build, "src", "codec3D").resolve()
    if not codec.is_file():
        raise SystemExit(f"level_sweep: build {codec} first")
    sources = [p for p in sorted(pathlib.Path(options.folder).glob("*.nii.gz"))
               if np.issubdtype(nib.load(p).get_data_dtype(), np.integer)]
    if not sources:
        print(f"level_sweep: no integer .nii.gz volume in {options.folder} (apt-get install mricron-data)",
              file=sys.stderr)
        return 77
    start = time.monotonic()
    failures = []
    pairs_coded = 0
    with tempfile.TemporaryDirectory() as temporary, \
            concurrent.futures.ThreadPoolExecutor(max_workers=options.jobs) as pool:
        folder = pathlib.Path(temporary)
        volumes = [v for s in sources for v in (s, background_mask(s, folder))]
        for volume in volumes:
            begun = time.monotonic()
            pairs = allowed_pairs(codec, volume, folder)
            results = pool.map(lambda pair: (pair, code(codec, volume, pair, folder, options.threads)), pairs)
            failed = [(pair, message) for pair, message in results if message is not None]
            failures += [(volume.name, pair, message) for pair, message in failed]
            pairs_coded += len(pairs)
            shape = "x".join(str(n) for n in nib.load(volume).shape)
            print(f"{volume.name}: {shape}, {len(pairs)} pairs ({' '.join(pairs)}), {len(failed)} failed, "
                  f"{time.monotonic() - begun:.1f} s", flush=True)
    for name, pair, message in failures:
        print(f"FAILED {name} --levels {pair}: {message}")
    print(f"{len(volumes)} volumes, {pairs_coded} codings, {len(failures)} failures, "
          f"{time.monotonic() - start:.0f} s on {options.jobs} x {options.threads} threads")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
