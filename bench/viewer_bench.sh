#!/usr/bin/env bash
# The viewer's figures on ch2 (Debian's mricron-data): lossless decoding on one thread natively and in
# WebAssembly (Node, and Chromium's worker as the page runs it), the time to the first picture on the
# loopback, and the .wasm's size. Needs the default and wasm builds and the built page (README).
#   bench/viewer_bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
wasm=build-wasm/src/wasm
ch2=/usr/share/mricron/templates/ch2.nii.gz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/src/codec3D" compress "$ch2" "$work/ch2.zv3" --kind image --plane-errors -q
"$build/src/codec3D" extract "$work/ch2.zv3" "$work/ch2.cod" -q
native=$("$build/tests/native_decode" --time "$work/ch2.cod")
node_ms=$(node --no-experimental-fetch -e '
  const fs = require("fs");
  require(process.argv[1])().then((m) => {
    const coded = fs.readFileSync(process.argv[2]);
    const p = m._malloc(coded.length);
    m.HEAPU8.set(coded, p);
    let best = Infinity;
    for (let k = 0; k < 5; ++k) {
      const start = performance.now();
      if (m._zv3w_decode_coded(p, coded.length, 0) !== 0) throw new Error(m.UTF8ToString(m._zv3w_error()));
      best = Math.min(best, performance.now() - start);
    }
    console.log(best.toFixed(1));
  });' "$PWD/$wasm/zv3_wasm.js" "$work/ch2.cod")
tests/web/run_view_test.sh ranges "$build/src/codec3D" "$PWD" "$work" >/dev/null
read -r chromium first_ms first_bytes < <(node -e '
  const shots = require(process.argv[1]);
  const last = shots[shots.length - 1], first = shots[0];
  console.log(last.decodeMs.toFixed(1), first.shownMs.toFixed(0), first.bytesRead);' "$work/viewer-shots.json")
printf 'ch2 lossless decoding, one thread: native %s ms, WebAssembly in Node %s ms (%.2f x), in Chromium %s ms (%.2f x)\n' \
  "$native" "$node_ms" "$(echo "$node_ms / $native" | bc -l)" "$chromium" "$(echo "$chromium / $native" | bc -l)"
printf 'first picture on the loopback: %s ms after opening, %s of %s bytes\n' "$first_ms" "$first_bytes" \
  "$(stat -c %s "$work/ch2.zv3")"
printf '.wasm: %s bytes, %s gzipped (-9)\n' "$(stat -c %s "$wasm/zv3_wasm.wasm")" "$(gzip -9c "$wasm/zv3_wasm.wasm" | wc -c)"
