"""Ceilings: the part of each function's work that no implementation can
avoid, timed on the same data in the same process as the function and its
peers, so that a benchmark can say how close to it we are.

    read_png   libdeflate's inflate alone of the file's image data (its IDAT
               chunks joined) into a buffer of the filtered rows' size, plus
               one pass over the output (a copy of the output's size)
    write_png  libdeflate's level-6 compression alone of the filtered stream
               our encoder produces (its image data, inflated back)
    read_dds   one copy of the output's size, and for block formats one read
               pass over the input
    warp       one read pass over the UV map and one copy of the output's size

A copy goes from a warm buffer into a new array, as every one of these
functions returns a new array; a read pass sums the data as 64-bit words
(NumPy's vectorised sum, as fast here as any read loop we tried). The
ceiling is the sum of its parts, each timed on its own.

libdeflate is called through a small helper library (ceilings_helper.cpp)
linked to libdeflate exactly as the module is, its static archive where it
can (see CMakeLists.txt): Debian's shared build of the same release runs its
level-6 compression about a fifth slower than the archive, so it would make
a false ceiling. The helper is built once, with CMake, in build/ceilings;
where that fails the shared library stands in, and the rows say so. The
inflate ceiling is a reference, not a bound: the module has a decoder of its
own that beats libdeflate's on streams of mostly short literal codes, so
read_png can come in under 100 %.
"""

import ctypes
import ctypes.util
import functools
import os
import shutil
import statistics
import struct
import subprocess
import sys
import time
import zlib
from collections.abc import Buffer, Callable, Iterator, Mapping

import numpy as np
import numpy.typing as npt

__all__ = ["libdeflate_source", "png_read_parts", "png_write_parts", "dds_read_parts", "warp_parts",
           "median_seconds", "ceiling_rows"]


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HELPER_BUILD = os.path.join(ROOT, "build", "ceilings")

# A part of a ceiling: a call to time, whose result is not used.
Part = Callable[[], object]


def _tool(name: str) -> str | None:
    """`name` from the interpreter's environment first, then from PATH."""
    local = os.path.join(os.path.dirname(sys.executable), name)
    return local if os.path.exists(local) else shutil.which(name)


def _build_helper() -> str | None:
    """The helper library's path, built with CMake when it is not there yet."""
    for base in ("libkelvor_ceilings.so", "libkelvor_ceilings.dylib"):
        path = os.path.join(HELPER_BUILD, "bench", base)
        if os.path.exists(path):
            return path
    cmake = _tool("cmake")
    if cmake is None:
        return None
    configure = [cmake, "-S", ROOT, "-B", HELPER_BUILD, "-DCMAKE_BUILD_TYPE=Release", "-DKELVOR_BENCH_CEILINGS=ON",
                 "-DKELVOR_PYTHON_MODULE=OFF"]
    if _tool("ninja"):
        configure[1:1] = ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={_tool('ninja')}"]
    for command in (configure, [cmake, "--build", HELPER_BUILD, "--target", "kelvor_ceilings"]):
        if subprocess.run(command, capture_output=True).returncode != 0:
            return None
    for base in ("libkelvor_ceilings.so", "libkelvor_ceilings.dylib"):
        path = os.path.join(HELPER_BUILD, "bench", base)
        if os.path.exists(path):
            return path
    return None


class _Deflate:
    """libdeflate's zlib inflate and compression, one decompressor and one
    compressor per level for the whole process."""

    def __init__(self) -> None:
        helper = _build_helper()
        if helper is not None:
            self.source = "libdeflate as the module links it"
            lib = ctypes.CDLL(helper)
            names = {"alloc_decompressor": "ceiling_decompressor", "decompress": "ceiling_inflate",
                     "alloc_compressor": "ceiling_compressor", "bound": "ceiling_compress_bound",
                     "compress": "ceiling_compress"}
        else:
            path = ctypes.util.find_library("deflate")
            if path is None:
                raise RuntimeError("neither the ceiling helper nor libdeflate's shared library is available")
            self.source = f"libdeflate's shared library ({path}), not the module's build of it"
            lib = ctypes.CDLL(path)
            names = {"alloc_decompressor": "libdeflate_alloc_decompressor",
                     "decompress": "libdeflate_zlib_decompress",
                     "alloc_compressor": "libdeflate_alloc_compressor", "bound": "libdeflate_zlib_compress_bound",
                     "compress": "libdeflate_zlib_compress"}
        f = {key: getattr(lib, name) for key, name in names.items()}
        f["alloc_decompressor"].restype = ctypes.c_void_p
        f["decompress"].restype = ctypes.c_int
        f["decompress"].argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                    ctypes.c_size_t] + ([ctypes.c_void_p] if helper is None else [])
        f["alloc_compressor"].restype = ctypes.c_void_p
        f["alloc_compressor"].argtypes = [ctypes.c_int]
        f["bound"].restype = ctypes.c_size_t
        f["bound"].argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        f["compress"].restype = ctypes.c_size_t
        f["compress"].argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                  ctypes.c_size_t]
        self._f = f
        self._extra = () if helper is not None else (None,)
        # c_void_p results: an address, or None for NULL.
        self._decompressor: int | None = f["alloc_decompressor"]()
        self._compressors: dict[int, int | None] = {}

    def inflate(self, src: int, src_size: int, dst: int, dst_size: int) -> int:
        result: int = self._f["decompress"](self._decompressor, src, src_size, dst, dst_size,
                                            *self._extra)
        return result

    def compressor(self, level: int) -> int | None:
        if level not in self._compressors:
            self._compressors[level] = self._f["alloc_compressor"](level)
        return self._compressors[level]

    def bound(self, level: int, size: int) -> int:
        result: int = self._f["bound"](self.compressor(level), size)
        return result

    def compress(self, level: int, src: int, src_size: int, dst: int, dst_size: int) -> int:
        result: int = self._f["compress"](self.compressor(level), src, src_size, dst, dst_size)
        return result


@functools.lru_cache(maxsize=None)
def _deflate() -> _Deflate:
    return _Deflate()


def libdeflate_source() -> str:
    """Which libdeflate the ceilings call."""
    return _deflate().source


def _chunks(png: bytes) -> Iterator[tuple[bytes, bytes]]:
    pos = 8
    while pos + 8 <= len(png):
        n, kind = struct.unpack(">I4s", png[pos:pos + 8])
        yield kind, png[pos + 8:pos + 8 + n]
        pos += 12 + n


def _image_data(png: bytes) -> bytes:
    return b"".join(body for kind, body in _chunks(png) if kind == b"IDAT")


def _copy(nbytes: int) -> Part:
    """One copy of `nbytes` from a warm buffer into a new array."""
    warm = np.full(nbytes, 7, np.uint8)
    return lambda: warm.copy()


def _read(data: Buffer) -> Part:
    """One read pass over `data`: a sum of its 64-bit words."""
    array = np.frombuffer(data, np.uint8)
    words = array[:array.size // 8 * 8].view(np.uint64)
    return lambda: words.sum()


def png_read_parts(png: bytes, output_nbytes: int) -> dict[str, Part]:
    """{part: callable} for read_png on the PNG file `png`, whose decoded
    array has `output_nbytes` bytes."""
    deflate = _deflate()
    stream = np.frombuffer(_image_data(png), np.uint8)
    raw = np.empty(len(zlib.decompress(stream.tobytes())), np.uint8)

    def inflate() -> None:
        if deflate.inflate(stream.ctypes.data, stream.size, raw.ctypes.data, raw.size) != 0:
            raise RuntimeError("libdeflate rejects the image data")

    inflate()
    return {"libdeflate inflate alone": inflate, "one pass over the output": _copy(output_nbytes)}


def png_write_parts(png: bytes) -> dict[str, Part]:
    """{part: callable} for write_png, from the PNG file it wrote: libdeflate
    at level 6 on the filtered stream inside it."""
    deflate = _deflate()
    filtered = np.frombuffer(zlib.decompress(_image_data(png)), np.uint8)
    out = np.empty(deflate.bound(6, filtered.size), np.uint8)

    def compress() -> None:
        if deflate.compress(6, filtered.ctypes.data, filtered.size, out.ctypes.data, out.size) == 0:
            raise RuntimeError("libdeflate could not compress")

    compress()
    return {"libdeflate level 6 alone": compress}


def dds_read_parts(payload: bytes, output_nbytes: int, block_format: bool) -> dict[str, Part]:
    """{part: callable} for read_dds: writing the output, and for block
    formats reading the compressed input."""
    parts = {"one copy of the output": _copy(output_nbytes)}
    if block_format:
        parts["one read of the input"] = _read(payload)
    return parts


def warp_parts(uv: npt.NDArray[np.float32], output_nbytes: int) -> dict[str, Part]:
    """{part: callable} for warp: reading the UV map, writing the output."""
    return {"one read of the UV map": _read(np.ascontiguousarray(uv)), "one copy of the output": _copy(output_nbytes)}


def median_seconds(fn: Part, repeat: int) -> float:
    """Median time of fn() over `repeat` calls, after one warm-up call."""
    fn()
    times: list[float] = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def ceiling_rows(ours: float, parts: Mapping[str, float], label: str = "ceiling") -> list[str]:
    """Printable rows: each part's time, their sum, and our time as a share
    of the sum (and which libdeflate, when a part used it). `ours` and the
    values of `parts` are seconds."""
    total = sum(parts.values())
    rows = [f"{label}: {name}  {seconds * 1e3:.2f} ms" for name, seconds in parts.items()]
    source = f" ({_deflate().source})" if any("libdeflate" in name for name in parts) else ""
    rows.append(f"{label}: sum  {total * 1e3:.2f} ms{source}; ours = {100 * ours / total:.0f} % of it")
    return rows
