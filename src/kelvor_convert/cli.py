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
from dataclasses import fields
from importlib import metadata
from pathlib import Path
from types import FrameType
from typing import IO, NoReturn, Protocol

from ._batch import default_jobs, require_distributed, run_batch
from ._convert import DEFAULT_MAX_PIXELS, Record
from ._plan import CollisionError, PlanError, plan_batch
from ._storage import MissingDependency, is_url
from .maps import MAX_SIZE, UVMap, identity_map, lens_map, load_map

__all__ = ["main"]

PROG = "kelvor-convert"
_FIELDS = [field.name for field in fields(Record)]
EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_REPORT, EXIT_INTERRUPTED = 0, 1, 2, 3, 130

log = logging.getLogger("kelvor_convert")


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _pixel_limit(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 (no limit) or more, not {value}")
    return value


# The backslash is escaped too, so that every escape shown is one, except where it is
# the path separator (Windows): there every path holds it and no name can.
_ESCAPE_BACKSLASH = os.sep != "\\"


def _shown(text: str) -> str:
    """``text`` safe to print on a terminal or in a log, on one line: control and other
    unprintable characters (and the backslash, except on Windows) as Python escapes."""
    if text.isprintable() and not (_ESCAPE_BACKSLASH and "\\" in text):
        return text
    return "".join(c if c.isprintable() and not (_ESCAPE_BACKSLASH and c == "\\") else _escape(c)
                   for c in text)


_SHORT_ESCAPES = {"\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _escape(c: str) -> str:
    code = ord(c)
    if c in _SHORT_ESCAPES:
        return _SHORT_ESCAPES[c]
    if code < 0x100:
        return f"\\x{code:02x}"
    return f"\\u{code:04x}" if code < 0x10000 else f"\\U{code:08x}"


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
               "2 for a usage error, 3 when the --report file could not be written (the "
               "outputs are valid), 130 when interrupted. Running the same command again "
               "resumes an interrupted batch.")
    parser.add_argument("inputs", nargs="+", metavar="INPUT",
                        help="a .png or .dds file, or a folder searched recursively for both "
                             "(suffixes in any case); a local path or an fsspec URL")
    parser.add_argument("-o", "--out", required=True, metavar="DIR",
                        help="output folder; each input becomes DIR/<path in its folder>.png")
    parser.add_argument("-j", "--jobs", type=_positive, metavar="N",
                        help="files converted at a time, on threads (a few more read and "
                             "write files meanwhile), or worker processes with --scheduler "
                             f"local (default: the usable cores, {default_jobs()} here)")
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
    parser.add_argument("--max-pixels", type=_pixel_limit, default=DEFAULT_MAX_PIXELS,
                        metavar="N",
                        help="refuse inputs whose header states more than N pixels, before "
                             "decoding them (default: %(default)s, 16384 x 16384, the largest "
                             "DDS texture; 0 for no limit)")
    parser.add_argument("--no-sync", dest="sync", action="store_false",
                        help="do not wait for each output to reach the disk before renaming "
                             "it into place (faster for many small files; after a power loss "
                             "an output may be empty or missing)")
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


def _described(error: Exception) -> str:
    """A batch error's message for the terminal; a collision list keeps its lines."""
    if isinstance(error, CollisionError):
        lines = [f"{_shown(output)} <- {', '.join(map(_shown, sources))}"
                 for output, sources in error.collisions.items()]
        if len(lines) > 10:
            lines[10:] = [f"... and {len(lines) - 10} more"]
        return (f"{len(error.collisions)} output(s) would be written by more than one "
                "input:\n  " + "\n  ".join(lines))
    return _shown(str(error))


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
            parser.error(f"--uv: {_shown(str(error))}")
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
        _usage_error(_described(error))
    report: IO[str] | None = None
    if args.report is not None:
        sources = {os.path.realpath(task.source) for task in tasks if not is_url(task.source)}
        if os.path.realpath(args.report) in sources:
            _usage_error(f"--report {_shown(str(args.report))} is an input")
        try:
            args.report.parent.mkdir(parents=True, exist_ok=True)
            report = args.report.open("w", encoding="utf-8")
        except OSError as error:
            _usage_error(f"--report: {_shown(str(error))}")

    tally = {"converted": 0, "skipped": 0, "failed": 0}
    megapixels = 0.0
    interrupted = False
    report_error: OSError | None = None
    with contextlib.ExitStack() as stack:
        progress = stack.enter_context(_progress(len(tasks), args.quiet))

        def on_progress(record: Record) -> None:
            nonlocal megapixels, report_error
            tally[record.status] += 1
            megapixels += record.megapixels
            if record.status == "failed":
                log.warning("%s: %s", _shown(record.input), _shown(record.message or ""))
            if report is not None and report_error is None:
                try:
                    report.write(json.dumps({name: getattr(record, name) for name in _FIELDS})
                                 + "\n")
                    report.flush()  # each line complete on disk as its file finishes
                except OSError as error:
                    report_error = error  # the batch goes on; said again after the summary
                    log.error("--report %s: %s; the batch goes on without it",
                              _shown(str(args.report)), error.strerror or error)
            progress.update(record)

        try:
            with _stop_on_ctrl_c() as stop:
                result = run_batch(tasks, uv, jobs=args.jobs, overwrite=args.overwrite,
                                   scheduler=args.scheduler, on_progress=on_progress, stop=stop,
                                   max_pixels=args.max_pixels, sync=args.sync)
            interrupted = result.interrupted
        except KeyboardInterrupt:  # the second Ctrl-C
            interrupted = True
    if report is not None:
        try:
            report.close()
        except OSError as error:
            report_error = report_error or error
    print(_summary(tally["converted"], tally["skipped"], tally["failed"], len(tasks),
                   time.perf_counter() - start, megapixels, interrupted), flush=True)
    if report_error is not None:
        print(f"{PROG}: error: --report {_shown(str(args.report))} could not be written "
              f"({report_error.strerror or report_error}): it lacks records; every output "
              "written is complete", file=sys.stderr)
    if interrupted:
        return EXIT_INTERRUPTED
    if report_error is not None:
        return EXIT_REPORT
    return EXIT_FAILED if tally["failed"] else EXIT_OK
