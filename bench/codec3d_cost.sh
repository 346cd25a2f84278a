#!/usr/bin/env bash
# What codec3D costs on the ch2 head (181 slices, 8 bits), lossless:
# 1. its processor time against the encoder and decoder programs on the same frames, all on one
#    thread (codec3D --threads 1, ZV3_THREADS=1), and that the program's
#    file of those frames is byte for byte the container's stream;
# 2. the slab table: size and wall time of compress and decompress with 1, 2, 4 and 8 slabs on 1, 2
#    and 4 threads.
# Usage: [RUNS=n] bench/codec3d_cost.sh [BUILD]   BUILD = CMake build folder, default build; each
# figure is the best of RUNS runs (default 7), since other load only ever adds time.
set -euo pipefail

build=$(realpath "${1:-build}")
runs=${RUNS:-7}
ch2=/usr/share/mricron/templates/ch2.nii.gz
for program in codec3D zivovavo3D zeriduda3D; do
  [[ -x $build/src/$program ]] || { echo "codec3d_cost: $build/src/$program not found: build it first" >&2; exit 1; }
done
[[ -f $ch2 && -x /usr/bin/time ]] || { echo "codec3d_cost: needs the Debian packages mricron-data and time" >&2; exit 1; }
codec=$build/src/codec3D encoder=$build/src/zivovavo3D decoder=$build/src/zeriduda3D

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
gunzip -c "$ch2" >ch2.nii

# The best user+system (cpu) or elapsed (wall) seconds of RUNS runs of a command.
best() {
  local field=$1 best="" t
  shift
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -f '%U %S %e' -o time.txt "$@" >/dev/null 2>&1
    if [[ $field == cpu ]]; then t=$(awk '{ print $1 + $2 }' time.txt); else t=$(awk '{ print $3 }' time.txt); fi
    best=$(awk -v a="$t" -v b="$best" 'BEGIN { print (b == "" || a < b) ? a : b }')
  done
  echo "$best"
}

# The frames that the container codes: its stream decoded by the decoder program, which names them
# frameR000 onwards.
"$codec" compress ch2.nii ch2.zv3 --threads 1 -q
"$codec" extract ch2.zv3 stream.cod -q
"$decoder" -s stream.cod frame 0 >/dev/null
read -r width height frames spatial temporal < <("$codec" info ch2.zv3 --json | /usr/bin/python3 -c \
  'import json, sys; s = json.load(sys.stdin)["streams"][0]; print(*s["coded_size"], *s["levels"])')
encode=(env ZV3_THREADS=1 "$encoder" frameR program.cod "$width" "$height" 0 $((frames - 1)) 1 0 "$spatial" "$temporal")
"${encode[@]}" >/dev/null
cmp -s program.cod stream.cod && same="byte-identical" || same="DIFFERENT"
echo "ch2: $frames frames of $width x $height, levels $spatial,$temporal; the program's file and the stream: $same"

echo
echo "| one thread, best of $runs | codec3D cpu s | program cpu s | ratio |"
echo "|---|---:|---:|---:|"
row() {
  local what=$1 tool program
  shift
  tool=$(best cpu "$@")
  program=$(best cpu "${reference[@]}")
  echo "| $what | $tool | $program | $(awk -v a="$tool" -v b="$program" 'BEGIN { printf "%.3f", a / b }') |"
}
reference=("${encode[@]}")
row "compress .nii" "$codec" compress ch2.nii out.zv3 --threads 1 -q -f
row "compress .nii.gz" "$codec" compress "$ch2" out.zv3 --threads 1 -q -f
reference=(env ZV3_THREADS=1 "$decoder" -s program.cod decoded 0)
row "decompress to .nii" "$codec" decompress ch2.zv3 out.nii --threads 1 -q -f
row "decompress to .nii.gz" "$codec" decompress ch2.zv3 out.nii.gz --threads 1 -q -f

echo
echo "| slabs | bytes | size vs 1 slab | threads | compress wall s | decompress wall s |"
echo "|---:|---:|---:|---:|---:|---:|"
for slabs in 1 2 4 8; do
  "$codec" compress ch2.nii slabs$slabs.zv3 --slabs "$slabs" -q
  bytes=$(stat -c %s slabs$slabs.zv3)
  growth=$(awk -v a="$bytes" -v b="$(stat -c %s ch2.zv3)" 'BEGIN { printf "%+.2f %%", 100 * (a / b - 1) }')
  for threads in 1 2 4; do
    compress=$(best wall "$codec" compress ch2.nii out.zv3 --slabs "$slabs" --threads "$threads" -q -f)
    decompress=$(best wall "$codec" decompress slabs$slabs.zv3 out.nii --threads "$threads" -q -f)
    echo "| $slabs | $bytes | $growth | $threads | $compress | $decompress |"
  done
done
