"""Many files: on threads in this process, or on a Dask cluster."""

from __future__ import annotations

import importlib
import logging
import os
import threading
import time
from collections.abc import Callable, Iterable, Sequence
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, wait
from contextlib import AbstractContextManager, ExitStack, nullcontext
from dataclasses import dataclass, field, replace
from typing import Any

from ._convert import Record, run_task
from ._plan import Task, plan_batch
from ._storage import MissingDependency, store_for
from .maps import UVMap, check_map

__all__ = ["BatchResult", "convert_many", "default_jobs", "require_distributed", "run_batch"]

log = logging.getLogger("kelvor_convert")

ProgressCallback = Callable[[Record], None]

_POLL = 0.1  # seconds between looks at the stop event while waiting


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


def _run_threads(tasks: Sequence[Task], uv: UVMap | None, overwrite: bool, jobs: int,
                 warp_lock: AbstractContextManager[object], emit: ProgressCallback,
                 stop: threading.Event | None) -> bool:
    pool = ThreadPoolExecutor(max_workers=jobs, thread_name_prefix="kelvor-convert")
    pending: set[Future[Record]] = set()
    queue = iter(tasks)
    stopping = False
    try:
        while True:
            if stop is not None and stop.is_set() and not stopping:
                stopping = True  # no new file; the ones being converted finish
                pending = {future for future in pending if not future.cancel()}
            # A short queue: a stop has little to cancel, and nothing waits long in memory.
            while not stopping and len(pending) < 2 * jobs:
                task = next(queue, None)
                if task is None:
                    break
                pending.add(pool.submit(run_task, task, uv, overwrite, warp_lock))
            if not pending:
                return stopping
            done, _ = wait(pending, timeout=None if stop is None else _POLL,
                           return_when=FIRST_COMPLETED)
            for future in done:
                pending.discard(future)
                emit(future.result())
    except BaseException:
        # Interrupted by KeyboardInterrupt or a worker raised past its error handling: no new
        # file; files being written are finished, so every output is complete and recorded.
        for future in pending:
            future.cancel()
        done, _ = wait(pending)
        for future in done:
            if not future.cancelled() and future.exception() is None:
                emit(future.result())
        raise
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def require_distributed() -> Any:
    """The dask.distributed module, or ``MissingDependency`` naming the extra."""
    try:
        distributed = importlib.import_module("distributed")
    except ImportError:
        raise MissingDependency(
            "--scheduler needs dask.distributed: pip install 'kelvor_native[cluster]'") from None
    return distributed


def _run_dask(tasks: Sequence[Task], uv: UVMap | None, overwrite: bool, jobs: int,
              scheduler: str, emit: ProgressCallback, stop: threading.Event | None) -> bool:
    distributed = require_distributed()
    with ExitStack() as stack:
        if scheduler == "local":
            # Dask starts workers with MALLOC_TRIM_THRESHOLD_=65536, which hands every large
            # buffer back to the system when it is freed: the module's images then come from
            # fresh pages each time and a batch takes 1.7 times as long. These workers keep
            # the C library's defaults, as this process has them.
            with importlib.import_module("dask").config.set(
                    {"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None}):
                cluster = stack.enter_context(distributed.LocalCluster(
                    n_workers=jobs, threads_per_worker=1, processes=True, host="127.0.0.1",
                    dashboard_address=":0", silence_logs=logging.ERROR))
            client = stack.enter_context(distributed.Client(cluster))
        else:
            client = stack.enter_context(distributed.Client(scheduler))
        # Workers may run elsewhere, in another folder: local paths go out absolute.
        sent = [replace(task, source=store_for(task.source).absolute(task.source),
                        output=None if task.output is None
                        else store_for(task.output).absolute(task.output)) for task in tasks]
        shared_uv = None if uv is None else client.scatter(uv, broadcast=True)
        futures = client.map(run_task, sent, uv=shared_uv, overwrite=overwrite, pure=False,
                             key=[f"kelvor-convert-{i}" for i in range(len(sent))])
        task_of = {future.key: task for future, task in zip(futures, tasks, strict=True)}
        finished = distributed.as_completed(futures)
        try:
            while not finished.is_empty():
                if stop is not None and stop.is_set():
                    # Tasks already running finish their file or, when the cluster closes,
                    # leave only a temporary file.
                    client.cancel(futures)
                    return True
                if not finished.has_ready():
                    time.sleep(_POLL / 5)
                    continue
                for future in finished.next_batch(block=False):
                    task = task_of[future.key]
                    if future.status == "finished":
                        record: Record = future.result()
                    else:
                        error = future.exception()
                        record = Record(task.source, task.output, "failed",
                                        f"{type(error).__name__}: {error}")
                    future.release()
                    emit(replace(record, input=task.source, output=task.output))
        except BaseException:
            client.cancel(futures)
            raise
    return False


def run_batch(tasks: Sequence[Task], uv: UVMap | None = None, *, jobs: int | None = None,
              overwrite: bool = False, scheduler: str | None = None,
              on_progress: ProgressCallback | None = None, stop: threading.Event | None = None,
              warp_lock: AbstractContextManager[object] | None = None) -> BatchResult:
    """Runs planned tasks (see :func:`plan_batch`) and returns their records. Raises
    ``ValueError`` for a ``uv`` that is not a float32 (S, S, 2) array.

    ``jobs`` threads (default: the usable cores) convert in this process; with a
    ``scheduler`` (``"local"`` for a ``LocalCluster`` of ``jobs`` worker processes, or the
    address of a Dask scheduler) the tasks run on that cluster instead. ``on_progress`` is
    called with each record as its file finishes, in this thread.

    Once ``stop`` is set, no new file starts; the files being converted are finished and
    recorded, and the result says ``interrupted``. On ``KeyboardInterrupt`` the same happens
    on threads, and the interrupt is raised again.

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

    if scheduler is None:
        result.interrupted = _run_threads(tasks, uv, overwrite, jobs,
                                          warp_lock or nullcontext(), emit, stop)
    else:
        result.interrupted = _run_dask(tasks, uv, overwrite, jobs, scheduler, emit, stop)
    return result


def convert_many(sources: Iterable[str | os.PathLike[str]], out: str | os.PathLike[str],
                 uv: UVMap | None = None, jobs: int | None = None,
                 on_progress: ProgressCallback | None = None, *, overwrite: bool = False,
                 scheduler: str | None = None) -> BatchResult:
    """Converts PNG and DDS files and folders of them into PNG files under ``out``.

    Each source is a file or a folder searched recursively (local paths or fsspec URLs); each
    input goes to its path relative to the folder it was found in, with the suffix
    ``.png``. Existing outputs are skipped unless ``overwrite``. Files that fail are recorded,
    never raised. Raises :class:`PlanError` before any work for a missing source or
    colliding outputs. See :func:`run_batch` for ``jobs``, ``scheduler`` and
    ``on_progress``.
    """
    return run_batch(plan_batch(sources, out), uv, jobs=jobs, overwrite=overwrite,
                     scheduler=scheduler, on_progress=on_progress)
