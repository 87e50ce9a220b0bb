"""The ``kelvor-convert`` command: PNG and DDS files and folders to PNG files."""

from __future__ import annotations

import argparse
import contextlib
import json
import logging
import math
import os
import signal
import sys
import threading
import time
from collections.abc import Iterator, Sequence
from dataclasses import asdict
from importlib import metadata
from pathlib import Path
from types import FrameType
from typing import IO, NoReturn, Protocol

from ._batch import default_jobs, require_distributed, run_batch
from ._convert import Record
from ._plan import PlanError, plan_batch
from ._storage import MissingDependency, is_url
from .maps import MAX_SIZE, UVMap, identity_map, lens_map, load_map

__all__ = ["main"]

PROG = "kelvor-convert"
EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130

log = logging.getLogger("kelvor_convert")


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _side(text: str) -> int:
    value = _positive(text)
    if value > MAX_SIZE:
        raise argparse.ArgumentTypeError(f"must be at most {MAX_SIZE}, not {value}")
    return value


def _strength(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value) or value <= -1:
        raise argparse.ArgumentTypeError(f"must be a finite number above -1, not {text}")
    return value


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Convert PNG and DDS files, and folders of them, to PNG files, optionally "
                    "warped through a UV map.",
        epilog="Exit status: 0 when every file converted or was skipped, 1 when any failed, "
               "2 for a usage error, 130 when interrupted. Running the same command again "
               "resumes an interrupted batch.")
    parser.add_argument("inputs", nargs="+", metavar="INPUT",
                        help="a .png or .dds file, or a folder searched recursively for both "
                             "(suffixes in any case); a local path or an fsspec URL")
    parser.add_argument("-o", "--out", required=True, metavar="DIR",
                        help="output folder; each input becomes DIR/<path in its folder>.png")
    parser.add_argument("-j", "--jobs", type=_positive, metavar="N",
                        help="threads, or worker processes with --scheduler local "
                             f"(default: the usable cores, {default_jobs()} here)")
    parser.add_argument("--overwrite", action="store_true",
                        help="replace existing outputs (default: skip them)")
    parser.add_argument("--report", type=Path, metavar="FILE.jsonl",
                        help="write one JSON object per input to FILE")
    maps = parser.add_mutually_exclusive_group()
    maps.add_argument("--uv", type=Path, metavar="MAP.npy",
                      help="warp through a float32 (S, S, 2) UV map saved with numpy.save")
    maps.add_argument("--lens", type=_strength, metavar="K",
                      help="warp through a lens map of side --size: barrel for K > 0, "
                           "pincushion for K < 0")
    maps.add_argument("--resize", type=_side, metavar="S", help="resize to S x S")
    parser.add_argument("--size", type=_side, metavar="S", help="side of the --lens map")
    parser.add_argument("--scheduler", metavar="local|ADDRESS",
                        help="run on a Dask cluster: 'local' starts one on this machine, or "
                             "give a scheduler's address; inputs and --out must then be "
                             "reachable from every worker")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="print nothing but the summary")
    parser.add_argument("--version", action="version",
                        version=f"%(prog)s {metadata.version('kelvor_native')}")
    return parser


def _usage_error(message: str) -> NoReturn:
    """Exits with status 2 for a mistake in the batch rather than in the arguments' form."""
    print(f"{PROG}: error: {message}", file=sys.stderr)
    raise SystemExit(EXIT_USAGE)


def _uv_map(parser: argparse.ArgumentParser, args: argparse.Namespace) -> UVMap | None:
    if args.size is not None and args.lens is None:
        parser.error("--size goes with --lens")
    if args.lens is not None:
        if args.size is None:
            parser.error("--lens needs --size")
        return lens_map(args.size, args.lens)
    if args.resize is not None:
        return identity_map(args.resize)
    if args.uv is not None:
        try:
            return load_map(args.uv)
        except (OSError, ValueError) as error:
            parser.error(f"--uv: {error}")
    return None


class Progress(Protocol):
    def update(self, record: Record) -> None: ...

    def close(self) -> None: ...


class _Silent:
    def update(self, record: Record) -> None:
        pass

    def close(self) -> None:
        pass


class _Lines:
    """A plain line at every tenth of the batch, for logs and pipes."""

    def __init__(self, total: int) -> None:
        self.total, self.done, self.shown = total, 0, 0
        self.start = time.perf_counter()

    def update(self, record: Record) -> None:
        self.done += 1
        tenth = self.done * 10 // self.total
        if tenth > self.shown:
            self.shown = tenth
            elapsed = time.perf_counter() - self.start
            rate = self.done / elapsed if elapsed > 0 else 0.0
            left = (self.total - self.done) / rate if rate > 0 else 0.0
            log.info("%d/%d files (%d%%), %.1f files/s, %.0f s left", self.done, self.total,
                     self.done * 100 // self.total, rate, left)

    def close(self) -> None:
        pass


class _Bar:
    def __init__(self, total: int) -> None:
        from tqdm import tqdm

        self.bar = tqdm(total=total, unit="file", file=sys.stderr, dynamic_ncols=True,
                        smoothing=0.1)

    def update(self, record: Record) -> None:
        self.bar.update()

    def close(self) -> None:
        self.bar.close()


@contextlib.contextmanager
def _progress(total: int, quiet: bool) -> Iterator[Progress]:
    if quiet or total == 0:
        yield _Silent()
        return
    if not sys.stderr.isatty():
        yield _Lines(total)
        return
    try:
        from tqdm.contrib.logging import logging_redirect_tqdm
    except ImportError:
        log.info("(a progress bar needs tqdm: pip install 'kelvor_native[progress]')")
        yield _Lines(total)
        return
    bar = _Bar(total)
    try:
        with logging_redirect_tqdm([log]):
            yield bar
    finally:
        bar.close()


@contextlib.contextmanager
def _stop_on_ctrl_c() -> Iterator[threading.Event]:
    """An event set by the first Ctrl-C; a second one interrupts at once."""
    stop = threading.Event()
    if threading.current_thread() is not threading.main_thread():
        yield stop
        return

    def first(signum: int, frame: FrameType | None) -> None:
        stop.set()
        signal.signal(signal.SIGINT, signal.default_int_handler)
        log.warning("stopping once the files being converted are written "
                    "(Ctrl-C again to stop now)")

    previous = signal.signal(signal.SIGINT, first)
    try:
        yield stop
    finally:
        signal.signal(signal.SIGINT, previous)


def _summary(converted: int, skipped: int, failed: int, total: int, seconds: float,
             megapixels: float, interrupted: bool) -> str:
    done = converted + skipped + failed
    rate = megapixels / seconds if seconds > 0 else 0.0
    line = (f"{converted} converted, {skipped} skipped, {failed} failed of {total} files "
            f"in {seconds:.2f} s ({rate:.1f} MP/s)")
    if interrupted:
        line = (f"interrupted after {done} of {total} files: {line}; run the same command "
                "again to resume")
    return line


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command with ``argv`` (default: the process's arguments); returns the exit
    status."""
    parser = _parser()
    args = parser.parse_args(argv)
    uv = _uv_map(parser, args)

    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter(f"{PROG}: %(message)s"))
    log.addHandler(handler)
    log.setLevel(logging.ERROR if args.quiet else logging.INFO)
    log.propagate = False
    try:
        return _run(args, uv)
    except KeyboardInterrupt:  # before any file started
        print("interrupted before any file was converted", file=sys.stderr)
        return EXIT_INTERRUPTED
    finally:
        log.removeHandler(handler)


def _run(args: argparse.Namespace, uv: UVMap | None) -> int:
    start = time.perf_counter()
    try:
        if args.scheduler is not None:
            require_distributed()
        tasks = plan_batch(args.inputs, args.out)
    except (PlanError, MissingDependency) as error:
        _usage_error(str(error))
    report: IO[str] | None = None
    if args.report is not None:
        sources = {os.path.realpath(task.source) for task in tasks if not is_url(task.source)}
        if os.path.realpath(args.report) in sources:
            _usage_error(f"--report {args.report} is an input")
        try:
            args.report.parent.mkdir(parents=True, exist_ok=True)
            report = args.report.open("w", encoding="utf-8")
        except OSError as error:
            _usage_error(f"--report: {error}")

    tally = {"converted": 0, "skipped": 0, "failed": 0}
    megapixels = 0.0
    interrupted = False
    with contextlib.ExitStack() as stack:
        if report is not None:
            stack.enter_context(report)
        progress = stack.enter_context(_progress(len(tasks), args.quiet))

        def on_progress(record: Record) -> None:
            nonlocal megapixels
            tally[record.status] += 1
            megapixels += record.megapixels
            if record.status == "failed":
                log.warning("%s: %s", record.input, record.message)
            if report is not None:
                report.write(json.dumps(asdict(record)) + "\n")
                report.flush()
            progress.update(record)

        try:
            with _stop_on_ctrl_c() as stop:
                result = run_batch(tasks, uv, jobs=args.jobs, overwrite=args.overwrite,
                                   scheduler=args.scheduler, on_progress=on_progress, stop=stop)
            interrupted = result.interrupted
        except KeyboardInterrupt:  # the second Ctrl-C
            interrupted = True
    print(_summary(tally["converted"], tally["skipped"], tally["failed"], len(tasks),
                   time.perf_counter() - start, megapixels, interrupted), flush=True)
    if interrupted:
        return EXIT_INTERRUPTED
    return EXIT_FAILED if tally["failed"] else EXIT_OK
