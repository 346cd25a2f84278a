#!/usr/bin/env bash
# This codec against the codecs users would pick instead: JPEG-LS, JPEG 2000, HTJ2K and JPEG XL slice
# by slice, gzip, zstd and xz on the raw voxels, on volumes of Debian's mricron-data and a synthetic CT.
# Lossless sizes and speeds, lossy PSNR at 0.25 to 2 bits per voxel; TSV files and summary.md in
# bench/results, rate-distortion plots and a slice montage in docs.
# Usage: [RUNS=n] [JOBS=n] [VOLUMES=a,b] bench/compare_codecs.sh [BUILD]
#   BUILD: the CMake build folder with codec3D (default build); RUNS: runs of each lossless timing
#   (default 3); JOBS: codings at once (default: the cores); VOLUMES: a subset of the volumes.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-build}")
codec3d=$build/src/codec3D

die() { echo "compare_codecs: $*" >&2; exit 1; }

[[ -x $codec3d ]] || die "$codec3d not found: build it first (cmake -S . -B $build && cmake --build $build --target codec3D)"

# package: what it brings
packages=(
  "mricron-data:the volumes" "libcharls-dev:JPEG-LS" "libopenjp2-tools:JPEG 2000" "openjph-tools:HTJ2K"
  "libjxl-tools:JPEG XL" "gzip:gzip" "zstd:zstd" "xz-utils:xz" "python3-numpy:the measurements"
  "python3-nibabel:NIfTI files" "python3-matplotlib:the pictures" "g++:the JPEG-LS driver"
)

install_available() {
  local missing=() entry name
  for entry in "${packages[@]}"; do
    name=${entry%%:*}
    dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed' || missing+=("$name")
  done
  ((${#missing[@]})) || return 0
  [[ $(id -u) == 0 ]] || { echo "compare_codecs: not root: skipping what ${missing[*]} would bring" >&2; return 0; }
  apt-get -qq update >/dev/null 2>&1 || true
  local available=()
  for name in "${missing[@]}"; do
    if apt-cache policy "$name" 2>/dev/null | grep -q 'Candidate: [^(]'; then
      available+=("$name")
    else
      for entry in "${packages[@]}"; do
        [[ ${entry%%:*} == "$name" ]] && echo "compare_codecs: $name is not available here: no ${entry#*:}" >&2
      done
    fi
  done
  ((${#available[@]})) || return 0
  echo "Installing ${available[*]} ..."
  DEBIAN_FRONTEND=noninteractive apt-get -qq install -y "${available[@]}" >/dev/null ||
    die "could not install ${available[*]}"
}

install_available
/usr/bin/python3 -c 'import numpy, nibabel, matplotlib' 2>/dev/null ||
  die "needs python3-numpy, python3-nibabel and python3-matplotlib"
[[ -d /usr/share/mricron/templates ]] || die "needs mricron-data"

# The JPEG-LS driver, built beside the build's programs when its source is newer.
charls=""
if [[ -e /usr/include/charls/charls.h ]]; then
  charls=$build/bench/charls_driver
  mkdir -p "$build/bench"
  if [[ ! -x $charls || $root/bench/charls_driver.cpp -nt $charls ]]; then
    g++ -std=c++17 -O2 -Wall -Wextra "$root/bench/charls_driver.cpp" -lcharls -o "$charls" ||
      die "could not build the JPEG-LS driver"
  fi
else
  echo "compare_codecs: libcharls-dev missing: no JPEG-LS" >&2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/compare_codecs.XXXXXX")
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$root/bench/compare_codecs.py" --codec3d "$codec3d" --charls "$charls" \
  --plots "$root/tools/codec3d_plots.py" --results "$root/bench/results" --docs "$root/docs" --work "$work" \
  --runs "${RUNS:-3}" --jobs "${JOBS:-$(nproc)}" --volumes "${VOLUMES:-}" \
  --command "bench/compare_codecs.sh ${1:-build}"
