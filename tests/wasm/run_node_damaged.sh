#!/usr/bin/env bash
# Damaged and crafted containers of every kind in the WebAssembly decoder in Node (node_damaged.mjs).
# Skipped (77) without node or the wasm build.
#   run_node_damaged.sh CODEC3D WASM_JS SOURCE_DIR
set -euo pipefail
codec=$1 wasm_js=$2 source=$3
command -v node >/dev/null || { echo "skipped: node is not installed"; exit 77; }
[ -f "$wasm_js" ] || { echo "skipped: no WebAssembly build at $wasm_js (cmake --workflow --preset wasm)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$source/tests/wasm/make_kinds.py" "$work"
"$codec" compress "$work/background_i16.nii" "$work/image.zv3" --kind image -q
for name in labels_u8 background_i16 float32 series_4d; do
  "$codec" compress "$work/$name.nii" "$work/$name.zv3" -q
done
node --no-experimental-fetch "$source/tests/wasm/node_damaged.mjs" "$wasm_js" "$source/web/src" "$work"/*.zv3
