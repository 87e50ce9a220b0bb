"""Guest instructions per output pixel on AArch64, counted under emulation.

Emulation says nothing about time, but it can count exactly what a program
asks of the processor: the guest instructions it executes. Each case runs in
an arm64 Debian root under a qemu-aarch64 built with TCG plugins (the insn
plugin, with inline counters, counts every instruction every thread
executes), once with N calls and
once with none, after the same imports, input loading and one warm-up call;
(count(N) - count(0)) / N is the cost of one call, divided here by the
pixels it outputs. Repeated runs agree to about 0.2 %.

Ours runs through the Python module, as the peers do (Pillow, OpenCV and
imagecodecs, from their own aarch64 wheels), so every library pays its own
call overhead the same way. The module itself reads no configuration, so the
instruction-set level is chosen by the build: a build with -DKELVOR_PORTABLE=ON
has no vector code at all (the scalar level); the default build runs the
highest level it has (NEON on AArch64). Each build is
named on the command line with the folder that holds it; the last one named
is the highest level, held to the targets printed after the table.

`./run arm64 --count` makes the root, the builds and qemu, and runs this as

    python bench/count_instructions.py host --root ROOT --qemu DIR \\
        --ours scalar=/build/portable --ours NEON=/build/default [--calls N] [--cases ...]

Inside the root, under qemu, the same file runs one case (the `guest`
command).
"""

from __future__ import annotations

import argparse
import importlib
import io
import os
import re
import shutil
import subprocess
import sys
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
SIZE = 512
PEERS = ("Pillow", "OpenCV", "imagecodecs")
# Where things are inside the root.
GUEST_PYTHON = "/opt/venv/bin/python3"
GUEST_SCRIPT = "/src/kelvor_native/bench/count_instructions.py"
GUEST_INPUTS = "/tmp/count-inputs"
GUEST_QEMU = "/opt/kelvor-qemu"


@dataclass(frozen=True)
class Case:
    name: str
    pixels: int  # output pixels of one call
    peers: tuple[str, ...]  # the peers that do this work


CASES = {
    c.name: c
    for c in (
        Case("warp RGBA straight", SIZE * SIZE, ("OpenCV",)),
        Case("warp RGBA premultiplied", SIZE * SIZE, ("OpenCV",)),
        Case("read_png RGB8", SIZE * SIZE, PEERS),
        Case("read_png grey8", SIZE * SIZE, PEERS),
        Case("write_png RGB", SIZE * SIZE, PEERS),
        Case("read_dds BC1", SIZE * SIZE, ("Pillow", "imagecodecs")),
        Case("read_dds BC7", SIZE * SIZE, ("Pillow", "imagecodecs")),
    )
}


# ---------------------------------------------------------------- guest side


def guest_call(case: str, library: str, inputs: Path) -> Callable[[], object]:
    """One call of `case` in `library`, its inputs loaded."""
    import numpy as np

    def array(name: str) -> np.ndarray:
        return np.ascontiguousarray(np.load(inputs / f"{name}.npy"))

    def data(name: str) -> bytes:
        return (inputs / name).read_bytes()

    if case.startswith("warp"):
        image = array("premultiplied" if "premultiplied" in case else "straight")
        uv = array("uv")
        if library == "kelvor":
            import kelvor_native

            return lambda: kelvor_native.warp(image, uv)
        import cv2

        # The same sampling in pixel coordinates, maps made outside the call.
        h, w = image.shape[:2]
        map_x = uv[..., 0] * np.float32(w) - np.float32(0.5)
        map_y = (np.float32(1) - uv[..., 1]) * np.float32(h) - np.float32(0.5)
        return lambda: cv2.remap(image, map_x, map_y, cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
    if case.startswith("read_png"):
        png = data("grey8.png" if "grey8" in case else "rgb8.png")
        if library == "kelvor":
            import kelvor_native

            return lambda: kelvor_native.read_png(png)
        if library == "Pillow":
            from PIL import Image

            return lambda: np.asarray(Image.open(io.BytesIO(png)))
        if library == "OpenCV":
            import cv2

            return lambda: cv2.imdecode(np.frombuffer(png, np.uint8), cv2.IMREAD_UNCHANGED)
        import imagecodecs

        return lambda: imagecodecs.png_decode(png)
    if case == "write_png RGB":
        rgb = array("rgb")
        if library == "kelvor":
            import kelvor_native

            return lambda: kelvor_native.write_png(rgb)
        if library == "Pillow":
            from PIL import Image

            def pillow() -> bytes:
                out = io.BytesIO()
                Image.fromarray(rgb).save(out, format="PNG", compress_level=6)
                return out.getvalue()

            return pillow
        if library == "OpenCV":
            import cv2

            return lambda: cv2.imencode(".png", rgb, [cv2.IMWRITE_PNG_COMPRESSION, 6])
        import imagecodecs

        return lambda: imagecodecs.png_encode(rgb, level=6)
    if case.startswith("read_dds"):
        fmt = case.split()[-1].lower()
        dds = data(f"{fmt}.dds")
        if library == "kelvor":
            import kelvor_native

            return lambda: kelvor_native.read_dds(dds)
        if library == "Pillow":
            from PIL import Image

            def pillow_dds() -> object:
                with Image.open(io.BytesIO(dds)) as im:
                    im.load()
                    return im

            return pillow_dds
        import imagecodecs

        blocks = data(f"{fmt}.blocks")
        number = int(fmt[2:])
        return lambda: imagecodecs.bcn_decode(blocks, number, shape=(SIZE, SIZE, 4))
    raise SystemExit(f"no case {case!r}")


def guest(case: str, library: str, calls: int, inputs: Path) -> None:
    if library == "OpenCV":
        import cv2

        # OpenCV's worker threads wait by spinning, which would be counted;
        # every library's work is counted on one thread.
        cv2.setNumThreads(1)
    call = guest_call(case, library, inputs)
    call()  # warm-up: first-call work (lazy imports, tables) is not counted
    for _ in range(calls):
        call()


# ----------------------------------------------------------------- host side


def make_inputs(out: Path) -> None:
    """The cases' inputs, made here (NumPy, Pillow and etcpak of .venv)."""
    import etcpak
    import numpy as np
    from PIL import Image

    # The benchmarks' own image maker, DDS header and lens map (untyped
    # modules, used as they are).
    sys.path[:0] = [str(HERE), str(HERE.parent / "examples")]
    photo_like: Callable[..., np.ndarray] = importlib.import_module("common").photo_like
    dds_file: Callable[[int, int, int, bytes], bytes] = importlib.import_module("bench_dds").dds_file
    lens_uv: Callable[[int], np.ndarray] = importlib.import_module("lens").lens_uv

    out.mkdir(parents=True, exist_ok=True)
    # The warp benchmark's inputs, at SIZE: straight alpha kept high, and
    # alpha over the whole range, which takes the premultiplied path.
    premultiplied = photo_like(SIZE, SIZE, 4, seed=1)
    straight = premultiplied.copy()
    straight[..., 3] = np.maximum(straight[..., 3], 200)
    np.save(out / "premultiplied.npy", premultiplied)
    np.save(out / "straight.npy", straight)
    np.save(out / "uv.npy", lens_uv(SIZE))
    rgb = photo_like(SIZE, SIZE, 3, seed=7)
    np.save(out / "rgb.npy", rgb)
    for name, pixels in (("rgb8.png", rgb), ("grey8.png", rgb[..., 1])):
        buf = io.BytesIO()
        Image.fromarray(pixels).save(buf, "PNG", compress_level=6)
        (out / name).write_bytes(buf.getvalue())
    rgba = photo_like(SIZE, SIZE, 4, seed=3).tobytes()
    bc7_params = etcpak.BC7CompressBlockParams()
    for name, dxgi in (("bc1", 71), ("bc7", 98)):
        if name == "bc1":
            blocks = etcpak.compress_bc1(rgba, SIZE, SIZE)
        else:
            blocks = etcpak.compress_bc7(rgba, SIZE, SIZE, bc7_params)
        (out / f"{name}.blocks").write_bytes(blocks)
        (out / f"{name}.dds").write_bytes(dds_file(dxgi, SIZE, SIZE, blocks))


def count(root: Path, case: str, library: str, calls: int, pythonpath: str) -> int:
    """Guest instructions of one run of the guest side, all threads."""
    log = root / "tmp" / "insn.log"
    log.unlink(missing_ok=True)
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": "/root", "PYTHONHASHSEED": "0",
           "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "PYTHONDONTWRITEBYTECODE": "1"}
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    # chroot is looked up here (in /usr/sbin), not on the guest's PATH.
    chroot = shutil.which("chroot") or "/usr/sbin/chroot"
    command = [chroot, str(root), f"{GUEST_QEMU}/ld.so", "--library-path", f"{GUEST_QEMU}/lib",
               f"{GUEST_QEMU}/qemu-aarch64", "-plugin", f"{GUEST_QEMU}/libinsn.so,inline=on", "-d", "plugin",
               "-D", "/tmp/insn.log", GUEST_PYTHON, GUEST_SCRIPT, "guest", case, library, str(calls)]
    run = subprocess.run(command, env=env, capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError(f"{library} {case}: exit {run.returncode}\n{run.stderr[-2000:]}")
    text = log.read_text()
    total = re.findall(r"total insns: (\d+)", text)
    if total:
        return int(total[-1])
    per_cpu = re.findall(r"insns: (\d+)", text)
    if not per_cpu:
        raise RuntimeError(f"no instruction count in {log}:\n{text[-2000:]}")
    return sum(int(n) for n in per_cpu)


def per_pixel(root: Path, case: Case, library: str, calls: int, pythonpath: str) -> float:
    base = count(root, case.name, library, 0, pythonpath)
    full = count(root, case.name, library, calls, pythonpath)
    return (full - base) / calls / case.pixels


def host(args: argparse.Namespace) -> None:
    root: Path = args.root
    qemu: Path = args.qemu
    # The plugin qemu and the inputs, inside the root.
    guest_qemu = root / GUEST_QEMU.lstrip("/")
    shutil.rmtree(guest_qemu, ignore_errors=True)
    shutil.copytree(qemu, guest_qemu, symlinks=False)
    make_inputs(root / GUEST_INPUTS.lstrip("/"))
    ours: list[tuple[str, str]] = args.ours
    columns = [f"ours, {name}" for name, _ in ours] + list(PEERS)
    print(f"Guest instructions per output pixel on AArch64 (qemu {(qemu / 'VERSION').read_text().strip()},"
          f" insn plugin), {SIZE}x{SIZE}, (count({args.calls} calls) - count(0)) / {args.calls}:\n")
    header = f"| {'case':<24} | " + " | ".join(f"{c:>13}" for c in columns) + " |"
    print(header)
    print("|" + "|".join("-" * (len(cell) + 2) for cell in header.split("|")[1:-1]) + "|", flush=True)
    # results[case][column]: instructions per output pixel.
    results: dict[str, dict[str, float]] = {}
    for name in args.cases:
        case = CASES[name]
        row = results.setdefault(name, {})
        for label, path in ours:
            row[label] = per_pixel(root, case, "kelvor", args.calls, path)
        for peer in PEERS:
            if peer in case.peers:
                row[peer] = per_pixel(root, case, peer, args.calls, "")
        cells = [f"{row[label]:.1f}" for label, _ in ours] + [f"{row[p]:.1f}" if p in row else "" for p in PEERS]
        print(f"| {name:<24} | " + " | ".join(f"{c:>13}" for c in cells) + " |", flush=True)
    print()
    for line in targets(results, [label for label, _ in ours]):
        print(line)


# The cases whose vector level must need at most half the scalar level's
# instructions: warp rows and the BCn blocks. read_png's count is mostly the
# inflate both levels share; its unfiltering is held to that by
# `./run arm64 --count-kernels`, which counts the kernels alone.
HALVED = ("warp RGBA straight", "warp RGBA premultiplied", "read_dds BC1", "read_dds BC7")


def targets(results: dict[str, dict[str, float]], labels: list[str]) -> list[str]:
    """Which targets the counts meet: the vector level at most half the scalar
    one where it has kernels, and ours below every peer on every case."""
    lines = ["Targets:"]
    best = labels[-1]  # the highest level counted
    if "scalar" in labels and best != "scalar":
        for name in HALVED:
            if name in results:
                row = results[name]
                ratio = row[best] / row["scalar"]
                verdict = "met" if ratio <= 0.5 else "NOT met"
                lines.append(f"- {name}: {best} / scalar = {ratio:.2f} (at most 0.50: {verdict})")
    for name, row in results.items():
        peers = {p: n for p, n in row.items() if p in PEERS}
        if not peers:
            continue
        fewest = min(peers, key=lambda p: peers[p])
        verdict = "met" if row[best] < peers[fewest] else "NOT met"
        lines.append(f"- {name}: {best} {row[best]:.1f} against the fewest of the peers, {fewest} "
                     f"{peers[fewest]:.1f} (fewer than every peer: {verdict})")
    return lines


def build(text: str) -> tuple[str, str]:
    """NAME=PATH of --ours."""
    name, sep, path = text.partition("=")
    if not sep or not name or not path:
        raise argparse.ArgumentTypeError(f"expected NAME=PATH, got {text!r}")
    return name, path


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    sub = parser.add_subparsers(dest="command", required=True)
    h = sub.add_parser("host", help="count every case (run here, as root)")
    h.add_argument("--root", type=Path, required=True, help="the arm64 root, ready (see ./run arm64 --count)")
    h.add_argument("--qemu", type=Path, required=True, help="scripts/qemu_plugins.sh's folder")
    h.add_argument("--ours", action="append", required=True, type=build, metavar="NAME=PATH",
                   help="a build of ours: its name and its folder inside the root (PYTHONPATH)")
    h.add_argument("--calls", type=int, default=4, help="calls counted per case (default 4)")
    h.add_argument("--cases", nargs="+", choices=list(CASES), default=list(CASES), metavar="CASE")
    g = sub.add_parser("guest", help="one case, inside the root under qemu")
    g.add_argument("case", choices=list(CASES))
    g.add_argument("library", choices=["kelvor", *PEERS])
    g.add_argument("calls", type=int)
    args = parser.parse_args()
    if args.command == "host":
        host(args)
    else:
        guest(args.case, args.library, args.calls, Path(GUEST_INPUTS))


if __name__ == "__main__":
    os.environ.setdefault("PYTHONHASHSEED", "0")
    main()
