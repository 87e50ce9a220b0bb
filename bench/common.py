"""Helpers shared by the benchmarks: timing, sample images, table output."""

import argparse
import statistics
import time
from collections.abc import Callable, Sequence

import numpy as np
import numpy.typing as npt


def add_quick_flag(parser: argparse.ArgumentParser) -> None:
    """--quick: the same measurements with few repeats (and, where making the
    inputs takes long, on images of half the side), so that all benchmarks
    together run in under a minute (./run bench --quick); rough figures."""
    parser.add_argument("--quick", action="store_true",
                        help="few repeats, smaller images: seconds, rough figures")


def median_time(fn: Callable[[], object], repeat: int = 15, min_seconds: float = 0.0) -> float:
    """Median wall time of fn() in seconds, after one warm-up call."""
    fn()
    times: list[float] = []
    start = time.perf_counter()
    while len(times) < repeat or time.perf_counter() - start < min_seconds:
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def photo_like(height: int, width: int, channels: int = 3, seed: int = 0) -> npt.NDArray[np.uint8]:
    """A deterministic image with the statistics of a photograph: smooth
    gradients and blobs, edges, fine texture and sensor-like noise."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    y /= height
    x /= width
    planes = []
    for c in range(3):
        p = 120 + 70 * np.sin(2.3 * x * (c + 1) + 1.7 * y) * np.cos(3.1 * y - c)
        for _ in range(6):
            cx, cy, r = rng.uniform(0, 1), rng.uniform(0, 1), rng.uniform(0.05, 0.3)
            p += rng.uniform(-60, 60) * np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * r * r))
        p += 25 * ((x * 7 + y * 3) % 1 > 0.5)  # hard edges
        p += 6 * np.sin(x * width / 3.0) * np.sin(y * height / 5.0)  # fine texture
        p += rng.normal(0, 4, (height, width))
        planes.append(p)
    if channels == 4:
        a = 255 - 255 * np.exp(-((x - 0.5) ** 2 + (y - 0.5) ** 2) / 0.02)
        planes.append(np.maximum(a, 40 * (x > 0.9)))
    image = np.stack(planes[:channels] if channels != 1 else [planes[0]], axis=-1)
    out: npt.NDArray[np.uint8] = np.clip(np.rint(image), 0, 255).astype(np.uint8)
    return out


def report(title: str, rows: Sequence[tuple[str, float]], reference: str) -> None:
    """Prints rows of (name, seconds) with each one's ratio to `reference`."""
    print(f"\n{title}")
    base = dict(rows)[reference]
    width = max(len(name) for name, _ in rows)
    for name, seconds in rows:
        print(f"  {name:<{width}}  {seconds * 1e3:10.2f} ms   {seconds / base:8.2f}x {reference}")
