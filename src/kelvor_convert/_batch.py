"""Many files: on threads in this process, or on a Dask cluster."""

from __future__ import annotations

import importlib
import logging
import os
import threading
import time
from collections.abc import Callable, Iterable, Sequence
from contextlib import AbstractContextManager, ExitStack, nullcontext
from dataclasses import dataclass, field, replace
from queue import Empty, SimpleQueue
from typing import Any

from ._convert import DEFAULT_MAX_PIXELS, Record, run_task
from ._plan import Task, plan_batch
from ._storage import MissingDependency, store_for
from .maps import UVMap, check_map

__all__ = ["BatchResult", "convert_many", "default_jobs", "require_distributed", "run_batch"]

log = logging.getLogger("kelvor_convert")

ProgressCallback = Callable[[Record], None]

_POLL = 0.1  # seconds between looks at the stop event while waiting
_COMMITTED_WAIT = 10.0  # seconds a stop at once waits for records of outputs already in place


def default_jobs() -> int:
    """The number of cores this process may use."""
    return os.process_cpu_count() or 1


@dataclass(slots=True)
class BatchResult:
    """The records of a batch, in the order the files finished, and their tallies."""

    records: list[Record] = field(default_factory=list)
    interrupted: bool = False

    def count(self, status: str) -> int:
        return sum(record.status == status for record in self.records)

    @property
    def converted(self) -> int:
        return self.count("converted")

    @property
    def skipped(self) -> int:
        return self.count("skipped")

    @property
    def failed(self) -> int:
        return self.count("failed")

    @property
    def megapixels(self) -> float:
        return sum(record.megapixels for record in self.records)


class Abandoned(Exception):
    """Raised in place of the rename of an output once the batch has stopped at once."""


class _Gate:
    """Passed around each output's rename. Once closed, no rename starts, and the tasks whose
    output was (or is being) renamed into place and whose record has not been passed on yet
    are known: their records are still due."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._closed = False
        self._renaming: set[int] = set()
        self._committed: set[int] = set()

    def commit(self, index: int) -> _Commit:
        return _Commit(self, index)

    def settle(self, index: int) -> None:
        """The task's record has been passed on."""
        with self._lock:
            self._committed.discard(index)

    def close(self) -> set[int]:
        """Closes the gate; returns the tasks whose output was or is being renamed and whose
        record has not been passed on."""
        with self._lock:
            self._closed = True
            return self._committed | self._renaming


class _Commit:
    __slots__ = ("gate", "index")

    def __init__(self, gate: _Gate, index: int) -> None:
        self.gate, self.index = gate, index

    def __enter__(self) -> None:
        with self.gate._lock:
            if self.gate._closed:
                raise Abandoned("the batch stopped before this output was renamed into place")
            self.gate._renaming.add(self.index)

    def __exit__(self, kind: type[BaseException] | None, *_: object) -> None:
        with self.gate._lock:
            self.gate._renaming.discard(self.index)
            if kind is None:
                self.gate._committed.add(self.index)


class _NotStarted(BaseException):
    """A file that was waiting for its turn when the batch stopped: dropped without a
    record, as if it had never been taken (a BaseException, past run_task's handling)."""


class _Compute:
    """Admits ``jobs`` files at a time to the pixel work; none once the batch has stopped."""

    def __init__(self, jobs: int, halt: threading.Event) -> None:
        self._slots = threading.BoundedSemaphore(jobs)
        self._halt = halt

    def __enter__(self) -> None:
        self._slots.acquire()
        if self._halt.is_set():
            self._slots.release()
            raise _NotStarted

    def __exit__(self, *_: object) -> None:
        self._slots.release()


_Done = tuple[int, Record | BaseException | None]


def _run_threads(tasks: Sequence[Task], uv: UVMap | None, options: dict[str, Any], jobs: int,
                 warp_lock: AbstractContextManager[object], emit: ProgressCallback,
                 stop: threading.Event | None) -> bool:
    # jobs threads do pixel work at a time (compute); more read, write and sync files
    # meanwhile, so that waiting for the disk leaves no core idle. Daemon threads: a
    # batch stopped at once leaves the files in progress behind instead of waiting for them
    # (the gate keeps them from being renamed into place; each removes its temporary file).
    halt = threading.Event()  # no new file starts
    compute = _Compute(jobs, halt)
    gate = _Gate()
    todo: SimpleQueue[tuple[int, Task] | None] = SimpleQueue()
    done: SimpleQueue[_Done] = SimpleQueue()

    def work() -> None:
        while (item := todo.get()) is not None:
            index, task = item
            if halt.is_set():
                done.put((index, None))
                continue
            result: Record | BaseException
            try:
                result = run_task(task, uv, warp_lock=warp_lock, compute=compute,
                                  commit=gate.commit(index), **options)
            except _NotStarted:
                done.put((index, None))
                continue
            except BaseException as error:  # past run_task's own handling: the batch stops
                result = error
            done.put((index, result))

    # A synced write waits for the disk several times as long as a small image takes to
    # convert: enough threads that the waiting ones never leave a core without a file.
    threads = 3 * jobs + 4
    for k in range(threads):
        threading.Thread(target=work, name=f"kelvor-convert-{k}", daemon=True).start()
    queue = enumerate(tasks)
    outstanding = 0
    emitting: int | None = None
    failure: BaseException | None = None
    try:
        while True:
            if stop is not None and stop.is_set():
                halt.set()  # the files being converted finish and are recorded
            # A short queue: a stop has little to cancel, and nothing waits long in memory.
            while not halt.is_set() and outstanding < 2 * threads:
                item = next(queue, None)
                if item is None:
                    break
                todo.put(item)
                outstanding += 1
            if outstanding == 0:
                break
            try:
                index, result = done.get(timeout=None if stop is None else _POLL)
            except Empty:
                continue
            outstanding -= 1
            if isinstance(result, Record):
                emitting = index
                emit(result)
                gate.settle(index)
                emitting = None
            elif result is not None:
                halt.set()
                failure = failure or result
    except BaseException:
        # KeyboardInterrupt (the second Ctrl-C) or an error in emit: stop at once. Files in
        # progress are left to themselves, but every output renamed into place is recorded.
        halt.set()
        waiting = gate.close() - {emitting}
        deadline = time.monotonic() + _COMMITTED_WAIT
        while waiting and (left := deadline - time.monotonic()) > 0:
            try:
                index, result = done.get(timeout=left)
            except Empty:
                break
            if index in waiting and isinstance(result, Record):
                waiting.discard(index)
                emit(result)
        raise
    finally:
        for _ in range(threads):
            todo.put(None)
    if failure is not None:
        raise failure
    return halt.is_set()


def require_distributed() -> Any:
    """The dask.distributed module, or ``MissingDependency`` naming the extra."""
    try:
        distributed = importlib.import_module("distributed")
    except ImportError:
        raise MissingDependency(
            "--scheduler needs dask.distributed: pip install 'kelvor_native[cluster]'") from None
    return distributed


def _run_dask(tasks: Sequence[Task], uv: UVMap | None, options: dict[str, Any], jobs: int,
              scheduler: str, emit: ProgressCallback, stop: threading.Event | None) -> bool:
    distributed = require_distributed()
    with ExitStack() as stack:
        if scheduler == "local":
            # Dask starts workers with MALLOC_TRIM_THRESHOLD_=65536, which hands every large
            # buffer back to the system when it is freed: the module's images then come from
            # fresh pages each time and a batch takes 1.7 times as long. These workers keep
            # the C library's defaults, as this process has them.
            # Its workers ignore Ctrl-C (see _worker.py).
            config = importlib.import_module("dask").config
            preload = [*config.get("distributed.worker.preload"), f"{__package__}._worker"]
            with config.set({"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None}):
                cluster = stack.enter_context(distributed.LocalCluster(
                    n_workers=jobs, threads_per_worker=1, processes=True, host="127.0.0.1",
                    dashboard_address=":0", silence_logs=logging.ERROR, preload=preload))
            client = stack.enter_context(distributed.Client(cluster))
        else:
            client = stack.enter_context(distributed.Client(scheduler))
        shared_uv = None if uv is None else client.scatter(uv, broadcast=True)
        # A window of tasks on the cluster, two per worker: once a stop comes, the tasks
        # already sent finish and are recorded (a cancelled task that was running would
        # write an output no record lists), and the others are never sent.
        window = 2 * max(jobs, sum(client.nthreads().values()))
        queue = iter(enumerate(tasks))
        pending: dict[str, Task] = {}
        finished = distributed.as_completed()
        stopping = False
        try:
            while True:
                if stop is not None and stop.is_set():
                    stopping = True
                while not stopping and len(pending) < window:
                    item = next(queue, None)
                    if item is None:
                        break
                    index, task = item
                    # Workers may run elsewhere, in another folder: local paths go absolute.
                    sent = replace(task, source=store_for(task.source).absolute(task.source),
                                   output=None if task.output is None
                                   else store_for(task.output).absolute(task.output))
                    future = client.submit(run_task, sent, shared_uv, pure=False,
                                           key=f"kelvor-convert-{index}", **options)
                    pending[future.key] = task
                    finished.add(future)
                if not pending:
                    return stopping
                if not finished.has_ready():
                    time.sleep(_POLL / 20)
                    continue
                for future in finished.next_batch(block=False):
                    task = pending.pop(future.key)
                    if future.status == "finished":
                        record: Record = future.result()
                    else:
                        error = future.exception()
                        record = Record(task.source, task.output, "failed",
                                        f"{type(error).__name__}: {error}")
                    future.release()
                    emit(replace(record, input=task.source, output=task.output))
        except BaseException:
            # Stopped at once: the cluster closes; a task in the middle of its file leaves
            # at most a temporary file.
            client.cancel(list(finished.futures))
            raise


def run_batch(tasks: Sequence[Task], uv: UVMap | None = None, *, jobs: int | None = None,
              overwrite: bool = False, scheduler: str | None = None,
              on_progress: ProgressCallback | None = None, stop: threading.Event | None = None,
              warp_lock: AbstractContextManager[object] | None = None,
              max_pixels: int = DEFAULT_MAX_PIXELS, sync: bool = True) -> BatchResult:
    """Runs planned tasks (see :func:`plan_batch`) and returns their records. Raises
    ``ValueError`` for a ``uv`` that is not a float32 (S, S, 2) array.

    ``jobs`` files (default: as many as the usable cores) are converted at a time on
    threads in this process (a few more threads wait for the disk meanwhile); with a
    ``scheduler`` (``"local"`` for a ``LocalCluster`` of ``jobs`` worker processes, or the
    address of a Dask scheduler) the tasks run on that cluster instead. ``on_progress`` is
    called with each record as its file finishes, in this thread.

    Once ``stop`` is set, no new file starts; the files being converted are finished and
    recorded (on a cluster: the few already sent to the workers), and the result says
    ``interrupted``. On ``KeyboardInterrupt`` the batch stops at once and the interrupt is
    raised again: files in progress are abandoned (none is renamed into place afterwards; on
    threads they finish in the background and remove their temporary files), and every
    output already in place has been passed to ``on_progress``.

    An input whose header states more than ``max_pixels`` pixels fails without being decoded
    (0: no limit). With ``sync``, each output's data reach the disk before it is renamed into
    place, and the rename after it (local files; see :func:`convert_file`).

    ``warp_lock``, on threads, is held around each warp (a ``threading.Lock`` makes warps run
    one at a time). By default warps run side by side: the warp's own pool of cores - 1
    workers, shared by every caller, measured as fast as one warp at a time and faster than
    no pool (see bench/bench_convert.py).
    """
    jobs = default_jobs() if jobs is None else jobs
    if jobs < 1:
        raise ValueError(f"jobs must be at least 1, not {jobs}")
    if uv is not None:
        uv = check_map(uv)
    result = BatchResult()

    def emit(record: Record) -> None:
        result.records.append(record)
        if on_progress is not None:
            on_progress(record)

    if max_pixels < 0:
        raise ValueError(f"max_pixels must be 0 (no limit) or more, not {max_pixels}")
    options: dict[str, Any] = {"overwrite": overwrite, "max_pixels": max_pixels, "sync": sync}
    if scheduler is None:
        result.interrupted = _run_threads(tasks, uv, options, jobs, warp_lock or nullcontext(),
                                          emit, stop)
    else:
        result.interrupted = _run_dask(tasks, uv, options, jobs, scheduler, emit, stop)
    return result


def convert_many(sources: Iterable[str | os.PathLike[str]], out: str | os.PathLike[str],
                 uv: UVMap | None = None, jobs: int | None = None,
                 on_progress: ProgressCallback | None = None, *, overwrite: bool = False,
                 scheduler: str | None = None, max_pixels: int = DEFAULT_MAX_PIXELS,
                 sync: bool = True) -> BatchResult:
    """Converts PNG and DDS files and folders of them into PNG files under ``out``.

    Each source is a file or a folder searched recursively (local paths or fsspec URLs); each
    input goes to its path relative to the folder it was found in, with the suffix
    ``.png``. Existing outputs are skipped unless ``overwrite``. Files that fail are recorded,
    never raised. Raises :class:`PlanError` before any work for a missing source or
    colliding outputs. See :func:`run_batch` for ``jobs``, ``scheduler``, ``on_progress``,
    ``max_pixels`` and ``sync``.
    """
    return run_batch(plan_batch(sources, out), uv, jobs=jobs, overwrite=overwrite,
                     scheduler=scheduler, on_progress=on_progress, max_pixels=max_pixels,
                     sync=sync)
