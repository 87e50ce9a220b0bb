"""The converter's local writes: each output under an exclusive temporary name, renamed
over the final name in one step, on POSIX systems and on Windows alike."""

from __future__ import annotations

import contextlib
import sys
from collections.abc import Iterator
from contextlib import AbstractContextManager, nullcontext
from pathlib import Path

import pytest

_storage = pytest.importorskip("kelvor_convert._storage")

# Every byte value, and the sequences a text-mode write on Windows would change:
# line ends, and Ctrl+Z (end of file for the C runtime's text mode).
AWKWARD = bytes(range(256)) + b"\n\r\n\x1a\n\r" * 64


def leftovers(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir() if p.name.endswith(_storage.TEMPORARY_SUFFIX))


@pytest.mark.parametrize("before", [None, b"an older output, longer than the new one" * 100])
def test_write_replaces_the_target_with_exactly_the_bytes(tmp_path: Path, before: bytes | None
                                                          ) -> None:
    target = tmp_path / "deeper" / "out.png"
    if before is not None:
        target.parent.mkdir()
        target.write_bytes(before)
    _storage.LocalStore().write_atomic(str(target), AWKWARD)
    assert target.read_bytes() == AWKWARD
    assert leftovers(target.parent) == []


@pytest.mark.parametrize("kind", ["file", "folder"])
def test_a_temporary_name_already_taken_is_never_reused(
        tmp_path: Path, monkeypatch: pytest.MonkeyPatch, kind: str) -> None:
    taken = f".out.png.0123456789ab{_storage.TEMPORARY_SUFFIX}"
    monkeypatch.setattr(_storage, "temporary_name", lambda name: taken)
    if kind == "file":
        (tmp_path / taken).write_bytes(b"someone else's")
    else:
        (tmp_path / taken).mkdir()
    target = tmp_path / "out.png"
    with pytest.raises(FileExistsError):
        _storage.LocalStore().write_atomic(str(target), AWKWARD)
    assert not target.exists()
    if kind == "file":
        assert (tmp_path / taken).read_bytes() == b"someone else's"
    else:
        assert (tmp_path / taken).is_dir()


def test_a_failed_write_leaves_the_old_output_and_no_temporary(
        tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    target = tmp_path / "out.png"
    target.write_bytes(b"old")

    def refuse(src: object, dst: object) -> None:
        raise OSError("no rename today")

    monkeypatch.setattr(_storage.os, "replace", refuse)
    with pytest.raises(OSError, match="no rename today"):
        _storage.LocalStore().write_atomic(str(target), AWKWARD)
    assert target.read_bytes() == b"old"
    assert leftovers(tmp_path) == []


class CalledOff(Exception):
    pass


@contextlib.contextmanager
def called_off() -> Iterator[None]:
    raise CalledOff
    yield


def test_outputs_finished_together(tmp_path: Path) -> None:
    # Synced together where the platform allows, each on its own elsewhere: the same outputs.
    targets = [tmp_path / "a" / f"{k}.png" for k in range(3)] + [tmp_path / "b" / "x.png"]
    store = _storage.LocalStore()
    pending = [store.begin_write(str(t), AWKWARD + bytes([k])) for k, t in enumerate(targets)]
    commits: list[AbstractContextManager[object]] = [nullcontext(), called_off(), nullcontext(),
                                                      nullcontext()]
    errors = _storage.finish_together(list(zip(pending, commits, strict=True)))
    assert [type(error) for error in errors] == [type(None), CalledOff, type(None), type(None)]
    for k, target in enumerate(targets):
        assert (target.read_bytes() == AWKWARD + bytes([k])) if k != 1 else not target.exists()
    assert leftovers(tmp_path / "a") == leftovers(tmp_path / "b") == []


@pytest.mark.skipif(sys.platform != "linux", reason="Linux's syncfs")
def test_which_outputs_are_synced_together(tmp_path: Path) -> None:
    here = _storage.syncs_together([str(tmp_path / "x.png")])
    if _storage._libc_syncfs() is None:
        assert not here
        return
    # A folder not made yet is on the file system of the nearest one that exists.
    assert _storage.syncs_together([str(tmp_path / "not" / "made" / "x.png")]) == here
    assert not _storage.syncs_together([str(tmp_path / "x.png"), "/proc/self/x.png"])
