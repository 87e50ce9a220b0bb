"""Runs kelvor-convert with a fault injected, for the interruption tests.

    python convert_hooked.py slow SECONDS ARGS...  every PNG encoding takes SECONDS longer
    python convert_hooked.py hang N MARKER ARGS...  the Nth rename of a finished output into
                                                    place creates MARKER and never returns
"""

import os
import sys
import threading
import time
from pathlib import Path
from typing import Any

import kelvor_native

from kelvor_convert.cli import main

if sys.argv[1] == "slow":
    delay = float(sys.argv[2])
    encode = kelvor_native.write_png

    def slow_write_png(image: Any) -> bytes:
        time.sleep(delay)
        return encode(image)

    setattr(kelvor_native, "write_png", slow_write_png)
    args = sys.argv[3:]
elif sys.argv[1] == "hang":
    nth, marker = int(sys.argv[2]), Path(sys.argv[3])
    rename = os.replace
    lock = threading.Lock()
    calls = 0

    def hanging_replace(src: Any, dst: Any) -> None:
        global calls
        with lock:
            calls += 1
            hang = calls == nth
        if hang:
            marker.touch()
            time.sleep(3600)
        rename(src, dst)

    setattr(os, "replace", hanging_replace)
    args = sys.argv[4:]
else:
    raise SystemExit(f"unknown mode {sys.argv[1]!r}")
raise SystemExit(main(args))
