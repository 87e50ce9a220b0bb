"""BC7 textures through read_dds, checked against a reference block decoder
written here from the block format (bit fields, mode table, partition shapes,
anchors, p-bits, expansion, weights, rotation) and against texture2ddecoder."""

import io
import struct
from collections.abc import Callable
from typing import cast

import numpy as np
import numpy.typing as npt
import pytest

import kelvor_native

# Two-subset shapes: bit i of the mask is set when pixel i (raster order)
# belongs to subset 1.
TWO_SUBSET_MASKS = [
    0xCCCC, 0x8888, 0xEEEE, 0xECC8, 0xC880, 0xFEEC, 0xFEC8, 0xEC80,
    0xC800, 0xFFEC, 0xFE80, 0xE800, 0xFFE8, 0xFF00, 0xFFF0, 0xF000,
    0xF710, 0x008E, 0x7100, 0x08CE, 0x008C, 0x7310, 0x3100, 0x8CCE,
    0x088C, 0x3110, 0x6666, 0x366C, 0x17E8, 0x0FF0, 0x718E, 0x399C,
    0xAAAA, 0xF0F0, 0x5A5A, 0x33CC, 0x3C3C, 0x55AA, 0x9696, 0xA55A,
    0x73CE, 0x13C8, 0x324C, 0x3BDC, 0x6996, 0xC33C, 0x9966, 0x0660,
    0x0272, 0x04E4, 0x4E40, 0x2720, 0xC936, 0x936C, 0x39C6, 0x639C,
    0x9336, 0x9CC6, 0x817E, 0xE718, 0xCCF0, 0x0FCC, 0x7744, 0xEE22,
]

# Three-subset shapes, each as the four rows of the block.
THREE_SUBSET_SHAPES = """
    0011 0011 0221 2222  0001 0011 2211 2221  0000 2001 2211 2211  0222 0022 0011 0111
    0000 0000 1122 1122  0011 0011 0022 0022  0022 0022 1111 1111  0011 0011 2211 2211
    0000 0000 1111 2222  0000 1111 1111 2222  0000 1111 2222 2222  0012 0012 0012 0012
    0112 0112 0112 0112  0122 0122 0122 0122  0011 0112 1122 1222  0011 2001 2200 2220
    0001 0011 0112 1122  0111 0011 2001 2200  0000 1122 1122 1122  0022 0022 0022 1111
    0111 0111 0222 0222  0001 0001 2221 2221  0000 0011 0122 0122  0000 1100 2210 2210
    0122 0122 0011 0000  0012 0012 1122 2222  0110 1221 1221 0110  0000 0110 1221 1221
    0022 1102 1102 0022  0110 0110 2002 2222  0011 0122 0122 0011  0000 2000 2211 2221
    0000 0002 1122 1222  0222 0022 0012 0011  0011 0012 0022 0222  0120 0120 0120 0120
    0000 1111 2222 0000  0120 1201 2012 0120  0120 2012 1201 0120  0011 2200 1122 0011
    0011 1122 2200 0011  0101 0101 2222 2222  0000 0000 2121 2121  0022 1122 0022 1122
    0022 0011 0022 0011  0220 1221 0220 1221  0101 2222 2222 0101  0000 2121 2121 2121
    0101 0101 0101 2222  0222 0111 0222 0111  0002 1112 0002 1112  0000 2112 2112 2112
    0222 0111 0111 0222  0002 1112 1112 0002  0110 0110 0110 2222  0000 0000 2112 2112
    0110 0110 2222 2222  0022 0011 0011 0022  0022 1122 1122 0022  0000 0000 0000 2112
    0002 0001 0002 0001  0222 1222 0222 1222  0101 2222 2222 2222  0111 2011 2201 2220
"""

# Anchor pixel of subset 1 of each two-subset shape.
ANCHOR_2 = [
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
    15, 2, 8, 2, 2, 8, 8, 15, 2, 8, 2, 2, 8, 8, 2, 2,
    15, 15, 6, 8, 2, 8, 15, 15, 2, 8, 2, 2, 2, 15, 15, 6,
    6, 2, 6, 8, 15, 15, 2, 2, 15, 15, 15, 15, 15, 2, 2, 15,
]
# Anchor pixels of subsets 1 and 2 of each three-subset shape.
ANCHOR_3_SUBSET_1 = [
    3, 3, 15, 15, 8, 3, 15, 15, 8, 8, 6, 6, 6, 5, 3, 3,
    3, 3, 8, 15, 3, 3, 6, 10, 5, 8, 8, 6, 8, 5, 15, 15,
    8, 15, 3, 5, 6, 10, 8, 15, 15, 3, 15, 5, 15, 15, 15, 15,
    3, 15, 5, 5, 5, 8, 5, 10, 5, 10, 8, 13, 15, 12, 3, 3,
]
ANCHOR_3_SUBSET_2 = [
    15, 8, 8, 3, 15, 15, 3, 8, 15, 15, 15, 15, 15, 15, 15, 8,
    15, 8, 15, 3, 15, 8, 15, 8, 3, 15, 6, 10, 15, 15, 10, 8,
    15, 3, 15, 10, 10, 8, 9, 10, 6, 15, 8, 15, 3, 6, 6, 8,
    15, 3, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3, 15, 15, 8,
]


def _shapes() -> tuple[list[list[int]], list[list[int]]]:
    two = [[(mask >> i) & 1 for i in range(16)] for mask in TWO_SUBSET_MASKS]
    groups = THREE_SUBSET_SHAPES.split()
    three = [[int(c) for c in "".join(groups[4 * n:4 * n + 4])] for n in range(64)]
    return two, three


TWO_SUBSETS, THREE_SUBSETS = _shapes()

# mode: subsets, partition bits, rotation bits, index-selection bits,
# colour bits, alpha bits, p-bits ("endpoint", "shared" or None),
# primary index bits, secondary index bits
MODES = [
    (3, 4, 0, 0, 4, 0, "endpoint", 3, 0),
    (2, 6, 0, 0, 6, 0, "shared", 3, 0),
    (3, 6, 0, 0, 5, 0, None, 2, 0),
    (2, 6, 0, 0, 7, 0, "endpoint", 2, 0),
    (1, 0, 2, 1, 5, 6, None, 2, 3),
    (1, 0, 2, 0, 7, 8, None, 2, 2),
    (1, 0, 0, 0, 7, 7, "endpoint", 4, 0),
    (2, 6, 0, 0, 5, 5, "endpoint", 2, 0),
]

WEIGHTS = {
    2: [0, 21, 43, 64],
    3: [0, 9, 18, 27, 37, 46, 55, 64],
    4: [0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64],
}


class _Bits:
    def __init__(self, block: bytes) -> None:
        self.value = int.from_bytes(block, "little")
        self.position = 0

    def take(self, n: int) -> int:
        field = (self.value >> self.position) & ((1 << n) - 1)
        self.position += n
        return field


def _expand(v: int, bits: int) -> int:
    u = v << (8 - bits)
    return (u | (u >> bits)) & 0xFF


def reference_block(block: bytes) -> npt.NDArray[np.uint8]:
    """Decodes one 16-byte BC7 block into a (4, 4, 4) array of R, G, B, A."""
    out = np.zeros((4, 4, 4), np.uint8)
    if block[0] == 0:
        return out
    mode = (block[0] & -block[0]).bit_length() - 1
    subsets, pbits, rbits, sbits, cbits, abits, pkind, ib, ib2 = MODES[mode]
    bits = _Bits(block)
    assert bits.take(mode + 1) == 1 << mode
    partition = bits.take(pbits)
    rotation = bits.take(rbits)
    selection = bits.take(sbits)
    n = 2 * subsets
    ends = [[0, 0, 0, 0] for _ in range(n)]
    for c in range(3):
        for k in range(n):
            ends[k][c] = bits.take(cbits)
    if abits:
        for k in range(n):
            ends[k][3] = bits.take(abits)
    if pkind:
        ends = [[v << 1 for v in e] for e in ends]
        if pkind == "shared":
            for s in range(subsets):
                p = bits.take(1)
                for k in (2 * s, 2 * s + 1):
                    for c in range(3):
                        ends[k][c] |= p
        else:
            for k in range(n):
                p = bits.take(1)
                for c in range(4):
                    ends[k][c] |= p
    extra = 1 if pkind else 0
    for e in ends:
        for c in range(3):
            e[c] = _expand(e[c], cbits + extra)
        e[3] = _expand(e[3], abits + extra) if abits else 255

    if subsets == 1:
        shape, anchors = [0] * 16, {0}
    elif subsets == 2:
        shape, anchors = TWO_SUBSETS[partition], {0, ANCHOR_2[partition]}
    else:
        shape = THREE_SUBSETS[partition]
        anchors = {0, ANCHOR_3_SUBSET_1[partition], ANCHOR_3_SUBSET_2[partition]}
    primary = [bits.take(ib - (i in anchors)) for i in range(16)]
    secondary = [bits.take(ib2 - (i == 0)) for i in range(16)] if ib2 else None
    assert bits.position == 128

    for i in range(16):
        e0, e1 = ends[2 * shape[i]], ends[2 * shape[i] + 1]
        if secondary is None:
            cw = aw = WEIGHTS[ib][primary[i]]
        elif selection:
            cw, aw = WEIGHTS[ib2][secondary[i]], WEIGHTS[ib][primary[i]]
        else:
            cw, aw = WEIGHTS[ib][primary[i]], WEIGHTS[ib2][secondary[i]]
        px = [(e0[c] * (64 - w) + e1[c] * w + 32) >> 6
              for c, w in zip(range(4), (cw, cw, cw, aw))]
        if rotation:
            px[rotation - 1], px[3] = px[3], px[rotation - 1]
        out[i // 4, i % 4] = px
    return out


def reference_image(data: bytes, width: int, height: int) -> npt.NDArray[np.uint8]:
    bw, bh = (width + 3) // 4, (height + 3) // 4
    full = np.zeros((4 * bh, 4 * bw, 4), np.uint8)
    for by in range(bh):
        for bx in range(bw):
            k = 16 * (by * bw + bx)
            full[4 * by:4 * by + 4, 4 * bx:4 * bx + 4] = reference_block(data[k:k + 16])
    return full[:height, :width]


def make_dds(width: int, height: int, data: bytes, dxgi: int = 98, alpha_mode: int = 0) -> bytes:
    header = struct.pack(
        "<4s7I44x8I16x4x", b"DDS ", 124, 0x81007, height, width, len(data), 0, 1,
        32, 0x4, int.from_bytes(b"DX10", "little"), 0, 0, 0, 0, 0)
    header = header[:108] + struct.pack("<I", 0x1000) + header[112:]
    assert len(header) == 128
    return header + struct.pack("<5I", dxgi, 3, 0, 1, alpha_mode) + data


def random_blocks(rng: np.random.Generator, count: int, mode: int | None = None) -> bytes:
    blocks = rng.integers(0, 256, (count, 16), dtype=np.uint8)
    if mode is not None:
        blocks[:, 0] = ((blocks[:, 0].astype(np.uint32) << (mode + 1)) | (1 << mode)) & 0xFF
    return blocks.tobytes()


# Blocks of the format description's worked examples and the pixels they give.
MODE6_BLOCK = bytes.fromhex("40C01FF007FC017F1132547698BADCFE")
MODE6_VALUES = [0, 16, 36, 52, 68, 84, 104, 120, 135, 151, 171, 187, 203, 219, 239, 255]
MODE4_BLOCK = bytes.fromhex("30E0830FFE0FF8FFFFFFF9FFFFFFFFFF")


def test_reference_decodes_the_worked_examples() -> None:
    got = reference_block(MODE6_BLOCK).reshape(16, 4)
    assert (got == np.repeat(np.array(MODE6_VALUES, np.uint8)[:, None], 4, 1)).all()
    got = reference_block(MODE4_BLOCK).reshape(16, 4)
    assert got[0].tolist() == [255, 0, 0, 0]
    assert (got[1:] == [0, 255, 255, 255]).all()


@pytest.mark.parametrize("block", [MODE6_BLOCK, MODE4_BLOCK, bytes(16), b"\x00" + bytes(range(1, 16))])
def test_worked_examples(block: bytes) -> None:
    got = kelvor_native.read_dds(make_dds(4, 4, block))
    assert got.shape == (4, 4, 4)
    assert np.array_equal(got, reference_block(block))


@pytest.mark.parametrize("size", [(1, 1), (5, 3), (13, 7)])
@pytest.mark.parametrize("mode", range(8))
def test_forced_mode_matches_reference(mode: int, size: tuple[int, int]) -> None:
    width, height = size
    rng = np.random.default_rng(1000 * mode + width)
    data = random_blocks(rng, ((width + 3) // 4) * ((height + 3) // 4), mode)
    got = kelvor_native.read_dds(make_dds(width, height, data))
    assert got.shape == (height, width, 4)
    assert np.array_equal(got, reference_image(data, width, height))


def test_many_forced_blocks_match_reference() -> None:
    rng = np.random.default_rng(7)
    # 8 block rows, one mode per block row, 32 blocks each; sRGB and typeless
    # numbers decode alike.
    data = b"".join(random_blocks(rng, 32, mode) for mode in range(8))
    expected = reference_image(data, 128, 32)
    for dxgi in (97, 98, 99):
        assert np.array_equal(kelvor_native.read_dds(make_dds(128, 32, data, dxgi)), expected)


def test_random_blocks_of_any_mode_match_reference() -> None:
    rng = np.random.default_rng(11)
    blocks = rng.integers(0, 256, (24 * 16, 16), dtype=np.uint8)
    blocks[::37, 0] = 0
    data = blocks.tobytes()
    got = kelvor_native.read_dds(make_dds(95, 62, data + b"surplus"))
    assert np.array_equal(got, reference_image(data, 95, 62))


def test_opaque_alpha_mode_drops_alpha() -> None:
    rng = np.random.default_rng(5)
    data = random_blocks(rng, 6, 6)
    got = kelvor_native.read_dds(make_dds(9, 5, data, alpha_mode=3))
    assert np.array_equal(got, reference_image(data, 9, 5)[:, :, :3])


def _texture2ddecoder(data: bytes, width: int, height: int) -> npt.NDArray[np.uint8]:
    t2d = pytest.importorskip("texture2ddecoder")
    bgra = np.frombuffer(t2d.decode_bc7(data, width, height), np.uint8)
    return bgra.reshape(height, width, 4)[:, :, [2, 1, 0, 3]]


def _imagecodecs(data: bytes, width: int, height: int) -> npt.NDArray[np.uint8]:
    imagecodecs = pytest.importorskip("imagecodecs")
    return cast(npt.NDArray[np.uint8], imagecodecs.bcn_decode(data, 7, shape=(height, width, 4)))


def _pillow(data: bytes, width: int, height: int) -> npt.NDArray[np.uint8]:
    image = pytest.importorskip("PIL.Image")
    return np.asarray(image.open(io.BytesIO(make_dds(width, height, data))).convert("RGBA"))


@pytest.mark.parametrize("peer", [_texture2ddecoder, _imagecodecs, _pillow])
def test_agrees_with_other_decoders(peer: Callable[[bytes, int, int], npt.NDArray[np.uint8]]) -> None:
    rng = np.random.default_rng(3)
    blocks = rng.integers(0, 256, (64 * 32, 16), dtype=np.uint8)
    if peer is _pillow:
        # Pillow turns a block without a mode into opaque black, not
        # transparent black; leave those blocks out for it.
        blocks[blocks[:, 0] == 0, 0] = 0x40
    data = blocks.tobytes()
    ours = kelvor_native.read_dds(make_dds(256, 128, data))
    assert np.array_equal(ours, peer(data, 256, 128))
