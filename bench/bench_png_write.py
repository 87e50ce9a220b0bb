"""write_png against Pillow, OpenCV and imagecodecs on 2048x2048 photo-like images.

Run with the built module on the path, e.g.
    PYTHONPATH=build/release .venv/bin/python bench/bench_png_write.py [--repeat 7] [--size 2048] [--quick]

Every encoder compresses at level 6. Prints the median time of each, its ratio
to ours, and the output sizes; every output is decoded once and compared with
the input so that a broken encoder cannot win. The ceiling (ceilings.py) is
libdeflate's level-6 compression alone of the filtered stream our encoder
produces.
"""

import argparse
import io
import statistics
import time
from collections.abc import Callable, Mapping

import cv2
import imagecodecs
import numpy as np
import numpy.typing as npt
from PIL import Image

import kelvor_native
from common import add_quick_flag

import ceilings


def photo_like(size: int, channels: int, seed: int = 1) -> npt.NDArray[np.uint8]:
    """Smooth gradients and blobs at several scales plus sensor-like noise."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:size, 0:size].astype(np.float32) / size
    planes = []
    for c in range(3):
        base = 60 + 120 * x * (0.5 + 0.3 * c) + 50 * np.sin(6.0 * y + c) * np.cos(4.0 * x - c)
        for scale in (8, 32, 128):
            field = rng.normal(0.0, 1.0, (scale, scale)).astype(np.float32)
            base += (40.0 / np.sqrt(scale)) * 4 * cv2.resize(field, (size, size), interpolation=cv2.INTER_CUBIC)
        planes.append(base)
    img = np.stack(planes, axis=-1)
    img += rng.normal(0.0, 2.5, img.shape).astype(np.float32)
    if channels == 4:
        alpha = 255 * np.clip(1.6 - 2.2 * np.hypot(x - 0.5, y - 0.5), 0, 1)
        img = np.concatenate([img, alpha[..., None]], axis=-1)
    return np.ascontiguousarray(np.clip(np.rint(img), 0, 255).astype(np.uint8))


def encode_pillow(a: npt.NDArray[np.uint8]) -> bytes:
    out = io.BytesIO()
    Image.fromarray(a).save(out, format="PNG", compress_level=6)
    return out.getvalue()


def encode_cv2(a: npt.NDArray[np.uint8]) -> bytes:
    ok, buf = cv2.imencode(".png", a, [cv2.IMWRITE_PNG_COMPRESSION, 6])
    assert ok
    return buf.tobytes()


def encode_imagecodecs(a: npt.NDArray[np.uint8]) -> bytes:
    return bytes(imagecodecs.png_encode(a, level=6))


# A PNG encoder: an image in, the file's bytes out.
Encoder = Callable[[npt.NDArray[np.uint8]], bytes]

ENCODERS: dict[str, Encoder] = {
    "kelvor_native.write_png": kelvor_native.write_png,
    "Pillow compress_level=6": encode_pillow,
    "cv2.imencode compression 6": encode_cv2,
    "imagecodecs.png_encode level=6": encode_imagecodecs,
}


def decode(data: bytes) -> npt.NDArray[np.generic]:
    return np.asarray(Image.open(io.BytesIO(data)))


def median_times(encoders: Mapping[str, Encoder], a: npt.NDArray[np.uint8],
                 repeat: int) -> dict[str, float]:
    """Round-robin over the encoders, so that a noisy machine slows all alike."""
    times: dict[str, list[float]] = {name: [] for name in encoders}
    for _ in range(repeat):
        for name, fn in encoders.items():
            t0 = time.perf_counter()
            fn(a)
            times[name].append(time.perf_counter() - t0)
    return {name: statistics.median(t) for name, t in times.items()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--size", type=int, default=2048)
    add_quick_flag(parser)
    args = parser.parse_args()
    if args.quick:
        args.repeat, args.size = 2, args.size // 2

    for channels in (3, 4):
        a = photo_like(args.size, channels)
        print(f"\n{args.size}x{args.size}x{channels} ({a.nbytes} bytes), median of {args.repeat}")
        checked: dict[str, tuple[int, bool]] = {}
        for name, fn in ENCODERS.items():
            data = fn(a)  # warm-up, and the output checked below
            if name.startswith("cv2"):
                decoded = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)
                ok = decoded is not None and np.array_equal(decoded, a)
            else:
                ok = np.array_equal(decode(data), a)
            checked[name] = (len(data), ok)
            if name == "kelvor_native.write_png":
                checked_output = data
        medians = median_times(ENCODERS, a, args.repeat)
        results = {name: (medians[name],) + checked[name] for name in ENCODERS}
        ours_t, ours_n, _ = results["kelvor_native.write_png"]
        pil_n = results["Pillow compress_level=6"][1]
        print(f"{'encoder':32} {'median ms':>10} {'time/ours':>10} {'bytes':>10} {'size/Pillow':>12}  round trip")
        for name, (t, n, ok) in results.items():
            print(f"{name:32} {t * 1e3:10.1f} {t / ours_t:10.2f} {n:10d} {n / pil_n:12.4f}  {'ok' if ok else 'WRONG'}")
        fastest_peer = min(t for name, (t, _, _) in results.items() if name != "kelvor_native.write_png")
        print(f"fastest peer / ours: {fastest_peer / ours_t:.2f}x; ours / Pillow size: {ours_n / pil_n:.4f}")
        parts = {part: ceilings.median_seconds(fn, args.repeat)
                 for part, fn in ceilings.png_write_parts(checked_output).items()}
        for row in ceilings.ceiling_rows(ours_t, parts):
            print(row)


if __name__ == "__main__":
    main()
