"""Convert PNG and DDS files to PNG with :mod:`kelvor_native`, one file or many, on threads
or on a Dask cluster.

>>> from kelvor_convert import convert_file, convert_many, lens_map
>>> convert_file("wall.dds", "wall.png")                                # doctest: +SKIP
>>> result = convert_many(["textures"], "out", uv=lens_map(1024, 0.3))  # doctest: +SKIP
>>> result.converted, result.skipped, result.failed                     # doctest: +SKIP

The command line, ``kelvor-convert``, is built on the same functions.
"""

from ._batch import BatchResult, convert_many, default_jobs, run_batch
from ._convert import Record, Status, Timings, convert_file, decode, prepare
from ._plan import CollisionError, InputError, PlanError, Task, plan_batch
from ._storage import MissingDependency
from .maps import UVMap, check_map, identity_map, lens_map, load_map

__all__ = [
    "BatchResult",
    "CollisionError",
    "InputError",
    "MissingDependency",
    "PlanError",
    "Record",
    "Status",
    "Task",
    "Timings",
    "UVMap",
    "check_map",
    "convert_file",
    "convert_many",
    "decode",
    "default_jobs",
    "identity_map",
    "lens_map",
    "load_map",
    "plan_batch",
    "prepare",
    "run_batch",
]
