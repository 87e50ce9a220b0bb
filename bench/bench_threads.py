"""Two Python threads decoding at once against one: the interpreter lock is
released for the decode, so on two or more free cores the throughput nearly
doubles. read_png and read_dds on the same files, with Pillow's PNG decoder
(which also releases the lock) as the peer. Prints calls per second for one
and two threads and their ratio (2.00 is perfect scaling).

    PYTHONPATH=build/<dir> python bench/bench_threads.py [--repeat N] [--size S] [--quick]
"""

import argparse
import io
import os
import statistics
import struct
import threading
import time

import numpy as np
from PIL import Image

import kelvor_native as kn
from common import add_quick_flag, photo_like


def bc7_dds(size, seed=3):
    # Random BC7 blocks: every mode and partition, the decoder's heaviest path.
    blocks = np.random.default_rng(seed).integers(0, 256, size * size, dtype=np.uint8)
    header = bytearray(128)
    header[0:4] = b"DDS "
    struct.pack_into("<7I", header, 4, 124, 0x1007, size, size, 0, 0, 1)
    struct.pack_into("<2I", header, 76, 32, 0x4)
    header[84:88] = b"DX10"
    return bytes(header) + struct.pack("<5I", 98, 3, 0, 1, 0) + blocks.tobytes()


def calls_per_second(fn, threads, seconds):
    """Calls per second of `threads` threads calling fn() for about `seconds`."""
    counts = [0] * threads
    start = threading.Barrier(threads + 1)
    stop = threading.Event()

    def run(k):
        start.wait()
        while not stop.is_set():
            fn()
            counts[k] += 1

    workers = [threading.Thread(target=run, args=(k,)) for k in range(threads)]
    for w in workers:
        w.start()
    start.wait()
    t0 = time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for w in workers:
        w.join()
    return sum(counts) / (time.perf_counter() - t0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--size", type=int, default=1024)
    parser.add_argument("--seconds", type=float, default=0.6)
    add_quick_flag(parser)
    args = parser.parse_args()
    if args.quick:
        args.repeat, args.size, args.seconds = 1, args.size // 2, 0.3

    photo = photo_like(args.size, args.size, 3)
    buf = io.BytesIO()
    Image.fromarray(photo).save(buf, "PNG")
    png = buf.getvalue()
    dds = bc7_dds(args.size)
    assert np.array_equal(kn.read_png(png), photo)

    def pillow():
        with Image.open(io.BytesIO(png)) as im:
            im.load()

    cores = len(os.sched_getaffinity(0))
    print(f"{args.size}x{args.size} images, {cores} cores available, "
          f"median of {args.repeat} runs of {args.seconds} s")
    print(f"  {'decoder':<26} {'1 thread':>12} {'2 threads':>12}  ratio")
    for name, fn in (("kelvor_native.read_png", lambda: kn.read_png(png)),
                     ("kelvor_native.read_dds BC7", lambda: kn.read_dds(dds)),
                     ("Pillow PNG", pillow)):
        fn()
        one, two = [], []
        for _ in range(args.repeat):  # interleaved, so load changes hit both alike
            one.append(calls_per_second(fn, 1, args.seconds))
            two.append(calls_per_second(fn, 2, args.seconds))
        a, b = statistics.median(one), statistics.median(two)
        print(f"  {name:<26} {a:9.1f}/s {b:9.1f}/s   {b / a:.2f}")


if __name__ == "__main__":
    main()
