"""The module as Python sees it: registration, argument handling, results."""

import importlib
import subprocess
import sys
import textwrap
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

import kelvor_native as kn

NAMES = ["read_png", "read_dds", "warp", "write_png"]


def test_registration() -> None:
    assert kn.__doc__ == ""
    assert kn.__all__ == NAMES
    for name, signature, doc in [
        ("warp", "(image, uv)", "The image sampled bilinearly"),
        ("read_dds", "(data)", "A DDS texture's top level"),
        ("read_png", "(data)", "A PNG's pixels"),
        ("write_png", "(image)", "An RGB or RGBA image"),
    ]:
        f = getattr(kn, name)
        assert f.__name__ == name
        assert f.__text_signature__ == signature
        assert f.__doc__.startswith(doc)
        assert f.__self__ is kn
        assert f.__module__ == "kelvor_native"


def test_reimport_builds_a_fresh_module() -> None:
    saved = sys.modules.pop("kelvor_native")
    try:
        again = importlib.import_module("kelvor_native")
        assert again is not saved
        assert again.warp is not saved.warp and again.warp.__self__ is again
        assert again.__all__ == NAMES and again.__all__ is not saved.__all__
    finally:
        sys.modules["kelvor_native"] = saved


IMG = np.zeros((2, 2, 3), np.uint8)
UV = np.zeros((2, 2, 2), np.float32)


@pytest.mark.parametrize("call, message", [
    # Every call here is wrong on purpose: the checker's objection is silenced line by line.
    (lambda: kn.warp(),  # type: ignore[call-arg]
     "warp() missing 2 required positional arguments: 'image' and 'uv'"),
    (lambda: kn.warp(IMG), "warp() missing 1 required positional argument: 'uv'"),  # type: ignore[call-arg]
    (lambda: kn.warp(uv=UV), "warp() missing 1 required positional argument: 'image'"),  # type: ignore[call-arg]
    (lambda: kn.read_png(bytes(), bytes()),  # type: ignore[call-arg]
     "read_png() takes 1 positional arguments but 2 were given"),
    (lambda: kn.warp(IMG, UV, UV, x=1),  # type: ignore[call-arg]
     "warp() takes 2 positional arguments but 3 were given"),
    (lambda: kn.warp(IMG, image=IMG),  # type: ignore[call-arg, misc]
     "warp() got multiple values for argument 'image'"),
    (lambda: kn.warp(image=IMG, uv=UV, image2=IMG),  # type: ignore[call-arg]
     "warp() got an unexpected keyword argument 'image2'"),
    (lambda: kn.read_dds(data=bytes(), x=1),  # type: ignore[call-arg]
     "read_dds() got an unexpected keyword argument 'x'"),
    (lambda: kn.write_png(), "write_png() missing 1 required positional argument: 'image'"),  # type: ignore[call-arg]
])
def test_argument_matching(call: Callable[[], object], message: str) -> None:
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


class Bytes(bytes):
    pass


class Array(np.ndarray[tuple[int, ...], np.dtype[Any]]):
    pass


@pytest.mark.parametrize("call, message, note", [
    # As above, wrong on purpose where the checker can tell.
    (lambda: kn.read_dds(bytearray(4)),  # type: ignore[arg-type]
     "'bytearray' object is not an instance of 'bytes'", "data"),
    (lambda: kn.read_png(memoryview(b"x")),  # type: ignore[arg-type]
     "'memoryview' object is not an instance of 'bytes'", "data"),
    (lambda: kn.read_dds(None), "'None' is not an instance of 'bytes'", "data"),  # type: ignore[arg-type]
    (lambda: kn.write_png(np.zeros((4, 4, 3))),  # type: ignore[arg-type]
     "type mismatch:\n from=float64, to=uint8", "image"),
    (lambda: kn.write_png(np.zeros((4, 4), np.uint8)), "dimensionality mismatch:\n from=2, to=3",
     "image"),
    (lambda: kn.write_png([[[1, 2, 3]]]),  # type: ignore[arg-type]
     "'list' object is not an instance of 'ndarray'", "image"),
    (lambda: kn.warp(IMG, UV.astype(np.float64)), "type mismatch:\n from=float64, to=float32",
     "uv"),
    (lambda: kn.warp(IMG.astype(np.int8), UV.astype(np.float64)),
     "type mismatch:\n from=int8, to=uint8", "image"),
    (lambda: kn.warp(None, None), "'None' is not an instance of 'ndarray'", "image"),  # type: ignore[arg-type]
    (lambda: kn.warp(IMG, UV.astype(">f4")), "type mismatch:\n from=>f4, to=float32", "uv"),
])
def test_argument_conversion(call: Callable[[], object], message: str, note: str) -> None:
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_subclasses_and_equivalent_dtypes_accepted() -> None:
    with pytest.raises(ValueError, match="^Invalid DDS header$"):
        kn.read_dds(Bytes(b"DDS"))
    image = np.full((3, 3, 1), 7, np.dtype("=u1")).view(Array)
    uv = np.full((2, 2, 2), 0.5, np.dtype("<f4")).view(Array)
    out = kn.warp(image, uv)
    assert type(out) is np.ndarray and (out == 7).all()


def test_result_array_owns_its_memory() -> None:
    out = kn.warp(np.zeros((2, 2, 3), np.uint8), np.zeros((3, 3, 2), np.float32))
    assert out.dtype == np.uint8 and out.flags.c_contiguous and out.flags.writeable
    assert out.flags.owndata is False and not isinstance(out.base, np.ndarray)
    assert type(out.base).__name__ == "_BufferOwner"
    with pytest.raises(TypeError):
        # NumPy's stubs know no base but an array or None, so the check above leaves None.
        type(out.base)()  # type: ignore[misc, unused-ignore]
    out[...] = 1  # writeable memory of our own
    assert (out == 1).all()


def test_empty_array_passes_contiguity_check() -> None:
    empty = np.zeros((0, 8, 3), np.uint8)[:, ::2]
    with pytest.raises(ValueError) as info:
        kn.write_png(empty)
    assert "contiguous" not in str(info.value)


def test_internal_failure_is_not_an_exception() -> None:
    # A NumPy whose version cannot be read makes the array interface lookup
    # fail; that is the module's internal failure, not a problem of the input.
    # The lookup is retried on the next call.
    code = textwrap.dedent("""
        import numpy, kelvor_native as kn
        real = numpy.__version__
        numpy.__version__ = "not a version"
        try:
            try:
                kn.write_png(numpy.zeros((1, 1, 3), numpy.uint8))
            except Exception:
                raise SystemExit("caught by except Exception")
        except BaseException as e:
            assert type(e).__mro__[1] is BaseException, type(e).__mro__
            assert str(e).startswith("Failed to access NumPy array API capsule"), str(e)
        numpy.__version__ = real
        assert kn.write_png(numpy.zeros((1, 1, 3), numpy.uint8))[:4] == b"\\x89PNG"
        print("ok")
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60)
    assert run.stdout.strip() == "ok", run.stdout + run.stderr
    assert "internal failure" in run.stderr


def test_failure_paths_keep_reference_counts() -> None:
    data = b"not a texture"
    image = np.zeros((2, 2, 2), np.uint8)
    before = sys.getrefcount(data), sys.getrefcount(image)
    for _ in range(100):
        for call in (lambda: kn.read_dds(data), lambda: kn.read_png(data),
                     lambda: kn.write_png(image), lambda: kn.read_dds(data=data, x=data)):  # type: ignore[call-arg]
            with pytest.raises((TypeError, ValueError)):
                call()
    assert (sys.getrefcount(data), sys.getrefcount(image)) == before
