"""codec3d in memory: encode, decode, read_header and allowed_levels on numpy arrays."""

import subprocess
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import codec3d
from conftest import phantom

# shape (frames, lines, pixels), dtype, peak value, rate, levels (None: automatic), smoothing
PROGRAM_CASES = [
    ((16, 128, 128), np.uint8, 255, 0, (2, 1), 0),
    ((8, 121, 133), np.uint16, 4095, 0, None, 0),
    ((32, 136, 128), np.uint8, 255, 0.5, (2, 3), 3),
    ((16, 128, 144), np.uint16, 65535, 1.25, (1, 3), 7),
]


@pytest.mark.parametrize("shape, dtype, peak, rate, levels, smoothing", PROGRAM_CASES)
def test_encode_gives_the_bytes_of_the_encoder_program(tmp_path, encoder, shape, dtype, peak, rate, levels, smoothing):
    volume = phantom(shape, dtype, peak)
    coded = codec3d.encode(volume, rate=rate, levels=levels, smoothing=smoothing)
    header = codec3d.read_header(coded)
    if levels is None:
        assert (header["spatial_levels"], header["temporal_levels"]) in codec3d.allowed_levels(shape)
    pel_bytes = np.dtype(dtype).itemsize
    for f, frame in enumerate(volume):  # raw frames, most significant byte first
        (tmp_path / f"frame{f:03d}").write_bytes(frame.astype(f">u{pel_bytes}").tobytes())
    arguments = [
        shape[2],
        shape[1],
        0,
        shape[0] - 1,
        pel_bytes,
        rate,
        header["spatial_levels"],
        header["temporal_levels"],
        smoothing,
    ]
    subprocess.run(
        [encoder, "frame", "coded", *map(str, arguments)],
        cwd=tmp_path,
        check=True,
        stdout=subprocess.DEVNULL,
        timeout=60,
    )
    assert coded == (tmp_path / "coded").read_bytes()


@pytest.mark.parametrize("dtype, peak", [(np.uint8, 255), (np.uint16, 1023), (np.uint16, 65535)])
def test_lossless_round_trip_and_header(dtype, peak):
    volume = phantom((16, 128, 136), dtype, peak, seed=3)
    coded = codec3d.encode(volume, levels=(2, 2), smoothing=2)
    decoded = codec3d.decode(coded)
    assert decoded.dtype == dtype and decoded.shape == volume.shape
    np.testing.assert_array_equal(decoded, volume)
    header = codec3d.read_header(coded)
    assert {k: header[k] for k in ("pixels_per_line", "lines", "frames", "bytes_per_pixel")} == {
        "pixels_per_line": 136,
        "lines": 128,
        "frames": 16,
        "bytes_per_pixel": np.dtype(dtype).itemsize,
    }
    assert (header["first_frame"], header["last_frame"], header["smoothing"]) == (0, 15, 2)
    assert (header["spatial_levels"], header["temporal_levels"]) == (2, 2)
    assert set(header) >= {"bit_planes", "mean", "mean_shift", "counted"}


def test_lower_rates_decode_from_the_same_bytes_with_less_error_and_higher_ones_say_so():
    volume = phantom((16, 128, 128), np.uint8, 255, seed=5)
    coded = codec3d.encode(volume, levels=(3, 1))
    errors = [np.mean((codec3d.decode(coded, rate).astype(float) - volume) ** 2) for rate in (0.25, 1, 4)]
    assert errors[0] > errors[1] > errors[2] > 0

    lossy = codec3d.encode(volume, rate=1, levels=(3, 1))
    with pytest.warns(RuntimeWarning, match="exceeds the coded data"):
        codec3d.decode(lossy, 1 + 8 * 8 / volume.size)  # 8 bytes beyond
    with pytest.raises(codec3d.Truncated_Data_Error, match="end of file"):
        codec3d.decode(lossy, 2)


# Layouts and byte orders that are copied exactly before coding.
@pytest.mark.parametrize(
    "convert",
    [
        lambda v: v.astype(">u2"),
        lambda v: np.asfortranarray(v),
        lambda v: np.repeat(v, 2, axis=2)[:, :, ::2],
    ],
)
def test_other_layouts_code_as_the_contiguous_array(convert):
    volume = phantom((8, 128, 128), np.uint16, 4000)
    assert codec3d.encode(convert(volume), levels=(2, 1)) == codec3d.encode(volume, levels=(2, 1))


VOLUME = phantom((16, 128, 128))
CODED = codec3d.encode(VOLUME, levels=(2, 1))
BAD_CALLS = [
    (lambda: codec3d.encode(VOLUME.astype(np.int32)), TypeError, "astype"),
    (lambda: codec3d.encode(VOLUME.astype(np.float64)), TypeError, "uint8 or uint16"),
    (lambda: codec3d.encode(VOLUME[0]), ValueError, "shape"),
    (lambda: codec3d.encode(VOLUME[:15]), codec3d.Bad_Argument_Error, "no level counts fit"),
    (lambda: codec3d.encode(VOLUME[:, :100]), codec3d.Bad_Argument_Error, "121 to 8192"),
    (lambda: codec3d.encode(VOLUME, levels=(7, 7)), ValueError, "allowed"),
    (lambda: codec3d.encode(VOLUME, rate=-1), ValueError, "rate"),
    (lambda: codec3d.encode(VOLUME, smoothing=8), ValueError, "smoothing"),
    (lambda: codec3d.decode(b""), codec3d.Bad_Data_Error, "Decoder"),
    (lambda: codec3d.decode(b"o" + bytes(40)), codec3d.Bad_Data_Error, "Decoder"),
    (lambda: codec3d.decode(CODED[:20]), codec3d.Truncated_Data_Error, "end of file"),
    (lambda: codec3d.decode(CODED[:1] + bytes([CODED[1] ^ 0xFF]) + CODED[2:]), codec3d.Bad_Data_Error, "invalid"),
    (lambda: codec3d.decode("text"), TypeError, "bytes-like"),
    (lambda: codec3d.read_header(CODED[:5]), codec3d.Bad_Data_Error, "invalid"),
]


@pytest.mark.parametrize("call, error, message", BAD_CALLS)
def test_bad_input_raises_with_a_message(call, error, message):
    with pytest.raises(error, match=message):
        call()


# One class per status code of the library, all of them ValueErrors but the one of memory, which is
# a MemoryError too; a truncation is bad data.
def test_error_classes_follow_the_status_codes():
    codes = ["Bad_Argument_Error", "Bad_Data_Error", "Truncated_Data_Error", "Out_Of_Memory_Error",
             "Cancelled_Error", "Limit_Exceeded_Error"]
    classes = [getattr(codec3d, name) for name in codes]
    assert len(set(classes)) == len(codes)
    assert all(issubclass(c, codec3d.Codec_Error) and issubclass(c, ValueError) for c in classes)
    assert issubclass(codec3d.Truncated_Data_Error, codec3d.Bad_Data_Error)
    assert issubclass(codec3d.Out_Of_Memory_Error, MemoryError)
    assert not any(issubclass(c, MemoryError) for c in classes if c is not codec3d.Out_Of_Memory_Error)


def test_allowed_levels_of_shapes():
    assert codec3d.allowed_levels((8, 121, 133)) == [(1, 1), (1, 2), (2, 1), (2, 2)]
    assert codec3d.allowed_levels((7, 128, 128)) == []
    assert codec3d.allowed_levels((16, 10**12, 128)) == []
    with pytest.raises(ValueError, match="shape"):
        codec3d.allowed_levels((16, 128))


def test_threads_code_at_once_and_give_the_bytes_of_one():
    volumes = [phantom((32, 128, 128), np.uint8, 255, seed=s) for s in range(2)]
    alone = [codec3d.encode(v, levels=(3, 2)) for v in volumes]
    with ThreadPoolExecutor(2) as pool:
        together = list(pool.map(lambda v: codec3d.encode(v, levels=(3, 2)), volumes))
        decoded = list(pool.map(codec3d.decode, together))
    assert together == alone
    for d, v in zip(decoded, volumes):
        np.testing.assert_array_equal(d, v)

    # The GIL is free while a coding runs: this thread keeps counting meanwhile.
    coding = threading.Thread(target=codec3d.encode, args=(np.tile(volumes[0], (4, 1, 1)),))
    count = 0
    coding.start()
    while coding.is_alive():
        count += 1
    assert count > 10000
