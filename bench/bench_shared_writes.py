"""Writes per call to the reference counts that every calling thread shares.

Two threads call a function, each with inputs it made itself, and the
processor's debug registers (Linux perf's hardware breakpoints, `perf stat -e
mem:ADDRESS/8:w`) count every store to the reference count fields of two
objects all callers use: the module's function and the class of the result's
buffer owner. On an interpreter without the lock each such store by a thread
other than the object's creator is an atomic operation on a cache line the
other thread writes too, so the two threads take turns at it. Unlike a
timing, the counts do not depend on the machine's load.

    python bench/bench_shared_writes.py [--calls N]

Needs perf (Debian: linux-perf) and permission to use hardware breakpoints
(root, or kernel.perf_event_paranoid at most 1); prints why it skips otherwise.
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import kelvor_native as kn  # noqa: E402
from bench_threads import bc1_dds, lens_map, png_file  # noqa: E402
from common import add_quick_flag, photo_like  # noqa: E402

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
# Where an object's reference count lives (CPython's object header): with the
# lock, one word at its start; without it, the owner's count in the second
# word (beside the object's lock) and the other threads' in the third.
COUNT_WORDS = {"owner's count": 8, "other threads' count": 16} if FREE_THREADED else {"count": 0}


def cases() -> dict[str, tuple[Callable[[], Callable[[], object]], object]]:
    """Each case: what makes one thread's call, and the function it calls."""
    png, dds = png_file(photo_like(64, 64, 3)), bc1_dds(64)
    source, uv, image = photo_like(256, 256, 4), lens_map(64), photo_like(64, 64, 3)

    def call_with(fn: Callable[..., object], *inputs: object) -> Callable[[], Callable[[], object]]:
        def make() -> Callable[[], object]:
            mine = [bytes(bytearray(x)) if isinstance(x, bytes) else np.array(x) for x in inputs]
            return lambda: fn(*mine)
        return make

    return {
        "read_png 64x64": (call_with(kn.read_png, png), kn.read_png),
        "read_dds BC1 64x64": (call_with(kn.read_dds, dds), kn.read_dds),
        "warp 64x64 map": (call_with(kn.warp, source, uv), kn.warp),
        "write_png 64x64": (call_with(kn.write_png, image), kn.write_png),
    }


def subject(name: str, calls: int, handshake: Path) -> None:
    """The measured process: prints the watched addresses, waits until perf
    is attached, then runs the calls on two threads."""
    make, function = cases()[name]
    owner_class = type(kn.read_dds(bc1_dds(4)).base)
    ready, go = threading.Barrier(3), threading.Event()

    def run() -> None:
        call = make()
        call()
        ready.wait()
        go.wait()
        for _ in range(calls):
            call()

    threads = [threading.Thread(target=run) for _ in range(2)]
    for t in threads:
        t.start()
    ready.wait()
    lines = [f"{what}:{label}:{id(obj) + offset:#x}"
             for what, obj in (("function", function), ("owner class", owner_class))
             for label, offset in COUNT_WORDS.items()]
    handshake.with_suffix(".tmp").write_text("\n".join(lines))
    handshake.with_suffix(".tmp").rename(handshake)
    while handshake.exists():  # removed by the parent once perf is attached
        time.sleep(0.01)
    go.set()
    for t in threads:
        t.join()


def measure(name: str, calls: int) -> dict[str, int]:
    with tempfile.TemporaryDirectory() as tmp:
        handshake = Path(tmp) / "addresses"
        child = subprocess.Popen([sys.executable, __file__, "--child", name, str(calls),
                                  str(handshake)])
        while not handshake.exists():
            if child.poll() is not None:
                raise SystemExit(f"the measured process ended early ({child.returncode})")
            time.sleep(0.01)
        watched = [line.split(":") for line in handshake.read_text().splitlines()]
        events = ",".join(f"mem:{address}/8:w" for _, _, address in watched)
        perf = subprocess.Popen(["perf", "stat", "-x,", "-e", events, "-p", str(child.pid)],
                                stderr=subprocess.PIPE, text=True)
        time.sleep(0.5)  # perf attaches
        handshake.unlink()
        child.wait()
        _, report = perf.communicate()
    counts = [line.split(",")[0] for line in report.splitlines() if ",mem:" in line]
    if len(counts) != len(watched) or not all(c.isdigit() for c in counts):
        raise SystemExit(f"perf could not count the stores:\n{report}")
    totals: dict[str, int] = {}
    for (what, _, _), count in zip(watched, counts):
        totals[what] = totals.get(what, 0) + int(count)
    return totals


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=20000, help="calls per thread")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    add_quick_flag(parser)
    args = parser.parse_args()
    if args.child:
        subject(args.child[0], int(args.child[1]), Path(args.child[2]))
        return
    if args.quick:
        args.calls = 2000
    if not shutil.which("perf"):
        print("bench_shared_writes: skipped, perf is not installed (Debian: linux-perf)")
        return
    probe = subprocess.run(["perf", "stat", "-e", f"mem:{id(parser):#x}/8:w", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        print("bench_shared_writes: skipped, perf cannot set hardware breakpoints here:",
              probe.stderr.strip().splitlines()[-1:] or probe.returncode)
        return
    kind = "without the lock" if FREE_THREADED else "with the lock"
    print(f"CPython {sys.version.split()[0]} ({kind}): stores per call to the reference "
          f"counts of objects every caller shares, 2 threads x {args.calls} calls")
    print(f"  {'case':<20} {'function':>9} {'owner class':>12}")
    for name in cases():
        counts = measure(name, args.calls)
        per_call = [counts[what] / (2 * args.calls) for what in ("function", "owner class")]
        print(f"  {name:<20} {per_call[0]:9.2f} {per_call[1]:12.2f}")


if __name__ == "__main__":
    main()
