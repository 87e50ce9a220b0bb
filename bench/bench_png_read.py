"""read_png against Pillow, OpenCV and imagecodecs (libpng and spng).

2048x2048 photograph-like images (smooth gradients, texture and sensor
noise) written by Pillow at compress_level 6 (16-bit RGB by OpenCV's libpng writer
and the interlaced one by the small Adam7 writer below, as Pillow writes
neither), with the image
data re-chunked into 8 KiB IDAT chunks. Grey, grey+alpha and 16-bit grey
come from Pillow too (its rows mostly Sub and Up), and grey once more from
libpng's writer through OpenCV (its rows nearly all Average). Times are
medians of repeated calls in this process; peak memory is the high-water
mark of the resident set above the input, measured in a fresh interpreter
per decoder and case. Each case ends with its ceiling (ceilings.py):
libdeflate's inflate alone and one pass over the output, and our time as a
share of their sum.

    PYTHONPATH=build/<dir> .venv/bin/python bench/bench_png_read.py [repeats] [--size S] [--quick]
"""

import argparse
import io
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from collections.abc import Callable, Iterator
from typing import Literal, overload

import numpy as np
import numpy.typing as npt
from PIL import Image

import kelvor_native
from common import add_quick_flag

import ceilings

SIZE = 2048
IDAT_SIZE = 8192


@overload
def photo(channels: int = 3, bits: Literal[8] = 8, seed: int = 7) -> npt.NDArray[np.uint8]: ...


@overload
def photo(channels: int, bits: Literal[16], seed: int = 7) -> npt.NDArray[np.uint16]: ...


def photo(channels: int = 3, bits: int = 8,
          seed: int = 7) -> npt.NDArray[np.uint8] | npt.NDArray[np.uint16]:
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:SIZE, 0:SIZE].astype(np.float32) / SIZE
    planes = []
    for c in range(channels):
        p = (0.45 + 0.25 * np.sin(2.0 * np.pi * (x * (1.3 + c) + y * 0.7) + c)
             + 0.15 * np.cos(2.0 * np.pi * (x * 5.0 - y * (3.0 + c)))
             + 0.08 * np.sin(40.0 * x * y + c))
        planes.append(p)
    img = np.stack(planes, axis=-1)
    img += rng.normal(0.0, 0.012, img.shape).astype(np.float32)
    top = (1 << bits) - 1
    scaled = np.clip(img, 0.0, 1.0) * top + 0.5
    out: npt.NDArray[np.uint8] | npt.NDArray[np.uint16] = (
        scaled.astype(np.uint16) if bits == 16 else scaled.astype(np.uint8))
    return out


def chunks(data: bytes) -> Iterator[tuple[bytes, bytes]]:
    pos = 8
    while pos < len(data):
        n, t = struct.unpack(">I4s", data[pos:pos + 8])
        yield t, data[pos + 8:pos + 8 + n]
        pos += 12 + n


def chunk(t: bytes, body: bytes) -> bytes:
    return struct.pack(">I", len(body)) + t + body + struct.pack(">I", zlib.crc32(t + body))


def rechunk(data: bytes) -> bytes:
    """The same file with its image data in IDAT chunks of 8 KiB."""
    out, z = [data[:8]], b""
    for t, body in chunks(data):
        if t == b"IDAT":
            z += body
            continue
        if z:
            out += [chunk(b"IDAT", z[i:i + IDAT_SIZE]) for i in range(0, len(z), IDAT_SIZE)]
            z = b""
        out.append(chunk(t, body))
    return b"".join(out)


def pillow_png(img: npt.NDArray[np.uint8], mode: str | None = None) -> bytes:
    buf = io.BytesIO()
    Image.fromarray(img, mode).save(buf, "PNG", compress_level=6)
    return rechunk(buf.getvalue())


def paeth_filter(rows: npt.NDArray[np.uint8]) -> bytes:
    """Adaptive filtering as common writers do it: the filter with the least
    sum of absolute (signed) residuals, row by row."""
    bpp = 3
    out = []
    prev = np.zeros(rows.shape[1], np.int16)
    for row in rows.astype(np.int16):
        left = np.concatenate([np.zeros(bpp, np.int16), row[:-bpp]])
        ul = np.concatenate([np.zeros(bpp, np.int16), prev[:-bpp]])
        p = left + prev - ul
        pa, pb, pc = np.abs(p - left), np.abs(p - prev), np.abs(p - ul)
        pae = np.where((pa <= pb) & (pa <= pc), left, np.where(pb <= pc, prev, ul))
        cands = [row, row - left, row - prev, row - (left + prev) // 2, row - pae]
        res = [(c & 0xFF).astype(np.uint8) for c in cands]
        costs = [np.abs(r.astype(np.int8).astype(np.int32)).sum() for r in res]
        f = int(np.argmin(costs))
        out.append(bytes([f]) + res[f].tobytes())
        prev = row
    return b"".join(out)


def interlaced_png(img: npt.NDArray[np.uint8]) -> bytes:
    h, w, _ = img.shape
    parts = []
    for x0, y0, dx, dy in [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4),
                           (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]:
        sub = img[y0::dy, x0::dx]
        parts.append(paeth_filter(sub.reshape(sub.shape[0], -1)))
    z = zlib.compress(b"".join(parts), 6)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 1))
            + b"".join(chunk(b"IDAT", z[i:i + IDAT_SIZE]) for i in range(0, len(z), IDAT_SIZE))
            + chunk(b"IEND", b""))


def rgb16_png(img: npt.NDArray[np.uint16]) -> bytes:
    """Pillow writes no 16-bit RGB, so this one comes from OpenCV's libpng
    writer at the same zlib level (adaptive filters)."""
    import cv2
    ok, enc = cv2.imencode(".png", img, [cv2.IMWRITE_PNG_COMPRESSION, 6])
    return rechunk(enc.tobytes())


def pillow_grey16_png(img: npt.NDArray[np.uint16]) -> bytes:
    buf = io.BytesIO()
    Image.fromarray(img).save(buf, "PNG", compress_level=6)  # mode I;16: 16-bit grey
    return rechunk(buf.getvalue())


def libpng_png(img: npt.NDArray[np.uint8]) -> bytes:
    """OpenCV's libpng writer at level 6 (adaptive filters)."""
    import cv2
    ok, enc = cv2.imencode(".png", img, [cv2.IMWRITE_PNG_COMPRESSION, 6])
    return rechunk(enc.tobytes())


# A PNG decoder: the file's bytes in, the pixels out (the result is not used).
Decoder = Callable[[bytes], object]


def cases() -> dict[str, bytes]:
    rgb = photo(3)
    rgba = np.concatenate([rgb, photo(1, seed=9)], axis=-1)
    grey = photo(1, seed=11)[..., 0]
    grey_alpha = np.concatenate([photo(1, seed=11), photo(1, seed=9)], axis=-1)
    pal = Image.fromarray(rgb).quantize(256, dither=Image.Dither.NONE)
    buf = io.BytesIO()
    pal.save(buf, "PNG", compress_level=6)
    return {
        "RGB8": pillow_png(rgb),
        "RGBA8": pillow_png(rgba),
        "grey8": pillow_png(grey),
        "grey+alpha8": pillow_png(grey_alpha, "LA"),
        "grey16": pillow_grey16_png(photo(1, 16, seed=11)[..., 0]),
        "grey8 (libpng)": libpng_png(grey),
        "RGB16": rgb16_png(photo(3, 16)),
        "palette8": rechunk(buf.getvalue()),
        "RGB8 interlaced": interlaced_png(rgb),
    }


def decoders() -> dict[str, Decoder]:
    import cv2
    import imagecodecs
    return {
        "kelvor": kelvor_native.read_png,
        "Pillow": lambda d: np.asarray(Image.open(io.BytesIO(d))),
        "cv2": lambda d: cv2.imdecode(np.frombuffer(d, np.uint8), cv2.IMREAD_UNCHANGED),
        "imagecodecs.png": imagecodecs.png_decode,
        "imagecodecs.spng": imagecodecs.spng_decode,
    }


PEAK_SCRIPT = r"""
import sys, io, numpy as np
sys.path[:0] = {path!r}
name, file = sys.argv[1], sys.argv[2]
import kelvor_native, cv2, imagecodecs
from PIL import Image
data = open(file, "rb").read()
fn = {{
    "kelvor": kelvor_native.read_png,
    "Pillow": lambda d: np.asarray(Image.open(io.BytesIO(d))),
    "cv2": lambda d: cv2.imdecode(np.frombuffer(d, np.uint8), cv2.IMREAD_UNCHANGED),
    "imagecodecs.png": imagecodecs.png_decode,
    "imagecodecs.spng": imagecodecs.spng_decode,
}}[name]
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1])
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # restart the high-water mark from the current resident set
base = status("VmRSS:")
out = fn(data)
print(status("VmHWM:") - base)
"""


def peak_kib(name: str, path: str) -> int | None:
    script = PEAK_SCRIPT.format(path=sys.path)
    r = subprocess.run([sys.executable, "-c", script, name, path], capture_output=True, text=True)
    try:
        return int(r.stdout.strip())
    except ValueError:
        return None


def main() -> None:
    global SIZE
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("repeats", type=int, nargs="?", default=9)
    parser.add_argument("--size", type=int, default=SIZE)
    add_quick_flag(parser)
    args = parser.parse_args()
    repeats, SIZE = (2, args.size // 2) if args.quick else (args.repeats, args.size)
    decs = decoders()
    print(f"{SIZE}x{SIZE}, {IDAT_SIZE} B IDAT chunks, median of {repeats}; "
          "time in ms, ratio = peer time / kelvor time; peak = MiB above the input")
    with tempfile.TemporaryDirectory() as tmp:
        for case, data in cases().items():
            ref = kelvor_native.read_png(data)
            path = os.path.join(tmp, "case.png")
            with open(path, "wb") as f:
                f.write(data)
            print(f"\n{case}: {len(data) / 2**20:.1f} MiB file -> {ref.shape}")
            times: dict[str, float] = {}
            for name, fn in decs.items():
                try:
                    fn(data)
                except Exception as e:  # a peer that cannot read this case
                    print(f"  {name:18s} fails: {e}")
                    continue
                ts: list[float] = []
                for _ in range(repeats):
                    t0 = time.perf_counter()
                    fn(data)
                    ts.append(time.perf_counter() - t0)
                times[name] = statistics.median(ts) * 1e3
            for name, t in times.items():
                peak = peak_kib(name, path)
                peak_text = f"{peak / 1024:7.1f} MiB" if peak is not None else "    n/a"
                print(f"  {name:18s} {t:8.2f} ms  x{t / times['kelvor']:5.2f}  peak {peak_text}")
            parts = {part: ceilings.median_seconds(fn, repeats)
                     for part, fn in ceilings.png_read_parts(data, ref.nbytes).items()}
            for row in ceilings.ceiling_rows(times["kelvor"] / 1e3, parts):
                print(f"  {row}")


if __name__ == "__main__":
    main()
