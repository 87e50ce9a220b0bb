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

libdeflate is called through ctypes on the shared library of the libdeflate
release the module links (the module links its static archive where it can,
see CMakeLists.txt). The inflate ceiling is a reference, not a bound: the
module has a decoder of its own that beats libdeflate's on streams of mostly
short literal codes, so read_png can come in under 100 %.
"""

import ctypes
import ctypes.util
import functools
import statistics
import struct
import time
import zlib

import numpy as np

__all__ = ["libdeflate_path", "png_read_parts", "png_write_parts", "dds_read_parts", "warp_parts",
           "median_seconds", "ceiling_rows"]


@functools.lru_cache(maxsize=None)
def _libdeflate():
    path = ctypes.util.find_library("deflate")
    if path is None:
        raise RuntimeError("libdeflate's shared library was not found (Debian: libdeflate0)")
    lib = ctypes.CDLL(path)
    lib.libdeflate_alloc_decompressor.restype = ctypes.c_void_p
    lib.libdeflate_zlib_decompress.restype = ctypes.c_int
    lib.libdeflate_zlib_decompress.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                               ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
    lib.libdeflate_alloc_compressor.restype = ctypes.c_void_p
    lib.libdeflate_alloc_compressor.argtypes = [ctypes.c_int]
    lib.libdeflate_zlib_compress_bound.restype = ctypes.c_size_t
    lib.libdeflate_zlib_compress_bound.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    lib.libdeflate_zlib_compress.restype = ctypes.c_size_t
    lib.libdeflate_zlib_compress.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                             ctypes.c_void_p, ctypes.c_size_t]
    # One of each for the whole process, freed with it.
    lib.decompressor = lib.libdeflate_alloc_decompressor()
    lib.compressors = {}
    return lib, path


def libdeflate_path():
    return _libdeflate()[1]


def _compressor(level):
    lib, _ = _libdeflate()
    if level not in lib.compressors:
        lib.compressors[level] = lib.libdeflate_alloc_compressor(level)
    return lib.compressors[level]


def _chunks(png):
    pos = 8
    while pos + 8 <= len(png):
        n, kind = struct.unpack(">I4s", png[pos:pos + 8])
        yield kind, png[pos + 8:pos + 8 + n]
        pos += 12 + n


def _image_data(png):
    return b"".join(body for kind, body in _chunks(png) if kind == b"IDAT")


def _copy(nbytes):
    """One copy of `nbytes` from a warm buffer into a new array."""
    warm = np.full(nbytes, 7, np.uint8)
    return lambda: warm.copy()


def _read(data):
    """One read pass over `data`: a sum of its 64-bit words."""
    array = np.frombuffer(data, np.uint8)
    words = array[:array.size // 8 * 8].view(np.uint64)
    return lambda: words.sum()


def png_read_parts(png, output_nbytes):
    """{part: callable} for read_png on the PNG file `png`, whose decoded
    array has `output_nbytes` bytes."""
    lib, _ = _libdeflate()
    stream = np.frombuffer(_image_data(png), np.uint8)
    raw = np.empty(len(zlib.decompress(stream.tobytes())), np.uint8)

    def inflate():
        if lib.libdeflate_zlib_decompress(lib.decompressor, stream.ctypes.data, stream.size,
                                          raw.ctypes.data, raw.size, None) != 0:
            raise RuntimeError("libdeflate rejects the image data")

    inflate()
    return {"libdeflate inflate alone": inflate, "one pass over the output": _copy(output_nbytes)}


def png_write_parts(png):
    """{part: callable} for write_png, from the PNG file it wrote: libdeflate
    at level 6 on the filtered stream inside it."""
    lib, _ = _libdeflate()
    filtered = np.frombuffer(zlib.decompress(_image_data(png)), np.uint8)
    compressor = _compressor(6)
    out = np.empty(lib.libdeflate_zlib_compress_bound(compressor, filtered.size), np.uint8)

    def compress():
        if lib.libdeflate_zlib_compress(compressor, filtered.ctypes.data, filtered.size,
                                        out.ctypes.data, out.size) == 0:
            raise RuntimeError("libdeflate could not compress")

    compress()
    return {"libdeflate level 6 alone": compress}


def dds_read_parts(payload, output_nbytes, block_format):
    """{part: callable} for read_dds: writing the output, and for block
    formats reading the compressed input."""
    parts = {"one copy of the output": _copy(output_nbytes)}
    if block_format:
        parts["one read of the input"] = _read(payload)
    return parts


def warp_parts(uv, output_nbytes):
    """{part: callable} for warp: reading the UV map, writing the output."""
    return {"one read of the UV map": _read(np.ascontiguousarray(uv)), "one copy of the output": _copy(output_nbytes)}


def median_seconds(fn, repeat):
    """Median time of fn() over `repeat` calls, after one warm-up call."""
    fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def ceiling_rows(ours, parts, label="ceiling"):
    """Printable rows: each part's time, their sum, and our time as a share
    of the sum. `ours` and the values of `parts` are seconds."""
    total = sum(parts.values())
    rows = [f"{label}: {name}  {seconds * 1e3:.2f} ms" for name, seconds in parts.items()]
    rows.append(f"{label}: sum  {total * 1e3:.2f} ms; ours = {100 * ours / total:.0f} % of it")
    return rows
