"""The compiled part of codec3d: the codec library and the .zv3 container layer."""

from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy
import numpy.typing

_Bytes = Union[bytes, bytearray, memoryview, numpy.ndarray]

def version() -> str: ...
def encode(
    array: numpy.typing.NDArray[Union[numpy.uint8, numpy.uint16]],
    rate: float = 0.0,
    levels: Optional[Tuple[int, int]] = None,
    smoothing: int = 0,
) -> bytes: ...
def decode(data: _Bytes, rate: float = 0.0) -> numpy.typing.NDArray[Union[numpy.uint8, numpy.uint16]]: ...
def read_header(data: _Bytes) -> Dict[str, Union[int, bool]]: ...
def allowed_levels(shape: Sequence[int]) -> List[Tuple[int, int]]: ...
def compress_file(
    src: str,
    dst: str,
    rate: Optional[float],
    levels: Optional[Tuple[int, int]],
    smoothing: int,
    verify: bool,
    force: bool,
    threads: int,
    kind: str = ...,
    quantize: Optional[float] = ...,
) -> None: ...
def decompress_file(src: str, dst: str, rate: Optional[float], force: bool) -> None: ...
def check(path: str) -> Dict[str, Any]: ...
