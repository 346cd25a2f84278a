"""What the tests of codec3d share: synthetic volumes, NIfTI files, and the built encoder program."""

import os

import nibabel as nib
import numpy as np
import pytest


def phantom(shape, dtype=np.uint8, peak=255, seed=0):
    """A smooth head-like body with texture and a little noise, (frames, lines, pixels) or any 3D shape."""
    axes = [np.linspace(-1, 1, n) for n in shape]
    z, y, x = np.meshgrid(*axes, indexing="ij")
    body = (x**2 + y**2 + 0.5 * z**2) < 0.8
    texture = 0.6 + 0.3 * np.cos(4 * x) * np.sin(3 * y) * np.cos(2 * z)
    noise = np.random.default_rng(seed).normal(0, 0.01, shape)
    return np.clip((body * texture + noise) * peak, 0, peak).astype(dtype)


def nifti(path, data, kind=nib.Nifti1Image):
    """Writes data (x, y, z[, t]) as a NIfTI file with a header that is not the default one."""
    affine = np.diag([0.9, 1.1, 1.3, 1.0])
    affine[:3, 3] = [-80, -110, -60]
    image = kind(data, affine)
    image.header["descrip"] = b"codec3d test"
    image.header.set_xyzt_units("mm", "sec")
    nib.save(image, str(path))
    return nib.load(str(path))


def voxels(image):
    return np.asanyarray(image.dataobj)


@pytest.fixture(scope="session")
def encoder():
    path = os.environ.get("CODEC_ENCODER")
    if not path:
        pytest.skip("CODEC_ENCODER names the built zivovavo3D (CTest sets it)")
    return path
