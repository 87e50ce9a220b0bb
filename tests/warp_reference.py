"""The converter's NumPy warp, step by step, every dtype pinned.

This is the oracle the native warp must equal byte for byte. Each step keeps
the float width the converter uses: f32 for the source coordinates, f64 for
clamping, weights and the weighted sum, f32 for the rounded result. Scalars
are NumPy scalars of the intended width so NumPy 1.x and 2.x promote alike.
"""

import numpy as np
import numpy.typing as npt

F32 = np.float32
F64 = np.float64


Axis = tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.int64], npt.NDArray[np.int64]]


def _source_axis(coord: npt.NDArray[np.float32], extent: int) -> Axis:
    """Clamped f64 coordinate, its floor and the two neighbouring indices."""
    c = np.maximum(F64(0.0), coord.astype(F64))
    c = np.minimum(F64(extent - 1), c)
    f0 = np.floor(c)
    i0 = np.where(np.isnan(f0), F64(0.0), f0).astype(np.int64)
    i1 = np.minimum(i0 + 1, extent - 1)
    return c, f0, i0, i1


def warp_reference(image: npt.ArrayLike, uv: npt.ArrayLike) -> npt.NDArray[np.uint8]:
    image = np.asarray(image, dtype=np.uint8)
    uv = np.asarray(uv, dtype=F32)
    height, width, channels = image.shape
    premultiplied = channels == 4 and bool((image[..., 3] < 200).any())

    plane = image.astype(F32)
    if premultiplied:
        alpha = plane[..., 3:4] / F32(255.0)
        plane = np.concatenate([plane[..., :3] * alpha, plane[..., 3:4]], axis=-1)
    assert plane.dtype == F32

    u = uv[..., 0]
    v = uv[..., 1]
    with np.errstate(invalid="ignore", over="ignore"):
        t = F32(1.0) - v
        t = t * F32(height)
        y = t + F32(-0.5)
        x = F32(width) * u
        x = x + F32(-0.5)
    assert y.dtype == F32 and x.dtype == F32

    yc, fy0, y0, y1 = _source_axis(y, height)
    xc, fx0, x0, x1 = _source_axis(x, width)
    wy0 = ((fy0 - yc) + F64(1.0))[..., None]
    wy1 = F64(1.0) - wy0
    wx0 = ((fx0 - xc) + F64(1.0))[..., None]
    wx1 = F64(1.0) - wx0

    p = plane.astype(F64)
    s = F64(0.0) + (p[y0, x0] * wy0) * wx0
    s = s + (p[y0, x1] * wy0) * wx1
    s = s + (p[y1, x0] * wy1) * wx0
    s = s + (p[y1, x1] * wy1) * wx1
    value = s.astype(F32)

    if premultiplied:
        alpha = value[..., 3]
        visible = alpha > F32(1e-6)
        with np.errstate(divide="ignore", invalid="ignore"):
            a = (alpha / F32(255.0))[..., None]
            colour = value[..., :3] / a
        value[..., :3] = np.where(visible[..., None], colour, F32(0.0))
    assert value.dtype == F32

    q = np.rint(value)
    q = np.maximum(F32(0.0), q)
    q = np.minimum(F32(255.0), q)
    return np.where(np.isnan(q), F32(0.0), q).astype(np.uint8)
