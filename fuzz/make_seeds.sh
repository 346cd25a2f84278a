#!/bin/bash
# Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/: the conformance files and
# coded files of the built encoder (whole when small, and their prefixes, which are files of lower
# rates), small NIfTI files of several kinds (written with nibabel) and their containers made with
# the built codec3D, encoder command lines, and volume descriptions of the round-trip target.
#   fuzz/make_seeds.sh BUILD      (BUILD: a build folder with the programs, for example build-fuzz)
set -euo pipefail

if [ $# -ne 1 ] || [ ! -x "$1/src/codec3D" ] || [ ! -x "$1/src/zivovavo3D" ]; then
    echo "usage: $0 BUILD   (a build folder holding src/codec3D and src/zivovavo3D)" >&2
    exit 2
fi
BUILD=$(realpath "$1")
FUZZ=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$FUZZ")
CORPUS=$FUZZ/corpus
PYTHON=/usr/bin/python3
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

for target in decode header container nifti params roundtrip; do mkdir -p "$CORPUS/$target"; done

# Containers larger than this make libFuzzer mutate and decode large inputs: slow runs, little gain.
MAX_SEED=16384

# A coded file as seeds: two prefixes, which are files of lower rates, of at most the 256 bytes that
# the decode target takes (see run_fuzzers.sh), each also with its header shrunk to the smallest
# volume of its levels (the decode target refuses large volumes); its first bytes hold the header.
coded_seeds() {
    local file=$1 name=$2 prefix seed
    for prefix in 128 256; do
        seed=$CORPUS/decode/$name.prefix$prefix
        head -c "$prefix" "$file" >"$seed"
        "$PYTHON" "$FUZZ/shrink_header.py" "$seed" "$seed.small"
    done
    head -c 64 "$file" >"$CORPUS/header/$name"
}

for file in "$ROOT"/tests/data/conformance/*/*.cod; do coded_seeds "$file" "conformance_$(basename "$file" .cod)"; done
# The counted form ('S' and a big-endian step count in place of the marker 'o'): a count beyond the
# coding's steps, which then ends as the open-ended form does, and a count that stops it early.
while read -r label count; do
    { printf 'S%b' "$count"; tail -c +2 "$ROOT/tests/data/conformance/k8f/k8f.cod"; } >"$WORK/counted.cod"
    coded_seeds "$WORK/counted.cod" "counted_${label}_k8f"
done <<'COUNTS'
beyond \x7f\xff\xff\xff
short \x00\x00\x03\xe8
COUNTS

# Frames of a smooth pattern with some texture, then coded files of several forms and geometries, the
# smallest volumes that the encoder takes (121 pixels a side, 4 frames, 8 for 2 temporal levels).
(
    cd "$WORK"
    "$PYTHON" - <<'PYTHON'
import numpy as np
for keyword, width, height, frames, pel_bytes in [("a", 128, 128, 4, 1), ("b", 121, 121, 8, 2)]:
    y, x = np.mgrid[0:height, 0:width]
    for f in range(frames):
        frame = (x * 3 + y * 2 + f * 17 + ((x * y + f) % 7) * 5) % (256 if pel_bytes == 1 else 4096)
        frame.astype(">u1" if pel_bytes == 1 else ">u2").tofile("%s%03d" % (keyword, f))
PYTHON
    while read -r keyword width height last pel_bytes rate spatial temporal smoothing; do
        name=enc_${keyword}_${rate}_${spatial}${temporal}_${smoothing}
        "$BUILD/src/zivovavo3D" "$keyword" "$name.cod" "$width" "$height" 0 "$last" "$pel_bytes" "$rate" \
            "$spatial" "$temporal" "$smoothing" >/dev/null
        coded_seeds "$name.cod" "$name"
    done <<'CASES'
a 128 128 3 1 0 1 1 0
a 128 128 3 1 0.5 2 1 3
b 121 121 7 2 1 2 1 0
b 121 121 7 2 0 2 2 7
b 121 121 7 2 0 6 1 0
CASES
)

# NIfTI files: datatypes, ranks, both versions and byte orders, an extension, a tail, gzip, a pair.
(
    cd "$WORK"
    "$PYTHON" - <<'PYTHON'
import gzip, shutil
import numpy as np
import nibabel as nib

def volume(shape, dtype):
    return (np.arange(np.prod(shape)) * 7 % 251).reshape(shape).astype(dtype)

def save(name, image):
    nib.save(image, name)

eye = np.eye(4)
save("u8.nii", nib.Nifti1Image(volume((8, 8, 4), np.uint8), eye))
save("i16_4d_v2.nii", nib.Nifti2Image(volume((6, 5, 3, 2), np.int16), eye))
save("f32_be.nii", nib.Nifti1Image(volume((5, 4, 3), ">f4"), eye, nib.Nifti1Header(endianness=">")))
save("u16_2d_v2_be.nii", nib.Nifti2Image(volume((9, 7), ">u2"), eye, nib.Nifti2Header(endianness=">")))
extended = nib.Nifti1Image(volume((4, 4, 2), np.int8), eye)
extended.header.extensions.append(nib.nifti1.Nifti1Extension("comment", b"a seed of the fuzz targets"))
save("i8_extension.nii", extended)
save("pair.hdr", nib.Nifti1Pair(volume((4, 3, 2), np.uint8), eye))
fractions = volume((6, 5, 4), np.float32) / np.float32(7)
save("f64_fractions.nii", nib.Nifti1Image(fractions.astype(np.float64), eye))
fractions.flat[:3] = [np.nan, -np.inf, -0.0]
save("f32_fractions.nii", nib.Nifti1Image(fractions, eye))
with open("pair.hdr", "rb") as hdr, open("pair.img", "rb") as img, open("pair.seed", "wb") as out:
    header = hdr.read()  # the NIfTI target's pair form: 3, the length of the .hdr, the .hdr, the .img
    out.write(bytes([3]) + len(header).to_bytes(2, "little") + header + img.read())
with open("u8.nii", "rb") as source, open("u8_tail.nii", "wb") as out:
    out.write(source.read() + b"bytes after the voxel data")
with open("i16_4d_v2.nii", "rb") as source, gzip.open("i16_4d_v2_gz.nii.gz", "wb") as out:
    shutil.copyfileobj(source, out)
PYTHON
    # The NIfTI target takes its content after one byte that picks the layout (see nifti_fuzzer.cpp).
    for file in *.nii; do
        { printf '\0'; cat "$file"; } >"$CORPUS/nifti/${file%.nii}"
        { printf '\1'; cat "$file"; } >"$CORPUS/nifti/${file%.nii}.gz_form"
    done
    { printf '\2'; cat i16_4d_v2_gz.nii.gz; } >"$CORPUS/nifti/i16_4d_v2.gzip_stream"
    cp pair.seed "$CORPUS/nifti/pair"
    for file in *.nii *.nii.gz pair.hdr; do
        name=${file%%.*}
        "$BUILD/src/codec3D" compress -q -f "$file" "$name.zv3"
        "$BUILD/src/codec3D" compress -q -f --rate 1 "$file" "${name}_rate1.zv3"
    done
    # Every kind of stream, on the one volume.
    for kind in image background labels float; do
        "$BUILD/src/codec3D" compress -q -f --kind "$kind" u8.nii "u8_$kind.zv3"
    done
    "$BUILD/src/codec3D" compress -q -f --quantize 0.5 f64_fractions.nii f64_quantized.zv3
    # Every layout of frames, on the one series.
    for layout in mosaic series; do
        "$BUILD/src/codec3D" compress -q -f --layout "$layout" --rate 1 i16_4d_v2.nii "i16_4d_$layout.zv3"
    done
    for file in *.zv3; do
        if [ "$(stat -c %s "$file")" -le "$MAX_SEED" ]; then cp "$file" "$CORPUS/container/$file"; fi
    done
)

# Encoder command lines, NUL-separated: 10 and 11 arguments, limits at their edges and beyond.
(
    cd "$CORPUS/params"
    while read -r name arguments; do
        printf '%s' "$arguments" | tr ' ' '\0' >"$name"
    done <<'LINES'
lossless mri mri.cod 181 217 0 127 1 0 2 3
smoothing mri mri.cod 181 217 0 127 1 0.5 2 3 7
sixteen_bits ct ct.cod 512 512 10 41 2 1.25 4 1 0
largest k k.cod 8192 8192 0 254 2 16 7 7
too_many_frames k k.cod 121 121 0 511 1 1 1 1
not_a_number k k.cod 12x 121 0 7 1 1 1 1
rate_exponent k k.cod 121 121 0 7 1 1e-40 1 1 0
negative k k.cod -1 121 7 0 1 -3 0 8 -1
LINES
)

# Volumes of the round-trip target, in hexadecimal: sides, frames, pixel size and smoothing, first
# frame, level pair, cut and generator, then the generator's bytes (see roundtrip_fuzzer.cpp). One of
# each generator, and the deep levels: 3,4 and 1,4 over 32 frames, 7 spatial levels.
while read -r name hex; do
    # shellcheck disable=SC2059,SC2001  # the format is the bytes themselves
    printf "$(sed 's/../\\x&/g' <<<"$hex")" >"$CORPUS/roundtrip/$name"
done <<'VOLUMES'
mask 000000000000800100023c003c00010028001e0002001400640003000a000a000100640014000000190032000300
mask_levels34_32frames 0000f000000b800100013c003c001000320028000c001e005a0005000f0014001e00
labels_masked_16bit 000000010000800201040a000a00000001640014000100023c003c0002000314006e000300e000036e006e0000000540000500030006013c003c0002002d00320003001e001e000000140014000100
nearly_constant_16bit 000000010001400334120503000400000006780078000300003c0001000200010000000000000507006400010004
steps_frames 0000030000028004020a2803020005000700
ramp_wrapped_16bit 05090007000080050107011400ff
checkerboard 0f0f01000000200602030000ff
noise_3bits_smoothing7 0000000e000180070264efbe3412
raw_16bit 0000000100008000000306090c0f1215181b1e2124272a2d303336393c3f4245484b4e5154575a5d606366696c6f7275787b7e8184878a8d909396999c9fa2a5a8abaeb1b4b7babdc0c3c6c9cccfd2d5d8dbdee1e4e7eaedf0f3f6f9fcff
wide_7_levels f0f700000006800100008000800002005a0064000200
frames32_4_levels 0000f0000003c0030003050005000500013c003c00400006010002007f0002
VOLUMES

for target in decode header container nifti params roundtrip; do
    echo "$target: $(find "$CORPUS/$target" -type f | wc -l) inputs, $(du -sk "$CORPUS/$target" | cut -f1) KiB"
done
