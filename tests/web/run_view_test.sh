#!/usr/bin/env bash
# The viewer in headless Chromium against codec3D view. ranges: ch2 over the ranges of its index
# (view_test.mjs); kinds: the atlas aal, the brain-extracted ch2bet, a small float map and nibabel's
# 4D example (kinds_test.mjs). Skipped (77) where Chromium, Node, the built page, its npm packages or
# Debian's mricron-data are missing.
#   run_view_test.sh ranges|kinds CODEC3D SOURCE_DIR [SHOT_DIR]
set -euo pipefail
mode=$1 codec=$2 source=$3
templates=/usr/share/mricron/templates
skip() { echo "skipped: $1"; exit 77; }
command -v node >/dev/null || skip "node is not installed"
[ -x "${CHROMIUM:-/usr/bin/chromium}" ] || skip "chromium is not installed"
[ -f "$templates/ch2.nii.gz" ] || skip "$templates/ch2.nii.gz is missing (Debian's mricron-data)"
[ -d "$source/web/node_modules/puppeteer-core" ] || skip "the page's npm packages are missing (npm ci in web/)"
[ -f "$source/web/dist/zv3_wasm.wasm" ] || skip "the page is not built (preset wasm, then npm run build in web/)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
shots=${4:-$work}
if [ "$mode" = ranges ]; then
  "$codec" compress "$templates/ch2.nii.gz" "$work/ch2.zv3" --kind image --plane-errors -q
  node "$source/tests/web/view_test.mjs" "$codec" "$work/ch2.zv3" "$templates/ch2.nii.gz" "$source/web" "$shots"
  exit
fi
/usr/bin/python3 "$source/tests/wasm/make_kinds.py" "$work"
cases=("$templates/aal.nii.gz:labels:labels" "$templates/ch2bet.nii.gz:image:background"
  "$work/float32.nii:float:float")
example4d=/usr/lib/python3/dist-packages/nibabel/tests/data/example4d.nii.gz
if [ -f "$example4d" ]; then
  cases+=("$example4d:image:4d")
else
  echo "note: $example4d is missing (Debian's python3-nibabel): no 4D file is viewed"
fi
entries=()
for entry in "${cases[@]}"; do
  IFS=: read -r file display name <<<"$entry"
  "$codec" compress "$file" "$work/$name.zv3" -q
  entries+=("$work/$name.zv3:$file:$display:$name")
done
node "$source/tests/web/kinds_test.mjs" "$codec" "$source/web" "$shots" "${entries[@]}"
