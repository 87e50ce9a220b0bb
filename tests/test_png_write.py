"""write_png: file layout, the filter chosen for every row, round trips, errors."""

import io
import struct
import zlib
from collections.abc import Callable

import numpy as np
import numpy.typing as npt
import pytest
from PIL import Image

import kelvor_native

SIGNATURE = b"\x89PNG\r\n\x1a\n"
IEND = b"\x00\x00\x00\x00IEND\xaeB`\x82"
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


# --------------------------------------------------------------------- oracle


def reference_filters(img: npt.NDArray[np.uint8]) -> tuple[npt.NDArray[np.uint8], npt.NDArray[np.uint8] | None]:
    """Row filter types and filtered rows chosen by the minimum sum of absolute values.

    Candidates Up, Sub, Average, Paeth in that order; a score at or below the
    best so far wins; a winning score of 0 stops the search.
    """
    h, w, bpp = img.shape
    x = img.reshape(h, w * bpp).astype(np.int32)
    b = np.vstack([np.zeros((1, w * bpp), np.int32), x[:-1]])
    a = np.hstack([np.zeros((h, bpp), np.int32), x[:, :-bpp]])
    c = np.hstack([np.zeros((h, bpp), np.int32), b[:, :-bpp]])
    p = a + b - c
    pa, pb, pc = np.abs(p - a), np.abs(p - b), np.abs(p - c)
    paeth = np.where((pa <= pb) & (pa <= pc), a, np.where(pb <= pc, b, c))
    candidates = [(2, x - b), (1, x - a), (3, x - (a + b) // 2), (4, x - paeth)]
    filtered = {t: (f % 256).astype(np.uint8) for t, f in candidates}
    scores = {t: np.minimum(f, 256 - f.astype(np.int32)).sum(axis=1) for t, f in filtered.items()}

    types: list[int] = []
    for y in range(h):
        best, choice = None, None
        for t, _ in candidates:
            s = scores[t][y]
            if best is None or s <= best:
                best, choice = s, t
                if s == 0:
                    break
        assert choice is not None
        types.append(choice)
    rows = np.stack([filtered[t][y] for y, t in enumerate(types)]) if h else None
    return np.array(types, np.uint8), rows


# --------------------------------------------------------------------- parsing


def chunks(data: bytes) -> list[tuple[bytes, bytes]]:
    """(type, payload) of every chunk after the signature, CRCs checked with zlib."""
    assert data[:8] == SIGNATURE
    pos, out = 8, []
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos : pos + 4])
        kind = data[pos + 4 : pos + 8]
        payload = data[pos + 8 : pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length : pos + 12 + length])
        assert crc == zlib.crc32(kind + payload), kind
        out.append((kind, payload))
        pos += 12 + length
    assert pos == len(data)
    return out


def inflated_rows(data: bytes, img: npt.NDArray[np.uint8]) -> tuple[npt.NDArray[np.uint8], npt.NDArray[np.uint8]]:
    """The decompressed IDAT content as rows of (filter type, filtered bytes)."""
    stream = b"".join(p for k, p in chunks(data) if k == b"IDAT")
    raw = np.frombuffer(zlib.decompress(stream), np.uint8)
    h, w, c = img.shape
    rows = raw.reshape(h, 1 + w * c)
    return rows[:, 0], rows[:, 1:]


# --------------------------------------------------------------------- images


def make_image(kind: str, h: int, w: int, c: int, seed: int = 0) -> npt.NDArray[np.uint8]:
    rng = np.random.default_rng(seed)
    if kind == "random":
        return rng.integers(0, 256, (h, w, c), dtype=np.uint8)
    if kind == "smooth":
        y, x = np.mgrid[0:h, 0:w]
        base = np.stack([(x * 3 + y * k) % 256 for k in range(1, c + 1)], axis=-1)
        noise = rng.integers(-2, 3, (h, w, c))
        return np.clip(base + noise, 0, 255).astype(np.uint8)
    if kind == "flat":
        return np.full((h, w, c), 77, np.uint8)
    if kind == "repeated":
        row = rng.integers(0, 256, (1, w, c), dtype=np.uint8)
        img = np.repeat(row, h, axis=0)
        img[h // 2] = rng.integers(0, 256, (w, c), dtype=np.uint8)
        return img
    if kind == "mixed":
        # Horizontal ramps, vertical ramps, noise and blocks: every filter wins somewhere.
        img = make_image("smooth", h, w, c, seed)
        img[: h // 4] = (np.arange(w)[None, :, None] * 5 % 256).astype(np.uint8)
        img[h // 4 : h // 2] = (np.arange(h // 4, h // 2)[:, None, None] * 7 % 256).astype(np.uint8)
        img[h // 2 : 3 * h // 4, : w // 2] = rng.integers(0, 256, (3 * h // 4 - h // 2, w // 2, c))
        return img
    raise ValueError(kind)


IMAGES = [
    (kind, shape)
    for kind in ("random", "smooth", "flat", "repeated", "mixed")
    for shape in ((1, 1, 3), (5, 7, 4), (33, 37, 3), (64, 70, 4), (120, 301, 3))
]


@pytest.mark.parametrize(("kind", "shape"), IMAGES)
def test_rows_follow_the_filter_rule(kind: str, shape: tuple[int, int, int]) -> None:
    img = make_image(kind, *shape)
    types, filtered = inflated_rows(kelvor_native.write_png(img), img)
    want_types, want_rows = reference_filters(img)
    np.testing.assert_array_equal(types, want_types)
    np.testing.assert_array_equal(filtered, want_rows)


def test_test_images_exercise_every_filter() -> None:
    seen: set[int] = set()
    for kind, shape in IMAGES:
        seen.update(reference_filters(make_image(kind, *shape))[0].tolist())
    assert seen == {1, 2, 3, 4}


@pytest.mark.parametrize(
    ("img", "want"),
    [
        (np.array([[[1, 2, 3]]], np.uint8), [4]),  # all four score alike: the last wins
        (np.zeros((1, 1, 3), np.uint8), [2]),  # Up scores 0 first
        (np.tile(np.array([10, 20, 30], np.uint8), (1, 6, 1)), [4]),  # Paeth equals Sub on row 0
        (np.tile(np.array([[[9, 200, 3, 40]], [[9, 200, 3, 40]]], np.uint8), (1, 3, 1)), [4, 2]),
    ],
    ids=["1x1-nonzero", "1x1-zero", "first-row-repeated-pixel", "row-equal-to-above"],
)
def test_worked_examples(img: npt.NDArray[np.uint8], want: list[int]) -> None:
    types, _ = inflated_rows(kelvor_native.write_png(img), img)
    assert types.tolist() == want
    assert reference_filters(img)[0].tolist() == want


@pytest.mark.parametrize(("h", "w", "c"), [(1, 1, 3), (3, 5, 4), (40, 17, 3), (2, 300, 4)])
def test_layout(h: int, w: int, c: int) -> None:
    img = make_image("smooth", h, w, c)
    data = kelvor_native.write_png(img)
    assert type(data) is bytes
    parts = chunks(data)
    assert [k for k, _ in parts] == [b"IHDR", b"IDAT", b"IEND"]
    assert data[8:16] == b"\x00\x00\x00\x0dIHDR"
    assert parts[0][1] == struct.pack(">IIBBBBB", w, h, 8, 2 if c == 3 else 6, 0, 0, 0)
    assert data[29:33] == struct.pack(">I", zlib.crc32(data[12:29]))
    n = len(parts[1][1])
    assert data[33:41] == struct.pack(">I", n) + b"IDAT"
    assert data[41:43] == b"\x78\x9c"
    assert data[-12:] == IEND
    assert len(data) == 57 + n


@pytest.mark.parametrize("kind", ["random", "smooth", "mixed"])
@pytest.mark.parametrize("c", [3, 4])
def test_round_trip_pillow(kind: str, c: int) -> None:
    img = make_image(kind, 45, 63, c, seed=c)
    decoded = Image.open(io.BytesIO(kelvor_native.write_png(img)))
    assert decoded.mode == ("RGB" if c == 3 else "RGBA")
    np.testing.assert_array_equal(np.asarray(decoded), img)


@pytest.mark.parametrize("c", [3, 4])
def test_round_trip_read_png(c: int) -> None:
    img = make_image("mixed", 50, 41, c, seed=5)
    back = kelvor_native.read_png(kelvor_native.write_png(img))
    assert back.dtype == np.uint8 and back.shape == img.shape
    np.testing.assert_array_equal(back, img)


def test_input_is_not_modified_and_views_are_read_in_place() -> None:
    big = make_image("random", 20, 30, 4, seed=9)
    keep = big.copy()
    view = big[5:15]  # C-contiguous view into a larger array
    types, _ = inflated_rows(kelvor_native.write_png(view), view)
    np.testing.assert_array_equal(types, reference_filters(view)[0])
    np.testing.assert_array_equal(big, keep)


# --------------------------------------------------------------------- errors


@pytest.mark.parametrize(
    ("shape", "message"),
    [
        ((4, 4, 2), "Expected an RGB or RGBA image"),
        ((4, 4, 1), "Expected an RGB or RGBA image"),
        ((4, 4, 5), "Expected an RGB or RGBA image"),
        ((0, 0, 2), "Expected an RGB or RGBA image"),
        ((0, 3, 5), "Expected an RGB or RGBA image"),
        ((3, 0, 0), "Expected an RGB or RGBA image"),
        ((6, 0, 3), "Zero width not allowed"),
        ((0, 0, 4), "Zero width not allowed"),
        ((0, 6, 3), "Zero height not allowed"),
    ],
)
def test_shape_errors(shape: tuple[int, int, int], message: str) -> None:
    with pytest.raises(ValueError) as info:
        kelvor_native.write_png(np.zeros(shape, np.uint8))
    assert str(info.value) == message
    assert type(info.value) is ValueError


def _misaligned() -> npt.NDArray[np.uint8]:
    a = np.zeros((4, 4, 3), np.uint8)
    a.setflags(align=False)
    return a


@pytest.mark.parametrize(
    "make",
    [
        lambda: np.zeros((4, 8, 3), np.uint8)[:, ::2],  # every second column
        lambda: np.zeros((8, 4, 3), np.uint8)[::2],  # every second row
        lambda: np.zeros((4, 4, 6), np.uint8)[:, :, ::2],  # every second channel
        lambda: np.asfortranarray(np.arange(48, dtype=np.uint8).reshape(4, 4, 3)),
        lambda: np.zeros((4, 4, 3), np.uint8).transpose(1, 0, 2),
        lambda: np.zeros((4, 4, 3), np.uint8)[::-1],  # negative row stride
        _misaligned,
    ],
    ids=["columns", "rows", "channels", "fortran", "transposed", "reversed", "misaligned"],
)
def test_refused_layouts(make: Callable[[], npt.NDArray[np.uint8]]) -> None:
    with pytest.raises(TypeError) as info:
        kelvor_native.write_png(make())
    assert str(info.value) == NOT_CONTIGUOUS
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize(
    ("img", "error", "message"),
    [
        # The channel check comes before the contiguity check ...
        (np.zeros((4, 8, 2), np.uint8)[:, ::2], ValueError, "Expected an RGB or RGBA image"),
        (np.asfortranarray(np.zeros((4, 4, 5), np.uint8)), ValueError, "Expected an RGB or RGBA image"),
        # ... and an empty array skips the contiguity check.
        (np.zeros((4, 0, 6), np.uint8)[:, :, ::2], ValueError, "Zero width not allowed"),
        (np.zeros((0, 8, 3), np.uint8)[:, ::2], ValueError, "Zero height not allowed"),
        (np.asfortranarray(np.zeros((0, 4, 3), np.uint8)), ValueError, "Zero height not allowed"),
    ],
    ids=["channels-before-contiguity", "channels-fortran", "empty-width", "empty-height", "empty-fortran"],
)
def test_error_order(img: npt.NDArray[np.uint8], error: type[Exception], message: str) -> None:
    with pytest.raises(error) as info:
        kelvor_native.write_png(img)
    assert str(info.value) == message


def test_single_pixel_layouts_are_accepted() -> None:
    # Arrays that are both C- and Fortran-contiguous are read as they stand.
    img = np.asfortranarray(np.array([[[5, 6, 7, 8]]], np.uint8))
    decoded = np.asarray(Image.open(io.BytesIO(kelvor_native.write_png(img))))
    np.testing.assert_array_equal(decoded, img)


@pytest.mark.parametrize("shape", [(1, 2**31, 3), (2**31, 1, 4)], ids=["width", "height"])
def test_extent_beyond_the_png_limit(shape: tuple[int, int, int]) -> None:
    # np.zeros maps untouched zero pages; the extent is refused before any is read.
    img = np.zeros(shape, np.uint8)
    with pytest.raises(ValueError) as info:
        kelvor_native.write_png(img)
    assert str(info.value) == "Image dimensions exceed the PNG limit of 2147483647"
