"""UV maps for :func:`kelvor_native.warp`: an identity (a square resize), a lens, or one
loaded from a ``.npy`` file.

A map is a C-contiguous ``float32`` array of shape (S, S, 2). For output pixel (i, j) it
holds the source position (u, v): u runs left to right and v bottom to top over the source,
so ``(0, 0)`` is the bottom-left corner and ``(1, 1)`` the top-right one; pixel centres sit
at ``(x + 0.5) / width`` and ``1 - (y + 0.5) / height``. Positions outside ``[0, 1]`` take
the nearest edge pixel.
"""

from __future__ import annotations

import math
import os
from typing import TypeAlias

import numpy as np
import numpy.typing as npt

__all__ = ["MAX_SIZE", "UVMap", "check_map", "identity_map", "lens_map", "load_map"]

UVMap: TypeAlias = npt.NDArray[np.float32]
"""A (S, S, 2) float32 UV map."""

MAX_SIZE = 16384
"""The largest map side the helpers make (a 16384² map takes 2 GiB)."""


def _check_size(size: int) -> None:
    if isinstance(size, bool) or not isinstance(size, (int, np.integer)):
        raise TypeError(f"map size must be an integer, not {type(size).__name__}")
    if not 1 <= size <= MAX_SIZE:
        raise ValueError(f"map size must be between 1 and {MAX_SIZE}, not {size}")


def _centres(size: int) -> npt.NDArray[np.float64]:
    """Pixel centres across [-1, 1], float64."""
    return (np.arange(size, dtype=np.float64) + 0.5) / size * 2 - 1


def _to_map(x: npt.NDArray[np.float64], y: npt.NDArray[np.float64]) -> UVMap:
    """A map from output positions in [-1, 1] (x right, y down) to sample."""
    uv = np.empty((*x.shape, 2), np.float32)
    uv[..., 0] = (x + 1) / 2
    uv[..., 1] = 1 - (y + 1) / 2
    return uv


def identity_map(size: int) -> UVMap:
    """A map that samples every pixel centre of the source.

    Warping a ``size`` x ``size`` image through it gives the image back unchanged; any other
    image is resized (bilinearly) to ``size`` x ``size``, stretched if it is not square.
    """
    _check_size(size)
    c = _centres(size)
    x, y = np.meshgrid(c, c)
    return _to_map(x, y)


def lens_map(size: int, k: float, zoom: float | None = None) -> UVMap:
    """A radial lens distortion of side ``size``: barrel for ``k > 0``, pincushion for ``k < 0``.

    An output pixel at distance r from the centre (1 at the middle of each edge) samples the
    source at r * (1 + k * r²) * zoom in the same direction. The default zoom, 1 / (1 + k),
    keeps the middle of each edge in place, so a barrel map magnifies the centre and its
    corners reach outside the source (they take the edge pixels), and a pincushion map
    shrinks the centre. Below k = -1/6 a pincushion folds over at the corners.
    """
    _check_size(size)
    if not math.isfinite(k):
        raise ValueError(f"lens strength must be a finite number, not {k}")
    if zoom is None:
        if k <= -1:
            raise ValueError(f"lens strength must be greater than -1, not {k}")
        zoom = 1 / (1 + k)
    c = _centres(size)
    x, y = np.meshgrid(c, c)
    f = (1 + k * (x * x + y * y)) * zoom
    return _to_map(x * f, y * f)


def check_map(uv: object, name: str = "uv") -> UVMap:
    """``uv`` as ``warp`` can read it in place: a float32 (S, S, 2) array, C-ordered and
    aligned (copied only when it is not). Raises ``ValueError`` naming what is wrong."""
    if not isinstance(uv, np.ndarray):
        raise ValueError(f"{name}: expected a NumPy array, not {type(uv).__name__}")
    if uv.dtype != np.float32:
        raise ValueError(f"{name}: expected a float32 UV map, not {uv.dtype} "
                         "(convert it with .astype(np.float32))")
    if uv.ndim != 3 or uv.shape[2] != 2 or uv.shape[0] != uv.shape[1]:
        raise ValueError(f"{name}: expected a UV map of shape (S, S, 2), not {uv.shape}")
    if uv.shape[0] == 0:
        raise ValueError(f"{name}: the UV map is empty")
    checked: UVMap = np.require(uv, np.float32, ["C_CONTIGUOUS", "ALIGNED"])
    return checked


def load_map(path: str | os.PathLike[str]) -> UVMap:
    """A UV map saved with ``numpy.save``: float32, shape (S, S, 2). No pickled objects are
    loaded. Raises ``ValueError`` naming what is wrong with the file's array."""
    name = os.fspath(path)
    with open(path, "rb") as file:
        magic = file.read(len(_NPY_MAGIC))
    if magic != _NPY_MAGIC:
        raise ValueError(f"{name}: not a .npy file; {_MAP_FILE}")
    try:
        array = np.load(path, allow_pickle=False)
    except ValueError as error:  # a damaged header, or an array of Python objects
        raise ValueError(f"{name}: not a readable map ({error}); {_MAP_FILE}") from None
    return check_map(array, name)


_NPY_MAGIC = b"\x93NUMPY"
_MAP_FILE = "a map file is a float32 (S, S, 2) array saved with numpy.save"
