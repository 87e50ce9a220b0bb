# pyright: strict
"""A typed user of kelvor_native: warps a PNG or DDS file through a lens map
and writes a PNG. tests/test_typing.py checks it with mypy --strict and
pyright (strict), which see the module through its stub package.

    python tests/typecheck/lens_user.py SOURCE TARGET.png [--size S] [--strength K]
"""

import argparse
import logging
from pathlib import Path

import numpy as np
import numpy.typing as npt

import kelvor_native

log = logging.getLogger("lens_user")


def lens_map(size: int, strength: float) -> npt.NDArray[np.float32]:
    """A barrel (strength > 0) or pincushion (< 0) lens map, (size, size, 2)."""
    c = (np.arange(size, dtype=np.float32) + 0.5) / size * 2 - 1
    x, y = np.meshgrid(c, c[::-1])  # y grows upwards, as v does
    k = 1 + strength * (x * x + y * y)
    return np.asarray(np.stack([(x * k + 1) / 2, (y * k + 1) / 2], axis=-1), dtype=np.float32)


def read_image(path: Path) -> npt.NDArray[np.uint8]:
    data = path.read_bytes()
    if path.suffix.lower() == ".dds":
        return kelvor_native.read_dds(data)
    return kelvor_native.read_png(data)


def rgb_or_rgba(image: npt.NDArray[np.uint8]) -> npt.NDArray[np.uint8]:
    """write_png takes 3 or 4 channels: grey is repeated. np.take makes a
    C-contiguous copy; image[..., [0, 0, 0]] would not be, and would be refused."""
    if image.shape[2] == 1:
        return np.take(image, [0, 0, 0], axis=2)
    if image.shape[2] == 2:
        return np.take(image, [0, 0, 0, 1], axis=2)
    return image


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="Warp a PNG or DDS file through a lens map.")
    parser.add_argument("source", type=Path, help="a .png or .dds file")
    parser.add_argument("target", type=Path, help="the PNG to write")
    parser.add_argument("--size", type=int, default=512, help="side of the result")
    parser.add_argument("--strength", type=float, default=0.35, help="lens strength")
    args = parser.parse_args(argv)
    logging.basicConfig(level=logging.INFO, format="%(message)s")

    image = read_image(args.source)
    warped = kelvor_native.warp(image, lens_map(args.size, args.strength))
    png = kelvor_native.write_png(rgb_or_rgba(warped))
    args.target.write_bytes(png)
    log.info("%s %s -> %s %s, %d bytes", args.source, image.shape, args.target, warped.shape, len(png))


if __name__ == "__main__":
    main()
