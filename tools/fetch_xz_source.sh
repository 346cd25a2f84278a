#!/usr/bin/env bash
# Debian's source package xz-utils, unpacked where the wasm preset finds it (build-xz/xz-utils): the
# WebAssembly decoder compiles its LZMA2 decoder from it, as Debian's emscripten has no liblzma.
# apt checks the files against the signed archive index, dpkg-source again against their .dsc. Adds a deb-src
# entry for the release this machine runs where it has none (as root), and reads the package lists.
#   fetch_xz_source.sh [DIR]   (default: build-xz/xz-utils in the source tree)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-$source_dir/build-xz/xz-utils}
[ -f "$target/src/liblzma/api/lzma.h" ] && { echo "xz-utils source: $target"; exit 0; }
if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  cat >/etc/apt/sources.list.d/debian-src.sources <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
fi
download=$(mktemp -d)
trap 'rm -rf "$download"' EXIT
(cd "$download" && { apt-get source --download-only xz-utils || { apt-get update && apt-get source --download-only xz-utils; }; })
mkdir -p "$(dirname "$target")"
rm -rf "$target"
dpkg-source -x "$download"/xz-utils_*.dsc "$target"
echo "xz-utils source: $target"
