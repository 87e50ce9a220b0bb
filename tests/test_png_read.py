"""read_png: pixels against independent oracles, failures with their texts.

The oracles: Pillow for the PngSuite and APNG files (with the channel rules
applied in NumPy below), and for crafted files the samples they were built
from. Crafted files come from the small PNG writer in this module (zlib plus
our own chunk, filter and Adam7 code), never from the module under test.
"""

import io
import random
import struct
import zlib
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any, Protocol, TypedDict, Unpack, cast

import numpy as np
import numpy.typing as npt
import pytest
from PIL import Image

import kelvor_native
from shared_data import TESTDATA, missing

PNGSUITE = TESTDATA / "pngsuite"
APNG = TESTDATA / "apng"
needs_pngsuite = pytest.mark.skipif(not PNGSUITE.is_dir(),
                                    reason=missing("pngsuite/ (the PngSuite's 175 PNG files)"))
needs_apng = pytest.mark.skipif(not APNG.is_dir(), reason=missing("apng/ (animated PNG files)"))

SIG = b"\x89PNG\r\n\x1a\n"
SPP = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
PREFIX = "Unreadable PNG: "


# ---------------------------------------------------------------- writer ---

def chunk(ctype: bytes, body: bytes = b"", crc: int | None = None) -> bytes:
    if crc is None:
        crc = zlib.crc32(ctype + body)
    return struct.pack(">I", len(body)) + ctype + body + struct.pack(">I", crc & 0xFFFFFFFF)


def ihdr(w: int, h: int, depth: int = 8, colour: int = 2, interlace: int = 0, compression: int = 0,
         filt: int = 0) -> bytes:
    return chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, colour, compression, filt, interlace))


def chunk_type_text(t: bytes) -> str:
    flags = ["true" if c else "false" for c in
             (not t[0] & 0x20, t[1] & 0x20, t[2] & 0x20, t[3] & 0x20)]
    return ("ChunkType { type: %s, critical: %s, private: %s, reserved: %s, safecopy: %s }"
            % (t.decode("latin-1"), *flags))


def paeth(a: npt.NDArray[np.int32], b: npt.NDArray[np.int32], c: npt.NDArray[np.int32]) -> npt.NDArray[np.int32]:
    p = a + b - c
    pa, pb, pc = np.abs(p - a), np.abs(p - b), np.abs(p - c)
    return np.where((pa <= pb) & (pa <= pc), a, np.where(pb <= pc, b, c))


def filter_rows(rows: npt.NDArray[np.integer[Any]], bpp: int, filters: Sequence[int]) -> bytes:
    """Filters a (rows, bytes) uint8 array, one filter type per row."""
    rows = rows.astype(np.int32)
    out: list[bytes] = []
    prev = np.zeros(rows.shape[1], np.int32)
    for row, f in zip(rows, filters):
        left = np.concatenate([np.zeros(bpp, np.int32), row[:-bpp]])
        upleft = np.concatenate([np.zeros(bpp, np.int32), prev[:-bpp]])
        pred = [0, left, prev, (left + prev) // 2, paeth(left, prev, upleft)][f]
        out.append(bytes([f]) + ((row - pred) & 0xFF).astype(np.uint8).tobytes())
        prev = row
    return b"".join(out)


def pack_rows(samples: npt.NDArray[np.uint32], depth: int) -> npt.NDArray[np.uint8]:
    """(h, w, spp) unscaled samples -> (h, row bytes) uint8, as stored."""
    h, w, spp = samples.shape
    flat = samples.reshape(h, w * spp).astype(np.uint32)
    if depth == 16:
        return np.stack([flat >> 8, flat & 0xFF], axis=-1).reshape(h, -1).astype(np.uint8)
    if depth == 8:
        return flat.astype(np.uint8)
    per = 8 // depth
    n = w * spp
    padded = np.zeros((h, -(-n // per) * per), np.uint32)
    padded[:, :n] = flat
    groups = padded.reshape(h, -1, per)
    shifts = np.array([8 - depth * (k + 1) for k in range(per)], np.uint32)
    packed: npt.NDArray[np.uint8] = (groups << shifts).sum(axis=-1).astype(np.uint8)
    return packed


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def image_data(samples: npt.NDArray[np.uint32], depth: int, interlace: bool = False,
               filters: Sequence[int] | None = None, seed: int = 0) -> bytes:
    """The uncompressed filtered image data of (h, w, spp) samples."""
    spp = samples.shape[2]
    bpp = max(1, spp * depth // 8)
    rng = random.Random(seed)
    parts: list[bytes] = []
    views = [samples] if not interlace else [
        samples[y0::dy, x0::dx] for x0, y0, dx, dy in ADAM7]
    for v in views:
        if v.shape[0] == 0 or v.shape[1] == 0:
            continue
        fs = filters or [rng.randrange(5) for _ in range(v.shape[0])]
        fs = [fs[i % len(fs)] for i in range(v.shape[0])]
        parts.append(filter_rows(pack_rows(v, depth), bpp, fs))
    return b"".join(parts)


def make_png(samples: npt.NDArray[np.uint32], depth: int = 8, colour: int = 2, interlace: bool = False,
             before: Sequence[bytes] = (), after: Sequence[bytes] = (), filters: Sequence[int] | None = None,
             idat_size: int | None = None, level: int = 6, zdata: bytes | None = None, seed: int = 0) -> bytes:
    h, w, _ = samples.shape
    if zdata is None:
        zdata = zlib.compress(image_data(samples, depth, interlace, filters, seed), level)
    if idat_size:
        idats = b"".join(chunk(b"IDAT", zdata[i:i + idat_size])
                         for i in range(0, len(zdata), idat_size))
    else:
        idats = chunk(b"IDAT", zdata)
    return (SIG + ihdr(w, h, depth, colour, int(interlace)) + b"".join(before) + idats
            + b"".join(after) + chunk(b"IEND"))


def random_samples(h: int, w: int, colour: int, depth: int, seed: int = 1) -> npt.NDArray[np.uint32]:
    rng = np.random.default_rng(seed)
    return rng.integers(0, 1 << depth, (h, w, SPP[colour]), dtype=np.uint32)


# ---------------------------------------------------------- channel rules ---

def expected(samples: npt.NDArray[np.uint32], colour: int, depth: int, palette: bytes | None = None,
             trns: bytes | None = None) -> npt.NDArray[np.uint8]:
    """Output of read_png for unscaled samples, from the rules alone."""
    s = samples.astype(np.uint32)
    if colour == 3:
        assert palette is not None  # an indexed image comes with its palette
        table = np.zeros((256, 4), np.uint8)
        table[:, 3] = 255
        pal = np.frombuffer(palette, np.uint8)[: len(palette) // 3 * 3].reshape(-1, 3)
        table[: len(pal), :3] = pal
        if trns is not None and len(trns) <= len(pal):
            table[: len(trns), 3] = np.frombuffer(trns, np.uint8)
        return table[s[..., 0]][..., : 4 if trns is not None else 3]
    if depth == 16:
        high = (s >> 8).astype(np.uint8)
    elif depth < 8:
        high = (s * (255 // ((1 << depth) - 1))).astype(np.uint8)
    else:
        high = s.astype(np.uint8)
    if colour == 0 and trns is not None:
        key = struct.unpack(">H", trns)[0]
        hit = s[..., 0] == (key if depth == 16 else key & 0xFF)
        return np.stack([high[..., 0], np.where(hit, 0, 255).astype(np.uint8)], axis=-1)
    return high


def file_chunks(data: bytes) -> list[tuple[bytes, bytes]]:
    """(type, body) pairs up to the first IDAT; CRCs are not judged here."""
    pos, out = 8, []
    while pos + 8 <= len(data):
        n, t = struct.unpack(">I4s", data[pos:pos + 8])
        if t == b"IDAT":
            break
        out.append((t, data[pos + 8:pos + 8 + n]))
        pos += 12 + n
    return out


def pillow_expected(data: bytes) -> npt.NDArray[np.uint8]:
    """Pillow's pixels brought to read_png's rules (valid files only)."""
    chunks = file_chunks(data)
    w, h, depth, colour = struct.unpack(">IIBB", chunks[0][1][:10])
    trns = next((b for t, b in chunks if t == b"tRNS"), None)
    palette = next((b for t, b in chunks if t == b"PLTE"), None)
    if colour in (4, 6):
        trns = None
    im = Image.open(io.BytesIO(data))
    a = np.asarray(im)
    if a.dtype == bool:
        a = a.astype(np.uint8) * 255
    if a.ndim == 2:
        a = a[..., None]
    if colour == 3:
        return expected(a.astype(np.uint32), 3, depth, palette, trns)
    if colour == 0:
        if depth == 16:
            samples = a.astype(np.uint32)
        else:
            samples = a.astype(np.uint32) // (255 // ((1 << depth) - 1))
        return expected(samples, 0, depth, trns=trns)
    if colour == 4 and im.mode == "RGBA":
        a = a[..., [0, 3]]
    return a.astype(np.uint8)


def decode(data: bytes) -> npt.NDArray[np.uint8]:
    out = kelvor_native.read_png(data)
    assert out.dtype == np.uint8 and out.flags.c_contiguous
    return out


def fails(data: bytes) -> str:
    with pytest.raises(ValueError) as e:
        kelvor_native.read_png(data)
    return str(e.value)


# ---------------------------------------------------------------- corpora ---

def pngsuite_files() -> list[Path]:
    return sorted(PNGSUITE.glob("*.png")) if PNGSUITE.is_dir() else []


@needs_pngsuite
@pytest.mark.parametrize("path", [p for p in pngsuite_files() if not p.name.startswith("x")],
                         ids=lambda p: p.name)
def test_pngsuite_matches_pillow(path: Path) -> None:
    data = path.read_bytes()
    np.testing.assert_array_equal(decode(data), pillow_expected(data))


SUITE_FAILURES = {
    "xc1n0g08.png": "Invalid color type 1.",
    "xc9n2c08.png": "Invalid color type 9.",
    "xcrn0g04.png": "Invalid PNG signature.",
    "xd0n2c08.png": "Invalid bit depth 0.",
    "xd3n2c08.png": "Invalid bit depth 3.",
    "xd9n2c08.png": "Invalid bit depth 99.",
    "xdtn0g01.png": "IDAT or fdAT chunk is missing.",
    "xlfn0g04.png": "Invalid PNG signature.",
    "xs1n0g01.png": "Invalid PNG signature.",
    "xs2n0g01.png": "Invalid PNG signature.",
    "xs4n0g01.png": "Invalid PNG signature.",
    "xs7n0g01.png": "Invalid PNG signature.",
}


def crc_text(data: bytes, ctype: bytes) -> str:
    """The CRC failure text for the first chunk of type `ctype` in `data`."""
    pos = 8
    while True:
        n, t = struct.unpack(">I4s", data[pos:pos + 8])
        if t == ctype:
            stored = struct.unpack(">I", data[pos + 8 + n:pos + 12 + n])[0]
            have = zlib.crc32(data[pos + 4:pos + 8 + n])
            return "CRC error: expected 0x%x have 0x%x while decoding %s chunk." % (
                stored, have, chunk_type_text(ctype))
        pos += 12 + n


@needs_pngsuite
@pytest.mark.parametrize("path", [p for p in pngsuite_files() if p.name.startswith("x")],
                         ids=lambda p: p.name)
def test_pngsuite_corrupt_files(path: Path) -> None:
    data = path.read_bytes()
    want = SUITE_FAILURES.get(path.name)
    if path.name == "xcsn0g01.png":
        want = crc_text(data, b"IDAT")
    elif path.name == "xhdn0g08.png":
        want = crc_text(data, b"IHDR")
    assert want is not None, "no expectation for " + path.name
    assert fails(data) == PREFIX + want


def strip_animation(data: bytes) -> bytes:
    """The same file without acTL, fcTL and fdAT chunks: a plain PNG."""
    out, pos = [data[:8]], 8
    while pos < len(data):
        n, t = struct.unpack(">I4s", data[pos:pos + 8])
        if t not in (b"acTL", b"fcTL", b"fdAT"):
            out.append(data[pos:pos + 12 + n])
        pos += 12 + n
    return b"".join(out)


@needs_apng
@pytest.mark.parametrize("path", sorted(APNG.glob("*.png")) if APNG.is_dir() else [],
                         ids=lambda p: p.name)
def test_apng_default_image(path: Path) -> None:
    data = path.read_bytes()
    if b"IDAT" not in data:
        assert fails(data) == PREFIX + "IDAT or fdAT chunk is missing."
        return
    w, h = struct.unpack(">II", data[16:24])
    out = decode(data)
    assert out.shape[:2] == (h, w)
    np.testing.assert_array_equal(out, pillow_expected(strip_animation(data)))


# ---------------------------------------------------- formats and filters ---

FORMATS = [(0, 1), (0, 2), (0, 4), (0, 8), (0, 16), (2, 8), (2, 16), (3, 1), (3, 2), (3, 4),
           (3, 8), (4, 8), (4, 16), (6, 8), (6, 16)]


@pytest.mark.parametrize("colour,depth", FORMATS)
@pytest.mark.parametrize("filt", [0, 1, 2, 3, 4, None], ids=lambda f: "mixed" if f is None else str(f))
def test_every_format_and_filter(colour: int, depth: int, filt: int | None) -> None:
    # Widths cover the vector bodies and the scalar tails of the kernels.
    s = random_samples(9, 37, colour, depth)
    s[3] = s[2]  # runs of equal values exercise the predictors' ties
    palette = bytes(range(256)) * 3 if colour == 3 else None
    before = [chunk(b"PLTE", cast(bytes, palette)[: 3 * min(256, 1 << depth)])] if colour == 3 else []
    data = make_png(s, depth, colour, filters=None if filt is None else [filt], before=before)
    want = expected(s, colour, depth, palette[: 3 * min(256, 1 << depth)] if palette else None)
    np.testing.assert_array_equal(decode(data), want)


@pytest.mark.parametrize("colour,depth", FORMATS)
@pytest.mark.parametrize("size", [(1, 1), (3, 5), (9, 9), (17, 13)])
def test_interlaced_equals_progressive_and_chunking_is_irrelevant(colour: int, depth: int,
                                                                  size: tuple[int, int]) -> None:
    s = random_samples(*size, colour, depth, seed=size[0])
    before = [chunk(b"PLTE", bytes(range(48)) * 16)] if colour == 3 else []
    plain = decode(make_png(s, depth, colour, before=before))
    np.testing.assert_array_equal(plain, expected(s, colour, depth, bytes(range(48)) * 16))
    np.testing.assert_array_equal(decode(make_png(s, depth, colour, True, before=before)), plain)
    np.testing.assert_array_equal(decode(make_png(s, depth, colour, before=before, idat_size=1)), plain)
    np.testing.assert_array_equal(
        decode(make_png(s, depth, colour, True, before=before, idat_size=7, level=0)), plain)


def test_large_image_and_many_idat_chunks() -> None:
    rng = np.random.default_rng(5)
    y, x = np.mgrid[0:300, 0:517]
    s = (((x[..., None] * [1, 2, 3] + y[..., None] * [3, 1, 2]) // 4
         + rng.integers(0, 8, (300, 517, 3))) % 256).astype(np.uint32)
    one = make_png(s, 8, 2)
    np.testing.assert_array_equal(decode(one), s.astype(np.uint8))
    np.testing.assert_array_equal(decode(make_png(s, 8, 2, idat_size=8192)), s.astype(np.uint8))
    np.testing.assert_array_equal(decode(make_png(s, 8, 2, True, idat_size=100)), s.astype(np.uint8))


# ------------------------------------------------------------ channel rules ---

def grey_png(samples: npt.NDArray[np.uint32], depth: int, before: Sequence[bytes] = (),
             after: Sequence[bytes] = ()) -> bytes:
    return make_png(samples, depth, 0, before=before, after=after)


@pytest.mark.parametrize("depth,values", [(1, {0, 255}), (2, {0, 85, 170, 255}),
                                          (4, set(range(0, 256, 17)))])
def test_low_bit_grey_is_scaled(depth: int, values: set[int]) -> None:
    s = np.arange(64, dtype=np.uint32).reshape(4, 16, 1) % (1 << depth)
    out = decode(grey_png(s, depth))
    assert out.shape == (4, 16, 1) and set(np.unique(out)) == values


def test_sixteen_bit_rgb_keeps_high_bytes() -> None:
    s = np.array([[[0x12FF, 0x3400, 0xABCD]]], np.uint32)
    assert decode(make_png(s, 16, 2)).tolist() == [[[0x12, 0x34, 0xAB]]]


@pytest.mark.parametrize("trns", [struct.pack(">HHH", 1, 2, 3), b"\0\1\0\2"], ids=["ok", "short"])
def test_rgb_trns_has_no_effect(trns: bytes) -> None:
    s = random_samples(4, 5, 2, 8)
    out = decode(make_png(s, 8, 2, before=[chunk(b"tRNS", trns)]))
    np.testing.assert_array_equal(out, s.astype(np.uint8))


@pytest.mark.parametrize("depth,key", [(1, 1), (2, 2), (4, 9), (8, 77), (16, 0x1234)])
def test_grey_trns_becomes_alpha(depth: int, key: int) -> None:
    s = random_samples(6, 11, 0, depth)
    s[1, 2:5] = key
    if depth == 16:
        s[2, 3] = 0x12FF  # same high byte, different sample: opaque
    trns = struct.pack(">H", key)
    out = decode(grey_png(s, depth, before=[chunk(b"tRNS", trns)]))
    np.testing.assert_array_equal(out, expected(s, 0, depth, trns=trns))
    assert out.shape[2] == 2 and (out[1, 2:5, 1] == 0).all()


@pytest.mark.parametrize("depth", [2, 8])
def test_grey_trns_compares_low_byte_only(depth: int) -> None:
    s = np.array([[[1], [2]]], np.uint32)
    out = decode(grey_png(s, depth, before=[chunk(b"tRNS", b"\x07\x01")]))
    assert out[..., 1].tolist() == [[0, 255]]


@pytest.mark.parametrize("case", ["short", "after_idat", "bad_crc", "repeated_keeps_first"])
def test_grey_trns_dropped_when_malformed_or_misplaced(case: str) -> None:
    s = np.array([[[3], [5]]], np.uint32)
    good = chunk(b"tRNS", b"\0\5")
    if case == "short":
        data = grey_png(s, 8, before=[chunk(b"tRNS", b"\5")])
    elif case == "after_idat":
        data = grey_png(s, 8, after=[good])
    elif case == "bad_crc":
        data = grey_png(s, 8, before=[chunk(b"tRNS", b"\0\5", crc=1)])
    else:
        data = grey_png(s, 8, before=[good, chunk(b"tRNS", b"\0\3")])
        assert decode(data).tolist() == [[[3, 255], [5, 0]]]
        return
    assert decode(data).tolist() == [[[3], [5]]]


PAL = bytes([10, 20, 30, 40, 50, 60, 70, 80, 90])


@pytest.mark.parametrize("trns,alphas", [
    (None, None),
    (b"\x11\x22", [0x11, 0x22, 255, 255]),
    (b"\x11\x22\x33\x44", [255, 255, 255, 255]),  # longer than the palette: disregarded
    (b"", [255, 255, 255, 255]),
])
def test_palette_and_its_trns(trns: bytes | None, alphas: list[int] | None) -> None:
    s = np.array([[[0], [1], [2], [3]]], np.uint32)  # index 3 lies beyond the palette
    before = [chunk(b"PLTE", PAL)] + ([chunk(b"tRNS", trns)] if trns is not None else [])
    out = decode(make_png(s, 2, 3, before=before))
    rgb = [[10, 20, 30], [40, 50, 60], [70, 80, 90], [0, 0, 0]]
    if alphas is None:
        assert out.tolist() == [rgb]
    else:
        assert out.tolist() == [[c + [a] for c, a in zip(rgb, alphas)]]


def test_palette_trns_before_plte_is_dropped() -> None:
    s = np.array([[[0], [1]]], np.uint32)
    data = make_png(s, 8, 3, before=[chunk(b"tRNS", b"\0"), chunk(b"PLTE", PAL)])
    assert decode(data).shape == (1, 2, 3)


@pytest.mark.parametrize("colour", [4, 6])
def test_trns_dropped_with_alpha_channel(colour: int) -> None:
    s = random_samples(3, 4, colour, 8)
    plain = decode(make_png(s, 8, colour))
    with_trns = decode(make_png(s, 8, colour, before=[chunk(b"tRNS", b"\0\1\0\2\0\3")]))
    np.testing.assert_array_equal(with_trns, plain)
    np.testing.assert_array_equal(plain, s.astype(np.uint8))


# --------------------------------------------------- tolerated irregularities ---

class PngOptions(TypedDict, total=False):
    """The keyword arguments of `make_png` after the colour type."""
    interlace: bool
    before: Sequence[bytes]
    after: Sequence[bytes]
    filters: Sequence[int] | None
    idat_size: int | None
    level: int
    zdata: bytes | None
    seed: int


def simple_png(**kw: Unpack[PngOptions]) -> bytes:
    return make_png(random_samples(5, 7, 2, 8, seed=3), 8, 2, **kw)


def flip(data: bytes, offset: int) -> bytes:
    return data[:offset] + bytes([data[offset] ^ 0x10]) + data[offset + 1:]


@pytest.mark.parametrize("mutate", [
    lambda d: d[:-4] + b"\0\0\0\0",                 # IEND CRC
    lambda d: d + b"trailing garbage",              # bytes after IEND
    lambda d: d[:-12] + chunk(b"IEND", b"x") + b"\0",  # anything after the image data
    lambda d: d[:-12] + chunk(b"zzzz", b"x", crc=5) + chunk(b"IDAT", b"junk"),
], ids=["iend_crc", "after_iend", "iend_body", "after_data"])
def test_after_image_data_nothing_is_read(mutate: Callable[[bytes], bytes]) -> None:
    data = simple_png()
    np.testing.assert_array_equal(decode(mutate(data)), decode(data))


@pytest.mark.parametrize("ctype,body", [(b"tEXt", b"Title\0abc"), (b"gAMA", b"\0\0\xb1\x8f"),
                                        (b"pHYs", b"\0\0\x0b\x13\0\0\x0b\x13\1"),
                                        (b"iCCP", b"x\0\0garbage"), (b"acTL", b"\0\0\0\0\0\0\0\0")])
@pytest.mark.parametrize("where", ["body", "crc"])
def test_damaged_ancillary_chunks_are_dropped(ctype: bytes, body: bytes, where: str) -> None:
    base = simple_png()
    data = simple_png(before=[chunk(ctype, body)])
    offset = 33 + 8 + (0 if where == "body" else len(body))
    np.testing.assert_array_equal(decode(flip(data, offset)), decode(base))


def test_empty_idat_chunks_are_harmless() -> None:
    s = random_samples(5, 7, 2, 8, seed=3)
    z = zlib.compress(image_data(s, 8))
    data = (SIG + ihdr(7, 5) + chunk(b"IDAT", b"") + chunk(b"IDAT", z[:9]) + chunk(b"IDAT", b"")
            + chunk(b"IDAT", z[9:]) + chunk(b"IDAT", b"") + chunk(b"IEND"))
    np.testing.assert_array_equal(decode(data), s.astype(np.uint8))


def test_adler32_is_not_checked_and_may_be_missing() -> None:
    s = random_samples(5, 7, 2, 8, seed=3)
    z = zlib.compress(image_data(s, 8))
    want = s.astype(np.uint8)
    np.testing.assert_array_equal(decode(make_png(s, zdata=z[:-4] + b"\1\2\3\4")), want)
    np.testing.assert_array_equal(decode(make_png(s, zdata=z[:-4])), want)


def test_stream_longer_than_the_image() -> None:
    s = random_samples(5, 7, 2, 8, seed=3)
    raw = image_data(s, 8)
    z = zlib.compress(raw + b"\0" * 22 * 30)  # ten spare rows
    np.testing.assert_array_equal(decode(make_png(s, zdata=z)), s.astype(np.uint8))
    z = zlib.compress(raw) + b"extra bytes after the stream"
    np.testing.assert_array_equal(decode(make_png(s, zdata=z)), s.astype(np.uint8))


def test_image_complete_before_the_stream_is() -> None:
    s = random_samples(5, 7, 2, 8, seed=3)
    z = zlib.compressobj()
    part = z.compress(image_data(s, 8)) + z.flush(zlib.Z_SYNC_FLUSH)
    np.testing.assert_array_equal(decode(make_png(s, zdata=part)), s.astype(np.uint8))


# -------------------------------------------------------------- failures ---

def not_enough() -> str:
    return PREFIX + "IDAT or fDAT chunk does not have enough data for image."


def test_truncations() -> None:
    data = simple_png()
    eof = PREFIX + "unexpected end of file"
    for cut in [0, 1, 7, 8, 12, 20, 33, 40, len(data) - 12, len(data) - 8, len(data) - 5]:
        assert fails(data[:cut]) == eof, cut
    for cut in [len(data) - 4, len(data) - 1]:  # IEND's length and type were read
        decode(data[:cut])


class FctlChunk(Protocol):
    """Makes an fcTL chunk; the arguments are its fields."""
    def __call__(self, seq: int = ..., w: int = ..., h: int = ..., x: int = ..., y: int = ...,
                 dispose: int = ..., blend: int = ...) -> bytes: ...


def row_failures() -> list[tuple[str, bytes, str]]:
    s1 = np.zeros((2, 3, 3), np.uint32)
    raw = image_data(s1, 8, filters=[0])
    ok = zlib.compress(raw)
    ih = ihdr(3, 2)
    plte = chunk(b"PLTE", PAL)
    idat = chunk(b"IDAT", ok)
    end = chunk(b"IEND")
    T = chunk_type_text
    fctl: FctlChunk = lambda seq=0, w=3, h=2, x=0, y=0, dispose=0, blend=0: chunk(
        b"fcTL", struct.pack(">IIIIIHHBB", seq, w, h, x, y, 1, 10, dispose, blend))
    bad_ihdr = SIG + chunk(b"IHDR", struct.pack(">IIBBBBB", 3, 2, 8, 2, 0, 0, 0), crc=0x1234)
    return [
        ("bad signature", b"\x89PNG\r\n\x1a\x0b" + ih + idat + end, "Invalid PNG signature."),
        ("ihdr crc", bad_ihdr + idat + end,
         "CRC error: expected 0x1234 have 0x%x while decoding %s chunk."
         % (zlib.crc32(bad_ihdr[12:29]), T(b"IHDR"))),
        ("idat crc", SIG + ih + chunk(b"IDAT", ok, crc=0xABCDEF01) + end,
         "CRC error: expected 0xabcdef01 have 0x%x while decoding %s chunk."
         % (zlib.crc32(b"IDAT" + ok), T(b"IDAT"))),
        ("late idat crc", SIG + ih + idat + chunk(b"IDAT", b"", crc=5) + end,
         "CRC error: expected 0x5 have 0x%x while decoding %s chunk." % (zlib.crc32(b"IDAT"), T(b"IDAT"))),
        ("before ihdr", SIG + chunk(b"gAMA", b"\0\0\0\1") + ih + idat + end,
         T(b"gAMA") + " chunk appeared before IHDR chunk"),
        ("escaped type", SIG + chunk(b"a\x01\n\xe9", b"") + ih,
         "ChunkType { type: a\\u{1}\\n\u00e9, critical: false, private: false, reserved: false,"
         " safecopy: true } chunk appeared before IHDR chunk"),
        ("zero width", SIG + ihdr(0, 2) + idat + end, "Invalid image dimensions"),
        ("zero height", SIG + ihdr(3, 0) + idat + end, "Invalid image dimensions"),
        ("bit depth", SIG + ihdr(3, 2, depth=5) + idat + end, "Invalid bit depth 5."),
        ("colour type", SIG + ihdr(3, 2, colour=5) + idat + end, "Invalid color type 5."),
        ("rgb4", SIG + ihdr(3, 2, depth=4, colour=2) + idat + end,
         "Invalid color/depth combination in header: Rgb/Four"),
        ("indexed16", SIG + ihdr(3, 2, depth=16, colour=3) + idat + end,
         "Invalid color/depth combination in header: Indexed/Sixteen"),
        ("ga2", SIG + ihdr(3, 2, depth=2, colour=4) + idat + end,
         "Invalid color/depth combination in header: GrayscaleAlpha/Two"),
        ("rgba1", SIG + ihdr(3, 2, depth=1, colour=6) + idat + end,
         "Invalid color/depth combination in header: Rgba/One"),
        ("compression", SIG + ihdr(3, 2, compression=1) + idat + end, "Unknown compression method 1."),
        ("filter method", SIG + ihdr(3, 2, filt=64) + idat + end, "Unknown filter method 64."),
        ("interlace", SIG + ihdr(3, 2, interlace=2) + idat + end, "Unknown interlace method 2."),
        ("second ihdr", SIG + ih + ih + idat + end, "Chunk %s must appear at most once." % T(b"IHDR")),
        ("second plte", SIG + ihdr(3, 2, colour=3) + plte + plte + idat + end,
         "Chunk %s must appear at most once." % T(b"PLTE")),
        ("no palette", SIG + ihdr(3, 2, colour=3) + idat + end, "Missing palette of indexed image."),
        ("unknown critical", SIG + ih + chunk(b"ABCD", b"") + idat + end,
         "Unrecognized critical chunk: " + T(b"ABCD")),
        ("ihdr length", SIG + chunk(b"IHDR", struct.pack(">IIBBBBBB", 3, 2, 8, 2, 0, 0, 0, 0)) + idat,
         "Chunk length wrong: " + T(b"IHDR")),
        ("plte length", SIG + ihdr(3, 2, colour=3) + chunk(b"PLTE", b"\0" * 771) + idat + end,
         "Chunk length wrong: " + T(b"PLTE")),
        ("fctl length", SIG + ih + chunk(b"fcTL", b"\0" * 25) + idat + end,
         "Chunk length wrong: " + T(b"fcTL")),
        ("fdat first", SIG + ih + chunk(b"fdAT", b"\0\0\0\0" + ok) + idat + end,
         "Unexpected restart of %s chunk sequence" % T(b"fdAT")),
        ("no idat", SIG + ih + chunk(b"gAMA", b"\0\0\0\1") + end, "IDAT or fdAT chunk is missing."),
        ("short data", SIG + ih + chunk(b"IDAT", zlib.compress(raw[:-1])) + end, not_enough()[len(PREFIX):]),
        ("data split by a chunk", SIG + ih + chunk(b"IDAT", ok[:5]) + chunk(b"tEXt", b"a\0b")
         + chunk(b"IDAT", ok[5:]) + end, not_enough()[len(PREFIX):]),
        ("fctl offset", SIG + ih + fctl(x=1, w=2) + idat + end, "Sub frame is out-of-bounds."),
        ("fctl size", SIG + ih + fctl(h=3) + idat + end, "Sub frame is out-of-bounds."),
        ("fctl sequence", SIG + ih + fctl(seq=1) + idat + end, "Sequence is not in order, expected #0 got #1."),
        ("fctl second", SIG + ih + fctl() + fctl(seq=5) + idat + end,
         "Sequence is not in order, expected #1 got #5."),
        ("dispose", SIG + ih + fctl(dispose=3) + idat + end, "Invalid dispose op 3."),
        ("blend", SIG + ih + fctl(blend=2) + idat + end, "Invalid blend op 2."),
        ("filter type", SIG + ih + chunk(b"IDAT", zlib.compress(b"\5" + raw[1:])) + end,
         "Invalid filter type 5 in image data."),
        ("limits", SIG + ih + struct.pack(">I", (1 << 30) + 1) + b"eXIf", "limits are exceeded"),
    ]


@pytest.mark.parametrize("name,data,text", row_failures(), ids=[r[0] for r in row_failures()])
def test_failure_texts(name: str, data: bytes, text: str) -> None:
    assert fails(data) == PREFIX + text


def test_valid_fctl_before_the_image_data_is_accepted() -> None:
    s = random_samples(2, 3, 2, 8)
    fctl = chunk(b"fcTL", struct.pack(">IIIIIHHBB", 0, 3, 2, 0, 0, 1, 10, 2, 1))
    actl = chunk(b"acTL", struct.pack(">II", 1, 0))
    bad_crc = chunk(b"fcTL", struct.pack(">IIIIIHHBB", 7, 9, 9, 9, 9, 1, 10, 9, 9), crc=0)
    data = make_png(s, before=[actl, bad_crc, fctl], after=[chunk(b"fcTL", b"junk")])
    np.testing.assert_array_equal(decode(data), s.astype(np.uint8))


def test_png_too_large() -> None:
    data = SIG + ihdr(0xFFFFFFFF, 0xFFFFFFFF, 8, 6) + chunk(b"IDAT", b"x\x9c")
    assert fails(data) == "PNG too large"


def test_huge_dimensions_with_tiny_data_fail_without_allocating() -> None:
    try:
        import resource  # peak memory, from POSIX getrusage
    except ImportError:  # Windows: the failures are checked, the memory not
        resource = None  # type: ignore[assignment]
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss if resource else 0
    z = zlib.compress(b"\0" * 1000)
    for w, h in [(1 << 20, 1 << 20), (0x7FFFFFFF, 3), (100000, 100000)]:
        data = SIG + ihdr(w, h, 8, 6) + chunk(b"IDAT", z) + chunk(b"IEND")
        assert fails(data) == not_enough()
        assert fails(data[:-20]) == PREFIX + "unexpected end of file"
    if resource:
        assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 50_000  # KiB


# ------------------------------------------------------- deflate damage ---

class Bits:
    def __init__(self) -> None:
        self.bits: list[int] = []

    def put(self, value: int, n: int) -> None:  # least significant bit first
        self.bits += [(value >> i) & 1 for i in range(n)]

    def code(self, value: int, n: int) -> None:  # Huffman codes go most significant bit first
        self.bits += [(value >> (n - 1 - i)) & 1 for i in range(n)]

    def align(self) -> None:
        while len(self.bits) % 8:
            self.bits.append(0)

    def data(self) -> bytes:
        self.align()
        return bytes(sum(b << i for i, b in enumerate(self.bits[k:k + 8]))
                     for k in range(0, len(self.bits), 8))


def fixed_lit(b: Bits, sym: int) -> None:
    if sym < 144:
        b.code(0x30 + sym, 8)
    elif sym < 256:
        b.code(0x190 + sym - 144, 9)
    elif sym < 280:
        b.code(sym - 256, 7)
    else:
        b.code(0xC0 + sym - 280, 8)


def canonical(lengths: Sequence[int]) -> dict[int, tuple[int, int]]:
    codes, code = {}, 0
    for n in range(1, 16):
        for s, l in enumerate(lengths):
            if l == n:
                codes[s] = (code, n)
                code += 1
        code <<= 1
    return codes


CL_LENGTHS = [4] * 13 + [5] * 6  # a complete code-length code over the 19 symbols
CL_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]


def dynamic(hlit: int, hdist: int, symbols: Sequence[tuple[int, int, int]], hclen: int = 15,
            cl: Sequence[int] = CL_LENGTHS) -> Bits:
    """A dynamic block header followed by code-length symbols (sym, extra, nbits)."""
    b = Bits()
    b.put(1, 1)
    b.put(2, 2)
    b.put(hlit, 5)
    b.put(hdist, 5)
    b.put(hclen, 4)
    for i in range(hclen + 4):
        b.put(cl[CL_ORDER[i]], 3)
    codes = canonical(cl)
    for sym, extra, n in symbols:
        b.code(*codes[sym])
        b.put(extra, n)
    return b


def deflate_cases() -> dict[str, bytes]:
    cases: dict[str, Bits] = {}
    b = Bits(); b.put(1, 1); b.put(3, 2); cases["InvalidBlockType"] = b
    b = Bits(); b.put(1, 1); b.put(0, 2); b.align(); b.put(5, 16); b.put(0, 16)
    cases["InvalidUncompressedBlockLength"] = b
    b = Bits(); b.put(1, 1); b.put(2, 2); b.put(30, 5); b.put(0, 5); b.put(0, 4)
    cases["InvalidHlit"] = b
    b = Bits(); b.put(1, 1); b.put(2, 2); b.put(0, 5); b.put(30, 5); b.put(0, 4)
    cases["InvalidHdist"] = b
    cases["BadCodeLengthHuffmanTree"] = dynamic(0, 0, [], cl=[1] * 19)
    cases["InputStartsWithRun"] = dynamic(0, 0, [(16, 0, 2)])
    cases["InvalidCodeLengthRepeat"] = dynamic(0, 0, [(18, 127, 7), (18, 127, 7)])
    cases["BadLiteralLengthHuffmanTree"] = dynamic(0, 0, [(1, 0, 0)] * 258)
    cases["BadDistanceHuffmanTree"] = dynamic(
        0, 2, [(18, 127, 7), (18, 107, 7), (1, 0, 0), (1, 0, 0), (1, 0, 0), (1, 0, 0)])
    b = Bits(); b.put(1, 1); b.put(1, 2); fixed_lit(b, 286); cases["InvalidLiteralLengthCode"] = b
    b = Bits(); b.put(1, 1); b.put(1, 2); fixed_lit(b, 0); fixed_lit(b, 257); b.code(30, 5)
    cases["InvalidDistanceCode"] = b
    b = Bits(); b.put(1, 1); b.put(1, 2); fixed_lit(b, 0); fixed_lit(b, 257); b.code(1, 5)
    cases["DistanceTooFarBack"] = b
    return {k: b"\x78\x9c" + v.data() + b"\0" * 64 for k, v in cases.items()}


@pytest.mark.parametrize("reason,stream", sorted(deflate_cases().items()))
def test_corrupt_deflate_reasons(reason: str, stream: bytes) -> None:
    data = SIG + ihdr(3, 2) + chunk(b"IDAT", stream) + chunk(b"IEND")
    assert fails(data) == PREFIX + "Corrupt deflate stream. " + reason


def test_bad_zlib_header_and_damage_after_the_image() -> None:
    data = SIG + ihdr(3, 2) + chunk(b"IDAT", b"\x78\x9d" + b"\0" * 20) + chunk(b"IEND")
    assert fails(data) == PREFIX + "Corrupt deflate stream. BadZlibHeader"
    # The whole stream is checked, also past the last row.
    raw = image_data(np.zeros((2, 3, 3), np.uint32), 8, filters=[0])
    b = Bits(); b.put(0, 1); b.put(0, 2); b.align(); b.put(len(raw), 16); b.put(len(raw) ^ 0xFFFF, 16)
    stream = b"\x78\x01" + b.data() + raw + deflate_cases()["InvalidBlockType"][2:]
    data = SIG + ihdr(3, 2) + chunk(b"IDAT", stream) + chunk(b"IEND")
    assert fails(data) == PREFIX + "Corrupt deflate stream. InvalidBlockType"


def test_damage_before_a_truncation_or_crc_error_wins() -> None:
    stream = deflate_cases()["InvalidBlockType"]
    base = SIG + ihdr(3, 2)
    want = PREFIX + "Corrupt deflate stream. InvalidBlockType"
    assert fails(base + chunk(b"IDAT", stream)[:-10]) == want
    assert fails(base + chunk(b"IDAT", stream, crc=3) + chunk(b"IEND")) == want


# ----------------------------------------------------------- robustness ---

def test_random_damage_never_crashes() -> None:
    rng = random.Random(1234)
    seeds = [simple_png(), simple_png(idat_size=9),
             make_png(random_samples(9, 11, 3, 4), 4, 3, True, before=[chunk(b"PLTE", PAL * 2)]),
             make_png(random_samples(6, 5, 0, 16), 16, 0, True, before=[chunk(b"tRNS", b"\0\1")]),
             make_png(random_samples(7, 6, 6, 16), 16, 6, idat_size=11)]
    if PNGSUITE.is_dir():
        seeds += [p.read_bytes() for p in pngsuite_files()[::9]]
    for _ in range(3000):
        data = bytearray(rng.choice(seeds))
        for _ in range(rng.randrange(1, 4)):
            op = rng.randrange(3)
            i = rng.randrange(len(data))
            if op == 0:
                data[i] ^= 1 << rng.randrange(8)
            elif op == 1:
                del data[i:]
                if not data:
                    break
            else:
                data[i:i] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 5)))
        try:
            out = kelvor_native.read_png(bytes(data))
            assert out.dtype == np.uint8 and out.ndim == 3
        except ValueError as e:
            assert str(e).startswith(PREFIX) or str(e) == "PNG too large"


@pytest.mark.parametrize("level", [0, 1, 9])
@pytest.mark.parametrize("idat_size", [1, 13, 4096])
def test_poorly_compressible_data_over_many_chunks(level: int, idat_size: int) -> None:
    # Noisy 16-bit samples: the stream is about as large as the image, the
    # case where the chunks are inflated in place rather than joined.
    s = random_samples(40, 33, 2, 16, seed=level)
    want = expected(s, 2, 16)
    raw = image_data(s, 16)
    z = zlib.compress(raw, level)
    np.testing.assert_array_equal(decode(make_png(s, 16, 2, zdata=z, idat_size=idat_size)), want)
    longer = zlib.compress(raw + bytes(500), level)
    np.testing.assert_array_equal(decode(make_png(s, 16, 2, zdata=longer, idat_size=idat_size)), want)
    sync = zlib.compressobj(level)
    part = sync.compress(raw) + sync.flush(zlib.Z_SYNC_FLUSH)
    np.testing.assert_array_equal(decode(make_png(s, 16, 2, zdata=part, idat_size=idat_size)), want)
    short = zlib.compress(raw[:-1], level)
    assert fails(make_png(s, 16, 2, zdata=short, idat_size=idat_size)) == not_enough()
    broken = bytearray(z)
    broken[len(z) // 2] ^= 0xFF
    try:  # either damage is found or the flip happened to decode to other pixels
        out = kelvor_native.read_png(make_png(s, 16, 2, zdata=bytes(broken), idat_size=idat_size))
        assert out.shape == want.shape
    except ValueError as e:
        assert str(e).startswith(PREFIX)
