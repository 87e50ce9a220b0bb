"""Loaded first by each worker process of a ``--scheduler local`` cluster (a Dask preload).

A Ctrl-C at the terminal reaches the whole process group, the workers included: they ignore
it, so that the batch, not the signal, decides when they stop, and no file is cut off in
the middle.
"""

import signal
import threading

if threading.current_thread() is threading.main_thread():
    signal.signal(signal.SIGINT, signal.SIG_IGN)
