"""codec3d on files: compress, decompress, load and check with NIfTI files written by nibabel."""

import errno
import gzip
import os
import signal
import subprocess

import nibabel as nib
import numpy as np
import pytest

import codec3d
from conftest import nifti, phantom, voxels


# file name, (x, y, z[, t]) data, image class
SOURCES = [
    ("labels.nii", phantom((40, 50, 30), np.uint8, 200) // 40, nib.Nifti1Image),
    ("t1.nii.gz", phantom((60, 70, 24), np.int16, 3000).astype(np.int16) - 1000, nib.Nifti1Image),
    ("series.nii", np.stack([phantom((40, 40, 12), np.uint16, 50000, seed=s) for s in range(3)], -1), nib.Nifti2Image),
    ("pair.hdr", phantom((30, 20, 10), np.float32, 100).round(), nib.Nifti1Pair),
]


@pytest.mark.parametrize("name, data, kind", SOURCES)
def test_load_gives_the_source_array_and_header(tmp_path, name, data, kind):
    source = nifti(tmp_path / name, data, kind)
    codec3d.compress(tmp_path / name, tmp_path / "out.zv3", verify=True)
    image = codec3d.load(tmp_path / "out.zv3")
    assert voxels(image).dtype == voxels(source).dtype
    np.testing.assert_array_equal(voxels(image), data)
    np.testing.assert_array_equal(image.affine, source.affine)
    assert image.header["descrip"] == source.header["descrip"]
    if kind is not nib.Nifti1Pair:  # a pair comes back as one file, its header as a single file's
        assert image.header.binaryblock == source.header.binaryblock
    info = codec3d.check(tmp_path / "out.zv3")
    assert info["lossless"] and info["dimensions"] == data.shape[:3] and info["volumes"] == np.prod(data.shape[3:])


@pytest.mark.parametrize("name, data, kind", SOURCES)
def test_decompress_gives_back_the_source_files_byte_for_byte(tmp_path, name, data, kind):
    nifti(tmp_path / name, data, kind)
    codec3d.compress(tmp_path / name, tmp_path / "out.zv3")
    # nibabel's gzip streams (zlib level 1, the file's name and time in the header) are made again.
    assert codec3d.check(tmp_path / "out.zv3")["gzip_replay"] == name.endswith(".gz")
    extension = name[name.index(".") :]
    codec3d.decompress(tmp_path / "out.zv3", tmp_path / ("back" + extension))
    stem = name.split(".")[0]
    for extension in [".hdr", ".img"] if extension == ".hdr" else [extension]:
        assert (tmp_path / ("back" + extension)).read_bytes() == (tmp_path / (stem + extension)).read_bytes()
    codec3d.decompress(tmp_path / "out.zv3", tmp_path / "back-plain.nii")
    content = (tmp_path / name).read_bytes()
    if name.endswith(".nii.gz"):
        assert (tmp_path / "back-plain.nii").read_bytes() == gzip.decompress(content)


def test_a_lossy_decoding_is_marked_for_nibabel(tmp_path):
    nifti(tmp_path / "t1.nii", SOURCES[1][1])
    # The core coder's, which decodes at any rate.
    codec3d.compress(tmp_path / "t1.nii", tmp_path / "lossless.zv3", kind="image")
    codec3d.compress(tmp_path / "t1.nii", tmp_path / "lossy.zv3", rate=1)
    for path, rate in [(tmp_path / "lossy.zv3", None), (tmp_path / "lossless.zv3", 0.5)]:
        image = codec3d.load(path, rate)
        assert image.header["descrip"].tobytes().startswith(b"zv3 lossy: ")
        [comment] = [e for e in image.header.extensions if e.get_code() == 6]
        assert b"largest absolute error" in comment.get_content()
    assert codec3d.load(tmp_path / "lossless.zv3").header["descrip"] == b"codec3d test"


def test_a_rate_codes_lossy_and_loads_at_lower_rates(tmp_path):
    data = SOURCES[1][1]
    nifti(tmp_path / "t1.nii", data)
    codec3d.compress(tmp_path / "t1.nii", tmp_path / "t1.zv3", rate=2, levels=(2, 1))
    info = codec3d.check(tmp_path / "t1.zv3")
    assert not info["lossless"] and [s["levels"] for s in info["streams"]] == [(2, 1)]
    errors = [np.mean((voxels(codec3d.load(tmp_path / "t1.zv3", rate)) - data) ** 2.0) for rate in (0.5, None)]
    assert errors[0] > errors[1] > 0


# The automatic levels of encode are the codec3D tool's, on volumes that its streams code unpadded:
# mostly background, continuous tone, a label map; where the tool pads the frames for 4 spatial
# levels (half of the voxels or more at the lowest value), it takes them.
@pytest.mark.parametrize(
    "data",
    [
        np.pad(phantom((20, 20, 16)), ((60, 60), (60, 60), (0, 0))),
        phantom((136, 128, 16), np.uint8, 250),
        phantom((136, 128, 16), np.uint8, 250) // 50 * 50,
        phantom((128, 128, 16), np.uint8, 250),
    ],
)
def test_automatic_levels_are_those_of_the_tool(tmp_path, data):
    nifti(tmp_path / "v.nii", data)
    codec3d.compress(tmp_path / "v.nii", tmp_path / "v.zv3", kind="image")
    [stream] = codec3d.check(tmp_path / "v.zv3")["streams"]
    header = codec3d.read_header(codec3d.encode(np.ascontiguousarray(data.transpose(2, 1, 0))))
    if stream["coded_shape"][1:] == data.shape[1::-1]:
        assert stream["levels"] == (header["spatial_levels"], header["temporal_levels"])
    else:
        assert stream["levels"][0] == 4 and np.mean(data == data.min()) >= 0.5


def test_file_errors_name_the_file(tmp_path):
    (tmp_path / "text.nii").write_text("not an image\n" * 40)
    nifti(tmp_path / "float.nii", phantom((30, 30, 10), np.float32, 1.0))
    nifti(tmp_path / "t1.nii", SOURCES[1][1])
    codec3d.compress(tmp_path / "t1.nii", tmp_path / "t1.zv3")
    damaged = bytearray((tmp_path / "t1.zv3").read_bytes())
    damaged[100] ^= 1
    (tmp_path / "damaged.zv3").write_bytes(bytes(damaged))
    (tmp_path / "short.zv3").write_bytes(bytes(damaged[:-9]))
    calls = [
        (lambda: codec3d.compress(tmp_path / "missing.nii", tmp_path / "x.zv3"), FileNotFoundError, "missing.nii"),
        (lambda: codec3d.compress(tmp_path / "t1.nii", tmp_path / "t1.zv3"), FileExistsError, "force=True"),
        (lambda: codec3d.compress(tmp_path / "text.nii", tmp_path / "x.zv3"), ValueError, "text.nii"),
        (
            lambda: codec3d.compress(tmp_path / "float.nii", tmp_path / "x.zv3", kind="image"),
            ValueError,
            "not integers",
        ),
        (lambda: codec3d.compress(tmp_path / "t1.nii", tmp_path / "x.zv3", kind="jpeg"), ValueError, "labels"),
        (lambda: codec3d.compress(tmp_path / "t1.nii", tmp_path / "x.zv3", levels="best"), ValueError, "auto"),
        (lambda: codec3d.compress(tmp_path / "t1.nii", tmp_path / "x.zv3", levels=(7, 7)), ValueError, "one of"),
        (lambda: codec3d.check(tmp_path / "damaged.zv3"), codec3d.Bad_Data_Error, "damaged.zv3"),
        (lambda: codec3d.check(tmp_path / "short.zv3"), codec3d.Truncated_Data_Error, "short.zv3"),
        (lambda: codec3d.load(tmp_path / "damaged.zv3"), codec3d.Bad_Data_Error, "damaged.zv3"),
        (lambda: codec3d.decompress(tmp_path / "t1.zv3", tmp_path / "out.img"), ValueError, ".hdr"),
    ]
    for call, error, message in calls:
        with pytest.raises(error, match=message):
            call()
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "damaged.zv3",
        "float.nii",
        "short.zv3",
        "t1.nii",
        "t1.zv3",
        "text.nii",
    ]


def test_ctrl_c_cancels_a_compression_without_an_output(tmp_path):
    nifti(tmp_path / "big.nii", np.random.default_rng(1).integers(0, 60000, (256, 256, 96), np.uint16))

    def interrupt(*_):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        # A tenth of a second into a coding of about 1.7 s (on one thread): well within it on any
        # machine. A compression that ignored it until the end would leave its output.
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        with pytest.raises(KeyboardInterrupt):
            codec3d.compress(tmp_path / "big.nii", tmp_path / "big.zv3", threads=1)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["big.nii"]


def test_numpy_failing_to_allocate_stays_a_memory_error():
    huge = np.broadcast_to(np.zeros(1, np.dtype(">u2")), (1 << 15, 1 << 15, 1 << 15))
    with pytest.raises(MemoryError):
        codec3d.encode(huge)


@pytest.fixture
def full_disk(tmp_path):
    """A folder on a file system of 256 KiB (root only: a tmpfs mounted for the test)."""
    folder = tmp_path / "small"
    folder.mkdir()
    mount = ["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(folder)]
    if os.geteuid() != 0 or subprocess.run(mount).returncode:
        pytest.skip("mounting a small file system takes root")
    try:
        yield folder
    finally:
        subprocess.run(["umount", "--lazy", str(folder)], check=True)


def test_a_full_disk_is_an_os_error(tmp_path, full_disk):
    nifti(tmp_path / "noise.nii", np.random.default_rng(2).integers(0, 60000, (128, 128, 40), np.uint16))
    codec3d.compress(tmp_path / "noise.nii", tmp_path / "noise.zv3")
    for call in (
        lambda: codec3d.compress(tmp_path / "noise.nii", full_disk / "noise.zv3"),
        lambda: codec3d.decompress(tmp_path / "noise.zv3", full_disk / "noise.nii"),
    ):
        with pytest.raises(OSError) as raised:
            call()
        assert raised.value.errno == errno.ENOSPC
        assert list(full_disk.iterdir()) == []
# Every kind round-trips through the files, floats to the bit; a quantization stays within half its step.
def test_kinds_of_streams(tmp_path):
    floats = (phantom((40, 30, 12), np.float32, 100.0) * np.float32(1.37)).astype(np.float32)
    floats[0, 0, :3] = [np.nan, -np.inf, -0.0]
    labels = phantom((40, 30, 12), np.int16, 2000) // 300 * 300
    head = phantom((40, 30, 12), np.uint8, 200)
    head[:8] = 0
    cases = [(floats, "auto", "float"), (labels, "auto", "labels"), (head, "background", "background")]
    cases += [(labels, "float", "float"), (head, "labels", "labels")]
    for data, kind, shown in cases:
        nifti(tmp_path / "v.nii", data)
        codec3d.compress(tmp_path / "v.nii", tmp_path / "v.zv3", kind=kind, force=True)
        assert [s["kind"] for s in codec3d.check(tmp_path / "v.zv3")["streams"]] == [shown]
        loaded = voxels(codec3d.load(tmp_path / "v.zv3"))
        assert loaded.dtype == data.dtype and loaded.tobytes() == data.tobytes()
    floats[0, 0, :3] = 1.0
    nifti(tmp_path / "v.nii", floats)
    codec3d.compress(tmp_path / "v.nii", tmp_path / "q.zv3", quantize=0.25)
    assert not codec3d.check(tmp_path / "q.zv3")["lossless"]
    assert np.abs(voxels(codec3d.load(tmp_path / "q.zv3")) - floats).max() <= 0.125
    with pytest.raises(ValueError, match="quantize"):
        codec3d.compress(tmp_path / "v.nii", tmp_path / "x.zv3", quantize=-1.0)


@pytest.mark.parametrize("layout", ["slices", "mosaic", "series", "auto"])
def test_every_layout_loads_back_and_check_reports_it(tmp_path, layout):
    data = np.stack([phantom((20, 24, 5), np.int16, 900, seed=s) for s in range(6)], -1)
    nifti(tmp_path / "series.nii", data)
    codec3d.compress(tmp_path / "series.nii", tmp_path / "out.zv3", layout=layout)
    streams = codec3d.check(tmp_path / "out.zv3")["streams"]
    if layout != "auto":
        assert {s["layout"] for s in streams} == {layout}
    assert sum(s["volume_count"] * s["slices"] for s in streams) == 6 * 5
    assert np.array_equal(np.asarray(codec3d.load(tmp_path / "out.zv3").dataobj), data)
    with pytest.raises(ValueError, match="layout must be one of"):
        codec3d.compress(tmp_path / "series.nii", tmp_path / "bad.zv3", layout="tiles")


def test_compress_and_decompress_return_what_they_wrote(tmp_path):
    nifti(tmp_path / "t1.nii", SOURCES[1][1])
    coded = codec3d.compress(tmp_path / "t1.nii", tmp_path / "t1.zv3", rate=1, kind="image")
    assert coded["out_bytes"] == (tmp_path / "t1.zv3").stat().st_size
    assert coded["in_bytes"] == (tmp_path / "t1.nii").stat().st_size
    assert coded["voxels"] == SOURCES[1][1].size and coded["verified"] and coded["lossless_streams"] == 0
    lossy = codec3d.decompress(tmp_path / "t1.zv3", tmp_path / "lossy.nii")
    # The mark of the whole lossy file: the largest error that its verification recorded.
    error = np.abs(voxels(nib.load(tmp_path / "lossy.nii")).astype(int) - SOURCES[1][1].astype(int)).max()
    descrip = codec3d.load(tmp_path / "t1.zv3").header["descrip"].tobytes().rstrip(b"\0").decode()
    assert lossy["lossy_mark"] == descrip and descrip.endswith(f"max error {error}")
    codec3d.compress(tmp_path / "t1.nii", tmp_path / "exact.zv3")
    assert codec3d.decompress(tmp_path / "exact.zv3", tmp_path / "exact.nii")["lossy_mark"] is None
