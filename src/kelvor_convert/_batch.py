"""Many files: on threads in this process, or on a Dask cluster."""

from __future__ import annotations

import importlib
import logging
import os
from collections.abc import Callable, Iterable, Sequence
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, wait
from contextlib import AbstractContextManager, ExitStack, nullcontext
from dataclasses import dataclass, field, replace
from typing import Any

from ._convert import Record, run_task
from ._plan import Task, plan_batch
from ._storage import MissingDependency, store_for
from .maps import UVMap

__all__ = ["BatchResult", "convert_many", "default_jobs", "run_batch"]

log = logging.getLogger("kelvor_convert")

ProgressCallback = Callable[[Record], None]


def default_jobs() -> int:
    """The number of cores this process may use."""
    return os.process_cpu_count() or 1


@dataclass(slots=True)
class BatchResult:
    """The records of a batch, in the order the files finished, and their tallies."""

    records: list[Record] = field(default_factory=list)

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
                 warp_lock: AbstractContextManager[object], emit: ProgressCallback) -> None:
    pool = ThreadPoolExecutor(max_workers=jobs, thread_name_prefix="kelvor-convert")
    pending: set[Future[Record]] = set()

    def collect() -> None:
        nonlocal pending
        done, pending = wait(pending, return_when=FIRST_COMPLETED)
        for future in done:
            emit(future.result())

    try:
        for task in tasks:
            # A short queue: Ctrl-C has little to cancel, and nothing waits long in memory.
            while len(pending) >= 2 * jobs:
                collect()
            pending.add(pool.submit(run_task, task, uv, overwrite, warp_lock))
        while pending:
            collect()
    except BaseException:
        # Interrupted (Ctrl-C) or a worker raised past its error handling: no new work;
        # files being written are finished, so every output is complete and accounted for.
        for future in pending:
            future.cancel()
        done, _ = wait(pending)
        for future in done:
            if not future.cancelled() and future.exception() is None:
                emit(future.result())
        raise
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def _distributed() -> Any:
    try:
        distributed = importlib.import_module("distributed")
    except ImportError:
        raise MissingDependency(
            "--scheduler needs dask.distributed: pip install 'kelvor_native[cluster]'") from None
    return distributed


def _run_dask(tasks: Sequence[Task], uv: UVMap | None, overwrite: bool, jobs: int,
              scheduler: str, emit: ProgressCallback) -> None:
    distributed = _distributed()
    with ExitStack() as stack:
        if scheduler == "local":
            cluster = stack.enter_context(distributed.LocalCluster(
                n_workers=jobs, threads_per_worker=1, processes=True, dashboard_address=None,
                silence_logs=logging.ERROR))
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
        try:
            for future in distributed.as_completed(futures):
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


def run_batch(tasks: Sequence[Task], uv: UVMap | None = None, *, jobs: int | None = None,
              overwrite: bool = False, scheduler: str | None = None,
              on_progress: ProgressCallback | None = None,
              warp_lock: AbstractContextManager[object] | None = None) -> BatchResult:
    """Runs planned tasks (see :func:`plan_batch`) and returns their records.

    ``jobs`` threads (default: the usable cores) convert in this process; with a
    ``scheduler`` (``"local"`` for a ``LocalCluster`` of ``jobs`` worker processes, or the
    address of a Dask scheduler) the tasks run on that cluster instead. ``on_progress`` is
    called with each record as its file finishes, in this thread. On ``KeyboardInterrupt``
    no new file starts, files being converted are finished (and reported to
    ``on_progress``), and the interrupt is raised again.
    """
    jobs = default_jobs() if jobs is None else jobs
    if jobs < 1:
        raise ValueError(f"jobs must be at least 1, not {jobs}")
    result = BatchResult()

    def emit(record: Record) -> None:
        result.records.append(record)
        if on_progress is not None:
            on_progress(record)

    if scheduler is None:
        _run_threads(tasks, uv, overwrite, jobs, warp_lock or nullcontext(), emit)
    else:
        _run_dask(tasks, uv, overwrite, jobs, scheduler, emit)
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
