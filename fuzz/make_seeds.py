"""Writes the fuzzers' crafted seed files to OUT/dds and OUT/png.

Small files reaching every decoding path: each DDS pixel format and block
format at awkward sizes, and PNGs of every colour type and bit depth,
interlaced, with palettes and transparency, split image data and APNG chunks.
fuzz/run.sh makes them afresh for every run (the same bytes each time) and
adds files made by other tools from ../shared when that folder exists.

Usage: python3 fuzz/make_seeds.py OUT
"""

from __future__ import annotations

import argparse
import random
import struct
import zlib
from collections.abc import Callable, Iterator
from pathlib import Path

rng = random.Random(20261216)


def dds_header(height: int, width: int, flags: int, fourcc: bytes = b"\0\0\0\0", bits: int = 0,
               masks: tuple[int, int, int, int] = (0, 0, 0, 0)) -> bytes:
    h = bytearray(128)
    h[0:4] = b"DDS "
    struct.pack_into("<7I", h, 4, 124, 0x1007, height, width, 0, 0, 1)
    struct.pack_into("<2I", h, 76, 32, flags)
    h[84:88] = fourcc
    struct.pack_into("<5I", h, 88, bits, *masks)
    return bytes(h)


def dx10(dxgi: int, alpha_mode: int = 0) -> bytes:
    return struct.pack("<5I", dxgi, 3, 0, 1, alpha_mode)


def noise(n: int) -> bytes:
    return bytes(rng.randrange(256) for _ in range(n))


def blocks(height: int, width: int, block_bytes: int, first: Callable[[int], int] | None = None) -> bytes:
    count = ((height + 3) // 4) * ((width + 3) // 4)
    out = bytearray()
    for i in range(count):
        b = bytearray(noise(block_bytes))
        if first is not None:
            b[0] = first(i)
        out += b
    return bytes(out)


def dds_seeds() -> dict[str, bytes]:
    s: dict[str, bytes] = {}
    RGB, LUM, PAL, FOURCC, ALPHA = 0x40, 0x20000, 0x20, 0x4, 0x1
    s["rgb24_5x3"] = dds_header(3, 5, RGB, bits=24, masks=(0xFF0000, 0xFF00, 0xFF, 0)) + noise(45)
    s["argb32_4x4"] = dds_header(4, 4, RGB | ALPHA, bits=32,
                                 masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000)) + noise(64)
    s["rgb565_3x2"] = dds_header(2, 3, RGB, bits=16, masks=(0xF800, 0x7E0, 0x1F, 0)) + noise(12)
    s["argb1555_2x2"] = dds_header(2, 2, RGB | ALPHA, bits=16,
                                   masks=(0x7C00, 0x3E0, 0x1F, 0x8000)) + noise(8)
    s["rgb_oddmask_2x2"] = dds_header(2, 2, RGB, bits=32,
                                      masks=(0x3FF00000, 0xFFC00, 0x3FF, 0)) + noise(16)
    s["lum8_3x3"] = dds_header(3, 3, LUM, bits=8) + noise(9)
    s["lum16a_2x3"] = dds_header(2, 3, LUM | ALPHA, bits=16) + noise(12)
    s["palette_3x2"] = dds_header(2, 3, PAL, bits=8) + noise(1024) + noise(6)
    for cc, bb in ((b"DXT1", 8), (b"DXT3", 16), (b"DXT5", 16), (b"ATI1", 8), (b"BC4U", 8),
                   (b"ATI2", 16), (b"BC5U", 16)):
        s[f"{cc.decode().lower()}_6x5"] = dds_header(5, 6, FOURCC, cc) + blocks(5, 6, bb)
    s["dxt1_1x1"] = dds_header(1, 1, FOURCC, b"DXT1") + noise(8)
    for dxgi, bb, alpha in ((28, 0, 0), (87, 0, 3), (71, 8, 0), (74, 16, 3), (77, 16, 0),
                            (80, 8, 0), (83, 16, 3)):
        data = noise(3 * 5 * 4) if bb == 0 else blocks(5, 3, bb)
        s[f"dx10_{dxgi}_3x5"] = (dds_header(5, 3, FOURCC, b"DX10") + dx10(dxgi, alpha) + data)
    # BC7: every mode (the lowest set bit of the first byte), and a reserved byte 0.
    modes = [1 << m for m in range(8)] + [0]
    s["bc7_9x9"] = (dds_header(9, 9, FOURCC, b"DX10") + dx10(98) +
                    blocks(9, 9, 16, first=lambda i: modes[i % 9]))
    s["bc7_opaque_4x8"] = (dds_header(4, 8, FOURCC, b"DX10") + dx10(97, 3) +
                           blocks(4, 8, 16, first=lambda i: 1 << (i % 8)))
    return s


def chunk(kind: bytes, body: bytes) -> bytes:
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


SIG = b"\x89PNG\r\n\x1a\n"
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def adam7_passes(w: int, h: int) -> Iterator[tuple[int, int]]:
    for x0, y0, dx, dy in ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4),
                           (1, 0, 2, 2), (0, 1, 1, 2)):
        pw, ph = max(0, (w - x0 + dx - 1) // dx), max(0, (h - y0 + dy - 1) // dy)
        yield pw, ph


def raw_rows(w: int, h: int, colour: int, depth: int, interlace: int) -> bytes:
    bits = CHANNELS[colour] * depth
    sizes = list(adam7_passes(w, h)) if interlace else [(w, h)]
    out = bytearray()
    for pw, ph in sizes:
        if pw == 0 or ph == 0:
            continue
        row = (pw * bits + 7) // 8
        for y in range(ph):
            data = noise(row)
            if colour == 3:  # keep indices inside a small palette now and then
                data = bytes(b & 0x55 for b in data) if y % 2 else data
            out += bytes([y % 5]) + data
    return bytes(out)


def png(w: int, h: int, colour: int, depth: int, interlace: int = 0,
        extra_before: list[tuple[bytes, bytes]] | tuple[()] = (), split: int = 1,
        after: list[tuple[bytes, bytes]] | tuple[()] = ()) -> bytes:
    ihdr = struct.pack(">IIBBBBB", w, h, depth, colour, 0, 0, interlace)
    z = zlib.compress(raw_rows(w, h, colour, depth, interlace), 9)
    parts = [z[i * len(z) // split:(i + 1) * len(z) // split] for i in range(split)]
    body = SIG + chunk(b"IHDR", ihdr)
    for kind, data in extra_before:
        body += chunk(kind, data)
    for p in parts:
        body += chunk(b"IDAT", p)
    for kind, data in after:
        body += chunk(kind, data)
    return body + chunk(b"IEND", b"")


def png_seeds() -> dict[str, bytes]:
    s: dict[str, bytes] = {}
    for colour, depths in ((0, (1, 2, 4, 8, 16)), (2, (8, 16)), (4, (8, 16)), (6, (8, 16))):
        for d in depths:
            s[f"c{colour}d{d}"] = png(7, 5, colour, d)
            s[f"c{colour}d{d}i"] = png(9, 10, colour, d, interlace=1)
    for d in (1, 2, 4, 8):
        plte = [(b"PLTE", noise(3 * min(1 << d, 5)))]
        s[f"c3d{d}"] = png(11, 3, 3, d, extra_before=plte)
        s[f"c3d{d}i_trns"] = png(6, 6, 3, d, 1, extra_before=plte + [(b"tRNS", noise(3))])
    s["c0d8_trns"] = png(4, 4, 0, 8, extra_before=[(b"tRNS", b"\0\x10")])
    s["c0d16_trns"] = png(4, 4, 0, 16, extra_before=[(b"tRNS", b"\x12\x34")])
    s["c2d8_trns"] = png(4, 4, 2, 8, extra_before=[(b"tRNS", noise(6))])
    s["c6d8_split"] = png(8, 8, 6, 8, split=4, extra_before=[(b"gAMA", b"\0\0\xb1\x8f")])
    s["c2d8_text"] = png(3, 3, 2, 8, extra_before=[(b"tEXt", b"k\0v"), (b"pHYs", noise(9))])
    actl = struct.pack(">II", 2, 0)
    fctl = struct.pack(">IIIIIHHBB", 0, 5, 4, 0, 0, 1, 10, 0, 0)
    fctl2 = struct.pack(">IIIIIHHBB", 1, 2, 2, 1, 1, 1, 10, 1, 1)
    fdat = struct.pack(">I", 2) + zlib.compress(raw_rows(2, 2, 6, 8, 0))
    s["apng"] = png(5, 4, 6, 8, extra_before=[(b"acTL", actl), (b"fcTL", fctl)],
                    after=[(b"fcTL", fctl2), (b"fdAT", fdat)])
    s["c2d8_1x1"] = png(1, 1, 2, 8)
    return s


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out", type=Path, help="folder to write dds/ and png/ into")
    args = parser.parse_args()
    for kind, seeds in (("dds", dds_seeds()), ("png", png_seeds())):
        folder = args.out / kind
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (folder / f"crafted_{name}.{kind}").write_bytes(data)


if __name__ == "__main__":
    main()
