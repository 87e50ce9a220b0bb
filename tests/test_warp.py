import multiprocessing
import multiprocessing.queues
import os
import subprocess
import sys
import textwrap

import numpy as np
import numpy.typing as npt
import pytest

import kelvor_native as kn
from warp_reference import warp_reference

SPECIAL = np.array([0.0, 1.0, 0.5, -0.0, -1e-7, 1 + 1e-7, -3.0, 7.5, np.inf, -np.inf, np.nan,
                    1e30, -1e30], dtype=np.float32)


def random_uv(rng: np.random.Generator, size: int, width: int, height: int) -> npt.NDArray[np.float32]:
    """UVs inside and around [0, 1], with edges, specials and exact halfway points."""
    uv = rng.uniform(-0.25, 1.25, (size, size, 2)).astype(np.float32)
    flat = uv.reshape(-1, 2)
    n = len(flat)
    picks = rng.choice(n, n // 4, replace=False)
    flat[picks] = rng.choice(SPECIAL, (len(picks), 2))
    # Source coordinates on pixel centres and exactly between two of them.
    half = rng.choice(n, n // 4, replace=False)
    flat[half, 0] = rng.integers(0, 2 * width + 1, len(half)) / np.float32(2 * width)
    flat[half, 1] = rng.integers(0, 2 * height + 1, len(half)) / np.float32(2 * height)
    return uv


def random_image(rng: np.random.Generator, height: int, width: int, channels: int,
                 premultiplied: bool) -> npt.NDArray[np.uint8]:
    image = rng.integers(0, 256, (height, width, channels), dtype=np.uint8)
    if channels == 4:
        if premultiplied:
            image[..., 3] = rng.choice([0, 1, 2, 127, 128, 199, 254, 255], (height, width))
        else:
            image[..., 3] = rng.integers(200, 256, (height, width))
    return image


@pytest.mark.parametrize("channels, premultiplied", [(1, False), (2, False), (3, False),
                                                     (4, False), (4, True)])
@pytest.mark.parametrize("shape", [(1, 1), (2, 3), (16, 16), (37, 23), (64, 128)])
def test_equals_numpy_transcription(channels: int, premultiplied: bool, shape: tuple[int, int]) -> None:
    rng = np.random.default_rng(hash((channels, premultiplied, shape)) % 2**32)
    height, width = shape
    image = random_image(rng, height, width, channels, premultiplied)
    # Odd sizes exercise the vector path's tail; rows of 300 pixels span
    # several of the chunks the vector kernels work in.
    for size in (1, 5, 67, 300):
        uv = random_uv(rng, size, width, height)
        out = kn.warp(image, uv)
        assert out.shape == (size, size, channels) and out.dtype == np.uint8
        np.testing.assert_array_equal(out, warp_reference(image, uv))


def test_keywords_and_readonly_inputs() -> None:
    rng = np.random.default_rng(1)
    image = random_image(rng, 9, 7, 4, True)
    uv = random_uv(rng, 12, 7, 9)
    image.flags.writeable = False
    uv.flags.writeable = False
    np.testing.assert_array_equal(kn.warp(uv=uv, image=image), kn.warp(image, uv))


def test_pixel_centre_returns_that_pixel() -> None:
    # Powers of two make u = 0.5 / W and v = 1 - 0.5 / H land on (0, 0) exactly.
    image = np.arange(8 * 16 * 4, dtype=np.uint32).reshape(8, 16, 4).astype(np.uint8)
    image[..., 3] = 255
    uv = np.empty((3, 3, 2), np.float32)
    uv[..., 0] = 0.5 / 16
    uv[..., 1] = 1 - 0.5 / 8
    assert (kn.warp(image, uv) == image[0, 0]).all()
    image[0, 0, 3] = 0  # premultiplied now, and that pixel is invisible
    assert (kn.warp(image, uv) == 0).all()


@pytest.mark.parametrize("u, v, expect", [
    (0.0, 1.0, (0, 0)), (1.0, 1.0, (0, 2)), (0.0, 0.0, (1, 0)), (1.0, 0.0, (1, 2)),
    (-5.0, 9.0, (0, 0)), (np.inf, -np.inf, (1, 2)), (-np.inf, np.inf, (0, 0)),
])
def test_edges_clamp(u: float, v: float, expect: tuple[int, int]) -> None:
    image = np.array([[[10], [20], [30]], [[40], [50], [60]]], np.uint8)
    uv = np.array([[[u, v]]], np.float32)
    assert kn.warp(image, uv)[0, 0, 0] == image[expect][0]


@pytest.mark.parametrize("u, v", [(np.nan, 0.5), (0.5, np.nan), (np.nan, np.nan)])
def test_nan_gives_zero(u: float, v: float) -> None:
    image = np.full((4, 4, 3), 200, np.uint8)
    assert (kn.warp(image, np.array([[[u, v]]], np.float32)) == 0).all()


def test_transparent_neighbour_adds_no_colour() -> None:
    image = np.array([[[255, 0, 0, 255], [0, 255, 0, 0]]], np.uint8)
    uv = np.array([[[0.5, 0.5]]], np.float32)
    assert kn.warp(image, uv)[0, 0].tolist() == [255, 0, 0, 128]


@pytest.mark.parametrize("where", [0, 17, 34])  # 35 pixels: scanned 16 at a time, then 3 alone
def test_alpha_limit_switches_premultiplication(where: int) -> None:
    rng = np.random.default_rng(5)
    image = random_image(rng, 5, 7, 4, False)
    image[..., 3] = 200
    image[3, 3, 3] = 255
    uv = random_uv(rng, 16, 7, 5)
    opaque = kn.warp(image, uv)
    np.testing.assert_array_equal(opaque, warp_reference(image, uv))
    image.reshape(-1, 4)[where, 3] = 199
    switched = kn.warp(image, uv)
    np.testing.assert_array_equal(switched, warp_reference(image, uv))
    assert (switched != opaque).any()


def test_halfway_rounds_to_even() -> None:
    image = np.array([[[0], [1]], [[2], [3]]], np.uint8)
    # x = 0.5 between the columns, top row: (0 + 1) / 2 = 0.5 -> 0; bottom: 2.5 -> 2.
    uv = np.array([[[0.5, 1.0], [0.5, 0.0]]] * 2, np.float32)
    assert kn.warp(image, uv)[0, :, 0].tolist() == [0, 2]


def test_one_pixel_source() -> None:
    image = np.array([[[9, 8, 7, 0]]], np.uint8)
    uv = np.random.default_rng(2).uniform(-1, 2, (4, 4, 2)).astype(np.float32)
    assert (kn.warp(image, uv) == 0).all()
    image[..., 3] = 255
    assert (kn.warp(image, uv) == image[0, 0]).all()


def test_empty_map_gives_empty_image() -> None:
    out = kn.warp(np.zeros((3, 3, 2), np.uint8), np.zeros((0, 0, 2), np.float32))
    assert out.shape == (0, 0, 2) and out.strides == (0, 0, 0)


@pytest.mark.parametrize("image_shape, uv_shape, message", [
    ((4, 4, 5), (3, 4, 3), "Expected an image and a UV map of two values per pixel"),
    ((4, 4, 3), (4, 4, 1), "Expected an image and a UV map of two values per pixel"),
    ((4, 4, 0), (4, 4, 2), "Expected a square UV map and an image of 1 to 4 channels"),
    ((4, 4, 5), (4, 4, 2), "Expected a square UV map and an image of 1 to 4 channels"),
    ((4, 4, 3), (4, 3, 2), "Expected a square UV map and an image of 1 to 4 channels"),
    ((0, 4, 3), (4, 4, 2), "Expected a square UV map and an image of 1 to 4 channels"),
    ((4, 0, 3), (4, 4, 2), "Expected a square UV map and an image of 1 to 4 channels"),
])
def test_shape_errors(image_shape: tuple[int, int, int], uv_shape: tuple[int, int, int], message: str) -> None:
    with pytest.raises(ValueError) as info:
        kn.warp(np.zeros(image_shape, np.uint8), np.zeros(uv_shape, np.float32))
    assert str(info.value) == message and info.value.args == (message,)


def _bad_layouts() -> list[tuple[npt.NDArray[np.uint8], npt.NDArray[np.float32]]]:
    image = np.zeros((8, 8, 4), np.uint8)
    uv = np.zeros((8, 8, 2), np.float32)
    raw = np.zeros(8 * 8 * 2 * 4 + 1, np.uint8)
    misaligned = raw[1:].view(np.float32).reshape(8, 8, 2)
    return [
        (np.zeros((8, 16, 4), np.uint8)[:, ::2], uv),
        (np.asfortranarray(image), uv),
        (image, np.asfortranarray(uv)),
        (image, np.zeros((8, 16, 2), np.float32)[:, ::2]),
        (image, misaligned),
    ]


@pytest.mark.parametrize("image, uv", _bad_layouts())
def test_refuses_layouts_it_cannot_read_in_place(image: npt.NDArray[np.uint8], uv: npt.NDArray[np.float32]) -> None:
    with pytest.raises(TypeError) as info:
        kn.warp(image, uv)
    assert str(info.value) == "The given array is not contiguous or is misaligned."
    assert not getattr(info.value, "__notes__", None)


def test_reference_counts_unchanged() -> None:
    image = np.zeros((4, 4, 4), np.uint8)
    uv = np.zeros((4, 4, 2), np.float32)
    calls = [(image, uv), (image, uv[:, :, :1]), (image, np.zeros((4, 4, 2))),
             (np.asfortranarray(image), uv)]
    for args in calls:
        before = [sys.getrefcount(a) for a in args]
        for _ in range(50):
            try:
                kn.warp(*args)  # type: ignore[arg-type]  # a float64 map among them, on purpose
            except (TypeError, ValueError):
                pass
        assert [sys.getrefcount(a) for a in args] == before


def _warp_in_child(queue: multiprocessing.queues.Queue[bool]) -> None:
    rng = np.random.default_rng(3)
    image = random_image(rng, 64, 64, 4, True)
    uv = random_uv(rng, 256, 64, 64)
    queue.put(bool((kn.warp(image, uv) == warp_reference(image, uv)).all()))


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork() on this system")
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_warp_after_fork() -> None:
    rng = np.random.default_rng(4)
    image = random_image(rng, 64, 64, 4, True)
    uv = random_uv(rng, 256, 64, 64)
    kn.warp(image, uv)  # starts the worker pool in the parent
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    child = ctx.Process(target=_warp_in_child, args=(queue,))
    child.start()
    try:
        assert queue.get(timeout=60) is True
    finally:
        child.join(60)
    assert child.exitcode == 0


@pytest.mark.skipif(sys.platform != "linux",
                    reason="counts the process's threads in Linux's /proc/self/task")
def test_worker_pool_starts_on_first_parallel_warp_only() -> None:
    code = textwrap.dedent("""
        import os, numpy as np
        def threads():
            return len(os.listdir("/proc/self/task"))
        before = threads()
        import kelvor_native as kn
        after_import = threads()
        kn.warp(np.zeros((4, 4, 3), np.uint8), np.zeros((4, 4, 2), np.float32))
        after_small = threads()
        kn.warp(np.zeros((64, 64, 3), np.uint8), np.zeros((256, 256, 2), np.float32))
        print(before, after_import, after_small, threads(), len(os.sched_getaffinity(0)))
    """)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=60)
    before, after_import, after_small, after_large, cores = map(int, run.stdout.split())
    assert after_import == before and after_small == before
    assert after_large == before + cores - 1
