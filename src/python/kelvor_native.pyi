"""Fast, exact pixel work: UV warp, DDS and PNG reading, PNG writing."""

import numpy as np
import numpy.typing as npt

__all__ = ["read_png", "read_dds", "warp", "write_png"]

def read_png(data: bytes) -> npt.NDArray[np.uint8]:
    """A PNG's pixels, (height, width, channels). RGB and RGBA as stored, as Pillow reads them:
    16-bit samples cut to their high byte, a transparent colour ignored. A palette is expanded,
    to RGBA where it has transparency; grey keeps its one channel (two with alpha)."""

def read_dds(data: bytes) -> npt.NDArray[np.uint8]:
    """A DDS texture's top level, (height, width, channels): RGB if its DX10 header says its
    alpha is unused, else RGBA."""

def warp(image: npt.NDArray[np.uint8], uv: npt.NDArray[np.float32]) -> npt.NDArray[np.uint8]:
    """The image sampled bilinearly at each output pixel's source UV, (size, size, 2), edges
    clamped, then rounded. An RGBA image with some alpha under 200 is sampled with its colour
    premultiplied by alpha, so colour hidden under alpha can't bleed into edges."""

def write_png(image: npt.NDArray[np.uint8]) -> bytes:
    """An RGB or RGBA image, (height, width, 3 or 4), as PNG bytes: only its header, pixels
    and end."""
