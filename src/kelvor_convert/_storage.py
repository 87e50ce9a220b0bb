"""Where files are read and written: local paths through :mod:`pathlib` and :mod:`os`,
URLs (``s3://``, ``gcs://``, ``memory://``, ...) through fsspec, an optional dependency.

Every output is written under a temporary name in its target folder and renamed into
place, so no reader ever sees a partial file under the final name.
"""

from __future__ import annotations

import contextlib
import errno
import functools
import importlib
import io
import os
import re
import secrets
import stat
import sys
import time
from collections.abc import Callable, Iterable, Iterator, Sequence
from contextlib import AbstractContextManager, nullcontext
from pathlib import Path, PurePosixPath
from typing import Any, Protocol, cast

__all__ = ["MissingDependency", "PendingWrite", "Store", "finish_together", "is_url", "join",
           "store_for", "syncs_together", "temporary_name"]

_URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")

TEMPORARY_SUFFIX = ".kelvor-tmp"
"""Suffix of the temporary files outputs are written to before they are renamed."""


NOT_INHERITED: int = getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NOINHERIT", 0)
"""Flags for :func:`os.open` whose descriptor no child process inherits: ``O_CLOEXEC``, on
Windows ``O_NOINHERIT`` (the os module has each only where the platform has it)."""

# Not inherited, and on Windows O_BINARY: the bytes as they are, with no newline translation.
_PRIVATE_BINARY: int = NOT_INHERITED | getattr(os, "O_BINARY", 0)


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


class PendingWrite(Protocol):
    """An output written under its temporary name and not yet renamed into place."""

    def finish(self, *, sync: bool = True,
               commit: AbstractContextManager[object] = nullcontext()) -> None:
        """Renames the output into place, holding ``commit`` around the rename (entering it
        may raise to call the rename off; the temporary file is then removed). With
        ``sync``, the data reach the disk before the rename and the rename after it, where
        the store can say so."""
        ...


class Store(Protocol):
    """The file operations a batch needs, on one kind of location."""

    def read(self, location: str) -> bytes: ...

    def exists(self, location: str) -> bool: ...

    def is_dir(self, location: str) -> bool: ...

    def is_file(self, location: str) -> bool: ...

    def files(self, root: str) -> Iterator[tuple[str, PurePosixPath]]:
        """Every regular file under the folder ``root``, recursively: its location and its
        path relative to ``root``. Symbolic links to folders are not followed."""
        ...

    def begin_write(self, location: str, data: bytes) -> PendingWrite:
        """Writes ``data`` under a temporary name beside ``location``; the rename is left to
        the result's ``finish`` (which another thread may call)."""
        ...

    def write_atomic(self, location: str, data: bytes, *, sync: bool = True,
                     commit: AbstractContextManager[object] = nullcontext()) -> None:
        """``begin_write`` and ``finish`` at once."""
        ...

    def absolute(self, location: str) -> str:
        """The location in a form that does not depend on the current folder."""
        ...


class LocalStore:
    """Files on this machine (or on a filesystem every worker mounts at the same path)."""

    def read(self, location: str) -> bytes:
        # O_NONBLOCK: opening a FIFO (or a device) that no one writes to would wait forever;
        # anything but a regular file is refused before a byte is read.
        fd = os.open(location, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | _PRIVATE_BINARY)
        with io.FileIO(fd, "r", closefd=True) as file:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise OSError(errno.EINVAL, NOT_REGULAR, location)
            return file.readall()

    def exists(self, location: str) -> bool:
        return os.path.exists(location)  # a link to nothing is no output

    def is_dir(self, location: str) -> bool:
        return os.path.isdir(location)

    def is_file(self, location: str) -> bool:
        return os.path.isfile(location)

    def files(self, root: str) -> Iterator[tuple[str, PurePosixPath]]:
        yield from self._files(root, PurePosixPath())

    def _files(self, folder: str, relative: PurePosixPath
               ) -> Iterator[tuple[str, PurePosixPath]]:
        with os.scandir(folder) as scan:
            entries = sorted(scan, key=lambda entry: entry.name)
        for entry in entries:
            if entry.is_dir(follow_symlinks=False):
                yield from self._files(entry.path, relative / entry.name)
            elif entry.is_file():  # a regular file, or a link to one
                yield entry.path, relative / entry.name

    def begin_write(self, location: str, data: bytes) -> _LocalPending:
        folder, name = os.path.split(location)
        temporary = os.path.join(folder, temporary_name(name))
        # O_EXCL: never reuse or follow anything already there; 0o666 lets the umask decide
        # the final file's mode, as for any file the user creates.
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | _PRIVATE_BINARY
        try:
            fd = os.open(temporary, flags, 0o666)
        except FileNotFoundError:  # the folder is made once, by its first output
            os.makedirs(folder or ".", exist_ok=True)
            fd = os.open(temporary, flags, 0o666)
        opened = time.monotonic_ns()  # after the open and before any write: see _finish_group
        try:
            with open(fd, "wb", closefd=False) as file:  # the descriptor stays for finish
                file.write(data)
        except BaseException:
            os.close(fd)
            with contextlib.suppress(OSError):
                os.unlink(temporary)
            raise
        return _LocalPending(fd, temporary, location, folder or ".", opened)

    def write_atomic(self, location: str, data: bytes, *, sync: bool = True,
                     commit: AbstractContextManager[object] = nullcontext()) -> None:
        self.begin_write(location, data).finish(sync=sync, commit=commit)

    def absolute(self, location: str) -> str:
        return os.path.abspath(location)


NOT_REGULAR = "not a regular file"


class _LocalPending:
    """A local output written under its temporary name, its descriptor still open."""

    __slots__ = ("_fd", "_folder", "_location", "_opened", "_temporary")

    def __init__(self, fd: int, temporary: str, location: str, folder: str,
                 opened: int) -> None:
        self._fd, self._temporary, self._location, self._folder = fd, temporary, location, folder
        self._opened = opened  # time.monotonic_ns() between the open and the first write

    def finish(self, *, sync: bool = True,
               commit: AbstractContextManager[object] = nullcontext()) -> None:
        if sync:
            self._sync_data()
        self._rename(commit)
        if sync:
            _sync_folder(self._folder)

    def _sync_data(self) -> None:
        """The data before the name: never an empty final file. Discards the output where
        that fails."""
        try:
            os.fsync(self._fd)
        except BaseException:
            self._discard()
            raise

    def _rename(self, commit: AbstractContextManager[object]) -> None:
        """Closes the descriptor and renames the file into place under ``commit``."""
        try:
            os.close(self._fd)
            with commit:
                os.replace(self._temporary, self._location)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(self._temporary)
            raise

    def _discard(self) -> None:
        os.close(self._fd)
        with contextlib.suppress(OSError):
            os.unlink(self._temporary)


# Syncing many outputs together (Linux). A sync of each output and of its folder costs two
# waits for the disk, each a sleep and a wake-up of the thread that waits: with many small
# files that work competed with the conversion for the processors. One sync of the whole file
# system writes every output waiting in it at once, then one more makes all their renames
# durable. Only where it is known to mean what fsync means: file systems that write their own
# data to a local disk (on FUSE, say, a sync of the file system may reach no server), and
# kernels from 5.8 on, whose syncfs reports errors in writing the data back.
_SYNCED_TOGETHER = frozenset({"btrfs", "ext2", "ext3", "ext4", "f2fs", "tmpfs", "xfs"})
_SYNCFS_REPORTS_ERRORS = (5, 8)


@functools.cache
def _libc_syncfs() -> Callable[[int], int] | None:
    if sys.platform != "linux":
        return None
    release = re.match(r"(\d+)\.(\d+)", os.uname().release)
    if release is None or (int(release[1]), int(release[2])) < _SYNCFS_REPORTS_ERRORS:
        return None
    try:
        import ctypes

        function = ctypes.CDLL(None, use_errno=True).syncfs
    except (ImportError, OSError, AttributeError):  # no ctypes, or a libc without syncfs
        return None
    function.argtypes = [ctypes.c_int]
    function.restype = ctypes.c_int
    return cast("Callable[[int], int]", function)


def _syncfs(fd: int) -> None:
    """Writes everything of the file system that holds ``fd`` to the disk; like
    :func:`os.fsync`, raises :class:`OSError` for an error in writing back any of it since
    ``fd`` was opened."""
    import ctypes

    function = _libc_syncfs()
    assert function is not None
    if function(fd) != 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code))


def _mounted_types() -> dict[int, str]:
    """The type of each mounted file system, by device number."""
    types: dict[int, str] = {}
    if sys.platform == "win32":
        return types
    with contextlib.suppress(OSError), open("/proc/self/mountinfo", encoding="utf-8",
                                            errors="replace") as mounts:
        for line in mounts:
            fields, _, rest = line.partition(" - ")
            device, kind = fields.split()[2:3], rest.split()[:1]
            if device and kind and re.fullmatch(r"\d+:\d+", device[0]):
                major, minor = map(int, device[0].split(":"))
                types.setdefault(os.makedev(major, minor), kind[0])
    return types


def syncs_together(locations: Iterable[str]) -> bool:
    """Whether local outputs at ``locations`` can be synced together (``finish_together``):
    on Linux 5.8 or later, when every one of them is on a file system that writes its own
    data to a local disk. Folders not made yet count as the nearest existing one."""
    if _libc_syncfs() is None:
        return False
    types = _mounted_types()
    seen: set[str] = set()
    for location in locations:
        folder = os.path.dirname(location)
        if folder in seen:
            continue
        seen.add(folder)
        folder = os.path.abspath(folder)
        while True:
            try:
                device = os.stat(folder).st_dev
                break
            except FileNotFoundError:
                parent = os.path.dirname(folder)
                if parent == folder:
                    return False
                folder = parent
            except OSError:
                return False
        if types.get(device) not in _SYNCED_TOGETHER:
            return False
    return True


def finish_together(outputs: Sequence[tuple[PendingWrite, AbstractContextManager[object]]]
                    ) -> list[BaseException | None]:
    """``finish(sync=True, commit=...)`` for each of ``outputs``, each output's error in its
    place (None where it went into place): local outputs are synced together, with one sync of
    each file system before their renames and one after (see ``syncs_together``). Where such a
    sync reports an error, which may be any file's, each output or folder of that group is
    synced on its own instead, so that the error reaches the outputs it belongs to."""
    errors: list[BaseException | None] = [None] * len(outputs)
    groups: dict[int, list[tuple[int, _LocalPending, AbstractContextManager[object]]]] = {}
    alone: list[tuple[int, PendingWrite, AbstractContextManager[object]]] = []
    for k, (pending, commit) in enumerate(outputs):
        if isinstance(pending, _LocalPending) and _libc_syncfs() is not None:
            with contextlib.suppress(OSError):
                groups.setdefault(os.fstat(pending._fd).st_dev, []).append((k, pending, commit))
                continue
        alone.append((k, pending, commit))
    _finish_each(alone, errors)
    for group in groups.values():
        _finish_group(group, errors)
    return errors


def _finish_each(outputs: Iterable[tuple[int, PendingWrite, AbstractContextManager[object]]],
                 errors: list[BaseException | None]) -> None:
    for k, pending, commit in outputs:
        try:
            pending.finish(sync=True, commit=commit)
        except BaseException as error:
            errors[k] = error


def _finish_group(group: list[tuple[int, _LocalPending, AbstractContextManager[object]]],
                  errors: list[BaseException | None]) -> None:
    # A syncfs reports the errors since its descriptor's file was opened: the output opened
    # first was opened before any output of the group was written, so its descriptor covers
    # them all (a duplicate keeps it past the renames). An error it reports may also be
    # another file's: the group then takes the slow way, which attributes errors exactly.
    first = min(group, key=lambda member: member[1]._opened)[1]
    try:
        witness = os.dup(first._fd)
    except OSError:  # out of descriptors, say
        _finish_each(group, errors)
        return
    try:
        try:
            _syncfs(witness)
            together = True
        except OSError:
            together = False  # each output's own fsync finds its own error
        renamed: list[tuple[int, _LocalPending]] = []
        for k, pending, commit in group:
            try:
                if not together:
                    pending._sync_data()
                pending._rename(commit)
                renamed.append((k, pending))
            except BaseException as error:
                errors[k] = error
        if together:
            with contextlib.suppress(OSError):
                _syncfs(witness)
                return
        # Each folder once: a write-back error is reported to the first sync that sees it,
        # and every output renamed into that folder shares it.
        folders: dict[str, BaseException | None] = {}
        for k, pending in renamed:
            if pending._folder not in folders:
                try:
                    _sync_folder(pending._folder)
                    folders[pending._folder] = None
                except BaseException as error:
                    folders[pending._folder] = error
            errors[k] = folders[pending._folder]
    finally:
        os.close(witness)


def _sync_folder(folder: str) -> None:
    """Makes a rename in ``folder`` durable, where the platform syncs folders."""
    if not hasattr(os, "O_DIRECTORY"):  # Windows opens no folder as a file
        return
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | NOT_INHERITED)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError as error:
        if error.errno not in (errno.EINVAL, errno.ENOTSUP, errno.EBADF):
            raise
    finally:
        os.close(fd)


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

    def begin_write(self, location: str, data: bytes) -> _FsspecPending:
        # The upload waits for the network: it is left to finish, with the rename.
        return _FsspecPending(self.fs, self._path(location), data)

    def write_atomic(self, location: str, data: bytes, *, sync: bool = True,
                     commit: AbstractContextManager[object] = nullcontext()) -> None:
        self.begin_write(location, data).finish(sync=sync, commit=commit)

    def absolute(self, location: str) -> str:
        return location


class _FsspecPending:
    """An output for an fsspec URL, to be uploaded under a temporary name and moved."""

    __slots__ = ("_data", "_fs", "_path")

    def __init__(self, fs: Any, path: str, data: bytes) -> None:
        self._fs, self._path, self._data = fs, path, data

    def finish(self, *, sync: bool = True,
               commit: AbstractContextManager[object] = nullcontext()) -> None:
        # fsspec has no sync: each filesystem makes a finished write durable as it does.
        parent, _, name = self._path.rpartition("/")
        temporary = f"{parent}/{temporary_name(name)}"
        self._fs.makedirs(parent, exist_ok=True)
        try:
            self._fs.pipe_file(temporary, self._data)
            with commit:
                self._fs.mv(temporary, self._path)
        except BaseException:
            with contextlib.suppress(Exception):
                self._fs.rm_file(temporary)
            raise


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
