"""Which inputs a batch converts and where each output goes, decided before any work."""

from __future__ import annotations

import logging
import os
from collections import defaultdict
from collections.abc import Iterable
from dataclasses import dataclass
from pathlib import Path, PurePosixPath

from ._storage import NOT_REGULAR, Store, is_url, join, store_for

__all__ = ["SUFFIXES", "CollisionError", "InputError", "PlanError", "Task", "plan_batch"]

log = logging.getLogger("kelvor_convert")

SUFFIXES = (".png", ".dds")
"""The suffixes a batch takes, in any case."""


class PlanError(ValueError):
    """A batch that cannot start: reported before any work."""


class InputError(PlanError):
    """An input that is not a folder or a PNG or DDS file, or that an output would replace."""


class CollisionError(PlanError):
    """Two or more inputs would be written to the same output."""

    def __init__(self, collisions: dict[str, list[str]]) -> None:
        self.collisions = collisions
        lines = [f"{output} <- {', '.join(sources)}" for output, sources in collisions.items()]
        if len(lines) > 10:
            lines[10:] = [f"... and {len(lines) - 10} more"]
        super().__init__(f"{len(collisions)} output(s) would be written by more than one "
                         "input:\n  " + "\n  ".join(lines))


@dataclass(frozen=True, slots=True)
class Task:
    """One input and the output it becomes.

    ``refused`` is set when the input's name cannot safely become an output name or the
    input is not a regular file; such a task fails without reading anything.
    """

    source: str
    output: str | None
    refused: str | None = None


def _has_suffix(name: str) -> bool:
    return len(name) > 4 and name.lower().endswith(SUFFIXES)


def _output_name(relative: PurePosixPath) -> PurePosixPath | None:
    """``relative`` with the suffix ``.png``, or None if it could leave the output folder."""
    parts = relative.parts
    if not parts or relative.is_absolute() or ".." in parts:
        return None
    return PurePosixPath(*parts[:-1], parts[-1][:-4] + ".png")


def _key(location: str) -> str:
    """A location spelled one way, for comparing outputs."""
    return location if is_url(location) else os.path.normpath(os.path.abspath(location))


def _inside(location: str, folder: str) -> bool:
    a, b = _key(location), _key(folder)
    sep = "/" if is_url(b) else os.sep  # local paths are spelled with "\\" on Windows
    return a == b or a.startswith(b.rstrip(sep) + sep)


def _walk(store: Store, root: str, out: str) -> Iterable[tuple[str, PurePosixPath]]:
    # An output folder inside an input folder: earlier outputs are not new inputs.
    skip_out = _inside(out, root) and _key(out) != _key(root)
    for location, relative in store.files(root):
        if _has_suffix(relative.name) and not (skip_out and _inside(location, out)):
            yield location, relative


def plan_batch(sources: Iterable[str | os.PathLike[str]], out: str | os.PathLike[str]
               ) -> list[Task]:
    """The tasks that convert ``sources`` into ``out``, sorted by output.

    Each source is a PNG or DDS file (any case of suffix) or a folder searched recursively
    for both (regular files only); local paths or fsspec URLs. A source named like a PNG or
    DDS file that is not a regular file (a FIFO, a device) becomes a task that fails. An input found in a folder goes to its path
    relative to that folder, a file given by itself to its name, with the suffix ``.png``.
    The same input given twice is converted once.

    An output folder inside an input folder is left out of the search, so earlier outputs
    never become inputs. Raises ``InputError`` for a source that does not exist or is not a
    PNG or DDS file and for an output that would replace an input, ``CollisionError`` when
    two inputs would go to the same output (both before any work), and
    ``MissingDependency`` for a URL without fsspec installed.
    """
    out_location = os.fspath(out)
    by_output: dict[str, Task] = {}
    refused: dict[str, Task] = {}
    collisions: defaultdict[str, list[str]] = defaultdict(list)
    for given in sources:
        source = os.fspath(given)
        store = store_for(source)
        if store.is_dir(source):
            found = _walk(store, source, out_location)
        elif store.exists(source):
            base = source.rstrip("/").rsplit("/", 1)[-1] if is_url(source) else Path(source).name
            if not _has_suffix(base):
                raise InputError(f"{source}: not a .png or .dds file")
            if not store.is_file(source):  # a FIFO or a device: that input's error
                refused[_key(source)] = Task(source, None, refused=NOT_REGULAR)
                continue
            found = [(source, PurePosixPath(base))]
        else:
            raise InputError(f"{source}: no such file or folder")
        for location, relative in found:
            output = _output_name(relative)
            if output is None:
                refused[_key(location)] = Task(
                    location, None, refused=f"refused: the name {relative.as_posix()!r} would "
                                            "lead outside the output folder")
                continue
            destination = join(out_location, output)
            task = Task(location, destination)
            key = _key(destination)
            earlier = by_output.get(key)
            if earlier is None:
                by_output[key] = task
            elif _key(earlier.source) != _key(task.source):
                clash = collisions[earlier.output or key]
                if not clash:
                    clash.append(earlier.source)
                clash.append(task.source)
    if collisions:
        raise CollisionError(dict(collisions))
    sources_found = {_key(task.source) for task in by_output.values()}
    for task in by_output.values():
        if task.output is not None and _key(task.output) in sources_found:
            raise InputError(f"{task.output} is an input and would be replaced by the output "
                             f"of {task.source}: choose an output folder outside the inputs")
    tasks = [*by_output.values(), *refused.values()]
    return sorted(tasks, key=lambda task: (task.output or "", task.source))
