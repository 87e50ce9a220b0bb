"""Calling patterns of a server or a batch converter: many threads at once,
fork after use, and long runs that must not leak memory or references."""

from __future__ import annotations

import ctypes
import gc
import io
import multiprocessing
import multiprocessing.context
import os
import struct
import sys
import sysconfig
import threading
import warnings
from collections.abc import Callable
from multiprocessing.connection import Connection
from typing import cast, overload

import numpy as np
import numpy.typing as npt
import pytest
from PIL import Image

import kelvor_native as kn

RNG = np.random.default_rng(61)


# --------------------------------------------------------------------------
# Shared inputs: files made by Pillow and by hand, arrays, and calls that fail


def pillow_png(array: npt.NDArray[np.uint8 | np.uint16], **save: object) -> bytes:
    buf = io.BytesIO()
    Image.fromarray(array).save(buf, "PNG", **save)
    return buf.getvalue()


def dds(width: int, height: int, payload: bytes, fourcc: bytes = b"\0\0\0\0", flags: int = 0x4,
        bits: int = 0, masks: tuple[int, int, int, int] = (0, 0, 0, 0), dxgi: int | None = None) -> bytes:
    header = bytearray(128)
    header[0:4] = b"DDS "
    struct.pack_into("<7I", header, 4, 124, 0x1007, height, width, 0, 0, 1)
    struct.pack_into("<2I", header, 76, 32, flags)
    header[84:88] = b"DX10" if dxgi is not None else fourcc
    struct.pack_into("<5I", header, 88, bits, *masks)
    if dxgi is not None:
        header += struct.pack("<5I", dxgi, 3, 0, 1, 0)
    return bytes(header) + payload


@overload
def noise(*shape: int) -> npt.NDArray[np.uint8]: ...
@overload
def noise(*shape: int, dtype: type[np.uint16]) -> npt.NDArray[np.uint16]: ...
def noise(*shape: int, dtype: type[np.uint8] | type[np.uint16] = np.uint8
          ) -> npt.NDArray[np.uint8] | npt.NDArray[np.uint16]:
    # NumPy's stubs give no exact result for a dtype that is one of two.
    return cast(npt.NDArray[np.uint8] | npt.NDArray[np.uint16],
                RNG.integers(0, np.iinfo(dtype).max, shape, dtype=dtype, endpoint=True))


def smooth_rgba(height: int, width: int) -> npt.NDArray[np.uint8]:
    y, x = np.mgrid[0:height, 0:width]
    img = np.stack([x * 3, y * 5, x + y, 120 + (x * y) % 136], axis=-1) % 256
    return img.astype(np.uint8)


PNG_RGBA = pillow_png(smooth_rgba(64, 72))
_p = Image.fromarray(noise(40, 50) % 16).convert("P")
_p.putpalette(list(noise(48)))
_buf = io.BytesIO()
_p.save(_buf, "PNG", transparency=bytes(noise(16)))
PNG_PALETTE = _buf.getvalue()
PNG_GREY16 = pillow_png(noise(30, 33, dtype=np.uint16))

DDS_BC1 = dds(64, 48, bytes(noise(16 * 12 * 8)), fourcc=b"DXT1")
DDS_BC7 = dds(40, 40, bytes(noise(10 * 10 * 16)), dxgi=98)
DDS_565 = dds(33, 17, bytes(noise(33 * 17 * 2)), flags=0x40, bits=16,
              masks=(0xF800, 0x07E0, 0x001F, 0))
DDS_PALETTE = dds(20, 30, bytes(noise(1024 + 600)), flags=0x20, bits=8)

IMAGE_RGBA = smooth_rgba(60, 80)                    # alpha partly below 200: premultiplied
IMAGE_RGB = np.ascontiguousarray(noise(90, 70, 4)[..., :3])
UV = RNG.uniform(-0.1, 1.1, (64, 64, 2)).astype(np.float32)
UV_SMALL = RNG.uniform(0, 1, (8, 8, 2)).astype(np.float32)
IMAGE_GREY = noise(12, 9, 1)

# What a call gives: its result, or its error's class, message and notes.
Outcome = npt.NDArray[np.uint8] | bytes | tuple[type[Exception], str, list[str] | None]
# A function with its positional and keyword arguments.
Case = tuple[Callable[..., npt.NDArray[np.uint8] | bytes], tuple[object, ...], dict[str, object]]

# Every function on success, on operation failures (ValueError) and on
# argument errors (TypeError). The arguments are created once and shared.
CASES: dict[str, Case] = {
    "read_png rgba": (kn.read_png, (PNG_RGBA,), {}),
    "read_png palette": (kn.read_png, (PNG_PALETTE,), {}),
    "read_png grey16": (kn.read_png, (PNG_GREY16,), {}),
    "read_dds bc1": (kn.read_dds, (DDS_BC1,), {}),
    "read_dds bc7": (kn.read_dds, (DDS_BC7,), {}),
    "read_dds 565": (kn.read_dds, (DDS_565,), {}),
    "read_dds palette": (kn.read_dds, (DDS_PALETTE,), {}),
    "warp rgba": (kn.warp, (IMAGE_RGBA, UV), {}),
    "warp rgb": (kn.warp, (), {"uv": UV, "image": IMAGE_RGB}),
    "warp grey": (kn.warp, (IMAGE_GREY, UV_SMALL), {}),
    "write_png rgb": (kn.write_png, (IMAGE_RGB,), {}),
    "write_png rgba": (kn.write_png, (IMAGE_RGBA,), {}),
    # operation failures, some of them after the output was allocated
    "read_png signature": (kn.read_png, (b"\x89PNG\r\n\x1a\x0b" + PNG_RGBA[8:],), {}),
    "read_png truncated": (kn.read_png, (PNG_RGBA[:len(PNG_RGBA) // 2],), {}),
    "read_png empty": (kn.read_png, (b"",), {}),
    "read_dds header": (kn.read_dds, (b"DDS!" + DDS_BC1[4:],), {}),
    "read_dds truncated": (kn.read_dds, (DDS_BC7[:-1],), {}),
    "read_dds format": (kn.read_dds, (dds(4, 4, bytes(16), fourcc=b"DXT2"),), {}),
    "warp shape": (kn.warp, (IMAGE_RGBA, UV[:, :32]), {}),
    "write_png channels": (kn.write_png, (IMAGE_GREY,), {}),
    "write_png empty": (kn.write_png, (IMAGE_RGB[:0],), {}),
    # argument errors
    "read_png bytearray": (kn.read_png, (bytearray(PNG_RGBA),), {}),
    "read_dds none": (kn.read_dds, (None,), {}),
    "read_dds keyword": (kn.read_dds, (), {"data": DDS_BC1, "x": DDS_BC1}),
    "read_png positional": (kn.read_png, (PNG_RGBA, PNG_RGBA), {}),
    "warp missing": (kn.warp, (IMAGE_RGBA,), {}),
    "warp twice": (kn.warp, (IMAGE_RGBA,), {"image": IMAGE_RGBA}),
    "warp uv dtype": (kn.warp, (IMAGE_RGBA, UV.astype(np.float64)), {}),
    "warp strided": (kn.warp, (IMAGE_RGBA[:, ::2], UV), {}),
    "write_png dims": (kn.write_png, (IMAGE_RGB[0],), {}),
    "write_png list": (kn.write_png, ([1, 2, 3],), {}),
}


def outcome(name: str) -> Outcome:
    f, args, kwargs = CASES[name]
    try:
        return f(*args, **kwargs)
    except (TypeError, ValueError) as e:
        return (type(e), str(e), getattr(e, "__notes__", None))


def same(a: Outcome, b: Outcome) -> bool:
    if isinstance(a, np.ndarray):
        return (isinstance(b, np.ndarray) and a.shape == b.shape and a.dtype == b.dtype
                and np.array_equal(a, b))
    return type(a) is type(b) and a == b


EXPECTED = {name: outcome(name) for name in CASES}


def test_cases_cover_every_kind_of_outcome() -> None:
    kinds: dict[str, set[str]] = {}
    for name, result in EXPECTED.items():
        function = name.split()[0]
        kind = result[0].__name__ if isinstance(result, tuple) else "result"
        kinds.setdefault(function, set()).add(kind)
    for function in ("read_png", "read_dds", "warp", "write_png"):
        assert kinds[function] == {"result", "ValueError", "TypeError"}, function
    # The inputs are what they claim to be.
    assert np.array_equal(kn.read_png(PNG_RGBA), smooth_rgba(64, 72))
    assert np.array_equal(kn.read_png(PNG_GREY16)[..., 0],
                          (np.asarray(Image.open(io.BytesIO(PNG_GREY16))) >> 8).astype(np.uint8))
    assert cast(npt.NDArray[np.uint8], EXPECTED["read_png palette"]).shape == (40, 50, 4)
    assert cast(npt.NDArray[np.uint8], EXPECTED["read_dds bc7"]).shape == (40, 40, 4)
    assert np.array_equal(np.asarray(Image.open(io.BytesIO(cast(bytes, EXPECTED["write_png rgba"])))),
                          IMAGE_RGBA)


# --------------------------------------------------------------------------
# Threads

def test_eight_threads_get_the_single_threaded_results() -> None:
    names = list(CASES)
    start = threading.Barrier(8)
    failures: list[tuple[int, str]] = []

    def worker(k: int) -> None:
        order = names[k:] + names[:k]  # every thread meets the others on other functions
        start.wait()
        for _ in range(6):
            for name in order:
                got = outcome(name)
                if not same(got, EXPECTED[name]):
                    failures.append((k, name))

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "a thread hangs"
    assert failures == []


def test_threads_share_one_input_array_and_bytes() -> None:
    # All threads read the same objects at the same moment, and the inputs
    # come out unchanged.
    image_before, png_before = IMAGE_RGBA.copy(), bytes(PNG_RGBA)
    start = threading.Barrier(8)
    results: list[list[npt.NDArray[np.uint8]] | None] = [None] * 8

    def worker(k: int) -> None:
        start.wait()
        results[k] = [kn.warp(IMAGE_RGBA, UV) if k % 2 else kn.read_png(PNG_RGBA)
                      for _ in range(20)]

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    # Every worker has stored its list by now.
    for k, runs in enumerate(cast(list[list[npt.NDArray[np.uint8]]], results)):
        want = EXPECTED["warp rgba"] if k % 2 else EXPECTED["read_png rgba"]
        assert all(same(r, want) for r in runs)
    assert np.array_equal(IMAGE_RGBA, image_before) and PNG_RGBA == png_before


FIRST_CALLS = r"""
import struct
import threading
import zlib
import numpy as np
import kelvor_native as kn

def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

image = np.full((40, 40, 4), 100, np.uint8)
uv = np.full((30, 30, 2), 0.5, np.float32)
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 2, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(bytes(16 * 49))) + chunk(b"IEND", b""))
calls = [lambda: kn.warp(image, uv), lambda: kn.write_png(image), lambda: kn.read_png(png),
         lambda: kn.read_png(b"junk"), lambda: kn.read_dds(b"junk"), lambda: kn.warp(image, 1),
         lambda: kn.warp(image, uv), lambda: kn.read_png(png)]
start = threading.Barrier(8)
seen = [None] * 8
owners = [None] * 8

def first(k):
    start.wait()
    try:
        result = calls[k]()
        seen[k] = type(result).__name__
        owners[k] = getattr(result, "base", None)
    except BaseException as e:
        seen[k] = type(e).__name__

threads = [threading.Thread(target=first, args=(k,)) for k in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
# Every result array's memory belongs to an object of one and the same class.
print(" ".join(seen), len({id(type(o)) for o in owners if o is not None}))
"""


def test_first_calls_of_a_process_from_eight_threads_at_once() -> None:
    # The process-wide objects (NumPy's API table, the buffer owner class, the
    # exception class) are made by whichever first call gets there, once: two
    # threads that both made the owner class would hand out arrays whose
    # owners' classes differ. The window is narrow; under ThreadSanitizer
    # (./run tsan) any unordered access to those objects is reported.
    import subprocess

    want = "ndarray bytes ndarray ValueError ValueError TypeError ndarray ndarray 1"
    for _ in range(6):
        run = subprocess.run([sys.executable, "-c", FIRST_CALLS], capture_output=True, text=True,
                             timeout=60)
        assert run.stdout.strip() == want, run.stdout + run.stderr


GIL_AFTER_IMPORT = r"""
import sys
import numpy
before = sys._is_gil_enabled()
import kelvor_native
print(before, sys._is_gil_enabled())
"""


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"),
                    reason="an interpreter built with the interpreter lock always holds it")
def test_the_import_leaves_a_free_threaded_interpreter_without_its_lock() -> None:
    import subprocess

    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    run = subprocess.run([sys.executable, "-W", "error", "-c", GIL_AFTER_IMPORT],
                         capture_output=True, text=True, timeout=60, env=env)
    assert run.stdout.split() == ["False", "False"], run.stdout + run.stderr


# --------------------------------------------------------------------------
# Fork

def _use_everything(conn: Connection[list[str], object]) -> None:
    try:
        bad = [name for name in CASES if not same(outcome(name), EXPECTED[name])]
        conn.send(bad)
    except BaseException as e:  # reported to the parent, never a silent hang
        conn.send([repr(e)])
    finally:
        conn.close()


def _fork_and_check(ctx: multiprocessing.context.ForkContext, timeout: float = 60) -> None:
    parent, child = ctx.Pipe(duplex=False)
    p = ctx.Process(target=_use_everything, args=(child,))
    p.start()
    child.close()
    try:
        assert parent.poll(timeout), "the child hangs"
        bad = parent.recv()
    finally:
        p.join(timeout)
        if p.is_alive():
            p.kill()
            p.join()
    assert bad == []
    assert p.exitcode == 0


no_fork = pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork() on this system")


@no_fork
def test_fork_after_every_function_was_used() -> None:
    for name in CASES:  # the warp's worker pool is running by now
        outcome(name)
    ctx = multiprocessing.get_context("fork")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # "multi-threaded, use of fork()"
        _fork_and_check(ctx)


@no_fork
def test_fork_while_other_threads_are_inside_the_module() -> None:
    # Forks land while warp's workers hold their lock or run rows and while
    # other threads decode; the child must start afresh every time.
    stop = threading.Event()

    def busy(name: str) -> None:
        while not stop.is_set():
            outcome(name)

    threads = [threading.Thread(target=busy, args=(n,), daemon=True)
               for n in ("warp rgba", "warp rgb", "read_png rgba", "read_dds bc7")]
    for t in threads:
        t.start()
    ctx = multiprocessing.get_context("fork")
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            for _ in range(8):
                _fork_and_check(ctx)
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=60)


# --------------------------------------------------------------------------
# Leaks: resident memory stays flat and argument reference counts are kept

class _MallInfo2(ctypes.Structure):
    uordblks: int
    hblkhd: int
    _fields_ = [(name, ctypes.c_size_t) for name in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]


class _ProcessMemoryCounters(ctypes.Structure):
    cb: int
    WorkingSetSize: int
    _fields_ = [("cb", ctypes.c_uint32), ("PageFaultCount", ctypes.c_uint32)] + [
        (name, ctypes.c_size_t) for name in
        "PeakWorkingSetSize WorkingSetSize QuotaPeakPagedPoolUsage QuotaPagedPoolUsage "
        "QuotaPeakNonPagedPoolUsage QuotaNonPagedPoolUsage PagefileUsage PeakPagefileUsage".split()]


_sanitizer_heap: Callable[[], int] | None = None
_mallinfo2: Callable[[], _MallInfo2] | None = None
if sys.platform == "win32":
    _kernel32 = ctypes.WinDLL("kernel32")
    _kernel32.GetCurrentProcess.restype = ctypes.c_void_p
    _kernel32.K32GetProcessMemoryInfo.argtypes = [
        ctypes.c_void_p, ctypes.POINTER(_ProcessMemoryCounters), ctypes.c_uint32]
else:
    PAGE = os.sysconf("SC_PAGE_SIZE")
    _libc = ctypes.CDLL(None)
    # Under AddressSanitizer (fuzz/sanitize.sh) freed memory sits in a
    # quarantine, so resident memory grows regardless; the sanitizer's count of
    # live heap bytes is the measure there.
    _sanitizer_heap = getattr(_libc, "__sanitizer_get_current_allocated_bytes", None)
    if _sanitizer_heap is not None:
        _sanitizer_heap.restype = ctypes.c_size_t
    _mallinfo2 = getattr(_libc, "mallinfo2", None)  # glibc 2.33 and later
    if _mallinfo2 is not None:
        _mallinfo2.restype = _MallInfo2


def resident_bytes() -> int | None:
    """Resident memory of the process (on Windows its working set); None
    under AddressSanitizer."""
    if sys.platform == "win32":
        counters = _ProcessMemoryCounters(cb=ctypes.sizeof(_ProcessMemoryCounters))
        assert _kernel32.K32GetProcessMemoryInfo(_kernel32.GetCurrentProcess(), counters,
                                                 counters.cb)
        return counters.WorkingSetSize
    if _sanitizer_heap is not None:
        return None
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def heap_bytes() -> int | None:
    """Bytes the C allocator has handed out and not yet taken back. Memory
    freed by a call stays resident for reuse, so a small leak can hide in
    resident memory but not here."""
    if _sanitizer_heap is not None:
        return _sanitizer_heap()
    if _mallinfo2 is not None:
        info = _mallinfo2()
        return info.uordblks + info.hblkhd
    return None


def churn(f: Callable[..., object], args: tuple[object, ...], kwargs: dict[str, object], n: int) -> None:
    for _ in range(n):
        try:
            f(*args, **kwargs)
        except (TypeError, ValueError):
            pass


# Calls per case. A leak on a success path takes the result's buffer (several
# KiB) with it, so fewer calls show it; failures run often enough that even a
# lost message or exception object adds up to more than the tolerance.
def calls_for(name: str) -> int:
    return 10000 if isinstance(EXPECTED[name], tuple) else 1500


RESIDENT_TOLERANCE = 1 << 19  # 512 KiB
HEAP_TOLERANCE = 1 << 16      # 64 KiB: a leak of a few bytes per call shows


@pytest.mark.parametrize("name", list(CASES))
def test_repeated_calls_keep_memory_and_references(name: str) -> None:
    f, args, kwargs = CASES[name]
    objects = list(args) + list(kwargs.values())
    n = calls_for(name)
    churn(f, args, kwargs, n // 5)  # allocator caches and lazy objects settle
    gc.collect()
    refs = [sys.getrefcount(o) for o in objects]
    resident, heap = resident_bytes(), heap_bytes()
    churn(f, args, kwargs, n)
    gc.collect()
    assert [sys.getrefcount(o) for o in objects] == refs
    assert resident is not None or heap is not None
    if resident is not None:
        grown = cast(int, resident_bytes()) - resident  # an int again, as the first one was
        assert grown < RESIDENT_TOLERANCE, f"resident memory grew {grown} bytes in {n} calls"
    if heap is not None:
        grown = cast(int, heap_bytes()) - heap
        assert grown < HEAP_TOLERANCE, f"heap grew {grown} bytes in {n} calls"


# --------------------------------------------------------------------------
# Interpreter exit while daemon threads are inside the module

DAEMONS_AT_EXIT = r"""
import threading, time
import numpy as np
import kelvor_native as kn

image = np.zeros((256, 256, 4), np.uint8)
uv = np.random.default_rng(1).random((512, 512, 2), dtype=np.float32)
big = np.zeros((512, 512, 3), np.uint8)
png = kn.write_png(big)

def loop(f, *args):
    while True:
        f(*args)

for f, args in ((kn.warp, (image, uv)), (kn.read_png, (png,)), (kn.write_png, (big,)),
                (kn.warp, (image, uv))):
    threading.Thread(target=loop, args=(f, *args), daemon=True).start()
time.sleep(0.3)
print("exiting", flush=True)
"""


def test_interpreter_exit_with_daemon_threads_inside_the_module() -> None:
    # At exit the interpreter ends daemon threads that try to take the lock
    # back; a thread ended on its way out of a call must leave quietly.
    import subprocess

    for _ in range(3):
        run = subprocess.run([sys.executable, "-c", DAEMONS_AT_EXIT], capture_output=True,
                             text=True, timeout=60)
        assert run.returncode == 0 and run.stdout == "exiting\n", run.stderr[-2000:]
        assert "internal failure" not in run.stderr
