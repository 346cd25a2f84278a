#!/usr/bin/env bash
# Benchmark on a real MRI volume (128 slices of the ch2 template, 8 bits): bits per voxel,
# speed and peak memory of the encoder at three rates and, when the decoder is built, of
# decoding the lossless file at several rates, with the PSNR of the whole volume.
# Usage: [RUNS=n] bench/run_bench.sh [BUILD]   BUILD = CMake build folder, default build;
# each figure is the best of RUNS runs (default 5).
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
# user + system seconds, as other load on the machine only ever adds time) and rss (the
# largest peak resident set in KiB).
measure() {
  local log=$1 run user sys this_rss this_cpu
  shift
  cpu='' rss=0
  for ((run = 0; run < runs; run++)); do
    if ! /usr/bin/time -f '%U %S %M' -o "$work/usage" "$@" >"$log" 2>&1; then
      cat "$log" >&2
      die "$(basename "$1") failed; its output is above"
    fi
    read -r user sys this_rss < <(tail -n 1 "$work/usage")
    this_cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
    cpu=$(awk -v a="$this_cpu" -v b="${cpu:-$this_cpu}" 'BEGIN { print (a < b) ? a : b }')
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

encode_all
if [[ -n $decoder ]]; then
  decode_all
else
  echo
  echo "Decoder $build/src/zeriduda3D is not built yet: decoding skipped"
fi
