"""kelvor-convert on folders of textures it makes: files and megapixels per second.

200 textures of 1024x1024 (BC1, BC3, BC7 and RGBA DDS, RGB and RGBA PNG saved by Pillow)
converted to PNG by: the tool with --jobs 1; with --jobs = cores, with and without syncing
each output (--no-sync; each in rounds, interleaved); on --scheduler local (a LocalCluster of
cores worker processes, start-up included); and the script a user would write with Pillow
(open, convert, save with compress_level 6) on the same threads, on a quarter of the files
with the same mix (it is slow). Every run writes into a new, empty folder, as a first
conversion does, and finds its inputs in the page cache. Checks the targets: all cores at
least 1.7x one thread (on 2 cores; the median of the rounds' own ratios), the tool's own time
(file I/O, Python, scheduling) at most 15% of the module's, at least 3x Pillow's rate.

Then 2,000 small images (sides 64 to 256, the same mix), where the cost per file counts: the
tool with --jobs 1 and --jobs = cores, with and without syncing, Pillow's script on cores
threads (a quarter of the files), --scheduler local, and for reference whole files on
2 x cores plain threads with no job limit and no records (what the machine gives the files' own
work), and the tool again with --overwrite over the outputs of its previous run, in
interleaved rounds. Targets: all cores at least 1.7x one job, at least 5x Pillow's rate.
The Pillow targets were set against Pillow with zlib; its wheels bundle zlib-ng from 13 on,
which saves PNGs several times as fast, so the rows name the Pillow and zlib they ran.

Then the warp's worker pool when several threads warp at once: warp alone, and batches
through a lens map, with the pool as it is (cores - 1 workers shared by every caller), one
warp at a time, and the pool switched off (each thread warps alone, in a child process).
The full run takes about 3 minutes on 2 free cores.

    python bench/bench_convert.py [--quick] [--files N] [--size S] [--rounds R] [--small N]
"""

from __future__ import annotations

import argparse
import io
import itertools
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from contextlib import AbstractContextManager, contextmanager, nullcontext
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import kelvor_native as kn  # noqa: E402
from common import photo_like  # noqa: E402

from kelvor_convert import Task, convert_file, lens_map, plan_batch, run_batch  # noqa: E402
from kelvor_convert.cli import main as cli_main  # noqa: E402

# Share of each kind in the folder, in this order.
MIX = (("bc1", 0.25), ("bc3", 0.20), ("bc7", 0.15), ("rgba_dds", 0.15),
       ("rgb_png", 0.125), ("rgba_png", 0.125))
LENS = 0.3


def dds_header(size: int, fourcc: bytes = b"DX10", dxgi: int | None = None,
               bgra: bool = False) -> bytes:
    """A square texture's header: block compressed (a FourCC, DX10 when ``dxgi`` is given)
    or, with ``bgra``, 32-bit BGRA pixels described by channel masks."""
    header = bytearray(128)
    header[0:4] = b"DDS "
    struct.pack_into("<7I", header, 4, 124, 0x1007, size, size, 0, 0, 1)
    if bgra:
        struct.pack_into("<2I4x5I", header, 76, 32, 0x41, 32, 0xFF0000, 0xFF00, 0xFF,
                         0xFF000000)
    else:
        struct.pack_into("<2I4s", header, 76, 32, 0x4, fourcc)
    struct.pack_into("<I", header, 108, 0x1000)
    if dxgi is not None:
        header += struct.pack("<5I", dxgi, 3, 0, 1, 0)
    return bytes(header)


def encodings(picture: np.ndarray) -> dict[str, tuple[str, bytes]]:
    """The picture in each kind of file: suffix and bytes."""
    import etcpak
    from PIL import Image

    size = picture.shape[0]
    rgba = picture.tobytes()

    def pillow_png(array: np.ndarray) -> bytes:
        buffer = io.BytesIO()
        Image.fromarray(array).save(buffer, "PNG")
        return buffer.getvalue()

    bgra = np.ascontiguousarray(picture[..., [2, 1, 0, 3]])
    return {
        "bc1": (".dds", dds_header(size, b"DXT1") + etcpak.compress_bc1(rgba, size, size)),
        "bc3": (".dds", dds_header(size, b"DXT5") + etcpak.compress_bc3(rgba, size, size)),
        "bc7": (".dds", dds_header(size, dxgi=98) + etcpak.compress_bc7(rgba, size, size, None)),
        "rgba_dds": (".dds", dds_header(size, bgra=True) + bgra.tobytes()),
        "rgb_png": (".png", pillow_png(np.ascontiguousarray(picture[..., :3]))),
        "rgba_png": (".png", pillow_png(picture)),
    }


def make_folder(folder: Path, files: int, size: int, pictures: int) -> float:
    """Writes the textures; returns their megapixels. Each kind cycles through a few
    different pictures (encoding BC7 takes about a second a picture)."""
    bases = [encodings(photo_like(size, size, 4, seed=s)) for s in range(pictures)]
    counts = [round(files * share) for _, share in MIX]
    counts[0] += files - sum(counts)
    n = 0
    for (kind, _), count in zip(MIX, counts, strict=True):
        for i in range(count):
            suffix, data = bases[i % pictures][kind]
            path = folder / kind / f"{kind}_{i:03}{suffix}"
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
            n += 1
    return n * size * size / 1e6


SMALL_SIDES = (64, 96, 128, 160, 192, 224, 256)


def make_small_folder(folder: Path, files: int) -> float:
    """Writes ``files`` small images, sides from 64 to 256, in the mix of the large case;
    returns their megapixels. Each kind cycles through two pictures of each side."""
    bases = [(side, encodings(photo_like(side, side, 4, seed=seed)))
             for seed in range(2) for side in SMALL_SIDES]
    counts = [round(files * share) for _, share in MIX]
    counts[0] += files - sum(counts)
    pixels = 0
    for (kind, _), count in zip(MIX, counts, strict=True):
        for i in range(count):
            side, base = bases[i % len(bases)]
            suffix, data = base[kind]
            path = folder / kind / f"{kind}_{i:04}{suffix}"
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
            pixels += side * side
    return pixels / 1e6


_RUNS = itertools.count()
# Folders whose removal waits for the end of the case, while ``kept_until_done`` holds.
_KEPT: list[Path] | None = None


@contextmanager
def new_folder(out: Path) -> Iterator[Path]:
    """A folder beside ``out`` that does not exist yet, removed after use (outside the timing)
    or, within ``kept_until_done``, at its end.

    Each run writes into an empty folder, as a first conversion does. Writing over an
    earlier run's outputs is another case: each rename that replaces a file also frees the
    old one, and here (ext4 on a virtual disk) waits for the disk to do so. The small case
    times that rewrite on its own (``rewrite=True``)."""
    folder = out.with_name(f"{out.name}.{next(_RUNS)}")
    try:
        yield folder
    finally:
        if _KEPT is None:
            shutil.rmtree(folder, ignore_errors=True)
        else:
            _KEPT.append(folder)


@contextmanager
def kept_until_done(where: Path, needed: int) -> Iterator[bool]:
    """Keeps the folders of ``new_folder`` until the end, where ``where`` has room for
    ``needed`` bytes and a gigabyte more; yields whether it does.

    Thousands of files removed just before a run slow down the files that run creates, on a
    file system that avoids reusing their inodes at once: ext4 without a journal (as on this
    machine) scans past every inode freed in the last minute for each new one, in the creating
    thread (perf: a quarter of a small-file batch's CPU time; syncing the outputs made it far
    costlier, 1.1 ms of CPU time per file). A first conversion follows no such removal."""
    global _KEPT
    if shutil.disk_usage(where).free < needed + (1 << 30):
        yield False
        return
    _KEPT = []
    try:
        yield True
    finally:
        kept, _KEPT = _KEPT, None
        for folder in kept:
            shutil.rmtree(folder, ignore_errors=True)


def warm(inputs: list[Path]) -> None:
    """Reads every file of ``inputs`` (files and folders), so that each run finds them in
    the page cache. A run that found some of them paged out would also time the disk's reads,
    and where the machine pages out memory unused for a minute (this one does), how many it
    found there differed from run to run: a batch of small files on one job ran 20 % slower,
    and by chance, when its reads waited behind other threads' syncs."""
    for path in inputs:
        for file in (path.rglob("*") if path.is_dir() else [path]):
            if file.is_file():
                file.read_bytes()


def run_tool(inputs: list[Path], out: Path, *extra: str,
             rewrite: bool = False) -> tuple[float, float, float]:
    """One run of the command in this process, into a new folder beside ``out`` (or, with
    ``rewrite``, with --overwrite over the outputs of the previous such run in ``out``,
    made first when there are none): wall seconds, the module's seconds (reading, warping
    and writing, summed over files) and this process's CPU seconds."""
    if not rewrite:
        with new_folder(out) as folder:
            return _timed_run(inputs, folder, *extra)
    if not out.exists():
        _timed_run(inputs, out, *extra)
    return _timed_run(inputs, out, "--overwrite", *extra)


def _timed_run(inputs: list[Path], out: Path, *extra: str) -> tuple[float, float, float]:
    report = out.with_name(out.name + ".jsonl")
    argv = [*map(str, inputs), "--out", str(out), "--quiet", "--report", str(report), *extra]
    warm(inputs)
    stdout = sys.stdout
    sys.stdout = io.StringIO()  # the summary line
    try:
        start, cpu = time.perf_counter(), time.process_time()
        status = cli_main(argv)
        wall, cpu = time.perf_counter() - start, time.process_time() - cpu
    finally:
        sys.stdout = stdout
    assert status == 0, f"kelvor-convert exited with {status}"
    module_ms = 0.0
    for line in report.read_text().splitlines():
        record = json.loads(line)
        assert record["status"] == "converted", record
        module_ms += record["read_ms"] + (record["warp_ms"] or 0) + record["write_ms"]
    return wall, module_ms / 1e3, cpu


def pillow_build() -> str:
    """Pillow's version and its zlib: the zlib-ng that Pillow's wheels bundle from 13 on saves
    PNGs at level 6 several times as fast as zlib, so a ratio to Pillow depends on which."""
    import PIL
    from PIL import features

    return f"Pillow {PIL.__version__}, zlib {features.version('zlib')}"


def run_pillow(sources: list[Path], out: Path, threads: int) -> tuple[float, float]:
    """The Pillow script: open, convert, save at compress level 6, on `threads` threads;
    wall and CPU seconds."""
    from PIL import Image

    warm(sources)
    with new_folder(out) as folder:
        folder.mkdir(parents=True)

        def convert(path: Path) -> None:
            target = folder / path.with_suffix(".png").name
            with Image.open(path) as image:
                alpha = image.mode in ("RGBA", "LA", "PA") or "transparency" in image.info
                image.convert("RGBA" if alpha else "RGB").save(target, compress_level=6)

        start, cpu = time.perf_counter(), time.process_time()
        with ThreadPoolExecutor(threads) as pool:
            list(pool.map(convert, sources))
        return time.perf_counter() - start, time.process_time() - cpu


def run_unlimited(sources: Path, out: Path, threads: int) -> tuple[float, float]:
    """Whole files on ``threads`` plain threads, each taking the next file and converting it
    from reading to the synced rename, with no limit on how many decode at once, no records
    and no report: what this machine gives when only the files' own work is done. Wall and
    CPU seconds."""
    warm([sources])
    with new_folder(out) as folder:
        return _run_unlimited(iter(plan_batch([sources], folder)), threads)


def _run_unlimited(tasks: Iterator[Task], threads: int) -> tuple[float, float]:
    lock = threading.Lock()

    def convert() -> None:
        while True:
            with lock:
                task = next(tasks, None)
            if task is None:
                return
            assert task.output is not None, task
            convert_file(task.source, task.output)

    start, cpu = time.perf_counter(), time.process_time()
    workers = [threading.Thread(target=convert) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return time.perf_counter() - start, time.process_time() - cpu


def run_module(datas: list[tuple[str, bytes]], threads: int) -> tuple[float, float]:
    """The module alone on files already in memory: decode and encode, on `threads`
    threads, no file I/O and no tool; wall and CPU seconds."""
    def convert(item: tuple[str, bytes]) -> None:
        name, data = item
        image = kn.read_dds(data) if name.endswith(".dds") else kn.read_png(data)
        kn.write_png(image)

    start, cpu = time.perf_counter(), time.process_time()
    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(convert, datas))
    return time.perf_counter() - start, time.process_time() - cpu


def cluster_startup() -> float:
    """Seconds to start and stop a LocalCluster of cores worker processes and its client."""
    import logging

    from distributed import Client, LocalCluster

    start = time.perf_counter()
    with LocalCluster(  # type: ignore[no-untyped-call]
            n_workers=os.process_cpu_count(), threads_per_worker=1, dashboard_address=None,
            silence_logs=logging.ERROR) as cluster:
        with Client(cluster):  # type: ignore[no-untyped-call]
            pass
    return time.perf_counter() - start


def warp_rate(threads: int, seconds: float, size: int,
              gate: AbstractContextManager[object]) -> float:
    """Warps per second of `threads` threads warping a size² RGBA picture through a lens
    map for about `seconds`."""
    image = photo_like(size, size, 4, seed=3)
    uv = lens_map(size, LENS)
    counts = [0] * threads
    stop = threading.Event()

    def work(k: int) -> None:
        while not stop.is_set():
            with gate:
                kn.warp(image, uv)
            counts[k] += 1

    workers = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    time.sleep(seconds)
    stop.set()
    for w in workers:
        w.join()
    return sum(counts) / (time.perf_counter() - start)


def pool_off() -> None:
    """Makes this process's warp run on the calling thread only: the pool is sized from the
    cores the first caller may use, once."""
    cores = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(cores)})
    kn.warp(np.zeros((1, 1, 1), np.uint8), np.zeros((1, 1, 2), np.float32))
    os.sched_setaffinity(0, cores)


def child(args: argparse.Namespace) -> None:
    """The pool-off measurements, printed as JSON for the parent."""
    pool_off()
    cores = os.process_cpu_count() or 1
    result = {"warp": warp_rate(cores, args.seconds, args.size, nullcontext())}
    inputs, out = [Path(p) for p in args.child[1:]], Path(args.child[0])
    lens = ["--lens", str(LENS), "--size", str(args.size)]
    result["batch"] = run_tool(inputs, out, "--jobs", str(cores), *lens)[0]
    print(json.dumps(result))


def print_rates(rows: list[tuple[str, str]], walls: dict[str, float], busy: dict[str, float],
                counts: dict[str, tuple[int, float]], whole: tuple[int, float],
                startup: float) -> dict[str, float]:
    """Prints one line per (name, case) of ``rows``: median wall time, files and megapixels per
    second (over ``counts[case]`` or else ``whole``: files and megapixels) and cores busy;
    returns files per second by case."""
    width = max(len(name) for name, _ in rows)
    rate = {}
    for name, key in rows:
        n, megapixels = counts.get(key, whole)
        rate[key] = n / walls[key]
        shown = f"  {busy[key]:4.2f} cores busy" if busy[key] else ""
        print(f"  {name:<{width}}  {walls[key]:7.2f} s  {rate[key]:7.1f} files/s  "
              f"{megapixels / walls[key]:6.1f} MP/s{shown}")
    print(f"  (starting and stopping the local cluster alone takes {startup:.1f} s)")
    return rate


Runs = dict[str, list[tuple[float, float]]]


def paired(runs: Runs, one: str, many: str) -> tuple[float, str]:
    """The median over the rounds of each round's ``one`` wall time over its ``many`` wall
    time, and the range of those ratios as text. A round's runs follow one another, so a
    change in the machine's speed between rounds (on a shared machine, 30 % within minutes)
    falls on both sides of a ratio, not on one of them."""
    ratios = [a / b for (a, _), (b, _) in zip(runs[one], runs[many], strict=True)]
    return statistics.median(ratios), f"{min(ratios):.2f} to {max(ratios):.2f}"


def small_case(tmp: Path, files: int, rounds: int, cores: int) -> None:
    """The small images: the cost per file."""
    src, out = tmp / "small", tmp / "small_out"
    t0 = time.perf_counter()
    mp = make_small_folder(src, files)
    every = sorted(src.rglob("*.*"))
    part = every[::4]
    load = os.getloadavg()[0]
    pillow = pillow_build()
    print(f"\n{files} small images, sides {SMALL_SIDES[0]} to {SMALL_SIDES[-1]} ({mp:.0f} MP, "
          f"the same mix), made in {time.perf_counter() - t0:.0f} s; load average "
          f"{load:.1f} on {cores} cores before; medians of {rounds} round(s)")
    jobs = ["--jobs", str(cores)]
    in_memory = [(path.name, path.read_bytes()) for path in every[::5]]
    runs: Runs = {}

    def note(key: str, seconds: float, cpu: float = 0.0) -> None:
        runs.setdefault(key, []).append((seconds, cpu))

    # Seven runs a round write new folders; their outputs are about as large as the inputs.
    needed = int(1.5 * 7 * rounds * sum(path.stat().st_size for path in every))
    with kept_until_done(tmp, needed) as kept:
        print("  every run's outputs are kept until the end of the case" if kept else
              f"  each run's outputs are removed after it ({needed / 1e9:.1f} GB would be "
              "needed to keep them): a run may create its files right after another's "
              "removal, which on some file systems costs their creation dearly")
        for _ in range(rounds):
            seconds, _, cpu = run_tool([src], out / "one", "--jobs", "1")
            note("one", seconds, cpu)
            seconds, _, cpu = run_tool([src], out / "all", *jobs)
            note("all", seconds, cpu)
            seconds, _, cpu = run_tool([src], out / "one_nosync", "--jobs", "1", "--no-sync")
            note("one nosync", seconds, cpu)
            seconds, _, cpu = run_tool([src], out / "all_nosync", *jobs, "--no-sync")
            note("all nosync", seconds, cpu)
            note("pillow", *run_pillow(part, out / "pillow", cores))
            note("module one", *run_module(in_memory, 1))
            note("module all", *run_module(in_memory, cores))
            note("unlimited", *run_unlimited(src, out / "unlimited", 2 * cores))
            note("dask", run_tool([src], out / "dask", *jobs, "--scheduler", "local")[0])
        # Rewriting frees each old output, so these rounds come after the others.
        for _ in range(rounds):
            seconds, _, cpu = run_tool([src], out / "one_rewrite", "--jobs", "1",
                                       rewrite=True)
            note("one rewrite", seconds, cpu)
            seconds, _, cpu = run_tool([src], out / "all_rewrite", *jobs, rewrite=True)
            note("all rewrite", seconds, cpu)
    startup = cluster_startup()
    walls = {k: statistics.median(w for w, _ in v) for k, v in runs.items()}
    busy = {k: statistics.median(c / w for w, c in v) for k, v in runs.items()}
    counts = {"pillow": (len(part), mp * len(part) / files)}
    rows = [("kelvor-convert --jobs 1", "one"),
            (f"kelvor-convert --jobs {cores}", "all"),
            ("kelvor-convert --jobs 1 --no-sync", "one nosync"),
            (f"kelvor-convert --jobs {cores} --no-sync", "all nosync"),
            (f"kelvor-convert --scheduler local ({cores} workers)", "dask"),
            (f"{pillow} script, {cores} threads ({len(part)} of the files)", "pillow"),
            (f"whole files on {2 * cores} threads, no job limit (reference)", "unlimited"),
            ("kelvor-convert --jobs 1 --overwrite, over its last run's outputs", "one rewrite"),
            (f"kelvor-convert --jobs {cores} --overwrite, over its last run's outputs",
             "all rewrite")]
    width = max(len(name) for name, _ in rows)
    rate = print_rates(rows, walls, busy, counts, (files, mp), startup)
    scaling, scaling_range = paired(runs, "one", "all")
    scaling_nosync, nosync_range = paired(runs, "one nosync", "all nosync")
    module_scaling, module_range = paired(runs, "module one", "module all")
    versus_pillow = rate["all"] / rate["pillow"]
    cpu_ms = {k: statistics.median(c for _, c in v) * 1e3 for k, v in runs.items()}
    module_cpu = cpu_ms["module one"] / len(in_memory)
    print(f"  CPU per file: the module alone {module_cpu:.2f} ms; the tool (everything in the "
          "process) " + ", ".join(f"{name} {cpu_ms[key] / files:.2f} ms" for name, key in (
              ("--jobs 1", "one"), (f"--jobs {cores}", "all"), ("--jobs 1 --no-sync",
                                                                "one nosync"),
              (f"--jobs {cores} --no-sync", "all nosync"))))
    print(f"  syncing each output costs {walls['one'] / walls['one nosync'] - 1:.1%} of the time "
          f"on 1 job, {walls['all'] / walls['all nosync'] - 1:.1%} on {cores}; "
          f"{cores} jobs over 1 without syncing: {scaling_nosync:.2f}x ({nosync_range}); "
          f"the module alone on {len(in_memory)} files in memory: {module_scaling:.2f}x "
          f"({module_range}), what this machine gives "
          f"now (load average {os.getloadavg()[0]:.1f} after)")
    print(f"  --jobs {cores} against whole files on {2 * cores} plain threads with no job limit: "
          f"{walls['unlimited'] / walls['all']:.2f} of their rate; over --jobs 1 they give "
          f"{walls['one'] / walls['unlimited']:.2f}x")
    print(f"  rewriting the outputs of the last run (--overwrite): {cores} jobs over 1 "
          f"{walls['one rewrite'] / walls['all rewrite']:.2f}x; --jobs {cores} at "
          f"{walls['all'] / walls['all rewrite']:.2f} of its rate into an empty folder")
    print("targets (small images, syncing as by default)")
    for name, value, target, ok, aside in (
            (f"{cores} jobs over 1", scaling, ">= 1.70x", scaling >= 1.7,
             f"; the median of the rounds, which gave {scaling_range}"),
            (f"--jobs {cores} over {pillow} on {cores} threads", versus_pillow, ">= 5.00x",
             versus_pillow >= 5, "")):
        print(f"  {name:<{width}}  {value:6.2f}x  (target {target}): "
              f"{'met' if ok else 'MISSED'}{aside}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="24 textures of 512x512 and one round, in well under a minute")
    parser.add_argument("--files", type=int, help="textures in the folder (default 200)")
    parser.add_argument("--size", type=int, help="texture side (default 1024)")
    parser.add_argument("--rounds", type=int, help="runs of each case (default 3)")
    parser.add_argument("--seconds", type=float, help="per warp-alone case (default 1)")
    parser.add_argument("--small", type=int,
                        help="small images in the folder of the second case (default 2000)")
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    files = args.files or (24 if args.quick else 200)
    args.size = args.size or (512 if args.quick else 1024)
    rounds = args.rounds or (1 if args.quick else 3)
    small = args.small or (400 if args.quick else 2000)
    args.seconds = args.seconds or (0.4 if args.quick else 1.0)
    if args.child:
        child(args)
        return
    cores = os.process_cpu_count() or 1
    jobs = ["--jobs", str(cores)]
    lens = ["--lens", str(LENS), "--size", str(args.size)]
    pillow = pillow_build()

    with tempfile.TemporaryDirectory(prefix="bench_convert_") as tmp:
        src, out = Path(tmp) / "textures", Path(tmp) / "out"
        t0 = time.perf_counter()
        mp = make_folder(src, files, args.size, pictures=2 if args.quick else 4)
        every = sorted(src.rglob("*.*"))
        # A part of the folder with the same mix, for the slow cases.
        part = every[:: 2 if args.quick else 4]
        part_mp = mp * len(part) / files
        print(f"{files} textures of {args.size}x{args.size} ({mp:.0f} MP: "
              + ", ".join(f"{share:.0%} {kind}" for kind, share in MIX)
              + f") made in {time.perf_counter() - t0:.0f} s; {cores} cores; "
              f"medians of {rounds} round(s)")

        # Each case once a round, so that load from elsewhere falls on all of them alike.
        in_memory = [(path.name, path.read_bytes()) for path in every[:: max(1, files // 40)]]
        runs: Runs = {}
        module_1s: list[float] = []

        def note(key: str, seconds: float, cpu: float = 0.0) -> None:
            runs.setdefault(key, []).append((seconds, cpu))

        for _ in range(rounds):
            seconds, module, cpu = run_tool([src], out / "one", "--jobs", "1")
            note("one", seconds, cpu)
            module_1s.append(module)
            seconds, _, cpu = run_tool([src], out / "all", *jobs)
            note("all", seconds, cpu)
            seconds, _, cpu = run_tool([src], out / "nosync", *jobs, "--no-sync")
            note("nosync", seconds, cpu)
            note("module one", run_module(in_memory, 1)[0])
            note("module all", run_module(in_memory, cores)[0])
        note("dask", run_tool([src], out / "dask", *jobs, "--scheduler", "local")[0])
        note("pillow", *run_pillow(part, out / "pillow", cores))
        startup = cluster_startup()

        walls = {k: statistics.median(w for w, _ in v) for k, v in runs.items()}
        best = {k: min(w for w, _ in v) for k, v in runs.items()}
        busy = {k: statistics.median(c / w for w, c in v) for k, v in runs.items()}
        counts = {"pillow": (len(part), part_mp)}
        print("\nconversion, no map")
        rows = [("kelvor-convert --jobs 1", "one"),
                (f"kelvor-convert --jobs {cores}", "all"),
                (f"kelvor-convert --jobs {cores} --no-sync", "nosync"),
                (f"kelvor-convert --scheduler local ({cores} workers)", "dask"),
                (f"{pillow} script, {cores} threads ({len(part)} of the files)", "pillow")]
        width = max(len(name) for name, _ in rows)
        rate = print_rates(rows, walls, busy, counts, (files, mp), startup)
        print(f"  syncing each output costs {walls['all'] / walls['nosync'] - 1:.1%} of the "
              f"time on {cores} jobs")

        scaling, scaling_range = paired(runs, "one", "all")
        module_scaling, module_range = paired(runs, "module one", "module all")
        overhead = (walls["one"] - statistics.median(module_1s)) / statistics.median(module_1s)
        versus_pillow = rate["all"] / rate["pillow"]
        print(f"  {cores} threads over 1: {scaling:.2f}x (rounds {scaling_range}; best runs "
              f"{best['one'] / best['all']:.2f}x); the module alone on {len(in_memory)} files "
              f"in memory: {module_scaling:.2f}x ({module_range}; best "
              f"{best['module one'] / best['module all']:.2f}x), what this machine gives now")
        print("\ntargets")
        for name, value, target, ok in (
                (f"{cores} threads over 1", scaling, ">= 1.70x", scaling >= 1.7),
                ("tool's own time / module's time, 1 thread", overhead, "<= 15%",
                 overhead <= 0.15),
                (f"--jobs {cores} over {pillow} on {cores} threads", versus_pillow, ">= 3.00x",
                 versus_pillow >= 3)):
            shown = f"{value:.1%}" if "%" in target else f"{value:.2f}x"
            print(f"  {name:<{width}}  {shown:>7}  (target {target}): "
                  f"{'met' if ok else 'MISSED'}")

        small_case(Path(tmp), small, rounds, cores)

        # The warp's pool when several threads warp at once.
        one_at_a_time = threading.Lock()
        uv = lens_map(args.size, LENS)

        def gated() -> float:  # run_batch itself: the command has no such option
            with new_folder(out / "gate") as folder:
                tasks = plan_batch(part, folder)
                start = time.perf_counter()
                run_batch(tasks, uv, jobs=cores, warp_lock=one_at_a_time)
                return time.perf_counter() - start

        warp: dict[str, list[float]] = {}
        batch: dict[str, list[float]] = {}
        for _ in range(rounds):
            warp.setdefault("1 thread", []).append(
                warp_rate(1, args.seconds, args.size, nullcontext()))
            warp.setdefault("pool as it is", []).append(
                warp_rate(cores, args.seconds, args.size, nullcontext()))
            warp.setdefault("one warp at a time", []).append(
                warp_rate(cores, args.seconds, args.size, one_at_a_time))
            batch.setdefault("1 thread", []).append(
                run_tool(part, out / "lens1", "--jobs", "1", *lens)[0])
            batch.setdefault("pool as it is", []).append(
                run_tool(part, out / "lens", *jobs, *lens)[0])
            batch.setdefault("one warp at a time", []).append(gated())
            off = json.loads(subprocess.run(
                [sys.executable, __file__, "--size", str(args.size), "--seconds",
                 str(args.seconds), "--child", str(out / "off"), *map(str, part)],
                check=True, capture_output=True, text=True).stdout)
            warp.setdefault("pool off", []).append(off["warp"])
            batch.setdefault("pool off", []).append(off["batch"])

        print(f"\nwarp alone, {args.size}x{args.size} RGBA through a lens map, warps/s:")
        base = statistics.median(warp["1 thread"])
        for name, rates in warp.items():
            rate_ = statistics.median(rates)
            print(f"  {name:<20} {rate_:7.1f}  {rate_ / base:5.2f}x 1 thread")
        print(f"batches of {len(part)} files with --lens {LENS} --size {args.size}, files/s:")
        base = statistics.median(batch["1 thread"])
        for name, walls_ in batch.items():
            wall = statistics.median(walls_)
            print(f"  {name:<20} {len(part) / wall:7.1f}  {base / wall:5.2f}x 1 thread")


if __name__ == "__main__":
    main()
