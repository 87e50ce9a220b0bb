"""The demo of ``./run demo``: makes a sample folder, then converts it with kelvor-convert.

The sample folder (``out/inputs`` by default) holds a photo-like picture as PNG (RGBA and
RGB), as uncompressed DDS textures (BGRA and grey) and, when the etcpak encoder is installed, as BC1,
BC3 and BC7 textures; plus a truncated PNG, a file that is no texture at all and a BC6H
texture, which the module refuses, so the per-file errors show. It then runs

    kelvor-convert out/inputs --out out --lens 0.35 --size S --overwrite
                   --report out/report.jsonl

and exits 0 when exactly the three planted files failed.

    python examples/demo.py [--out DIR] [--size N]
"""

from __future__ import annotations

import argparse
import shlex
import struct
import subprocess
import sys
from pathlib import Path

import kelvor_native as kn
import numpy as np
import numpy.typing as npt

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))
from common import photo_like  # noqa: E402

BROKEN = ("broken/no_texture.dds", "broken/truncated.png", "textures/bc6h.dds")


def dds_header(size: int, fourcc: bytes = b"DX10", dxgi: int | None = None) -> bytes:
    """A DDS header for a square texture, with a DX10 header when ``dxgi`` is given."""
    header = bytearray(128)
    header[0:4] = b"DDS "
    struct.pack_into("<7I", header, 4, 124, 0x1007, size, size, 0, 0, 1)
    struct.pack_into("<2I4s", header, 76, 32, 0x4, fourcc)
    struct.pack_into("<I", header, 108, 0x1000)
    if dxgi is not None:
        header += struct.pack("<5I", dxgi, 3, 0, 1, 0)
    return bytes(header)


def make_inputs(folder: Path, size: int) -> None:
    """Writes the sample folder."""
    for sub in ("photos", "textures", "broken"):
        (folder / sub).mkdir(parents=True, exist_ok=True)
    picture: npt.NDArray[np.uint8] = photo_like(size, size, 4, seed=7)
    png = kn.write_png(picture)
    (folder / "photos/picture.png").write_bytes(png)
    (folder / "photos/picture_rgb.png").write_bytes(kn.write_png(picture[..., :3].copy()))
    luminance = bytearray(dds_header(size, fourcc=bytes(4)))
    struct.pack_into("<2I4x2I", luminance, 76, 32, 0x20000, 8, 0xFF)  # 8-bit luminance
    (folder / "photos/picture_grey.dds").write_bytes(bytes(luminance) + picture[..., 1].tobytes())
    bgra = np.ascontiguousarray(picture[..., [2, 1, 0, 3]])
    (folder / "textures/picture_bgra.dds").write_bytes(dds_header(size, dxgi=87) + bgra.tobytes())
    try:
        import etcpak
    except ImportError:
        print("(etcpak is not installed: no BC1, BC3 and BC7 samples)")
    else:
        rgba = picture.tobytes()
        (folder / "textures/picture_bc1.dds").write_bytes(
            dds_header(size, b"DXT1") + etcpak.compress_bc1(rgba, size, size))
        (folder / "textures/picture_bc3.dds").write_bytes(
            dds_header(size, b"DXT5") + etcpak.compress_bc3(rgba, size, size))
        (folder / "textures/picture_bc7.dds").write_bytes(
            dds_header(size, dxgi=98) + etcpak.compress_bc7(rgba, size, size, None))
    (folder / "broken/truncated.png").write_bytes(png[: len(png) // 2])
    (folder / "broken/no_texture.dds").write_bytes(b"just some text, saved as .dds\n")
    (folder / "textures/bc6h.dds").write_bytes(dds_header(4, dxgi=95) + bytes(16))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=Path("out"), help="demo folder")
    parser.add_argument("--size", type=int, default=1024, help="picture and map size")
    args = parser.parse_args()

    inputs, converted, report = args.out / "inputs", args.out, args.out / "report.jsonl"
    print(f"Making a sample folder in {inputs}")
    make_inputs(inputs, args.size)
    tool = Path(sys.executable).with_name("kelvor-convert")
    command = [str(tool), str(inputs), "--out", str(converted), "--lens", "0.35",
               "--size", str(args.size), "--overwrite", "--report", str(report)]
    print("$", shlex.join(["kelvor-convert", *command[1:]]), flush=True)
    status = subprocess.run(command, check=False).returncode

    import json

    failed = sorted(Path(record["input"]).relative_to(inputs).as_posix()
                    for line in report.read_text().splitlines()
                    if (record := json.loads(line))["status"] == "failed")
    print(f"Converted pictures are in {converted}, one JSON record per input in {report}")
    if status == 1 and failed == sorted(BROKEN):
        print("As expected, the three broken or unsupported samples failed and the rest "
              "converted.")
        return 0
    print(f"Unexpected: exit status {status}, failed {failed}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    raise SystemExit(main())
