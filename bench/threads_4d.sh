#!/usr/bin/env bash
# Compress and decompress times of a 4D series on 1, 2, 4 and 15 threads, one stream a time point
# (--layout slices: the time mosaic that --layout auto picks is one coding): 100 time points of
# 128 x 96 x 24 int16 voxels (a noisy head-like body, made with nibabel), lossless; wall seconds,
# the best of RUNS runs (default 3), since other load only ever adds time.
# Usage: [RUNS=n] bench/threads_4d.sh [BUILD]   BUILD = CMake build folder, default build.
set -euo pipefail

build=$(realpath "${1:-build}")
runs=${RUNS:-3}
codec=$build/src/codec3D
[[ -x $codec ]] || { echo "threads_4d: $codec not found: build it first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work/series.nii" <<'PYTHON'
import sys
import nibabel as nib
import numpy as np
rng = np.random.default_rng(0)
z, y, x = np.meshgrid(np.linspace(-1, 1, 24), np.linspace(-1, 1, 96), np.linspace(-1, 1, 128), indexing="ij")
body = ((x**2 + y**2 + 0.5 * z**2) < 0.8) * (600 + 300 * np.cos(4 * x) * np.sin(3 * y))
volumes = [(body + rng.normal(0, 20, body.shape)).clip(0).astype(np.int16).transpose(2, 1, 0) for _ in range(100)]
nib.save(nib.Nifti1Image(np.stack(volumes, -1), np.eye(4)), sys.argv[1])
PYTHON

best() {
  local best="" start end t
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s.%N)
    "$@"
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc)
    [[ -z $best || $(echo "$t < $best" | bc) == 1 ]] && best=$t
  done
  printf '%.2f' "$best"
}

echo "| threads | compress s | decompress s |"
echo "|---:|---:|---:|"
for threads in 1 2 4 15; do
  c=$(best "$codec" compress "$work/series.nii" "$work/series.zv3" -f -q --layout slices --threads "$threads")
  d=$(best "$codec" decompress "$work/series.zv3" "$work/back.nii" -f -q --threads "$threads")
  cmp -s "$work/series.nii" "$work/back.nii" || { echo "threads_4d: the decompressed file differs" >&2; exit 1; }
  echo "| $threads | $c | $d |"
done
