"""The converter's local writes: each output under an exclusive temporary name, renamed
over the final name in one step, on POSIX systems and on Windows alike."""

from __future__ import annotations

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
