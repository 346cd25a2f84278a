"""codec3d on files: compress, decompress, load and check with NIfTI files written by nibabel."""

import gzip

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


def test_decompress_gives_back_the_source_bytes(tmp_path):
    nifti(tmp_path / "t1.nii.gz", SOURCES[1][1])
    codec3d.compress(tmp_path / "t1.nii.gz", tmp_path / "t1.zv3")
    codec3d.decompress(tmp_path / "t1.zv3", tmp_path / "back.nii")
    assert (tmp_path / "back.nii").read_bytes() == gzip.decompress((tmp_path / "t1.nii.gz").read_bytes())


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
        (lambda: codec3d.check(tmp_path / "damaged.zv3"), ValueError, "damaged.zv3"),
        (lambda: codec3d.check(tmp_path / "short.zv3"), ValueError, "short.zv3"),
        (lambda: codec3d.load(tmp_path / "damaged.zv3"), ValueError, "damaged.zv3"),
        (lambda: codec3d.decompress(tmp_path / "t1.zv3", tmp_path / "out.img"), ValueError, ".nii"),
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
