#!/usr/bin/env bash
# The WebAssembly decoder in Node against the native library, value for value: every conformance case
# at each rate its reference decodes at, and ch2 of Debian's mricron-data (where present) coded into a
# container, at every prefix of its progressive index, and without the index in doubling prefixes. Skipped (77) without node or the wasm build.
#   run_node_decode.sh NATIVE_DECODE CODEC3D WASM_JS SOURCE_DIR
set -euo pipefail
native=$1 codec=$2 wasm_js=$3 source=$4
command -v node >/dev/null || { echo "skipped: node is not installed"; exit 77; }
[ -f "$wasm_js" ] || { echo "skipped: no WebAssembly build at $wasm_js (cmake --workflow --preset wasm)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
inputs=()
for folder in "$source"/tests/data/conformance/*/; do
  name=$(basename "$folder")
  for reference in "$folder"decode_*.txt; do
    rate=${reference##*/decode_}
    inputs+=("$folder$name.cod:${rate%.txt}")
  done
done
ch2=/usr/share/mricron/templates/ch2.nii.gz
if [ -f "$ch2" ]; then
  "$codec" compress "$ch2" "$work/ch2.zv3" --kind image -q
  # Without its index, as a file coded before the index was recorded: read in doubling prefixes.
  python3 "$source/tests/wasm/drop_index.py" "$work/ch2.zv3" "$work/ch2_without_index.zv3"
  inputs+=("$work/ch2.zv3" "$work/ch2_without_index.zv3")
else
  echo "note: $ch2 is missing (Debian's mricron-data): only the conformance cases are decoded"
fi
# Small slices tiled into a mosaic, which the page places tile by tile.
if /usr/bin/python3 -c "import nibabel" 2>/dev/null; then
  /usr/bin/python3 -c "
import sys, numpy as np, nibabel as nib
z, y, x = np.mgrid[0:20, 0:30, 0:45]
nib.save(nib.Nifti1Image((500 + 300 * np.sin(x / 5.0) * np.cos(y / 7.0) + 10 * z).astype(np.int16).transpose(2, 1, 0), np.eye(4)), sys.argv[1])
" "$work/small.nii"
  "$codec" compress "$work/small.nii" "$work/mosaic.zv3" --layout mosaic --kind image -q
  inputs+=("$work/mosaic.zv3")
fi
mkdir "$work/native" "$work/wasm"
"$native" "$work/native" "${inputs[@]}"
node --no-experimental-fetch "$source/tests/wasm/node_decode.mjs" "$wasm_js" "$source/web/src" "$work/wasm" "${inputs[@]}"
count=0
for file in "$work/native"/*; do
  cmp "$file" "$work/wasm/$(basename "$file")"
  count=$((count + 1))
done
[ "$(ls "$work/wasm" | wc -l)" -eq "$count" ] || { echo "the two decoders wrote different sets of files"; exit 1; }
echo "$count decodings equal, value for value"
