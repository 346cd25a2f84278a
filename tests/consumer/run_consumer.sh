#!/usr/bin/env bash
# Installs the built tree into a temporary prefix, checks that its shared library exports the C
# interface only, builds the consumers against it with find_package (C++ shared and static, C) and
# with pkg-config where present, and checks that each one's coded file is the encoder program's:
# the C++ ones on a generated volume, the C ones on 128 slices of the ch2 template of Debian's
# mricron-data (left out where it is missing). Arguments: build folder, this folder, the encoder
# program, and the compiler flags that the library was built with beyond the usual ones (the
# sanitizers').
set -euo pipefail
build=$1 here=$2 encoder=$3 flags=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
library=$(find "$work/prefix" -name 'libzv3.so.*' -type f | head -n 1)
others=$(nm -D --defined-only "$library" | awk '$3 !~ /^zv3_/ { print $3 }')
[[ -z $others ]] || { echo "$library exports more than the C interface:" >&2; echo "$others" >&2; exit 1; }
echo "${library##*/}: $(nm -D --defined-only "$library" | grep -c ' zv3_') functions of the C interface, nothing else"
cmake -S "$here" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/build" >/dev/null
consumers=("$work/build/consumer_shared" "$work/build/consumer_static")
c_consumers=("$work/build/consumer_c")
if command -v pkg-config >/dev/null; then
  export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig:$work/prefix/lib64/pkgconfig"
  # shellcheck disable=SC2046,SC2086
  g++ -std=c++17 $flags -o "$work/consumer_pkgconfig" "$here/consumer.cpp" $(pkg-config --cflags zv3) \
    -Wl,-Bstatic $(pkg-config --libs zv3) -Wl,-Bdynamic
  consumers+=("$work/consumer_pkgconfig")
  # shellcheck disable=SC2046,SC2086
  gcc -std=c11 $flags -o "$work/consumer_c_pkgconfig" "$here/consumer.c" $(pkg-config --cflags zv3) \
    -Wl,-rpath,"$(pkg-config --variable=libdir zv3)" $(pkg-config --libs zv3) -lz
  c_consumers+=("$work/consumer_c_pkgconfig")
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
ch2=/usr/share/mricron/templates/ch2.nii.gz
if [[ ! -f $ch2 ]]; then
  echo "$ch2 is missing (Debian's mricron-data): the C consumers are built, not run"
  exit 0
fi
for consumer in "${c_consumers[@]}"; do
  rm -f memory_c.cod
  "$consumer" "$ch2"
  [[ -f program_c.cod ]] || "$encoder" c program_c.cod 181 217 0 127 1 0 2 3 >/dev/null  # the frames are the same
  cmp memory_c.cod program_c.cod
  echo "${consumer##*/}: same bytes as the encoder program on ch2"
done
