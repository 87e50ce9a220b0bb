"""kelvor-convert end to end: the console script on folders made here, checked with Pillow
decoding the outputs against pixels known from how each input was built."""

from __future__ import annotations

import contextlib
import errno
import io
import json
import os
import re
import signal
import struct
import subprocess
import sys
import threading
import time
import uuid
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import kelvor_native as kn
import numpy as np
import pytest

from convert_samples import Sample, all_samples, output_name, png, write
from warp_reference import warp_reference

Image = pytest.importorskip("PIL.Image")
kc = pytest.importorskip("kelvor_convert")
from kelvor_convert import cli  # noqa: E402
from kelvor_convert._storage import TEMPORARY_SUFFIX  # noqa: E402

HERE = Path(__file__).resolve().parent
TOOL = Path(sys.executable).with_name("kelvor-convert.exe" if os.name == "nt" else "kelvor-convert")
# Under emulation (./run arm64 --suite sets 10) a local Dask cluster takes minutes to start.
TIME_SCALE = float(os.environ.get("KELVOR_TEST_TIME_SCALE", "1"))


def seconds(limit: float) -> float:
    """A time limit of the tests on this machine."""
    return limit * TIME_SCALE
if not TOOL.exists():
    pytest.skip("the kelvor-convert script is not installed beside this Python (pip install .)",
                allow_module_level=True)

SAMPLES = all_samples()
GOOD = [s for s in SAMPLES if s.expected is not None]
BROKEN = [s for s in SAMPLES if s.expected is None]
# Names a folder search must also find: other cases of the suffixes, deeper folders.
EXTRA = [Sample("nested/deeper/UPPER.PNG", GOOD[0].data, GOOD[0].expected),
         Sample("nested/Mixed.Dds", next(s for s in GOOD if s.name.endswith(".dds")).data,
                next(s for s in GOOD if s.name.endswith(".dds")).expected)]


def run(*args: object, tool: list[str] | None = None, **kwargs: Any
        ) -> subprocess.CompletedProcess[str]:
    command = (tool or [str(TOOL)]) + [str(a) for a in args]
    kwargs.setdefault("timeout", seconds(120))
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


def pixels(data: bytes | Path) -> np.ndarray:
    """An output's pixels as Pillow decodes them."""
    with Image.open(io.BytesIO(data) if isinstance(data, bytes) else data) as image:
        assert image.format == "PNG" and image.mode in ("RGB", "RGBA")
        return np.asarray(image)


def assert_pixels(actual: np.ndarray, expected: np.ndarray, tolerance: int = 0) -> None:
    assert actual.shape == expected.shape
    assert np.abs(actual.astype(int) - expected.astype(int)).max(initial=0) <= tolerance


def records(report: Path) -> dict[str, dict[str, Any]]:
    lines = report.read_text().splitlines()
    by_input = {(r := json.loads(line))["input"]: r for line in lines}
    assert len(by_input) == len(lines), "one record per input"
    return by_input


def temporaries(folder: Path) -> list[Path]:
    return [p for p in folder.rglob("*") if p.name.endswith(TEMPORARY_SUFFIX)]


def module_message(sample: Sample) -> str:
    """What the module itself says about a file it refuses."""
    reader = kn.read_dds if sample.name.endswith(".dds") else kn.read_png
    with pytest.raises(ValueError) as error:
        reader(sample.data)
    return str(error.value)


@pytest.fixture(scope="module")
def batch(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Any]:
    """Every sample (good, broken, nested, odd suffixes, a text file) in one folder,
    converted once with a report."""
    root = tmp_path_factory.mktemp("batch")
    write(root / "in", SAMPLES + EXTRA)
    (root / "in" / "notes.txt").write_text("not an input")
    result = run(root / "in", "--out", root / "out", "--report", root / "report.jsonl")
    return {"root": root, "result": result, "records": records(root / "report.jsonl")}


@pytest.mark.parametrize("sample", GOOD + EXTRA, ids=lambda s: s.name)
def test_every_colour_type_and_format_converts(batch: dict[str, Any], sample: Sample) -> None:
    out = batch["root"] / "out" / output_name(sample.name)
    assert sample.expected is not None
    assert_pixels(pixels(out), sample.expected, sample.tolerance)


@pytest.mark.parametrize("sample", BROKEN, ids=lambda s: s.name)
def test_refused_files_fail_alone_with_the_modules_message(batch: dict[str, Any],
                                                           sample: Sample) -> None:
    source = str(batch["root"] / "in" / sample.name)
    record = batch["records"][source]
    assert (record["status"], record["message"]) == ("failed", module_message(sample))
    assert f"{source}: {record['message']}\n" in batch["result"].stderr
    assert not (batch["root"] / "out" / output_name(sample.name)).exists()


def test_report_summary_and_exit_status(batch: dict[str, Any]) -> None:
    root, result, by_input = batch["root"], batch["result"], batch["records"]
    assert result.returncode == 1  # some files failed
    inputs = {str(root / "in" / s.name) for s in SAMPLES + EXTRA}
    assert set(by_input) == inputs  # notes.txt is no input
    converted = [r for r in by_input.values() if r["status"] == "converted"]
    assert len(converted) == len(GOOD + EXTRA)
    for r in converted:
        assert r["message"] is None and r["warp_ms"] is None
        assert r["bytes_in"] == Path(r["input"]).stat().st_size
        assert r["bytes_out"] == Path(r["output"]).stat().st_size
        assert min(r["read_ms"], r["write_ms"], r["io_ms"]) >= 0
        assert pixels(Path(r["output"])).shape[:2] == (r["height"], r["width"])
    for r in by_input.values():
        if r["status"] == "failed":  # read and tried: those steps' fields, none after them
            assert r["bytes_in"] == Path(r["input"]).stat().st_size
            assert min(r["read_ms"], r["io_ms"]) >= 0
            assert r["bytes_out"] is None and r["write_ms"] is None and r["width"] is None
    total = len(SAMPLES + EXTRA)
    assert result.stdout.startswith(
        f"{len(converted)} converted, 0 skipped, {len(BROKEN)} failed of {total} files in ")
    assert result.stdout.count("\n") == 1
    # Not a terminal: a plain progress line at every tenth.
    tenths = re.findall(r"^kelvor-convert: (\d+)/(\d+) files \((\d+)%\)", result.stderr, re.M)
    assert [int(percent) // 10 for _, _, percent in tenths] == list(range(1, 11))
    assert tenths[-1][:2] == (str(total), str(total))
    assert not temporaries(root / "out")


@pytest.fixture
def good_folder(tmp_path: Path) -> Path:
    write(tmp_path / "in", GOOD)
    return tmp_path


def test_rerun_skips_and_overwrite_replaces(good_folder: Path) -> None:
    src, out = good_folder / "in", good_folder / "out"
    assert run(src, "--out", out).returncode == 0
    stale = out / output_name(GOOD[0].name)
    stale.write_bytes(b"an old output")
    dangling = out / output_name(GOOD[1].name)  # a link to nothing is no output
    dangling.unlink()
    dangling.symlink_to(good_folder / "nowhere.png")

    again = run(src, "--out", out, "--report", good_folder / "r.jsonl")
    assert again.returncode == 0
    assert again.stdout.startswith(f"1 converted, {len(GOOD) - 1} skipped, 0 failed")
    statuses = {Path(i).name: r["status"] for i, r in records(good_folder / "r.jsonl").items()}
    assert statuses == {Path(s.name).name: "converted" if s is GOOD[1] else "skipped"
                        for s in GOOD}
    assert stale.read_bytes() == b"an old output"
    assert not dangling.is_symlink() and not (good_folder / "nowhere.png").exists()
    assert GOOD[1].expected is not None
    assert_pixels(pixels(dangling), GOOD[1].expected)

    forced = run(src, "--out", out, "--overwrite", "--quiet")
    assert (forced.returncode, forced.stderr) == (0, "")
    assert forced.stdout.startswith(f"{len(GOOD)} converted, 0 skipped, 0 failed")
    assert GOOD[0].expected is not None
    assert_pixels(pixels(stale), GOOD[0].expected)


def test_output_paths(tmp_path: Path) -> None:
    """Paths relative to each folder given, a file given alone by its name, and an output
    folder inside an input folder left out of the search (a rerun finds no new inputs)."""
    write(tmp_path / "textures", [Sample("wall/brick.DDS", GOOD[-1].data, None)])
    write(tmp_path / "loose", [Sample("one.png", GOOD[0].data, None)])
    out = tmp_path / "textures" / "converted"
    for _ in range(2):
        result = run(tmp_path / "textures", tmp_path / "loose" / "one.png", "--out", out, "-q")
        assert result.returncode == 0, result.stderr
    found = sorted(p.relative_to(out).as_posix() for p in out.rglob("*") if p.is_file())
    assert found == ["one.png", "wall/brick.png"]
    assert result.stdout.startswith("0 converted, 2 skipped")


def test_links_to_folders_are_not_followed(tmp_path: Path) -> None:
    write(tmp_path / "in", [Sample("a.png", GOOD[0].data, None)])
    (tmp_path / "in" / "loop").symlink_to(tmp_path / "in", target_is_directory=True)
    result = run(tmp_path / "in", "--out", tmp_path / "out", "-q")
    assert result.returncode == 0 and result.stdout.startswith("1 converted")


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs on this system")
@pytest.mark.parametrize("given", ["in a folder", "by name"])
def test_only_regular_files_are_read(tmp_path: Path, given: str) -> None:
    """A FIFO named like an image (no one writes to it: reading it would wait forever) is
    left out of a folder search, and fails alone when named."""
    write(tmp_path / "in", [Sample("a.png", GOOD[0].data, None)])
    os.mkfifo(tmp_path / "in" / "x.png")
    inputs = [tmp_path / "in"] if given == "in a folder" else [tmp_path / "in" / "a.png",
                                                                tmp_path / "in" / "x.png"]
    result = run(*inputs, "--out", tmp_path / "out", "--report", tmp_path / "r.jsonl",
                 timeout=seconds(30))
    by_input = records(tmp_path / "r.jsonl")
    assert by_input[str(tmp_path / "in" / "a.png")]["status"] == "converted"
    if given == "in a folder":
        assert result.returncode == 0 and len(by_input) == 1
    else:
        assert result.returncode == 1
        assert by_input[str(tmp_path / "in" / "x.png")]["message"] == "not a regular file"
        assert f"{tmp_path / 'in' / 'x.png'}: not a regular file\n" in result.stderr
    assert not (tmp_path / "out" / "x.png").exists()


USAGE_ERRORS = {
    "missing input": (["{t}/missing", "--out", "{t}/out"], "no such file or folder"),
    "not an image": (["{t}/notes.txt", "--out", "{t}/out"], "not a .png or .dds file"),
    "same stem": (["{t}/twins", "--out", "{t}/out"], "a.png <- "),
    "same name": (["{t}/x/same.png", "{t}/y/same.png", "--out", "{t}/out"], "same.png <- "),
    "out is in": (["{t}/x", "--out", "{t}/x"], "is an input"),
    "report is in": (["{t}/x", "--out", "{t}/out", "--report", "{t}/x/same.png"], "is an input"),
    "lens alone": (["{t}/x", "--out", "{t}/out", "--lens", "0.2"], "--lens needs --size"),
    "size alone": (["{t}/x", "--out", "{t}/out", "--size", "8"], "--size goes with --lens"),
    "lens folds": (["{t}/x", "--out", "{t}/out", "--lens", "-1", "--size", "8"], "above -1"),
    "two maps": (["{t}/x", "--out", "{t}/out", "--resize", "8", "--lens", "0.1"],
                 "not allowed with"),
    "float64 map": (["{t}/x", "--out", "{t}/out", "--uv", "{t}/f64.npy"], "float32"),
    "flat map": (["{t}/x", "--out", "{t}/out", "--uv", "{t}/flat.npy"], "(S, S, 2)"),
    "garbage map": (["{t}/x", "--out", "{t}/out", "--uv", "{t}/notes.txt"],
                    "not a .npy file; a map file is a float32 (S, S, 2) array saved with "
                    "numpy.save"),
    "negative cap": (["{t}/x", "--out", "{t}/out", "--max-pixels", "-1"], "0 (no limit) or more"),
    "no jobs": (["{t}/x", "--out", "{t}/out", "--jobs", "0"], "at least 1"),
    "no out": (["{t}/x"], "--out"),
}


@pytest.mark.parametrize("case", USAGE_ERRORS)
def test_usage_errors_exit_2_before_any_work(tmp_path: Path, case: str) -> None:
    write(tmp_path / "twins", [Sample("a.png", GOOD[0].data, None),
                               Sample("a.dds", GOOD[-1].data, None)])
    write(tmp_path / "x", [Sample("same.png", GOOD[0].data, None)])
    write(tmp_path / "y", [Sample("same.png", GOOD[0].data, None)])
    np.save(tmp_path / "f64.npy", np.zeros((4, 4, 2)))
    np.save(tmp_path / "flat.npy", np.zeros((4, 2), np.float32))
    (tmp_path / "notes.txt").write_text("no image, no map\n")
    args, message = USAGE_ERRORS[case]
    result = run(*(arg.format(t=tmp_path) for arg in args))
    assert result.returncode == 2 and message in result.stderr and result.stdout == ""
    assert not (tmp_path / "out").exists()
    assert [p.name for p in (tmp_path / "x").iterdir()] == ["same.png"]
    assert (tmp_path / "x" / "same.png").read_bytes() == GOOD[0].data  # inputs untouched


def test_maps_warp_like_the_numpy_code(tmp_path: Path) -> None:
    """--uv, --resize and --lens against the NumPy warp on the decoded input; grey with
    alpha is warped as RGBA (premultiplied where alpha is low, as RGBA files are)."""
    rng = np.random.default_rng(5)
    rgba = rng.integers(0, 256, (9, 13, 4), dtype=np.uint8)
    grey_alpha = rng.integers(0, 256, (9, 13, 2), dtype=np.uint8)
    grey = rng.integers(0, 256, (9, 13, 1), dtype=np.uint8)
    files = {"rgba.png": (png(rgba, 6, 8), rgba),
             "grey_alpha.png": (png(grey_alpha, 4, 8), grey_alpha[..., [0, 0, 0, 1]]),
             "grey.png": (png(grey, 0, 8), grey[..., [0, 0, 0]])}
    write(tmp_path / "in", [Sample(name, data, None) for name, (data, _) in files.items()])
    uv = rng.uniform(-0.2, 1.2, (11, 11, 2)).astype(np.float32)
    np.save(tmp_path / "map.npy", uv)
    maps = {"uv": (["--uv", tmp_path / "map.npy"], uv),
            "resize": (["--resize", 6], kc.identity_map(6)),
            "lens": (["--lens", 0.3, "--size", 7], kc.lens_map(7, 0.3))}
    for kind, (args, expected_map) in maps.items():
        out = tmp_path / kind
        result = run(tmp_path / "in", "--out", out, "--report", out / "r.jsonl", *args)
        assert result.returncode == 0, result.stderr
        for name, (_, source) in files.items():
            assert_pixels(pixels(out / name), warp_reference(source, expected_map))
        assert all(r["warp_ms"] >= 0 for r in records(out / "r.jsonl").values())


@pytest.mark.skipif(sys.platform != "linux", reason="names the synced files through /proc/self/fd")
@pytest.mark.parametrize("mode", ["together", "together, the sync fails", "each", "off"])
def test_outputs_are_synced_before_and_after_the_rename(
        tmp_path: Path, monkeypatch: pytest.MonkeyPatch, mode: str) -> None:
    write(tmp_path / "in", [Sample(f"d{i}/{s.name}", s.data, None) for i, s in enumerate(GOOD)])
    from kelvor_convert import _batch, _storage

    if mode.startswith("together") and not _storage.syncs_together([str(tmp_path / "out")]):
        pytest.skip("this file system or kernel syncs each output on its own")
    # In order: ("data" or "folder", path) for an fsync, ("fs", device) for a sync of a whole
    # file system, ("rename", path).
    events: list[tuple[str, str]] = []
    policies: dict[str, set[int]] = {"convert": set(), "sync": set()}  # of the threads doing it
    real_fsync, real_syncfs = os.fsync, _storage._syncfs
    real_replace, real_write_png = os.replace, kn.write_png
    unwritable = output_name(f"d0/{GOOD[0].name}")  # when the sync fails, so does its fsync

    def fsync(fd: int) -> None:
        path = os.readlink(f"/proc/self/fd/{fd}")
        events.append(("folder" if os.path.isdir(path) else "data", path))
        policies["sync"].add(os.sched_getscheduler(0))
        if mode == "together, the sync fails" and Path(path).name.startswith(
                f".{Path(unwritable).name}."):
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        real_fsync(fd)

    def syncfs(fd: int) -> None:
        events.append(("fs", str(os.fstat(fd).st_dev)))
        policies["sync"].add(os.sched_getscheduler(0))
        if mode == "together, the sync fails":
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        real_syncfs(fd)

    def write_png(image: Any) -> bytes:
        policies["convert"].add(os.sched_getscheduler(0))
        return real_write_png(image)

    def replace(src: Any, dst: Any) -> None:
        real_replace(src, dst)
        events.append(("rename", os.fspath(dst)))

    # The os module as _storage reaches it (it does not re-export the name).
    monkeypatch.setattr(_storage.os, "fsync", fsync)  # type: ignore[attr-defined]
    monkeypatch.setattr(_storage.os, "replace", replace)  # type: ignore[attr-defined]
    monkeypatch.setattr(_storage, "_syncfs", syncfs)
    monkeypatch.setattr(kn, "write_png", write_png)
    if mode == "each":
        monkeypatch.setattr(_batch, "syncs_together", lambda locations: False)
    out = tmp_path / "out"
    argv = [str(tmp_path / "in"), "--out", str(out), "-q", "--report", str(tmp_path / "r.jsonl")]
    fails = mode == "together, the sync fails"
    assert cli.main(argv + (["--no-sync"] if mode == "off" else [])) == (1 if fails else 0)
    renamed = [path for kind, path in events if kind == "rename"]
    assert len(renamed) == len(GOOD) - fails
    # The threads that wait for the disk do not preempt the pixel work when they wake.
    assert policies["convert"] == {os.SCHED_OTHER}
    assert policies["sync"] == (set() if mode == "off" else {os.SCHED_BATCH})
    if mode == "off":
        assert events == [("rename", path) for path in renamed]
        return
    if fails:  # that output's own error, and nothing of it left; the others are in place
        failed = {r["output"]: r for r in records(tmp_path / "r.jsonl").values()
                  if r["status"] == "failed"}
        assert list(failed) == [str(out / unwritable)]
        assert failed[str(out / unwritable)]["message"] == os.strerror(errno.EIO)
        assert not (out / unwritable).exists() and not temporaries(out)
    for path in renamed:
        rename = events.index(("rename", path))
        if mode == "together":
            device = str(os.stat(path).st_dev)
            assert ("fs", device) in events[:rename] and ("fs", device) in events[rename:]
            continue
        # The data under the temporary name (a link to it now names the final file's inode).
        assert any(kind == "data" and os.path.basename(p).startswith(f".{Path(path).name}.")
                   for kind, p in events[:rename])
        assert ("folder", os.path.dirname(path)) in events[rename:]
    assert ("data" in dict(events)) == (mode != "together")


@pytest.mark.parametrize("extra", [[], ["--no-sync"]])
@pytest.mark.parametrize("jobs", [1, 3])
def test_jobs_files_are_in_the_pixel_work_at_a_time(
        tmp_path: Path, monkeypatch: pytest.MonkeyPatch, jobs: int, extra: list[str]) -> None:
    samples = _sized_folder(tmp_path, 9)
    lock = threading.Lock()
    busy = most = 0
    real_write_png = kn.write_png

    def write_png(image: Any) -> bytes:
        nonlocal busy, most
        with lock:
            busy += 1
            most = max(most, busy)
        try:
            time.sleep(0.05)  # long enough for every thread that converts to come in
            return real_write_png(image)
        finally:
            with lock:
                busy -= 1

    monkeypatch.setattr(kn, "write_png", write_png)  # the converter calls it through kn
    argv = [str(tmp_path / "in"), "--out", str(tmp_path / "out"), "-q", "--jobs", str(jobs)]
    assert cli.main(argv + extra) == 0
    assert most == jobs
    assert _assert_complete(tmp_path / "out", samples) == len(samples)


@pytest.mark.skipif(sys.platform != "linux" or not os.path.exists("/dev/full"),
                    reason="needs Linux's /dev/full")
def test_a_report_that_cannot_be_written(good_folder: Path) -> None:
    """On a full disk (/dev/full) the batch goes on, prints its summary and then the
    report's error, with an exit status of its own; the outputs are whole."""
    result = run(good_folder / "in", "--out", good_folder / "out", "--report", "/dev/full")
    assert result.returncode == 3, result.stderr
    assert "Traceback" not in result.stderr
    assert result.stdout.startswith(f"{len(GOOD)} converted, 0 skipped, 0 failed")
    assert result.stderr.endswith("kelvor-convert: error: --report /dev/full could not be "
                                  "written (No space left on device): it lacks records; every "
                                  "output written is complete\n")
    for sample in GOOD:
        assert sample.expected is not None
        assert_pixels(pixels(good_folder / "out" / output_name(sample.name)), sample.expected,
                      sample.tolerance)


@pytest.mark.skipif(os.name == "nt", reason="Windows file names hold no control characters nor backslashes")
def test_terminal_output_is_escaped(tmp_path: Path) -> None:
    """Names and messages with control characters print as escapes, one line per failed
    file; the report keeps the exact strings."""
    from convert_samples import FOURCC, dds_header

    hostile = [Sample("clear.dds", dds_header(4, 4, FOURCC, b"\x1b[2J") + bytes(16), None),
               Sample("nul.dds", dds_header(4, 4, FOURCC, b"\0\0\0\1") + bytes(16), None),
               Sample("new\nline\\.png", b"not a PNG", None)]
    write(tmp_path / "in", hostile)
    result = run(tmp_path / "in", "--out", tmp_path / "out", "--report", tmp_path / "r.jsonl")
    assert result.returncode == 1
    failures = [line for line in result.stderr.splitlines() if ": " in line and "%" not in line]
    assert len(failures) == len(hostile)
    assert all(line.isprintable() for line in failures)
    folder = f"kelvor-convert: {tmp_path / 'in'}"
    assert f"{folder}/clear.dds: Unsupported DDS format (\\x1b[2J)" in failures
    assert f"{folder}/nul.dds: Unsupported DDS format (\\x00\\x00\\x00\\x01)" in failures
    assert any(line.startswith(f"{folder}/new\\nline\\\\.png: ") for line in failures)
    by_input = records(tmp_path / "r.jsonl")
    for sample in hostile:
        assert by_input[f"{tmp_path / 'in'}/{sample.name}"]["message"] == module_message(sample)


PIXEL_CAPS = {
    # name: (width, height, PNG or DDS, --max-pixels given, converted)
    "huge PNG, default cap": (30000, 30000, "png", None, False),
    "DDS one pixel over": (16, 16, "dds", 255, False),
    "DDS at the cap": (16, 16, "dds", 256, True),
    "PNG, no cap (0)": (16, 16, "png", 0, True),
    "PNG one pixel over": (17, 15, "png", 17 * 15 - 1, False),
}


@pytest.mark.parametrize("case", PIXEL_CAPS)
def test_pixel_cap_from_the_header(tmp_path: Path, case: str) -> None:
    """Sides are read from the PNG's IHDR or the DDS header before decoding: a file above
    --max-pixels fails naming its sides and the option (the huge PNG holds no pixel data:
    only the cap can name its sides)."""
    from convert_samples import ALPHA, RGB, dds_header

    width, height, kind, cap, converted = PIXEL_CAPS[case]
    huge = width * height > 10**6
    rng = np.random.default_rng(7)
    picture = rng.integers(0, 256, (1, 1, 4) if huge else (height, width, 4), dtype=np.uint8)
    if kind == "dds":
        data = dds_header(height, width, RGB | ALPHA, bits=32,
                          masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000))
        data += picture[..., [2, 1, 0, 3]].tobytes()
    elif huge:
        data = png(picture, 6, 8)
        data = data[:16] + struct.pack(">2I", width, height) + data[24:]  # IHDR's CRC is off
    else:
        data = png(picture, 6, 8)
    write(tmp_path / "in", [Sample(f"p.{kind}", data, None)])
    extra = [] if cap is None else ["--max-pixels", cap]
    result = run(tmp_path / "in", "--out", tmp_path / "out", "--report", tmp_path / "r.jsonl",
                 *extra, timeout=seconds(30))
    [record] = records(tmp_path / "r.jsonl").values()
    if converted:
        assert result.returncode == 0 and record["status"] == "converted"
        assert_pixels(pixels(tmp_path / "out" / "p.png"), picture)
        return
    assert result.returncode == 1 and record["status"] == "failed"
    assert f"{width} x {height} pixels" in record["message"]
    assert "--max-pixels" in record["message"]
    assert record["read_ms"] is None  # not decoded
    assert not (tmp_path / "out").exists()


def test_map_helpers() -> None:
    rng = np.random.default_rng(1)
    image = rng.integers(0, 256, (17, 17, 4), dtype=np.uint8)
    image[..., 3] = 255
    assert (warp_reference(image, kc.identity_map(17)) == image).all()
    assert (kc.lens_map(16, 0.0) == kc.identity_map(16)).all()
    size = 200
    identity = kc.identity_map(size)
    for k in (0.4, -0.15):
        lens = kc.lens_map(size, k)
        assert lens.dtype == np.float32 and lens.shape == (size, size, 2)
        assert lens.flags.c_contiguous
        # The middle of each edge stays put (within a pixel); the centre is magnified
        # (barrel) or shrunk (pincushion).
        middle = size // 2
        for i, j in ((middle, 0), (0, middle), (middle, size - 1), (size - 1, middle)):
            np.testing.assert_allclose(lens[i, j], identity[i, j], atol=1 / size)
        centre = (np.abs(lens[middle, middle] - 0.5).max()
                  / np.abs(identity[middle, middle] - 0.5).max())
        assert centre < 1 if k > 0 else centre > 1
        # Corners reach past the source (barrel) or stay inside it (pincushion).
        assert (lens[0, 0, 0] < 0) == (k > 0)
    with pytest.raises(ValueError):
        kc.lens_map(8, -1.0)


def _sized_folder(root: Path, count: int) -> list[Sample]:
    """``count`` RGB pictures big enough that each takes a moment."""
    rng = np.random.default_rng(3)
    pictures = [rng.integers(0, 256, (64, 64, 3), np.uint8) for _ in range(count)]
    samples = [Sample(f"pic{i:02}.png", png(p, 2, 8), p) for i, p in enumerate(pictures)]
    write(root / "in", samples)
    return samples


@pytest.mark.skipif(sys.platform == "win32", reason="a POSIX limit on open files")
def test_outputs_in_flight_keep_within_the_limit_on_open_files(tmp_path: Path) -> None:
    # Outputs waiting for their sync each hold a descriptor: many jobs under a low limit.
    import resource

    samples = _sized_folder(tmp_path, 150)
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)

    def limit() -> None:
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))

    result = run(tmp_path / "in", "--out", tmp_path / "out", "--jobs", 8, "-q",
                 preexec_fn=limit)
    assert result.returncode == 0, result.stderr
    assert _assert_complete(tmp_path / "out", samples) == len(samples)


def _assert_complete(out: Path, samples: list[Sample]) -> int:
    """Every output under a final name is whole and right; returns how many there are."""
    done = 0
    for sample in samples:
        path = out / sample.name
        if path.exists():
            assert sample.expected is not None
            assert_pixels(pixels(path), sample.expected)
            done += 1
    return done


def _resume(root: Path, samples: list[Sample], done: int) -> None:
    result = run(root / "in", "--out", root / "out", "-q")
    assert result.returncode == 0
    assert result.stdout.startswith(f"{len(samples) - done} converted, {done} skipped, 0 failed")
    assert _assert_complete(root / "out", samples) == len(samples)


class WorkerCrash(BaseException):
    """Stands for a failure that per-file error handling must not swallow."""


@pytest.mark.parametrize("fault", ["disk full", "worker crash"])
def test_a_worker_failing_part_way_leaves_no_partial_png(tmp_path: Path, fault: str,
                                                         monkeypatch: pytest.MonkeyPatch,
                                                         capsys: pytest.CaptureFixture[str]
                                                         ) -> None:
    samples = _sized_folder(tmp_path, 8)
    from kelvor_convert import _storage

    calls = 0
    real_open = open

    class HalfWritten(io.FileIO):
        def write(self, data: Any) -> int:  # half the file, then the fault
            super().write(bytes(data)[: len(data) // 2])
            if fault == "disk full":
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
            raise WorkerCrash

    def faulty_open(file: Any, mode: str = "r", *args: Any, **kwargs: Any) -> Any:
        nonlocal calls
        calls += 1
        if calls == 4:
            return HalfWritten(file, "wb", closefd=kwargs.get("closefd", True))
        return real_open(file, mode, *args, **kwargs)

    monkeypatch.setattr(_storage, "open", faulty_open, raising=False)
    argv = [str(tmp_path / "in"), "--out", str(tmp_path / "out"), "--jobs", "2",
            "--report", str(tmp_path / "r.jsonl")]
    if fault == "disk full":
        assert cli.main(argv) == 1
        failed = [r for r in records(tmp_path / "r.jsonl").values() if r["status"] == "failed"]
        assert [r["message"] for r in failed] == ["No space left on device"]
        assert "No space left on device" in capsys.readouterr().err
    else:
        with pytest.raises(WorkerCrash):
            cli.main(argv)
    monkeypatch.undo()
    assert not temporaries(tmp_path / "out")
    done = _assert_complete(tmp_path / "out", samples)
    assert done == len(records(tmp_path / "r.jsonl")) - (fault == "disk full")
    assert done < len(samples)
    _resume(tmp_path, samples, done)


def _wait_for(condition: Any, process: subprocess.Popen[str]) -> None:
    deadline = time.monotonic() + seconds(60)
    while not condition():
        assert process.poll() is None, process.communicate()
        assert time.monotonic() < deadline
        time.sleep(0.01)


def test_a_killed_process_leaves_no_partial_png_and_resumes(tmp_path: Path) -> None:
    samples = _sized_folder(tmp_path, 6)
    marker = tmp_path / "hanging"
    process = subprocess.Popen(
        [sys.executable, str(HERE / "convert_hooked.py"), "hang", "3", str(marker),
         str(tmp_path / "in"), "--out", str(tmp_path / "out"), "--jobs", "1", "-q"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        _wait_for(marker.exists, process)  # the third output is written, not yet renamed
    finally:
        process.kill()
        process.communicate()
    # Threads that wait for the disk may have renamed outputs after it, or hold theirs.
    done = _assert_complete(tmp_path / "out", samples)
    assert 2 <= done < len(samples) and len(temporaries(tmp_path / "out")) >= 1
    _resume(tmp_path, samples, done)


def _ctrl_c(process: subprocess.Popen[str]) -> None:
    """Ctrl-C at a terminal: SIGINT to the whole process group (the workers of a local
    cluster as well)."""
    os.killpg(process.pid, signal.SIGINT)


@pytest.mark.skipif(os.name == "nt", reason="sends SIGINT, which Windows processes do not take")
@pytest.mark.parametrize("scheduler", ["threads", "local"])
def test_ctrl_c_stops_cleanly_with_the_summary_so_far(tmp_path: Path, scheduler: str) -> None:
    """Every output written is whole and in the report, on every scheduler."""
    if scheduler == "local":
        pytest.importorskip("distributed")
    samples = _sized_folder(tmp_path, 12 if scheduler == "threads" else 24)
    out = tmp_path / "out"
    extra = [] if scheduler == "threads" else ["--scheduler", "local"]
    process = subprocess.Popen(
        [sys.executable, str(HERE / "convert_hooked.py"), "slow", "0.3", str(tmp_path / "in"),
         "--out", str(out), "--jobs", "2", "--report", str(tmp_path / "r.jsonl"), *extra],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        _wait_for(lambda: any(out.glob("*.png")), process)
        _ctrl_c(process)
        stdout, stderr = process.communicate(timeout=seconds(60))
    finally:
        process.kill()
    assert process.returncode == 130, stderr
    assert "stopping once the files being converted are written" in stderr
    done = _assert_complete(out, samples)
    assert stdout.startswith(f"interrupted after {done} of {len(samples)} files: {done} converted")
    assert 0 < done < len(samples) and len(records(tmp_path / "r.jsonl")) == done
    assert not temporaries(out)
    _resume(tmp_path, samples, done)


@pytest.mark.skipif(os.name == "nt", reason="sends SIGINT, which Windows processes do not take")
def test_a_second_ctrl_c_stops_at_once(tmp_path: Path) -> None:
    """Files whose encoding never ends do not hold the second Ctrl-C up."""
    samples = _sized_folder(tmp_path, 4)
    marker = tmp_path / "encoding"
    process = subprocess.Popen(
        [sys.executable, str(HERE / "convert_hooked.py"), "stall", str(marker),
         str(tmp_path / "in"), "--out", str(tmp_path / "out"), "--jobs", "2"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        _wait_for(marker.exists, process)
        _ctrl_c(process)
        time.sleep(0.5)
        _ctrl_c(process)
        stdout, stderr = process.communicate(timeout=seconds(15))
    finally:
        process.kill()
    assert process.returncode == 130, stderr
    assert stdout.startswith(f"interrupted after 0 of {len(samples)} files: 0 converted")
    assert "Traceback" not in stderr
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())


@pytest.mark.skipif(os.name == "nt", reason="sends SIGINT, which Windows processes do not take")
def test_a_second_ctrl_c_on_a_local_cluster_records_every_output(tmp_path: Path) -> None:
    """Workers that are renaming outputs when the batch stops at once: each output they put
    in place is in the report and the summary."""
    pytest.importorskip("distributed")
    samples = _sized_folder(tmp_path, 8)
    out, marker, lag = tmp_path / "out", tmp_path / "renaming", 1.0
    process = subprocess.Popen(
        [sys.executable, str(HERE / "convert_hooked.py"), "lag", str(lag), str(marker),
         str(tmp_path / "in"), "--out", str(out), "--jobs", "2", "--scheduler", "local",
         "--report", str(tmp_path / "r.jsonl")],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        _wait_for(marker.exists, process)  # a worker is about to rename an output
        _ctrl_c(process)
        time.sleep(0.3)
        _ctrl_c(process)
        stdout, stderr = process.communicate(timeout=seconds(60))
        time.sleep(seconds(2 * lag))  # a worker still alive has had the time to rename what it held
    finally:
        process.kill()
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
    assert process.returncode == 130, stderr
    done = _assert_complete(out, samples)
    reported = records(tmp_path / "r.jsonl")
    assert sorted(Path(r["output"]).name for r in reported.values()) == sorted(
        p.name for p in out.glob("*.png"))
    assert all(r["status"] == "converted" for r in reported.values())
    assert stdout.startswith(f"interrupted after {done} of {len(samples)} files: {done} converted")


@pytest.mark.skipif(sys.platform == "win32",
                    reason="the records a dying worker leaves are kept by the local cluster's rename "
                           "gate, which needs shared file locks (Windows has none in Python)")
def test_a_worker_dying_on_a_local_cluster_loses_nothing(tmp_path: Path) -> None:
    """Its work is done again elsewhere: every file converted once, as this batch's own."""
    pytest.importorskip("distributed")
    samples = _sized_folder(tmp_path, 24)
    marker = tmp_path / "died"
    result = run(HERE / "convert_hooked.py", "die", marker, tmp_path / "in", "--out",
                 tmp_path / "out", "--jobs", "2", "--scheduler", "local", "--report",
                 tmp_path / "r.jsonl", tool=[sys.executable])
    assert marker.exists() and result.returncode == 0, result.stderr
    assert {r["status"] for r in records(tmp_path / "r.jsonl").values()} == {"converted"}
    assert result.stdout.startswith(f"{len(samples)} converted, 0 skipped, 0 failed")
    assert _assert_complete(tmp_path / "out", samples) == len(samples)


def test_dask_clusters_match_threads(batch: dict[str, Any], tmp_path: Path) -> None:
    """A local cluster, and a cluster given by its address (here one in this process)."""
    distributed = pytest.importorskip("distributed")
    uv = kc.lens_map(12, -0.1)
    np.save(tmp_path / "map.npy", uv)
    src = batch["root"] / "in"
    runs = {}
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                                  protocol="tcp", host="127.0.0.1",
                                  dashboard_address=None) as cluster:
        for name, extra in (("threads", []), ("dask", ["--scheduler", "local", "--jobs", "2"]),
                            ("address", ["--scheduler", cluster.scheduler_address])):
            result = run(src, "--out", tmp_path / name, "--uv", tmp_path / "map.npy",
                         "--report", tmp_path / f"{name}.jsonl", "-q", *extra)
            assert result.returncode == 1, result.stderr
            runs[name] = {Path(i).relative_to(src).as_posix(): (r["status"], r["message"])
                          for i, r in records(tmp_path / f"{name}.jsonl").items()}
    assert runs["dask"] == runs["threads"] and runs["address"] == runs["threads"]
    converted = [n for n, (status, _) in runs["threads"].items() if status == "converted"]
    assert len(converted) == len(GOOD + EXTRA)
    for name in converted:
        out = output_name(name)
        expected = (tmp_path / "threads" / out).read_bytes()
        assert (tmp_path / "dask" / out).read_bytes() == expected
        assert (tmp_path / "address" / out).read_bytes() == expected


@pytest.fixture
def memory() -> Iterator[Any]:
    fsspec = pytest.importorskip("fsspec")
    fs = fsspec.filesystem("memory")
    root = f"/kc-{uuid.uuid4().hex}"
    yield fs, root
    fs.rm(root, recursive=True)


def test_memory_filesystem_round_trip(memory: Any, capsys: pytest.CaptureFixture[str]) -> None:
    fs, root = memory
    for sample in GOOD[:3] + BROKEN[:1]:
        fs.pipe_file(f"{root}/in/{sample.name}", sample.data)
    fs.pipe_file(f"{root}/in/png/../../../escape.png", GOOD[0].data)  # keys may hold ".."
    argv = [f"memory://{root}/in", "--out", f"memory://{root}/out", "--quiet"]
    assert cli.main(argv) == 1
    written = sorted(fs.find(f"{root}/out"))
    assert written == sorted(f"{root}/out/{output_name(s.name)}" for s in GOOD[:3])
    for sample in GOOD[:3]:
        assert sample.expected is not None
        assert_pixels(pixels(fs.cat_file(f"{root}/out/{output_name(sample.name)}")),
                      sample.expected, sample.tolerance)
    assert fs.find(root, withdirs=False) == sorted(fs.find(f"{root}/in") + written)
    assert cli.main(argv) == 1
    assert capsys.readouterr().out.splitlines()[-1].startswith("0 converted, 3 skipped, 2 failed")


@pytest.mark.parametrize("module, extra", [("distributed", "cluster"), ("fsspec", "remote")])
def test_missing_extras_are_named(monkeypatch: pytest.MonkeyPatch, tmp_path: Path,
                                  capsys: pytest.CaptureFixture[str], module: str,
                                  extra: str) -> None:
    monkeypatch.setitem(sys.modules, module, None)  # import fails as if not installed
    write(tmp_path / "in", GOOD[:1])
    argv = (["memory://nowhere", "--out", str(tmp_path / "out")] if module == "fsspec" else
            [str(tmp_path / "in"), "--out", str(tmp_path / "out"), "--scheduler", "local"])
    with pytest.raises(SystemExit) as exit_:
        cli.main(argv)
    assert exit_.value.code == 2
    assert f"pip install 'kelvor_native[{extra}]'" in capsys.readouterr().err


@pytest.mark.skipif(os.name == "nt", reason="needs a POSIX pseudo-terminal")
def test_progress_bar_on_a_terminal(good_folder: Path) -> None:
    import fcntl
    import pty
    import termios

    pytest.importorskip("tqdm")
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("4H", 24, 100, 0, 0))
    process = subprocess.Popen([str(TOOL), good_folder / "in", "--out", good_folder / "out"],
                               stdout=subprocess.PIPE, stderr=terminal)
    os.close(terminal)
    shown = b""
    try:
        while True:
            try:
                chunk = os.read(controller, 65536)
            except OSError:  # every writer has closed the terminal: the process ended
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(controller)
        process.communicate(timeout=seconds(120))
    assert process.returncode == 0
    assert f"{len(GOOD)}/{len(GOOD)}".encode() in shown and b"file/s" in shown


def test_api(tmp_path: Path) -> None:
    """convert_file raises the module's error; convert_many reports every file once."""
    write(tmp_path / "in", GOOD[:2] + BROKEN[:1])
    timings = kc.convert_file(tmp_path / "in" / GOOD[0].name, tmp_path / "one.png",
                              uv=kc.identity_map(4))
    assert GOOD[0].expected is not None
    assert pixels(tmp_path / "one.png").shape[:2] == (4, 4) and timings.warp_ms is not None
    with pytest.raises(ValueError, match=f"^{module_message(BROKEN[0])}$"):
        kc.convert_file(tmp_path / "in" / BROKEN[0].name, tmp_path / "bad.png")
    seen: list[Any] = []
    result = kc.convert_many([tmp_path / "in"], tmp_path / "out", jobs=2, on_progress=seen.append)
    assert (result.converted, result.skipped, result.failed) == (2, 0, 1)
    assert seen == result.records and not result.interrupted
