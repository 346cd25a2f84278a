#!/usr/bin/python3
"""This codec against the codecs users would pick instead, on volumes of different kinds.

Run by bench/compare_codecs.sh, which installs the codecs and builds the JPEG-LS driver. Lossless:
size, speed (the best of several runs, the codecs interleaved) and an exact check of every decoded
volume. Lossy: each codec's setting searched until the whole volume lands within 1 % of each target
rate; PSNR over the whole volume and over the foreground, and the largest error. Writes TSV files
and summary.md to the results folder, rate-distortion plots and a slice montage to the docs folder.
"""
import argparse
import concurrent.futures
import gzip
import json
import math
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import nibabel
import numpy as np

MRICRON = "/usr/share/mricron/templates"
# Name, kind, file (None: the synthetic CT made here).
VOLUMES = [
    ("ch2", "T1 MRI of a head, 8 bits", "ch2.nii.gz"),
    ("ch2bet", "T1 MRI, brain extracted, 8 bits", "ch2bet.nii.gz"),
    ("ch2better", "T1 MRI, brain extracted, larger, 8 bits", "ch2better.nii.gz"),
    ("aal", "label atlas, 8 bits", "aal.nii.gz"),
    ("inia19-NeuroMaps", "label atlas, int16", "inia19-NeuroMaps.nii.gz"),
    ("inia19-t1-brain", "T1 MRI, brain extracted, float32", "inia19-t1-brain.nii.gz"),
    ("ct-phantom", "synthetic CT, int16 with negative values", None),
]
TABLE_RATES = [0.25, 0.5, 1.0, 2.0]  # bits per voxel
PLOT_RATES = [0.125] + TABLE_RATES  # what the other codecs are searched for
SWEEP_RATES = [0.05, 0.075, 0.1, 0.125, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5, 0.6, 0.75, 1.0, 1.25, 1.5, 2.0, 2.5, 3.0, 4.0]
MONTAGE = ("ch2", [0.25, 0.5, 1.0])  # volume, rates; its middle axial slice
TOLERANCE = 0.01  # a lossy result within 1 % of its target rate


class Failure(Exception):
    """A codec refused a volume or failed; the message says why."""


def Run(commands, workers=1):
    """Runs (argv, stdin path, stdout path) commands; returns their CPU seconds and the wall seconds."""
    start = time.perf_counter()
    if workers > 1 and len(commands) > 1:
        chunks = [commands[k::workers] for k in range(workers)]
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            cpu = sum(c for c, _ in pool.map(Run, chunks))
        return cpu, time.perf_counter() - start
    cpu = 0.0
    for argv, stdin, stdout in commands:
        with open(stdin or os.devnull, "rb") as source, open(stdout or os.devnull, "wb") as sink, \
                tempfile.TemporaryFile() as errors:
            child = subprocess.Popen(argv, stdin=source, stdout=sink, stderr=errors)
            _, status, usage = os.wait4(child.pid, 0)
            child.returncode = os.waitstatus_to_exitcode(status)
            cpu += usage.ru_utime + usage.ru_stime
            if child.returncode != 0:
                errors.seek(0)
                message = errors.read().decode(errors="replace").strip().splitlines()
                status = f"{os.path.basename(argv[0])}: exit status {child.returncode}"
                raise Failure(message[-1] if message else status)
    return cpu, time.perf_counter() - start


def Log(message):
    print(f"[{time.strftime('%H:%M:%S')}] {message}", flush=True)


# Volumes and their slice files.

def Write_PGM(path, image, maxval):
    with open(path, "wb") as file:
        file.write(b"P5\n%d %d\n%d\n" % (image.shape[1], image.shape[0], maxval))
        file.write(image.astype(">u2" if maxval > 255 else np.uint8).tobytes())


def Read_PNM(path):
    """The samples of a PGM (comments allowed) or a PFM (float32)."""
    data = open(path, "rb").read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    at += 1
    width, height = int(fields[1]), int(fields[2])
    if fields[0] == b"Pf":  # bottom line first; a negative scale means little-endian
        order = "<f4" if float(fields[3]) < 0 else ">f4"
        return np.frombuffer(data, order, width * height, at).reshape(height, width)[::-1]
    return np.frombuffer(data, ">u2" if int(fields[3]) > 255 else np.uint8, width * height, at).reshape(height, width)


class Volume:
    def __init__(self, name, kind, source, work):
        self.name, self.kind, self.source = name, kind, source
        self.folder = os.path.join(work, name)
        os.makedirs(self.folder, exist_ok=True)
        image = nibabel.load(source)
        self.data = np.asanyarray(image.dataobj.get_unscaled())
        self.shape = self.data.shape[:3]
        self.voxels = int(np.prod(self.data.shape))
        self.source_bytes = self.data.nbytes
        self.gz_bytes = os.path.getsize(source)
        self.integer = bool(np.issubdtype(self.data.dtype, np.integer) or np.all(np.mod(self.data, 1) == 0))
        self.low, self.high = self.data.min().item(), self.data.max().item()
        self.bits = max(8, int(self.high - self.low).bit_length()) if self.integer else 32
        self.foreground = self.data != self.low
        self.header_bytes = int(image.dataobj.offset)  # with the extensions; a .zv3 file keeps them
        self.nii = os.path.join(self.folder, "source.nii")
        with gzip.open(source) as packed, open(self.nii, "wb") as plain:
            shutil.copyfileobj(packed, plain)
        self.raw = self.Write("source.raw", self.data)
        self.lock = threading.Lock()
        self.made = {}

    def Write(self, name, values):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as file:
            file.write(values.tobytes(order="F"))
        return path

    def Shifted(self):
        """The values less the lowest, as unsigned samples of the bit depth."""
        return (self.data.astype(np.int64) - int(self.low)).astype(np.uint8 if self.bits <= 8 else "<u2")

    def Unshifted(self, samples):
        return (samples.astype(np.int64) + int(self.low)).astype(self.data.dtype)

    def Slices(self, form):
        """A folder of the slices as files: 'pgm' (maxval of the bit depth), 'pgm16' (maxval 65535),
        'scaled' (stretched to 16 bits: what a perceptual coder expects of high bit depths), 'pfm' (float);
        and 'raw', the shifted volume in one file."""
        with self.lock:
            if form not in self.made:
                self.made[form] = self.Make_Slices(form)
            return self.made[form]

    def Make_Slices(self, form):
        if form == "raw":
            return self.Write("shifted.raw", self.Shifted())
        folder = os.path.join(self.folder, form)
        os.makedirs(folder, exist_ok=True)
        values = self.data if form == "pfm" else self.Shifted()
        for k in range(self.shape[2]):
            image = values[:, :, k].T
            path = os.path.join(folder, f"{k:04d}")
            if form == "pfm":
                with open(path + ".pfm", "wb") as file:
                    file.write(b"Pf\n%d %d\n-1.0\n" % (image.shape[1], image.shape[0]))
                    file.write(image.astype("<f4")[::-1].tobytes())
            elif form == "scaled" and self.bits > 8:
                Write_PGM(path + ".pgm", np.rint(image * (65535 / max(1, self.high - self.low))), 65535)
            else:
                Write_PGM(path + ".pgm", image, 65535 if form == "pgm16" and self.bits > 8 else (1 << self.bits) - 1)
        return folder

    def From_Slices(self, files, form):
        stack = np.stack([Read_PNM(f).T for f in files], axis=2)
        if form == "pfm":
            return stack.astype(self.data.dtype)
        if form == "scaled" and self.bits > 8:
            stack = np.rint(stack * (max(1, self.high - self.low) / 65535))
        return self.Unshifted(np.clip(stack, 0, self.high - self.low))


def Make_CT(path):
    """A head-like CT phantom, int16: -1024 outside the field of view, air, skin, skull, brain, noise."""
    nx, ny, nz = 256, 256, 144
    rng = np.random.default_rng(20240607)
    x = ((np.arange(nx) - nx / 2 + 0.5) / (nx / 2)).astype(np.float32)[:, None, None]
    y = ((np.arange(ny) - ny / 2 + 0.5) / (ny / 2)).astype(np.float32)[None, :, None]
    z = ((np.arange(nz) - nz / 2 + 0.5) / (nz / 2)).astype(np.float32)[None, None, :]

    def Inside(a, b, c, dx=0.0, dy=0.0, dz=0.0, edge=0.012):  # a smooth step: partial volume at the edges
        r = np.sqrt(((x - dx) / a) ** 2 + ((y - dy) / b) ** 2 + ((z - dz) / c) ** 2)
        return 1 / (1 + np.exp(np.minimum((r - 1) / edge, 60)))

    skin, skull, brain = Inside(0.74, 0.88, 1.05), Inside(0.69, 0.83, 1.0), Inside(0.64, 0.78, 0.95)
    gray = brain - Inside(0.58, 0.72, 0.88)
    ventricles = Inside(0.08, 0.22, 0.16, dx=-0.1) + Inside(0.08, 0.22, 0.16, dx=0.1)
    bone = 1250 + 450 * np.sin(7 * x + 3 * z) * np.cos(5 * y)  # the skull's density varies smoothly
    hu = -1000 + 1040 * skin + (bone - 40) * (skull - brain) + (28 - 40) * brain + 10 * gray - 20 * ventricles
    noise = rng.normal(0, 14, hu.shape).astype(np.float32)
    noise = (noise + np.roll(noise, 1, 0) + np.roll(noise, 1, 1)) / np.sqrt(3)  # correlated, as in CT
    ct = np.clip(np.rint(hu + noise), -1023, 2000).astype(np.int16)
    ct[np.broadcast_to(x ** 2 + y ** 2 > 1, ct.shape)] = -1024
    image = nibabel.Nifti1Image(ct, np.diag([0.9, 0.9, 1.25, 1]))
    image.header.set_data_dtype(np.int16)
    plain = path[:-3]
    nibabel.save(image, plain)
    subprocess.run(["gzip", "-6", "-f", "-k", plain], check=True)  # the .nii.gz a user would have
    return path


# The codecs. Each codes one volume in a folder of its own: Prepare (untimed), the Encode commands,
# After_Encode (untimed), the Decode commands, then Decoded reads the volume back.

class Codec:
    threads = False  # can use several cores
    parallel_slices = False  # uses them by coding several slices at once, one program each
    lossy = False

    def Refuses(self, volume):
        return None

    def Prepare(self, volume, folder, setting=None):
        pass

    def After_Encode(self, folder):
        pass


class This_Codec(Codec):
    threads = True
    lossy = True

    def __init__(self, program, levels=None):
        self.program, self.levels = program, levels
        self.name = "zv3" if levels is None else "zv3, best levels"

    def Levels_For(self, volume):
        return self.levels(volume) if callable(self.levels) else self.levels

    def Encode(self, volume, folder, threads=1, extra=()):
        levels = self.Levels_For(volume)
        return [([self.program, "compress", volume.nii, os.path.join(folder, "coded.zv3"), "-q", "-f", "--threads",
                  str(threads)] + (["--levels", levels] if levels else []) + list(extra), None, None)]

    def Coded_Bytes(self, folder):
        return os.path.getsize(os.path.join(folder, "coded.zv3"))

    def Decode(self, volume, folder, threads=1):
        return [([self.program, "decompress", os.path.join(folder, "coded.zv3"), os.path.join(folder, "decoded.nii"),
                  "-q", "-f"], None, None)]

    def Decoded(self, volume, folder):
        return np.asanyarray(nibabel.load(os.path.join(folder, "decoded.nii")).dataobj.get_unscaled())


class JPEG_LS(Codec):
    name = "JPEG-LS (CharLS)"

    def __init__(self, driver):
        self.driver = driver

    def Refuses(self, volume):
        return None if volume.integer else "codes integer samples only"

    def Encode(self, volume, folder, threads=1):
        nx, ny, nz = volume.shape
        return [([self.driver, "encode", volume.Slices("raw"), os.path.join(folder, "coded.jlsv"), str(nx), str(ny),
                  str(nz), "1" if volume.bits <= 8 else "2", str(volume.bits)], None, None)]

    def Coded_Bytes(self, folder):
        return os.path.getsize(os.path.join(folder, "coded.jlsv"))

    def Decode(self, volume, folder, threads=1):
        return [([self.driver, "decode", os.path.join(folder, "coded.jlsv"), os.path.join(folder, "decoded.raw")],
                 None, None)]

    def Decoded(self, volume, folder):
        samples = np.fromfile(os.path.join(folder, "decoded.raw"), np.uint8 if volume.bits <= 8 else "<u2")
        return volume.Unshifted(samples.reshape(volume.shape, order="F"))


class Slice_Codec(Codec):
    """A codec of 2D images, one file a slice."""
    form = "pgm"  # slice files it reads
    lossy_form = "pgm"
    suffix = ".x"

    def Refuses(self, volume):
        return None if volume.integer else "codes integer samples only"

    def Form(self, volume, setting):
        return self.lossy_form if setting is not None else self.form

    def Inputs(self, volume, setting):
        folder = volume.Slices(self.Form(volume, setting))
        return [os.path.join(folder, f) for f in sorted(os.listdir(folder))]

    def Coded(self, folder):
        return sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(self.suffix))

    def Coded_Bytes(self, folder):
        return sum(os.path.getsize(f) for f in self.Coded(folder))

    def Decoded(self, volume, folder, setting=None):
        outputs = sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.startswith("out"))
        return volume.From_Slices(outputs, self.Form(volume, setting))


class JPEG_2000(Slice_Codec):
    """OpenJPEG codes a folder of slices in one process; lossy: 9/7 wavelet, one PSNR target a slice."""
    name = "JPEG 2000 (OpenJPEG)"
    threads = True
    lossy = True
    suffix = ".J2K"

    def Prepare(self, volume, folder, setting=None):
        os.makedirs(os.path.join(folder, "in"), exist_ok=True)
        for path in self.Inputs(volume, setting):
            os.symlink(path, os.path.join(folder, "in", os.path.basename(path)))

    def Encode(self, volume, folder, threads=1, setting=None):
        quality = [] if setting is None else ["-I", "-q", f"{setting:.4f}"]
        return [(["opj_compress", "-ImgDir", os.path.join(folder, "in"), "-OutFor", "J2K", "-threads", str(threads)]
                 + quality, None, None)]

    def After_Encode(self, folder):
        os.makedirs(os.path.join(folder, "coded"), exist_ok=True)
        for name in os.listdir(os.path.join(folder, "in")):
            if name.endswith(self.suffix):
                os.rename(os.path.join(folder, "in", name), os.path.join(folder, "coded", name))

    def Coded(self, folder):
        return super().Coded(os.path.join(folder, "coded"))

    def Decode(self, volume, folder, threads=1):
        return [(["opj_decompress", "-ImgDir", os.path.join(folder, "coded"), "-OutFor", "PGM", "-threads",
                  str(threads)], None, None)]

    def Decoded(self, volume, folder, setting=None):
        coded = os.path.join(folder, "coded")
        outputs = sorted(os.path.join(coded, f) for f in os.listdir(coded) if not f.endswith(self.suffix))
        return volume.From_Slices(outputs, self.Form(volume, setting))


class Per_Slice_Codec(Slice_Codec):
    """A codec whose programs take one slice each: a program start per slice is part of its time."""
    threads = parallel_slices = True

    def Encode(self, volume, folder, threads=1, setting=None):
        return [(self.Encoder(path, os.path.join(folder, f"{k:04d}{self.suffix}"), threads, setting), None, None)
                for k, path in enumerate(self.Inputs(volume, setting))]

    def Decode(self, volume, folder, threads=1):
        return [(self.Decoder(path, os.path.join(folder, "out" + os.path.basename(path)[:4] + self.Output(volume)),
                              threads), None, None) for path in self.Coded(folder)]

    def Output(self, volume):
        return ".pgm"


class HTJ2K(Per_Slice_Codec):
    """OpenJPH; lossy: 9/7 wavelet with one quantisation step for every slice (it has no rate control)."""
    name = "HTJ2K (OpenJPH)"
    lossy = True
    suffix = ".j2c"

    def Encoder(self, source, coded, threads, setting):
        options = ["-reversible", "true"] if setting is None else ["-qstep", f"{setting:.6g}"]
        return ["ojph_compress", "-i", source, "-o", coded] + options

    def Decoder(self, coded, output, threads):
        return ["ojph_expand", "-i", coded, "-o", output]


class JPEG_XL(Per_Slice_Codec):
    """libjxl at its default effort; lossless from 16-bit PGM (its reader loses other bit depths) or PFM;
    lossy with one distance for every slice."""
    name = "JPEG XL (libjxl)"
    lossy = True
    form, lossy_form, suffix = "pgm16", "scaled", ".jxl"

    def Refuses(self, volume):
        return None

    def Form(self, volume, setting):
        return "pfm" if not volume.integer else super().Form(volume, setting)

    def Encoder(self, source, coded, threads, setting):
        return ["cjxl", source, coded, "-d", "0" if setting is None else f"{setting:.5g}", "--quiet",
                f"--num_threads={threads if threads > 1 else 0}"]

    def Decoder(self, coded, output, threads):
        return ["djxl", coded, output, "--quiet", f"--num_threads={threads if threads > 1 else 0}"]

    def Output(self, volume):
        return ".pgm" if volume.integer else ".pfm"


class Stream_Codec(Codec):
    """A general-purpose compressor on the raw voxel bytes."""

    def __init__(self, program, level, threads):
        self.program, self.level, self.threads = program, level, threads
        self.name = f"{program} -{level}"

    def Thread_Option(self, threads):
        return [f"-T{threads}"] if self.threads else []

    def Encode(self, volume, folder, threads=1):
        return [([self.program, f"-{self.level}", "-c"] + self.Thread_Option(threads), volume.raw,
                 os.path.join(folder, "coded"))]

    def Coded_Bytes(self, folder):
        return os.path.getsize(os.path.join(folder, "coded"))

    def Decode(self, volume, folder, threads=1):
        return [([self.program, "-d", "-c"] + self.Thread_Option(threads), os.path.join(folder, "coded"),
                 os.path.join(folder, "decoded"))]

    def Decoded(self, volume, folder):
        return np.fromfile(os.path.join(folder, "decoded"), volume.data.dtype).reshape(volume.data.shape, order="F")


# Lossless: sizes, speed and the exact check.

def Fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def Lossless_Runs(volume, codecs, runs, threads, results):
    """The best of `runs` runs of every codec on one volume, the codecs interleaved."""
    for run in range(runs):
        for codec in codecs:
            key = (volume.name, codec.name)
            entry = results.setdefault(key, {})
            if "failure" in entry:
                continue
            reason = codec.Refuses(volume)
            if reason:
                entry["failure"] = reason
                continue
            folder = Fresh(os.path.join(volume.folder, "lossless", re.sub(r"\W+", "_", codec.name)))
            try:
                # Slice programs on several cores each take one slice at once; the others take the cores.
                workers, codec_threads = (threads, 1) if codec.parallel_slices else (1, threads)
                codec.Prepare(volume, folder)
                encode = Run(codec.Encode(volume, folder, codec_threads), workers)
                codec.After_Encode(folder)
                decode = Run(codec.Decode(volume, folder, codec_threads), workers)
            except Failure as failure:  # the message names our copy of the source
                entry["failure"] = str(failure).replace(volume.nii, os.path.basename(volume.source))
                continue
            if threads == 1 and "bytes" not in entry:
                entry["bytes"] = codec.Coded_Bytes(folder)
                entry["exact"] = bool(np.array_equal(codec.Decoded(volume, folder), volume.data))
            column = "cpu" if threads == 1 else "wall"
            for phase, (cpu, wall) in (("encode", encode), ("decode", decode)):
                seconds = cpu if threads == 1 else wall
                entry[f"{phase}_{column}"] = min(entry.get(f"{phase}_{column}", math.inf), seconds)


def Allowed_Levels(program, volume):
    """The level pairs the volume allows, as codec3D lists them when refusing an impossible pair; every
    pair where it lists none (Pair_Size then skips those it refuses)."""
    try:
        Run([([program, "compress", volume.nii, os.path.join(volume.folder, "probe.zv3"), "-q", "-f", "--levels",
               "0,0"], None, None)])
    except Failure as failure:
        listed = [p for p in re.findall(r"\b\d+,\d+\b", str(failure)) if p != "0,0"]
        if listed:
            return listed
    return [f"{s},{t}" for s in range(1, 8) for t in range(1, 8)]


def Pair_Size(program, volume, pair):
    """The lossless size with a fixed pair of levels."""
    folder = Fresh(os.path.join(volume.folder, "levels", pair.replace(",", "_")))
    codec = This_Codec(program, pair)
    try:
        Run(codec.Encode(volume, folder))
    except Failure:
        return None  # a pair the volume does not allow
    size = codec.Coded_Bytes(folder)
    shutil.rmtree(folder)
    return size


def Chosen_Levels(program, container):
    info = json.loads(subprocess.run([program, "info", container, "--json"], check=True, capture_output=True,
                                     text=True).stdout)
    return sorted({",".join(map(str, s["levels"])) if any(s["levels"]) else "—" for s in info["streams"]})


# Lossy: the setting that lands on each target rate, and the distortion.

def Distortion(volume, decoded):
    error = decoded.astype(np.float64) - volume.data.astype(np.float64)
    squared = error * error
    peak = float(volume.high - volume.low)
    mse, mse_foreground = float(squared.mean()), float(squared[volume.foreground].mean())
    del squared

    def PSNR(m):
        return math.inf if m == 0 else 10 * math.log10(peak * peak / m)

    return PSNR(mse), PSNR(mse_foreground), float(np.abs(error).max())


class Lossy_Search:
    """Searches a codec's setting for each target rate of one volume, remembering every size coded.
    A setting maps to x, along which the size grows: JPEG 2000's PSNR target in dB, -log2 of HTJ2K's
    quantisation step and of JPEG XL's distance."""
    # x range; x at 1 bit per voxel; x per doubling of the rate and per bit of depth beyond 8; setting of x
    SETTINGS = {
        "JPEG 2000 (OpenJPEG)": ((15.0, 110.0), 42.0, 4.0, 6.02, lambda x: x),
        "HTJ2K (OpenJPH)": ((1.0, 16.6), 6.0, 1.0, 0.0, lambda x: 2.0 ** -x),
        "JPEG XL (libjxl)": ((-4.6, 6.6), 0.0, 1.0, 0.0, lambda x: 2.0 ** -x),
    }
    MAX_CODINGS = 12  # for one target

    def __init__(self, codec, volume, workers):
        self.codec, self.volume, self.workers = codec, volume, workers
        self.folder = os.path.join(volume.folder, "lossy", re.sub(r"\W+", "_", codec.name))
        (self.low, self.high), self.start, self.step, self.per_bit, self.setting = self.SETTINGS[codec.name]
        self.sizes = {}  # x -> bytes

    def Folder(self, x):
        return os.path.join(self.folder, f"{x:.6f}")

    def Size(self, x):
        if x not in self.sizes:
            folder = Fresh(self.Folder(x))
            self.codec.Prepare(self.volume, folder, self.setting(x))
            Run(self.codec.Encode(self.volume, folder, 1, self.setting(x)), self.workers)
            self.codec.After_Encode(folder)
            self.sizes[x] = self.codec.Coded_Bytes(folder)
        return self.sizes[x]

    def Find(self, rate):
        """The x whose size is nearest the target rate's, within the tolerance where the codec reaches it."""
        target = rate * self.volume.voxels / 8
        miss = lambda x: math.log(self.Size(x) / target)
        clamp = lambda x: min(self.high, max(self.low, x))
        codings = len(self.sizes)
        if not self.sizes:
            self.Size(clamp(self.start + self.step * math.log2(rate) + self.per_bit * (self.volume.bits - 8)))
        while len(self.sizes) - codings < self.MAX_CODINGS:
            below = [x for x in self.sizes if miss(x) < 0]
            above = [x for x in self.sizes if miss(x) >= 0]
            best = min(self.sizes, key=lambda x: abs(miss(x)))
            if abs(miss(best)) <= math.log1p(TOLERANCE / 2):
                break
            if below and above:  # the size is nearly exponential in x: interpolate its logarithm
                a, b = max(below), min(above)
                if b - a < 1e-4:
                    break
                x = a + (b - a) * -miss(a) / (miss(b) - miss(a))
                x = min(max(x, a + (b - a) * 0.03), b - (b - a) * 0.03)
            else:  # widen towards the target until it is bracketed or a bound is reached
                x = clamp(max(below) + 2 * self.step if below else min(above) - 2 * self.step)
                if x in self.sizes:
                    break
            self.Size(x)
        return min(self.sizes, key=lambda x: abs(miss(x)))

    def Measure(self, rate):
        """The setting for the rate, its size, its distortion and the decoded volume."""
        x = self.Find(rate)
        folder = self.Folder(x)
        Run(self.codec.Decode(self.volume, folder), self.workers)
        decoded = self.codec.Decoded(self.volume, folder, self.setting(x))
        return self.setting(x), self.sizes[x], decoded


def Lossy_Task(codec, volume, rates, workers, montage):
    search = Lossy_Search(codec, volume, workers)
    rows = []
    for rate in rates:
        setting, size, decoded = search.Measure(rate)
        rows.append(Lossy_Row(volume, codec.name, rate, f"{setting:.5g}", size, decoded))
        montage.Keep(volume, codec.name, rate, decoded)
    shutil.rmtree(search.folder)
    Log(f"{volume.name}: {codec.name} lossy done")
    return rows


def Lossy_Row(volume, codec, target, setting, size, decoded):
    psnr, psnr_foreground, max_error = Distortion(volume, decoded)
    bpv = 8 * size / volume.voxels
    return {"volume": volume.name, "codec": codec, "target_bpv": target, "setting": setting, "bytes": size,
            "bpv": bpv, "within_1pct": "" if target is None else abs(bpv / target - 1) <= TOLERANCE,
            "psnr_db": psnr, "psnr_foreground_db": psnr_foreground, "max_error": max_error}


def This_Codec_Rate(program, volume, codec_name, lossless, rate, target, montage):
    """The lossless file decoded at a rate: the prefix that rate reads (truncate) decoded. For a table
    target the rate is corrected for the container's own bytes until the file lands within tolerance."""
    folder = Fresh(os.path.join(volume.folder, "rates", re.sub(r"\W+", "_", codec_name),
                                f"{rate:g}" + ("" if target is None else "_target")))
    truncated, decoded_path = os.path.join(folder, "rate.zv3"), os.path.join(folder, "decoded.nii")
    asked = rate
    for _ in range(4):
        Run([([program, "truncate", lossless, truncated, "--rate", f"{asked:.6g}", "-q", "-f"], None, None)])
        size = os.path.getsize(truncated)
        if target is None or abs(size / (target * volume.voxels / 8) - 1) <= TOLERANCE / 2 or size >= os.path.getsize(
                lossless):
            break
        asked -= (size - target * volume.voxels / 8) * 8 / volume.voxels  # the container's bytes are fixed
        if asked <= 0:
            break
    Run([([program, "decompress", truncated, decoded_path, "-q", "-f"], None, None)])
    decoded = np.asanyarray(nibabel.load(decoded_path).dataobj.get_unscaled())
    shutil.rmtree(folder)
    row = Lossy_Row(volume, codec_name, target, f"--rate {asked:.5g}", size, decoded)
    if target is not None:
        montage.Keep(volume, codec_name, target, decoded)
    return row


class Montage:
    """The slices of the montage: one axial slice of one volume, decoded by two codecs at three rates."""
    CODECS = ["zv3", "JPEG 2000 (OpenJPEG)"]

    def __init__(self, folder):
        self.folder = Fresh(folder)
        self.volume, self.rates = MONTAGE
        self.images = {}

    def Keep(self, volume, codec, rate, decoded):
        if volume.name == self.volume and codec in self.CODECS and rate in self.rates:
            name = f"{self.CODECS.index(codec)}_{rate:g}.f64"
            decoded[:, :, decoded.shape[2] // 2].T.astype("<f8").tofile(os.path.join(self.folder, name))
            self.images[(codec, rate)] = name

    def Draw(self, volume, plots, out):
        k = volume.shape[2] // 2
        volume.data[:, :, k].T.astype("<f8").tofile(os.path.join(self.folder, "source.f64"))
        rows = [{"name": codec, "images": [{"bits_per_voxel": rate, "file": self.images[(codec, rate)]}
                                           for rate in self.rates if (codec, rate) in self.images]}
                for codec in self.CODECS]
        manifest = {"title": f"{volume.name}, axial slice {k}: decoded at the same volume rates, and the errors",
                    "width": volume.shape[0], "height": volume.shape[1], "peak": float(volume.high - volume.low),
                    "source": "source.f64", "rows": [row for row in rows if row["images"]]}
        path = os.path.join(self.folder, "manifest.json")
        with open(path, "w") as file:
            json.dump(manifest, file)
        subprocess.run([sys.executable, plots, "montage", path, out], check=True)


# Results.

def Write_TSV(path, rows, columns):
    with open(path, "w") as file:
        file.write("\t".join(columns) + "\n")
        for row in rows:
            file.write("\t".join(Cell(row.get(c, "")) for c in columns) + "\n")


def Cell(value):
    if value is None:
        return ""
    if isinstance(value, float):
        return "inf" if math.isinf(value) else f"{value:.6g}"
    return str(value)


def Lossless_Rows(volumes, codecs, results, cores):
    rows = []
    for volume in volumes:
        for codec in codecs:
            entry = results.get((volume.name, codec.name), {})
            row = {"volume": volume.name, "codec": codec.name, "failure": entry.get("failure", "")}
            if "bytes" in entry:
                row.update(bytes=entry["bytes"], bpv=8 * entry["bytes"] / volume.voxels,
                           ratio_to_nii_gz=entry["bytes"] / volume.gz_bytes, exact=entry["exact"])
                for phase in ("encode", "decode"):
                    for column, suffix in (("cpu", "1_thread"), ("wall", f"{cores}_cores")):
                        if f"{phase}_{column}" in entry:
                            seconds = entry[f"{phase}_{column}"]
                            row[f"{phase}_{column}_s_{suffix}"] = seconds
                            row[f"{phase}_MBps_{suffix}"] = volume.source_bytes / 1e6 / max(seconds, 1e-6)
            rows.append(row)
    return rows


def Markdown_Table(header, lines, text_columns=1):
    text = "| " + " | ".join(header) + " |\n|" + "|".join(
        "---" if i < text_columns else "---:" for i in range(len(header)))
    return text + "|\n" + "".join("| " + " | ".join(line) + " |\n" for line in lines)


def Bold_Best(cells, values, best):
    chosen = [v for v in values if v is not None]
    if chosen:
        target = best(chosen)
        cells = [f"**{c}**" if v == target else c for c, v in zip(cells, values)]
    return cells


def Machine():
    with open("/proc/cpuinfo") as file:
        model = next((line.split(":", 1)[1].strip() for line in file if line.startswith("model name")), "")
    return f"{model or platform.machine()}, {os.cpu_count()} cores"


def Summary(volumes, codecs, lossless, lossy, levels, cores, minutes, command):
    names = [c.name for c in codecs]
    by_key = {(r["volume"], r["codec"]): r for r in lossless}
    failures = {}

    def Note(reason):
        return failures.setdefault(reason, f"[{len(failures) + 1}]")

    out = [f"# This codec against the others\n\n`{command}` took {minutes:.0f} minutes on {Machine()}, with other "
           "jobs running. zv3 is this codec (codec3D, automatic levels); \"zv3, best levels\" uses the pair of "
           "levels that gives the smallest lossless file (every pair that the unpadded frames allow tried: where "
           "`--levels auto` pads the frames for 4 spatial levels, the automatic file is the smaller; label maps take "
           "no levels, \"—\"). The slice codecs code the axial "
           "slices one by one; gzip, zstd and xz code the raw voxels. Each lossless time is the best of the runs, with "
           "the codecs interleaved, and every decoded volume was checked to be exact.\n\n"]
    out.append("## Volumes\n")
    out.append(Markdown_Table(
        ["volume", "kind", "size", "type", ".nii.gz bytes", "NIfTI header bytes", "zv3 levels: automatic / best"],
        [[v.name, v.kind, " x ".join(map(str, v.shape)), str(v.data.dtype), str(v.gz_bytes), str(v.header_bytes),
          " / ".join(levels[v.name]) if v.name in levels else "—"] for v in volumes], 4))
    out.append("\n## Lossless: bits per voxel (size / the .nii.gz's)\n")
    lines = []
    for v in volumes:
        rows = [by_key.get((v.name, n), {}) for n in names]
        cells = [f"{r['bpv']:.3f} ({r['ratio_to_nii_gz']:.2f})" if "bpv" in r else
                 f"— {Note(r.get('failure', 'not run'))}" for r in rows]
        lines.append([v.name] + Bold_Best(cells, [r.get("bpv") for r in rows], min))
    out.append(Markdown_Table(["volume"] + names, lines))
    out.append("\nThe smallest in bold. zv3's sizes are of whole .zv3 files, which keep the NIfTI header with its "
               "extensions; the other codecs code the voxels only. A .nii.gz is the file as Debian ships it (the CT "
               "phantom: gzip -6 of its .nii).\n")
    for title, suffix, keep in (("one thread: MB of voxels per CPU second", "1_thread", names),
                                (f"all {cores} cores: MB of voxels per second of wall-clock time", f"{cores}_cores",
                                 [c.name for c in codecs if c.threads])):
        out.append(f"\n## Lossless speed, {title}, encode / decode\n")
        lines = []
        for v in volumes:
            rows = [by_key.get((v.name, n), {}) for n in keep]
            lines.append([v.name] + [f"{r[f'encode_MBps_{suffix}']:.1f} / {r[f'decode_MBps_{suffix}']:.1f}"
                                     if f"encode_MBps_{suffix}" in r else "—" for r in rows])
        out.append(Markdown_Table(["volume"] + keep, lines))
    out.append("\nOne thread: the CPU seconds of every thread of the programs. All cores: wall-clock time, which the "
               "other jobs on the machine lengthen. HTJ2K and JPEG XL start one program per slice, and that start is "
               "in their times; on all cores they code one slice per core at once. JPEG 2000, zstd and xz use their "
               "thread options; codec3D codes its streams (slabs of at most 248 slices) at once and decodes on one "
               "thread, so only ch2better gains.\n")
    lossy_names = [c.name for c in codecs if c.lossy]
    table = {(r["volume"], r["codec"], r["target_bpv"]): r for r in lossy if r["target_bpv"] is not None}
    for title, cell, best in (
            ("PSNR in dB, whole volume / foreground", lambda r: f"{r['psnr_db']:.2f} / {r['psnr_foreground_db']:.2f}",
             max),
            ("largest absolute error", lambda r: f"{r['max_error']:g}", min)):
        out.append(f"\n## Lossy: {title}\n")
        lines = []
        for v in volumes:
            for rate in TABLE_RATES:
                rows = [table.get((v.name, n, rate)) for n in lossy_names]
                if not any(rows):
                    continue
                cells, values = [], []
                for r in rows:
                    if r is None:
                        cells.append("—")
                        values.append(None)
                    elif math.isinf(r["psnr_db"]):  # no error: the best of any
                        cells.append(f"exact (at {r['bpv']:.3f})")
                        values.append(math.inf if best is max else 0)
                    else:
                        cells.append(cell(r) + ("" if r["within_1pct"] else f" (at {r['bpv']:.3f})"))
                        values.append(r["psnr_db"] if best is max else r["max_error"])
                lines.append([v.name, f"{rate:g}"] + Bold_Best(cells, values, best))
        out.append(Markdown_Table(["volume", "bits/voxel"] + lossy_names, lines))
    out.append("\nEach codec's setting was searched until the whole volume's file landed within 1 % of the rate; where "
               "it could not, the rate it reached is given. \"exact\": decoded without an error, at a smaller rate "
               "than the target; \"zv3, best levels\" shows \"—\" where the automatic levels are the best. PSNR "
               "peak: "
               "the volume's value range; the foreground: the voxels above the volume's lowest value (the non-zero "
               "voxels of the MRI volumes; inside the field of view of the CT). zv3 decodes its one lossless file at "
               "each rate. JPEG 2000: 9/7 wavelet and one PSNR target for every slice (-q); HTJ2K: one quantisation "
               "step (-qstep); JPEG XL: one distance (-d), high bit depths stretched to 16 bits.\n\n"
               "Pictures: `docs/rd_VOLUME.png` (PSNR against bits per voxel, one per volume) and `docs/montage.png` "
               f"(the middle axial slice of {MONTAGE[0]} decoded by zv3 and JPEG 2000 at the same rates, with the "
               "errors).\n")
    if failures:
        out.append("\n" + "".join(f"{mark} {reason}  \n" for reason, mark in failures.items()))
    return "".join(out)


def Rate_Distortion_Plots(volumes, codecs, lossy, results, docs, plots):
    order = [c.name for c in codecs]  # the same colour for a codec in every plot
    for v in volumes:
        rows = sorted((r for r in lossy if r["volume"] == v.name), key=lambda r: (order.index(r["codec"]), r["bpv"]))
        if not rows:
            continue
        data = os.path.join(results, f"rd_{v.name}.tsv")
        Write_TSV(data, [dict(r, series=r["codec"], bits_per_voxel=r["bpv"], colour=f"C{order.index(r['codec'])}")
                         for r in rows], ["series", "bits_per_voxel", "psnr_db", "psnr_foreground_db", "colour"])
        subprocess.run([sys.executable, plots, "rd", data, os.path.join(docs, f"rd_{v.name}.png"), "--title",
                        f"{v.name}: {v.kind}"], check=True)


def Codecs(args):
    codecs = [This_Codec(args.codec3d), This_Codec(args.codec3d, lambda v: args.best_levels.get(v.name))]
    wanted = [("JPEG-LS", lambda: JPEG_LS(args.charls), [args.charls or "the JPEG-LS driver"]),
              ("JPEG 2000", JPEG_2000, ["opj_compress", "opj_decompress"]),
              ("HTJ2K", HTJ2K, ["ojph_compress", "ojph_expand"]), ("JPEG XL", JPEG_XL, ["cjxl", "djxl"]),
              ("gzip", lambda: Stream_Codec("gzip", 9, False), ["gzip"]),
              ("zstd", lambda: Stream_Codec("zstd", 19, True), ["zstd"]),
              ("xz", lambda: Stream_Codec("xz", 9, True), ["xz"])]
    for name, make, programs in wanted:
        missing = [p for p in programs if shutil.which(p) is None]
        if missing:
            Log(f"skipped {name}: {', '.join(missing)} not found")
        else:
            codecs.append(make())
    return codecs


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--codec3d", required=True)
    parser.add_argument("--charls", default="", help="the JPEG-LS driver (none: JPEG-LS is skipped)")
    parser.add_argument("--plots", required=True, help="tools/codec3d_plots.py")
    parser.add_argument("--results", required=True)
    parser.add_argument("--docs", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--volumes", default="", help="names to run, comma-separated (default: all)")
    parser.add_argument("--command", default="bench/compare_codecs.sh")
    args = parser.parse_args()
    started = time.time()
    cores = os.cpu_count()
    os.makedirs(args.results, exist_ok=True)
    os.makedirs(args.docs, exist_ok=True)
    names = args.volumes.split(",") if args.volumes else [v[0] for v in VOLUMES]
    pool = concurrent.futures.ThreadPoolExecutor(args.jobs)

    def Load(entry):
        name, kind, file = entry
        source = os.path.join(MRICRON, file) if file else Make_CT(os.path.join(args.work, "ct-phantom.nii.gz"))
        return Volume(name, kind, source, args.work)

    volumes = list(pool.map(Load, [v for v in VOLUMES if v[0] in names]))
    Log(f"{len(volumes)} volumes ready")

    args.best_levels, levels = {}, {}
    integer = [v for v in volumes if v.integer]
    pairs = {v.name: Allowed_Levels(args.codec3d, v) for v in integer}

    sizes = {}
    tasks = [(v, p, pool.submit(Pair_Size, args.codec3d, v, p)) for v in integer for p in pairs[v.name]]
    for v, pair, size in tasks:
        if size.result() is not None:
            sizes.setdefault(v.name, {})[pair] = size.result()
    for name, by_pair in sizes.items():
        args.best_levels[name] = min(by_pair, key=by_pair.get)
    Write_TSV(os.path.join(args.results, "levels.tsv"),
              [{"volume": n, "levels": p, "bytes": s} for n, by_pair in sizes.items() for p, s in by_pair.items()],
              ["volume", "levels", "bytes"])
    Log("best levels found")

    codecs = Codecs(args)
    results = {}
    list(pool.map(lambda v: Lossless_Runs(v, codecs, args.runs, 1, results), volumes,))
    Log("lossless, one thread: done")
    for v in volumes:
        Lossless_Runs(v, [c for c in codecs if c.threads], args.runs, cores, results)
    Log(f"lossless, {cores} cores: done")
    for v in integer:
        auto = os.path.join(v.folder, "lossless", "zv3", "coded.zv3")
        chosen = " ".join(Chosen_Levels(args.codec3d, auto))
        levels[v.name] = (chosen, args.best_levels[v.name] if chosen != "—" else "—")

    montage = Montage(os.path.join(args.work, "montage"))
    tasks, searches = [], []  # the long searches first
    for v in integer:
        for codec in codecs:
            if isinstance(codec, This_Codec):
                if codec.levels is not None and levels[v.name][0] == levels[v.name][1]:
                    continue  # the same file as with the automatic levels
                lossless = os.path.join(v.folder, "lossless", re.sub(r"\W+", "_", codec.name), "coded.zv3")
                if not os.path.exists(lossless):
                    continue
                lossless_bpv = 8 * os.path.getsize(lossless) / v.voxels
                sweep = [r for r in SWEEP_RATES if r < lossless_bpv] + [math.ceil(lossless_bpv * 100) / 100]
                tasks += [(This_Codec_Rate, args.codec3d, v, codec.name, lossless, r, t, montage)
                          for r, t in [(r, None) for r in sweep] + [(r, r) for r in PLOT_RATES]]
            elif codec.lossy:
                searches.append((codec, v))
    tasks = [pool.submit(Lossy_Task, c, v, PLOT_RATES, 3, montage) for c, v in searches] + [
        pool.submit(*t) for t in tasks]
    lossy = []
    for task in tasks:
        result = task.result()
        lossy += result if isinstance(result, list) else [result]
    Log("lossy: done")

    lossless = Lossless_Rows(volumes, codecs, results, cores)
    Write_TSV(os.path.join(args.results, "lossless.tsv"), lossless,
              ["volume", "codec", "bytes", "bpv", "ratio_to_nii_gz", "exact", "encode_cpu_s_1_thread",
               "decode_cpu_s_1_thread", "encode_MBps_1_thread", "decode_MBps_1_thread",
               f"encode_wall_s_{cores}_cores", f"decode_wall_s_{cores}_cores", f"encode_MBps_{cores}_cores",
               f"decode_MBps_{cores}_cores", "failure"])
    Write_TSV(os.path.join(args.results, "lossy.tsv"), lossy,
              ["volume", "codec", "target_bpv", "setting", "bytes", "bpv", "within_1pct", "psnr_db",
               "psnr_foreground_db", "max_error"])
    Write_TSV(os.path.join(args.results, "volumes.tsv"),
              [{"volume": v.name, "kind": v.kind, "size": "x".join(map(str, v.shape)), "type": v.data.dtype,
                "voxels": v.voxels, "nii_gz_bytes": v.gz_bytes, "lowest": v.low, "highest": v.high,
                "foreground_share": float(v.foreground.mean())} for v in volumes],
              ["volume", "kind", "size", "type", "voxels", "nii_gz_bytes", "lowest", "highest", "foreground_share"])
    Rate_Distortion_Plots(integer, codecs, lossy, args.results, args.docs, args.plots)
    shown = [v for v in volumes if v.name == MONTAGE[0]]
    if shown and montage.images:
        montage.Draw(shown[0], args.plots, os.path.join(args.docs, "montage.png"))
    minutes = (time.time() - started) / 60
    with open(os.path.join(args.results, "summary.md"), "w") as file:
        file.write(Summary(volumes, codecs, lossless, lossy, levels, cores, minutes, args.command))
    Log(f"done in {minutes:.1f} minutes: {args.results}/summary.md")
    bad = [r for r in lossless if r.get("exact") is False]
    if bad:
        Log("NOT EXACT: " + ", ".join(f"{r['codec']} on {r['volume']}" for r in bad))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
