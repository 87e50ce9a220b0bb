"""UV maps for the demo and the benchmarks."""

import numpy as np


def lens_uv(size, strength=0.35, zoom=0.85):
    """A barrel-distortion UV map, (size, size, 2) float32: u runs left to right and
    v bottom to top over the source, and the corners reach outside [0, 1]."""
    c = (np.arange(size, dtype=np.float64) + 0.5) / size * 2 - 1
    nx, ny = np.meshgrid(c, c)
    k = (1 + strength * (nx * nx + ny * ny)) * zoom
    uv = np.empty((size, size, 2), np.float32)
    uv[..., 0] = (nx * k + 1) / 2
    uv[..., 1] = 1 - (ny * k + 1) / 2
    return uv
