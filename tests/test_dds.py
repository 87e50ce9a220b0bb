"""read_dds: the container, the uncompressed, luminance and palette surfaces,
the block grid with BC1-BC5 (BC7 blocks have their own tests), real files
made by other tools, and files made here by independent encoders.

The oracle is `ref_read`, a small reference reader written below from the
file format: header checks, the choice of decoder, and decoders whose
rounding is stated as exact rational arithmetic (nearest integer, halves up)
rather than as the fixed-point formulas a fast decoder uses."""

from __future__ import annotations

import io
import struct
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import Any, TypedDict, cast

import numpy as np
import numpy.typing as npt
import pytest

import kelvor_native

RGB, LUMINANCE, PALETTE, FOURCC, ALPHA = 0x40, 0x20000, 0x20, 0x4, 0x1

FOURCC_FORMATS = {b"DXT1": "BC1", b"DXT3": "BC2", b"DXT5": "BC3", b"ATI1": "BC4",
                  b"BC4U": "BC4", b"ATI2": "BC5", b"BC5U": "BC5"}
DXGI_FORMATS = {**{n: "RGBA" for n in (27, 28, 29)}, **{n: "BGRA" for n in (87, 90, 91)},
                **{n: "BC1" for n in (70, 71, 72)}, **{n: "BC2" for n in (73, 74, 75)},
                **{n: "BC3" for n in (76, 77, 78)}, **{n: "BC4" for n in (79, 80)},
                **{n: "BC5" for n in (82, 83)}, **{n: "BC7" for n in (97, 98, 99)}}
BLOCK_BYTES = {"BC1": 8, "BC2": 16, "BC3": 16, "BC4": 8, "BC5": 16, "BC7": 16}
FOURCC_OF = {"BC1": b"DXT1", "BC2": b"DXT3", "BC3": b"DXT5", "BC4": b"ATI1", "BC5": b"ATI2"}
DXGI_OF = {"BC1": 71, "BC2": 74, "BC3": 77, "BC4": 80, "BC5": 83, "BC7": 98}


# --------------------------------------------------------------------------
# Building files


def dds(width: int, height: int, payload: bytes = b"", *, flags: int = FOURCC, fourcc: bytes = b"\0\0\0\0",
        bits: int = 0, masks: Sequence[int] = (0, 0, 0, 0), dxgi: int | None = None, alpha_mode: int = 0) -> bytes:
    """A DDS file: magic, 124-byte header, optional DX10 header, payload."""
    h = bytearray(128)
    h[0:4] = b"DDS "
    struct.pack_into("<7I", h, 4, 124, 0x1007, height, width, 0, 0, 1)
    struct.pack_into("<2I4s5I", h, 76, 32, flags, b"DX10" if dxgi is not None else fourcc,
                     bits, *masks)
    if dxgi is not None:
        h += struct.pack("<5I", dxgi, 3, 0, 1, alpha_mode)
    return bytes(h) + payload


class DdsFields(TypedDict, total=False):
    """Keyword arguments of `dds`."""
    flags: int
    fourcc: bytes
    bits: int
    masks: Sequence[int]
    dxgi: int | None
    alpha_mode: int


def block_file(fmt: str, width: int, height: int, payload: bytes, container: str = "fourcc") -> bytes:
    if container == "fourcc":
        return dds(width, height, payload, fourcc=FOURCC_OF[fmt])
    return dds(width, height, payload, dxgi=DXGI_OF[fmt], alpha_mode=3 if container == "dx10-opaque" else 0)


def grid_bytes(fmt: str, width: int, height: int) -> int:
    return ((width + 3) // 4) * ((height + 3) // 4) * BLOCK_BYTES[fmt]


def read_error(data: bytes) -> str:
    with pytest.raises(ValueError) as info:
        kelvor_native.read_dds(data)
    assert type(info.value) is ValueError
    return str(info.value)


# --------------------------------------------------------------------------
# Reference reader


def rnd(num: npt.NDArray[np.int64], den: int) -> npt.NDArray[np.int64]:
    """num / den rounded to the nearest integer, halves up (integer arrays)."""
    return (2 * num + den) // (2 * den)


def ref_color(b: npt.NDArray[np.integer[Any]], opaque_only: bool) -> npt.NDArray[np.int64]:
    """Colour halves (N, 8) -> (N, 16, 4) RGBA."""
    b = b.astype(np.int64)
    c0 = b[:, 0] | b[:, 1] << 8
    c1 = b[:, 2] | b[:, 3] << 8
    four = (c0 > c1) | opaque_only
    pal = np.zeros((len(b), 4, 4), np.int64)
    fields = [(11, 31), (5, 63), (0, 31)]
    for ch, (shift, top) in enumerate(fields):
        v0, v1 = (c0 >> shift) & top, (c1 >> shift) & top
        # Endpoints scaled exactly to 0..255; colours 2 and 3 are the exact
        # thirds (or the midpoint) of the unrounded endpoints, then rounded.
        pal[:, 0, ch] = rnd(v0 * 255, top)
        pal[:, 1, ch] = rnd(v1 * 255, top)
        pal[:, 2, ch] = np.where(four, rnd((2 * v0 + v1) * 255, 3 * top), rnd((v0 + v1) * 255, 2 * top))
        pal[:, 3, ch] = np.where(four, rnd((v0 + 2 * v1) * 255, 3 * top), 0)
    pal[:, :3, 3] = 255
    pal[:, 3, 3] = np.where(four, 255, 0)
    idx = ((b[:, 4:8, None] >> (2 * np.arange(4))) & 3).reshape(-1, 16)
    return np.take_along_axis(pal, idx[:, :, None], 1)


def ref_interpolated(b: npt.NDArray[np.integer[Any]]) -> npt.NDArray[np.int64]:
    """Interpolated single-channel halves (N, 8) -> (N, 16)."""
    b = b.astype(np.int64)
    e0, e1 = b[:, :1], b[:, 1:2]
    k = np.arange(2, 8)
    eight = rnd((8 - k) * e0 + (k - 1) * e1, 7)
    k = np.arange(2, 6)
    six = np.concatenate([rnd((6 - k) * e0 + (k - 1) * e1, 5),
                          np.zeros_like(e0), np.full_like(e0, 255)], 1)
    pal = np.concatenate([e0, e1, np.where(e0 > e1, eight, six)], 1)
    bits = cast(npt.NDArray[np.int64], sum(b[:, 2 + i] << (8 * i) for i in range(6)))
    idx = (bits[:, None] >> (3 * np.arange(16))) & 7
    return np.take_along_axis(pal, idx, 1)


def ref_explicit(b: npt.NDArray[np.integer[Any]]) -> npt.NDArray[np.int64]:
    """4-bit alpha halves (N, 8) -> (N, 16)."""
    b = b.astype(np.int64)
    return np.stack([b & 15, b >> 4], 2).reshape(-1, 16) * 17


def ref_blocks(fmt: str, data: bytes, width: int, height: int) -> npt.NDArray[np.uint8]:
    """The surface of a BC1-BC5 grid with its own channel count (4, 1 or 3)."""
    bw, bh = (width + 3) // 4, (height + 3) // 4
    blk = np.frombuffer(data, np.uint8, bw * bh * BLOCK_BYTES[fmt]).reshape(bw * bh, -1)
    if fmt == "BC1":
        px = ref_color(blk, False)
    elif fmt in ("BC2", "BC3"):
        px = ref_color(blk[:, 8:], True)
        px[:, :, 3] = ref_explicit(blk[:, :8]) if fmt == "BC2" else ref_interpolated(blk[:, :8])
    elif fmt == "BC4":
        px = ref_interpolated(blk)[:, :, None]
    else:
        px = np.stack([ref_interpolated(blk[:, :8]), ref_interpolated(blk[:, 8:]),
                       np.zeros((len(blk), 16), np.int64)], 2)
    c = px.shape[2]
    img = px.reshape(bh, bw, 4, 4, c).transpose(0, 2, 1, 3, 4).reshape(4 * bh, 4 * bw, c)
    return img[:height, :width].astype(np.uint8)


def ref_adjust(img: npt.NDArray[np.uint8], channels: int) -> npt.NDArray[np.uint8]:
    """Channel rule: 1 -> v v v 255, 2 -> v v v a, 3 -> r g b 255, then keep `channels`."""
    h, w, c = img.shape
    four = np.full((h, w, 4), 255, np.uint8)
    if c <= 2:
        four[..., :3] = img[..., :1]
        if c == 2:
            four[..., 3] = img[..., 1]
    else:
        four[..., :c] = img
    return four[..., :channels]


def ref_masked(data: bytes, width: int, height: int, bits: int, masks: Sequence[int],
               alpha: bool) -> npt.NDArray[np.uint8]:
    bpp = bits // 8
    n = width * height
    raw = np.frombuffer(data, np.uint8, n * bpp).reshape(n, bpp).astype(np.uint64)
    value = cast(npt.NDArray[np.uint64], sum(raw[:, k] << np.uint64(8 * k) for k in range(bpp)))
    out: list[npt.NDArray[np.uint8]] = []
    for m in masks[:4 if alpha else 3]:
        if m == 0:
            out.append(np.zeros(n, np.uint8))
            continue
        s = (m & -m).bit_length() - 1
        top = m >> s
        v = (value & np.uint64(m)) >> np.uint64(s)
        out.append(((v * np.uint64(255) + np.uint64(top // 2)) // np.uint64(top)).astype(np.uint8))
    return np.stack(out, 1).reshape(height, width, len(out))


class Refused(Exception):
    pass


def ref_read(data: bytes) -> npt.NDArray[np.uint8]:
    """The reference reader; raises Refused(message) where read_dds must fail."""
    if len(data) < 128 or data[:4] != b"DDS ":
        raise Refused("Invalid DDS header")
    u32: Callable[[int], int] = lambda off: struct.unpack_from("<I", data, off)[0]  # noqa: E731
    height, width, flags, fourcc = u32(12), u32(16), u32(80), data[84:88]
    if not (1 <= width <= 16384 and 1 <= height <= 16384):
        raise Refused(f"Unsupported DDS size {width}x{height}")
    dx10 = fourcc == b"DX10" and len(data) >= 148
    out = 3 if dx10 and (u32(144) & 7) == 3 else 4
    n = width * height
    body = data[128:]
    if flags & RGB:
        alpha = bool(flags & ALPHA)
        bits = u32(88)
        masks = [u32(92), u32(96), u32(100), u32(104) if alpha else 0]
        if not 1 <= bits // 8 <= 4 or len(body) < n * (bits // 8):
            raise Refused("Truncated or unsupported DDS")
        img = ref_masked(body, width, height, bits, masks, alpha)
    elif flags & LUMINANCE:
        bits = u32(88)
        if bits == 8 or (bits == 16 and flags & ALPHA):
            c = bits // 8
            if len(body) < n * c:
                raise Refused("Truncated DDS")
            img = np.frombuffer(body, np.uint8, n * c).reshape(height, width, c)
        else:
            raise Refused(f"Unsupported DDS luminance ({bits} bits)")
    elif flags & PALETTE:
        if len(body) < n + 1024:
            raise Refused("Truncated DDS")
        pal = np.frombuffer(body, np.uint8, 1024).reshape(256, 4)
        img = pal[np.frombuffer(body, np.uint8, n, 1024)].reshape(height, width, 4)
    else:
        if dx10:
            fmt = DXGI_FORMATS.get(u32(128))
            if fmt is None:
                raise Refused(f"Unsupported DDS format (DXGI {u32(128)})")
            body = data[148:]
        elif flags & FOURCC:
            fmt = FOURCC_FORMATS.get(fourcc)
            if fmt is None:
                raise Refused(f"Unsupported DDS format ({fourcc.decode('utf-8', 'replace')})")
        else:
            raise Refused("Unsupported DDS pixel format")
        if fmt in ("RGBA", "BGRA"):
            if len(body) < 4 * n:
                raise Refused("Truncated DDS")
            img = np.frombuffer(body, np.uint8, 4 * n).reshape(height, width, 4)
            if fmt == "BGRA":
                img = img[..., [2, 1, 0, 3]]
        else:
            if len(body) < grid_bytes(fmt, width, height):
                raise Refused("Truncated DDS")
            if fmt == "BC7":
                raise NotImplementedError("BC7 blocks are checked in test_bc7.py")
            img = ref_blocks(fmt, body, width, height)
    return ref_adjust(img, out)


def check_against_reference(data: bytes) -> npt.NDArray[np.uint8] | None:
    try:
        expected = ref_read(data)
    except Refused as refused:
        assert read_error(data) == str(refused)
        return None
    got = kelvor_native.read_dds(data)
    assert got.dtype == np.uint8 and got.flags.c_contiguous
    assert got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)
    return got


# --------------------------------------------------------------------------
# Container


def test_invalid_header() -> None:
    good = dds(4, 4, bytes(8), fourcc=b"DXT1")
    assert kelvor_native.read_dds(good).shape == (4, 4, 4)
    for data in (b"", b"DDS ", good[:127], b"DDS!" + good[4:], b"dds " + good[4:], bytes(200)):
        assert read_error(data) == "Invalid DDS header"


@pytest.mark.parametrize("width, height", [(0, 512), (512, 0), (16385, 1), (1, 16385),
                                           (16385, 16385), (0xFFFFFFFF, 5), (7, 0x80000000)])
def test_unsupported_size(width: int, height: int) -> None:
    assert read_error(dds(width, height, bytes(64), fourcc=b"DXT1")) == \
        f"Unsupported DDS size {width}x{height}"


@pytest.mark.parametrize("width, height", [(16384, 1), (1, 16384), (16384, 5)])
def test_largest_sizes(width: int, height: int) -> None:
    rng = np.random.default_rng(width + height)
    payload = rng.integers(0, 256, grid_bytes("BC4", width, height), np.uint8).tobytes()
    check_against_reference(dds(width, height, payload, fourcc=b"ATI1"))
    assert read_error(dds(width, height, payload[:-1], fourcc=b"ATI1")) == "Truncated DDS"


@pytest.mark.parametrize("kwargs, message", [
    (dict(fourcc=b"DXT1"), "Truncated DDS"),
    (dict(fourcc=b"DXT5"), "Truncated DDS"),
    (dict(dxgi=98), "Truncated DDS"),
    (dict(dxgi=87), "Truncated DDS"),
    (dict(flags=RGB, bits=32), "Truncated or unsupported DDS"),
    (dict(flags=LUMINANCE, bits=8), "Truncated DDS"),
    (dict(flags=PALETTE), "Truncated DDS"),
])
def test_huge_declared_size_with_tiny_data(kwargs: DdsFields, message: str) -> None:
    # Refused from the sizes alone, before any surface is made.
    assert read_error(dds(16384, 16384, bytes(4096), **kwargs)) == message


@pytest.mark.parametrize("fourcc", [b"DXT2", b"DXT4", b"BC4S", b"BC5S", b"dxt1", b"DXT1 "[1:],
                                    b"q\0\0\0", b"\0\0\0\0", b"\x71\x00\x00\x00", b"\xff\xfeAB",
                                    b"\xe2\x82\xacZ", b"\xe2\x82Z\x80", b"\xf0\x9f\x98\x80",
                                    b"\xf0\x9f\x98", b"\xed\xa0\x80A", b"\xc0\xafAB", b"\xf4\x90\x80\x80",
                                    struct.pack("<I", 36), struct.pack("<I", 113)])
def test_unsupported_fourcc_message(fourcc: bytes) -> None:
    fourcc = fourcc.ljust(4, b"\0")
    expected = "Unsupported DDS format (" + fourcc.decode("utf-8", "replace") + ")"
    assert read_error(dds(8, 8, bytes(64), fourcc=fourcc)) == expected


def test_fourcc_message_for_random_bytes() -> None:
    # Python's decoder replaces ill-formed UTF-8 by maximal subparts, as wanted.
    rng = np.random.default_rng(7)
    lead = np.array([0x00, 0x41, 0x7F, 0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xED, 0xEF,
                     0xF0, 0xF4, 0xF5, 0xFF, 0x90, 0xA0, 0x9F, 0x8F], np.uint8)
    for _ in range(3000):
        fourcc = bytes(rng.choice(lead, 4) if rng.random() < 0.7 else rng.integers(0, 256, 4, np.uint8))
        if fourcc in FOURCC_FORMATS or fourcc == b"DX10":
            continue
        assert read_error(dds(4, 4, bytes(16), fourcc=fourcc)) == \
            "Unsupported DDS format (" + fourcc.decode("utf-8", "replace") + ")"


def test_q_and_nuls_message() -> None:
    assert read_error(dds(4, 4, bytes(16), fourcc=bytes([0x71, 0, 0, 0]))) == \
        "Unsupported DDS format (q\0\0\0)"


def test_dx10_header_needs_148_bytes() -> None:
    header = dds(4, 4, fourcc=b"DX10")
    for length in (128, 140, 147):
        data = header + bytes(length - 128)
        assert read_error(data) == "Unsupported DDS format (DX10)"
        no_flag = bytearray(data)
        struct.pack_into("<I", no_flag, 80, 0)
        assert read_error(bytes(no_flag)) == "Unsupported DDS pixel format"
    assert read_error(header + bytes(20)) == "Unsupported DDS format (DXGI 0)"
    # With 148 bytes the DX10 header counts even without DDPF_FOURCC.
    no_flag = bytearray(dds(1, 1, fourcc=b"DX10") + struct.pack("<5I", 87, 3, 0, 1, 0) + b"\x10\x20\x30\x40")
    struct.pack_into("<I", no_flag, 80, 0)
    np.testing.assert_array_equal(kelvor_native.read_dds(bytes(no_flag)), [[[0x30, 0x20, 0x10, 0x40]]])


@pytest.mark.parametrize("dxgi", [0, 1, 26, 30, 69, 81, 84, 85, 86, 88, 89, 92, 93, 94, 95, 96, 100,
                                  0xFFFFFFFF])
def test_unsupported_dxgi(dxgi: int) -> None:
    assert read_error(dds(4, 4, bytes(64), dxgi=dxgi)) == f"Unsupported DDS format (DXGI {dxgi})"


@pytest.mark.parametrize("flags", [0, ALPHA, 0x2, 0x8, 0x200, 0x80000, 0xFFFFFFFF & ~(RGB | LUMINANCE | PALETTE | FOURCC)])
def test_no_pixel_format(flags: int) -> None:
    assert read_error(dds(4, 4, bytes(64), flags=flags, fourcc=b"DXT1")) == "Unsupported DDS pixel format"


@pytest.mark.parametrize("bits, flags", [(16, LUMINANCE), (24, LUMINANCE), (0, LUMINANCE),
                                         (4, LUMINANCE | ALPHA), (32, LUMINANCE | ALPHA),
                                         (0xFFFFFFFF, LUMINANCE)])
def test_unsupported_luminance(bits: int, flags: int) -> None:
    assert read_error(dds(4, 4, bytes(64), flags=flags, bits=bits)) == f"Unsupported DDS luminance ({bits} bits)"


@pytest.mark.parametrize("mode, channels", [(0, 4), (1, 4), (2, 4), (3, 3), (4, 4), (11, 3),
                                            (0xFFFFFFFB, 3), (7, 4)])
@pytest.mark.parametrize("fmt", ["BC1", "BC4", "BC5", "BC7"])
def test_alpha_mode_decides_channels(fmt: str, mode: int, channels: int) -> None:
    rng = np.random.default_rng(mode)
    payload = rng.integers(0, 256, grid_bytes(fmt, 6, 5), np.uint8).tobytes()
    full = kelvor_native.read_dds(dds(6, 5, payload, dxgi=DXGI_OF[fmt], alpha_mode=0))
    got = kelvor_native.read_dds(dds(6, 5, payload, dxgi=DXGI_OF[fmt], alpha_mode=mode))
    assert got.shape == (5, 6, channels)
    np.testing.assert_array_equal(got, full[..., :channels])
    if fmt != "BC7":
        np.testing.assert_array_equal(got, ref_adjust(ref_blocks(fmt, payload, 6, 5), channels))


def test_path_precedence() -> None:
    rng = np.random.default_rng(3)
    data = rng.integers(0, 256, 4 * 16 + 1024, np.uint8).tobytes()
    masks = (0xFF, 0xFF00, 0xFF0000, 0xFF000000)
    # RGB wins over luminance, palette and FourCC; luminance over palette; palette over FourCC.
    rgb = kelvor_native.read_dds(dds(4, 4, data, flags=RGB | LUMINANCE | PALETTE | FOURCC | ALPHA,
                                     fourcc=b"DXT1", bits=32, masks=masks))
    np.testing.assert_array_equal(rgb, np.frombuffer(data, np.uint8, 64).reshape(4, 4, 4))
    lum = kelvor_native.read_dds(dds(4, 4, data, flags=LUMINANCE | PALETTE, bits=8))
    np.testing.assert_array_equal(lum[..., 0], np.frombuffer(data, np.uint8, 16).reshape(4, 4))
    pal = kelvor_native.read_dds(dds(4, 4, data, flags=PALETTE | FOURCC, fourcc=b"DXT1"))
    assert pal.shape == (4, 4, 4)
    check_against_reference(dds(4, 4, data, flags=PALETTE | FOURCC, fourcc=b"DXT1"))


@pytest.mark.parametrize("mode", [0, 3])
@pytest.mark.parametrize("flags, bits", [(RGB, 24), (RGB | ALPHA, 32), (LUMINANCE, 8),
                                         (LUMINANCE | ALPHA, 16), (PALETTE, 0)])
def test_dx10_fourcc_with_uncompressed_flags(flags: int, bits: int, mode: int) -> None:
    # Pixels still start at 128 (so the DX10 words are pixel data), while the
    # alpha mode at 144 decides the channel count.
    rng = np.random.default_rng(bits + mode)
    body = bytearray(rng.integers(0, 256, 1024 + 4 * 35, np.uint8).tobytes())
    struct.pack_into("<I", body, 16, mode)
    data = dds(7, 5, bytes(body), flags=flags, fourcc=b"DX10", bits=bits,
               masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000))
    got = check_against_reference(data)
    assert got is not None
    assert got.shape == (5, 7, 3 if mode == 3 else 4)


# --------------------------------------------------------------------------
# Uncompressed, luminance, palette


@pytest.mark.parametrize("flags, bits, masks, pixel, expected", [
    (RGB, 16, (0xF800, 0x07E0, 0x001F, 0), b"\xef\x7b", (123, 125, 123, 255)),
    (RGB, 16, (0xF800, 0x07E0, 0x001F, 0), b"\xff\xff", (255, 255, 255, 255)),
    (RGB, 16, (0xF800, 0x07E0, 0x001F, 0), b"\x01\x00", (0, 0, 8, 255)),
    (RGB | ALPHA, 16, (0x7C00, 0x03E0, 0x001F, 0x8000), b"\xff\x7f", (255, 255, 255, 0)),
    (RGB | ALPHA, 16, (0x7C00, 0x03E0, 0x001F, 0x8000), b"\xff\xff", (255, 255, 255, 255)),
    (RGB | ALPHA, 16, (0x7C00, 0x03E0, 0x001F, 0), b"\xff\xff", (255, 255, 255, 0)),
    (RGB, 16, (0x7C00, 0, 0x001F, 0xFFFF), b"\xff\xff", (255, 0, 255, 255)),
    (RGB, 24, (0xFF0000, 0x00FF00, 0x0000FF, 0), b"\x11\x22\x33", (0x33, 0x22, 0x11, 255)),
    (RGB, 32, (0xFFFFFFFF, 0, 0, 0), b"\x00\x00\x00\x80", (128, 0, 0, 255)),
    (RGB, 32, (0xFFFFFFFF, 0, 0, 0), b"\x78\x56\x34\x12", (18, 0, 0, 255)),
    (RGB, 12, (0xF0, 0x0F, 0, 0), b"\x5a", (85, 170, 0, 255)),
    (RGB, 39, (0xFF000000, 0, 0, 0), b"\x00\x00\x00\xfe", (254, 0, 0, 255)),
])
def test_masked_examples(flags: int, bits: int, masks: tuple[int, int, int, int], pixel: bytes,
                         expected: tuple[int, int, int, int]) -> None:
    got = kelvor_native.read_dds(dds(1, 1, pixel, flags=flags, bits=bits, masks=masks))
    assert tuple(got[0, 0]) == expected


def test_masked_random_masks() -> None:
    # Any mask: contiguous, with gaps, zero, wider than the pixel, one bit.
    rng = np.random.default_rng(11)
    for trial in range(120):
        bits = int(rng.integers(8, 40))
        alpha = bool(rng.integers(0, 2))
        masks: list[int] = []
        for _ in range(4):
            kind = rng.integers(0, 4)
            if kind == 0:
                masks.append(0)
            elif kind == 1:
                lo, n = int(rng.integers(0, 32)), int(rng.integers(1, 33))
                masks.append(((1 << n) - 1) << lo & 0xFFFFFFFF or 1)
            elif kind == 2:
                masks.append(1 << int(rng.integers(0, 32)))
            else:
                masks.append(int(rng.integers(1, 1 << 32, dtype=np.uint64)))
        w, h = int(rng.integers(1, 9)), int(rng.integers(1, 6))
        payload = rng.integers(0, 256, w * h * (bits // 8) + int(rng.integers(0, 3)), np.uint8).tobytes()
        check_against_reference(dds(w, h, payload, flags=RGB | (ALPHA if alpha else 0), bits=bits, masks=masks))


@pytest.mark.parametrize("mode", [0, 3])
@pytest.mark.parametrize("bits", [24, 32, 39])
def test_masked_byte_masks(bits: int, mode: int) -> None:
    # Whole-byte masks in any order, zero masks, and masks past the pixel.
    rng = np.random.default_rng(bits + mode)
    choices = [0, 0xFF, 0xFF00, 0xFF0000, 0xFF000000, 0xFF00FF]
    for trial in range(40):
        masks = [int(m) for m in rng.choice(choices, 4)]
        flags = RGB | (ALPHA if trial % 2 else 0)
        payload = bytearray(rng.integers(0, 256, 9 * 5 * (bits // 8), np.uint8).tobytes())
        # With a DX10 FourCC the word at 144 (pixel bytes 16-19) is the alpha mode.
        struct.pack_into("<I", payload, 16, 3 if mode else 0)
        got = check_against_reference(dds(9, 5, bytes(payload), flags=flags, fourcc=b"DX10", bits=bits,
                                          masks=masks))
        assert got is not None
        assert got.shape == (5, 9, 3 if mode else 4)


@pytest.mark.parametrize("bits", [0, 1, 7, 40, 64, 0xFFFFFFFF])
def test_masked_bit_count_out_of_range(bits: int) -> None:
    assert read_error(dds(2, 2, bytes(64), flags=RGB, bits=bits, masks=(0xFF, 0, 0, 0))) == \
        "Truncated or unsupported DDS"


def test_luminance_and_alpha() -> None:
    got = kelvor_native.read_dds(dds(1, 1, b"\x40\xc0", flags=LUMINANCE | ALPHA, bits=16))
    assert tuple(got[0, 0]) == (0x40, 0x40, 0x40, 0xC0)
    for flags in (LUMINANCE, LUMINANCE | ALPHA):
        got = kelvor_native.read_dds(dds(2, 1, b"\x05\xfa", flags=flags, bits=8))
        np.testing.assert_array_equal(got, [[[5, 5, 5, 255], [250, 250, 250, 255]]])


def test_palette_expansion() -> None:
    rng = np.random.default_rng(5)
    pal = rng.integers(0, 256, 1024, np.uint8).tobytes()
    idx = bytes([255, 0, 1, 128, 255, 7])
    got = kelvor_native.read_dds(dds(3, 2, pal + idx, flags=PALETTE | ALPHA))
    assert tuple(got[0, 0]) == tuple(pal[1020:1024])
    assert tuple(got[1, 1]) == tuple(pal[1020:1024])
    check_against_reference(dds(3, 2, pal + idx, flags=PALETTE))
    assert read_error(dds(3, 2, pal + idx[:-1], flags=PALETTE)) == "Truncated DDS"


@pytest.mark.parametrize("dxgi", [27, 28, 29, 87, 90, 91])
@pytest.mark.parametrize("mode", [0, 3])
def test_dxgi_packed(dxgi: int, mode: int) -> None:
    rng = np.random.default_rng(dxgi)
    payload = rng.integers(0, 256, 4 * 5 * 3, np.uint8).tobytes()
    got = check_against_reference(dds(5, 3, payload + b"tail", dxgi=dxgi, alpha_mode=mode))
    assert got is not None
    assert got.shape == (3, 5, 3 if mode == 3 else 4)
    if dxgi >= 87:
        assert tuple(got[0, 0]) == (payload[2], payload[1], payload[0], payload[3])[:got.shape[2]]


def test_bgra_example() -> None:
    got = kelvor_native.read_dds(dds(1, 1, b"\x10\x20\x30\x40", dxgi=87))
    assert tuple(got[0, 0]) == (0x30, 0x20, 0x10, 0x40)


# --------------------------------------------------------------------------
# Block formats


def one_block(fmt: str, block: bytes) -> npt.NDArray[np.uint8]:
    return kelvor_native.read_dds(dds(4, 4, bytes(block), fourcc=FOURCC_OF[fmt]))


def color_half(c0: int, c1: int, rows: tuple[int, ...] = (0b11100100,) * 4) -> bytes:
    return struct.pack("<HH4B", c0, c1, *rows)


@pytest.mark.parametrize("c0, c1, palette", [
    (0xFFFF, 0x0000, [(255, 255, 255, 255), (0, 0, 0, 255), (170, 170, 170, 255), (85, 85, 85, 255)]),
    (0x0000, 0xFFFF, [(0, 0, 0, 255), (255, 255, 255, 255), (128, 128, 128, 255), (0, 0, 0, 0)]),
    (0xF800, 0x001F, [(255, 0, 0, 255), (0, 0, 255, 255), (170, 0, 85, 255), (85, 0, 170, 255)]),
    (0x1234, 0x1234, [(16, 69, 165, 255), (16, 69, 165, 255), (16, 69, 165, 255), (0, 0, 0, 0)]),
    # 5-bit 3 -> 25 and 6-bit 11 -> 45 (scaling, not bit replication)
    ((3 << 11) | (11 << 5) | 24, 0, [(25, 45, 197, 255), (0, 0, 0, 255), (16, 30, 132, 255), (8, 15, 66, 255)]),
])
def test_bc1_palettes(c0: int, c1: int, palette: list[tuple[int, int, int, int]]) -> None:
    got = one_block("BC1", color_half(c0, c1))
    for row in range(4):
        assert [tuple(p) for p in got[row]] == palette


def test_opaque_colour_half_in_bc2_bc3() -> None:
    half = color_half(0x0000, 0xFFFF)
    expected = [(0, 0, 0), (255, 255, 255), (85, 85, 85), (170, 170, 170)]
    for fmt in ("BC2", "BC3"):
        got = one_block(fmt, bytes([255, 0] + [0] * 6) + half)
        assert [tuple(p[:3]) for p in got[0]] == expected


@pytest.mark.parametrize("e0, e1, palette", [
    (255, 0, [255, 0, 219, 182, 146, 109, 73, 36]),
    (0, 255, [0, 255, 51, 102, 153, 204, 0, 255]),
    (200, 100, [200, 100, 186, 171, 157, 143, 129, 114]),
    (7, 7, [7, 7, 7, 7, 7, 7, 0, 255]),
])
def test_interpolated_palettes(e0: int, e1: int, palette: list[int]) -> None:
    # Pixel i takes index i % 8.
    bits = sum((i % 8) << (3 * i) for i in range(16))
    half = bytes([e0, e1]) + bits.to_bytes(6, "little")
    bc4 = one_block("BC4", half)
    assert list(bc4[..., 0].reshape(16)) == palette * 2
    assert (bc4[..., 3] == 255).all() and (bc4[..., 0] == bc4[..., 2]).all()
    bc3 = one_block("BC3", half + color_half(0, 0))
    assert list(bc3[..., 3].reshape(16)) == palette * 2
    bc5 = one_block("BC5", half + bytes([9, 9]) + bytes(6))
    assert list(bc5[..., 0].reshape(16)) == palette * 2
    assert (bc5[..., 1] == 9).all() and (bc5[..., 2] == 0).all() and (bc5[..., 3] == 255).all()


def test_explicit_alpha() -> None:
    alpha = bytes([0x1F, 0x00, 0xF0, 0x01] + [0] * 4)
    got = one_block("BC2", alpha + color_half(0xFFFF, 0))
    assert list(got[0, :, 3]) == [255, 17, 0, 0]
    assert list(got[1, :, 3]) == [0, 255, 17, 0]


@pytest.mark.parametrize("container", ["fourcc", "dx10", "dx10-opaque"])
@pytest.mark.parametrize("fmt", ["BC1", "BC2", "BC3", "BC4", "BC5"])
@pytest.mark.parametrize("width, height", [(1, 1), (5, 3), (13, 7), (16, 8), (4, 9), (37, 2)])
def test_random_blocks(fmt: str, width: int, height: int, container: str) -> None:
    # Every bit pattern decodes; both palette kinds occur in random data.
    rng = np.random.default_rng([width, height, BLOCK_BYTES[fmt]])
    payload = rng.integers(0, 256, grid_bytes(fmt, width, height), np.uint8).tobytes()
    check_against_reference(block_file(fmt, width, height, payload, container))


# (mypy takes the FourCCs' item type, bytes, for the DXGI numbers too.)
@pytest.mark.parametrize("code", sorted(FOURCC_FORMATS) + sorted(
    n for n, f in DXGI_FORMATS.items() if f.startswith("BC") and f != "BC7"))  # type: ignore[misc, unused-ignore]
def test_every_format_code(code: bytes | int) -> None:
    fmt = FOURCC_FORMATS[code] if isinstance(code, bytes) else DXGI_FORMATS[code]
    rng = np.random.default_rng(len(fmt))
    payload = rng.integers(0, 256, grid_bytes(fmt, 9, 6), np.uint8).tobytes()
    data = dds(9, 6, payload, fourcc=code) if isinstance(code, bytes) else dds(9, 6, payload, dxgi=code)
    check_against_reference(data)


@pytest.mark.parametrize("fmt", ["BC1", "BC2", "BC3", "BC4", "BC5"])
def test_large_random_grid(fmt: str) -> None:
    # Long rows: whole blocks take the fast path, the edge the cropping one.
    rng = np.random.default_rng(99)
    w, h = 259, 66
    payload = rng.integers(0, 256, grid_bytes(fmt, w, h), np.uint8).tobytes()
    check_against_reference(block_file(fmt, w, h, payload))
    check_against_reference(block_file(fmt, w, h, payload, "dx10-opaque"))


@pytest.mark.parametrize("width, height", [(1, 1), (5, 3), (13, 7)])
def test_bc7_grid_and_cropping(width: int, height: int) -> None:
    # Each block of the grid must equal the block decoded alone, cropped.
    rng = np.random.default_rng(width)
    bw, bh = (width + 3) // 4, (height + 3) // 4
    blocks = rng.integers(0, 256, (bh, bw, 16), np.uint8)
    got = kelvor_native.read_dds(dds(width, height, blocks.tobytes(), dxgi=98))
    tiles = np.zeros((4 * bh, 4 * bw, 4), np.uint8)
    for by in range(bh):
        for bx in range(bw):
            tiles[4 * by:4 * by + 4, 4 * bx:4 * bx + 4] = kelvor_native.read_dds(dds(4, 4, blocks[by, bx].tobytes(), dxgi=98))
    np.testing.assert_array_equal(got, tiles[:height, :width])


# --------------------------------------------------------------------------
# Truncation and arbitrary input


def path_files() -> Iterator[tuple[str, bytes]]:
    rng = np.random.default_rng(2)
    r: Callable[[int], bytes] = lambda n: rng.integers(0, 256, n, np.uint8).tobytes()  # noqa: E731
    w, h = 5, 3
    yield "masked", dds(w, h, r(w * h * 3), flags=RGB, bits=24, masks=(0xFF, 0xFF00, 0xFF0000, 0))
    yield "luminance", dds(w, h, r(w * h), flags=LUMINANCE, bits=8)
    yield "luminance-alpha", dds(w, h, r(w * h * 2), flags=LUMINANCE | ALPHA, bits=16)
    yield "palette", dds(w, h, r(1024 + w * h), flags=PALETTE)
    yield "rgba", dds(w, h, r(w * h * 4), dxgi=28)
    yield "bgra", dds(w, h, r(w * h * 4), dxgi=87, alpha_mode=3)
    for fmt in BLOCK_BYTES:
        yield fmt + "-dx10", dds(w, h, r(grid_bytes(fmt, w, h)), dxgi=DXGI_OF[fmt])
        if fmt != "BC7":
            yield fmt + "-fourcc", dds(w, h, r(grid_bytes(fmt, w, h)), fourcc=FOURCC_OF[fmt])


def test_one_pixel_needs_one_block() -> None:
    block = color_half(0xF800, 0x001F, (0b00, 0b01, 0b10, 0b11))
    np.testing.assert_array_equal(kelvor_native.read_dds(dds(1, 1, block, fourcc=b"DXT1")), [[[255, 0, 0, 255]]])
    assert read_error(dds(1, 1, block[:7], fourcc=b"DXT1")) == "Truncated DDS"


@pytest.mark.parametrize("name, data", list(path_files()))
def test_truncation_on_every_path(name: str, data: bytes) -> None:
    full = kelvor_native.read_dds(data)
    assert full.shape[:2] == (3, 5)
    # Extra bytes after the surface change nothing.
    np.testing.assert_array_equal(kelvor_native.read_dds(data + b"\xff" * 37), full)
    message = {"masked": "Truncated or unsupported DDS"}.get(name, "Truncated DDS")
    header = 148 if data[84:88] == b"DX10" else 128
    for n in range(len(data)):
        cut = data[:n]
        if n < 128:
            expected = "Invalid DDS header"
        elif n < header:
            expected = "Unsupported DDS format (DX10)"
        else:
            expected = message
        assert read_error(cut) == expected, n


def test_random_headers_never_crash() -> None:
    # Mutations of valid files: each gives the reference's image or message.
    rng = np.random.default_rng(12345)
    seeds = [d for _, d in path_files()]
    fields = [12, 16, 80, 84, 88, 92, 96, 100, 104, 128, 144]
    interesting = [0, 1, 3, 4, 5, 7, 8, 12, 16, 24, 32, 40, 0x40, 0x41, 0x20, 0x20000, 0x20001, 0x4,
                   16384, 16385, 0xFFFFFFFF, 0x80000000, 27, 71, 77, 80, 83, 87, 98,
                   0x31545844, 0x35545844, 0x31495441, 0x32495441, 0x30315844]
    for trial in range(1500):
        data: bytearray | bytes
        data = bytearray(seeds[trial % len(seeds)])
        for _ in range(int(rng.integers(1, 4))):
            off = int(rng.choice(fields))
            if off + 4 > len(data):
                continue
            if rng.random() < 0.6:
                struct.pack_into("<I", data, off, int(rng.choice(interesting)))
            else:
                data[off + int(rng.integers(0, 4))] = int(rng.integers(0, 256))
        if rng.random() < 0.3:
            data = data[:int(rng.integers(0, len(data) + 1))]
        data = bytes(data)
        try:
            ref_read(data)
        except NotImplementedError:  # a BC7 surface: only its shape is known here
            got = kelvor_native.read_dds(data)
            assert got.shape[:2] == struct.unpack_from("<2I", data, 12)
            continue
        except Refused:
            pass
        check_against_reference(data)


def test_random_bytes_never_crash() -> None:
    rng = np.random.default_rng(8)
    for _ in range(500):
        n = int(rng.integers(0, 400))
        data = b"DDS " + rng.integers(0, 256, n, np.uint8).tobytes()
        try:
            ref_read(data)
        except NotImplementedError:
            kelvor_native.read_dds(data)
            continue
        except Refused:
            pass
        check_against_reference(data)


# --------------------------------------------------------------------------
# Real files made by other tools


# Reference PNGs made by other decoders. The block formats' references were
# made with different rounding of the 5/6-bit expansion and the palette
# entries, and bgr15's with bit replication of its 5-bit fields: they differ
# by at most 1 at some samples. Everything else must match exactly.
REAL_FILES = [
    ("DXGI_FORMAT_BC7_UNORM_SRGB", 0),
    ("DXGI_FORMAT_R8G8B8A8_UNORM_SRGB", 0),
    ("argb-32bpp_MipMaps-1", 0),
    ("ati1", 1),
    ("bc4_unorm", 1),
    ("bc5_unorm", 1),
    ("bc7-argb-8bpp_MipMaps-1", 0),
    ("bgr15", 1),
    ("dxt1-rgb-4bbp-noalpha_MipMaps-1", 1),
    ("dxt3-argb-8bbp-explicitalpha_MipMaps-1", 1),
    ("dxt5-argb-8bbp-interpolatedalpha_MipMaps-1", 1),
    ("hopper", 0),
    ("uncompressed_l", 0),
    ("uncompressed_la", 0),
    ("uncompressed_rgb", 0),
]

UNSUPPORTED_FILES = [
    ("bc5_snorm", "Unsupported DDS format (DXGI 84)"),
    ("bc5s", "Unsupported DDS format (BC5S)"),
    ("bc6h", "Unsupported DDS format (DXGI 95)"),
    ("bc6h_sf", "Unsupported DDS format (DXGI 96)"),
    ("unimplemented_dxgi_format", "Unsupported DDS format (DXGI 93)"),
    ("unimplemented_pfflags", "Unsupported DDS pixel format"),
    ("unimplemented_pixel_format", "Unsupported DDS format (\0\0\0\0)"),
    ("unsupported_bitcount", "Unsupported DDS luminance (24 bits)"),
    ("timeout-041dd17dfde800360a47a172269df127af138c6b", "Unsupported DDS size 128x659463"),
    ("timeout-52d106579505547091ef69b58341351a37c23e31", "Unsupported DDS size 65541x128"),
    ("timeout-755a4d204f4208e3597ac3391edebee196462bd0", "Unsupported DDS size 128x458880"),
    ("timeout-c60a3d7314213624607bfb3e38d551a8b24a7435", "Unsupported DDS size 1x16777217"),
]


def png_as(path: Path, channels: int) -> npt.NDArray[np.uint8]:
    from PIL import Image
    with Image.open(path) as im:
        ref = np.asarray(im)
    if ref.ndim == 2:
        ref = ref[..., None]
    return ref_adjust(ref, channels)


@pytest.mark.parametrize("name, tolerance", REAL_FILES)
def test_real_file_against_png(testdata: Path, name: str, tolerance: int) -> None:
    data = (testdata / "dds" / f"{name}.dds").read_bytes()
    got = kelvor_native.read_dds(data)
    ref = png_as(testdata / "dds" / f"{name}.png", got.shape[2])
    assert got.shape == ref.shape
    diff = np.abs(got.astype(int) - ref)
    assert diff.max() <= tolerance
    if tolerance:
        # ...and exactly what the formulas give.
        check_against_reference(data)


@pytest.mark.parametrize("name", ["ati2", "bc1", "bc1_typeless", "bc4_typeless", "bc4u", "bc5_typeless",
                                  "bc5u", "dxt5-colorblock-alpha-issue-4142", "palette", "zero_mask_totals"])
def test_real_file_without_png(testdata: Path, name: str) -> None:
    got = check_against_reference((testdata / "dds" / f"{name}.dds").read_bytes())
    assert got is not None


def test_real_file_pairs(testdata: Path) -> None:
    d = testdata / "dds"
    read: Callable[[str], npt.NDArray[np.uint8]] = (  # noqa: E731
        lambda n: kelvor_native.read_dds((d / f"{n}.dds").read_bytes()))
    np.testing.assert_array_equal(read("bc1"), read("bc1_typeless"))
    np.testing.assert_array_equal(read("bc4u"), read("ati1"))
    np.testing.assert_array_equal(read("bc5u"), read("ati2"))
    np.testing.assert_array_equal(read("bc5u")[..., :3], read("bc5_unorm"))
    np.testing.assert_array_equal(read("bc4_typeless"), read("bc4_unorm"))
    np.testing.assert_array_equal(read("bc5_typeless"), read("bc5_unorm"))
    from PIL import Image
    with Image.open(d / "palette.dds") as im:
        pillow = np.asarray(im.convert("RGBA"))
    np.testing.assert_array_equal(read("palette"), pillow)


@pytest.mark.parametrize("name, message", UNSUPPORTED_FILES)
def test_real_unsupported_file(testdata: Path, name: str, message: str) -> None:
    assert read_error((testdata / "dds" / f"{name}.dds").read_bytes()) == message


# --------------------------------------------------------------------------
# Files made now by independent encoders


def source_image(w: int = 64, h: int = 48, alpha: bool = True) -> npt.NDArray[np.uint8]:
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    img: npt.NDArray[np.float64] = np.stack(
        [128 + 100 * np.sin(x / 9), 128 + 90 * np.cos(y / 7), (x + y) * 255 / (w + h),
         np.where(alpha, 255 * (x / w), 255)], -1)
    return np.clip(img, 0, 255).round().astype(np.uint8)


def close_to(got: npt.NDArray[np.uint8], src: npt.NDArray[np.uint8], mean_limit: float, max_limit: int) -> None:
    diff = np.abs(got.astype(int) - src.astype(int))
    assert diff.mean() <= mean_limit and diff.max() <= max_limit, (diff.mean(), diff.max())


# Limits for an encoder's loss on the smooth test image: mean and largest
# absolute difference per sample, colour and single-channel formats.
COLOUR, SINGLE = (5.0, 32), (3.5, 12)


@pytest.mark.parametrize("pixel_format, channels", [("DXT1", 3), ("DXT3", 4), ("DXT5", 4), ("BC3", 4), ("BC5", 2)])
def test_pillow_block_encoder(pixel_format: str, channels: int) -> None:
    from PIL import Image
    src = source_image()
    if channels == 2:
        im = Image.fromarray(np.dstack([src[..., :2], np.zeros_like(src[..., :1])]), "RGB")
    else:
        im = Image.fromarray(src[..., :channels], "RGB" if channels == 3 else "RGBA")
    buf = io.BytesIO()
    im.save(buf, "DDS", pixel_format=pixel_format)
    got = kelvor_native.read_dds(buf.getvalue())
    close_to(got[..., :min(channels, 3)], src[..., :min(channels, 3)], *(SINGLE if channels == 2 else COLOUR))
    if channels == 2:
        assert (got[..., 2] == 0).all() and (got[..., 3] == 255).all()
    elif pixel_format == "DXT3":
        # Pillow's writer does not keep this image's alpha, but 4-bit alpha
        # has a single decoding: Pillow's own reading of the file.
        with Image.open(io.BytesIO(buf.getvalue())) as back:
            np.testing.assert_array_equal(got[..., 3], np.asarray(back.convert("RGBA"))[..., 3])
    elif channels == 4:
        close_to(got[..., 3], src[..., 3], *SINGLE)


@pytest.mark.parametrize("mode", ["RGB", "RGBA", "L", "LA"])
def test_pillow_raw_writer(mode: str) -> None:
    from PIL import Image
    src = source_image(13, 7)
    im = Image.fromarray(src, "RGBA").convert(mode)
    buf = io.BytesIO()
    im.save(buf, "DDS")
    got = kelvor_native.read_dds(buf.getvalue())
    np.testing.assert_array_equal(got, ref_adjust(np.asarray(im).reshape(7, 13, -1), 4))


def close_to_encoded(fmt: str, got: npt.NDArray[np.uint8], src: npt.NDArray[np.uint8]) -> None:
    """A texture encoded from `src` decodes close to it in the channels its format keeps."""
    if fmt == "BC4":
        close_to(got[..., :3], np.repeat(src[..., :1], 3, 2), *SINGLE)
    elif fmt == "BC5":
        close_to(got[..., :2], src[..., :2], *SINGLE)
    else:
        close_to(got[..., :3], src[..., :3], *COLOUR)
        if fmt != "BC1":
            close_to(got[..., 3], src[..., 3], *SINGLE)


@pytest.mark.parametrize("fmt", ["BC1", "BC3", "BC4", "BC5", "BC7"])
def test_etcpak_encoder(fmt: str) -> None:
    etcpak = pytest.importorskip("etcpak")
    src = source_image()
    h, w = src.shape[:2]
    payload = getattr(etcpak, f"compress_{fmt.lower()}")(src.tobytes(), w, h)
    got = kelvor_native.read_dds(dds(w, h, payload, dxgi=DXGI_OF[fmt]))
    close_to_encoded(fmt, got, src)


@pytest.mark.parametrize("fmt, fourcc", [("BC1", "DXT1"), ("BC3", "DXT5"), ("BC4", "ATI1"), ("BC5", "ATI2")])
def test_quicktex_encoder(tmp_path: Path, fmt: str, fourcc: str) -> None:
    pytest.importorskip("quicktex")
    import quicktex.dds
    from PIL import Image
    import quicktex.s3tc.bc1, quicktex.s3tc.bc3, quicktex.s3tc.bc4, quicktex.s3tc.bc5  # noqa: E401
    encoder = {"BC1": lambda: quicktex.s3tc.bc1.BC1Encoder(5),
               "BC3": lambda: quicktex.s3tc.bc3.BC3Encoder(5),
               "BC4": lambda: quicktex.s3tc.bc4.BC4Encoder(0),
               "BC5": lambda: quicktex.s3tc.bc5.BC5Encoder(0, 1)}[fmt]()
    src = source_image()
    path = tmp_path / "q.dds"
    quicktex.dds.encode(Image.fromarray(src, "RGBA"), encoder, fourcc, mip_count=1).save(path)
    got = kelvor_native.read_dds(path.read_bytes())
    close_to_encoded(fmt, got, src)
