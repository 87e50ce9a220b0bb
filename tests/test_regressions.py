"""Inputs that once crashed or misbehaved under the fuzzers (fuzz/regressions/),
and the fuzzers' crafted seeds (made by fuzz/make_seeds.py): through the
module, each one gives a well-formed array or a ValueError, never a crash or
another exception."""

import importlib.util
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest

import kelvor_native as kn

FUZZ = Path(__file__).resolve().parents[1] / "fuzz"
READERS = {"dds": kn.read_dds, "png": kn.read_png}


def crafted_seeds() -> dict[str, dict[str, bytes]]:
    found = importlib.util.spec_from_file_location("make_seeds", FUZZ / "make_seeds.py")
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    # The same order as the script, so the same bytes as the fuzzers start from.
    return {"dds": module.dds_seeds(), "png": module.png_seeds()}


INPUTS = sorted(
    [(kind, f"regressions/{kind}/{p.name}", p.read_bytes())
     for kind in READERS for p in (FUZZ / "regressions" / kind).glob("*") if p.is_file()]
    + [(kind, f"seeds/{kind}/{name}", data)
       for kind, seeds in crafted_seeds().items() for name, data in seeds.items()])


def test_every_reader_has_inputs() -> None:
    for kind in READERS:
        assert any(k == kind for k, _, _ in INPUTS), kind


@pytest.mark.parametrize(("kind", "name", "data"), INPUTS, ids=[name for _, name, _ in INPUTS])
def test_input_gives_an_array_or_a_value_error(kind: str, name: str, data: bytes) -> None:
    try:
        image = READERS[kind](data)
    except ValueError as e:
        assert str(e) and type(e) is ValueError
        return
    assert type(image) is np.ndarray and image.dtype == np.uint8 and image.ndim == 3
    assert image.flags.c_contiguous and image.flags.writeable
    height, width, channels = image.shape
    assert height >= 1 and width >= 1
    assert channels in ((3, 4) if kind == "dds" else (1, 2, 3, 4))
    if kind == "png" and channels >= 3:  # what we decode, we can write and read back
        assert np.array_equal(kn.read_png(kn.write_png(image)), image)


# --------------------------------------------------------------------------
# The call frame on arbitrary argument combinations


def argument_pool() -> list[object]:
    rng = np.random.default_rng(7)
    image = rng.integers(0, 256, (9, 7, 4), dtype=np.uint8)
    raw = np.zeros(9 * 9 * 2 * 4 + 1, np.uint8)
    png = kn.write_png(np.ascontiguousarray(image[..., :3]))

    class Bytes(bytes):
        pass

    class Array(np.ndarray[tuple[int, ...], np.dtype[np.uint8]]):
        pass

    readonly = image.copy()
    readonly.flags.writeable = False
    return [
        b"", png, png[:-13], Bytes(png), bytearray(png), memoryview(png), "text", None, 3, 2.5,
        image, image[..., :3].copy(), image[..., :1].copy(), image[..., :2].copy(),
        np.zeros((3, 3, 5), np.uint8), np.zeros((0, 4, 3), np.uint8), np.zeros((4, 0, 4), np.uint8),
        np.asfortranarray(image), image[::-1], image[:, ::2], readonly, image.view(Array),
        np.ma.masked_array(image), image[0], image[None], np.uint8(3), np.array(3, np.uint8),
        image.astype(np.int8), image.astype(bool), image.astype(np.uint16), image.astype(object),
        rng.random((6, 6, 2), dtype=np.float32), rng.random((6, 6, 2)).astype(">f4"),
        rng.random((6, 5, 2), dtype=np.float32), rng.random((6, 6, 3), dtype=np.float32),
        np.full((4, 4, 2), np.nan, np.float32), np.zeros((0, 0, 2), np.float32),
        rng.random((6, 6, 2)), raw[1:].view(np.float32).reshape(9, 9, 2),  # misaligned
        np.zeros((2, 2, 2), [("a", np.float32)]), [[[0.5, 0.5]]], (1, 2), {},
    ]


def test_any_arguments_give_a_result_or_a_type_or_value_error() -> None:
    pool = argument_pool()
    rng = np.random.default_rng(11)
    functions: dict[Callable[..., object], tuple[str, ...]] = {
        kn.read_png: ("data",), kn.read_dds: ("data",), kn.write_png: ("image",), kn.warp: ("image", "uv")}
    names = ["data", "image", "uv", "x"]
    outcomes: set[str] = set()
    for _ in range(20000):
        f = list(functions)[rng.integers(len(functions))]
        if rng.random() < 0.7:  # mostly the right arity, so conversions and checks run
            args, kwargs = [pool[i] for i in rng.integers(0, len(pool), len(functions[f]))], {}
            if rng.random() < 0.3:
                kwargs[functions[f][-1]] = args.pop()
        else:
            args = [pool[i] for i in rng.integers(0, len(pool), rng.integers(0, 4))]
            kwargs = {str(names[i]): pool[rng.integers(len(pool))]
                      for i in rng.integers(0, len(names), rng.integers(0, 3))}
        try:
            out = f(*args, **kwargs)
        except (TypeError, ValueError) as e:
            assert str(e)
            outcomes.add(type(e).__name__)
        else:
            assert isinstance(out, (bytes, np.ndarray))
            outcomes.add("result")
    assert outcomes == {"result", "TypeError", "ValueError"}
    # Every hold was let go: the arrays are free for other holders and writers.
    for a in pool:
        if isinstance(a, np.ndarray) and a.flags.writeable:
            a[...] = a
