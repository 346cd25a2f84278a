#!/usr/bin/env bash
# The lossless size of every mricron-data volume with the stream kinds and without them (every
# stream coded by the core coder, `--kind image`), beside its .nii.gz, `xz -9e` of its raw voxels
# (x fastest, as stored) and the JPEG-LS and JPEG XL sizes in bench/results/lossless.tsv; then the
# compress and decompress times of each volume (one thread, the best of 3 runs), and the decompress
# time of the core coder's file beside them. Every
# decompression is checked against the source, byte for byte.
# Usage: bench/kinds_table.sh [BUILD] [FOLDER]   (defaults: build, /usr/share/mricron/templates)
set -euo pipefail
build=${1:-build}
folder=${2:-/usr/share/mricron/templates}
here=$(cd "$(dirname "$0")" && pwd)
codec=$(realpath "$build/src/codec3D")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Bits per voxel of the coded streams, the kinds chosen.
coded() {
  "$codec" info --json "$1" | /usr/bin/python3 -c '
import json, sys
d = json.load(sys.stdin)
print("%.3f" % d["bits_per_voxel"], "+".join(sorted({s["kind"] for s in d["streams"]})))'
}
# The best of 3 wall times of a command, in seconds.
best_time() {
  local best=""
  for _ in 1 2 3; do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    best=$(echo "$start $end ${best:-1e9}" | awk '{t = $2 - $1; print (t < $3 ? t : $3)}')
  done
  printf '%.2f' "$best"
}
# A codec's bits per voxel in the benchmark's results, or a dash.
other() {
  awk -F'\t' -v v="$1" -v c="$2" '$1 == v && $2 == c && $4 != "" {printf "%.3f", $4; found = 1} END {if (!found) printf "—"}' \
    "$here/results/lossless.tsv"
}

echo "| volume | type | .nii.gz | xz -9e | JPEG-LS | JPEG XL | core coder only | new | kind | compress s | decompress s | decompress s, core coder only |"
echo "|---|---|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|"
for source in "$folder"/*.nii.gz; do
  name=$(basename "$source" .nii.gz)
  /usr/bin/python3 -c '
import sys, nibabel, numpy
image = nibabel.load(sys.argv[1])
open(sys.argv[2], "wb").write(numpy.asanyarray(image.dataobj).tobytes(order="F"))
print(image.get_data_dtype(), numpy.prod(image.shape))' "$source" "$work/raw" >"$work/about"
  read -r type voxels <"$work/about"
  bpv() { echo "$1 $voxels" | awk '{printf "%.3f", 8 * $1 / $2}'; }
  gz=$(bpv "$(stat -c %s "$source")")
  xz=$(bpv "$(xz -9e -c "$work/raw" | wc -c)")
  if "$codec" compress "$source" "$work/image.zv3" --kind image --threads 1 -q -f 2>/dev/null; then
    read -r today _ < <(coded "$work/image.zv3")
    image_dec=$(best_time "$codec" decompress "$work/image.zv3" "$work/t.nii" --threads 1 -q -f)
  else
    today="refused"
    image_dec="—"
  fi
  "$codec" compress "$source" "$work/new.zv3" --threads 1 -q -f
  read -r new kind < <(coded "$work/new.zv3")
  "$codec" decompress "$work/new.zv3" "$work/new.nii" --threads 1 -q -f
  gzip -dc "$source" | cmp -s - "$work/new.nii" || { echo "kinds_table: $name does not come back" >&2; exit 1; }
  enc=$(best_time "$codec" compress "$source" "$work/t.zv3" --threads 1 -q -f)
  dec=$(best_time "$codec" decompress "$work/new.zv3" "$work/t.nii" --threads 1 -q -f)
  echo "| $name | $type | $gz | $xz | $(other "$name" "JPEG-LS (CharLS)") | $(other "$name" "JPEG XL (libjxl)") | $today | $new | $kind | $enc | $dec | $image_dec |"
done
