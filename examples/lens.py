"""The lens map the warp benchmark has always used: kelvor_convert's, zoomed out a little."""

import numpy as np
import numpy.typing as npt

from kelvor_convert import lens_map


def lens_uv(size: int, strength: float = 0.35, zoom: float = 0.85) -> npt.NDArray[np.float32]:
    """A barrel-distortion UV map, (size, size, 2) float32, whose corners reach outside the
    source."""
    return lens_map(size, strength, zoom=zoom)
