"""read_dds against other DDS/BCn decoders, in one process, on the same data.

2048x2048 textures in BC1, BC3, BC4, BC5, BC7 and B8G8R8A8, encoded with
etcpak from a photograph-like image (smooth shapes, gradients and grain).
Every decoder runs on the calling thread. Prints the median time of each
decoder, megapixels per second, and each peer's time relative to ours, then
the ceiling (ceilings.py): one copy of the output and, for block formats, one
read of the input, and our time as a share of it.

    PYTHONPATH=build/<dir> python bench/bench_dds.py [--repeat N] [--size S] [--quick]
"""

from __future__ import annotations

import argparse
import io
import statistics
import struct
import time
from collections.abc import Callable, Mapping

import numpy as np
import numpy.typing as npt

import kelvor_native

# The peers that are installed.
try:
    import texture2ddecoder
except ImportError:  # pragma: no cover
    HAVE_TEXTURE2DDECODER = False
else:
    HAVE_TEXTURE2DDECODER = True
try:
    import imagecodecs
except ImportError:  # pragma: no cover
    HAVE_IMAGECODECS = False
else:
    HAVE_IMAGECODECS = True
try:
    from PIL import Image
except ImportError:  # pragma: no cover
    HAVE_PILLOW = False
else:
    HAVE_PILLOW = True
import etcpak

import ceilings
from common import add_quick_flag

DXGI = {"BC1": 71, "BC3": 77, "BC4": 80, "BC5": 83, "BC7": 98, "B8G8R8A8": 87}


def photo_like(size: int, seed: int = 1) -> npt.NDArray[np.uint8]:
    """An RGBA image with the statistics of a photograph: large soft shapes,
    gradients, edges, fine grain, and an alpha channel that varies smoothly."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:size, 0:size].astype(np.float32) / size
    img = np.zeros((size, size, 3), np.float32)
    img += np.stack([0.6 * x + 0.2, 0.5 * y + 0.3, 0.7 - 0.4 * x * y], -1)
    for _ in range(40):  # soft blobs and hard-edged discs
        cx, cy, r = rng.random(3) * [1, 1, 0.25] + [0, 0, 0.02]
        colour = rng.random(3).astype(np.float32) - 0.5
        d2 = ((x - cx) ** 2 + (y - cy) ** 2) / (r * r)
        mask = np.exp(-d2) if rng.random() < 0.6 else (d2 < 1).astype(np.float32)
        img += mask[..., None] * colour
    img += rng.normal(0, 0.03, img.shape).astype(np.float32)
    alpha = 0.5 + 0.5 * np.sin(6 * x + 3 * y)
    rgba = np.concatenate([img, alpha[..., None]], -1)
    out: npt.NDArray[np.uint8] = (np.clip(rgba, 0, 1) * 255 + 0.5).astype(np.uint8)
    return out


def dds_file(dxgi: int, width: int, height: int, payload: bytes) -> bytes:
    header = bytearray(128)
    header[0:4] = b"DDS "
    struct.pack_into("<7I", header, 4, 124, 0x1007, height, width, 0, 0, 1)
    struct.pack_into("<2I4s", header, 76, 32, 0x4, b"DX10")
    dx10 = struct.pack("<5I", dxgi, 3, 0, 1, 0)
    return bytes(header) + dx10 + payload


def legacy_bgra_file(width: int, height: int, payload: bytes) -> bytes:
    """The same BGRA pixels described by bit masks instead of a DX10 header."""
    header = bytearray(128)
    header[0:4] = b"DDS "
    struct.pack_into("<7I", header, 4, 124, 0x100F, height, width, 4 * width, 0, 1)
    struct.pack_into("<2I4s5I", header, 76, 32, 0x41, b"\0\0\0\0", 32,
                     0xFF0000, 0xFF00, 0xFF, 0xFF000000)
    return bytes(header) + payload


def median_times(runs: Mapping[str, Callable[[], object]], repeat: int) -> dict[str, float]:
    """Median time of each function; the functions take turns within every
    round, so that a noisy neighbour slows them all alike."""
    times = {}
    for label, fn in runs.items():
        t0 = time.perf_counter()
        fn()  # warm up (and fault in any lazily made state)
        times[label] = [time.perf_counter() - t0]
    # A peer that needs over a second is timed by its warm-up run alone.
    fast = {label for label, t in times.items() if t[0] < 1.0}
    for label in fast:
        times[label] = []
    for _ in range(repeat):
        for label, fn in runs.items():
            if label not in fast:
                continue
            t0 = time.perf_counter()
            fn()
            times[label].append(time.perf_counter() - t0)
    return {label: statistics.median(t) for label, t in times.items()}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=15)
    ap.add_argument("--size", type=int, default=2048)
    ap.add_argument("--formats", default="", help="comma-separated subset, e.g. BC1,BC4")
    add_quick_flag(ap)
    args = ap.parse_args()
    if args.quick:
        args.repeat, args.size = 2, args.size // 2
    n = args.size
    rgba = photo_like(n)
    raw = rgba.tobytes()
    payloads = {
        "BC1": etcpak.compress_bc1(raw, n, n),
        "BC3": etcpak.compress_bc3(raw, n, n),
        "BC4": etcpak.compress_bc4(raw, n, n),
        "BC5": etcpak.compress_bc5(raw, n, n),
        "BC7": etcpak.compress_bc7(raw, n, n, None),
        "B8G8R8A8": rgba[..., [2, 1, 0, 3]].tobytes(),
        "B8G8R8A8 (bit masks)": rgba[..., [2, 1, 0, 3]].tobytes(),
    }
    mp = n * n / 1e6
    print(f"{n}x{n} ({mp:.2f} MP), median of {args.repeat}; ratio = peer time / read_dds time")
    wanted = {f.strip() for f in args.formats.split(",") if f.strip()}
    for name, payload in payloads.items():
        if wanted and name.split(" ")[0] not in wanted:
            continue
        if name in DXGI:
            data = dds_file(DXGI[name], n, n, payload)
        else:
            data = legacy_bgra_file(n, n, payload)
        runs: dict[str, Callable[[], object]] = {
            "kelvor read_dds": lambda: kelvor_native.read_dds(data)}
        t2d = {"BC1": "decode_bc1", "BC3": "decode_bc3", "BC4": "decode_bc4",
               "BC5": "decode_bc5", "BC7": "decode_bc7"}
        if HAVE_TEXTURE2DDECODER and name in t2d:
            f = getattr(texture2ddecoder, t2d[name])

            def t2d_decode(f: Callable[[bytes, int, int], bytes] = f) -> bytes:
                return f(payload, n, n)
            runs["texture2ddecoder"] = t2d_decode
        bcn = {"BC1": (1, (n, n, 4)), "BC3": (3, (n, n, 4)), "BC4": (4, (n, n)),
               "BC5": (5, (n, n, 2)), "BC7": (7, (n, n, 4))}
        if HAVE_IMAGECODECS and name in bcn:
            fmt, shape = bcn[name]
            runs["imagecodecs.bcn_decode"] = lambda: imagecodecs.bcn_decode(payload, fmt, shape=shape)
        if HAVE_PILLOW:
            def pil(data: bytes = data) -> None:
                with Image.open(io.BytesIO(data)) as im:
                    im.load()
            try:
                pil()
                runs["Pillow open+load"] = pil
            except Exception as e:  # a format Pillow cannot read
                print(f"  ({name}: Pillow cannot read it: {e})")
        if name.startswith("B8G8R8A8"):
            arr = np.frombuffer(payload, np.uint8).reshape(n, n, 4)
            runs["NumPy channel shuffle"] = lambda: arr[..., [2, 1, 0, 3]].copy()

        print(f"\n{name}")
        medians = median_times(runs, args.repeat)
        ours = medians["kelvor read_dds"]  # the first row
        for label, t in medians.items():
            ratio = "" if label == "kelvor read_dds" else f"  {t / ours:6.2f}x"
            print(f"  {label:26s} {t * 1e3:8.2f} ms {mp / t:8.1f} MP/s{ratio}")
        # The ceiling's parts one after another, so the warm buffer stays warm.
        parts = ceilings.dds_read_parts(payload, kelvor_native.read_dds(data).nbytes, name in t2d)
        part_seconds = {part: ceilings.median_seconds(fn, args.repeat)
                        for part, fn in parts.items()}
        for row in ceilings.ceiling_rows(ours, part_seconds):
            print(f"  {row}")


if __name__ == "__main__":
    main()
