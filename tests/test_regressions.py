"""Inputs that once crashed or misbehaved under the fuzzers (fuzz/regressions/),
and the fuzzers' seed files (fuzz/seeds/): through the module, each one gives
a well-formed array or a ValueError, never a crash or another exception."""

from pathlib import Path

import numpy as np
import pytest

import kelvor_native as kn

FUZZ = Path(__file__).resolve().parents[1] / "fuzz"
READERS = {"dds": kn.read_dds, "png": kn.read_png}
FILES = sorted(p for folder in ("regressions", "seeds") for kind in READERS
               for p in (FUZZ / folder / kind).glob("*") if p.is_file())


def test_every_reader_has_inputs():
    for kind in READERS:
        assert any(p.parent.name == kind for p in FILES), kind


@pytest.mark.parametrize("path", FILES, ids=[f"{p.parent.parent.name}/{p.parent.name}/{p.name}"
                                             for p in FILES])
def test_input_gives_an_array_or_a_value_error(path):
    kind = path.parent.name
    data = path.read_bytes()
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
