#!/usr/bin/env bash
# Compresses every NIfTI volume of Debian's mricron-data losslessly with codec3D, decompresses it and
# checks that the .nii is byte-identical to the gunzipped source; prints a Markdown table of sizes.
# A volume that cannot be coded is listed with the reason it was refused.
# Usage: tools/mricron_roundtrip.sh [BUILD] [FOLDER]   (defaults: build, /usr/share/mricron/templates)
set -euo pipefail
build=${1:-build}
folder=${2:-/usr/share/mricron/templates}
codec=$(realpath "$build/src/codec3D")
[[ -x $codec ]] || { echo "mricron_roundtrip: build $build/src/codec3D first" >&2; exit 1; }
shopt -s nullglob
volumes=("$folder"/*.nii.gz)
# Status 77 tells CTest that the test was skipped.
((${#volumes[@]})) || { echo "mricron_roundtrip: no .nii.gz volumes in $folder (apt-get install mricron-data)" >&2; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
echo "| volume | voxels | type | .nii.gz bytes | .zv3 bytes | bits/voxel | .zv3 / .nii.gz | kind | levels |"
echo "|---|---:|---|---:|---:|---:|---:|---|---|"
for source in "${volumes[@]}"; do
  name=$(basename "$source" .nii.gz)
  if ! message=$("$codec" compress "$source" "$work/$name.zv3" -q 2>&1); then
    echo "| $name | refused: ${message#codec3D: error: } | | | | | | | |"
    continue
  fi
  "$codec" decompress "$work/$name.zv3" "$work/$name.nii" -q
  if ! gzip -dc "$source" | cmp -s - "$work/$name.nii"; then
    echo "mricron_roundtrip: $name does not come back byte for byte" >&2
    failures=$((failures + 1))
  fi
  CODEC=$codec /usr/bin/python3 - "$work/$name.zv3" "$source" "$name" <<'PY' 2>/dev/null || "$codec" info "$work/$name.zv3" | head -1
import json, os, subprocess, sys
info = json.loads(subprocess.run([os.environ.get("CODEC", "codec3D"), "info", "--json", sys.argv[1]],
                                 capture_output=True, text=True, check=True).stdout)
s = info["source"]
voxels = s["dimensions"][0] * s["dimensions"][1] * s["dimensions"][2] * s["volumes"]
gz = os.path.getsize(sys.argv[2])
# Label maps have no levels: the core coder does not code them.
levels = sorted({"%d,%d" % tuple(t["levels"]) for t in info["streams"] if t["kind"] != "labels"})
kinds = sorted({t["kind"] for t in info["streams"]})
print("| %s | %d | %s | %d | %d | %.3f | %.2f | %s | %s |" % (sys.argv[3], voxels, s["datatype"], gz, info["bytes"],
      info["bits_per_voxel"], info["bytes"] / gz, " ".join(kinds), " ".join(levels) or "—"))
PY
done
exit $((failures > 0))
