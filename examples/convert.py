"""A small converter built on kelvor_native, end to end.

It makes its own inputs (a photo-like RGBA picture saved as PNG, the same
picture as an uncompressed DDS texture, and as BC1 and BC3 textures when an
encoder is installed), then for each input: reads it, warps it through a
lens-like UV map, and writes the result as a PNG, printing what each step
took. Usage: python examples/convert.py [--out DIR] [--size N]
"""

import argparse
import struct
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))

import kelvor_native as kn  # noqa: E402
from common import photo_like  # noqa: E402
from lens import lens_uv  # noqa: E402


def dds_header(height, width, fourcc=b"DX10", dxgi=None, flags=0x4):
    """A DDS header with the FourCC path, plus a DX10 header when dxgi is set."""
    header = bytearray(128)
    header[0:4] = b"DDS "
    struct.pack_into("<7I", header, 4, 124, 0x1007, height, width, 0, 0, 1)
    struct.pack_into("<2I4s", header, 76, 32, flags, fourcc)
    struct.pack_into("<I", header, 108, 0x1000)
    if dxgi is not None:
        header += struct.pack("<5I", dxgi, 3, 0, 1, 0)
    return bytes(header)


def make_inputs(folder, size):
    """Writes the sample inputs and returns their paths."""
    folder.mkdir(parents=True, exist_ok=True)
    picture = photo_like(size, size, 4, seed=7)
    paths = []

    png = folder / "picture.png"
    png.write_bytes(kn.write_png(picture))
    paths.append(png)

    bgra = np.ascontiguousarray(picture[..., [2, 1, 0, 3]])
    dds = folder / "picture_bgra.dds"
    dds.write_bytes(dds_header(size, size, dxgi=87) + bgra.tobytes())
    paths.append(dds)

    try:
        import etcpak
    except ImportError:
        print("  (etcpak not installed: no BC1/BC3 samples)")
    else:
        for name, fourcc, encode in (("bc1", b"DXT1", etcpak.compress_bc1),
                                     ("bc3", b"DXT5", etcpak.compress_bc3)):
            path = folder / f"picture_{name}.dds"
            path.write_bytes(dds_header(size, size, fourcc) + encode(picture.tobytes(), size, size))
            paths.append(path)
    return paths


def timed(label, fn):
    start = time.perf_counter()
    result = fn()
    print(f"  {label:<10} {(time.perf_counter() - start) * 1e3:8.1f} ms")
    return result


def convert(path, uv, out_folder):
    data = path.read_bytes()
    print(f"{path.name} ({len(data):,} bytes)")
    reader = kn.read_png if path.suffix == ".png" else kn.read_dds
    image = timed("read", lambda: reader(data))
    warped = timed("warp", lambda: kn.warp(image, uv))
    rgb = warped if warped.shape[2] in (3, 4) else np.repeat(warped[..., :1], 3, axis=2)
    encoded = timed("write", lambda: kn.write_png(np.ascontiguousarray(rgb)))
    target = out_folder / f"{path.stem}_lens.png"
    target.write_bytes(encoded)
    print(f"  -> {target} {image.shape} -> {warped.shape}, {len(encoded):,} bytes")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=Path("out"), help="output folder")
    parser.add_argument("--size", type=int, default=1024, help="picture and map size")
    args = parser.parse_args()

    print(f"Making sample inputs in {args.out / 'inputs'}")
    inputs = make_inputs(args.out / "inputs", args.size)
    uv = lens_uv(args.size)
    for path in inputs:
        try:
            convert(path, uv, args.out)
        except ValueError as error:
            print(f"  failed: {error}")


if __name__ == "__main__":
    main()
