"""warp against the NumPy transcription it reproduces and against cv2.remap.

1024x1024 RGBA source through a 1024x1024 lens-like UV map, premultiplied and
not, also our warp restricted to one core against all cores; then 1-, 2- and
3-channel sources. cv2.remap (INTER_LINEAR, BORDER_REPLICATE, maps in pixel
coordinates) is a speed peer only: its fixed-point weights give slightly
different pixels. Each case ends with its ceiling (ceilings.py): one read of
the UV map and one copy of the output, each on one thread, and our time as a
share of their sum.

    PYTHONPATH=build/<dir> python bench/bench_warp.py [--quick]
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "examples"), str(ROOT / "bench")]

import kelvor_native as kn  # noqa: E402
import ceilings  # noqa: E402
from common import add_quick_flag, median_time, photo_like, report  # noqa: E402
from lens import lens_uv  # noqa: E402
from warp_reference import warp_reference  # noqa: E402

if TYPE_CHECKING:
    from cv2.typing import MatLike

SIZE = 1024


def inputs(premultiplied: bool) -> tuple[npt.NDArray[np.uint8], npt.NDArray[np.float32]]:
    image = photo_like(SIZE, SIZE, 4, seed=1)
    if not premultiplied:
        image[..., 3] = np.maximum(image[..., 3], 200)
    return image, lens_uv(SIZE)


def cv2_maps(uv: npt.NDArray[np.float32], height: int,
             width: int) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]:
    map_x = uv[..., 0] * np.float32(width) - np.float32(0.5)
    map_y = (np.float32(1) - uv[..., 1]) * np.float32(height) - np.float32(0.5)
    return map_x, map_y


def ours_only(premultiplied: bool, repeat: int) -> float:
    """Median of our warp alone, for the one-core run in a child process."""
    image, uv = inputs(premultiplied)
    return median_time(lambda: kn.warp(image, uv), repeat=repeat)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--single", choices=["0", "1"], help=argparse.SUPPRESS)
    add_quick_flag(parser)
    args = parser.parse_args()
    repeat, reference_repeat = (3, 1) if args.quick else (30, 3)
    if args.single is not None:
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        print(ours_only(args.single == "1", repeat))
        return
    import cv2

    cores = len(os.sched_getaffinity(0))
    print(f"warp, {SIZE}x{SIZE} RGBA through a {SIZE}x{SIZE} lens map; {cores} cores; "
          f"median times")
    for premultiplied in (False, True):
        image, uv = inputs(premultiplied)
        ours = kn.warp(image, uv)
        assert (ours == warp_reference(image, uv)).all(), "warp differs from NumPy"
        map_x, map_y = cv2_maps(uv, *image.shape[:2])

        def remap() -> MatLike:
            return cv2.remap(image, map_x, map_y, cv2.INTER_LINEAR,
                             borderMode=cv2.BORDER_REPLICATE)

        rows = [("kelvor_native.warp", median_time(lambda: kn.warp(image, uv), repeat=repeat))]
        rows.append(("numpy transcription", median_time(lambda: warp_reference(image, uv),
                                                        repeat=reference_repeat)))
        rows.append((f"cv2.remap ({cv2.getNumThreads()} threads)",
                     median_time(remap, repeat=repeat)))
        threads = cv2.getNumThreads()
        cv2.setNumThreads(1)
        rows.append(("cv2.remap (1 thread)", median_time(remap, repeat=repeat)))
        cv2.setNumThreads(threads)
        single = subprocess.run(
            [sys.executable, __file__, "--single", "1" if premultiplied else "0"]
            + (["--quick"] if args.quick else []),
            capture_output=True, text=True, check=True)
        rows.append(("kelvor_native.warp, 1 core", float(single.stdout.strip().splitlines()[-1])))
        parts = {part: median_time(fn, repeat=repeat) for part, fn in ceilings.warp_parts(uv, ours.nbytes).items()}
        rows += [(f"ceiling: {part}", t) for part, t in parts.items()]
        report(f"{'premultiplied' if premultiplied else 'straight'} alpha", rows,
               "kelvor_native.warp")
        print("  " + ceilings.ceiling_rows(rows[0][1], parts)[-1])
        diff = np.abs(remap().astype(int) - ours.astype(int))
        print(f"  (cv2.remap differs from the exact result by up to {diff.max()}, "
              f"in {np.count_nonzero(diff)} of {diff.size} samples)")

    # Grey, grey + alpha and RGB sources through the same map.
    uv = lens_uv(SIZE)
    map_x, map_y = cv2_maps(uv, SIZE, SIZE)
    for channels in (1, 2, 3):
        image = photo_like(SIZE, SIZE, 4, seed=1)[..., :channels].copy()
        assert (kn.warp(image, uv) == warp_reference(image, uv)).all(), "warp differs from NumPy"
        rows = [("kelvor_native.warp", median_time(lambda: kn.warp(image, uv), repeat=repeat)),
                (f"cv2.remap ({cv2.getNumThreads()} threads)",
                 median_time(lambda: cv2.remap(image, map_x, map_y, cv2.INTER_LINEAR,
                                               borderMode=cv2.BORDER_REPLICATE), repeat=repeat))]
        parts = {part: median_time(fn, repeat=repeat)
                 for part, fn in ceilings.warp_parts(uv, SIZE * SIZE * channels).items()}
        rows += [(f"ceiling: {part}", t) for part, t in parts.items()]
        report(f"{channels} channel{'s' if channels > 1 else ''}", rows, "kelvor_native.warp")
        print("  " + ceilings.ceiling_rows(rows[0][1], parts)[-1])


if __name__ == "__main__":
    main()
