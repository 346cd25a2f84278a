#!/usr/bin/python3
"""What the background kind's choices cost on the brain-extracted mricron-data volumes: the core
coder's bytes (the Python module's bare `encode`, lossless) of the volume with its background (the
voxels at the lowest value) filled in several ways, cropped to the foreground's box, with the
slices along another axis and at other level pairs; and the mask's bytes as run lengths by LZMA2
beside the ideal adaptive coding of its voxels in the mask coder's 12-neighbour context (a count
of each context's bits). Slabs of at most 248 slices, as codec3D cuts them; frames padded as
`--levels auto` pads them. Slow: a few minutes, 4 processes.

Usage: bench/background_variants.py [BUILD] [VOLUMES]   (defaults: build, ch2bet,ch2better)
"""
import lzma
import math
import os
import sys
from concurrent.futures import ProcessPoolExecutor

import nibabel
import numpy as np

FOLDER = "/usr/share/mricron/templates"
SLAB = 248
# The mask coder's neighbours (dz, dy, dx): 6 in the slice, 6 in the slice before.
CONTEXT = [(0, 0, -1), (0, 0, -2), (0, -1, -1), (0, -1, 0), (0, -1, 1), (0, -2, 0),
           (-1, 0, 0), (-1, 0, 1), (-1, 1, 0), (-1, 0, -1), (-1, -1, 0), (-1, 1, 1)]


def Samples(name):
    """The volume as (slices, lines, pixels) less its lowest value."""
    data = np.asanyarray(nibabel.load(os.path.join(FOLDER, name + ".nii.gz")).dataobj).astype(np.int32)
    data = np.ascontiguousarray(data.transpose(2, 1, 0))
    return data - data.min()


def Edge(samples, background):
    """The foreground voxels that touch the background along an axis."""
    touch = np.zeros_like(background)
    for axis in range(3):
        for shift in (1, -1):
            rolled = np.roll(background, shift, axis)
            edge = [slice(None)] * 3
            edge[axis] = slice(0, 1) if shift == 1 else slice(-1, None)
            rolled[tuple(edge)] = False
            touch |= rolled
    return samples[~background & touch]


def Side(side, spatial):
    """The smallest side from `side` up that takes `spatial` levels."""
    side = max(side, 121)
    while not any(s == spatial for s, _ in codec3d.allowed_levels((4, 256, side))):
        side += 1
    return side


def Core_Bytes(volume, levels):
    """Lossless bytes of the core coder, slab by slab, frames padded as a stream pads them."""
    spatial, temporal = levels
    total = 0
    for first in range(0, volume.shape[0], SLAB):
        slab = volume[first:first + SLAB]
        frames, lines, pixels = slab.shape
        step = 1 << temporal
        padded_frames = max(-(-frames // step) * step, 2 * step)
        slab = np.pad(slab, ((0, 0), (0, Side(lines, spatial) - lines), (0, Side(pixels, spatial) - pixels)),
                      mode="edge")
        if padded_frames > frames:
            slab = np.concatenate([slab, slab[::-1][1:padded_frames - frames + 1]])
        dtype = np.uint8 if volume.max() < 256 else np.uint16
        try:
            total += len(codec3d.encode(slab.astype(dtype), levels=levels))
        except ValueError:
            return None
    return total


def Variants(samples):
    """(label, levels, the core coder's input made from the samples), the edge median's fill first."""
    background = samples == 0
    edge = Edge(samples, background)
    median = int(np.sort(edge)[len(edge) // 2])

    def Filled(fill):
        return lambda: np.where(background, fill, samples)

    def Nearest(ring):
        def Make():
            distance, nearest = ndimage.distance_transform_edt(background, return_indices=True)
            smooth = np.where(background, median, samples)
            near = background & (distance <= ring)
            smooth[near] = samples[tuple(nearest)][near]
            return smooth
        return Make

    def Box():
        z, y, x = np.nonzero(~background)
        return Filled(median)()[z.min():z.max() + 1, y.min():y.max() + 1, x.min():x.max() + 1]

    out = [(f"fill {median}, the edge's median", (4, 1), Filled(median))]
    out += [(f"fill {f} ({f - median:+d})", (4, 1), Filled(f)) for f in range(median - 8, median + 4, 2) if f != median]
    out.append(("no fill: the background at the lowest value", (4, 1), lambda: samples))
    out += [(f"nearest foreground value within {r} voxels, the median beyond", (4, 1), Nearest(r)) for r in (1, 2)]
    out += [(f"the median's fill cropped to the foreground's box, levels {l}", l, Box) for l in ((3, 1), (4, 1))]
    out += [(f"the median's fill, levels {l}", l, Filled(median)) for l in ((4, 2), (5, 1))]
    out.append(("the median's fill, slices along x", (4, 1),
                lambda: np.ascontiguousarray(Filled(median)().transpose(2, 0, 1))))
    return out


def Measure(job):
    name, index = job
    label, levels, make = Variants(Samples(name))[index]
    return name, label, Core_Bytes(make(), levels)


def Mask_Bytes(samples):
    """Run lengths along x by LZMA2 (the first form), and the ideal adaptive coding of the voxels."""
    mask = (samples == 0).astype(np.uint8).ravel()
    change = np.flatnonzero(np.diff(mask)) + 1
    lengths = np.diff(np.concatenate([[0], change, [mask.size]]))
    varints = bytearray()
    for n in lengths.tolist():
        while n >= 128:
            varints.append(n & 127 | 128)
            n >>= 7
        varints.append(n)
    runs = bytes(mask[np.concatenate([[0], change])]) + bytes(varints)
    lzma2 = len(lzma.compress(runs, format=lzma.FORMAT_RAW,
                              filters=[{"id": lzma.FILTER_LZMA2, "preset": 9 | lzma.PRESET_EXTREME}]))
    m = np.pad((samples == 0).astype(np.int64), ((1, 0), (2, 1), (2, 2)), constant_values=1)
    shape = samples.shape
    context = np.zeros(shape, np.int64)
    for bit, (dz, dy, dx) in enumerate(CONTEXT):
        context |= m[1 + dz:1 + dz + shape[0], 2 + dy:2 + dy + shape[1], 2 + dx:2 + dx + shape[2]] << bit
    counts = np.bincount((context * 2 + (samples == 0)).ravel(), minlength=2 << len(CONTEXT)).reshape(-1, 2)
    zeros, ones = counts[:, 0].astype(float), counts[:, 1].astype(float)
    log_gamma = np.vectorize(math.lgamma)
    bits = -(log_gamma(zeros + .5) + log_gamma(ones + .5) - log_gamma(zeros + ones + 1) - math.log(math.pi))
    return lzma2, int(bits.sum() / math.log(2) / 8)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    names = (sys.argv[2] if len(sys.argv) > 2 else "ch2bet,ch2better").split(",")
    jobs = [(n, k) for n in names for k in range(len(Variants(Samples(n))))]
    with ProcessPoolExecutor(4, initializer=Import, initargs=(build,)) as pool:
        results = list(pool.map(Measure, jobs))
    print("| volume | core coder's input | core coder bytes | against the edge's median |")
    print("|---|---|---:|---:|")
    for name in names:
        rows = [r for r in results if r[0] == name]
        base = rows[0][2]
        for _, label, size in rows:
            change = f"{100 * (size / base - 1):+.1f} %" if size else "—"
            print(f"| {name} | {label} | {size or '—'} | {change} |")
    print("\n| volume | mask as run lengths by LZMA2 | mask voxels in the 12-neighbour context, ideal |")
    print("|---|---:|---:|")
    for name in names:
        print(f"| {name} | %d | %d |" % Mask_Bytes(Samples(name)))


def Import(build):
    global codec3d, ndimage
    sys.path.insert(0, os.path.join(build, "python"))
    import codec3d as module
    from scipy import ndimage as scipy_ndimage
    codec3d, ndimage = module, scipy_ndimage


if __name__ == "__main__":
    Import(sys.argv[1] if len(sys.argv) > 1 else "build")
    main()
