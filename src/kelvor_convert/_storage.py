"""Where files are read and written: local paths through :mod:`pathlib` and :mod:`os`,
URLs (``s3://``, ``gcs://``, ``memory://``, ...) through fsspec, an optional dependency.

Every output is written under a temporary name in its target folder and renamed into
place, so no reader ever sees a partial file under the final name.
"""

from __future__ import annotations

import contextlib
import importlib
import os
import re
import secrets
from collections.abc import Iterator
from pathlib import Path, PurePosixPath
from typing import Any, Protocol

__all__ = ["MissingDependency", "Store", "is_url", "join", "store_for", "temporary_name"]

_URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")

TEMPORARY_SUFFIX = ".kelvor-tmp"
"""Suffix of the temporary files outputs are written to before they are renamed."""


# Not inherited by child processes (O_CLOEXEC; Windows: O_NOINHERIT), and on Windows
# O_BINARY: the bytes as they are, with no newline translation.
_PRIVATE_BINARY: int = (getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NOINHERIT", 0)
                        | getattr(os, "O_BINARY", 0))


class MissingDependency(RuntimeError):
    """An optional dependency is not installed; the message names the extra that brings it."""


def is_url(location: str) -> bool:
    return _URL.match(location) is not None


def join(base: str, relative: PurePosixPath) -> str:
    """``base`` (a local path or URL) with a relative POSIX path appended."""
    if is_url(base):
        return base.rstrip("/") + "/" + relative.as_posix()
    return os.fspath(Path(base, *relative.parts))


def temporary_name(name: str) -> str:
    """A hidden, unpredictable sibling name for writing ``name``."""
    return f".{name}.{secrets.token_hex(6)}{TEMPORARY_SUFFIX}"


class Store(Protocol):
    """The file operations a batch needs, on one kind of location."""

    def read(self, location: str) -> bytes: ...

    def exists(self, location: str) -> bool: ...

    def is_dir(self, location: str) -> bool: ...

    def is_file(self, location: str) -> bool: ...

    def files(self, root: str) -> Iterator[tuple[str, PurePosixPath]]:
        """Every file under the folder ``root``, recursively: its location and its path
        relative to ``root``. Symbolic links to folders are not followed."""
        ...

    def write_atomic(self, location: str, data: bytes) -> None: ...

    def absolute(self, location: str) -> str:
        """The location in a form that does not depend on the current folder."""
        ...


class LocalStore:
    """Files on this machine (or on a filesystem every worker mounts at the same path)."""

    def read(self, location: str) -> bytes:
        return Path(location).read_bytes()

    def exists(self, location: str) -> bool:
        return os.path.lexists(location)

    def is_dir(self, location: str) -> bool:
        return Path(location).is_dir()

    def is_file(self, location: str) -> bool:
        return Path(location).is_file()

    def files(self, root: str) -> Iterator[tuple[str, PurePosixPath]]:
        base = Path(root)
        for folder, dirs, names in os.walk(base):
            dirs.sort()
            here = Path(folder)
            relative = PurePosixPath(*here.relative_to(base).parts)
            for name in sorted(names):
                yield os.fspath(here / name), relative / name

    def write_atomic(self, location: str, data: bytes) -> None:
        target = Path(location)
        target.parent.mkdir(parents=True, exist_ok=True)
        temporary = target.with_name(temporary_name(target.name))
        # O_EXCL: never reuse or follow anything already there; 0o666 lets the umask decide
        # the final file's mode, as for any file the user creates.
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _PRIVATE_BINARY, 0o666)
        try:
            with open(fd, "wb", closefd=True) as file:
                file.write(data)
            os.replace(temporary, target)
        except BaseException:
            with contextlib.suppress(OSError):
                temporary.unlink()
            raise

    def absolute(self, location: str) -> str:
        return os.path.abspath(location)


class FsspecStore:
    """Files behind an fsspec URL."""

    def __init__(self, fs: Any) -> None:  # an fsspec AbstractFileSystem (fsspec has no types)
        self.fs = fs

    def _path(self, location: str) -> str:
        return str(self.fs._strip_protocol(location))

    def read(self, location: str) -> bytes:
        data: bytes = self.fs.cat_file(self._path(location))
        return data

    def exists(self, location: str) -> bool:
        return bool(self.fs.exists(self._path(location)))

    def is_dir(self, location: str) -> bool:
        return bool(self.fs.isdir(self._path(location)))

    def is_file(self, location: str) -> bool:
        return bool(self.fs.isfile(self._path(location)))

    def files(self, root: str) -> Iterator[tuple[str, PurePosixPath]]:
        base = self._path(root).rstrip("/")
        found: list[str] = sorted(self.fs.find(base))
        for path in found:
            if not path.startswith(base + "/"):
                continue
            # Object stores allow any key: a key such as "a/../../b" keeps its parts here and
            # is refused when the output path is made.
            relative = path[len(base) + 1:]
            yield root.rstrip("/") + "/" + relative, PurePosixPath(relative)

    def write_atomic(self, location: str, data: bytes) -> None:
        path = self._path(location)
        parent, _, name = path.rpartition("/")
        temporary = f"{parent}/{temporary_name(name)}"
        self.fs.makedirs(parent, exist_ok=True)
        try:
            self.fs.pipe_file(temporary, data)
            self.fs.mv(temporary, path)
        except BaseException:
            with contextlib.suppress(Exception):
                self.fs.rm_file(temporary)
            raise

    def absolute(self, location: str) -> str:
        return location


_LOCAL = LocalStore()


def _fsspec() -> Any:
    try:
        fsspec = importlib.import_module("fsspec")
    except ImportError:
        raise MissingDependency(
            "URLs need fsspec: pip install 'kelvor_native[remote]'") from None
    return fsspec


def store_for(location: str) -> Store:
    """The store that reads and writes ``location``."""
    if not is_url(location):
        return _LOCAL
    fs, _ = _fsspec().core.url_to_fs(location)
    return FsspecStore(fs)
