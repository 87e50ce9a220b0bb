"""Many files: on threads in this process, or on a Dask cluster."""

from __future__ import annotations

import contextlib
import importlib
import json
import logging
import os
import shutil
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor, as_completed, wait
from contextlib import AbstractContextManager, ExitStack, nullcontext
from dataclasses import asdict, dataclass, field, replace
from queue import Empty, SimpleQueue
from typing import Any

from ._convert import (DEFAULT_MAX_PIXELS, Record, Unfinished, begin_task, finish_together,
                       run_task)
from ._plan import Task, plan_batch
from ._storage import NOT_INHERITED, MissingDependency, is_url, store_for, syncs_together
from .maps import UVMap, check_map

__all__ = ["BatchResult", "convert_many", "default_jobs", "require_distributed", "run_batch"]

log = logging.getLogger("kelvor_convert")

ProgressCallback = Callable[[Record], None]

_POLL = 0.1  # seconds between looks at the stop event while waiting
_COMMITTED_WAIT = 10.0  # seconds a stop at once waits for records of outputs already in place
# Threads that sync outputs, at most: each mostly sleeps in the kernel, and each holds one
# output's descriptor open while it does.
_MAX_SYNCERS = 64
# Outputs synced together: a group waits for at least this many outputs, or this long. Each
# sync of a file system has a cost of its own (the kernel's writeback threads wake, and the
# syncing thread sleeps and wakes about 20 times), so groups of a few files cost one job more
# time than syncing each file had; groups of 16 cost it less CPU time than that.
_GROUP = 16
_GATHER_SECONDS = 0.05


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


class _Tokens:
    """``n`` tokens in a queue: ``acquire`` takes one, waiting for it; ``release`` gives it back."""

    def __init__(self, n: int) -> None:
        self._queue: SimpleQueue[None] = SimpleQueue()
        for _ in range(n):
            self._queue.put(None)

    def acquire(self) -> None:
        self._queue.get()

    def release(self) -> None:
        self._queue.put(None)


_Slots = threading.BoundedSemaphore | _Tokens


def _slots(n: int) -> _Slots:
    """``n`` slots for the pixel work. Where the interpreter runs without its lock, a thread
    blocked in ``Lock.acquire`` (a semaphore's waiters are) first yields its core dozens of
    times before it sleeps: with many threads waiting for a few slots, a batch of small files
    switched contexts 2.3 to 3.3 times as often and spent up to 10 % more CPU time. A queue
    of tokens sleeps at once. With the lock, the semaphore measured no slower."""
    if getattr(sys, "_is_gil_enabled", lambda: True)():
        return threading.BoundedSemaphore(n)
    return _Tokens(n)


class _Compute:
    """Admits ``jobs`` files at a time to the pixel work; none once the batch has stopped."""

    def __init__(self, jobs: int, halt: threading.Event) -> None:
        self._slots = _slots(jobs)
        self._halt = halt

    def __enter__(self) -> None:
        self._slots.acquire()
        if self._halt.is_set():
            self._slots.release()
            raise _NotStarted

    def __exit__(self, *_: object) -> None:
        self._slots.release()


_Done = tuple[int, Record | BaseException | None]


def _waiting_for_the_disk() -> None:
    """Marks the calling thread as one that mostly waits for the disk, where the platform can
    say so: on Linux, ``SCHED_BATCH`` keeps its share of the processor but no longer has the
    scheduler preempt a running thread each time it wakes. A syncing thread wakes several times
    per file (each write it waits for); preempting the pixel work for each of those wake-ups
    cost a batch of small files on two jobs 1.6 times the context switches, and with the
    interpreter lock 8 % more CPU time and 6 % of its rate (medians of 18 rounds)."""
    if sys.platform == "linux":
        with contextlib.suppress(OSError):  # a sandbox may forbid it: nothing is lost but speed
            os.sched_setscheduler(0, os.SCHED_BATCH, os.sched_param(0))


def _descriptors_to_spare() -> int:
    """Half the files the process may have open: the window's cap, as each output waiting for
    its sync holds its descriptor open."""
    if sys.platform == "win32":
        return 512
    try:
        import resource

        soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    except (ImportError, OSError, ValueError):
        return 512
    return 1 << 20 if soft == resource.RLIM_INFINITY else soft // 2


def _run_threads(tasks: Sequence[Task], uv: UVMap | None, options: dict[str, Any], jobs: int,
                 warp_lock: AbstractContextManager[object], emit: ProgressCallback,
                 stop: threading.Event | None) -> bool:
    # Local files: jobs threads convert files, from reading the input to writing the output
    # under its temporary name, and never wait for one another; where outputs are synced,
    # other threads take the written outputs from them, wait for the disk and rename them into
    # place (one thread, where the file system lets them be synced together). (More threads
    # than jobs taking turns at the pixel work left a core idle a tenth of the time: the kernel
    # woke the thread whose turn had come on the busy core while the other one went idle.)
    # Files behind URLs wait for the network while they are read and written: there more
    # threads than jobs convert, jobs at a time doing the pixel work.
    # Daemon threads: a batch stopped at once leaves the files in progress behind instead of
    # waiting for them (the gate keeps them from being renamed into place; each removes its
    # temporary file).
    halt = threading.Event()  # no new file starts
    gate = _Gate()
    remote = any(is_url(task.source) or (task.output is not None and is_url(task.output))
                 for task in tasks)
    converters = 3 * jobs + 4 if remote else jobs
    compute = _Compute(jobs, halt) if remote else None
    sync = options.get("sync", True) and not remote
    # Where the file system allows, one thread syncs the written outputs together, as many at
    # a time as are waiting; elsewhere each syncing thread syncs one output and its folder.
    together = sync and syncs_together(task.output for task in tasks if task.output is not None)
    syncers = 1 if together else min(4 * jobs + 4, _MAX_SYNCERS) if sync else 0
    todo: SimpleQueue[tuple[int, Task] | None] = SimpleQueue()
    outstanding = 0  # files taken and not yet recorded (see window below)
    written: SimpleQueue[tuple[int, Unfinished] | None] = SimpleQueue()
    done: SimpleQueue[_Done] = SimpleQueue()

    def convert() -> None:
        while (item := todo.get()) is not None:
            index, task = item
            if halt.is_set():  # dropped without a record, as if it had never been taken
                done.put((index, None))
                continue
            result: Record | BaseException | None
            try:
                outcome = begin_task(task, uv, warp_lock=warp_lock, compute=compute,
                                     commit=gate.commit(index), **options)
                if isinstance(outcome, Unfinished) and syncers:
                    written.put((index, outcome))
                    continue
                result = outcome if isinstance(outcome, Record) else outcome.finish()
            except _NotStarted:
                result = None
            except BaseException as error:  # past begin_task's own handling: the batch stops
                result = error
            done.put((index, result))

    def finish() -> None:
        _waiting_for_the_disk()
        while (item := written.get()) is not None:
            index, unfinished = item
            result: Record | BaseException
            try:
                result = unfinished.finish()
            except BaseException as error:  # past finish's own handling: the batch stops
                result = error
            done.put((index, result))

    def finish_groups() -> None:
        _waiting_for_the_disk()
        while True:
            items = [written.get()]
            gathered_until = time.monotonic() + _GATHER_SECONDS
            while items[-1] is not None:  # none after the end of the batch
                try:
                    items.append(written.get_nowait())
                    continue
                except Empty:
                    pass
                left = gathered_until - time.monotonic()
                # All the files in flight here: no more come until their records are passed on.
                if len(items) >= _GROUP or left <= 0 or len(items) >= outstanding:
                    break
                try:
                    items.append(written.get(timeout=left))
                except Empty:
                    break
            group = [item for item in items if item is not None]
            if group:
                results: Sequence[Record | BaseException]
                try:
                    results = finish_together([unfinished for _, unfinished in group])
                except BaseException as error:  # past finish's own handling: the batch stops
                    results = [error] * len(group)
                for (index, _), result in zip(group, results, strict=True):
                    done.put((index, result))
            if len(group) < len(items):
                return

    workers = [threading.Thread(target=convert, name=f"kelvor-convert-{k}", daemon=True)
               for k in range(converters)]
    workers += [threading.Thread(target=finish_groups if together else finish,
                                 name=f"kelvor-convert-sync-{k}", daemon=True)
                for k in range(syncers)]
    for worker in workers:
        worker.start()
    queue = enumerate(tasks)
    # Files taken and not yet recorded: outputs waiting for the disk, each with its
    # descriptor open, are among them, so when the disk falls behind the converting threads
    # wait for it. A sync takes as long as the disk takes to commit, and all the syncs waiting
    # at that moment share the commit, so the rate with syncing is about the files in flight
    # over that time: where commits are slow (ext4 with a journal), more of them kept the
    # processors busy. Synced together, the outputs written while one group syncs make the
    # next group: 16 times the threads (48 files on two jobs) kept both processors busy,
    # where 12 left them waiting for each group. Never more than half the descriptors the
    # process may open (1,024 is a common limit, and 64 jobs would take 1,040).
    window = min((2 if remote else 16 if together else 4) * len(workers),
                 max(_descriptors_to_spare(), len(workers)))
    emitting: int | None = None
    failure: BaseException | None = None
    try:
        while True:
            if stop is not None and stop.is_set():
                halt.set()  # the files being converted finish and are recorded
            # A short queue: a stop has little to cancel, and nothing waits long in memory.
            while not halt.is_set() and outstanding < window:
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
        for _ in range(converters):
            todo.put(None)
        for _ in range(syncers):
            written.put(None)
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


# A task on a cluster converts a chunk of files: Dask's own cost per task (a few
# milliseconds of messages between client, scheduler and worker) would otherwise outweigh
# small files, and the worker's threads that wait for the disk have files to overlap. A
# chunk ends at this many files or once its inputs reach this many bytes: a tenth of a
# second's work or so on one core (one large texture alone).
_CHUNK_FILES = 64
_CHUNK_BYTES = 2 << 20
_URL_BYTES = _CHUNK_BYTES // 16  # what an input behind a URL is taken to weigh, unasked

_Chunk = list[tuple[int, Task]]


def _weight(task: Task) -> int:
    """The input's size in bytes as far as it is known without reading it."""
    if task.refused is not None or task.output is None:
        return 0
    if is_url(task.source):
        return _URL_BYTES
    try:
        return os.stat(task.source).st_size
    except OSError:
        return 0  # the task says what is wrong with it


def _chunks(tasks: Sequence[Task], threads: int) -> Iterator[_Chunk]:
    # A few chunks a thread at least, so that all are busy until near the end.
    most = max(1, min(_CHUNK_FILES, len(tasks) // (4 * threads)))
    chunk: _Chunk = []
    size = 0
    for index, task in enumerate(tasks):
        weight = _weight(task)
        if chunk and (len(chunk) == most or size + weight > _CHUNK_BYTES):
            yield chunk
            chunk, size = [], 0
        chunk.append((index, task))
        size += weight
    if chunk:
        yield chunk


if sys.platform != "win32":
    import fcntl

    def _lock(fd: int, shared: bool, wait: bool = True) -> bool:
        """Takes the lock of the file open as ``fd``; False if ``wait`` is False and another
        holder keeps it."""
        mode = fcntl.LOCK_SH if shared else fcntl.LOCK_EX
        try:
            fcntl.flock(fd, mode if wait else mode | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        return True

    def _unlock(fd: int) -> None:
        fcntl.flock(fd, fcntl.LOCK_UN)

    _FILE_LOCKS = True
else:  # no shared file locks in the standard library
    def _lock(fd: int, shared: bool, wait: bool = True) -> bool:
        raise NotImplementedError

    def _unlock(fd: int) -> None:
        raise NotImplementedError

    _FILE_LOCKS = False


class _SharedGate:
    """The stop and the rename gate of a batch on a local cluster, across its processes: a
    folder on this machine holding a lock file, two files whose presence means the batch
    starts new files and takes new outputs, and the records of each chunk's outputs (one JSON
    line each).

    A chunk starts each file only while the batch starts files. A worker holds the lock shared
    from just before an output's rename, which it makes only while the batch takes outputs,
    until that output's record is written down. To stop at once, the client removes both
    files and takes the lock exclusively: from then on no rename starts, and every output
    renamed into place has its record written down."""

    _LOCK, _OPEN, _STARTING = "lock", "open", "starting"

    def __init__(self) -> None:
        self.folder = tempfile.mkdtemp(prefix="kelvor-convert-")
        try:
            for name in (self._LOCK, self._OPEN, self._STARTING):
                os.close(os.open(os.path.join(self.folder, name), os.O_WRONLY | os.O_CREAT))
        except BaseException:
            shutil.rmtree(self.folder, ignore_errors=True)
            raise

    def remove(self) -> None:
        shutil.rmtree(self.folder, ignore_errors=True)

    def halt(self) -> None:
        """No file starts any more; those being converted finish."""
        with contextlib.suppress(FileNotFoundError):
            os.unlink(os.path.join(self.folder, self._STARTING))

    def close(self, wait: float) -> dict[int, Record]:
        """Takes no more outputs; returns the records of every output renamed into place (of
        those whose rename was under way, waiting at most ``wait`` seconds)."""
        self.halt()
        with contextlib.suppress(FileNotFoundError):
            os.unlink(os.path.join(self.folder, self._OPEN))
        fd = os.open(os.path.join(self.folder, self._LOCK), os.O_RDONLY | NOT_INHERITED)
        try:
            # Polled: a worker that took the lock before it saw the batch close lets go
            # soon, and one that hangs in its rename does not hold this process forever.
            deadline = time.monotonic() + wait
            while not _lock(fd, shared=False, wait=False) and time.monotonic() < deadline:
                time.sleep(0.005)
            records: dict[int, Record] = {}
            for name in os.listdir(self.folder):
                if name.endswith(".jsonl"):
                    records.update(_read_notes(os.path.join(self.folder, name)))
            return records
        finally:
            os.close(fd)  # lets go of the lock

    def noted(self, key: str) -> dict[int, Record]:
        """The records a chunk wrote down, from all its attempts."""
        return _read_notes(os.path.join(self.folder, f"{key}.jsonl"))


def _read_notes(path: str) -> dict[int, Record]:
    try:
        with open(path, encoding="utf-8") as file:
            lines = file.readlines()
    except FileNotFoundError:
        return {}
    records = {}
    for line in lines:
        if line.endswith("\n"):  # not one cut short by a worker that was killed
            index, fields = json.loads(line)
            records[index] = Record(**fields)
    return records


class _ChunkNotes:
    """A worker's side of :class:`_SharedGate`, for one chunk."""

    def __init__(self, folder: str, key: str) -> None:
        self._lock_path = os.path.join(folder, _SharedGate._LOCK)
        self._open = os.path.join(folder, _SharedGate._OPEN)
        self._starting = os.path.join(folder, _SharedGate._STARTING)
        path = os.path.join(folder, f"{key}.jsonl")
        self.earlier = _read_notes(path)  # outputs of an attempt on a worker that died
        # One line per write, appended whole: several threads write down records at once.
        self._notes = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | NOT_INHERITED,
                              0o600)
        self._mutex = threading.Lock()
        self._held: dict[int, int] = {}  # task -> its own descriptor of the locked file

    def starting(self) -> bool:
        """Whether the batch still starts files."""
        return os.path.exists(self._starting)

    @contextlib.contextmanager
    def commit(self, index: int) -> Iterator[None]:
        # A descriptor per rename: a lock belongs to the open file, which the threads of a
        # process would share.
        fd = os.open(self._lock_path, os.O_RDONLY | NOT_INHERITED)
        try:
            _lock(fd, shared=True)
            if not os.path.exists(self._open):
                raise Abandoned("the batch stopped before this output was renamed into place")
            yield
        except BaseException:
            os.close(fd)
            raise
        with self._mutex:
            self._held[index] = fd  # until the record is written down

    def settle(self, index: int, record: Record) -> None:
        with self._mutex:
            fd = self._held.pop(index, None)
        if fd is not None:
            try:
                os.write(self._notes, (json.dumps([index, asdict(record)]) + "\n").encode())
            finally:
                os.close(fd)

    def close(self) -> None:
        with self._mutex:
            held, self._held = list(self._held.values()), {}
        for fd in held:
            os.close(fd)
        os.close(self._notes)


class _WorkerCompute:
    """In a worker process, admits as many files at a time to the pixel work as the worker has
    threads; none once the batch has stopped."""

    def __init__(self, slots: _Slots, notes: _ChunkNotes | None) -> None:
        self._slots, self._notes = slots, notes

    def __enter__(self) -> None:
        self._slots.acquire()
        if self._notes is not None and not self._notes.starting():
            self._slots.release()
            raise _NotStarted

    def __exit__(self, *_: object) -> None:
        self._slots.release()


_pool_lock = threading.Lock()
_pool: tuple[ThreadPoolExecutor, _Slots] | None = None


def _worker_pool() -> tuple[ThreadPoolExecutor, _Slots]:
    """This worker process's threads for files, and its slots for their pixel work, one per
    thread of the worker: as on threads in the client, more threads than slots, so that
    waiting for the disk leaves no core idle."""
    global _pool
    with _pool_lock:
        if _pool is None:
            try:
                threads = int(require_distributed().get_worker().state.nthreads)
            except ValueError:  # not in a worker
                threads = 1
            _pool = (ThreadPoolExecutor(3 * threads + 4, "kelvor-convert"), _slots(threads))
        return _pool


def _run_one(index: int, task: Task, uv: UVMap | None, compute: _WorkerCompute,
             notes: _ChunkNotes | None, options: dict[str, Any]) -> Record | None:
    if notes is None:
        return run_task(task, uv, compute=compute, **options)
    if not notes.starting():
        return None
    try:
        record = run_task(task, uv, compute=compute, commit=notes.commit(index), **options)
    except _NotStarted:
        return None
    notes.settle(index, record)
    return record


def _run_chunk(chunk: _Chunk, uv: UVMap | None, gate: str | None, key: str,
               options: dict[str, Any]) -> list[tuple[int, Record]]:
    """A cluster task: converts the chunk's files on the worker's pool; their records in the
    order they finished. On a local cluster (``gate``, the folder of its
    :class:`_SharedGate`), files are started only until the batch stops; those not started
    have no record."""
    pool, slots = _worker_pool()
    notes = None if gate is None else _ChunkNotes(gate, key)
    try:
        earlier = {} if notes is None else notes.earlier
        done = [(index, earlier[index]) for index, _ in chunk if index in earlier]
        compute = _WorkerCompute(slots, notes)
        futures = {pool.submit(_run_one, index, task, uv, compute, notes, options): index
                   for index, task in chunk if index not in earlier}
        try:
            for future in as_completed(futures):
                record = future.result()
                if record is not None:
                    done.append((futures[future], record))
        finally:
            wait(futures)  # none is left using the notes
        return done
    finally:
        if notes is not None:
            notes.close()


def _absolute(task: Task) -> Task:
    """The task with local paths made absolute: workers may run elsewhere, in another folder."""
    return replace(task, source=store_for(task.source).absolute(task.source),
                   output=None if task.output is None
                   else store_for(task.output).absolute(task.output))


def _run_dask(tasks: Sequence[Task], uv: UVMap | None, options: dict[str, Any], jobs: int,
              scheduler: str, emit: ProgressCallback, stop: threading.Event | None) -> bool:
    distributed = require_distributed()
    with ExitStack() as stack:
        gate: _SharedGate | None = None
        if scheduler == "local":
            if _FILE_LOCKS:
                gate = _SharedGate()
                stack.callback(gate.remove)  # once the cluster is closed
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
        # A window of chunks on the cluster, two per worker thread: once a stop comes, the
        # chunks already sent finish and are recorded (on a local cluster, with the files they
        # have started), and the others are never sent.
        threads = max(jobs, sum(client.nthreads().values()))
        window = 2 * threads
        chunks = _chunks(tasks, threads)
        pending: dict[str, tuple[Any, _Chunk]] = {}
        finished: SimpleQueue[Any] = SimpleQueue()  # futures, as they finish
        emitted: set[int] = set()

        def settle(results: Iterable[tuple[int, Record]]) -> None:
            for index, record in results:
                emitted.add(index)
                task = tasks[index]
                emit(replace(record, input=task.source, output=task.output))

        stopping = False
        try:
            while True:
                if not stopping and stop is not None and stop.is_set():
                    stopping = True
                    if gate is not None:
                        gate.halt()
                while not stopping and len(pending) < window:
                    chunk = next(chunks, None)
                    if chunk is None:
                        break
                    key = f"kelvor-convert-{chunk[0][0]}"
                    future = client.submit(
                        _run_chunk, [(index, _absolute(task)) for index, task in chunk],
                        shared_uv, None if gate is None else gate.folder, key, options,
                        pure=False, key=key)
                    pending[key] = (future, chunk)
                    future.add_done_callback(finished.put)
                if not pending:
                    return stopping
                try:
                    future = finished.get(timeout=None if stop is None else _POLL)
                except Empty:
                    continue
                _, chunk = pending.pop(future.key)
                if future.status == "finished":
                    results: list[tuple[int, Record]] = future.result()
                else:
                    error = future.exception()
                    noted = {} if gate is None else gate.noted(future.key)
                    results = [(index, noted.get(index) or Record(
                        task.source, task.output, "failed", f"{type(error).__name__}: {error}"))
                        for index, task in chunk]
                future.release()
                settle(results)
        except BaseException:
            # Stopped at once: the cluster closes and the files in progress are abandoned.
            # On a local cluster none is renamed into place afterwards, and every output
            # already in place gets its record.
            try:
                if gate is not None:
                    written = gate.close(_COMMITTED_WAIT)
                    settle(sorted((i, r) for i, r in written.items() if i not in emitted))
            finally:
                client.cancel([future for future, _ in pending.values()])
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
    recorded, and the result says ``interrupted``. (A cluster's task converts a chunk of
    files, about a tenth of a second's work, and the client keeps two chunks per worker
    thread in flight; with a scheduler's address, the chunks already sent are finished whole.)
    On ``KeyboardInterrupt`` the batch stops at once and the interrupt is raised again: files
    in progress are abandoned (none is renamed into place afterwards; on threads they finish
    in the background and remove their temporary files), and every output already in place
    has been passed to ``on_progress``. A ``"local"`` cluster keeps that promise through a
    lock file in a temporary folder of this machine, shared with its worker processes. That
    cannot reach the workers of a scheduler given by its address, which may run on other
    machines, nor those of a local cluster on Windows (no shared file locks there): the
    client cancels their tasks, and outputs renamed into place after it stopped listening
    have no record; each is complete, and a rerun skips it.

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
