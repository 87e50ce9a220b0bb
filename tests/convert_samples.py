"""Sample inputs for the converter's tests, each with the pixels its PNG output must hold.

PNG files are written here by a few lines of zlib (filter 0 on every row), so the expected
pixels follow from how each file was built, not from a decoder. DDS files are headers
written here plus pixel or block data; compressed blocks come from etcpak and their expected
pixels from texture2ddecoder, another decoder (BC rounding differs by up to 1 between
decoders).
"""

from __future__ import annotations

import struct
import zlib
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import numpy.typing as npt

Pixels = npt.NDArray[np.uint8]


@dataclass(frozen=True)
class Sample:
    name: str  # path relative to the sample folder
    data: bytes
    expected: Pixels | None  # (H, W, 3 or 4) of the output PNG, None for a file that fails
    tolerance: int = 0


def _chunk(kind: bytes, body: bytes) -> bytes:
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def png(samples: npt.NDArray[np.integer], color_type: int, bit_depth: int,
        plte: bytes | None = None, trns: bytes | None = None) -> bytes:
    """A PNG of (H, W, samples per pixel) integer samples at the given depth."""
    height, width, _ = samples.shape
    if bit_depth == 16:
        rows = samples.astype(">u2").reshape(height, -1).view(np.uint8)
    elif bit_depth == 8:
        rows = samples.astype(np.uint8).reshape(height, -1)
    else:  # 1, 2 or 4 bits, one sample per pixel, most significant bits first
        per_byte = 8 // bit_depth
        padded = np.zeros((height, -(-width // per_byte) * per_byte), np.uint8)
        padded[:, :width] = samples[..., 0]
        groups = padded.reshape(height, -1, per_byte)
        shifts = np.arange(per_byte - 1, -1, -1, dtype=np.uint8) * bit_depth
        rows = (groups << shifts).sum(axis=2, dtype=np.uint8)
    raw = b"".join(b"\0" + row.tobytes() for row in rows)
    ihdr = struct.pack(">2I5B", width, height, bit_depth, color_type, 0, 0, 0)
    out = b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", ihdr)
    if plte is not None:
        out += _chunk(b"PLTE", plte)
    if trns is not None:
        out += _chunk(b"tRNS", trns)
    return out + _chunk(b"IDAT", zlib.compress(raw)) + _chunk(b"IEND", b"")


def dds_header(height: int, width: int, flags: int, fourcc: bytes = bytes(4), bits: int = 0,
               masks: tuple[int, int, int, int] = (0, 0, 0, 0),
               dx10: tuple[int, int] | None = None) -> bytes:
    """A DDS header; ``dx10`` is (DXGI format, alpha mode) for the extra DX10 header."""
    h = bytearray(128)
    h[0:4] = b"DDS "
    struct.pack_into("<7I", h, 4, 124, 0x1007, height, width, 0, 0, 1)
    struct.pack_into("<2I4s5I", h, 76, 32, flags, fourcc, bits, *masks)
    struct.pack_into("<I", h, 108, 0x1000)
    if dx10 is not None:
        h += struct.pack("<5I", dx10[0], 3, 0, 1, dx10[1])
    return bytes(h)


RGB, ALPHA, LUMINANCE, FOURCC = 0x40, 0x1, 0x20000, 0x4


def _grey_to(grey: Pixels, alpha: Pixels | None = None) -> Pixels:
    planes = [grey, grey, grey] + ([] if alpha is None else [alpha])
    return np.stack(planes, axis=-1).astype(np.uint8)


def png_samples(rng: np.random.Generator) -> list[Sample]:
    """A PNG of every colour type, at 1, 4, 8 and 16 bits where the type allows."""
    h, w = 5, 7
    out: list[Sample] = []
    g = rng.integers(0, 256, (h, w), dtype=np.uint8)
    a = rng.integers(0, 256, (h, w), dtype=np.uint8)
    rgb = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
    rgba = rng.integers(0, 256, (h, w, 4), dtype=np.uint8)
    low = rng.integers(0, 256, (h, w, 4), dtype=np.uint16)  # 16-bit files keep the high byte

    bits1 = rng.integers(0, 2, (h, w), dtype=np.uint8)
    out.append(Sample("png/grey1.png", png(bits1[..., None], 0, 1), _grey_to(bits1 * 255)))
    nibbles = rng.integers(0, 16, (h, w), dtype=np.uint8)
    out.append(Sample("png/grey4.png", png(nibbles[..., None], 0, 4), _grey_to(nibbles * 17)))
    out.append(Sample("png/grey8.png", png(g[..., None], 0, 8), _grey_to(g)))
    grey16 = (g.astype(np.uint16) << 8) | low[..., 0]
    out.append(Sample("png/grey16.png", png(grey16[..., None], 0, 16), _grey_to(g)))
    key = int(g[0, 0])
    out.append(Sample("png/grey8_trns.png", png(g[..., None], 0, 8, trns=struct.pack(">H", key)),
                      _grey_to(g, np.where(g == key, 0, 255).astype(np.uint8))))
    out.append(Sample("png/grey_alpha8.png", png(np.stack([g, a], -1), 4, 8), _grey_to(g, a)))
    ga16 = (np.stack([g, a], -1).astype(np.uint16) << 8) | low[..., :2]
    out.append(Sample("png/grey_alpha16.png", png(ga16, 4, 16), _grey_to(g, a)))
    out.append(Sample("png/rgb8.png", png(rgb, 2, 8), rgb))
    rgb16 = (rgb.astype(np.uint16) << 8) | low[..., :3]
    out.append(Sample("png/rgb16.png", png(rgb16, 2, 16), rgb))
    out.append(Sample("png/rgba8.png", png(rgba, 6, 8), rgba))
    rgba16 = (rgba.astype(np.uint16) << 8) | low
    out.append(Sample("png/rgba16.png", png(rgba16, 6, 16), rgba))

    palette = rng.integers(0, 256, (16, 3), dtype=np.uint8)
    index = rng.integers(0, 16, (h, w), dtype=np.uint8)
    out.append(Sample("png/palette4.png", png(index[..., None], 3, 4, plte=palette.tobytes()),
                      palette[index]))
    trns = rng.integers(0, 256, 10, dtype=np.uint8)  # entries 10 to 15 stay opaque
    alpha = np.concatenate([trns, np.full(6, 255, np.uint8)])
    out.append(Sample("png/palette8_trns.png",
                      png(index[..., None], 3, 8, plte=palette.tobytes(), trns=trns.tobytes()),
                      np.concatenate([palette[index], alpha[index][..., None]], axis=-1)))
    return out


def dds_samples(rng: np.random.Generator) -> list[Sample]:
    """Uncompressed, luminance and DX10 textures, and BC1, BC3 and BC7 when etcpak and
    texture2ddecoder are installed."""
    h, w = 5, 6
    rgba = rng.integers(0, 256, (h, w, 4), dtype=np.uint8)
    bgra = np.ascontiguousarray(rgba[..., [2, 1, 0, 3]])
    opaque = rgba.copy()
    opaque[..., 3] = 255
    out = [
        Sample("dds/argb32.dds", dds_header(h, w, RGB | ALPHA, bits=32,
                                            masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000))
               + bgra.tobytes(), rgba),
        Sample("dds/rgb24.dds", dds_header(h, w, RGB, bits=24, masks=(0xFF0000, 0xFF00, 0xFF, 0))
               + bgra[..., :3].tobytes(), opaque),
        Sample("dds/lum8.dds", dds_header(h, w, LUMINANCE, bits=8, masks=(0xFF, 0, 0, 0))
               + rgba[..., 0].tobytes(), _grey_to(rgba[..., 0], np.full((h, w), 255, np.uint8))),
        Sample("dds/dx10_bgra.dds", dds_header(h, w, FOURCC, b"DX10", dx10=(87, 0))
               + bgra.tobytes(), rgba),
        # A DX10 header that marks the alpha as opaque gives RGB.
        Sample("dds/dx10_rgba_opaque.dds", dds_header(h, w, FOURCC, b"DX10", dx10=(28, 3))
               + rgba.tobytes(), rgba[..., :3].copy()),
    ]
    try:
        import etcpak
        import texture2ddecoder as t2d
    except ImportError:
        return out
    bh, bw = 8, 12
    picture = rng.integers(0, 256, (bh, bw, 4), dtype=np.uint8)
    for name, fourcc, dx10, encode, decode in (
            ("bc1", b"DXT1", None, etcpak.compress_bc1, t2d.decode_bc1),
            ("bc3", b"DXT5", None, etcpak.compress_bc3, t2d.decode_bc3),
            ("bc7", b"DX10", (98, 0), lambda d, x, y: etcpak.compress_bc7(d, x, y, None),
             t2d.decode_bc7)):
        blocks = encode(picture.tobytes(), bw, bh)
        pixels = np.frombuffer(decode(blocks, bw, bh), np.uint8).reshape(bh, bw, 4)
        out.append(Sample(f"dds/blocks/{name}.dds",
                          dds_header(bh, bw, FOURCC, fourcc, dx10=dx10) + blocks,
                          np.ascontiguousarray(pixels[..., [2, 1, 0, 3]]), tolerance=1))
    return out


def broken_samples(rng: np.random.Generator) -> list[Sample]:
    """Files the module refuses: damaged, unsupported, or not images at all."""
    good = png(rng.integers(0, 256, (4, 4, 3), dtype=np.uint8), 2, 8)
    bad_crc = bytearray(good)
    bad_crc[29] ^= 0xFF  # inside the IHDR chunk's CRC
    return [
        Sample("broken/truncated.png", good[: len(good) // 2], None),
        Sample("broken/bad_crc.png", bytes(bad_crc), None),
        Sample("broken/text.dds", b"not a texture\n", None),
        Sample("broken/empty.png", b"", None),
        Sample("broken/bc6h.dds", dds_header(4, 4, FOURCC, b"DX10", dx10=(95, 0)) + bytes(16),
               None),
        Sample("broken/too_wide.dds", dds_header(4, 65536, RGB | ALPHA, bits=32,
                                                 masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000)),
               None),
    ]


def all_samples(seed: int = 20261216) -> list[Sample]:
    rng = np.random.default_rng(seed)
    return png_samples(rng) + dds_samples(rng) + broken_samples(rng)


def write(folder: Path, samples: list[Sample]) -> None:
    for sample in samples:
        path = folder / sample.name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(sample.data)


def output_name(name: str) -> str:
    """The output path of a sample, relative to the output folder."""
    return name[: -len(".png")] + ".png"
