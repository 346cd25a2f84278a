#!/usr/bin/python3
"""Rewrites the header of coded files for the smallest volume that their levels, pixel size and
padding take, so that the decode target spends its time on the decoding paths and not on large
inverse transforms.

The header's fields are coded with equal odds at the start of the arithmetic code, so its bits are
the file's first bits (after the marker, or the marker and step count of the counted form), and
the code state after them is the same whatever their values: the coded data that follows stays a
valid code, decoded now for the smaller volume.
    fuzz/shrink_header.py IN OUT [IN OUT ...]
"""
import sys

# (name, bits) in coding order, as the header is coded.
FIELDS = [("width_high", 6), ("lines_high", 6), ("width_low", 8), ("lines_low", 8), ("frames", 8),
          ("bit_planes", 5), ("pel_bytes_less_1", 1), ("smoothing", 3), ("mean_shift", 4), ("mean", 10),
          ("spatial_levels", 3), ("temporal_levels", 3), ("first_frame", 9), ("last_frame", 9)]
HEADER_BYTES = (sum(bits for _, bits in FIELDS) + 7) // 8
SMALLEST_SIDE = 64  # the decoder's smallest volume


def header_start(data):
    """Offset of the header: after the marker 'o', or after 'S' and its 4-byte step count."""
    return 5 if data[:1] == b"S" else 1


def read_fields(data):
    start = header_start(data)
    bits = [(byte >> k) & 1 for byte in data[start:start + HEADER_BYTES] for k in range(8)]
    fields, position = {}, 0
    for name, width in FIELDS:
        value = 0
        for bit in bits[position:position + width]:
            value = value * 2 + bit
        fields[name], position = value, position + width
    return fields


def write_fields(data, fields):
    bits = []
    for name, width in FIELDS:
        bits += [(fields[name] >> (width - 1 - k)) & 1 for k in range(width)]
    start, out = header_start(data), bytearray(data)
    for index in range(HEADER_BYTES):
        chunk = bits[8 * index:8 * index + 8]
        kept = out[start + index] & ~((1 << len(chunk)) - 1) & 0xFF  # bits beyond the header
        out[start + index] = kept | sum(bit << k for k, bit in enumerate(chunk))
    return bytes(out)


def allocated(side):
    return (side + 7) & ~7 if side <= 255 else (side + 15) & ~15


def smallest_side(side, spatial_levels):
    """The smallest side of the same padding whose allocation splits into the levels."""
    padding = allocated(side) - side
    step = max(8, 2 << spatial_levels)
    return -(-(SMALLEST_SIDE + padding) // step) * step - padding


def shrink(data):
    f = read_fields(data)
    width = smallest_side(f["width_high"] * 256 + f["width_low"], f["spatial_levels"])
    lines = smallest_side(f["lines_high"] * 256 + f["lines_low"], f["spatial_levels"])
    frames = min(f["frames"], 2 << f["temporal_levels"])
    f.update(width_high=width >> 8, width_low=width & 255, lines_high=lines >> 8, lines_low=lines & 255,
             frames=frames)
    if f["first_frame"] + frames - 1 > 511:
        f["first_frame"] = 0
    f["last_frame"] = f["first_frame"] + frames - 1
    return write_fields(data, f)


def main(arguments):
    if len(arguments) == 0 or len(arguments) % 2 != 0:
        sys.exit(__doc__)
    for source, destination in zip(arguments[::2], arguments[1::2]):
        with open(source, "rb") as file:
            data = file.read()
        if len(data) < header_start(data) + HEADER_BYTES:
            sys.exit("%s: %d bytes, shorter than a header" % (source, len(data)))
        with open(destination, "wb") as file:
            file.write(shrink(data))


if __name__ == "__main__":
    main(sys.argv[1:])
