#!/usr/bin/env bash
# The codec on its built-in example: a synthetic head phantom (184 x 224 x 64, 8 bits) coded
# losslessly, decoded and checked frame by frame, then decoded at a sweep of rates with the
# PSNR of each. The programs' own output goes to logs, shown only when a step fails.
# Usage: tools/demo.sh [BUILD]   BUILD = CMake build folder, default build
set -euo pipefail

build=${1:-build}
width=184 lines=224 frames=64
voxels=$((width * lines * frames))

die() { echo "demo: $*" >&2; exit 1; }

program() {
  [[ -x $build/$1 ]] || die "$build/$1 not found: build it first (cmake -S . -B $build && cmake --build $build)"
  realpath "$build/$1"
}

optional_program() { [[ ! -x $build/$1 ]] || realpath "$build/$1"; }

# Runs a program with its output in a log; shows the log and stops when the program fails.
run() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; die "$(basename "$1") failed; its output is above"; }
}

fail_with_log() {
  cat "$1" >&2
  die "$2"
}

check_lossless() {
  local same
  same=$(grep -c 'No diffrence encountered in Frame' compare.log || true)
  if [[ $same != "$frames" ]] || grep -q 'Frmae' compare.log; then
    fail_with_log compare.log "lossless decoding differs from the phantom: $same of $frames frames identical"
  fi
  echo "Lossless decoding: all $frames frames identical to the phantom"
}

rate_sweep() {
  printf '%s\n' n coded phantom rates.txt 0.25 2 0.25 >answers.txt
  run sweep.log "$decoder" <answers.txt
  [[ -f rates.txt && $(wc -l <rates.txt) == 8 ]] || fail_with_log sweep.log "the rate sweep did not write 8 lines"
  echo "Rate sweep, 0.25 to 2 bits/voxel:"
  printf '%9s %9s\n' rate "PSNR (dB)"
  cat rates.txt
}

phantom=$(program tools/make_phantom)
encoder=$(program src/zivovavo3D)
decoder=$(optional_program src/zeriduda3D)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

run phantom.log "$phantom" phantom
echo "Phantom: $width x $lines x $frames voxels, 8 bits ($voxels bytes raw)"
run encode.log "$encoder" phantom coded $width $lines 0 $((frames - 1)) 1 0 2 3
size=$(stat -c %s coded)
echo "Lossless coding: $size bytes, $(awk -v s="$size" -v v="$voxels" 'BEGIN { printf "%.4f", s * 8 / v }') bits/voxel"

if [[ -z $decoder ]]; then
  echo "The decoder ($build/src/zeriduda3D) is not built yet: decoding skipped"
  exit 0
fi
run compare.log "$decoder" coded phantom 0
check_lossless
rate_sweep
