"""Runs kelvor-convert with a fault injected, for the interruption tests.

    python convert_hooked.py slow SECONDS ARGS...  every PNG encoding takes SECONDS longer, in
                                                    this process and in the workers of a
                                                    --scheduler local cluster
    python convert_hooked.py stall MARKER ARGS...   every PNG encoding creates MARKER and never
                                                    returns
    python convert_hooked.py hang N MARKER ARGS...  the Nth rename of a finished output into
                                                    place creates MARKER and never returns

Dask workers load this file as a preload script: there it only slows the encoding down.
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


def _main() -> None:
    from kelvor_convert.cli import main

    mode = sys.argv[1]
    if mode == "slow":
        _slow_down(float(sys.argv[2]))
        # Workers of a local cluster inherit the environment and load this file first.
        os.environ[_SLOW] = sys.argv[2]
        os.environ["DASK_DISTRIBUTED__WORKER__PRELOAD"] = json.dumps([os.path.abspath(__file__)])
        args = sys.argv[3:]
    elif mode == "stall":
        _stall(Path(sys.argv[2]))
        args = sys.argv[3:]
    elif mode == "hang":
        _hang(int(sys.argv[2]), Path(sys.argv[3]))
        args = sys.argv[4:]
    else:
        raise SystemExit(f"unknown mode {mode!r}")
    raise SystemExit(main(args))


if __name__ == "__main__":
    _main()
elif _SLOW in os.environ:  # a Dask worker's preload
    _slow_down(float(os.environ[_SLOW]))
