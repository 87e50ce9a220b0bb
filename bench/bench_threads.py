"""One Python thread calling a function against two at once. Every call
releases the interpreter lock for its pixel work, so two threads on two free
cores nearly double the calls per second where that work dominates; on small
inputs the part of each call that runs with the lock held (argument checks,
the result array) is a larger share, which an interpreter with the lock
serialises and a free-threaded one does not. Cases: read_png on 64x64 and
2048x2048 files, read_dds on a 64x64 BC1 and a 1024x1024 BC7 texture, warp through a 64x64 map,
and Pillow's PNG decoder (which releases the lock too) as the peer. Prints
calls per second for one and two threads (medians) and the ratio of each run's
two threads to its one (2.00 is perfect scaling; the median and the range of
the runs), with the interpreter and the machine's load beside them. Compare
the ratios of two interpreters within one run of each, on an idle machine.

    python bench/bench_threads.py [--repeat N] [--seconds S] [--only TEXT] [--quick]
"""

from __future__ import annotations

import argparse
import io
import os
import statistics
import struct
import sys
import sysconfig
import threading
import time
from collections.abc import Callable

import numpy as np
from PIL import Image

import kelvor_native as kn
from common import add_quick_flag, photo_like

Call = Callable[[], object]


def png_file(image: np.ndarray) -> bytes:
    buf = io.BytesIO()
    Image.fromarray(image).save(buf, "PNG")
    return buf.getvalue()


def bc1_dds(size: int, seed: int = 5) -> bytes:
    # Any eight bytes are a BC1 block: random ones mix both of its modes.
    blocks = np.random.default_rng(seed).integers(0, 256, (size // 4) ** 2 * 8, dtype=np.uint8)
    header = bytearray(128)
    header[0:4] = b"DDS "
    struct.pack_into("<7I", header, 4, 124, 0x1007, size, size, 0, 0, 1)
    struct.pack_into("<2I", header, 76, 32, 0x4)
    header[84:88] = b"DXT1"
    return bytes(header) + blocks.tobytes()


def bc7_dds(size: int, seed: int = 3) -> bytes:
    # Random BC7 blocks: every mode and partition, the decoder's heaviest path.
    blocks = np.random.default_rng(seed).integers(0, 256, size * size, dtype=np.uint8)
    header = bytearray(128)
    header[0:4] = b"DDS "
    struct.pack_into("<7I", header, 4, 124, 0x1007, size, size, 0, 0, 1)
    struct.pack_into("<2I", header, 76, 32, 0x4)
    header[84:88] = b"DX10"
    return bytes(header) + struct.pack("<5I", 98, 3, 0, 1, 0) + blocks.tobytes()


def lens_map(size: int) -> np.ndarray:
    y, x = np.mgrid[0:size, 0:size].astype(np.float32) / np.float32(size - 1)
    r = np.hypot(x - 0.5, y - 0.5)
    k = np.float32(1) + np.float32(0.3) * r * r
    return np.stack([0.5 + (x - 0.5) * k, 0.5 + (y - 0.5) * k], axis=-1).astype(np.float32)


def calls_per_second(make_call: Callable[[], Call], threads: int, seconds: float) -> float:
    """Calls per second of `threads` threads calling for about `seconds`, each
    thread with a call of its own (its own copy of the inputs, as files of a
    batch are) and its own count, so that no Python object but the module's
    functions is shared between the threads. Each thread makes its call
    itself, as a worker that reads its own files does: objects made for two
    threads by a third one sit side by side in its memory, and on an
    interpreter without the lock every use of them (a closure's cell is locked
    on each read, references are counted atomically by a thread that did not
    make the object) writes a cache line the other thread writes too."""
    counts = [0] * threads
    start = threading.Barrier(threads + 1)
    ends = [0.0] * threads

    def run(k: int) -> None:
        call = make_call()
        start.wait()
        deadline = time.perf_counter() + seconds
        n = 0
        while time.perf_counter() < deadline:
            call()
            n += 1
        counts[k] = n
        ends[k] = time.perf_counter()

    workers = [threading.Thread(target=run, args=(k,)) for k in range(threads)]
    for w in workers:
        w.start()
    start.wait()
    t0 = time.perf_counter()
    for w in workers:
        w.join()
    return sum(counts) / (max(ends) - t0)


def interpreter() -> str:
    free = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    kind = ("free-threaded, lock " + ("on" if gil else "off")) if free else "with the lock"
    return f"CPython {sys.version.split()[0]} ({kind})"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=0.5)
    parser.add_argument("--only", default="", help="run only the cases whose name contains this text")
    add_quick_flag(parser)
    args = parser.parse_args()
    if args.quick:
        args.repeat, args.seconds = 1, 0.2

    small, large = photo_like(64, 64, 3), photo_like(2048, 2048, 3)
    png_small, png_large = png_file(small), png_file(large)
    dds, bc7 = bc1_dds(64), bc7_dds(1024)
    source = photo_like(256, 256, 4)
    uv = lens_map(64)
    assert np.array_equal(kn.read_png(png_small), small)
    assert np.array_equal(kn.read_png(png_large), large)
    assert kn.read_dds(dds).shape == (64, 64, 4) and kn.read_dds(bc7).shape == (1024, 1024, 4)
    assert kn.warp(source, uv).shape == (64, 64, 4)

    def read_png(data: bytes) -> Callable[[], Call]:
        def make() -> Call:
            copy = bytes(bytearray(data))
            return lambda: kn.read_png(copy)
        return make

    def read_dds(data: bytes) -> Callable[[], Call]:
        def make() -> Call:
            copy = bytes(bytearray(data))
            return lambda: kn.read_dds(copy)
        return make

    def pillow(data: bytes) -> Callable[[], Call]:
        def make() -> Call:
            copy = bytes(bytearray(data))

            def decode() -> None:
                with Image.open(io.BytesIO(copy)) as im:
                    im.load()
            return decode
        return make

    def make_warp() -> Call:
        image, plane = source.copy(), uv.copy()
        return lambda: kn.warp(image, plane)

    cases: list[tuple[str, Callable[[], Call]]] = [
        ("read_png 64x64", read_png(png_small)),
        ("read_png 2048x2048", read_png(png_large)),
        ("read_dds BC1 64x64", read_dds(dds)),
        ("read_dds BC7 1024x1024", read_dds(bc7)),
        ("warp 64x64 map", make_warp),
        ("Pillow PNG 64x64", pillow(png_small)),
        ("Pillow PNG 2048x2048", pillow(png_large)),
    ]

    cores = len(os.sched_getaffinity(0))
    print(f"{interpreter()}, {cores} cores available, load average "
          f"{os.getloadavg()[0]:.1f} at the start; median of {args.repeat} runs of "
          f"{args.seconds} s, one and two threads interleaved")
    print(f"  {'case':<22} {'1 thread':>12} {'2 threads':>12}  ratio (median, range of the runs)")
    for name, make_call in cases:
        if args.only not in name:
            continue
        make_call()()
        one: list[float] = []
        two: list[float] = []
        for _ in range(args.repeat):  # interleaved, so load changes hit both alike
            one.append(calls_per_second(make_call, 1, args.seconds))
            two.append(calls_per_second(make_call, 2, args.seconds))
        # Each round's two threads against the one thread just before them: a slow spell of
        # the machine then lowers both sides of a ratio, not one.
        ratios = sorted(b / a for a, b in zip(one, two))
        print(f"  {name:<22} {statistics.median(one):9.1f}/s {statistics.median(two):9.1f}/s   "
              f"{statistics.median(ratios):.2f}  {ratios[0]:.2f}-{ratios[-1]:.2f}")
    print(f"  load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
