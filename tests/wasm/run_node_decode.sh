#!/usr/bin/env bash
# The WebAssembly decoder in Node against the native library, value for value: every conformance case
# at each rate its reference decodes at; containers of every stream kind (small volumes of
# make_kinds.py, and of Debian's mricron-data where present: ch2 as an image, without its index too,
# ch2bet, the atlas aal and the float map inia19-t1-brain as codec3D chooses) at every prefix that
# the page reads. Skipped (77) without node or the wasm build.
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
# Each volume with the options that give it its kind: FILE[:OPTION...].
/usr/bin/python3 "$source/tests/wasm/make_kinds.py" "$work"
volumes=("$work/labels_u8.nii" "$work/labels_i16.nii.gz" "$work/background_i16.nii:--kind:background"
  "$work/float32.nii" "$work/float64.nii.gz" "$work/float64.nii.gz:--quantize:0.25" "$work/series_4d.nii")
templates=/usr/share/mricron/templates
if [ -f "$templates/ch2.nii.gz" ]; then
  volumes+=("$templates/ch2.nii.gz:--kind:image" "$templates/ch2bet.nii.gz" "$templates/aal.nii.gz"
    "$templates/inia19-t1-brain.nii.gz")
else
  echo "note: $templates/ch2.nii.gz is missing (Debian's mricron-data): only small volumes are decoded"
fi
for volume in "${volumes[@]}"; do
  IFS=: read -r file options <<<"$volume"
  base=$(basename "$file")
  name=${base%%.*}${options//[: .]/_}
  "$codec" compress "$file" "$work/$name.zv3" ${options//:/ } -q
  inputs+=("$work/$name.zv3")
done
if [ -f "$work/ch2_--kind_image.zv3" ]; then
  # Without its index, as a file coded before the index was recorded: read in doubling prefixes.
  python3 "$source/tests/wasm/drop_index.py" "$work/ch2_--kind_image.zv3" "$work/ch2_without_index.zv3"
  inputs+=("$work/ch2_without_index.zv3")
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
node --no-experimental-fetch "$source/tests/wasm/node_decode.mjs" "$wasm_js" "$source/web/src" "$work/wasm" "${inputs[@]}" |
  tee "$work/kinds.txt"
grep -q "stream kinds decoded: 0 1 2 3" "$work/kinds.txt" || { echo "not every stream kind was decoded"; exit 1; }
count=0
for file in "$work/native"/*; do
  cmp "$file" "$work/wasm/$(basename "$file")"
  count=$((count + 1))
done
[ "$(ls "$work/wasm" | wc -l)" -eq "$count" ] || { echo "the two decoders wrote different sets of files"; exit 1; }
echo "$count decodings equal, value for value"
