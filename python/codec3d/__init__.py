"""codec3d: 3D image volumes coded losslessly or at a rate, in memory and as files.

In memory, on numpy arrays of shape (frames, lines, pixels per line) with uint8 or uint16
samples and on the bytes of one coded file:

- ``encode(array, rate=0, levels=None, smoothing=0) -> bytes``
- ``decode(data, rate=0) -> numpy.ndarray``
- ``read_header(data) -> dict`` and ``allowed_levels(shape) -> list of (spatial, temporal)``

As files, as the codec3D tool runs them: ``compress`` and ``decompress`` turn NIfTI files (.nii,
.nii.gz, .hdr/.img pairs) into .zv3 containers and back, ``load`` gives a container as a nibabel
image, and ``check`` reads a container whole, checking every CRC.

``python3 -m codec3d.batch SRC DST`` archives a whole dataset on a dask.distributed cluster, every file
kept and given back byte for byte by ``--restore``.

Errors: Codec_Error, a ValueError, for bad input (with the library's message), as one of its
subclasses Bad_Argument_Error, Bad_Data_Error (and Truncated_Data_Error within it),
Limit_Exceeded_Error, Cancelled_Error and Out_Of_Memory_Error (also a MemoryError) when storage
cannot be had; KeyboardInterrupt when Ctrl-C stops a coding; TypeError for an array of another dtype than uint8 or uint16 (convert it with
``array.astype(numpy.uint16)`` where the values fit: the package does not narrow values itself),
FileNotFoundError and FileExistsError for paths, OSError (ENOSPC) for a full disk. Every coding
releases the GIL, so threads code volumes at once; Ctrl-C cancels a compress, which then writes no
output and raises KeyboardInterrupt.
"""

from __future__ import annotations

import errno
import os
import tempfile
from typing import TYPE_CHECKING, Any, Dict, Optional, Tuple, Union

from . import _codec3d
from ._codec3d import (
    Bad_Argument_Error,
    Bad_Data_Error,
    Cancelled_Error,
    Codec_Error,
    Limit_Exceeded_Error,
    Out_Of_Memory_Error,
    Truncated_Data_Error,
    allowed_levels,
    decode,
    encode,
    read_header,
)

if TYPE_CHECKING:
    import nibabel

__all__ = ["encode", "decode", "read_header", "allowed_levels", "compress", "decompress", "load", "check",
           "Codec_Error", "Bad_Argument_Error", "Bad_Data_Error", "Truncated_Data_Error", "Out_Of_Memory_Error",
           "Cancelled_Error", "Limit_Exceeded_Error"]
__version__ = _codec3d.version()

PathLike = Union[str, "os.PathLike[str]"]


def _source(path: PathLike) -> str:
    path = os.fspath(path)
    if not os.path.exists(path):
        raise FileNotFoundError(errno.ENOENT, "No such file", path)
    return path


def _target(path: PathLike, force: bool) -> str:
    path = os.fspath(path)
    if not force and os.path.lexists(path):
        raise FileExistsError(errno.EEXIST, "File exists (pass force=True to overwrite it)", path)
    return path


def compress(
    src: PathLike,
    dst: PathLike,
    rate: Optional[float] = None,
    levels: Union[str, Tuple[int, int], None] = "auto",
    verify: bool = True,
    *,
    smoothing: int = 0,
    force: bool = False,
    threads: int = 0,
    kind: str = "auto",
    quantize: Optional[float] = None,
    layout: str = "auto",
) -> Dict[str, Any]:
    """Compresses a NIfTI file (.nii, .nii.gz, or either file of a .hdr/.img pair) into a .zv3 container.

    rate: bits per voxel; None codes losslessly. levels: "auto" (or None) chooses them per stream
    from the values, as the codec3D tool does; else (spatial, temporal). verify (the default): decode
    what was written and compare it with the source (a lossy coding: decode each stream at its rate
    and record its largest error) before the output appears. The output is written under
    a temporary name and renamed when complete, so a failed or interrupted run leaves none: Ctrl-C
    cancels the coding and raises KeyboardInterrupt. A full disk raises OSError (ENOSPC).
    threads: streams coded at once, 0 for the cores available. kind: how every stream is coded,
    as codec3D's --kind: "auto" (by the values), "image", "background", "labels" or "float".
    Label maps and float bits are coded losslessly whatever the rate. quantize: a step above 0 that
    float values are rounded to multiples of (the largest error half of it), then coded by the core
    coder, which decodes at any rate; None codes floats losslessly to the bit. layout: how slices
    become frames, as codec3D's --layout: "auto" (the fewest bytes on a trial of the first
    volumes), "slices", "mosaic" or "series".
    Returns what was written, as codec3D's summary tells it: in_bytes, out_bytes, voxels,
    coded_bytes, streams, lossless_streams (coded complete: under a rate, the label maps and float
    bits), verified, lossy_mark (None; decompress's record gives its output's mark there).
    """
    if isinstance(levels, str):
        if levels != "auto":
            raise ValueError(f"levels must be 'auto' or (spatial, temporal), not {levels!r}")
        levels = None
    return _codec3d.compress_file(_source(src), _target(dst, force), rate, levels, smoothing, verify, force, threads, kind, quantize, layout)


def decompress(src: PathLike, dst: PathLike, rate: Optional[float] = None, *, force: bool = False) -> Dict[str, Any]:
    """Decompresses a .zv3 container into a NIfTI file: .nii, .nii.gz, or a pair by the name of dst
    (.hdr, with its .img, or .img.gz where the source's data were gzipped).

    rate: bits per voxel; None decodes everything coded. The header, its extensions and every
    voxel of a losslessly coded source come back as they were; into the source's own form, its
    bytes, gzip bytes included where check() reports "gzip_replay". A lossy decoding is marked in
    descrip and in a comment extension; the returned record (compress's keys) holds that mark as
    lossy_mark, None where every value came back.
    """
    return _codec3d.decompress_file(_source(src), _target(dst, force), rate, force)


def check(path: PathLike) -> Dict[str, Any]:
    """Opens a .zv3 container and reads every stream, checking every CRC; raises ValueError on damage.

    Returns what it holds: "bytes", the source's "nifti_version", "pair", "gzipped", "gzip_replay"
    (its gzip bytes come back, not only its content), "big_endian",
    "datatype" (the NIfTI code), "dimensions" (nx, ny, nz), "volumes", "lossless", and "streams",
    a dict for each (volume, first_slice, slices, coded_shape, bytes_per_pixel, levels,
    value_offset, bytes, lossless, kind: "image", "background", "labels" or "float", and
    quantization_error: half the step of a quantization, else 0).
    """
    return _codec3d.check(_source(path))


def _image_from_bytes(data: bytes) -> "nibabel.Nifti1Image":
    import nibabel

    header_size = int.from_bytes(data[:4], "little")
    if header_size not in (348, 540):
        header_size = int.from_bytes(data[:4], "big")
    kind = nibabel.Nifti2Image if header_size == 540 else nibabel.Nifti1Image
    return kind.from_bytes(data)


def load(path: PathLike, rate: Optional[float] = None) -> "nibabel.Nifti1Image":
    """Reads a .zv3 container as a nibabel image (Nifti1Image, or Nifti2Image for a NIfTI-2 source).

    The image is held in memory, header and voxels, exactly as decompress would write it; its
    array is ``numpy.asanyarray(image.dataobj)`` (``image.get_fdata()`` for floats).
    rate: bits per voxel; None decodes everything coded.
    """
    source = _source(path)
    with tempfile.TemporaryDirectory(prefix="codec3d-") as folder:
        nii = os.path.join(folder, "volume.nii")
        decompress(source, nii, rate)
        with open(nii, "rb") as file:
            data = file.read()
    return _image_from_bytes(data)
