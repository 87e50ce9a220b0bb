"""One file: read it, warp it if a map is given, write it as PNG."""

from __future__ import annotations

import os
import threading
import time
import weakref
from contextlib import AbstractContextManager, nullcontext
from dataclasses import dataclass, replace
from typing import Literal

import kelvor_native as kn
import numpy as np
import numpy.typing as npt

from ._plan import Task
from ._storage import store_for
from .maps import UVMap, check_map

__all__ = ["Image", "Record", "Status", "Timings", "convert_file", "decode", "prepare",
           "run_task"]

Image = npt.NDArray[np.uint8]
Status = Literal["converted", "skipped", "failed"]

_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
_DDS_MAGIC = b"DDS "


@dataclass(frozen=True, slots=True)
class Timings:
    """What converting one file took, in milliseconds: the module's reading (decoding),
    warping and writing (encoding), and file input and output around them."""

    read_ms: float
    warp_ms: float | None
    write_ms: float
    io_ms: float
    bytes_in: int
    bytes_out: int
    width: int
    height: int


@dataclass(frozen=True, slots=True)
class Record:
    """The outcome for one input, as written to the report (one JSON object per input).

    ``message`` is the reason a file failed (the module's own message, unchanged, for a
    file it refuses) or was skipped. Sizes are in bytes, times in milliseconds; fields of
    steps that did not run are None. ``width`` and ``height`` are the decoded input's."""

    input: str
    output: str | None
    status: Status
    message: str | None = None
    bytes_in: int | None = None
    bytes_out: int | None = None
    read_ms: float | None = None
    warp_ms: float | None = None
    write_ms: float | None = None
    io_ms: float | None = None
    width: int | None = None
    height: int | None = None

    @property
    def megapixels(self) -> float:
        if self.width is None or self.height is None:
            return 0.0
        return self.width * self.height / 1e6


def decode(data: bytes, name: str = "") -> Image:
    """The pixels of a PNG or DDS file's bytes. The file's signature picks the reader; for a
    file with neither signature the name's suffix does, so the module says what is wrong."""
    if data.startswith(_PNG_SIGNATURE):
        return kn.read_png(data)
    if data.startswith(_DDS_MAGIC) or name.lower().endswith(".dds"):
        return kn.read_dds(data)
    return kn.read_png(data)


def prepare(image: Image) -> Image:
    """An RGB or RGBA image for ``write_png``: grey becomes RGB and grey with alpha RGBA,
    the grey repeated; RGB and RGBA pass through."""
    channels = image.shape[2]
    if channels == 1:
        return np.repeat(image, 3, axis=2)
    if channels == 2:
        return np.ascontiguousarray(image[..., [0, 0, 0, 1]])
    return image


def _pixels(data: bytes, name: str, uv: UVMap | None,
            warp_lock: AbstractContextManager[object]) -> tuple[bytes, Timings]:
    t0 = time.perf_counter()
    image = decode(data, name)
    t1 = time.perf_counter()
    height, width = image.shape[:2]
    warp_ms = None
    if uv is not None:
        # Grey with alpha becomes RGBA before the warp, so it is sampled premultiplied, as the
        # same picture stored as RGBA would be; grey warps alone (one channel, not three).
        if image.shape[2] == 2:
            image = prepare(image)
        with warp_lock:
            t2 = time.perf_counter()
            image = kn.warp(image, uv)
            warp_ms = (time.perf_counter() - t2) * 1e3
    image = prepare(image)
    t3 = time.perf_counter()
    png = kn.write_png(image)
    t4 = time.perf_counter()
    return png, Timings((t1 - t0) * 1e3, warp_ms, (t4 - t3) * 1e3, 0.0, len(data), len(png),
                        width, height)


def convert_file(src: str | os.PathLike[str], dst: str | os.PathLike[str],
                 uv: UVMap | None = None) -> Timings:
    """Converts one PNG or DDS file to a PNG file, warped through ``uv`` when given.

    ``src`` and ``dst`` are local paths or fsspec URLs. ``dst`` is written under a
    temporary name beside it and renamed into place, replacing any file there; its folder is
    created. Raises the module's ``ValueError`` for a file it cannot read (its message
    unchanged), ``ValueError`` for a map that is not a float32 (S, S, 2) array, and
    ``OSError`` for file errors.
    """
    return _convert(os.fspath(src), os.fspath(dst), None if uv is None else check_map(uv),
                    nullcontext())


def _convert(src: str, dst: str, uv: UVMap | None,
             warp_lock: AbstractContextManager[object]) -> Timings:
    t0 = time.perf_counter()
    data = store_for(src).read(src)
    t1 = time.perf_counter()
    png, timings = _pixels(data, src, uv, warp_lock)
    t2 = time.perf_counter()
    store_for(dst).write_atomic(dst, png)
    return replace(timings, io_ms=((t1 - t0) + (time.perf_counter() - t2)) * 1e3)


_aligned_lock = threading.Lock()
_aligned: tuple[weakref.ref[UVMap], UVMap] | None = None


def _readable(uv: UVMap) -> UVMap:
    """The map itself when ``warp`` can read it in place; otherwise an aligned copy, made once
    per map. A map sent to a cluster's workers arrives at whatever byte offset its message
    had."""
    global _aligned
    if uv.flags.c_contiguous and uv.flags.aligned:
        return uv
    with _aligned_lock:
        if _aligned is None or _aligned[0]() is not uv:
            _aligned = (weakref.ref(uv), check_map(uv))
        return _aligned[1]


def _message(error: Exception) -> str:
    if isinstance(error, ValueError):
        return str(error)  # the module's own words
    if isinstance(error, OSError) and error.strerror:
        return error.strerror  # the record already names the file
    if isinstance(error, MemoryError):
        return "out of memory"
    return f"{type(error).__name__}: {error}"


def run_task(task: Task, uv: UVMap | None = None, overwrite: bool = False,
             warp_lock: AbstractContextManager[object] | None = None) -> Record:
    """Converts one task's input and says what happened; never raises for a file that
    cannot be converted (the record says why)."""
    if task.refused is not None or task.output is None:
        return Record(task.source, task.output, "failed", task.refused)
    if uv is not None:
        uv = _readable(uv)
    try:
        if not overwrite and store_for(task.output).exists(task.output):
            return Record(task.source, task.output, "skipped", "output exists")
        t = _convert(task.source, task.output, uv, warp_lock or nullcontext())
    except Exception as error:
        return Record(task.source, task.output, "failed", _message(error))
    return Record(task.source, task.output, "converted", None, t.bytes_in, t.bytes_out,
                  round(t.read_ms, 3), None if t.warp_ms is None else round(t.warp_ms, 3),
                  round(t.write_ms, 3), round(t.io_ms, 3), t.width, t.height)
