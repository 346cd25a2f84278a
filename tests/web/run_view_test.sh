#!/usr/bin/env bash
# The viewer in headless Chromium against codec3D view on ch2 (view_test.mjs). Skipped (77) where
# Chromium, Node, the built page, its npm packages or Debian's mricron-data are missing.
#   run_view_test.sh CODEC3D SOURCE_DIR [SHOT_DIR]
set -euo pipefail
codec=$1 source=$2
ch2=/usr/share/mricron/templates/ch2.nii.gz
skip() { echo "skipped: $1"; exit 77; }
command -v node >/dev/null || skip "node is not installed"
[ -x "${CHROMIUM:-/usr/bin/chromium}" ] || skip "chromium is not installed"
[ -f "$ch2" ] || skip "$ch2 is missing (Debian's mricron-data)"
[ -d "$source/web/node_modules/puppeteer-core" ] || skip "the page's npm packages are missing (npm ci in web/)"
[ -f "$source/web/dist/zv3_wasm.wasm" ] || skip "the page is not built (preset wasm, then npm run build in web/)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
shots=${3:-$work}
"$codec" compress "$ch2" "$work/ch2.zv3" --plane-errors -q
node "$source/tests/web/view_test.mjs" "$codec" "$work/ch2.zv3" "$ch2" "$source/web" "$shots"
