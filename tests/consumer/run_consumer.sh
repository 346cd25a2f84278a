#!/usr/bin/env bash
# Installs the built tree into a temporary prefix, builds a consumer against it with find_package
# (shared and static) and with pkg-config where present, and checks that each one's coded file is
# the encoder program's. Arguments: build folder, this folder, the encoder program, and the compiler
# flags that the library was built with beyond the usual ones (the sanitizers').
set -euo pipefail
build=$1 here=$2 encoder=$3 flags=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$here" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/build" >/dev/null
consumers=("$work/build/consumer_shared" "$work/build/consumer_static")
if command -v pkg-config >/dev/null; then
  export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig:$work/prefix/lib64/pkgconfig"
  # shellcheck disable=SC2046,SC2086
  g++ -std=c++17 $flags -o "$work/consumer_pkgconfig" "$here/consumer.cpp" $(pkg-config --cflags zv3) \
    -Wl,-Bstatic $(pkg-config --libs zv3) -Wl,-Bdynamic
  consumers+=("$work/consumer_pkgconfig")
fi
mkdir "$work/run"
cd "$work/run"
for consumer in "${consumers[@]}"; do
  rm -f memory.cod program.cod
  "$consumer"
  "$encoder" f program.cod 128 128 0 7 1 0 2 1 >/dev/null
  cmp memory.cod program.cod
  echo "${consumer##*/}: same bytes as the encoder program"
done
