#!/usr/bin/python3
"""Writes small NIfTI volumes that codec3D codes as each kind of stream, into DIR: a label map of
uint8 and one of int16, an image on a flat background, float maps (float32's with NaN, infinities
and -0), and a 4D series."""
import sys

import nibabel
import numpy as np

out = sys.argv[1]
rng = np.random.default_rng(7)
shape = (37, 29, 18)
z, y, x = np.meshgrid(*(np.linspace(-1, 1, n) for n in reversed(shape)), indexing='ij')
inside = (x.T ** 2 + y.T ** 2 + z.T ** 2) < 0.8
smooth = 900 + 400 * np.sin(3 * x.T) * np.cos(2 * y.T) + rng.normal(0, 20, shape)


def save(name, data):
    nibabel.save(nibabel.Nifti1Image(data, np.diag([1.5, 1.5, 2.0, 1.0])), f'{out}/{name}')


labels = (np.floor((x.T + 1) * 3) + 6 * np.floor((y.T + 1) * 2)).astype(np.uint8) * inside
save('labels_u8.nii', labels.astype(np.uint8))
save('labels_i16.nii.gz', (labels.astype(np.int16) * 97 - 300) * inside)
save('background_i16.nii', np.where(inside, smooth, 0).astype(np.int16))
floats = np.where(inside, smooth / 7.3, 0)
save('float64.nii.gz', floats.astype(np.float64))
specials = floats.astype(np.float32)
specials.ravel()[:5] = [np.nan, np.inf, -np.inf, -0.0, 1e-30]
save('float32.nii', specials)
save('series_4d.nii', np.stack([np.where(inside, smooth + 30 * t, 0) for t in range(3)], axis=-1).astype(np.int16))
