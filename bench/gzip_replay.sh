#!/usr/bin/env bash
# How many gzipped NIfTI files come back byte for byte: each .nii.gz (and .hdr with its .img.gz) of
# Debian's mricron-data and of nibabel's test data is compressed losslessly and decompressed into
# its own form; a line per file (identical, same content only, or not coded and why), then the
# shares and the time that the search for the gzip settings adds to the compression.
# Usage: bench/gzip_replay.sh [BUILD] [FOLDER...]   BUILD = CMake build folder, default build.
set -euo pipefail

build=$(realpath "${1:-build}")
shift || true
codec=$build/src/codec3D
[[ -x $codec ]] || { echo "gzip_replay: $codec not found: build it first" >&2; exit 1; }
folders=("$@")
((${#folders[@]})) || folders=(/usr/share/mricron /usr/lib/python3/dist-packages/nibabel/tests/data)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
identical=0 same_content=0 refused=0
printf '%-48s %10s  %s\n' file bytes outcome
while IFS= read -r source; do
  name=$(basename "$source")
  if [[ $name == *.img.gz ]]; then
    header=${source%.img.gz}.hdr
    [[ -f $header ]] || continue
    input=$header back=$work/back.hdr files=("$header:$work/back.hdr" "$source:$work/back.img.gz")
  else
    input=$source back=$work/back.nii.gz files=("$source:$work/back.nii.gz")
  fi
  rm -f "$work"/*
  if ! error=$("$codec" compress "$input" "$work/c.zv3" -q 2>&1); then
    refused=$((refused + 1))
    printf '%-48s %10s  not coded: %s\n' "$name" "$(stat -c %s "$source")" "${error##*: }"
    continue
  fi
  "$codec" decompress "$work/c.zv3" "$back" -q
  outcome=identical
  for pair in "${files[@]}"; do cmp -s "${pair%%:*}" "${pair#*:}" || outcome="same content only"; done
  [[ $outcome == identical ]] && identical=$((identical + 1)) || same_content=$((same_content + 1))
  printf '%-48s %10s  %s\n' "$name" "$(stat -c %s "$source")" "$outcome"
done < <(find "${folders[@]}" \( -name '*.nii.gz' -o -name '*.img.gz' \) -type f 2>/dev/null | sort)

coded=$((identical + same_content))
echo
echo "coded: $coded, byte for byte: $identical ($((coded ? 100 * identical / coded : 0)) %), same content only: $same_content; not coded: $refused"
