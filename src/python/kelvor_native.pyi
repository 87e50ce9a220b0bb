"""Fast, exact pixel work: UV warp, DDS and PNG reading, PNG writing.

Images are NumPy uint8 arrays of shape (height, width, channels), row 0 at the top. Arrays are
read in place, never copied: they must be C-contiguous (a view such as img[..., ::-1],
rgba[..., :3], a crop img[10:50, 20:80] or a Fortran-ordered array raises TypeError "The given
array is not contiguous or is misaligned."; pass np.ascontiguousarray(a)). File contents are
passed as bytes (Path(p).read_bytes()); bytearray and memoryview are refused.

Every function releases the interpreter lock while it works, so threads convert in parallel.
Errors: TypeError for arguments (with a note naming the argument), ValueError for unreadable
or unsupported input, MemoryError when the result cannot be allocated.
"""

import numpy as np
import numpy.typing as npt

__all__ = ["read_png", "read_dds", "warp", "write_png"]

def read_png(data: bytes) -> npt.NDArray[np.uint8]:
    """A PNG's pixels, (height, width, channels). RGB and RGBA as stored, as Pillow reads them:
    16-bit samples cut to their high byte, a transparent colour ignored. A palette is expanded,
    to RGBA where it has transparency; grey keeps its one channel (two with alpha).

    data: the whole file as bytes. Raises ValueError "Unreadable PNG: ..." for a damaged or
    unsupported file. An APNG gives its default image. Grey results (1 or 2 channels) need
    np.take(image, [0, 0, 0], axis=2) (or [0, 0, 0, 1]) before write_png.
    """

def read_dds(data: bytes) -> npt.NDArray[np.uint8]:
    """A DDS texture's top level, (height, width, channels): RGB if its DX10 header says its
    alpha is unused, else RGBA.

    data: the whole file as bytes. Reads uncompressed, luminance and palette textures and BC1
    to BC5 and BC7; sides up to 16384. Raises ValueError for other formats ("Unsupported DDS
    format (...)"), larger sides ("Unsupported DDS size WxH") and damaged files.
    """

def warp(image: npt.NDArray[np.uint8], uv: npt.NDArray[np.float32]) -> npt.NDArray[np.uint8]:
    """The image sampled bilinearly at each output pixel's source UV, (size, size, 2), edges
    clamped, then rounded. An RGBA image with some alpha under 200 is sampled with its colour
    premultiplied by alpha, so colour hidden under alpha can't bleed into edges.

    image: uint8 (H, W, 1 to 4). uv: float32 (S, S, 2), C-contiguous; the result is (S, S, C).
    uv[i, j] = (u, v) is where output pixel (row i, column j) samples the source: u runs left
    to right and v bottom to top, both 0 to 1 across the whole image, so source pixel (r, c)
    has its centre at u = (c + 0.5) / W, v = 1 - (r + 0.5) / H. Positions beyond the edges take
    the edge pixels; NaN gives 0. An identity map of side S (a resize to S x S):
        c = (np.arange(S, dtype=np.float32) + 0.5) / S
        uv = np.stack(np.meshgrid(c, c[::-1]), axis=-1)
    """

def write_png(image: npt.NDArray[np.uint8]) -> bytes:
    """An RGB or RGBA image, (height, width, 3 or 4), as PNG bytes: only its header, pixels
    and end.

    image: uint8, C-contiguous; grey must be repeated to 3 channels first (see read_png).
    Compressed with libdeflate at level 6.
    """
