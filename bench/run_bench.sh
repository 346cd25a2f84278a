#!/usr/bin/env bash
# Benchmark on a real MRI volume (128 slices of the ch2 template, 8 bits): bits per voxel,
# speed and peak memory of the encoder at three rates and, when the decoder is built, of
# decoding the lossless file at several rates, with the PSNR of the whole volume; then lossless
# coding on 1, 2 and 4 threads (ZV3_THREADS) beside JPEG-LS (CharLS, one thread, slice by slice)
# on the same voxels, where libcharls-dev is installed.
# Usage: [RUNS=n] bench/run_bench.sh [BUILD]   BUILD = CMake build folder, default build;
# each figure is the best of RUNS runs (default 5). The programs run on one thread
# (ZV3_THREADS=1) except in the thread table.
set -euo pipefail

build=${1:-build}
runs=${RUNS:-5}  # runs of each measurement
width=181 lines=217 first_slice=26 frames=128
voxels=$((width * lines * frames))
encode_rates=(0 0.5 1)
decode_rates=(0 0.25 0.5 1 2)

die() { echo "run_bench: $*" >&2; exit 1; }

program() {
  [[ -x $build/$1 ]] || die "$build/$1 not found: build it first (cmake -S . -B $build && cmake --build $build)"
  realpath "$build/$1"
}

optional_program() { [[ ! -x $build/$1 ]] || realpath "$build/$1"; }

find_ch2() { dpkg -L mricron-data 2>/dev/null | grep '/ch2\.nii\.gz$' | head -n 1 || true; }

install_missing() {
  local packages=()
  [[ -n $(find_ch2) ]] || packages+=(mricron-data)
  [[ -x /usr/bin/time ]] || packages+=(time)
  ((${#packages[@]})) || return 0
  [[ $(id -u) == 0 ]] || die "needs the Debian packages ${packages[*]}; install them as root"
  echo "Installing ${packages[*]} ..."
  local out
  out=$( (apt-get -qq update && DEBIAN_FRONTEND=noninteractive apt-get -qq install -y "${packages[@]}") 2>&1) ||
    { echo "$out" >&2; die "could not install ${packages[*]}"; }
}

# Runs a program $runs times under GNU time with its output in a log; sets cpu (the least
# user + system seconds, as other load on the machine only ever adds time), wall (the least
# elapsed seconds) and rss (the largest peak resident set in KiB).
measure() {
  local log=$1 run user sys elapsed this_rss this_cpu
  shift
  cpu='' wall='' rss=0
  for ((run = 0; run < runs; run++)); do
    if ! /usr/bin/time -f '%e %U %S %M' -o "$work/usage" "$@" >"$log" 2>&1; then
      cat "$log" >&2
      die "$(basename "$1") failed; its output is above"
    fi
    read -r elapsed user sys this_rss < <(tail -n 1 "$work/usage")
    this_cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
    cpu=$(awk -v a="$this_cpu" -v b="${cpu:-$this_cpu}" 'BEGIN { print (a < b) ? a : b }')
    wall=$(awk -v a="$elapsed" -v b="${wall:-$elapsed}" 'BEGIN { print (a < b) ? a : b }')
    if ((this_rss > rss)); then rss=$this_rss; fi
  done
}

# Raw megabytes (10^6 bytes, one per voxel) per CPU second, then peak memory in MB and in
# bytes per voxel.
speed_and_memory() {
  awk -v cpu="$cpu" -v rss="$rss" -v voxels="$voxels" 'BEGIN {
    if (cpu > 0) printf "%10.2f", voxels / 1e6 / cpu; else printf "%10s", "n/a"
    printf " %9.1f %11.2f", rss * 1024 / 1e6, rss * 1024 / voxels }'
}

# Whole-volume PSNR from the per-frame MSE lines of the decoder's compare mode; the frames
# are of equal size, so the volume's MSE is their mean. Each MSE comes with two decimals only,
# which is close enough for a benchmark.
volume_psnr() {
  awk -v frames="$frames" '
    /Frmae [0-9]+: MSE =/ { for (i = 1; i < NF; i++) if ($i == "MSE") sum += $(i + 2); n++ }
    /No diffrence encountered in Frame/ { n++ }
    END {
      if (n != frames) { print "decoder reported " n " of " frames " frames"; exit 1 }
      if (sum == 0) print "inf"; else printf "%.2f\n", 10 * log(65025 / (sum / frames)) / log(10)
    }' "$1"
}

encode_all() {
  echo
  echo "Encoding (2 spatial, 3 temporal levels); MB = 10^6 bytes, speed in MB of raw input per CPU second"
  printf '%-12s %10s %10s %9s %11s\n' "rate asked" "bits/voxel" "MB/CPU s" "peak MB" "bytes/voxel"
  local rate size
  for rate in "${encode_rates[@]}"; do
    measure "$work/encode_$rate.log" "$encoder" ch2_ "coded_$rate" $width $lines 0 $((frames - 1)) 1 "$rate" 2 3
    size=$(stat -c %s "coded_$rate")
    printf '%-12s %10.4f %s\n' "$rate" "$(awk -v s="$size" -v v="$voxels" 'BEGIN { print s * 8 / v }')" \
      "$(speed_and_memory)"
  done
}

decode_all() {
  echo
  echo "Decoding the lossless file, compared with the source; speed in MB of raw output per CPU second"
  printf '%-12s %10s %9s %11s %10s\n' "rate asked" "MB/CPU s" "peak MB" "bytes/voxel" "PSNR (dB)"
  local rate log psnr
  for rate in "${decode_rates[@]}"; do
    log=$work/decode_$rate.log
    measure "$log" "$decoder" coded_0 ch2_ "$rate"
    psnr=$(volume_psnr "$log") || { cat "$log" >&2; die "$psnr"; }
    printf '%-12s %s %10s\n' "$rate" "$(speed_and_memory)" "$psnr"
  done
}

# One line of the thread table: bits per voxel of `coded`, then MB per wall second, per CPU second,
# and peak memory in bytes per voxel, of the last measurement.
thread_line() {
  printf '%-24s %10.4f %10.2f %10.2f %11.2f\n' "$1" "$(awk -v s="$(stat -c %s "$2")" -v v="$voxels" 'BEGIN { print s * 8 / v }')" \
    "$(awk -v w="$wall" -v v="$voxels" 'BEGIN { print (w > 0 ? v / 1e6 / w : 0) }')" \
    "$(awk -v c="$cpu" -v v="$voxels" 'BEGIN { print (c > 0 ? v / 1e6 / c : 0) }')" \
    "$(awk -v r="$rss" -v v="$voxels" 'BEGIN { print r * 1024 / v }')"
}

# The JPEG-LS driver of the codec comparison, built here when libcharls-dev is installed.
charls_driver() {
  [[ -e /usr/include/charls/charls.h ]] || return 0
  local driver=$build_dir/bench/charls_driver source=$root/bench/charls_driver.cpp
  mkdir -p "$build_dir/bench"
  if [[ ! -x $driver || $source -nt $driver ]]; then
    g++ -std=c++17 -O2 -Wall -Wextra "$source" -lcharls -o "$driver" || die "could not build $driver"
  fi
  echo "$driver"
}

threads_all() {
  echo
  echo "Lossless coding on threads (ZV3_THREADS); MB of raw voxels per wall and per CPU second"
  printf '%-24s %10s %10s %10s %11s\n' "run" "bits/voxel" "MB/wall s" "MB/CPU s" "bytes/voxel"
  local threads
  for threads in 1 2 4; do
    measure "$work/threads.log" env ZV3_THREADS=$threads "$encoder" ch2_ coded_t $width $lines 0 $((frames - 1)) 1 0 2 3
    thread_line "encode, $threads thread(s)" coded_t
  done
  if [[ -n $decoder ]]; then
    for threads in 1 2 4; do
      measure "$work/threads.log" env ZV3_THREADS=$threads "$decoder" -s coded_t out 0
      thread_line "decode, $threads thread(s)" coded_t
    done
  fi
  local charls
  charls=$(charls_driver)
  if [[ -z $charls ]]; then
    echo "(libcharls-dev is not installed: no JPEG-LS line)"
    return
  fi
  cat ch2_??? >raw
  measure "$work/charls.log" "$charls" encode raw coded.jls $width $lines $frames 1 8
  thread_line "JPEG-LS encode" coded.jls
  measure "$work/charls.log" "$charls" decode coded.jls raw.out
  cmp -s raw raw.out || die "JPEG-LS did not give the voxels back"
  thread_line "JPEG-LS decode" coded.jls
}

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath "$build")
encoder=$(program src/zivovavo3D)
converter=$(program tools/nifti2frames)
decoder=$(optional_program src/zeriduda3D)
install_missing
ch2=$(find_ch2)
[[ -f $ch2 ]] || die "ch2.nii.gz not found in the mricron-data package"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
gzip -dc "$ch2" >ch2.nii
size=$("$converter" ch2.nii ch2_ $first_slice $frames 1)
[[ $size == "$width $lines" ]] || die "unexpected frame size '$size' of $ch2"
echo "Volume: ch2 slices $first_slice .. $((first_slice + frames - 1)), $width x $lines x $frames voxels, 8 bits" \
  "($voxels bytes raw)"

export ZV3_THREADS=1
encode_all
if [[ -n $decoder ]]; then
  decode_all
else
  echo
  echo "Decoder $build/src/zeriduda3D is not built yet: decoding skipped"
fi
threads_all
