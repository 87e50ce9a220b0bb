"""Runs kelvor-convert with a fault injected, for the interruption tests.

    python convert_hooked.py slow SECONDS ARGS...  every PNG encoding takes SECONDS longer, in
                                                    this process and in the workers of a
                                                    --scheduler local cluster
    python convert_hooked.py stall MARKER ARGS...   every PNG encoding creates MARKER and never
                                                    returns
    python convert_hooked.py hang N MARKER ARGS...  the Nth rename of a finished output into
                                                    place creates MARKER and never returns
    python convert_hooked.py lag SECONDS MARKER ARGS...
                                                    in the workers of a --scheduler local
                                                    cluster, every rename of a finished output
                                                    into place creates MARKER and waits SECONDS
    python convert_hooked.py die MARKER ARGS...     the first worker of a --scheduler local
                                                    cluster to start encoding its third PNG
                                                    creates MARKER, waits half a second and
                                                    dies

Dask workers load this file as a preload script: there it slows the encoding or the renames
down.
"""

import json
import os
import sys
import threading
import time
from pathlib import Path
from typing import Any

import kelvor_native

_SLOW = "CONVERT_HOOKED_SLOW"
_LAG = "CONVERT_HOOKED_LAG"
_DIE = "CONVERT_HOOKED_DIE"


def _slow_down(delay: float) -> None:
    encode = kelvor_native.write_png

    def slow_write_png(image: Any) -> bytes:
        time.sleep(delay)
        return encode(image)

    setattr(kelvor_native, "write_png", slow_write_png)


def _stall(marker: Path) -> None:
    def stalled_write_png(image: Any) -> bytes:
        marker.touch()
        time.sleep(3600)
        raise AssertionError("unreachable")

    setattr(kelvor_native, "write_png", stalled_write_png)


def _hang(nth: int, marker: Path) -> None:
    rename = os.replace
    lock = threading.Lock()
    calls = 0

    def hanging_replace(src: Any, dst: Any) -> None:
        nonlocal calls
        with lock:
            calls += 1
            hang = calls == nth
        if hang:
            marker.touch()
            time.sleep(3600)
        rename(src, dst)

    setattr(os, "replace", hanging_replace)


def _lag(delay: float, marker: Path) -> None:
    rename = os.replace

    def lagging_replace(src: Any, dst: Any) -> None:
        marker.touch()
        time.sleep(delay)
        rename(src, dst)

    setattr(os, "replace", lagging_replace)


def _die(marker: Path) -> None:
    encode = kelvor_native.write_png
    calls = 0

    def dying_write_png(image: Any) -> bytes:
        nonlocal calls
        calls += 1
        if calls == 3:
            try:
                marker.touch(exist_ok=False)  # one worker only, once
            except FileExistsError:
                pass
            else:
                time.sleep(0.5)  # the outputs before it are in place
                os._exit(1)
        return encode(image)

    setattr(kelvor_native, "write_png", dying_write_png)


def _preload_in_workers() -> None:
    """Workers of a local cluster inherit the environment and load this file first."""
    os.environ["DASK_DISTRIBUTED__WORKER__PRELOAD"] = json.dumps([os.path.abspath(__file__)])


def _main() -> None:
    from kelvor_convert.cli import main

    mode = sys.argv[1]
    if mode == "slow":
        _slow_down(float(sys.argv[2]))
        os.environ[_SLOW] = sys.argv[2]
        _preload_in_workers()
        args = sys.argv[3:]
    elif mode == "stall":
        _stall(Path(sys.argv[2]))
        args = sys.argv[3:]
    elif mode == "hang":
        _hang(int(sys.argv[2]), Path(sys.argv[3]))
        args = sys.argv[4:]
    elif mode == "die":
        os.environ[_DIE] = sys.argv[2]
        _preload_in_workers()
        args = sys.argv[3:]
    elif mode == "lag":
        os.environ[_LAG] = json.dumps(sys.argv[2:4])
        _preload_in_workers()
        args = sys.argv[4:]
    else:
        raise SystemExit(f"unknown mode {mode!r}")
    raise SystemExit(main(args))


if __name__ == "__main__":
    _main()
else:  # a Dask worker's preload
    if _SLOW in os.environ:
        _slow_down(float(os.environ[_SLOW]))
    if _LAG in os.environ:
        seconds, path = json.loads(os.environ[_LAG])
        _lag(float(seconds), Path(path))
    if _DIE in os.environ:
        _die(Path(os.environ[_DIE]))
