"""One file: read it, warp it if a map is given, write it as PNG."""

from __future__ import annotations

import os
import struct
import threading
import time
import weakref
from collections.abc import Sequence
from contextlib import AbstractContextManager, nullcontext
from dataclasses import dataclass
from typing import Literal

import kelvor_native as kn
import numpy as np
import numpy.typing as npt

from ._plan import Task
from ._storage import PendingWrite, store_for
from ._storage import finish_together as finish_outputs_together
from .maps import UVMap, check_map

__all__ = ["DEFAULT_MAX_PIXELS", "Image", "Record", "Status", "Timings", "check_pixels",
           "convert_file", "decode", "header_sides", "prepare", "run_task"]

Image = npt.NDArray[np.uint8]
Status = Literal["converted", "skipped", "failed"]

_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
_DDS_MAGIC = b"DDS "

DEFAULT_MAX_PIXELS = 16384 * 16384
"""The default cap on an input's pixels: the largest texture ``read_dds`` reads."""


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
    steps that did not run are None (a failed file keeps those of the steps that ran, the
    failing one included; ``bytes_out`` only for an output written). ``width`` and
    ``height`` are the decoded input's."""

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


def header_sides(data: bytes) -> tuple[int, int] | None:
    """(width, height) as a PNG's IHDR chunk or a DDS header states them, read without
    decoding; None for bytes with neither."""
    if data.startswith(_PNG_SIGNATURE) and data[12:16] == b"IHDR" and len(data) >= 24:
        width, height = struct.unpack_from(">2I", data, 16)
        return width, height
    if data.startswith(_DDS_MAGIC) and len(data) >= 20:
        height, width = struct.unpack_from("<2I", data, 12)
        return width, height
    return None


def check_pixels(data: bytes, max_pixels: int) -> None:
    """Raises ``ValueError`` naming the sides when the header states more than
    ``max_pixels`` pixels (0: no limit)."""
    sides = header_sides(data) if max_pixels > 0 else None
    if sides is not None and sides[0] * sides[1] > max_pixels:
        raise ValueError(f"{sides[0]} x {sides[1]} pixels, more than the limit of "
                         f"{max_pixels} (--max-pixels; 0 for no limit): not decoded")


@dataclass(slots=True)
class _Steps:
    """What one file's conversion has done so far, for its record even when it fails."""

    bytes_in: int | None = None
    bytes_out: int | None = None
    read_ms: float | None = None
    warp_ms: float | None = None
    write_ms: float | None = None
    io_ms: float | None = None
    width: int | None = None
    height: int | None = None


def _ms(seconds: float) -> float:
    return round(seconds * 1e3, 3)


def _pixels(data: bytes, name: str, uv: UVMap | None, max_pixels: int,
            warp_lock: AbstractContextManager[object], steps: _Steps) -> bytes:
    check_pixels(data, max_pixels)
    t0 = time.perf_counter()
    try:
        image = decode(data, name)
    finally:
        steps.read_ms = _ms(time.perf_counter() - t0)
    steps.height, steps.width = image.shape[:2]
    if uv is not None:
        # Grey with alpha becomes RGBA before the warp, so it is sampled premultiplied, as the
        # same picture stored as RGBA would be; grey warps alone (one channel, not three).
        if image.shape[2] == 2:
            image = prepare(image)
        with warp_lock:
            t1 = time.perf_counter()
            try:
                image = kn.warp(image, uv)
            finally:
                steps.warp_ms = _ms(time.perf_counter() - t1)
    image = prepare(image)
    t2 = time.perf_counter()
    try:
        return kn.write_png(image)
    finally:
        steps.write_ms = _ms(time.perf_counter() - t2)


def convert_file(src: str | os.PathLike[str], dst: str | os.PathLike[str],
                 uv: UVMap | None = None, *, max_pixels: int = DEFAULT_MAX_PIXELS,
                 sync: bool = True) -> Timings:
    """Converts one PNG or DDS file to a PNG file, warped through ``uv`` when given.

    ``src`` and ``dst`` are local paths or fsspec URLs. ``dst`` is written under a
    temporary name beside it and renamed into place, replacing any file there; its folder is
    created. With ``sync`` (local files), the data are on disk before the rename, and the
    rename after it. Raises the module's ``ValueError`` for a file it cannot read (its message
    unchanged), ``ValueError`` for a file whose header states more than ``max_pixels`` pixels
    (0: no limit; nothing is decoded) and for a map that is not a float32 (S, S, 2) array,
    and ``OSError`` for file errors.
    """
    steps = _Steps()
    _convert(os.fspath(src), os.fspath(dst), None if uv is None else check_map(uv), max_pixels,
             sync, steps)
    assert steps.read_ms is not None and steps.write_ms is not None
    assert steps.io_ms is not None and steps.bytes_in is not None
    assert steps.bytes_out is not None and steps.width is not None and steps.height is not None
    return Timings(steps.read_ms, steps.warp_ms, steps.write_ms, steps.io_ms, steps.bytes_in,
                   steps.bytes_out, steps.width, steps.height)


@dataclass(frozen=True, slots=True)
class _Written:
    pending: PendingWrite
    size: int
    io_seconds: float  # reading the input and writing the output so far


def _begin(src: str, dst: str, uv: UVMap | None, max_pixels: int, steps: _Steps,
           warp_lock: AbstractContextManager[object] = nullcontext(),
           compute: AbstractContextManager[object] = nullcontext()) -> _Written:
    """Reads, converts and writes one file under its output's temporary name."""
    t0 = time.perf_counter()
    try:
        data = store_for(src).read(src)
    finally:
        reading = time.perf_counter() - t0
        steps.io_ms = _ms(reading)
    steps.bytes_in = len(data)
    with compute:
        png = _pixels(data, src, uv, max_pixels, warp_lock, steps)
    del data
    t1 = time.perf_counter()
    try:
        pending = store_for(dst).begin_write(dst, png)
    finally:
        io_seconds = reading + time.perf_counter() - t1
        steps.io_ms = _ms(io_seconds)
    return _Written(pending, len(png), io_seconds)


def _finish(written: _Written, sync: bool, steps: _Steps,
            commit: AbstractContextManager[object] = nullcontext()) -> None:
    """Renames the written output into place."""
    t0 = time.perf_counter()
    try:
        written.pending.finish(sync=sync, commit=commit)
    finally:
        steps.io_ms = _ms(written.io_seconds + time.perf_counter() - t0)
    steps.bytes_out = written.size


def _convert(src: str, dst: str, uv: UVMap | None, max_pixels: int, sync: bool, steps: _Steps,
             warp_lock: AbstractContextManager[object] = nullcontext(),
             compute: AbstractContextManager[object] = nullcontext(),
             commit: AbstractContextManager[object] = nullcontext()) -> None:
    _finish(_begin(src, dst, uv, max_pixels, steps, warp_lock, compute), sync, steps, commit)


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


def _record(task: Task, status: Status, message: str | None, steps: _Steps) -> Record:
    # bytes_out is set last, once the output is in place: None for a file that failed.
    return Record(task.source, task.output, status, message, steps.bytes_in, steps.bytes_out,
                  steps.read_ms, steps.warp_ms, steps.write_ms, steps.io_ms, steps.width,
                  steps.height)


class Unfinished:
    """A task whose output is written under its temporary name, not yet in place."""

    __slots__ = ("_commit", "_steps", "_sync", "_task", "_written")

    def __init__(self, task: Task, written: _Written, steps: _Steps, sync: bool,
                 commit: AbstractContextManager[object]) -> None:
        self._task, self._written, self._steps = task, written, steps
        self._sync, self._commit = sync, commit

    def finish(self) -> Record:
        """Renames the output into place (synced as the task asked) and says what happened;
        never raises for a file that cannot be finished."""
        t0 = time.perf_counter()
        try:
            self._written.pending.finish(sync=self._sync, commit=self._commit)
        except Exception as error:
            return self._settled(time.perf_counter() - t0, error)
        return self._settled(time.perf_counter() - t0, None)

    def _settled(self, seconds: float, error: Exception | None) -> Record:
        """The record, once the output went into place (``error`` None) or failed to, after
        ``seconds`` of waiting for it."""
        self._steps.io_ms = _ms(self._written.io_seconds + seconds)
        if error is not None:
            return _record(self._task, "failed", _message(error), self._steps)
        self._steps.bytes_out = self._written.size
        return _record(self._task, "converted", None, self._steps)


def finish_together(unfinished: Sequence[Unfinished]) -> list[Record | BaseException]:
    """``finish`` for many tasks that sync their outputs, synced together where the file
    system allows (see ``_storage.syncs_together``); in place of a record, an error past
    ``finish``'s own handling (the batch stops)."""
    t0 = time.perf_counter()
    errors = finish_outputs_together([(u._written.pending, u._commit) for u in unfinished])
    seconds = time.perf_counter() - t0  # each output waited for the whole group
    return [error if error is not None and not isinstance(error, Exception)
            else u._settled(seconds, error) for u, error in zip(unfinished, errors, strict=True)]


def begin_task(task: Task, uv: UVMap | None = None, overwrite: bool = False,
               warp_lock: AbstractContextManager[object] | None = None, *,
               max_pixels: int = DEFAULT_MAX_PIXELS, sync: bool = True,
               compute: AbstractContextManager[object] | None = None,
               commit: AbstractContextManager[object] | None = None) -> Record | Unfinished:
    """``run_task`` up to the output's rename: the record of a task that ended before it (a
    skipped or failed file), else the task with its output written under its temporary
    name, for ``finish`` (on any thread) to put in place. Waiting for the disk to sync can
    so be left to other threads than the ones that convert."""
    if task.refused is not None or task.output is None:
        return Record(task.source, task.output, "failed", task.refused)
    if uv is not None:
        uv = _readable(uv)
    steps = _Steps()
    try:
        if not overwrite and store_for(task.output).exists(task.output):
            return Record(task.source, task.output, "skipped", "output exists")
        written = _begin(task.source, task.output, uv, max_pixels, steps,
                         warp_lock or nullcontext(), compute or nullcontext())
    except Exception as error:
        return _record(task, "failed", _message(error), steps)
    return Unfinished(task, written, steps, sync, commit or nullcontext())


def run_task(task: Task, uv: UVMap | None = None, overwrite: bool = False,
             warp_lock: AbstractContextManager[object] | None = None, *,
             max_pixels: int = DEFAULT_MAX_PIXELS, sync: bool = True,
             compute: AbstractContextManager[object] | None = None,
             commit: AbstractContextManager[object] | None = None) -> Record:
    """Converts one task's input and says what happened; never raises for a file that
    cannot be converted (the record says why, with the fields of the steps that ran).

    ``compute`` is held around the pixel work (decoding, warping, encoding), ``warp_lock``
    around the warp, ``commit`` around the rename of the finished output (see
    ``PendingWrite.finish``)."""
    outcome = begin_task(task, uv, overwrite, warp_lock, max_pixels=max_pixels, sync=sync,
                         compute=compute, commit=commit)
    return outcome if isinstance(outcome, Record) else outcome.finish()
