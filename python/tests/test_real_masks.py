"""A real brain mask, coded losslessly by the three paths a user takes: the encoder program, codec3D
and the Python module. Its long runs of equal coder decisions fill the encoder's output block
exactly with a word, which random and natural volumes never do; every path must give every voxel
back. Skipped without Debian's mricron-data."""

import os
import subprocess

import nibabel as nib
import numpy as np
import pytest

import codec3d

SOURCE = "/usr/share/mricron/templates/ch2better.nii.gz"
# The size that these frames code to: the coded format fixes every byte of it.
REFERENCE_BYTES = 286724


@pytest.fixture(scope="module")
def mask():
    """The background of ch2better (voxels equal to 0) as a 0/1 volume, slices 0 to 159, (z, y, x)."""
    if not os.path.exists(SOURCE):
        pytest.skip(f"{SOURCE} is missing (apt-get install mricron-data)")
    data = np.asanyarray(nib.load(SOURCE).dataobj)
    return np.ascontiguousarray((data[:, :, :160] == 0).astype(np.uint8).transpose(2, 1, 0))


def program(variable):
    path = os.environ.get(variable)
    if not path:
        pytest.skip(f"{variable} names the built program (CTest sets it)")
    return path


def test_encoder_program_writes_the_reference_size_on_any_thread_count(mask, tmp_path):
    encoder, decoder = program("CODEC_ENCODER"), program("CODEC_DECODER")
    for z, frame in enumerate(mask):
        (tmp_path / f"m{z:03d}").write_bytes(frame.tobytes())
    coded = {}
    for threads in (1, 8):
        name = f"m{threads}.cod"
        subprocess.run([encoder, "m", name, "301", "370", "0", "159", "1", "0", "3", "4"], cwd=tmp_path,
                       env={**os.environ, "ZV3_THREADS": str(threads)}, check=True, capture_output=True)
        coded[threads] = (tmp_path / name).read_bytes()
    assert len(coded[1]) == REFERENCE_BYTES
    assert coded[8] == coded[1]
    subprocess.run([decoder, "-s", "m1.cod", "r", "0"], cwd=tmp_path, check=True, capture_output=True)
    decoded = np.stack([np.fromfile(tmp_path / f"rR{z:03d}", np.uint8).reshape(370, 301) for z in range(160)])
    assert np.array_equal(decoded, mask)


def test_codec3d_gives_every_voxel_back(mask, tmp_path):
    tool = program("CODEC_TOOL")
    source, packed, restored = tmp_path / "mask.nii", tmp_path / "mask.zv3", tmp_path / "back.nii"
    nib.save(nib.Nifti1Image(mask.transpose(2, 1, 0), np.eye(4)), str(source))
    subprocess.run([tool, "compress", str(source), str(packed), "--levels", "3,4", "-q"], check=True)
    subprocess.run([tool, "decompress", str(packed), str(restored), "-q"], check=True)
    assert restored.read_bytes() == source.read_bytes()


def test_python_module_gives_every_voxel_back(mask):
    coded = codec3d.encode(mask, levels=(3, 4))
    assert np.array_equal(codec3d.decode(coded, rate=8), mask)
